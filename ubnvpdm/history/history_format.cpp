// Checksums, the probe hash and the header and frame layout of the change
// history.
#include "history/history_format.h"

namespace xvpd::history {

namespace {

struct CrcTable {
    uint32_t entry[256];
    constexpr CrcTable() : entry() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull;
constexpr uint64_t kMul2 = 0xFF51AFD7ED558CCDull;

uint64_t rotl(uint64_t v, int by) { return (v << by) | (v >> (64 - by)); }

uint64_t mix_word(uint64_t state, uint64_t word) {
    word *= kMul1;
    word ^= word >> 32;
    return rotl((state ^ word) * kMul2, 29);
}

}  // namespace

uint32_t crc32(const uint8_t *bytes, std::size_t length) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) c = kCrc.entry[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void Hasher::update(const uint8_t *bytes, std::size_t length) {
    total_ += length;
    while (tail_bytes_ != 0 && length > 0) {
        tail_ |= uint64_t{*bytes++} << (8 * tail_bytes_);
        --length;
        if (++tail_bytes_ == 8) {
            state_ = mix_word(state_, tail_);
            tail_ = 0;
            tail_bytes_ = 0;
        }
    }
    for (; length >= 8; bytes += 8, length -= 8) state_ = mix_word(state_, get64(bytes));
    for (std::size_t i = 0; i < length; ++i) {
        tail_ |= uint64_t{bytes[i]} << (8 * tail_bytes_);
        ++tail_bytes_;
    }
}

uint64_t Hasher::value() const {
    uint64_t h = state_;
    if (tail_bytes_ != 0) h = mix_word(h, tail_ ^ (uint64_t{tail_bytes_} << 56));
    h = mix_word(h, total_);
    h ^= h >> 33;
    h *= kMul2;
    h ^= h >> 29;
    return h;
}

uint64_t hash_bytes(const uint8_t *bytes, std::size_t length) {
    Hasher h;
    h.update(bytes, length);
    return h.value();
}

void encode_header(const Header &h, uint8_t (&out)[kHeaderBytes]) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, kHeaderMagic, sizeof kHeaderMagic);
    put32(out + 8, kFormatVersion);
    put32(out + 12, static_cast<uint32_t>(kHeaderBytes));
    put64(out + 16, h.max_bytes);
    put64(out + 24, static_cast<uint64_t>(h.created_us));
    put64(out + 32, static_cast<uint64_t>(h.complete_since_us));
    put64(out + 40, h.first_seq);
    put64(out + 48, h.dropped_entries);
    put32(out + 60, crc32(out, 60));
}

bool decode_header(const uint8_t *bytes, std::size_t length, Header *h) {
    if (length < kHeaderBytes || std::memcmp(bytes, kHeaderMagic, sizeof kHeaderMagic) != 0) return false;
    if (get32(bytes + 60) != crc32(bytes, 60)) return false;
    if (get32(bytes + 8) != kFormatVersion || get32(bytes + 12) != kHeaderBytes) return false;
    h->max_bytes = get64(bytes + 16);
    h->created_us = static_cast<int64_t>(get64(bytes + 24));
    h->complete_since_us = static_cast<int64_t>(get64(bytes + 32));
    h->first_seq = get64(bytes + 40);
    h->dropped_entries = get64(bytes + 48);
    return true;
}

void start_frame(uint8_t *out, FrameKind kind, uint64_t seq) {
    put32(out, kFrameMagic);
    put32(out + 4, 0);
    out[8] = static_cast<uint8_t>(kind);
    out[9] = out[10] = out[11] = 0;
    put64(out + 12, seq);
}

void finish_frame(uint8_t *out, std::size_t bytes) {
    put32(out + 4, static_cast<uint32_t>(bytes));
    put32(out + bytes - 8, crc32(out, bytes - 8));
    put32(out + bytes - 4, static_cast<uint32_t>(bytes));
}

std::size_t whole_frame(const uint8_t *bytes, std::size_t available) {
    if (available < kMinFrame || get32(bytes) != kFrameMagic) return 0;
    std::size_t n = get32(bytes + 4);
    if (n < kMinFrame || n > kMaxFrame || n > available) return 0;
    if (get32(bytes + n - 4) != n || get32(bytes + n - 8) != crc32(bytes, n - 8)) return 0;
    uint8_t kind = bytes[8];
    if (kind < static_cast<uint8_t>(FrameKind::Change) || kind > static_cast<uint8_t>(FrameKind::Gap)) return 0;
    return n;
}

uint64_t bound_of(uint64_t max_bytes) {
    constexpr uint64_t kMax = 16u * 1024u * 1024u;
    constexpr uint64_t kMin = 8u * 1024u;
    if (max_bytes == 0 || max_bytes > kMax) return kMax;
    return max_bytes < kMin ? kMin : max_bytes;
}

}  // namespace xvpd::history
