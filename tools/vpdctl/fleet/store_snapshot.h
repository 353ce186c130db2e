// What a ship sends, read from the console's store: its VPD records, its
// configuration and profile, and its change history, all as they were at
// one moment.  Every call into the library that a ship makes is in
// store_snapshot.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vpdctl.h"
#include "xvpd_store.h"

namespace vpdctl::fleet {

struct StoreSnapshot {
    // The records of ubnvpd.dat in file order; those marked DELETED are
    // left out.
    std::vector<XVPD_VPD_RECORD> records;
    // The configuration and profile records; none when the file is absent.
    std::optional<std::vector<uint8_t>> config, profile;
    // The change history, when the store keeps one: its entries oldest
    // first, and what the reading found in the file as a whole.
    bool has_history = false;
    XVPD_HISTORY_INFO history{};
    std::vector<XVPD_HISTORY_ENTRY> entries;
};

// Reads the store that the options name, changing nothing: its change
// history, then its records, configuration and profile under one hold of
// the console's lock.
StoreSnapshot read_snapshot(const Options &options);

}  // namespace vpdctl::fleet
