// The byte layout of the change history "ubnvpdh.dat".  Every number is
// little-endian.
//
// Header, 64 bytes:
//    0  8  "UBNVPDH1"
//    8  4  format version (2)
//   12  4  header bytes (64)
//   16  8  max_bytes: the bound of the file's size
//   24  8  created_us
//   32  8  complete_since_us: every change from then on is in the file
//   40  8  first_seq: the sequence number of the first entry written after
//          the header was (re)made
//   48  8  dropped_entries: entries dropped so far to keep the bound
//   56  4  missed: changes made while no entry could be written, not yet
//          noted by a GAP frame (the next group written notes them and sets
//          this back to 0); rewritten in place, so that a full disk keeps it
//   60  4  CRC-32 of bytes 0..59
//
// Then frames, each framed by its length at both ends:
//    0  4  magic 0x31485056 ("VPH1")
//    4  4  N, the frame's bytes (kMinFrame..kMaxFrame)
//    8  1  kind (FrameKind)
//    9  3  zero
//   12  8  seq (see FrameKind)
//   20 ..  body
//  N-8  4  CRC-32 of bytes 0..N-9
//  N-4  4  N again
//
// After the frames, zero bytes to the end of the file: the file is grown
// ahead, to a multiple of kGrowStep (16 KiB) within max_bytes, whenever a
// write runs past its end, so that the groups of the next changes are
// written into room that is there already and their sync moves data only.
// Bytes after the last whole frame that are not all zero, with no whole
// frame after them, are a torn end (a write that did not reach the disk
// whole), cut before anything more is written.  A file of another format
// version is not read.
//
// A change is written as a group: its CHANGE frames (one per entry), then an
// END frame with the probe that tells, from the store alone, whether the
// change took effect.  The group is synced before the change is made.  A
// SETTLE frame written later says which groups up to a sequence number took
// effect: all of them but the ones it lists as void.  A group that is not
// settled yet is settled by its probe; CHANGE frames without an END were
// never followed by their change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "store/xvpd_store.h"
#include "util/bytes.h"
#include "util/crc32.h"

