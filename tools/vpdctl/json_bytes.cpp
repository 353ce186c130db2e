/*
 * Converts in both directions by walking the text one UTF-8 sequence at a time. Both functions
 * rest on the same strict decoder, which answers 0 for anything malformed, and on the same escape
 * range, so the two must change together. The encoder escapes what the decoder rejects, while the
 * reader undoes only code points of that range and copies the rest.
 */
#include "json_bytes.h"

#include <cstdint>

namespace vpdctl {
namespace {

constexpr uint32_t kEscapeBase = 0xF700;  // U+F780..U+F7FF stand for bytes 0x80..0xFF
constexpr uint32_t kEscapeFirst = kEscapeBase + 0x80;
constexpr uint32_t kEscapeLast = kEscapeBase + 0xFF;

// The length of the valid UTF-8 sequence at `at` and its code point, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t at, uint32_t &cp) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b = byte(at);
    std::size_t n = 0;
    uint32_t min = 0;
    if (b < 0x80) { cp = b; return 1; }
    if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut short by the end of the text is invalid. The test has to precede the loop,
    // which reads n - 1 bytes ahead.
    if (at + n > s.size()) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(at + i) & 0x3F);
    }
    // `min` rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above
    // 0x10FFFF are not valid UTF-8 either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

void put_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_escape(uint32_t cp) { return cp >= kEscapeFirst && cp <= kEscapeLast; }

}  // namespace

std::string json_text_of_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        uint32_t cp = 0;
        std::size_t n = utf8_sequence(bytes, at, cp);
        if (n > 0 && !is_escape(cp)) {
            out.append(bytes.substr(at, n));
            at += n;
            continue;
        }
        // A stored escape code point is escaped over its whole sequence: EF 9E 80 (U+F780) becomes
        // U+F7EF, U+F79E, U+F780. A malformed sequence gives up one byte, and decoding resumes at
        // the next. ASCII always decodes, so only bytes from 0x80 up get here.
        std::size_t end = at + (n > 0 ? n : 1);
        for (; at < end; ++at) put_utf8(out, kEscapeBase + static_cast<unsigned char>(bytes[at]));
    }
    return out;
}

std::string bytes_of_json_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        std::size_t n = utf8_sequence(text, at, cp);
        if (n == 0) {  // not written by json_text_of_bytes: kept as it is
            out += text[at++];
            continue;
        }
        if (is_escape(cp)) out += static_cast<char>(cp - kEscapeBase);
        else out.append(text.substr(at, n));
        at += n;
    }
    return out;
}

}  // namespace vpdctl
