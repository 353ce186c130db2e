// What changes from one state of a store's files to another, as a preview
// shows it: the locations of ubnvpd.dat added, changed and removed (the
// first kShownLocations of each, and how many in all), and the fields of the
// configuration and the profile whose values change.
#pragma once

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vpdctl {

struct FieldChange {
    std::string field, before, after;
};

struct StoreDiff {
    static constexpr std::size_t kShownLocations = 20;
    struct Locations {
        std::vector<std::string> shown;  // the first kShownLocations, in file order
        std::size_t count = 0;
    } added, changed, removed;
    std::vector<FieldChange> config, profile;
};

// The difference from the data files in `before` to those in `after` (a
// missing file holds nothing).  A location is changed when the records it
// holds differ, in any byte or in number.
StoreDiff diff_stores(const std::filesystem::path &before, const std::filesystem::path &after);

// "  ubnvpd.dat: 2 added, 1 changed, 0 removed" and the locations, then each
// field of the configuration and the profile that changes.
void print_diff(std::ostream &out, const StoreDiff &diff);
nlohmann::json diff_json(const StoreDiff &diff);

}  // namespace vpdctl
