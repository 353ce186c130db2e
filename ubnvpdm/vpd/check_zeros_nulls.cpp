// xvpd_check_zeros_nulls: what a fixed-width field holds when it may be all
// NUL bytes, all '0' characters, a mixture of the two, or real data.  Exported
// for the console components that fill interface records; it reads only the
// buffer it is given.
#include "xtr.h"
#include "xvpd_struct.h"

namespace {

constexpr uint8_t kNull = 0x00;
constexpr uint8_t kZero = 0x30;

bool is_null(uint8_t b) { return b == kNull; }
bool is_zero(uint8_t b) { return b == kZero; }
bool is_null_or_zero(uint8_t b) { return b == kNull || b == kZero; }

// Every byte passes the test; the scan ends at the first one that fails.  The
// position is as wide as the length, so every 32-bit length is scanned to
// its end.
bool every_byte(const uint8_t *bytes, uint32_t length, bool (*test)(uint8_t)) {
    for (uint32_t i = 0; i < length; ++i) {
        if (!test(bytes[i])) return false;
    }
    return true;
}

// Only NULs and zeros, with at least one of each: a NUL first byte makes it
// XVPD_1ST_BYTE_NULL, a zero first byte counts as data.
int32_t classify_mixture(const uint8_t *bytes) {
    xtr_trace("XVPD   D: XVPD_ZERO_NULL_MIX");
    if (is_null(bytes[0])) {
        xtr_trace("XVPD   D: XVPD_1ST_BYTE_NULL");
        return XVPD_1ST_BYTE_NULL;
    }
    xtr_trace("XVPD   D: XVPD_NON_ZERO");
    return XVPD_NON_ZERO;
}

}  // namespace

extern "C" int32_t xvpd_check_zeros_nulls(const void *buffer, uint32_t length) {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    if (every_byte(bytes, length, is_null)) {
        xtr_trace("XVPD   D: XVPD_ALL_NULLS");
        return XVPD_ALL_NULLS;
    }
    if (every_byte(bytes, length, is_zero)) {
        xtr_trace("XVPD   D: XVPD_ALL_ZEROS");
        return XVPD_ALL_ZEROS;
    }
    if (every_byte(bytes, length, is_null_or_zero)) return classify_mixture(bytes);
    xtr_trace("XVPD   D: XVPD_NON_ZERO");
    return XVPD_NON_ZERO;
}
