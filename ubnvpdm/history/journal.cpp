// Writing the change history during a call of xvpd_mgr: groups written and
// synced before their change, settled at the end of the call, and the oldest
// entries dropped in one step when the file would outgrow its bound.  The
// common path works from fixed buffers: no block of the debug allocator.
#include "history/journal.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "command_table.h"
#include "failure.h"
#include "history/change_feed.h"
#include "history/history_file.h"
#include "history/history_scan.h"
#include "store/xvpd_store.h"
#include "xdfc.h"
#include "xproc.h"
#include "xtr.h"

namespace xvpd::history {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
// The look at the file's end at the start of a call: the room grown ahead
// and the frame before it.
constexpr std::size_t kTailLook = kGrowStep + 4096;
constexpr std::size_t kMaxCallGroups = 1024;

enum class Outcome : uint8_t { Unknown, Made };

struct CallGroup {
    uint64_t first_seq = 0;
    uint64_t last_seq = 0;
    uint64_t start = 0;
    Probe probe;
    Outcome outcome = Outcome::Unknown;
};

// The history's state in one call.  Reset at every call start.
struct CallState {
    bool looked = false;     // the file was looked at in this call
    bool kept = false;       // the file exists: changes are to be recorded
    bool writable = false;   // it can be written
    bool header_read = false;  // its header is sound: `header` holds it
    Header header;
    uint64_t gap_noted = 0;    // missed changes the group being built notes
    uint64_t bound = 0;
    uint64_t next_seq = 1;
    uint64_t valid_end = kHeaderBytes;
    uint64_t file_end = kHeaderBytes;  // the file's size: zero bytes after valid_end
    bool tail_dirty = false;          // bytes past valid_end to cut first
    CallGroup groups[kMaxCallGroups];
    std::size_t group_count = 0;
    bool groups_lost = false;         // more groups than the table holds
    int64_t current = -1;             // the group group_done is about
    // The group being built.
    bool building = false;
    uint64_t group_first = 0;
    uint32_t group_entries = 0;
    uint32_t group_omitted = 0;
    uint64_t group_start = 0;
    bool group_full = false;          // no more room within the bound for it
    FILE *stream = nullptr;
    bool write_failed = false;
    int32_t ret_code = 0;
    std::size_t used = 0;
    XPROC_IDENTITY caller{};
};

CallState g_call;
uint8_t g_buffer[kBufferBytes];
// Changes this process could not record and could not count in the
// header either, still to be noted in the history (a GAP frame) by its next
// group that is written.
uint64_t g_missed = 0;
const uint8_t kZeros[kGrowStep] = {};

void report(const char *what, int32_t ret_code, int32_t cause = kCauseOfCode) {
    xtr_trace("XVPD   F: History ubnvpdh.dat: %s", what);
    XVPD_LOG_FAILURE(XVPD_RC_HISTORY, ret_code);
    note_failure(what, ret_code, cause);
}

// ---- the journal's stream ---------------------------------------------------

enum class Sync : uint8_t { Yes, No };

// Closes the stream; the close syncs what was written unless told not to.
// A close that fails and leaves the stream open is tried once more.
bool close_stream(int32_t *ret_code, Sync sync = Sync::Yes) {
    if (g_call.stream == nullptr) return true;
    FILE *stream = g_call.stream;
    g_call.stream = nullptr;
    auto close = sync == Sync::Yes ? xdfc_close_file : xdfc_close_file_unsynced;
    if (close(stream, ret_code) == 0) return true;
    int32_t again = 0;
    return close(stream, &again) == 0;
}

bool open_for_append(int32_t *ret_code) {
    if (xdfc_search_file_open2(kFileName, "r+", &g_call.stream, ret_code) != 0) {
        g_call.stream = nullptr;
        return false;
    }
    if (g_call.tail_dirty) {
        if (xdfc_truncate_file(g_call.stream, static_cast<uint32_t>(g_call.valid_end), ret_code) != 0) {
            int32_t ignored = 0;
            close_stream(&ignored, Sync::No);  // no stream is left open that was not cut
            return false;
        }
        g_call.tail_dirty = false;
        g_call.file_end = g_call.valid_end;
    }
    std::fseek(g_call.stream, static_cast<long>(g_call.valid_end), SEEK_SET);
    return true;
}

bool write_bytes(const uint8_t *bytes, std::size_t length, int32_t *ret_code) {
    if (length == 0) return true;
    uint32_t written = 0;
    g_call.tail_dirty = true;  // until the bytes are known to be whole
    return xdfc_write(bytes, 1, static_cast<uint32_t>(length), g_call.stream, &written, ret_code) == 0 &&
           written == length;
}

// Once bytes written up to `end` run past the file's end, the file is grown
// with zero bytes to the next step (within the bound), so that the groups
// of the next calls are written into it without changing its size.  The
// stream is left at `end`.
bool grow_past(uint64_t end, int32_t *ret_code) {
    if (end <= g_call.file_end) return true;
    uint64_t grown = (end + kGrowStep - 1) / kGrowStep * kGrowStep;
    if (grown > g_call.bound) grown = g_call.bound > end ? g_call.bound : end;
    if (grown > end && !write_bytes(kZeros, static_cast<std::size_t>(grown - end), ret_code)) return false;
    g_call.file_end = grown;
    return grown == end || std::fseek(g_call.stream, static_cast<long>(end), SEEK_SET) == 0;
}

// Appends `length` bytes whole, synced or not.  False with the file
// service's code.
bool append(const uint8_t *bytes, std::size_t length, Sync sync, int32_t *ret_code) {
    bool ok = open_for_append(ret_code) && write_bytes(bytes, length, ret_code) &&
              grow_past(g_call.valid_end + length, ret_code);
    ok = close_stream(ret_code, sync) && ok;
    if (!ok) return false;
    g_call.valid_end += length;
    g_call.tail_dirty = false;
    return true;
}

// The header rewritten in place with `missed`.
bool write_missed(uint64_t missed, int32_t *ret_code) {
    Header h = g_call.header;
    h.missed = missed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(missed);
    if (!write_header_in_place(h, ret_code)) return false;
    g_call.header.missed = h.missed;
    return true;
}

// Changes that could not be recorded: counted in the header, so that the
// next group written, by this process or any other, notes them in a GAP
// frame; in this process only when the header cannot be written.
void count_missed(uint64_t changes) {
    if (changes == 0) return;
    note_missed(changes);
    int32_t ret_code = 0;
    if (g_call.header_read && write_missed(g_call.header.missed + g_missed + changes, &ret_code)) {
        g_missed = 0;
        return;
    }
    g_missed += changes;
}

// ---- settling ---------------------------------------------------------------

struct SettleGroup {
    uint64_t first_seq;
    uint64_t last_seq;
    bool made;
};

// SETTLE frames for `groups` (in order), the last one through `through`.
std::size_t encode_settles(const std::vector<SettleGroup> &groups, uint64_t through, std::vector<uint8_t> *out) {
    std::vector<uint64_t> voids;
    auto emit = [&](uint64_t upto) {
        std::size_t at = out->size();
        out->resize(at + settle_bytes(voids.size()));
        encode_settle(out->data() + at, upto, voids.data(), voids.size());
        voids.clear();
    };
    for (const SettleGroup &g : groups) {
        if (g.made) continue;
        if (voids.size() == kSettleMaxVoid) emit(g.first_seq - 1);
        voids.push_back(g.first_seq);
    }
    emit(through);
    return out->size();
}

// The one entry of a group that changes one record in place or adds one
// at the end: its probe is that record's bytes at their offset, whatever
// the file's size, and the entry holds the whole record after (and before,
// in place).  Null otherwise.
const uint8_t *in_place_entry(const Scan &scan, const ScannedGroup &g) {
    if (g.first_seq != g.last_seq || g.entries != 1 || g.probe.size != kAnySize || g.probe.length == 0) return nullptr;
    for (const ScannedFrame &f : scan.frames) {
        if (f.kind != FrameKind::Change || f.seq != g.first_seq || f.group < 0 ||
            &scan.groups[static_cast<std::size_t>(f.group)] != &g)
            continue;
        const uint8_t *at = scan.bytes.data() + f.offset;
        const uint16_t before = get16(at + kChBeforeLen);
        const bool fits = (before == g.probe.length || before == 0) && get16(at + kChAfterLen) == g.probe.length &&
                          kChRecordsAt + before + g.probe.length + kFrameTail == f.bytes;
        return fits ? at : nullptr;
    }
    return nullptr;
}

// A write in place that a crash tore: the newest group, left pending by a
// killed call, changes one record in place, and the file holds there
// neither the record before nor the record after (a disk keeps whole
// 512-byte sectors only, and the record crossed one).  Its entry holds
// both: the record after is written again, synced, and the group counts
// as made.  Nothing is written when the record is whole, old or new.
void redo_torn_write(Scan &scan, std::size_t newest) {
    ScannedGroup &g = scan.groups[newest];
    const uint8_t *entry = g.state == GroupState::Void ? in_place_entry(scan, g) : nullptr;
    if (entry == nullptr) return;
    const std::size_t length = static_cast<std::size_t>(g.probe.length);
    const bool added = get16(entry + kChBeforeLen) == 0;
    const uint8_t *before = entry + kChRecordsAt;
    const uint8_t *after = added ? before : before + length;
    std::vector<uint8_t> now(length);
    uint32_t got = 0;
    uint64_t size = 0;
    int32_t ret_code = 0;
    if (xdfc_peek_file(g.probe.file, g.probe.offset, now.data(), static_cast<uint32_t>(length), &got, &size,
                       &ret_code) != 0)
        return;
    // In place: the record there whole and as before was never changed.  An
    // add: a file that ends where the record was to go was never added to;
    // one cut inside the record, or holding other bytes there, was torn.
    if (added ? size <= g.probe.offset : (got != length || std::memcmp(now.data(), before, length) == 0)) return;
    FILE *stream = nullptr;
    uint32_t written = 0;
    bool ok = xdfc_search_file_open2(g.probe.file, "r+", &stream, &ret_code) == 0 &&
              std::fseek(stream, static_cast<long>(g.probe.offset), SEEK_SET) == 0 &&
              xdfc_write(after, 1, static_cast<uint32_t>(length), stream, &written, &ret_code) == 0;
    if (stream != nullptr && xdfc_close_file(stream, &ret_code) != 0) {
        xdfc_close_file(stream, &ret_code);
        ok = false;
    }
    if (!ok) {
        report("a torn write could not be redone from its entry", ret_code);
        return;
    }
    g.state = GroupState::Committed;
    xtr_trace("XVPD   F: History ubnvpdh.dat: a torn write of %s at offset %llu redone from its entry", g.probe.file,
              static_cast<unsigned long long>(g.probe.offset));
}

// After an interrupted call: every pending group settled by its probe (a
// torn write in place redone), a torn end cut, and a SETTLE frame written
// so that the file ends settled.
void settle_left_over() {
    Scan scan;
    int32_t ret_code = 0;
    ScanResult r = scan_history(&scan, &ret_code);
    if (r != ScanResult::Read) {
        report("could not be read; changes are not recorded", ret_code);
        return;
    }
    const bool newest_pending = !scan.groups.empty() && scan.groups.back().state == GroupState::Pending;
    bool looked = true;
    settle_by_probes(scan, &looked);
    if (!looked) {
        report("the store could not be looked at to settle it; changes are not recorded", 0, XVPD_HISTORY_CAUSE_SYSTEM);
        return;
    }
    if (newest_pending) redo_torn_write(scan, scan.groups.size() - 1);
    std::vector<SettleGroup> groups;
    uint64_t last_settled = 0;
    for (const ScannedFrame &f : scan.frames) {
        if (f.kind == FrameKind::Settle && f.seq > last_settled) last_settled = f.seq;
    }
    for (const ScannedGroup &g : scan.groups) {
        if (g.last_seq > last_settled) groups.push_back({g.first_seq, g.last_seq, g.state == GroupState::Committed});
    }
    g_call.header = scan.header;
    g_call.header_read = true;
    g_call.valid_end = scan.valid_end;
    g_call.file_end = scan.file_size;
    g_call.tail_dirty = scan.torn_bytes != 0;
    g_call.next_seq = scan.last_seq + 1 > scan.header.first_seq ? scan.last_seq + 1 : scan.header.first_seq;
    std::vector<uint8_t> bytes;
    encode_settles(groups, g_call.next_seq - 1, &bytes);
    if (!append(bytes.data(), bytes.size(), Sync::Yes, &ret_code)) {
        report("could not be settled; changes are not recorded", ret_code);
        return;
    }
    g_call.writable = true;
}

// Where the frames end, from the file's last bytes (`look` of them, at
// `size` less `look`): true when they end with a SETTLE frame, followed by
// zero bytes only.
bool settled_end(const uint8_t *tail, uint64_t look, uint64_t size, const Header &header) {
    const std::size_t end = end_of_frames(tail, static_cast<std::size_t>(look));
    if (end == 0) return false;
    const uint8_t *last = tail + end - get32(tail + end - 4);
    if (static_cast<FrameKind>(last[8]) != FrameKind::Settle) return false;
    const uint64_t seq = get64(last + 12);
    g_call.next_seq = seq + 1 > header.first_seq ? seq + 1 : header.first_seq;
    g_call.valid_end = size - look + end;
    g_call.file_end = size;
    return true;
}

// Looks at the file; true when it exists.  The common case, frames that
// end with a SETTLE frame, takes one look at both ends of the file and
// nothing else.
void look_at_history() {
    uint8_t head[kHeaderBytes];
    static uint8_t tail[kTailLook];
    uint32_t got = 0, look = 0;
    uint64_t size = 0;
    int32_t ret_code = 0;
    // A store without a history, the common case, costs the cheapest look.
    if (xdfc_absent(kFileName) == 1) return;
    if (xdfc_peek_file_ends(kFileName, head, sizeof head, tail, sizeof tail, &got, &look, &size, &ret_code) != 0) {
        if (ret_code == XDFC_RC_NOT_FOUND) return;
        g_call.kept = true;
        report("could not be looked at; changes are not recorded", ret_code);
        return;
    }
    g_call.kept = true;
    Header header;
    if (!decode_header(head, got, &header)) {
        const bool other = other_version(head, got);
        report(other ? "its format version is not known; changes are not recorded"
                     : "its header is damaged; changes are not recorded",
               0, other ? XVPD_HISTORY_CAUSE_VERSION : XVPD_HISTORY_CAUSE_DAMAGED);
        return;
    }
    g_call.bound = bound_of(header.max_bytes);
    g_call.header = header;
    g_call.header_read = true;
    if (size > g_call.bound) {
        report("it is larger than its bound; changes are not recorded (a repair brings it back within it)", 0,
               XVPD_HISTORY_CAUSE_NONE);
        return;
    }
    if (size == kHeaderBytes) {
        g_call.next_seq = header.first_seq;
        g_call.file_end = size;
        g_call.writable = true;
        return;
    }
    if (size > kHeaderBytes && look == (size - kHeaderBytes < kTailLook ? size - kHeaderBytes : kTailLook) &&
        settled_end(tail, look, size, header)) {
        g_call.writable = true;
        return;
    }
    settle_left_over();
}

// ---- bounding ---------------------------------------------------------------

// Where the file may be cut: the start of a frame that no group spans, at
// or before the first group of this call.
uint64_t cut_point(const Scan &scan, uint64_t keep_at_most, uint64_t limit) {
    uint64_t best = 0;
    std::size_t g = 0;
    for (const ScannedFrame &f : scan.frames) {
        if (f.offset > limit) break;
        while (g < scan.groups.size() && scan.groups[g].end <= f.offset) ++g;
        if (g < scan.groups.size() && scan.groups[g].start < f.offset) continue;  // inside a group
        if (scan.valid_end - f.offset <= keep_at_most) return f.offset;
        best = f.offset;
    }
    return best;
}

struct Dropped {
    uint64_t entries = 0;
    int64_t newest_us = 0;
};

Dropped dropped_before(const Scan &scan, uint64_t cut) {
    Dropped d;
    for (const ScannedFrame &f : scan.frames) {
        if (f.offset >= cut) break;
        if (f.kind != FrameKind::Change) continue;
        bool made = f.group >= 0 && scan.groups[static_cast<std::size_t>(f.group)].state == GroupState::Committed;
        if (!made) continue;
        ++d.entries;
        d.newest_us = static_cast<int64_t>(get64(scan.bytes.data() + f.offset + kChTime));
    }
    return d;
}

bool write_compacted(const Scan &scan, uint64_t cut, const Dropped &d, Header *made, int32_t *ret_code) {
    Header h = scan.header;
    h.dropped_entries += d.entries;
    if (d.newest_us > h.complete_since_us) h.complete_since_us = d.newest_us;
    *made = h;
    uint8_t head[kHeaderBytes];
    encode_header(h, head);
    return replace_history(head, scan.bytes.data() + cut, static_cast<std::size_t>(scan.valid_end - cut), ret_code);
}

// Drops the oldest entries, in one rename, so that at most `keep` bytes of
// frames are left, never a frame of this call's groups (from `limit` on).
// False when none could go.
bool drop_oldest(uint64_t keep, uint64_t limit) {
    Scan scan;
    int32_t ret_code = 0;
    if (scan_history(&scan, &ret_code) != ScanResult::Read) {
        report("could not be read to drop its oldest entries", ret_code);
        return false;
    }
    uint64_t cut = cut_point(scan, keep, limit);
    if (cut <= kHeaderBytes) return false;
    for (const ScannedGroup &g : scan.groups) {
        if (g.start < cut && g.state == GroupState::Pending) return false;  // not settled yet
    }
    Dropped d = dropped_before(scan, cut);
    Header made;
    if (!write_compacted(scan, cut, d, &made, &ret_code)) {
        report("its oldest entries could not be dropped", ret_code);
        return false;
    }
    g_call.header = made;
    const uint64_t shift = cut - kHeaderBytes;
    g_call.valid_end -= shift;
    g_call.file_end = g_call.valid_end;
    g_call.tail_dirty = false;
    if (g_call.building) g_call.group_start -= shift;
    for (std::size_t i = 0; i < g_call.group_count; ++i) g_call.groups[i].start -= shift;
    note_dropped(d.entries);
    xtr_trace("XVPD   D: History ubnvpdh.dat: %llu oldest entries dropped, complete since %lld",
              static_cast<unsigned long long>(d.entries), static_cast<long long>(d.newest_us));
    return true;
}

// Where this call's groups start: none of it is ever dropped.
uint64_t call_start_offset() {
    if (g_call.group_count != 0) return g_call.groups[0].start;
    return g_call.building ? g_call.group_start : g_call.valid_end;
}

// Keeps the file within its bound between groups: once it has grown past
// three quarters of it, the oldest entries go so that at most half is left.
void keep_within_bound() {
    if (g_call.valid_end <= g_call.bound / 4 * 3) return;
    drop_oldest(g_call.bound / 2, call_start_offset());
}

// ---- building a group -------------------------------------------------------

void put_text(uint8_t *at, std::size_t width, const char *text, std::size_t text_width) {
    std::memset(at, 0, width);
    if (text == nullptr) return;
    std::size_t n = 0;
    while (n < text_width && n + 1 < width && text[n] != '\0') ++n;
    std::memcpy(at, text, n);
}

// What a call keeps free of its entries within the bound, for the GAP and
// END frames of its group and the SETTLE frames of its end.
uint64_t headroom() { return g_call.bound / 8 < 16384 ? g_call.bound / 8 : 16384; }

// Writes out what the buffer holds of the group being built.
bool flush_group() {
    if (g_call.stream == nullptr && !open_for_append(&g_call.ret_code)) return false;
    if (!write_bytes(g_buffer, g_call.used, &g_call.ret_code)) return false;
    g_call.valid_end += g_call.used;  // provisional; undone when the group fails
    g_call.used = 0;
    return true;
}

// Makes room for `bytes` more in the buffer, writing out what it holds.
bool room_for(std::size_t bytes) {
    if (g_call.write_failed) return false;
    if (g_call.used + bytes <= kBufferBytes) return true;
    if (!flush_group()) {
        g_call.write_failed = true;
        return false;
    }
    return true;
}

// Room for `bytes` more of the group being built within the bound: a group
// that would pass it has what it holds so far written out, and the oldest
// entries before this call's groups go, at most a quarter of the bound of
// them left, or, when that is not room enough, all of them; the call's
// groups may fill the whole bound.  False when
// there is no such room: the entry is counted as missed, the newest are
// never dropped.
bool room_within_bound(std::size_t bytes) {
    if (g_call.valid_end + g_call.used + bytes + headroom() <= g_call.bound) return true;
    if (g_call.write_failed || g_call.group_full) return false;
    if (!flush_group()) {
        g_call.write_failed = true;
        return false;
    }
    int32_t ignored = 0;
    close_stream(&ignored, Sync::No);  // the rename keeps what the group wrote
    const uint64_t limit = call_start_offset();
    const bool fits = drop_oldest(g_call.valid_end - limit + g_call.bound / 4, limit) &&
                      g_call.valid_end + bytes + headroom() <= g_call.bound;
    if (!fits) drop_oldest(g_call.valid_end - limit, limit);  // then every entry before this call
    // Once nothing more can go, the group's further entries are counted
    // without another look at the file.
    g_call.group_full = g_call.valid_end + bytes + headroom() > g_call.bound;
    return !g_call.group_full;
}

// A gap is written only within the bound: past it, the caller counts the
// changes in the header instead, for the next group that has room.  True
// when it was written into the group.
bool put_gap(uint64_t missed) {
    if (g_call.valid_end + g_call.used + kGapBytes + headroom() > g_call.bound) return false;
    if (!room_for(kGapBytes)) return false;
    encode_gap(g_buffer + g_call.used, xproc_time_us(), missed);
    g_call.used += kGapBytes;
    return true;
}

// The name of a store operation's command, or null.
const char *store_op_name(int32_t command) {
#define XVPD_STORE_OP_NAME(id, code, name) \
    if (command == (code)) return name;
    XVPD_STORE_OPS(XVPD_STORE_OP_NAME)
#undef XVPD_STORE_OP_NAME
    return nullptr;
}

void command_name(int32_t command, uint8_t *at) {
    if (const char *op = store_op_name(command)) {
        std::memset(at, 0, 28);
        std::memcpy(at, op, std::strlen(op));
        return;
    }
    char name[25];
    name_command(static_cast<uint32_t>(command), name);
    std::size_t n = std::strlen(name);
    while (n > 0 && name[n - 1] == ' ') --n;
    std::memset(at, 0, 28);
    std::memcpy(at, name, n);
}

// A group that could not be written whole is cut off again at once, so
// that no reader takes what reached the file for a recorded change; the
// changes count as missed.
void end_failed_group() {
    report("a change could not be recorded", g_call.ret_code);
    int32_t ignored = 0;
    close_stream(&ignored);
    g_call.valid_end = g_call.group_start;
    g_call.tail_dirty = true;
    if (open_for_append(&ignored)) close_stream(&ignored);  // the cut
    g_call.next_seq = g_call.group_first;
    g_call.gap_noted = 0;
    count_missed(g_call.group_entries + g_call.group_omitted);
}

}  // namespace

