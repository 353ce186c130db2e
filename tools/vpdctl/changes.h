// What a change did to the records, told as it is: the tool sends a search
// of every record before and after the changing command in the same call
// (under the same lock) and compares the two.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vpdctl.h"

namespace vpdctl {

// The records of a file: the search block of a hidden record.
struct Snapshot {
    const XVPD_STRUCT *search = nullptr;
    std::size_t count() const;
    const uint8_t *record(std::size_t i) const;
};

// Adds a hidden search of every record of ubnvpd.dat (or of `file`).
Snapshot add_snapshot(Chain &chain, const std::string &file);

// Records in `before` and not in `after` (kept records keep their order).
std::vector<std::size_t> removed_records(const Snapshot &before, const Snapshot &after);
// Pairs (before, after) of records at the same place that differ; for files
// whose records were only changed in place.
std::vector<std::pair<std::size_t, std::size_t>> changed_records(const Snapshot &before, const Snapshot &after);
// Pairs of records of the same location that differ, and the records
// dropped; for a rebuild that may drop records.
std::vector<std::pair<std::size_t, std::size_t>> restamped_records(const Snapshot &before, const Snapshot &after,
                                                                    std::vector<std::size_t> &dropped);

// Adds `command` between two snapshots of its file, with results that say
// what changed.  Kinds: how the results read.
enum class ChangeKind { Delete, Move, Stamp };
XVPD_STRUCT &add_observed(Chain &chain, int32_t command, const std::string &file, ChangeKind kind);

}  // namespace vpdctl
