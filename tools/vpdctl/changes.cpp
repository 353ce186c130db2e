/*
 * Tells what a changing command did by comparing the raw record bytes of two searches, one queued
 * before the command and one after it. add_observed queues the three blocks in that order and
 * gives the command a callback, which picks a teller by ChangeKind once the results are in. Each
 * teller asks one of the three comparison functions for record indexes, then fills both the JSON
 * entry and the plain text from them. Snapshots hold only a pointer to a search block of the
 * chain, so the chain and its results must outlive the telling.
 */
#include "changes.h"

#include <cstring>
#include <memory>

#include "offline.h"
#include "record_output.h"
#include "vpd_fields.h"

namespace vpdctl {
namespace {

constexpr std::size_t kRecord = sizeof(XVPD_VPD_RECORD);
// restamped_records compares this many bytes from the start of a record, so it compares locations
// only while fru_loc is the first member of XVPD_VPD_RECORD.
constexpr std::size_t kLocation = sizeof(XVPD_VPD_RECORD::fru_loc);

bool same(const uint8_t *a, const uint8_t *b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

nlohmann::json record_json(const Snapshot &s, std::size_t i) { return to_json(view_of_record(s.record(i))); }

std::string table_of_records(const Snapshot &s, const std::vector<std::size_t> &which) {
    std::vector<VpdView> views;
    for (std::size_t i : which) views.push_back(view_of_record(s.record(i)));
    return table_of(views);
}

std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

// Both counts come from the comparison, not from the command's own answer. The deleted records are
// shown from `before`, the only snapshot that still holds them.
void tell_delete(const Snapshot &before, const Snapshot &after, nlohmann::json &entry, std::string &text) {
    std::vector<std::size_t> gone = removed_records(before, after);
    entry["matched"] = gone.size();
    entry["changed"] = gone.size();
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i : gone) list.push_back(record_json(before, i));
    entry["deleted"] = list;
    text = "  matched " + count_text(gone.size()) + ", deleted " + std::to_string(gone.size()) + "\n";
    if (!gone.empty()) text += table_of_records(before, gone);
    // The test of `before` keeps a delete on a file that had no records from being told as the one
    // that emptied it.
    if (after.count() == 0 && before.count() > 0) text += "  the file holds no record now and is gone\n";
}

void tell_move(const Snapshot &before, const Snapshot &after, nlohmann::json &entry, std::string &text) {
    auto pairs = changed_records(before, after);
    entry["matched"] = pairs.size();
    entry["changed"] = pairs.size();
    nlohmann::json list = nlohmann::json::array();
    text = "  matched " + count_text(pairs.size()) + ", moved " + std::to_string(pairs.size()) + "\n";
    for (auto [b, a] : pairs) {
        VpdView was = view_of_record(before.record(b)), now = view_of_record(after.record(a));
        list.push_back({{"before", to_json(was)["location"]}, {"after", to_json(now)["location"]}});
        text += "  " + printable(was.location) + " -> " + printable(now.location) + "\n";
    }
    entry["moved"] = list;
}

// A record whose bytes come out the same is neither stamped nor dropped: of 5 records with 1
// dropped and 1 unchanged, 3 are told as stamped.
void tell_stamp(const Snapshot &before, const Snapshot &after, nlohmann::json &entry, std::string &text) {
    entry["records"] = before.count();
    text = "  records: " + std::to_string(before.count()) + "\n";
    std::vector<std::size_t> dropped;
    auto pairs = restamped_records(before, after, dropped);
    entry["stamped"] = pairs.size();
    entry["dropped"] = dropped.size();
    text += "  stamped " + count_text(pairs.size()) + ", dropped " + std::to_string(dropped.size()) + "\n";
    if (!dropped.empty()) text += table_of_records(before, dropped);
}

}  // namespace

// A search not sent, failed or without results counts as 0 records, which keeps the loops below
// from calling record() on it.
std::size_t Snapshot::count() const {
    if (search == nullptr || search->return_code != 0 || search->search_results == nullptr) return 0;
    return static_cast<std::size_t>(search->search_count);
}

// Checks nothing: `i` must be below count().
const uint8_t *Snapshot::record(std::size_t i) const {
    return static_cast<const uint8_t *>(search->search_results) + i * kRecord;
}

Snapshot add_snapshot(Chain &chain, const std::string &file) {
    XVPD_STRUCT &r = chain.add_hidden(file.empty() ? XVPD_SEARCH_LOCATION : XVPD_SEARCH_LOC_DEFAULT);
    set_field(r.fru_location, "*", "a location");
    use_default(r, file);
    return {&r};
}

// Walks both lists once, moving on in `after` only at a match. Before A B C and after A C: A
// matches, B differs from C and is gone, C matches, so the result is {1}. Of two equal records
// with one left, the later index is told as gone. A kept record that changed or moved would stop
// `j` there.
std::vector<std::size_t> removed_records(const Snapshot &before, const Snapshot &after) {
    std::vector<std::size_t> gone;
    std::size_t j = 0;
    for (std::size_t i = 0; i < before.count(); ++i) {
        if (j < after.count() && same(before.record(i), after.record(j), kRecord)) ++j;
        else gone.push_back(i);
    }
    return gone;
}

std::vector<std::pair<std::size_t, std::size_t>> changed_records(const Snapshot &before, const Snapshot &after) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < before.count() && i < after.count(); ++i)
        if (!same(before.record(i), after.record(i), kRecord)) pairs.emplace_back(i, i);
    return pairs;
}

std::vector<std::pair<std::size_t, std::size_t>> restamped_records(const Snapshot &before, const Snapshot &after,
                                                                    std::vector<std::size_t> &dropped) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    std::size_t j = 0;
    for (std::size_t i = 0; i < before.count(); ++i) {
        // Only the location decides whether a record was kept, since a stamp alters other fields.
        // Before P Q R, after P R with P altered: P gives the pair (0, 0), Q is dropped as 1, and
        // R, equal in full, gives no pair.
        if (j < after.count() && same(before.record(i), after.record(j), kLocation)) {
            if (!same(before.record(i), after.record(j), kRecord)) pairs.emplace_back(i, j);
            ++j;
        } else {
            dropped.push_back(i);
        }
    }
    return pairs;
}

XVPD_STRUCT &add_observed(Chain &chain, int32_t command, const std::string &file, ChangeKind kind) {
    // Shared because the callback is made before the second snapshot exists; it sees that one
    // through the pointer when it runs.
    auto snaps = std::make_shared<std::pair<Snapshot, Snapshot>>();
    snaps->first = add_snapshot(chain, file);
    XVPD_STRUCT &r = chain.add(command, [snaps, kind](XVPD_STRUCT &, nlohmann::json &entry, std::string &text) {
        const Snapshot &before = snaps->first, &after = snaps->second;
        // Without a processed second search there is nothing to compare, and a delete would look
        // as if it had removed every record.
        if (after.search == nullptr || after.search->return_code == kNotProcessed) return;
        switch (kind) {
        case ChangeKind::Delete: tell_delete(before, after, entry, text); break;
        case ChangeKind::Move: tell_move(before, after, entry, text); break;
        case ChangeKind::Stamp: tell_stamp(before, after, entry, text); break;
        }
    });
    snaps->second = add_snapshot(chain, file);
    // The caller still fills in the key and file of this block, after another block was queued
    // behind it, so Chain must keep its blocks at fixed addresses.
    return r;
}

}  // namespace vpdctl
