// The store as it stood at a moment the history covers: the files as they
// are now, with the changes recorded after that moment undone, newest first,
// each one checked against what it made.  A change whose record of before
// the history does not hold (a stamp), changes it could not record (a gap),
// an entry without its record's place, and a store that does not hold what
// an entry made (a change outside the history) end what can be undone: the
// moment after it is the oldest one given.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "history/history_file.h"
#include "history/history_format.h"
#include "history/history_scan.h"
#include "store/xvpd_store.h"
#include "xdfc.h"
#include "xdfc_dir.h"
#include "xproc.h"
#include "xvpd_struct.h"

namespace {

using namespace xvpd::history;

constexpr std::size_t kRecordBytes = sizeof(XVPD_VPD_RECORD);
const std::string kVpd = xvpd_store_file_name(XVPD_FILE_VPD);
const std::string kConfig = xvpd_store_file_name(XVPD_FILE_CONFIG);
const std::string kProfile = xvpd_store_file_name(XVPD_FILE_PROFILE);

// The store's three files as bytes, the VPD file as records.
struct StoreImage {
    std::vector<std::vector<uint8_t>> records;
    std::vector<uint8_t> config, profile;
};

bool read_store(StoreImage *store) {
    std::vector<uint8_t> vpd;
    if (!read_store_file(kVpd.c_str(), &vpd) || !read_store_file(kConfig.c_str(), &store->config) ||
        !read_store_file(kProfile.c_str(), &store->profile))
        return false;
    for (std::size_t at = 0; at + kRecordBytes <= vpd.size(); at += kRecordBytes)
        store->records.emplace_back(vpd.begin() + static_cast<long>(at), vpd.begin() + static_cast<long>(at + kRecordBytes));
    return true;
}

// One entry as the undoing needs it.
struct Undo {
    uint8_t kind;
    std::string file;
    bool has_index;
    uint16_t index;
    uint32_t count;  // XVPD_HISTORY_STAMPED: the records of the run
    std::vector<uint8_t> before, after;
};

Undo undo_of(const uint8_t *f) {
    Undo u;
    u.kind = f[kChKind];
    char file[17] = {};
    std::memcpy(file, f + kChFile, 16);
    u.file = file;
    u.has_index = (f[kChFlags] & kChHasIndex) != 0;
    u.index = get16(f + kChIndex);
    u.count = get32(f + kChRecords);
    const uint16_t b = get16(f + kChBeforeLen), a = get16(f + kChAfterLen);
    u.before.assign(f + kChRecordsAt, f + kChRecordsAt + b);
    u.after.assign(f + kChRecordsAt + b, f + kChRecordsAt + b + a);
    return u;
}

// Why a change cannot be undone, or "" when it was.
std::string undo_single(std::vector<uint8_t> &bytes, const Undo &u) {
    if (u.after != bytes) return "the store does not hold what the change made (it changed outside the history)";
    bytes = u.before;
    return "";
}

std::string undo_record(StoreImage &store, const Undo &u) {
    if (!u.has_index) return "its entries hold no place of their records (written by an older library)";
    auto &r = store.records;
    if (u.before.size() != kRecordBytes && u.after.size() != kRecordBytes) return "its entries hold no record";
    if (!u.after.empty()) {
        if (u.index >= r.size() || r[u.index] != u.after)
            return "the store does not hold what the change made (it changed outside the history)";
        if (u.before.empty()) r.erase(r.begin() + u.index);
        else r[u.index] = u.before;
        return "";
    }
    if (u.index > r.size()) return "the store does not hold what the change made (it changed outside the history)";
    r.insert(r.begin() + u.index, u.before);
    return "";
}

std::string undo_entry(StoreImage &store, const Undo &u) {
    switch (u.kind) {
    case XVPD_HISTORY_RECORD:
    case XVPD_HISTORY_DROPPED:
        return u.file == kVpd ? undo_record(store, u) : "";  // a DEFAULT file: not of the store's image
    case XVPD_HISTORY_CONFIG: return undo_single(store.config, u);
    case XVPD_HISTORY_PROFILE: return undo_single(store.profile, u);
    case XVPD_HISTORY_REBUILD:
    case XVPD_HISTORY_STAMPED: return "a stamp: the history holds no values of before it";
    default: return "an entry of a kind this library does not know";
    }
}

struct Moment {
    int64_t time_us = 0;
    std::string why;  // what ends the undoing there
};

// The committed groups' entries, and the gaps, in file order: what each
// group is, for the undoing group by group.
struct Step {
    int64_t time_us = 0;
    bool gap = false;
    std::size_t group = 0;
    std::vector<std::size_t> frames;  // CHANGE frames, in file order
};

// The bytes of the image's file `name`, `offset` on, `length` long, hashed
// as a probe hashes them; false when the file is not that long.
bool hash_of_part(const StoreImage &store, const std::string &name, uint64_t offset, uint64_t length,
                  uint64_t *size, uint64_t *hash) {
    Hasher h;
    if (name == kVpd) {
        *size = store.records.size() * kRecordBytes;
        if (offset > *size || length > *size - offset) return false;
        for (uint64_t at = offset; at < offset + length;) {
            const std::vector<uint8_t> &r = store.records[static_cast<std::size_t>(at / kRecordBytes)];
            const std::size_t from = static_cast<std::size_t>(at % kRecordBytes);
            const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(kRecordBytes - from, offset + length - at));
            h.update(r.data() + from, take);
            at += take;
        }
    } else {
        const std::vector<uint8_t> &bytes = name == kConfig ? store.config : store.profile;
        *size = bytes.size();
        if (offset > *size || length > *size - offset) return false;
        h.update(bytes.data() + offset, static_cast<std::size_t>(length));
    }
    *hash = h.value();
    return true;
}

