// The probe hash and the header and frame layout of the change
// history.
#include "history/history_format.h"

namespace xvpd::history {

namespace {

// All five are odd, so multiplying by one modulo 2^64 loses no information. END frames keep hashes
// on disk: with other constants, the probes of groups not yet settled would no longer match.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

constexpr uint32_t kCrcPoly = 0xEDB88320u;

// a(x) b(x) modulo the CRC's polynomial, in its reflected bit order.
uint32_t multiply_mod(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if ((a & m) != 0) product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ kCrcPoly : b >> 1;
    }
    return product;
}

// x^(8 bytes) modulo the polynomial: what a run of `bytes` bytes does to the
// CRC of the bytes before it.  Squares of x are taken once; the last few
// shifts asked for are kept (a search asks for the same lengths again).
uint32_t shift_of(std::size_t bytes) {
    struct Squares {
        uint32_t power[64];  // x^(2^k)
        Squares() : power() {
            uint32_t p = 1u << 30;  // x
            for (uint32_t &q : power) {
                q = p;
                p = multiply_mod(p, p);
            }
        }
    };
    static const Squares squares;
    static thread_local std::size_t cached_bytes[16] = {};
    static thread_local uint32_t cached_shift[16] = {};
    const std::size_t slot = bytes % 16;
    if (cached_bytes[slot] == bytes && bytes != 0) return cached_shift[slot];
    uint32_t p = 1u << 31;  // 1
    uint64_t n = uint64_t{bytes} * 8;
    for (int k = 0; n != 0; n >>= 1, ++k) {
        if ((n & 1) != 0) p = multiply_mod(squares.power[k], p);
    }
    cached_bytes[slot] = bytes;
    cached_shift[slot] = p;
    return p;
}

// Needs by from 1 to 63, because a shift by 64 is undefined.
uint64_t rotl(uint64_t v, int by) { return (v << by) | (v >> (64 - by)); }

// One word into one lane: for a given lane a different word gives a
// different lane, and for a given word a different lane does.
uint64_t round_of(uint64_t lane, uint64_t word) { return rotl(lane + word * kPrime2, 31) * kPrime1; }

uint64_t merge_lane(uint64_t h, uint64_t lane) { return (h ^ round_of(0, lane)) * kPrime1 + kPrime4; }

}  // namespace

void Crc32Run::add(uint8_t byte) { reg_ = util::crc32_step(reg_, byte); }

uint32_t crc32_of_run(uint32_t crc_before, uint32_t crc_through, std::size_t run_bytes) {
    return crc_through ^ multiply_mod(shift_of(run_bytes), crc_before);
}

void Hasher::stripe(const uint8_t *bytes) {
    lane_[0] = round_of(lane_[0], get64(bytes));
    lane_[1] = round_of(lane_[1], get64(bytes + 8));
    lane_[2] = round_of(lane_[2], get64(bytes + 16));
    lane_[3] = round_of(lane_[3], get64(bytes + 24));
}

// First fills up a stripe left over from the call before, then takes whole stripes straight from
// the input and keeps the rest. With 10 bytes pending and 40 new ones, 22 complete the stripe and
// 18 become pending. This is what makes the value independent of the pieces.
void Hasher::update(const uint8_t *bytes, std::size_t length) {
    total_ += length;
    if (pending_bytes_ != 0) {
        std::size_t take = kStripe - pending_bytes_ < length ? kStripe - pending_bytes_ : length;
        std::memcpy(pending_ + pending_bytes_, bytes, take);
        pending_bytes_ += take;
        bytes += take;
        length -= take;
        if (pending_bytes_ < kStripe) return;
        stripe(pending_);
        pending_bytes_ = 0;
    }
    for (; length >= kStripe; bytes += kStripe, length -= kStripe) stripe(bytes);
    std::memcpy(pending_, bytes, length);
    pending_bytes_ = length;
}

// Changes no member, so update may go on afterwards. Input shorter than a stripe leaves the lanes
// at their starting values and enters only through the tail loops: 18 pending bytes go in as two
// words and two single bytes. Bytes of pending_ beyond pending_bytes_ are leftovers and are not
// read.
uint64_t Hasher::value() const {
    uint64_t h = rotl(lane_[0], 1) + rotl(lane_[1], 7) + rotl(lane_[2], 12) + rotl(lane_[3], 18);
    for (uint64_t lane : lane_) h = merge_lane(h, lane);
    h += total_ ^ kPrime5;
    std::size_t i = 0;
    for (; i + 8 <= pending_bytes_; i += 8) h = rotl(h ^ round_of(0, get64(pending_ + i)), 27) * kPrime1 + kPrime4;
    for (; i < pending_bytes_; ++i) h = rotl(h ^ (pending_[i] * kPrime5), 11) * kPrime1;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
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
    put32(out + 56, h.missed);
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
    h->missed = get32(bytes + 56);
    return true;
}

