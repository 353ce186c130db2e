// The bytes of a new, empty change history: what the history's creation
// writes, for a store made whole with its history (xvpd_store_create).
#pragma once

#include <cstdint>
#include <vector>

namespace xvpd::history {

std::vector<uint8_t> new_history_bytes(uint64_t max_bytes);

}  // namespace xvpd::history