// Whether the image holds what the group made, as its probe tells it: a
// change made outside the history since is never undone into a wrong store.
bool image_holds(const StoreImage &store, const Probe &p) {
    const std::string name = p.file;
    if (name != kVpd && name != kConfig && name != kProfile) return true;  // a DEFAULT file
    uint64_t size = 0, hash = 0;
    if (!hash_of_part(store, name, p.offset, p.length, &size, &hash)) return false;
    return (p.size == kAnySize || p.size == size) && hash == p.hash;
}

std::vector<Step> steps_of(const Scan &scan) {
    std::vector<Step> steps;
    std::vector<int64_t> step_of_group(scan.groups.size(), -1);
    for (std::size_t i = 0; i < scan.frames.size(); ++i) {
        const ScannedFrame &f = scan.frames[i];
        const uint8_t *at = scan.bytes.data() + f.offset;
        if (f.kind == FrameKind::Gap) {
            Step s;
            s.gap = true;
            s.time_us = static_cast<int64_t>(get64(at + kGapTime));
            steps.push_back(s);
            continue;
        }
        if (f.kind != FrameKind::Change || f.group < 0) continue;
        const std::size_t g = static_cast<std::size_t>(f.group);
        if (scan.groups[g].state != GroupState::Committed) continue;
        if (step_of_group[g] < 0) {
            step_of_group[g] = static_cast<int64_t>(steps.size());
            Step s;
            s.group = g;
            s.time_us = static_cast<int64_t>(get64(at + kChTime));
            steps.push_back(s);
        }
        steps[static_cast<std::size_t>(step_of_group[g])].frames.push_back(i);
    }
    return steps;
}

// Undoes a rebuild: the records a cleanup dropped put back at their places
// (of the file before it), then the stamped bytes each record held before
// it written back, run by run.
std::string undo_rebuild(StoreImage &store, const std::vector<Undo> &undos) {
    bool stamped = false;
    for (const Undo &u : undos) {
        if (u.kind != XVPD_HISTORY_DROPPED) continue;
        if (!u.has_index || u.before.size() != kRecordBytes || u.index > store.records.size())
            return "a stamp: the history holds no values of before it";
        store.records.insert(store.records.begin() + u.index, u.before);
    }
    for (const Undo &u : undos) {
        if (u.kind != XVPD_HISTORY_STAMPED || u.file != kVpd) continue;
        stamped = true;
        if (!u.has_index || u.before.size() > kRecordBytes - XVPD_HISTORY_STAMPED_AT ||
            std::size_t{u.index} + u.count > store.records.size())
            return "the store does not hold what the change made (it changed outside the history)";
        for (std::size_t i = u.index; i < std::size_t{u.index} + u.count; ++i)
            std::memcpy(store.records[i].data() + XVPD_HISTORY_STAMPED_AT, u.before.data(), u.before.size());
    }
    return stamped ? "" : "a stamp: the history holds no values of before it (written by an older library)";
}