// The look at the history, once a call (call_start makes it).
void look_once() {
    if (g_call.looked) return;
    g_call.looked = true;
    look_at_history();
}

bool kept() {
    look_once();
    return g_call.kept;
}

bool recording() { return kept() || feed::listening(); }

void before_change() { look_once(); }

void call_start() {
    g_call.looked = false;
    start_noting();
    g_call.kept = false;
    g_call.writable = false;
    g_call.header_read = false;
    g_call.header = Header{};
    g_call.gap_noted = 0;
    g_call.bound = bound_of(0);
    g_call.next_seq = 1;
    g_call.valid_end = kHeaderBytes;
    g_call.file_end = kHeaderBytes;
    g_call.tail_dirty = false;
    g_call.group_count = 0;
    g_call.groups_lost = false;
    g_call.current = -1;
    g_call.building = false;
    g_call.stream = nullptr;
    // Every call looks: a torn write in place is redone, and what a killed
    // call left is settled, before the call reads anything.
    look_once();
}

void begin_group() {
    feed::begin_group();
    if (!kept()) return;
    g_call.current = -1;
    if (!g_call.writable) {
        g_call.building = true;  // counted as missed at the end of the group
        g_call.write_failed = true;
        g_call.group_entries = 0;
        g_call.group_omitted = 0;
        return;
    }
    keep_within_bound();
    g_call.building = true;
    g_call.write_failed = false;
    g_call.ret_code = 0;
    g_call.used = 0;
    g_call.group_first = g_call.next_seq;
    g_call.group_entries = 0;
    g_call.group_omitted = 0;
    g_call.group_start = g_call.valid_end;
    g_call.group_full = false;
    g_call.gap_noted = g_missed + g_call.header.missed;
    if (g_call.gap_noted != 0 && !put_gap(g_call.gap_noted)) g_call.gap_noted = 0;  // still counted
}