namespace xvpd::history {

inline constexpr char kFileName[] = XVPD_HISTORY_FILE_NAME;
inline constexpr char kCompactFileName[] = XVPD_HISTORY_TEMP_FILE_NAME;

inline constexpr char kHeaderMagic[8] = {'U', 'B', 'N', 'V', 'P', 'D', 'H', '1'};
inline constexpr uint32_t kFormatVersion = 2;
inline constexpr std::size_t kHeaderBytes = 64;

inline constexpr uint32_t kFrameMagic = 0x31485056u;
inline constexpr std::size_t kFrameHead = 20;   // magic, N, kind, seq
inline constexpr std::size_t kFrameTail = 8;    // CRC, N
inline constexpr std::size_t kMinFrame = kFrameHead + kFrameTail + 8;
inline constexpr std::size_t kMaxFrame = 64 * 1024;
inline constexpr std::size_t kGrowStep = 16 * 1024;

enum class FrameKind : uint8_t {
    Change = 1,  // seq: the entry's
    End = 2,     // seq: the group's last entry
    Settle = 3,  // seq: every group up to it is settled
    Gap = 4,     // seq: 0
};

// CHANGE body, at frame offset 20, then the records before and after:
//   20 8 time_us   28 4 pid   32 4 uid   36 16 process   52 4 command
//   56 28 command name   84 16 file   100 28 location   128 1 kind (the
//   XVPD_HISTORY_ values)   129 1 flags (kChHasIndex)   130 2 bytes before
//   132 2 bytes after   134 2 the record's index in its file (with
//   kChHasIndex: before the change for a delete, after it otherwise)
//   136 4 records changed   140 16 stamped time stamp   156 8
//   stamped machine type   164 8 stamped model   172 16 stamped serial
//   188 the record before, then the record after
inline constexpr std::size_t kChTime = 20;
inline constexpr std::size_t kChPid = 28;
inline constexpr std::size_t kChUid = 32;
inline constexpr std::size_t kChProcess = 36;      // 16
inline constexpr std::size_t kChCommand = 52;
inline constexpr std::size_t kChCommandName = 56;  // 28
inline constexpr std::size_t kChFile = 84;         // 16
inline constexpr std::size_t kChLocation = 100;    // 28
inline constexpr std::size_t kChKind = 128;        // 1
inline constexpr std::size_t kChFlags = 129;       // 1
inline constexpr uint8_t kChHasIndex = 1;          // bytes 134 and 135 hold the record's index
inline constexpr std::size_t kChBeforeLen = 130;   // 2
inline constexpr std::size_t kChAfterLen = 132;    // 2
inline constexpr std::size_t kChIndex = 134;       // 2
inline constexpr std::size_t kChRecords = 136;     // 4
inline constexpr std::size_t kChStampTime = 140;   // 16
inline constexpr std::size_t kChStampType = 156;   // 8
inline constexpr std::size_t kChStampModel = 164;  // 8
inline constexpr std::size_t kChStampSerial = 172; // 16
inline constexpr std::size_t kChRecordsAt = 188;   // before, then after
inline constexpr std::size_t kRecordMax = 612;

// END body: 20 8 first seq of the group; 28 16 probe file; 44 4 zero;
// 48 8 expected size (kAnySize: any); 56 8 offset; 64 8 length; 72 8 hash
// (hash_bytes of the probed bytes).
inline constexpr std::size_t kEndFirst = 20;
inline constexpr std::size_t kEndFile = 28;
inline constexpr std::size_t kEndSize = 48;
inline constexpr std::size_t kEndOffset = 56;
inline constexpr std::size_t kEndLength = 64;
inline constexpr std::size_t kEndHash = 72;
inline constexpr std::size_t kEndBytes = 80 + kFrameTail;
inline constexpr uint64_t kAnySize = ~uint64_t{0};

// SETTLE body: 20 4 count of void groups; 24 4 zero; 28 8*count the first
// seq of each void group.
inline constexpr std::size_t kSettleCount = 20;
inline constexpr std::size_t kSettleList = 28;
inline constexpr std::size_t kSettleMaxVoid = (kMaxFrame - kSettleList - kFrameTail) / 8;

// GAP body: 20 8 time_us; 28 8 changes not recorded.
inline constexpr std::size_t kGapTime = 20;
inline constexpr std::size_t kGapMissed = 28;
inline constexpr std::size_t kGapBytes = 36 + kFrameTail;

// What tells whether a change took effect: the store's file `file` is
// `size` bytes long (unless kAnySize; an absent file counts as empty) and
// its bytes from `offset`, `length` long, hash to `hash`.
struct Probe {
    char file[16] = {};
    uint64_t size = kAnySize;
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t hash = 0;
};

using util::crc32;
using util::get16;
using util::get32;
using util::get64;
using util::put16;
using util::put32;
using util::put64;

// The CRC-32 of bytes taken one at a time: value() is crc32 of all of them.
class Crc32Run {
public:
    void add(uint8_t byte);
    uint32_t value() const { return reg_ ^ 0xFFFFFFFFu; }
private:
    uint32_t reg_ = 0xFFFFFFFFu;
};

// The CRC-32 of a run of `run_bytes` bytes B, from the CRC-32 of the bytes
// A before it and of A followed by B: a search can then try a frame at any
// offset from CRC values taken once, in one pass over the bytes.
uint32_t crc32_of_run(uint32_t crc_before, uint32_t crc_through, std::size_t run_bytes);

// A 64-bit hash of a byte run, taken in pieces: the same value whatever the
// pieces.  Four lanes of 8-byte words run side by side over 32-byte
// stripes, so that a long run hashes at the speed of the multiplier rather
// than of one chain of it; a change of any one word changes its lane for
// certain.
class Hasher {
public:
    void update(const uint8_t *bytes, std::size_t length);
    uint64_t value() const;
    static constexpr std::size_t kStripe = 32;
private:
    void stripe(const uint8_t *bytes);
    uint64_t lane_[4] = {0x60EA27EEADC0B5D6ull, 0xC2B2AE3D27D4EB4Full, 0x0ull, 0x61C8864E7A143579ull};
    uint64_t total_ = 0;
    uint8_t pending_[kStripe] = {};  // bytes of an unfinished stripe
    std::size_t pending_bytes_ = 0;
};
uint64_t hash_bytes(const uint8_t *bytes, std::size_t length);

struct Header {
    uint64_t max_bytes = 0;
    int64_t created_us = 0;
    int64_t complete_since_us = 0;
    uint64_t first_seq = 1;
    uint64_t dropped_entries = 0;
    uint32_t missed = 0;
};
void encode_header(const Header &h, uint8_t (&out)[kHeaderBytes]);
bool decode_header(const uint8_t *bytes, std::size_t length, Header *h);
// A sound header of another format version, which this code does not read.
bool other_version(const uint8_t *bytes, std::size_t length);

// Starts a frame of `kind` and `seq` in `out` (kFrameHead bytes); the body
// follows; finish_frame closes it as `bytes` long (body included).
void start_frame(uint8_t *out, FrameKind kind, uint64_t seq);
void finish_frame(uint8_t *out, std::size_t bytes);

// A GAP frame (kGapBytes) for `missed` changes not recorded at `time_us`.
void encode_gap(uint8_t *out, int64_t time_us, uint64_t missed);
// A SETTLE frame through `through` voiding the groups that start at the
// `count` sequence numbers of `voids`; settle_bytes(count) long.
inline constexpr std::size_t settle_bytes(std::size_t count) { return kSettleList + count * 8 + kFrameTail; }
void encode_settle(uint8_t *out, uint64_t through, const uint64_t *voids, std::size_t count);

// A whole frame at `bytes` (of `available` bytes): its length, or 0.
std::size_t whole_frame(const uint8_t *bytes, std::size_t available);
// What whole_frame checks but the CRC: the length `bytes` says, or 0.
std::size_t framed_length(const uint8_t *bytes, std::size_t available);

// A name the file service takes for a file of the store's directory: not
// empty, NUL-terminated within `width`, no '/', not "." or "..".
bool store_file_name(const char *name, std::size_t width);

// Where the frames end in `bytes` (`length` bytes, the last ones of the
// file): after the last whole frame, when only zero bytes follow it; 0 when
// that frame does not lie within `bytes` or what follows it is not zero.
std::size_t end_of_frames(const uint8_t *bytes, std::size_t length);

inline constexpr uint64_t kMinBound = 8u * 1024u;
inline constexpr uint64_t kMaxBound = 1024u * 1024u * 1024u;
inline constexpr uint64_t kDefaultBound = 128u * 1024u * 1024u;

// The bound a header's max_bytes gives (0: the default).
uint64_t bound_of(uint64_t max_bytes);

}  // namespace xvpd::history
