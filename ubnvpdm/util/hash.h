// FNV-1a, 64 bits: the hash of a file's bytes that the store tells and lists
// (a backup's list, the check's files).  Taken in pieces, each piece's hash
// the start of the next, it gives the hash of the whole.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xvpd::util {

inline constexpr uint64_t kFnvStart = 0xcbf29ce484222325ULL;  // the hash of no byte

uint64_t fnv1a(const uint8_t *bytes, std::size_t length, uint64_t hash = kFnvStart);

}  // namespace xvpd::util
