// Parsing the change history: frames, their groups and the settling of the
// groups by the store's contents.
#include "history/history_scan.h"

#include <cstring>

#include "xdfc.h"

namespace xvpd::history {

namespace {

// The most that is asked for in one read, which also limits the buffer of probe_holds.
constexpr uint32_t kLookChunk = 1u << 20;

bool all_zero(const uint8_t *at, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (at[i] != 0) return false;
    }
    return true;
}

// The next whole frame after `from`, or the file's size.
uint64_t next_whole_frame(const Scan &scan, uint64_t from) {
    // Goes byte by byte, because the length in a damaged frame cannot tell where the next one
    // starts. The magic is compared first, so the checksum is computed only at likely places.
    const uint8_t *b = scan.bytes.data();
    for (uint64_t q = from + 1; q + kMinFrame <= scan.file_size; ++q) {
        if (get32(b + q) == kFrameMagic && whole_frame(b + q, scan.file_size - q) != 0) return q;
    }
    return scan.file_size;
}

// The run of CHANGE frames that still waits for its END. next_seq is the number the next frame
// must have to belong to it.
struct OpenGroup {
    bool open = false;
    uint64_t first_seq = 0;
    uint64_t next_seq = 0;
    uint64_t start = 0;
    std::vector<std::size_t> frames;  // indices into scan.frames
};

void end_group(Scan &scan, OpenGroup &open, const ScannedFrame &end_frame) {
    const uint8_t *f = scan.bytes.data() + end_frame.offset;
    ScannedGroup g;
    g.first_seq = get64(f + kEndFirst);
    g.last_seq = end_frame.seq;
    // An END whose first number does not fit the open run, or that has no run before it, makes a
    // group that starts at the END itself.
    g.start = open.open && open.first_seq == g.first_seq ? open.start : end_frame.offset;
    g.end = end_frame.offset + end_frame.bytes;
    std::memcpy(g.probe.file, f + kEndFile, sizeof g.probe.file);
    g.probe.file[sizeof g.probe.file - 1] = '\0';
    g.probe.size = get64(f + kEndSize);
    g.probe.offset = get64(f + kEndOffset);
    g.probe.length = get64(f + kEndLength);
    g.probe.hash = get64(f + kEndHash);
    // Taken before the push_back below, so it is the index g will have. Frames outside the END's
    // range do not get it, and their changes are therefore not reported.
    const int64_t index = static_cast<int64_t>(scan.groups.size());
    if (open.open) {
        for (std::size_t i : open.frames) {
            ScannedFrame &c = scan.frames[i];
            if (c.seq >= g.first_seq && c.seq <= g.last_seq) c.group = index;
        }
    }
    scan.groups.push_back(g);
    open = OpenGroup{};
}

// Handles pending groups that lie wholly up to the frame's seq; later ones stay pending. A state
// set by an earlier SETTLE frame is not changed.
void settle_groups(Scan &scan, const ScannedFrame &settle) {
    const uint8_t *f = scan.bytes.data() + settle.offset;
    uint32_t count = get32(f + kSettleCount);
    // The list has to fit in the frame: two void groups need 28 + 16 + 8 = 52 bytes.
    if (kSettleList + std::size_t{count} * 8 + kFrameTail > settle.bytes) count = 0;
    for (ScannedGroup &g : scan.groups) {
        if (g.state != GroupState::Pending || g.last_seq > settle.seq) continue;
        g.state = GroupState::Committed;
        for (uint32_t i = 0; i < count; ++i) {
            if (get64(f + kSettleList + std::size_t{i} * 8) == g.first_seq) g.state = GroupState::Void;
        }
    }
}

void take_frame(Scan &scan, OpenGroup &open, uint64_t at, std::size_t n) {
    const uint8_t *f = scan.bytes.data() + at;
    ScannedFrame frame;
    frame.offset = at;
    frame.bytes = static_cast<uint32_t>(n);
    frame.kind = static_cast<FrameKind>(f[8]);
    frame.seq = get64(f + 12);
    if (frame.seq > scan.last_seq) scan.last_seq = frame.seq;
    switch (frame.kind) {
    case FrameKind::Change:
        // Numbers within a group follow each other without a break: after 7 and 8, a 12 starts a
        // new group, and 7 and 8 stay in scan.frames without one.
        if (!open.open || frame.seq != open.next_seq) {
            open = OpenGroup{};  // an earlier group never ended: its change was never made
            open.open = true;
            open.first_seq = frame.seq;
            open.start = at;
        }
        open.next_seq = frame.seq + 1;
        // The size before the push is the index this frame is about to get, so the two lines must
        // keep their order.
        open.frames.push_back(scan.frames.size());
        scan.frames.push_back(frame);
        return;
    case FrameKind::End:
        scan.frames.push_back(frame);
        end_group(scan, open, frame);
        return;
    case FrameKind::Settle:
        open = OpenGroup{};
        scan.frames.push_back(frame);
        settle_groups(scan, frame);
        return;
    // Leaves the open group alone, so a gap between a group's changes does not split it.
    case FrameKind::Gap:
        scan.frames.push_back(frame);
        return;
    }
}

// Walks from the header to the end of the file. valid_end moves only past whole frames and so
// marks where cut_tail may cut.
void parse_frames(Scan &scan) {
    OpenGroup open;
    uint64_t p = kHeaderBytes;
    while (p < scan.file_size) {
        const uint8_t *at = scan.bytes.data() + p;
        const std::size_t available = static_cast<std::size_t>(scan.file_size - p);
        std::size_t n = whole_frame(at, available);
        if (n != 0) {
            take_frame(scan, open, p, n);
            p += n;
            scan.valid_end = p;
            continue;
        }
        uint64_t q = next_whole_frame(scan, p);
        if (q == scan.file_size) {
            // Zero bytes to the end are the room grown ahead; anything else
            // there is a write that did not reach the disk whole.
            if (!all_zero(at, available)) scan.torn_bytes = available;
            return;
        }
        // Counts one for each damaged stretch, however many frames it held. The open group is
        // dropped, because some of its frames may have been in that stretch.
        ++scan.damaged;
        open = OpenGroup{};
        p = q;
    }
}

bool read_whole(const char *name, std::vector<uint8_t> *bytes, uint64_t *size, int32_t *ret_code) {
    uint32_t got = 0;
    uint8_t none[1];
    // A read of zero bytes that only fetches the size.
    if (xdfc_peek_file(name, 0, none, 0, &got, size, ret_code) != 0) return false;
    bytes->assign(static_cast<std::size_t>(*size), 0);
    uint64_t done = 0;
    while (done < *size) {
        uint64_t left = *size - done;
        uint32_t want = left < kLookChunk ? static_cast<uint32_t>(left) : kLookChunk;
        uint64_t now = 0;
        if (xdfc_peek_file(name, done, bytes->data() + done, want, &got, &now, ret_code) != 0) return false;
        // The file turned out shorter than its size said; the buffer and *size are then cut to
        // what was read.
        if (got == 0) break;
        done += got;
    }
    bytes->resize(static_cast<std::size_t>(done));
    *size = done;
    return true;
}

}  // namespace

