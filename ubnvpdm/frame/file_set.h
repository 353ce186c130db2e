// A set of a store's files replaced as one: after a kill or a power cut at
// any point, and the next call or store operation, either every file of the
// set is old or every one is new.
//
// The set intent "ubnvpds.dat" is the commit point.  A replace writes each
// file's new bytes to its temporary NAME.new (synced), then the intent,
// which lists every file with the size and FNV-1a hash of its new bytes:
//
//     UBNVPDS 1
//     <name> <size> <hash, 16 hex digits>      one line a file replaced
//     <name> removed                            one line a file removed
//     end <hash of the lines above, 16 hex digits>
//
// written whole to its own temporary, synced and renamed into place with a
// sync of the directory (which also makes the temporaries' names durable).
// Only then are the temporaries renamed over their files; the directory is
// synced again and the intent removed.
//
// Before anything reads or writes a store (every call of xvpd_mgr, every
// store operation), finish_interrupted_set() finishes what a killed replace
// left: with a whole intent, each listed temporary that is there, of the
// size and hash listed, is renamed over its file (one that is gone was
// renamed already); then the intent goes.  An intent that does not end with
// its "end" line was cut short while it was written, before any file was
// replaced: it is removed, and the temporaries are left for the check to
// name.  A temporary that differs from what the intent lists, or an intent
// that cannot be read, is never guessed at: nothing is changed, and the
// caller is told why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xvpd::fileset {

inline constexpr char kIntentName[] = "ubnvpds.dat";

struct File {
    std::string name;      // a bare file name of the store
    const uint8_t *bytes;  // its new contents
    std::size_t length;
    bool removed = false;  // the set removes the file instead
};

struct Result {
    bool ok = true;
    int32_t ret_code = 0;  // the file service's, for a failed step
    std::string what;      // the step that failed
    bool committed = false;  // the intent was in place: the set is to be new
};

// Replaces the files of `dir` as one set (a single file: by its temporary's
// rename alone, with no intent).  A failure before the intent is in place
// leaves every file old; after it, the next entry into the store finishes
// the set.
Result replace(const std::string &dir, const std::vector<File> &files);

enum class Finished { Nothing, Finished, Dropped, Failed };
struct FinishResult {
    Finished state = Finished::Nothing;
    int32_t ret_code = 0;
    std::string why;  // Failed: what stopped it
};

// Finishes a set a killed replace left in the call's directory, the one
// bound for the file service (see above).  Nothing but one look at the
// intent, which fault injection does not count, when there is none.
FinishResult finish_interrupted_set();

}  // namespace xvpd::fileset
