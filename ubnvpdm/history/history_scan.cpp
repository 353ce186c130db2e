// Parsing the change history: frames, their groups and the settling of the
// groups by the store's contents.
#include "history/history_scan.h"

#include <cstring>

#include "xdfc.h"
#include "xplat_errno.h"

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

// Finds the next whole frame after a run of damaged bytes, in time linear in
// the bytes it passes, however many places look like the start of a frame:
// the CRC-32 of the bytes from the first frame's offset up to each offset is
// taken once, as the search moves on (a ring of the last kMaxFrame + 1 of
// them), and the CRC of a frame tried anywhere comes from two of those
// values instead of from its bytes.
class FrameFinder {
public:
    explicit FrameFinder(const Scan &scan) : scan_(scan) {}

    // The next offset after `from` at which a whole frame lies, or the size.
    // `from` grows from one call to the next.
    uint64_t next_after(uint64_t from) {
        if (ring_.empty()) {  // the CRC values start at the first search
            ring_.assign(kMaxFrame + 1, 0);
            done_ = from + 1;
        }
        const uint8_t *b = scan_.bytes.data();
        for (uint64_t q = from + 1; q + kMinFrame <= scan_.file_size; ++q) {
            std::size_t n = framed_length(b + q, static_cast<std::size_t>(scan_.file_size - q));
            if (n == 0) continue;
            const uint64_t crc_end = q + n - 8;
            advance_to(crc_end);
            if (crc32_of_run(prefix(q), prefix(crc_end), n - 8) == get32(b + crc_end)) return q;
        }
        return scan_.file_size;
    }

private:
    std::size_t index(uint64_t at) const { return static_cast<std::size_t>(at % ring_.size()); }
    uint32_t prefix(uint64_t at) const { return ring_[index(at)]; }
    void advance_to(uint64_t at) {
        for (; done_ < at; ++done_) {
            run_.add(scan_.bytes[static_cast<std::size_t>(done_)]);
            ring_[index(done_ + 1)] = run_.value();
        }
    }

    const Scan &scan_;
    std::vector<uint32_t> ring_;
    uint64_t done_ = 0;  // the CRC is taken from the first search up to here
    Crc32Run run_;
};

struct OpenGroup {
    bool open = false;
    uint64_t first_seq = 0;
    uint64_t next_seq = 0;
    uint64_t start = 0;
    bool damaged = false;             // damaged bytes lie among its frames
    std::vector<std::size_t> frames;  // indices into scan.frames
};

void end_group(Scan &scan, OpenGroup &open, const ScannedFrame &end_frame) {
    const uint8_t *f = scan.bytes.data() + end_frame.offset;
    ScannedGroup g;
    g.first_seq = get64(f + kEndFirst);
    g.last_seq = end_frame.seq;
    g.start = end_frame.offset;
    g.spans_damage = open.open && open.damaged;
    g.end = end_frame.offset + end_frame.bytes;
    std::memcpy(g.probe.file, f + kEndFile, sizeof g.probe.file);
    g.probe.file[sizeof g.probe.file - 1] = '\0';
    g.probe.size = get64(f + kEndSize);
    g.probe.offset = get64(f + kEndOffset);
    g.probe.length = get64(f + kEndLength);
    g.probe.hash = get64(f + kEndHash);
    g.impossible = !store_file_name(reinterpret_cast<const char *>(f + kEndFile), sizeof g.probe.file);
    if (g.impossible) ++scan.impossible;
    const int64_t index = static_cast<int64_t>(scan.groups.size());
    if (open.open) {
        for (std::size_t i : open.frames) {
            ScannedFrame &c = scan.frames[i];
            if (c.seq >= g.first_seq && c.seq <= g.last_seq) {
                c.group = index;
                ++g.entries;
                if (c.offset < g.start) g.start = c.offset;
            }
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
        // Sequence numbers that go on rising go on in the same run, past
        // damaged bytes or entries a repair left out; its END says which of
        // them are its group.  One that does not rise starts a new run: the
        // group before never ended and its change was never made.
        if (!open.open || frame.seq < open.next_seq) {
            open = OpenGroup{};  // an earlier group never ended: its change was never made
            open.open = true;
            open.first_seq = frame.seq;
            open.start = at;
        }
        open.next_seq = frame.seq + 1;
        open.frames.push_back(scan.frames.size());
        scan.frames.push_back(frame);
        return;
    case FrameKind::End:
        frame.group = static_cast<int64_t>(scan.groups.size());  // the group end_group adds
        scan.frames.push_back(frame);
        end_group(scan, open, frame);
        return;
    case FrameKind::Settle:
        open = OpenGroup{};
        scan.frames.push_back(frame);
        settle_groups(scan, frame);
        return;
    case FrameKind::Gap:
        scan.frames.push_back(frame);
        return;
    }
}

void parse_frames(Scan &scan) {
    OpenGroup open;
    FrameFinder finder(scan);
    uint64_t p = kHeaderBytes;
    if (scan.skipped_bytes != 0) {
        // The bytes read start inside some frame: from the first whole one.
        if (whole_frame(scan.bytes.data() + p, static_cast<std::size_t>(scan.file_size - p)) == 0)
            p = finder.next_after(p);
        scan.valid_end = p;
    }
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
        uint64_t q = finder.next_after(p);
        if (q == scan.file_size) {
            // Zero bytes to the end are the room grown ahead; anything else
            // there is a write that did not reach the disk whole.
            if (!all_zero(at, available)) scan.torn_bytes = available;
            return;
        }
        ++scan.damaged;
        scan.damaged_bytes += q - p;
        open.damaged = open.open;
        p = q;
    }
}

