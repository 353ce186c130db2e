// Reading the change history whole: its frames, the groups they form and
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
};

struct ScannedFrame {
    uint64_t offset = 0;
    uint32_t bytes = 0;
    FrameKind kind = FrameKind::Change;
    uint64_t seq = 0;
    int64_t group = -1;  // CHANGE: index of its group; -1: a group never ended
};

struct Scan {
    Header header;
    uint64_t file_size = 0;
    uint64_t valid_end = kHeaderBytes;  // after the last whole frame
    uint64_t torn_bytes = 0;            // from valid_end: not frames, not zero
    uint32_t damaged = 0;               // runs of bytes that are no frame
    uint64_t last_seq = 0;
    std::vector<uint8_t> bytes;         // the whole file
    std::vector<ScannedFrame> frames;
    std::vector<ScannedGroup> groups;
};

enum class ScanResult { Read, Absent, Unreadable, LookFailed };

// Reads and parses the whole file.  `*ret_code`: the file service's code
// after LookFailed.
ScanResult scan_history(Scan *scan, int32_t *ret_code);

// Settles every pending group by its probe, newest first: a group is taken
// as committed when its probe holds, or when a later group on the same file
// is committed; otherwise it is void.  Returns the number of groups it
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
// when the file service could not tell.
bool probe_holds(const Probe &probe, bool *looked);

}  // namespace xvpd::history
