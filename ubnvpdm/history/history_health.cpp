// The history's own check and repair: what keeps it from being read or
// written (its access, its type, its header), its torn end, damaged runs,
// entries that cannot be honoured, a file past its bound and a leftover of a
// killed replacement; and the one replacement of the file that mends them.
#include <cstring>
#include <vector>

#include "history/history_file.h"
#include "history/history_format.h"
#include "history/history_scan.h"
#include "store/xvpd_store.h"
#include "xdfc.h"
#include "xproc.h"

namespace {

using namespace xvpd::history;

// A sound header that this code does not read, told from a damaged one.
int32_t cause_of_bad_header() {
    uint8_t head[kHeaderBytes];
    uint32_t got = 0;
    uint64_t size = 0;
    int32_t ret_code = 0;
    if (xdfc_peek_file(kFileName, 0, head, sizeof head, &got, &size, &ret_code) != 0) return XVPD_HISTORY_CAUSE_SYSTEM;
    return other_version(head, got) ? XVPD_HISTORY_CAUSE_VERSION : XVPD_HISTORY_CAUSE_DAMAGED;
}

// Whether the file can be opened for writing, as the writer opens it.
void look_at_access(XVPD_HISTORY_HEALTH *health) {
    FILE *stream = nullptr;
    int32_t ret_code = 0;
    if (xdfc_search_file_open2(kFileName, "r+", &stream, &ret_code) != 0) {
        health->cause = cause_of_failure(ret_code, &health->system_error);
        return;
    }
    // An injected failure leaves the stream open: the close is tried again.
    if (xdfc_close_file_unsynced(stream, &ret_code) != 0) xdfc_close_file_unsynced(stream, &ret_code);
}

uint64_t lost_of(const ScannedGroup &g) { return g.last_seq - g.first_seq + 1 - g.entries; }

void fill_health(const Scan &scan, XVPD_HISTORY_HEALTH *health) {
    health->file_bytes = scan.file_size + scan.skipped_bytes;
    health->max_bytes = bound_of(scan.header.max_bytes);
    health->oversize_bytes = scan.skipped_bytes;
    health->torn_bytes = scan.torn_bytes;
    health->damaged_bytes = scan.damaged_bytes;
    health->damaged_runs = scan.damaged;
    health->impossible_groups = scan.impossible;
    health->missed_changes = scan.header.missed;
    for (const ScannedFrame &f : scan.frames) {
        if (f.kind == FrameKind::Gap) health->missed_changes += get64(scan.bytes.data() + f.offset + kGapMissed);
    }
    for (const ScannedGroup &g : scan.groups) {
        if (g.state == GroupState::Committed && g.spans_damage) health->lost_entries += lost_of(g);
    }
}

// Reads and settles the history; the result of xvpd_history_examine.
int32_t examine(Scan *scan, XVPD_HISTORY_HEALTH *health) {
    std::memset(health, 0, sizeof *health);
    health->leftover_temp = xdfc_absent(kCompactFileName) == 1 ? 0 : 1;
    int32_t ret_code = 0;
    switch (scan_history(scan, &ret_code)) {
    case ScanResult::Absent: return XVPD_HISTORY_ABSENT;
    case ScanResult::LookFailed:
        health->cause = cause_of_failure(ret_code, &health->system_error);
        return XVPD_HISTORY_UNREADABLE;
    case ScanResult::Unreadable:
        health->cause = cause_of_bad_header();
        return XVPD_HISTORY_UNREADABLE;
    case ScanResult::Read: break;
    }
    bool looked = true;
    settle_by_probes(*scan, &looked);
    if (!looked) return XVPD_HISTORY_FAILED;
    fill_health(*scan, health);
    look_at_access(health);
    return XVPD_HISTORY_OK;
}

bool needs_rewrite(const XVPD_HISTORY_HEALTH &h) {
    return h.damaged_runs != 0 || h.impossible_groups != 0 || h.oversize_bytes != 0 || h.lost_entries != 0;
}

void append_frame(std::vector<uint8_t> *out, const uint8_t *frame, std::size_t bytes) {
    out->insert(out->end(), frame, frame + bytes);
}

void append_gap(std::vector<uint8_t> *out, uint64_t missed, int64_t time_us) {
    uint8_t f[kGapBytes];
    encode_gap(f, time_us, missed);
    append_frame(out, f, sizeof f);
}

void append_settle(std::vector<uint8_t> *out, uint64_t through) {
    uint8_t f[settle_bytes(0)];
    encode_settle(f, through, nullptr, 0);
    append_frame(out, f, sizeof f);
}

bool committed(const Scan &scan, int64_t group) {
    return group >= 0 && scan.groups[static_cast<std::size_t>(group)].state == GroupState::Committed;
}

// Every whole entry of a committed change, with the GAP entries, in order;
// a GAP before a group for the entries of it that were lost; one SETTLE at
// the end.  What the file is complete since, when its oldest bytes go.
std::vector<uint8_t> mended_frames(const Scan &scan, int64_t *first_kept_us) {
    std::vector<uint8_t> out;
    std::vector<bool> gap_told(scan.groups.size(), false);
    *first_kept_us = 0;
    for (const ScannedFrame &f : scan.frames) {
        const uint8_t *at = scan.bytes.data() + f.offset;
        const int64_t group = f.group;  // -1 for a SETTLE or a GAP
        if (f.kind == FrameKind::Settle || ((f.kind == FrameKind::Change || f.kind == FrameKind::End) && !committed(scan, group)))
            continue;
        if (f.kind == FrameKind::Change) {
            const int64_t time_us = static_cast<int64_t>(get64(at + kChTime));
            if (*first_kept_us == 0) *first_kept_us = time_us;
            const ScannedGroup &g = scan.groups[static_cast<std::size_t>(group)];
            const uint64_t lost = g.spans_damage ? lost_of(g) : 0;
            if (lost != 0 && !gap_told[static_cast<std::size_t>(group)]) append_gap(&out, lost, time_us);
            gap_told[static_cast<std::size_t>(group)] = true;
        }
        append_frame(&out, at, f.bytes);
    }
    if (scan.last_seq != 0) append_settle(&out, scan.last_seq);
    return out;
}

bool rewrite(const Scan &scan, int32_t *ret_code) {
    int64_t first_kept_us = 0;
    std::vector<uint8_t> body = mended_frames(scan, &first_kept_us);
    Header h = scan.header;
    if (scan.skipped_bytes != 0 && first_kept_us > h.complete_since_us) h.complete_since_us = first_kept_us;
    uint8_t head[kHeaderBytes];
    encode_header(h, head);
    return replace_history(head, body.data(), body.size(), ret_code);
}

int32_t repair(uint32_t flags, XVPD_HISTORY_HEALTH *health) {
    Scan scan;
    const int32_t found = examine(&scan, health);
    if ((flags & XVPD_HISTORY_APPLY) == 0) return found;
    int32_t ret_code = 0;
    if (health->leftover_temp != 0) {
        if (xdfc_delete_file(kCompactFileName, &ret_code) != 0) return XVPD_HISTORY_FAILED;
        health->repaired = 1;
    }
    if (found != XVPD_HISTORY_OK) return found;
    bool ok = true;
    if (needs_rewrite(*health)) ok = rewrite(scan, &ret_code);
    else if (health->torn_bytes != 0) ok = cut_torn_end(scan, &ret_code);
    else return XVPD_HISTORY_OK;
    if (!ok) return XVPD_HISTORY_FAILED;
    health->repaired = 1;
    return XVPD_HISTORY_OK;
}

}  // namespace

extern "C" int32_t xvpd_history_examine(XVPD_HISTORY_HEALTH *health) {
    if (health == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    try {
        HistoryLock lock;
        if (!lock.held()) return XVPD_HISTORY_LOCKED;
        Scan scan;
        return examine(&scan, health);
    } catch (...) {
        return XVPD_HISTORY_FAILED;  // no memory for the file's image
    }
}

extern "C" int32_t xvpd_history_repair(uint32_t flags, XVPD_HISTORY_HEALTH *health) {
    if (health == nullptr || (flags & ~uint32_t{XVPD_HISTORY_APPLY}) != 0) return XVPD_HISTORY_BAD_ARGUMENT;
    try {
        HistoryLock lock;
        if (!lock.held()) return XVPD_HISTORY_LOCKED;
        return repair(flags, health);
    } catch (...) {
        return XVPD_HISTORY_FAILED;
    }
}
