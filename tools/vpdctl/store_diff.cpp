#include "store_diff.h"

#include <map>

#include "export_format.h"
#include "offline.h"
#include "store_io.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

using nlohmann::json;

// The records of each location of a VPD file, and the locations in the
// order they first appear.
struct ByLocation {
    std::map<std::string, std::string> records;  // location -> its records' bytes, in file order
    std::vector<std::string> order;
};

ByLocation by_location(const fs::path &file) {
    ByLocation out;
    std::error_code ec;
    if (!fs::exists(file, ec)) return out;
    auto take = [](uint32_t, const XVPD_VPD_RECORD *record, void *context) {
        auto *o = static_cast<ByLocation *>(context);
        std::string location = field_text(record->fru_loc);
        auto [at, fresh] = o->records.emplace(location, std::string());
        if (fresh) o->order.push_back(location);
        at->second.append(reinterpret_cast<const char *>(record), sizeof *record);
        return 0;
    };
    XVPD_STORE_TAIL tail{};
    if (xvpd_store_each_record(file.c_str(), take, &out, &tail) != XVPD_STORE_OK)
        throw file_error("cannot read " + file.string());
    return out;
}

void count(StoreDiff::Locations &list, const std::string &location) {
    if (list.shown.size() < StoreDiff::kShownLocations) list.shown.push_back(location);
    ++list.count;
}

// A configuration or profile file as the fields of its export form.
json fields_of_file(const fs::path &file, int32_t id) {
    std::vector<uint8_t> bytes(XVPD_PROFILE_FILE_BYTES * 2);
    uint32_t length = 0;
    std::error_code ec;
    if (!fs::exists(file, ec)) return json::object();
    if (xvpd_store_read_file(file.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), &length) !=
        XVPD_STORE_OK)
        throw file_error("cannot read " + file.string());
    bytes.resize(length);
    return id == XVPD_FILE_CONFIG ? config_json(bytes, false) : profile_json(bytes, false);
}

std::string shown_value(const json &object, const std::string &key) {
    if (!object.contains(key)) return "(none)";
    const json &v = object[key];
    return v.is_string() ? printable(v.get<std::string>()) : v.dump();
}

std::vector<FieldChange> field_changes(const fs::path &before, const fs::path &after, int32_t id) {
    json old_fields = fields_of_file(before / file_name(id), id), new_fields = fields_of_file(after / file_name(id), id);
    std::vector<FieldChange> changes;
    for (const json *side : {&new_fields, &old_fields})
        for (const auto &[key, value] : side->items()) {
            bool seen = side == &old_fields && new_fields.contains(key);  // told from the new side already
            if (seen || (old_fields.contains(key) && new_fields.contains(key) && old_fields[key] == new_fields[key]))
                continue;
            changes.push_back({key, shown_value(old_fields, key), shown_value(new_fields, key)});
        }
    return changes;
}

void print_locations(std::ostream &out, const char *what, const StoreDiff::Locations &list) {
    if (list.count == 0) return;
    out << "    " << what << ":";
    for (const std::string &location : list.shown) out << ' ' << printable(location);
    if (list.count > list.shown.size()) out << " ... and " << list.count - list.shown.size() << " more";
    out << '\n';
}

void print_fields(std::ostream &out, int32_t id, const std::vector<FieldChange> &changes) {
    if (changes.empty()) return;
    out << "  " << file_name(id) << ":\n";
    for (const FieldChange &c : changes) out << "    " << c.field << ": " << c.before << " -> " << c.after << '\n';
}

json locations_json(const StoreDiff::Locations &list) {
    return {{"count", list.count}, {"locations", list.shown}, {"more", list.count - list.shown.size()}};
}

json fields_json(const std::vector<FieldChange> &changes) {
    json out = json::array();
    for (const FieldChange &c : changes) out.push_back({{"field", c.field}, {"before", c.before}, {"after", c.after}});
    return out;
}

}  // namespace

StoreDiff diff_stores(const fs::path &before, const fs::path &after) {
    StoreDiff diff;
    {
        ByLocation old_records = by_location(before / file_name(XVPD_FILE_VPD));
        ByLocation new_records = by_location(after / file_name(XVPD_FILE_VPD));
        for (const std::string &location : new_records.order) {
            auto was = old_records.records.find(location);
            if (was == old_records.records.end()) count(diff.added, location);
            else if (was->second != new_records.records[location]) count(diff.changed, location);
        }
        for (const std::string &location : old_records.order)
            if (new_records.records.count(location) == 0) count(diff.removed, location);
    }
    diff.config = field_changes(before, after, XVPD_FILE_CONFIG);
    diff.profile = field_changes(before, after, XVPD_FILE_PROFILE);
    return diff;
}

void print_diff(std::ostream &out, const StoreDiff &diff) {
    out << "  " << file_name(XVPD_FILE_VPD) << ": " << diff.added.count << " added, " << diff.changed.count
        << " changed, " << diff.removed.count << " removed\n";
    print_locations(out, "added", diff.added);
    print_locations(out, "changed", diff.changed);
    print_locations(out, "removed", diff.removed);
    print_fields(out, XVPD_FILE_CONFIG, diff.config);
    print_fields(out, XVPD_FILE_PROFILE, diff.profile);
}

json diff_json(const StoreDiff &diff) {
    return {{"added", locations_json(diff.added)},
            {"changed", locations_json(diff.changed)},
            {"removed", locations_json(diff.removed)},
            {"config_fields", fields_json(diff.config)},
            {"profile_fields", fields_json(diff.profile)}};
}

}  // namespace vpdctl
