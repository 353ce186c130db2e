// The store as a whole, inside the library: the handle, the files read and
// replaced through the console services, the console lock, and the findings
// of the store's rules.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame/call_dir.h"
#include "xdfc_dir.h"
#include "xvpd_store.h"
#include "util/hash.h"

struct XVPD_STORE {
    std::string dir;
    int32_t lock_wait_us = XVPD_LOCK_WAIT_US;
    std::string message;  // of the last failure
    int32_t system_errno = 0;
    void *held_lock = nullptr;  // the semaphore handle while xvpd_store_lock holds it
};

// The library's words for its operations in its messages, which a tool
// puts in its own words (its commands) where it shows them.
#define XVPD_WORDS_REPAIR "a repair (xvpd_store_repair)"
#define XVPD_WORDS_RESTORE "a restore (xvpd_store_restore)"
#define XVPD_WORDS_BACKUP "a backup (xvpd_store_backup)"
#define XVPD_WORDS_RESERVE "a refresh of the reserve copy (xvpd_store_refresh_reserve)"
#define XVPD_WORDS_FROM_RESERVE "a repair from the reserve copy (XVPD_REPAIR_FROM_RESERVE)"

namespace xvpd::store {

using Bytes = std::vector<uint8_t>;

const char *name_of(int32_t file_id);

// The rules a file is checked by, from its name.
enum class FileKind { Vpd, Config, Profile };
FileKind kind_of_name(const std::string &name);

// A finding with texts of its own.
struct Finding {
    Finding() = default;
    Finding(int32_t k, std::string f, int64_t rec, int64_t off, std::string fld, std::string msg)
        : kind(k), file(std::move(f)), record(rec), offset(off), field(std::move(fld)), message(std::move(msg)) {}
    int32_t kind = 0;
    std::string file;
    int64_t record = -1;
    int64_t offset = -1;
    std::string field;
    std::string message;
    std::string repair;
    bool repairable = false;
    bool repaired = false;
};
// Hands a finding to the caller's callback; false when it asks to stop.
bool tell(const Finding &f, XVPD_STORE_FINDING_FN each, void *context);
bool is_note(const Finding &f);
// A problem that makes a file unfit to be put in place as a store file.
bool makes_unusable(const Finding &f);
void count(XVPD_STORE_SUMMARY &summary, const Finding &f);

// ---- failures: the result code, with the message and errno kept on the handle
int32_t fail(XVPD_STORE *store, int32_t code, const std::string &message, int32_t system_errno = 0);
// A failed service call: `what` and the system's cause.
int32_t fail_io(XVPD_STORE *store, const std::string &what, int32_t ret_code);
int32_t succeed(XVPD_STORE *store);

// ---- files, through the console services
enum class Read { Ok, Absent, Failed };
struct ReadResult {
    Read state = Read::Failed;
    int32_t ret_code = 0;
    std::string why;  // the system's text, for Failed
};
ReadResult read_whole(const std::string &dir, const std::string &name, Bytes &bytes);
bool exists(const std::string &dir, const std::string &name);
// The looks an operation takes before it changes anything (reads, size
// queries) may fail for another reason than a missing file; a plan made of
// such a look is no plan.  start_looks() forgets the failures of this
// thread; failed_look() fails the operation (XVPD_STORE_E_IO) when one
// failed since, else gives XVPD_STORE_OK.
void start_looks();
void note_failed_look(const std::string &what, int32_t ret_code);
int32_t failed_look(XVPD_STORE *store);
// Splits a path into its directory and its last component.
void split_path(const std::string &path, std::string &dir, std::string &name);

// An operation's entry into the store, for the life of the object: the
// console lock taken (nothing when the handle holds it already,
// xvpd_store_lock), the handle's directory bound for the file service, and
// what a killed call or operation left pending settled before anything
// else reads or writes the store: a replace of several files finished, the
// change history's open groups settled by their probes.  At its end the
// operation's own groups of the history are settled, then the lock given
// back.  An operation that only looks at the store (a check, a backup, a
// trial's copy) finishes a replace of several files, so that it never sees
// a half-replaced store, and leaves the history as it finds it.
enum class Entry { Change, Look };
class Lock {
public:
    explicit Lock(XVPD_STORE *store, Entry entry = Entry::Change);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    // XVPD_STORE_OK, or the failure already kept on the handle.
    int32_t result() const { return result_; }
private:
    void *handle_ = nullptr;
    int32_t result_ = XVPD_STORE_OK;
    std::unique_ptr<xvpd::CallDir> dir_;
    bool entered_ = false;
};
// Takes the console lock: its semaphore handle, or null with the failure
// kept on the handle.
void *take_lock(XVPD_STORE *store, int32_t &result);
void give_lock_back(void *handle);

// A private scratch directory in TMPDIR for the length of an operation,
// removed with what it holds however the operation ends.
class ScratchDir {
public:
    explicit ScratchDir(const char *prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    // False when it could not be made, with the file service's code.
    bool made() const { return made_; }
    int32_t ret_code() const { return ret_code_; }
    const char *path() const { return path_; }
private:
    char path_[4096] = {};
    bool made_ = false;
    int32_t ret_code_ = 0;
};

// ---- the rules
std::vector<Finding> problems_of(const std::string &name, FileKind kind, const Bytes &bytes);
// The same findings handed to `out` one at a time as they are found, none
// kept: a damaged file may hold a million.
using FindingSink = std::function<void(Finding &&)>;
void each_problem(const std::string &name, FileKind kind, const Bytes &bytes, const FindingSink &out);
// True when the file has any finding at all.
bool has_problems(const std::string &name, FileKind kind, const Bytes &bytes);
// A temporary of a replace or a copy: NAME.new.
bool is_temporary_name(const std::string &name);
// The note of a reserve copy that differs from the live file.
std::optional<Finding> reserve_differs(const Bytes &live, const Bytes &reserve);
// An intent record as the library's recovery reads it.
struct IntentSeen {
    bool present = false;  // a record of a rebuild, whole or begun
    bool valid = false;    // it names a backup, and "tempvpd.dat" is of its size
    uint32_t bytes = 0;
    std::string why;       // why it is not valid
};
IntentSeen read_intent(const std::string &dir);
// A valid intent record beside a "ubnvpd.dat" that cannot be used: the
// library's next call restores the backup, and so does a repair.
bool interrupted_rebuild(const std::string &dir);
// The findings of the store beyond its files' own: intent record, working
// files, temporaries of killed writers, a reserve copy that differs.
std::vector<Finding> leftovers(const std::string &dir);

std::string records_text(uint64_t bytes);
using util::fnv1a;
using util::kFnvStart;

}  // namespace xvpd::store
