// The byte coder of the library's own file formats: unsigned integers
// written and read little-endian at any address, whatever the host's order.
#pragma once

#include <cstdint>

namespace xvpd::util {

inline void put16(uint8_t *at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(uint8_t *at, uint32_t v) {
    put16(at, static_cast<uint16_t>(v));
    put16(at + 2, static_cast<uint16_t>(v >> 16));
}
inline void put64(uint8_t *at, uint64_t v) {
    put32(at, static_cast<uint32_t>(v));
    put32(at + 4, static_cast<uint32_t>(v >> 32));
}
inline uint16_t get16(const uint8_t *at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
inline uint32_t get32(const uint8_t *at) { return get16(at) | (static_cast<uint32_t>(get16(at + 2)) << 16); }
inline uint64_t get64(const uint8_t *at) { return get32(at) | (static_cast<uint64_t>(get32(at + 4)) << 32); }

}  // namespace xvpd::util
