// The change history's C interface: reading the entries with filters,
// creating and removing the history, cutting a torn end.  Each works under
// the cross-process lock, outside any call of xvpd_mgr.
#include <strings.h>

#include <cstring>
#include <vector>

#include "history/history_file.h"
#include "history/history_format.h"
#include "history/history_new.h"
#include "history/history_scan.h"
#include "store/xvpd_store.h"
#include "xdfc.h"
#include "xvpd_struct.h"

namespace {

using namespace xvpd::history;

// Width of the location text a record's bytes begin with: the least length a record must have
// before entry_has_location looks into it, and the limit of that look.
constexpr std::size_t kLocationBytes = 25;

using Lock = HistoryLock;

static_assert(kMinBound == XVPD_HISTORY_MIN_BYTES && kMaxBound == XVPD_HISTORY_MAX_BYTES &&
              kDefaultBound == XVPD_HISTORY_DEFAULT_BYTES);

// Copying stops at the first zero byte, at from_width or at width - 1, whichever comes first, so
// the result ends in a zero even when the frame's field is full: with both widths 16, sixteen
// letters become fifteen. The memset clears the rest of the target.
void copy_text(char *to, std::size_t width, const uint8_t *from, std::size_t from_width) {
    std::size_t n = 0;
    while (n < from_width && n + 1 < width && from[n] != 0) ++n;
    std::memset(to, 0, width);
    std::memcpy(to, from, n);
}

void decode_change(const uint8_t *f, std::size_t bytes, XVPD_HISTORY_ENTRY *e) {
    std::memset(e, 0, sizeof *e);
    e->sequence = get64(f + 12);
    e->time_us = static_cast<int64_t>(get64(f + kChTime));
    e->pid = get32(f + kChPid);
    e->uid = get32(f + kChUid);
    copy_text(e->process, sizeof e->process, f + kChProcess, 16);
    e->command = static_cast<int32_t>(get32(f + kChCommand));
    copy_text(e->command_name, sizeof e->command_name, f + kChCommandName, 28);
    copy_text(e->file, sizeof e->file, f + kChFile, 16);
    copy_text(e->location, sizeof e->location, f + kChLocation, 28);
    e->kind = f[kChKind];
    e->records_changed = get32(f + kChRecords);
    copy_text(e->stamped_time_stamp, sizeof e->stamped_time_stamp, f + kChStampTime, 16);
    copy_text(e->stamped_machine_type, sizeof e->stamped_machine_type, f + kChStampType, 8);
    copy_text(e->stamped_model, sizeof e->stamped_model, f + kChStampModel, 8);
    copy_text(e->stamped_serial_number, sizeof e->stamped_serial_number, f + kChStampSerial, 16);
    uint16_t before = get16(f + kChBeforeLen);
    uint16_t after = get16(f + kChAfterLen);
    // The two lengths must account for the frame's size exactly: records of 100 and 120 bytes need
    // 188 + 100 + 120 + 8 = 416. Otherwise the entry is still handed out with its other fields,
    // but with both lengths left at 0 by the memset at the top.
    if (before > kRecordMax || after > kRecordMax || kChRecordsAt + before + after + kFrameTail != bytes) return;
    e->before_length = before;
    e->after_length = after;
    std::memcpy(e->before, f + kChRecordsAt, before);
    std::memcpy(e->after, f + kChRecordsAt + before, after);
}

// A gap has no process, command or records of its own: those fields stay zero, and records_changed
// carries the number of changes that were not recorded.
void decode_gap(const uint8_t *f, XVPD_HISTORY_ENTRY *e) {
    std::memset(e, 0, sizeof *e);
    e->kind = XVPD_HISTORY_GAP;
    e->time_us = static_cast<int64_t>(get64(f + kGapTime));
    e->records_changed = static_cast<uint32_t>(get64(f + kGapMissed));
}

// The stored text may fill its width without a closing zero, so its length is counted within
// width. Comparing lengths first keeps a prefix from matching: "P1" does not match "P1-C2", while
// "p1-c2" does.
bool location_is(const char *wanted, const char *loc, std::size_t width) {
    std::size_t n = 0;
    while (n < width && loc[n] != '\0') ++n;
    return std::strlen(wanted) == n && strncasecmp(wanted, loc, n) == 0;
}

bool entry_has_location(const XVPD_HISTORY_ENTRY &e, const char *wanted) {
    if (location_is(wanted, e.location, sizeof e.location)) return true;
    // Only for these two kinds are the bytes before and after read as records that start with a
    // location. Both are tried, because a change may have altered the location itself.
    if (e.kind != XVPD_HISTORY_RECORD && e.kind != XVPD_HISTORY_DROPPED) return false;
    if (e.before_length >= kLocationBytes &&
        location_is(wanted, reinterpret_cast<const char *>(e.before), kLocationBytes))
        return true;
    return e.after_length >= kLocationBytes &&
           location_is(wanted, reinterpret_cast<const char *>(e.after), kLocationBytes);
}

// Applied to both sides of the comparison in passes, so a caller may name a command with or
// without the prefix, in either case.
const char *without_prefix(const char *name) {
    return strncasecmp(name, "XVPD_", 5) == 0 ? name + 5 : name;
}

// The conditions are joined by "and", the locations among themselves by "or". Both time limits are
// inclusive: with since_us 1000, an entry at 1000 passes.
bool passes(const XVPD_HISTORY_FILTER *filter, const XVPD_HISTORY_ENTRY &e) {
    if (filter == nullptr) return true;
    if ((filter->flags & XVPD_HISTORY_SINCE) && e.time_us < filter->since_us) return false;
    if ((filter->flags & XVPD_HISTORY_UNTIL) && e.time_us > filter->until_us) return false;
    if (e.kind == XVPD_HISTORY_GAP) return true;  // a gap may hide any change
    if (filter->command != nullptr &&
        strcasecmp(without_prefix(filter->command), without_prefix(e.command_name)) != 0)
        return false;
    // A zero count or a null list means no restriction by location. Null items inside a list are
    // skipped, so a list of nothing but nulls lets no change through.
    if (filter->location_count == 0 || filter->locations == nullptr) return true;
    for (uint32_t i = 0; i < filter->location_count; ++i) {
        if (filter->locations[i] != nullptr && entry_has_location(e, filter->locations[i])) return true;
    }
    return false;
}

void fill_info(const Scan &scan, uint32_t unsettled, XVPD_HISTORY_INFO *info) {
    std::memset(info, 0, sizeof *info);
    info->missed_changes = scan.header.missed;  // not yet noted by a GAP frame
    info->created_us = scan.header.created_us;
    info->complete_since_us = scan.header.complete_since_us;
    info->max_bytes = bound_of(scan.header.max_bytes);
    info->file_bytes = scan.file_size + scan.skipped_bytes;
    info->dropped_entries = scan.header.dropped_entries;
    info->torn_bytes = scan.torn_bytes;
    info->damaged_entries = scan.damaged;
    info->unsettled_groups = unsettled;
    for (const ScannedFrame &f : scan.frames) {
        if (f.kind == FrameKind::Gap) info->missed_changes += get64(scan.bytes.data() + f.offset + kGapMissed);
        if (f.kind == FrameKind::Change && f.group >= 0 &&
            scan.groups[static_cast<std::size_t>(f.group)].state == GroupState::Committed)
            ++info->entries;
    }
}

int32_t result_of(ScanResult r) {
    switch (r) {
    case ScanResult::Read: return XVPD_HISTORY_OK;
    case ScanResult::Absent: return XVPD_HISTORY_ABSENT;
    case ScanResult::Unreadable: return XVPD_HISTORY_UNREADABLE;
    case ScanResult::LookFailed: return XVPD_HISTORY_FAILED;
    }
    // Reached only by a value outside the enumeration. Having no default label lets the compiler
    // warn when a new ScanResult is not handled above.
    return XVPD_HISTORY_FAILED;
}

int32_t read_history(const XVPD_HISTORY_FILTER *filter, xvpd_history_visit visit, void *context,
                     XVPD_HISTORY_INFO *info) {
    Scan scan;
    uint32_t unsettled = 0;
    {
        Lock lock;
        if (!lock.held()) return XVPD_HISTORY_LOCKED;
        int32_t ret_code = 0;
        ScanResult r = scan_history(&scan, &ret_code);
        if (r != ScanResult::Read) return result_of(r);
        bool looked = true;
        unsettled = settle_by_probes(scan, &looked);
        if (!looked) return XVPD_HISTORY_FAILED;
    }
    if (info != nullptr) fill_info(scan, unsettled, info);
    if (visit == nullptr) return XVPD_HISTORY_OK;
    const bool newest_first = filter != nullptr && (filter->flags & XVPD_HISTORY_NEWEST_FIRST) != 0;
    XVPD_HISTORY_ENTRY entry;
    for (std::size_t i = 0; i < scan.frames.size(); ++i) {
        const ScannedFrame &f = scan.frames[newest_first ? scan.frames.size() - 1 - i : i];
        const uint8_t *at = scan.bytes.data() + f.offset;
        if (f.kind == FrameKind::Gap) {
            decode_gap(at, &entry);
        } else if (f.kind == FrameKind::Change && f.group >= 0 &&
                   scan.groups[static_cast<std::size_t>(f.group)].state == GroupState::Committed) {
            decode_change(at, f.bytes, &entry);
        } else {
            continue;
        }
        if (passes(filter, entry) && visit(&entry, context) != 0) break;
    }
    return XVPD_HISTORY_OK;
}

// Asks for zero bytes, just to learn whether the file can be found. False alone does not mean
// absent: the caller has to look at ret_code to tell a missing file from a failed look.
bool exists(int32_t *ret_code) {
    uint8_t none[1];
    uint32_t got = 0;
    uint64_t size = 0;
    return xdfc_peek_file(kFileName, 0, none, 0, &got, &size, ret_code) == 0;
}

// The new file is made whole under another name and renamed into place.
int32_t create_history(uint64_t max_bytes) {
    const std::vector<uint8_t> head = new_history_bytes(max_bytes);
    int32_t ret_code = 0;
    if (replace_history(head.data(), nullptr, 0, &ret_code)) return XVPD_HISTORY_OK;
    note_failure("could not be created", ret_code);
    return XVPD_HISTORY_FAILED;
}

int32_t cut_tail(uint64_t *cut_bytes) {
    Scan scan;
    int32_t ret_code = 0;
    ScanResult r = scan_history(&scan, &ret_code);
    if (r != ScanResult::Read) return result_of(r);
    if (scan.torn_bytes == 0) return XVPD_HISTORY_OK;
    if (scan.skipped_bytes != 0) return XVPD_HISTORY_FAILED;  // not read whole: cut by a repair only
    if (!cut_torn_end(scan, &ret_code)) {
        note_failure("its torn end could not be cut", ret_code);
        return XVPD_HISTORY_FAILED;
    }
    if (cut_bytes != nullptr) *cut_bytes = scan.torn_bytes;
    return XVPD_HISTORY_OK;
}

// The bound of an existing history changed in its header: never below the
// bytes the file holds, which would drop entries.
int32_t set_bound(uint64_t max_bytes) {
    uint8_t head[kHeaderBytes];
    uint32_t got = 0;
    uint64_t size = 0;
    int32_t ret_code = 0;
    if (xdfc_peek_file(kFileName, 0, head, sizeof head, &got, &size, &ret_code) != 0) {
        if (ret_code == XDFC_RC_NOT_FOUND) return XVPD_HISTORY_ABSENT;
        note_failure("could not be looked at", ret_code);
        return XVPD_HISTORY_FAILED;
    }
    Header h;
    if (!decode_header(head, got, &h)) return XVPD_HISTORY_UNREADABLE;
    if (size > max_bytes) return XVPD_HISTORY_TOO_SMALL;
    h.max_bytes = max_bytes;
    if (write_header_in_place(h, &ret_code)) return XVPD_HISTORY_OK;
    note_failure("its header could not be written", ret_code);
    return XVPD_HISTORY_FAILED;
}

}  // namespace