void add(const Change &c) {
    feed::add(c);
    if (!g_call.building) return;
    const std::size_t bytes = kChRecordsAt + c.before_length + c.after_length + kFrameTail;
    if (g_call.write_failed || !room_within_bound(bytes)) {
        ++g_call.group_omitted;
        return;
    }
    if (!room_for(bytes)) {
        ++g_call.group_omitted;
        return;
    }
    if (g_call.group_entries == 0) xproc_identity(&g_call.caller);
    uint8_t *f = g_buffer + g_call.used;
    std::memset(f, 0, kChRecordsAt);
    start_frame(f, FrameKind::Change, g_call.next_seq);
    put64(f + kChTime, static_cast<uint64_t>(xproc_time_us()));
    put32(f + kChPid, g_call.caller.pid);
    put32(f + kChUid, g_call.caller.uid);
    put_text(f + kChProcess, 16, g_call.caller.name, sizeof g_call.caller.name);
    put32(f + kChCommand, static_cast<uint32_t>(c.command));
    command_name(c.command, f + kChCommandName);
    put_text(f + kChFile, 16, c.file, 16);
    put_text(f + kChLocation, 28, c.location, c.location_width);
    f[kChKind] = c.kind;
    if (c.index >= 0 && c.index <= 0xFFFF) {
        f[kChFlags] = kChHasIndex;
        put16(f + kChIndex, static_cast<uint16_t>(c.index));
    }
    put16(f + kChBeforeLen, c.before_length);
    put16(f + kChAfterLen, c.after_length);
    put32(f + kChRecords, c.records_changed);
    put_text(f + kChStampTime, 16, c.stamp_time, 15);
    put_text(f + kChStampType, 8, c.stamp_type, 5);
    put_text(f + kChStampModel, 8, c.stamp_model, 4);
    put_text(f + kChStampSerial, 16, c.stamp_serial, 13);
    if (c.before_length != 0) std::memcpy(f + kChRecordsAt, c.before, c.before_length);
    if (c.after_length != 0) std::memcpy(f + kChRecordsAt + c.before_length, c.after, c.after_length);
    finish_frame(f, bytes);
    g_call.used += bytes;
    ++g_call.next_seq;
    ++g_call.group_entries;
}

