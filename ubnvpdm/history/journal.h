// Writing the change history "ubnvpdh.dat" during a call of xvpd_mgr.
//
// The history is kept when the file exists at the start of the call; then
// every command that changes the store writes the entries of its change as
// one group, synced, before it changes anything (begin_group, add, end_group),
// and says afterwards whether the change was made (group_done).  At the end
// of the call, before the lock is given back, one SETTLE frame (not synced:
// lost in a power cut, it is made again from the probes) records which
// of the call's groups took effect.  A call that finds groups of an earlier,
// interrupted call settles them by their probes first.
//
// Without the file none of this makes any call of a console service but one
// look (xdfc_absent, which fault injection does not count), traces
// anything or takes a block of the debug allocator.  The history's own calls
// work only on "ubnvpdh.dat" and "ubnvpdh.tmp".  A history that cannot be
// written is traced and logged (XVPD_RC_HISTORY); the change goes on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "history/history_format.h"

namespace xvpd::history {

// At the start of a call, under the lock: looks for the history and settles
// what an interrupted call left pending (a torn write in place redone from
// its entry first).
void call_start();

// Before a change of the store that keeps no entry of its own (a recovery):
// what an interrupted call left pending is settled first.
void before_change();

// At the end of a call, once the data files are closed and before the lock
// is given back: settles the call's groups.
void call_end();

// The history is kept in this call (looked for on the first ask).
bool kept();
// The entries of the call's changes are wanted: the history is kept, or a
// caller listens to the changes (change_feed.h).
bool recording();

// One entry of a group.
struct Change {
    uint8_t kind = 0;                 // XVPD_HISTORY_RECORD ...
    int32_t command = 0;
    const char *file = "";
    const char *location = "";        // not necessarily NUL-terminated
    std::size_t location_width = 0;
    const void *before = nullptr;
    uint16_t before_length = 0;
    const void *after = nullptr;
    uint16_t after_length = 0;
    uint32_t records_changed = 0;
    int32_t index = -1;               // the record's index in its file (-1: none)
    const char *stamp_time = nullptr;   // XVPD_HISTORY_REBUILD: 15, 5, 4 and 13
    const char *stamp_type = nullptr;   // bytes, not necessarily NUL-terminated
    const char *stamp_model = nullptr;
    const char *stamp_serial = nullptr;
};

// The entry of one record of a VPD file: its location (a text of
// `location_width` bytes), the whole record before (null for an add) and
// after (null for a delete), each `record_size` bytes, and its index in the
// file (before the change for a delete, after it otherwise; -1: not told).
inline Change record_change(uint8_t kind, int32_t command, const char *file, const char *location,
                            std::size_t location_width, const void *before, const void *after,
                            uint16_t record_size, int32_t index = -1) {
    Change c;
    c.kind = kind;
    c.command = command;
    c.file = file;
    c.location = location;
    c.location_width = location_width;
    c.before = before;
    c.before_length = before != nullptr ? record_size : 0;
    c.after = after;
    c.after_length = after != nullptr ? record_size : 0;
    c.index = index;
    return c;
}

// A group: begin_group, one add per entry, end_group with the probe that
// tells from the store whether the change took effect.  end_group writes and
// syncs the group; only then may the command change the store.  Each does
// nothing while the history is not kept.
void begin_group();
void add(const Change &change);
void end_group(const Probe &probe);

// The group of a change of a file's one record at offset 0 (the
// configuration, the customer profile): `length` bytes before and after.
void record_whole_change(uint8_t kind, int32_t command, const char *file, const void *before,
                         const void *after, uint16_t length);

// The group of a VPD file put in place whole from `source` over an empty
// one (the reserve copy over an emptied "ubnvpd.dat"): one add entry for
// each record of `source`, `record_size` bytes each, and the probe of the
// whole file.  Reads `source` only while the history is kept; group_done
// follows the copy.
void record_file_from(int32_t command, const char *file, const char *source, uint16_t record_size);

// After the change: `made` true when the command knows it took effect;
// false when it failed or does not know (the probe settles it then).
void group_done(bool made);

// A probe of `length` bytes at `offset` of `file`, which then is `size`
// bytes long (kAnySize: any length), as they are in `bytes`.
Probe probe_of(const char *file, uint64_t size, uint64_t offset, const void *bytes, uint64_t length);

}  // namespace xvpd::history