ScanResult scan_history(Scan *scan, int32_t *ret_code) {
    *scan = Scan{};
    *ret_code = 0;
    if (!read_whole(kFileName, &scan->bytes, &scan->file_size, ret_code)) {
        return *ret_code == XDFC_RC_NOT_FOUND ? ScanResult::Absent : ScanResult::LookFailed;
    }
    // Covers a file shorter than 64 bytes, a damaged header and another format version alike; no
    // frame is parsed then.
    if (!decode_header(scan->bytes.data(), scan->bytes.size(), &scan->header)) return ScanResult::Unreadable;
    parse_frames(*scan);
    return ScanResult::Read;
}

// False has two meanings: with *looked true the store does not hold the probed contents, with
// *looked false it could not be read and nothing is known.
bool probe_holds(const Probe &probe, bool *looked) {
    *looked = true;
    std::vector<uint8_t> chunk;
    uint64_t size = 0;
    uint32_t got = 0;
    int32_t ret_code = 0;
    uint8_t none[1];
    if (xdfc_peek_file(probe.file, 0, none, 0, &got, &size, &ret_code) != 0) {
        if (ret_code != XDFC_RC_NOT_FOUND) {
            *looked = false;
            return false;
        }
        size = 0;  // an absent file counts as an empty one
    }
    if (probe.size != kAnySize && size != probe.size) return false;
    // The offset is tested first so that the subtraction cannot wrap. With size 100 and offset 40,
    // a length of 60 passes and 70 does not.
    if (probe.offset > size || probe.length > size - probe.offset) return false;
    Hasher h;
    chunk.resize(probe.length < kLookChunk ? static_cast<std::size_t>(probe.length) : kLookChunk);
    for (uint64_t done = 0; done < probe.length;) {
        uint64_t left = probe.length - done;
        uint32_t want = left < kLookChunk ? static_cast<uint32_t>(left) : kLookChunk;
        uint64_t now = 0;
        if (xdfc_peek_file(probe.file, probe.offset + done, chunk.data(), want, &got, &now, &ret_code) != 0) {
            *looked = false;
            return false;
        }
        // The file ended before the probed bytes did, which counts as a mismatch and not as a
        // failed look.
        if (got != want) return false;
        h.update(chunk.data(), got);
        done += got;
    }
    return h.value() == probe.hash;
}

// Finds the mark for a file, adding one at the first request. It returns a reference so that
// settle_by_probes can set the mark in place.
bool &MadeLater::of(const char *file) {
    for (Item &i : items_) {
        if (std::strncmp(i.file, file, sizeof i.file) == 0) return i.made;
    }
    Item item{};
    std::strncpy(item.file, file, sizeof item.file - 1);
    items_.push_back(item);
    return items_.back().made;
}

uint32_t settle_by_probes(Scan &scan, bool *looked) {
    *looked = true;
    MadeLater committed_later;
    uint32_t settled = 0;
    // Goes from the newest group back, because a later change to the same file may have
    // overwritten the bytes an older probe describes. With groups A, B and C on one file, C
    // failing and B holding, C becomes void, B committed, and A is committed without a look.
    for (auto it = scan.groups.rbegin(); it != scan.groups.rend(); ++it) {
        if (it->state != GroupState::Pending) continue;
        bool &later = committed_later.of(it->probe.file);
        bool ok = true;
        bool holds = later || probe_holds(it->probe, &ok);
        if (!ok) {
            *looked = false;
            // The group stays pending and its file's mark is not touched; older groups are still
            // tried.
            continue;
        }
        it->state = holds ? GroupState::Committed : GroupState::Void;
        later = later || holds;
        // Counts void groups as well as committed ones. The new states exist only in this Scan;
        // nothing is written to the file here.
        ++settled;
    }
    return settled;
}

}  // namespace xvpd::history
