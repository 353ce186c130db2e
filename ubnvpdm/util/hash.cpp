#include "util/hash.h"

namespace xvpd::util {

uint64_t fnv1a(const uint8_t *bytes, std::size_t length, uint64_t hash) {
    constexpr uint64_t kPrime = 0x100000001b3ULL;
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= kPrime;
    }
    return hash;
}

}  // namespace xvpd::util