void end_group(const Probe &probe) {
    feed::end_group(probe);
    if (!g_call.building) return;
    g_call.building = false;
    if (!g_call.writable) {
        if (g_call.group_omitted == 0) return;
        count_missed(g_call.group_omitted);
        report("a change could not be recorded", 0);
        return;
    }
    if (g_call.group_omitted != 0 && !put_gap(g_call.group_omitted)) count_missed(g_call.group_omitted);
    if (g_call.group_entries != 0 && room_for(kEndBytes)) {
        uint8_t *f = g_buffer + g_call.used;
        start_frame(f, FrameKind::End, g_call.next_seq - 1);
        put64(f + kEndFirst, g_call.group_first);
        std::memset(f + kEndFile, 0, kEndSize - kEndFile);
        std::memcpy(f + kEndFile, probe.file, sizeof probe.file);
        put64(f + kEndSize, probe.size);
        put64(f + kEndOffset, probe.offset);
        put64(f + kEndLength, probe.length);
        put64(f + kEndHash, probe.hash);
        finish_frame(f, kEndBytes);
        g_call.used += kEndBytes;
    }
    if (g_call.used == 0 && g_call.stream == nullptr) return;  // nothing to record
    bool ok = !g_call.write_failed && (g_call.stream != nullptr || open_for_append(&g_call.ret_code)) &&
              write_bytes(g_buffer, g_call.used, &g_call.ret_code) &&
              grow_past(g_call.valid_end + g_call.used, &g_call.ret_code);
    ok = close_stream(&g_call.ret_code) && ok;
    if (!ok) {
        end_failed_group();
        return;
    }
    g_call.valid_end += g_call.used;
    g_call.tail_dirty = false;
    g_call.used = 0;
    if (g_call.gap_noted != 0) g_missed = 0;  // noted in the file now, with the entries omitted here
    if (g_call.gap_noted != 0 && g_call.header.missed != 0 && !write_missed(0, &g_call.ret_code))
        report("the changes it noted as missed are still counted in its header", g_call.ret_code);
    g_call.gap_noted = 0;
    if (g_call.group_entries == 0) return;
    if (g_call.group_count == kMaxCallGroups) {
        g_call.groups_lost = true;
        return;
    }
    CallGroup &g = g_call.groups[g_call.group_count];
    g.first_seq = g_call.group_first;
    g.last_seq = g_call.next_seq - 1;
    g.start = g_call.group_start;
    g.probe = probe;
    g.outcome = Outcome::Unknown;
    g_call.current = static_cast<int64_t>(g_call.group_count++);
}

