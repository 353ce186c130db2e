// Reading the change history (at most its bound: of a larger file the
// header and the newest bytes within the bound): its frames, the groups they form and
// how each group was settled.  Shared by the settling of the history, its
// bounding and the reading functions of the C interface.  The file and the
// store are only looked at (xdfc_peek_file): a scan makes no call that fault
// injection counts.
#pragma once

#include <cstdint>
#include <vector>

#include "history/history_format.h"

namespace xvpd::history {

enum class GroupState : uint8_t { Pending, Committed, Void };

struct ScannedGroup {
    uint64_t first_seq = 0;
    uint64_t last_seq = 0;
    uint64_t start = 0;  // offset of its first frame
    uint64_t end = 0;    // offset after its END frame
    Probe probe;
    GroupState state = GroupState::Pending;
    uint32_t entries = 0;        // CHANGE frames found of it
    bool spans_damage = false;   // damaged bytes lie among them (fewer
                                 // entries than sequence numbers: some lost)
    bool impossible = false;     // its probe names no file the store can hold
};

struct ScannedFrame {
    uint64_t offset = 0;
    uint32_t bytes = 0;
    FrameKind kind = FrameKind::Change;
    uint64_t seq = 0;
    int64_t group = -1;  // CHANGE: index of its group, -1 for a group never ended; END: the group it ends
};

// The offsets of a scan are those of `bytes`: the file itself, or, for a
// file larger than its bound, its header followed by its last bytes within
// the bound (skipped_bytes of it between them are not read).
struct Scan {
    Header header;
    uint64_t file_size = 0;             // the bytes read
    uint64_t skipped_bytes = 0;         // past the bound: not read
    uint64_t valid_end = kHeaderBytes;  // after the last whole frame
    uint64_t torn_bytes = 0;            // from valid_end: not frames, not zero
    uint32_t damaged = 0;               // runs of bytes that are no frame
    uint64_t damaged_bytes = 0;
    uint32_t impossible = 0;            // groups whose probe cannot be honoured
    uint64_t last_seq = 0;
    std::vector<uint8_t> bytes;         // what was read
    std::vector<ScannedFrame> frames;
    std::vector<ScannedGroup> groups;
};

enum class ScanResult { Read, Absent, Unreadable, LookFailed };

// Reads and parses the file, at most its bound.  `*ret_code`: the file
// service's code after LookFailed and Unreadable (0: the header is damaged
// or of another version).
ScanResult scan_history(Scan *scan, int32_t *ret_code);

// Settles every pending group by its probe, newest first: a group is taken
// as committed when its probe holds, or when a later group on the same file
// is committed; otherwise it is void.  A group whose probe names no file
// the store can hold, or a file that is not a regular one, is void and
// counted in scan.impossible: no frame can keep the others from being
// settled.  Returns the number of groups it
// settled.  False in `*looked` when the store could not be looked at (those
// groups stay pending).
uint32_t settle_by_probes(Scan &scan, bool *looked);

// The files on which a later group took effect, while groups are settled
// newest first: a change of a file took effect after every earlier one of
// the same file did.
class MadeLater {
public:
    // The flag of `file`, added unset when new.
    bool &of(const char *file);
private:
    struct Item {
        char file[16];
        bool made;
    };
    std::vector<Item> items_;
};

// Whether the probe holds for the store as it is now.  False in `*looked`
// when the file service could not tell; true in `*impossible` (may be
// null) when it never can.
bool probe_holds(const Probe &probe, bool *looked, bool *impossible = nullptr);

}  // namespace xvpd::history
