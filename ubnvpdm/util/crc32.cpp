#include "util/crc32.h"

namespace xvpd::util {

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

}  // namespace

uint32_t crc32(const uint8_t *bytes, std::size_t length) {
    uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) c = crc32_step(c, bytes[i]);
    return c ^ 0xFFFFFFFFu;
}

uint32_t crc32_step(uint32_t reg, uint8_t byte) { return kCrc.entry[(reg ^ byte) & 0xFF] ^ (reg >> 8); }

}  // namespace xvpd::util
