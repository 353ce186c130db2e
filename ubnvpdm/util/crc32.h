// CRC-32 (IEEE 802.3, reflected, as zlib's crc32): the checksum of the change
// history's header and frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xvpd::util {

uint32_t crc32(const uint8_t *bytes, std::size_t length);

}  // namespace xvpd::util