void group_done(bool made) {
    feed::group_done(made);
    if (!g_call.kept || g_call.current < 0) return;
    if (made) g_call.groups[g_call.current].outcome = Outcome::Made;
    g_call.current = -1;
}

void call_end() {
    feed::call_end();
    const bool any = g_call.kept && g_call.group_count != 0;
    g_call.kept = false;
    g_call.building = false;
    if (!any) return;
    std::vector<SettleGroup> groups;
    MadeLater made_later;
    groups.resize(g_call.group_count);
    bool looked = true;
    for (std::size_t i = g_call.group_count; i-- > 0;) {
        const CallGroup &g = g_call.groups[i];
        bool &later = made_later.of(g.probe.file);
        bool ok = true;
        bool made = later || g.outcome == Outcome::Made || probe_holds(g.probe, &ok);
        looked = looked && ok;
        groups[i] = {g.first_seq, g.last_seq, made};
        later = later || made;
    }
    if (!looked || g_call.groups_lost) return;  // the next call settles them by their probes
    std::vector<uint8_t> bytes;
    encode_settles(groups, g_call.groups[g_call.group_count - 1].last_seq, &bytes);
    // Not synced: lost in a power cut, it only leaves the groups pending, and
    // the next call settles them by their probes again.  The sync of the
    // next group written takes it to the disk with that group.
    int32_t ret_code = 0;
    if (!append(bytes.data(), bytes.size(), Sync::No, &ret_code)) {
        report("the call's changes could not be settled; the next call settles them", ret_code);
    }
}