extern "C" int32_t xvpd_history_read(const XVPD_HISTORY_FILTER *filter, xvpd_history_visit visit,
                                     void *context, XVPD_HISTORY_INFO *info) {
    // No exception may cross into a C caller. Unwinding ends the lock before the handler runs.
    try {
        return read_history(filter, visit, context, info);
    } catch (...) {
        return XVPD_HISTORY_FAILED;  // no memory for the file's image
    }
}

extern "C" int32_t xvpd_history_enable(uint64_t max_bytes) {
    if (max_bytes != 0 && (max_bytes < XVPD_HISTORY_MIN_BYTES || max_bytes > XVPD_HISTORY_MAX_BYTES))
        return XVPD_HISTORY_BAD_ARGUMENT;
    start_noting();
    Lock lock;
    if (!lock.held()) return XVPD_HISTORY_LOCKED;
    int32_t ret_code = 0;
    if (exists(&ret_code)) return XVPD_HISTORY_OK;
    if (ret_code != XDFC_RC_NOT_FOUND) {
        note_failure("could not be looked at", ret_code);
        return XVPD_HISTORY_FAILED;
    }
    return create_history(max_bytes);
}

extern "C" int32_t xvpd_history_set_bound(uint64_t max_bytes) {
    if (max_bytes < XVPD_HISTORY_MIN_BYTES || max_bytes > XVPD_HISTORY_MAX_BYTES) return XVPD_HISTORY_BAD_ARGUMENT;
    start_noting();
    Lock lock;
    if (!lock.held()) return XVPD_HISTORY_LOCKED;
    return set_bound(max_bytes);
}

extern "C" int32_t xvpd_history_disable(void) {
    start_noting();
    Lock lock;
    if (!lock.held()) return XVPD_HISTORY_LOCKED;
    int32_t ret_code = 0;
    if (xdfc_delete_file(kFileName, &ret_code) == 0) return XVPD_HISTORY_OK;
    if (ret_code == XDFC_RC_NOT_FOUND) return XVPD_HISTORY_ABSENT;
    note_failure("could not be removed", ret_code);
    return XVPD_HISTORY_FAILED;
}

extern "C" int32_t xvpd_history_cut_torn_tail(uint64_t *cut_bytes) {
    if (cut_bytes != nullptr) *cut_bytes = 0;
    start_noting();
    try {
        Lock lock;
        if (!lock.held()) return XVPD_HISTORY_LOCKED;
        return cut_tail(cut_bytes);
    } catch (...) {
        return XVPD_HISTORY_FAILED;
    }
}
