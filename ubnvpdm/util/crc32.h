// CRC-32 (IEEE 802.3, reflected, as zlib's crc32): the checksum of the change
// history's header and frames.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xvpd::util {

uint32_t crc32(const uint8_t *bytes, std::size_t length);
// One byte into the CRC's register (started at 0xFFFFFFFF, the CRC is the
// register's complement at the end): for a CRC taken a byte at a time.
uint32_t crc32_step(uint32_t reg, uint8_t byte);

}  // namespace xvpd::util