// Up to `length` bytes at `offset` of the file into `to`, in pieces.
bool read_part(const char *name, uint64_t offset, uint64_t length, uint8_t *to, uint64_t *done,
               int32_t *ret_code) {
    *done = 0;
    while (*done < length) {
        uint64_t left = length - *done;
        uint32_t want = left < kLookChunk ? static_cast<uint32_t>(left) : kLookChunk;
        uint32_t got = 0;
        uint64_t now = 0;
        if (xdfc_peek_file(name, offset + *done, to + *done, want, &got, &now, ret_code) != 0) return false;
        if (got == 0) break;
        *done += got;
    }
    return true;
}

// The header, then the file's bytes after it up to its bound: all of them,
// or, past the bound, its newest ones (scan->skipped_bytes left out).
ScanResult read_bounded(const char *name, Scan *scan, int32_t *ret_code) {
    uint8_t head[kHeaderBytes];
    uint32_t got = 0;
    uint64_t size = 0;
    if (xdfc_peek_file(name, 0, head, sizeof head, &got, &size, ret_code) != 0)
        return *ret_code == XDFC_RC_NOT_FOUND ? ScanResult::Absent : ScanResult::LookFailed;
    if (!decode_header(head, got, &scan->header)) return ScanResult::Unreadable;
    const uint64_t bound = bound_of(scan->header.max_bytes);
    const uint64_t from = size > bound ? size - (bound - kHeaderBytes) : kHeaderBytes;
    const uint64_t want = size > from ? size - from : 0;
    scan->skipped_bytes = from - kHeaderBytes;
    scan->bytes.assign(static_cast<std::size_t>(kHeaderBytes + want), 0);
    std::memcpy(scan->bytes.data(), head, sizeof head);
    uint64_t done = 0;
    if (!read_part(name, from, want, scan->bytes.data() + kHeaderBytes, &done, ret_code)) return ScanResult::LookFailed;
    scan->bytes.resize(static_cast<std::size_t>(kHeaderBytes + done));
    scan->file_size = kHeaderBytes + done;
    return ScanResult::Read;
}

}  // namespace

ScanResult scan_history(Scan *scan, int32_t *ret_code) {
    *scan = Scan{};
    *ret_code = 0;
    ScanResult r = read_bounded(kFileName, scan, ret_code);
    if (r == ScanResult::Read) parse_frames(*scan);
    return r;
}

bool probe_holds(const Probe &probe, bool *looked, bool *impossible) {
    *looked = true;
    if (impossible != nullptr) *impossible = false;
    std::vector<uint8_t> chunk;
    uint64_t size = 0;
    uint32_t got = 0;
    int32_t ret_code = 0;
    uint8_t none[1];
    if (xdfc_peek_file(probe.file, 0, none, 0, &got, &size, &ret_code) != 0) {
        // A name the file service refuses, or a file that is no regular
        // one (the look fails with no system error): never a change made.
        const bool never = ret_code == XDFC_RC_BAD_NAME || (ret_code == XDFC_RC_IO && xplat_system_error(ret_code) == 0);
        if (never) {
            if (impossible != nullptr) *impossible = true;
            return false;
        }
        if (ret_code != XDFC_RC_NOT_FOUND) {
            *looked = false;
            return false;
        }
        size = 0;  // an absent file counts as an empty one
    }
    if (probe.size != kAnySize && size != probe.size) return false;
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
    for (auto it = scan.groups.rbegin(); it != scan.groups.rend(); ++it) {
        if (it->state != GroupState::Pending) continue;
        if (it->impossible) {  // counted when parsed
            it->state = GroupState::Void;
            ++settled;
            continue;
        }
        bool &later = committed_later.of(it->probe.file);
        bool ok = true;
        bool never = false;
        bool holds = later || probe_holds(it->probe, &ok, &never);
        if (never) {
            it->impossible = true;
            ++scan.impossible;
        }
        if (!ok) {
            *looked = false;
            continue;
        }
        it->state = holds ? GroupState::Committed : GroupState::Void;
        later = later || holds;
        ++settled;
    }
    return settled;
}

}  // namespace xvpd::history
