// The crash-state check: a command run once in a child traced with ptrace,
// every system call by which it changes a file or a directory under a root,
// or makes one durable, recorded with the bytes it wrote; from that record,
// every tree a power cut after each of those calls could leave on the disk,
// under two persistence models:
//   strict: a file's data is durable only after an fsync or fdatasync of it
//     that follows; a create, rename, unlink or mkdir only after an fsync of
//     its directory that follows;
//   ext4 ordered: the metadata reaches the disk in order (any prefix from
//     the last sync on), every sync commits all metadata before it, and a
//     rename over a file carries the data of the renamed file written
//     before it;
// under each, also the trees where a single change that was not yet durable
// did reach the disk.  The disk writes whole sectors: a write that covers
// more than one sector and is not yet durable may reach the disk as any of
// its sectors, each whole, the others not (a torn write; of a write over
// more than four sectors, each prefix, each suffix and each sector alone).
// At the default sector of 4096 bytes, a write within one 4096-byte sector
// is atomic.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace crash_states {

// What a root holds: its files (path under the root -> bytes) and folders.
struct Tree {
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
    bool operator<(const Tree &o) const { return files != o.files ? files < o.files : dirs < o.dirs; }
    bool operator==(const Tree &o) const { return files == o.files && dirs == o.dirs; }
};

// One recorded change or sync.  Files are known by a number of their own
// (an inode may be used again); paths are under the root.
struct Op {
    enum Kind { Write, SetSize, Replace, Create, MakeDir, Rename, Unlink, SyncFile, SyncDir, SyncAll };
    Kind kind = Write;
    std::string call;       // the system call, for messages
    int file = 0;           // the file written, sized, created, renamed, unlinked or synced
    uint64_t offset = 0;    // Write: where; SetSize: the new size
    std::string bytes;      // Write: the bytes; Replace: the whole contents
    std::string path;       // Create, MakeDir, Unlink, the source of Rename; SyncDir: the folder
    std::string to;         // Rename: the new path
    bool over = false;      // Rename: an existing file was replaced
    bool is_data() const { return kind == Write || kind == SetSize || kind == Replace; }
    bool is_metadata() const { return kind == Create || kind == MakeDir || kind == Rename || kind == Unlink; }
    bool is_sync() const { return kind == SyncFile || kind == SyncDir || kind == SyncAll; }
};

struct Record {
    Tree start;                     // what the root held before the command
    std::map<std::string, int> start_files;  // path -> file number
    std::map<int, std::string> start_data;   // file number -> bytes
    std::vector<Op> ops;            // in the order the calls returned
    bool traced = true;             // false: the system does not let a test trace its child
    int status = 0;                 // the child's wait status
};

// Runs `body` in a child traced with ptrace (it may exec another program;
// its threads and children are traced too) and records its calls on the
// files under `root`.
Record record(const std::filesystem::path &root, const std::function<void()> &body);

struct State {
    Tree tree;
    std::string how;     // the model, the point and the change that persisted
    bool final = false;  // after the last call: the command has ended, all of it must be there
};

struct States {
    std::vector<State> distinct;  // each tree once
    size_t strict = 0;            // trees built under each model, before removing repeats
    size_t ext4 = 0;
};

constexpr uint64_t kDefaultSector = 4096;

// The states of a record on a disk of `sector` bytes a sector.
States states_of(const Record &r, uint64_t sector = kDefaultSector);

Tree read_tree(const std::filesystem::path &root);
// Empties the root and writes the tree into it.
void materialise(const std::filesystem::path &root, const Tree &tree);

// What a check judges.  For each state, the data files (paths under the
// root; an absent one compares as empty when its name is in
// `empty_is_absent`) must hold their contents of `start` or of `end`,
// before and after the next call, which runs from a fresh process and
// returns its result (-1: it died); the call must succeed (0, or 2 for a
// non-fatal outcome) or give what it gives on the old or the new tree.
// After it, a file may also hold what that call makes of its old or new
// contents (a torn end it cuts, say).
// After the last call (the command ended, and reported what it did) only
// the new contents will do.
//
// A set is a group of files that an operation replaces together: after the
// next call has run its recovery, each set holds every file old or every
// file new (files whose old and new contents are equal count as either);
// a state with some files old and others new is a mixed state.
//
// A backup list ("VPDCTL-BACKUP 1", then a line "NAME SIZE HASH" for each
// file, HASH the 64-bit FNV-1a in 16 hexadecimal digits) present in a
// state names only files that are on disk beside it, with those sizes and
// hashes.
struct Rules {
    std::vector<std::string> data_files;
    std::set<std::string> empty_is_absent;
    std::vector<std::vector<std::string>> sets;
    std::vector<std::string> backup_lists;  // paths under the root
    uint64_t sector = kDefaultSector;
    // The data files judged before the next call as well; not where that
    // call is to heal them (a torn write redone from the history).
    bool before_next_call = true;
};

// One line per violation; mixed states have their own lines.
struct Outcome {
    States states;
    std::vector<std::string> violations;
    std::vector<std::string> mixed;
    double seconds = 0;
};
Outcome check(const std::filesystem::path &root, const Record &r, const Tree &end, const Rules &rules,
              const std::function<int()> &next_call);
// The data files alone, at the default sector.
Outcome check(const std::filesystem::path &root, const Record &r, const Tree &end,
              const std::vector<std::string> &data_files, const std::set<std::string> &empty_is_absent,
              const std::function<int()> &next_call);

// The faults of the backup list at `list` (a path under the root) in `tree`,
// one line each; none when the tree holds no list there.
std::vector<std::string> backup_list_faults(const Tree &tree, const std::string &list);

// The next call by the probe program (its exit code is the call's result)
// on the store in `store`, with the microcode log at `log`.
std::function<int()> probe_call(const std::string &probe, const std::filesystem::path &store,
                                const std::filesystem::path &log);

// Runs `program` with `args` and the environment changes `env` ("NAME=value";
// "NAME" alone unsets it), returns its exit status (-1: killed).
int run_program(const std::string &program, const std::vector<std::string> &args,
                const std::vector<std::string> &env, std::string *output);

}  // namespace crash_states
