/*
 * Converts between fixed-width fields or raw bytes and the texts shown for them.
 */
#include <cstring>

#include "vpdctl.h"

namespace vpdctl {

// Reads at most `width` bytes, so a field filled to its end without a NUL is fine.
std::string field_text(const char *field, std::size_t width) {
    const void *nul = std::memchr(field, 0, width);
    std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - field) : width;
    return std::string(field, n);
}

std::string hex_of(const void *bytes, std::size_t width) {
    static const char kDigits[] = "0123456789abcdef";
    const auto *b = static_cast<const unsigned char *>(bytes);
    std::string out;
    for (std::size_t i = 0; i < width; ++i) {
        // High half first: the byte 0x3f gives "3f".
        out += kDigits[b[i] >> 4];
        out += kDigits[b[i] & 15];
    }
    return out;
}

std::optional<std::string> bytes_of_hex(const std::string &hex) {
    // With these checks done, stoi below cannot throw. Empty input passes and gives an empty
    // string.
    if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace vpdctl