bool other_version(const uint8_t *bytes, std::size_t length) {
    return length >= kHeaderBytes && std::memcmp(bytes, kHeaderMagic, sizeof kHeaderMagic) == 0 &&
           get32(bytes + 60) == crc32(bytes, 60) && get32(bytes + 8) != kFormatVersion;
}

void start_frame(uint8_t *out, FrameKind kind, uint64_t seq) {
    put32(out, kFrameMagic);
    // The length stays 0 until finish_frame, so a frame that was never finished is not accepted by
    // whole_frame.
    put32(out + 4, 0);
    out[8] = static_cast<uint8_t>(kind);
    out[9] = out[10] = out[11] = 0;
    put64(out + 12, seq);
}

// Call it after the body is complete: the checksum covers the body and the first length, which is
// therefore written before it. A GAP frame of 44 bytes gets its checksum at 36 and its second
// length at 40.
void finish_frame(uint8_t *out, std::size_t bytes) {
    put32(out + 4, static_cast<uint32_t>(bytes));
    put32(out + bytes - 8, crc32(out, bytes - 8));
    put32(out + bytes - 4, static_cast<uint32_t>(bytes));
}

void encode_gap(uint8_t *out, int64_t time_us, uint64_t missed) {
    start_frame(out, FrameKind::Gap, 0);
    put64(out + kGapTime, static_cast<uint64_t>(time_us));
    put64(out + kGapMissed, missed);
    finish_frame(out, kGapBytes);
}

void encode_settle(uint8_t *out, uint64_t through, const uint64_t *voids, std::size_t count) {
    start_frame(out, FrameKind::Settle, through);
    put32(out + kSettleCount, static_cast<uint32_t>(count));
    put32(out + kSettleCount + 4, 0);
    for (std::size_t i = 0; i < count; ++i) put64(out + kSettleList + i * 8, voids[i]);
    finish_frame(out, settle_bytes(count));
}

std::size_t framed_length(const uint8_t *bytes, std::size_t available) {
    if (available < kMinFrame || get32(bytes) != kFrameMagic) return 0;
    std::size_t n = get32(bytes + 4);
    if (n < kMinFrame || n > kMaxFrame || n > available || get32(bytes + n - 4) != n) return 0;
    uint8_t kind = bytes[8];
    if (kind < static_cast<uint8_t>(FrameKind::Change) || kind > static_cast<uint8_t>(FrameKind::Gap)) return 0;
    return n;
}

std::size_t whole_frame(const uint8_t *bytes, std::size_t available) {
    std::size_t n = framed_length(bytes, available);
    return n != 0 && get32(bytes + n - 8) == crc32(bytes, n - 8) ? n : 0;
}

bool store_file_name(const char *name, std::size_t width) {
    std::size_t n = 0;
    while (n < width && name[n] != '\0') {
        if (name[n] == '/') return false;
        ++n;
    }
    if (n == 0 || n == width) return false;
    return !(n == 1 && name[0] == '.') && !(n == 2 && name[0] == '.' && name[1] == '.');
}

std::size_t end_of_frames(const uint8_t *bytes, std::size_t length) {
    // Becomes the position just after the last byte that is not zero.
    std::size_t last = length;
    while (last >= 8 && get64(bytes + last - 8) == 0) last -= 8;  // the room grown ahead, a word at a time
    while (last > 0 && bytes[last - 1] == 0) --last;
    if (last == 0) return 0;
    // A frame ends with its length, at most kMaxFrame: of its four bytes the
    // last two, or three, are zero.
    for (std::size_t end = last + 1; end <= last + 3 && end <= length; ++end) {
        if (end < kMinFrame) continue;
        // For a frame of 44 bytes the length ends in three zeros, so end is last + 3; for 300 it
        // is last + 2, for 65536 last + 1. The four bytes include the nonzero one at last - 1, so
        // n cannot be 0, and n <= end keeps the frame's start inside the buffer.
        std::size_t n = get32(bytes + end - 4);
        if (n <= end && whole_frame(bytes + end - n, n) == n) return end;
    }
    return 0;
}

uint64_t bound_of(uint64_t max_bytes) {
    if (max_bytes == 0) return kDefaultBound;
    if (max_bytes > kMaxBound) return kMaxBound;
    return max_bytes < kMinBound ? kMinBound : max_bytes;
}

}  // namespace xvpd::history