// Undoes one group: removals in the order of their places (each place is
// one of the file before them all), the others the other way round.
std::string undo_step(StoreImage &store, const Scan &scan, const Step &step) {
    if (step.gap) return "changes made then are not in the history (a gap)";
    if (!image_holds(store, scan.groups[step.group].probe))
        return "the store does not hold what the change made (it changed outside the history)";
    std::vector<Undo> undos;
    for (std::size_t i : step.frames) undos.push_back(undo_of(scan.bytes.data() + scan.frames[i].offset));
    for (const Undo &u : undos)
        if (u.kind == XVPD_HISTORY_REBUILD) return u.file == kVpd ? undo_rebuild(store, undos) : "";
    const bool removals = !undos.empty() && undos.front().after.empty();
    for (std::size_t k = 0; k < undos.size(); ++k) {
        const std::string why = undo_entry(store, undos[removals ? k : undos.size() - 1 - k]);
        if (!why.empty()) return why;
    }
    return "";
}

bool write_store(const StoreImage &store, const char *dir, int32_t *ret_code) {
    std::vector<uint8_t> vpd;
    for (const auto &r : store.records) vpd.insert(vpd.end(), r.begin(), r.end());
    // A store of 0 records holds no ubnvpd.dat: the delete of its last
    // record removes the file.
    const bool vpd_written =
        vpd.empty() || xdfc_dir_replace(dir, kVpd.c_str(), vpd.data(), static_cast<uint32_t>(vpd.size()), ret_code) == 0;
    return vpd_written &&
           xdfc_dir_replace(dir, kConfig.c_str(), store.config.data(), static_cast<uint32_t>(store.config.size()), ret_code) ==
               0 &&
           xdfc_dir_replace(dir, kProfile.c_str(), store.profile.data(), static_cast<uint32_t>(store.profile.size()),
                            ret_code) == 0;
}

void refuse(XVPD_HISTORY_AS_OF *result, const Moment &oldest) {
    result->oldest_us = oldest.time_us;
    std::snprintf(result->why, sizeof result->why, "%s", oldest.why.c_str());
}

int32_t store_as_of(int64_t time_us, const char *dir, XVPD_HISTORY_AS_OF *result) {
    Scan scan;
    int32_t ret_code = 0;
    ScanResult r = scan_history(&scan, &ret_code);
    if (r == ScanResult::Absent) return XVPD_HISTORY_ABSENT;
    if (r == ScanResult::Unreadable) return XVPD_HISTORY_UNREADABLE;
    if (r != ScanResult::Read) return XVPD_HISTORY_FAILED;
    bool looked = true;
    settle_by_probes(scan, &looked);
    StoreImage store;
    if (!looked || !read_store(&store)) return XVPD_HISTORY_FAILED;
    const std::vector<Step> steps = steps_of(scan);
    Moment oldest{scan.header.complete_since_us, "the history is complete from then on only"};
    if (scan.skipped_bytes != 0) oldest.why = "the history is larger than its bound; its oldest bytes are not read";
    std::size_t k = steps.size();
    for (; k > 0 && steps[k - 1].time_us > time_us; --k) {
        const std::string why = undo_step(store, scan, steps[k - 1]);
        if (!why.empty()) {
            // After a stamp or a gap the store is known from its moment on;
            // a change outside the history came at a moment not told, after
            // the change that no longer holds: the store is known from the
            // next change recorded on, or from now.
            const bool outside = why.rfind("the store does not hold", 0) == 0;
            oldest = {outside ? (k < steps.size() ? steps[k].time_us : xproc_time_us()) : steps[k - 1].time_us, why};
            break;
        }
        ++result->entries_undone;
    }
    // The store at the moment is what the last change before it made: one
    // made outside the history after it is found here.
    if (oldest.time_us <= time_us && k > 0 && !steps[k - 1].gap &&
        !image_holds(store, scan.groups[steps[k - 1].group].probe))
        oldest = {k < steps.size() ? steps[k].time_us : xproc_time_us(),
                  "the store does not hold what the change made (it changed outside the history)"};
    if (time_us < oldest.time_us) {
        refuse(result, oldest);
        return XVPD_HISTORY_TOO_OLD;
    }
    result->oldest_us = oldest.time_us;
    return write_store(store, dir, &ret_code) ? XVPD_HISTORY_OK : XVPD_HISTORY_FAILED;
}

}  // namespace

extern "C" int32_t xvpd_history_store_as_of(int64_t time_us, const char *dir, XVPD_HISTORY_AS_OF *result) {
    if (dir == nullptr || result == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    std::memset(result, 0, sizeof *result);
    result->time_us = time_us;
    try {
        HistoryLock lock;
        if (!lock.held()) return XVPD_HISTORY_LOCKED;
        return store_as_of(time_us, dir, result);
    } catch (...) {
        return XVPD_HISTORY_FAILED;  // no memory for the file's image
    }
}
