// The store as a whole, inside the library: the handle, the files read and
// replaced through the console services, the console lock, and the findings
// of the store's rules.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "xvpd_store.h"

struct XVPD_STORE {
    std::string dir;
    int32_t lock_wait_us = XVPD_LOCK_WAIT_US;
    std::string message;  // of the last failure
    int32_t system_errno = 0;
    void *held_lock = nullptr;  // the semaphore handle while xvpd_store_lock holds it
};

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

// The console lock, held for the life of the object; nothing when the
// handle holds it already (xvpd_store_lock).
class Lock {
public:
    explicit Lock(XVPD_STORE *store);
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    // XVPD_STORE_OK, or the failure already kept on the handle.
    int32_t result() const { return result_; }
private:
    void *handle_ = nullptr;
    int32_t result_ = XVPD_STORE_OK;
};
// Takes the console lock: its semaphore handle, or null with the failure
// kept on the handle.
void *take_lock(XVPD_STORE *store, int32_t &result);
void give_lock_back(void *handle);

// ---- the rules
std::vector<Finding> problems_of(const std::string &name, FileKind kind, const Bytes &bytes);
// The same findings handed to `out` one at a time as they are found, none
// kept: a damaged file may hold a million.
using FindingSink = std::function<void(Finding &&)>;
void each_problem(const std::string &name, FileKind kind, const Bytes &bytes, const FindingSink &out);
// True when none of the findings makes the file unfit to be put in place.
bool fit_to_use(const std::vector<Finding> &found);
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
inline constexpr uint64_t kFnvStart = 0xcbf29ce484222325ULL;
uint64_t fnv1a(const uint8_t *bytes, std::size_t length, uint64_t hash = kFnvStart);

}  // namespace xvpd::store