void record_whole_change(uint8_t kind, int32_t command, const char *file, const void *before,
                         const void *after, uint16_t length) {
    if (!recording()) return;
    begin_group();
    add(record_change(kind, command, file, "", 0, before, after, length));
    end_group(probe_of(file, kAnySize, 0, after, length));
}

void record_file_from(int32_t command, const char *file, const char *source, uint16_t record_size) {
    if (!recording()) return;
    std::vector<uint8_t> bytes;
    read_store_file(source, &bytes);  // one that cannot be read: its records are not told
    begin_group();
    for (std::size_t at = 0; at + record_size <= bytes.size(); at += record_size) {
        const char *record = reinterpret_cast<const char *>(bytes.data() + at);
        add(record_change(XVPD_HISTORY_RECORD, command, file, record, 25, nullptr, record, record_size,
                          static_cast<int32_t>(at / record_size)));
    }
    end_group(probe_of(file, bytes.size(), 0, bytes.data(), bytes.size()));
}

Probe probe_of(const char *file, uint64_t size, uint64_t offset, const void *bytes, uint64_t length) {
    Probe p;
    std::strncpy(p.file, file, sizeof p.file - 1);
    p.size = size;
    p.offset = offset;
    p.length = length;
    p.hash = hash_bytes(static_cast<const uint8_t *>(bytes), static_cast<std::size_t>(length));
    return p;
}

}  // namespace xvpd::history
