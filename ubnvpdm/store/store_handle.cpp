// The store handle, its failures, the console lock, whole files read through
// the console services, and the tables of files and finding kinds.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "config/config_record.h"
#include "profile/profile_record.h"
#include "frame/file_set.h"
#include "history/journal.h"
#include "store_internal.h"
#include "vpd/vpd_record.h"
#include "xdfc.h"
#include "xdfc_dir.h"
#include "xplat_errno.h"
#include "xsem.h"

namespace xvpd::store {
namespace {

// Holds what the store's operations share: the handle with its last error, the console lock,
// whole-file reads, and the tables behind file ids and finding kinds. An operation takes a Lock,
// works, and ends in fail(), fail_io() or succeed(), which set the message and errno that the
// caller can ask for. A look at a file that fails is also noted per thread: start_looks() clears
// the note, exists() and read_whole() may set it, and failed_look() turns it into an error. A lock
// is held either by a Lock object for one operation or by the handle between xvpd_store_lock() and
// xvpd_store_unlock().
struct FileEntry {
    const char *name;
    int32_t role;
};
#define XVPD_FILE_ENTRY(id, name, role) {name, role},
// Indexed by file id although the macro drops the id, so the rows of XVPD_STORE_FILES must stand
// in id order, from 0 and without gaps.
constexpr FileEntry kFiles[] = {XVPD_STORE_FILES(XVPD_FILE_ENTRY)};
#undef XVPD_FILE_ENTRY

struct KindEntry {
    const char *name;
    int32_t severity;
};
#define XVPD_KIND_ENTRY(id, name, severity) {name, severity},
// Indexed by finding kind, under the same rule as the file table.
constexpr KindEntry kKinds[] = {XVPD_FINDING_KINDS(XVPD_KIND_ENTRY)};
#undef XVPD_KIND_ENTRY

constexpr bool same_text(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}
// The names the handlers use are the table's.
static_assert(same_text(kFiles[XVPD_FILE_VPD].name, kVpdFileName));
static_assert(same_text(kFiles[XVPD_FILE_CONFIG].name, kConfigFileName));
static_assert(same_text(kFiles[XVPD_FILE_PROFILE].name, kProfileFileName));
static_assert(same_text(kFiles[XVPD_FILE_RESERVE].name, kReserveFileName));
static_assert(same_text(kFiles[XVPD_FILE_TEMP].name, kTempFileName));
static_assert(same_text(kFiles[XVPD_FILE_INTENT].name, kIntentFileName));
static_assert(same_text(kFiles[XVPD_FILE_NEW_IMAGE].name, kNewImageFileName));
static_assert(same_text(kFiles[XVPD_FILE_SET_INTENT].name, xvpd::fileset::kIntentName));
static_assert(same_text(kDeletedMark, XVPD_DELETED_MARK));
static_assert(kVpdRecordSize == sizeof(XVPD_VPD_RECORD) && kMaxVpdRecords == XVPD_MAX_RECORDS);
static_assert(sizeof(ConfigRecord) == XVPD_CONFIG_FILE_BYTES && sizeof(CustomerProfileRecord) == XVPD_PROFILE_FILE_BYTES);

}  // namespace

// Null for an id outside the table. Callers build strings from the result, so they must pass a
// valid id.
const char *name_of(int32_t file_id) { return xvpd_store_file_name(file_id); }

// Any name but these two counts as VPD, the change history included; a caller that can meet the
// history has to sort it out first.
FileKind kind_of_name(const std::string &name) {
    if (name == name_of(XVPD_FILE_CONFIG)) return FileKind::Config;
    if (name == name_of(XVPD_FILE_PROFILE)) return FileKind::Profile;
    return FileKind::Vpd;
}

// True means go on, also when there is no callback. The view borrows the texts of f, so a callback
// must copy what it wants to keep.
bool tell(const Finding &f, XVPD_STORE_FINDING_FN each, void *context) {
    if (each == nullptr) return true;
    XVPD_STORE_FINDING view{};
    view.kind = f.kind;
    view.severity = xvpd_store_kind_severity(f.kind);
    view.file = f.file.c_str();
    view.record = f.record;
    view.offset = f.offset;
    view.field = f.field.empty() ? nullptr : f.field.c_str();
    view.message = f.message.c_str();
    view.repair = f.repair.empty() ? nullptr : f.repair.c_str();
    view.repairable = f.repairable ? 1 : 0;
    view.repaired = f.repaired ? 1 : 0;
    return each(&view, context) == 0;
}

bool is_note(const Finding &f) { return xvpd_store_kind_severity(f.kind) == XVPD_NOTE; }

// Decided by kind, not by severity: a restore refuses a file with one of these findings and passes
// the others on as notes.
bool makes_unusable(const Finding &f) {
    switch (f.kind) {
    case XVPD_FINDING_UNREADABLE:
    case XVPD_FINDING_EMPTY:
    case XVPD_FINDING_PARTIAL_RECORD:
    case XVPD_FINDING_END_MARK:
    case XVPD_FINDING_TOO_MANY_RECORDS:
    case XVPD_FINDING_LINE_END:
    case XVPD_FINDING_WRONG_SIZE: return true;
    default: return false;
    }
}

// A note, a repaired problem and an unrepaired problem together give notes 1, problems 2, repaired
// 1 and left 1.
void count(XVPD_STORE_SUMMARY &summary, const Finding &f) {
    if (is_note(f)) ++summary.notes;
    else ++summary.problems;
    if (f.kind == XVPD_FINDING_UNREADABLE) ++summary.unreadable;
    if (f.repairable) ++summary.repairable;
    if (f.repaired) ++summary.repaired;
    if (!is_note(f) && !f.repaired) ++summary.left;
}

// Hands the code back so that callers can report and return in one statement. A null store is
// allowed and just loses the message.
int32_t fail(XVPD_STORE *store, int32_t code, const std::string &message, int32_t system_errno) {
    if (store != nullptr) {
        store->message = message;
        store->system_errno = system_errno;
    }
    return code;
}

int32_t fail_io(XVPD_STORE *store, const std::string &what, int32_t ret_code) {
    int32_t number = xplat_system_error(ret_code);
    std::string cause = number != 0 ? std::strerror(number)
                        : ret_code == XDFC_RC_NOT_FOUND ? "it does not exist"
                        : ret_code == XDFC_RC_INJECTED ? "injected fault"
                                                       : "file service ret_code " + std::to_string(ret_code);
    // The service can report a missing file without a system error; callers of xvpd_store_errno()
    // then still get ENOENT.
    if (number == 0 && ret_code == XDFC_RC_NOT_FOUND) number = ENOENT;
    return fail(store, XVPD_STORE_E_IO, what + ": " + cause, number);
}

int32_t succeed(XVPD_STORE *store) {
    store->message.clear();
    store->system_errno = 0;
    return XVPD_STORE_OK;
}

namespace {

// Lets functions that have no store handle, and answer with a bool or a ReadResult, leave an I/O
// error behind for the operation to report.
struct Looks {
    bool failed = false;
    std::string what;
    int32_t ret_code = 0;
};
thread_local Looks looks;

}  // namespace

void start_looks() { looks = Looks{}; }

void note_failed_look(const std::string &what, int32_t ret_code) {
    // The first failure is kept; later ones do not replace it.
    if (looks.failed) return;
    looks.failed = true;
    looks.what = what;
    looks.ret_code = ret_code;
}

int32_t failed_look(XVPD_STORE *store) {
    if (!looks.failed) return XVPD_STORE_OK;
    return fail_io(store, "cannot read " + looks.what, looks.ret_code);
}

ReadResult read_whole(const std::string &dir, const std::string &name, Bytes &bytes) {
    ReadResult r;
    uint64_t size = 0;
    bytes.clear();
    if (xdfc_dir_size(dir.c_str(), name.c_str(), &size, &r.ret_code) != 0) {
        // An absent file is an answer, not a failed look, and is not noted below.
        r.state = r.ret_code == XDFC_RC_NOT_FOUND ? Read::Absent : Read::Failed;
    } else if (size > UINT32_MAX) {
        r.state = Read::Failed;
        r.why = "larger than 4 GiB";
        return r;
    } else {
        try {
            bytes.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc &) {
            r.why = "no memory";
            return r;
        }
        uint32_t got = 0;
        // The length passed is 32 bits wide, which is why larger sizes were turned away above.
        r.state = xdfc_dir_read_at(dir.c_str(), name.c_str(), 0, bytes.data(), static_cast<uint32_t>(size), &got,
                                   &r.ret_code) == 0
                      ? Read::Ok
                      : Read::Failed;
        // The file may have become shorter since its size was taken. After a failed read the
        // buffer keeps its full size, so callers must test the state before using the bytes.
        if (r.state == Read::Ok) bytes.resize(got);
    }
    if (r.state == Read::Failed) note_failed_look(name, r.ret_code);
    if (r.state == Read::Failed && r.why.empty()) {
        int32_t number = xplat_system_error(r.ret_code);
        r.why = number != 0 ? std::strerror(number) : "file service ret_code " + std::to_string(r.ret_code);
    }
    if (r.state == Read::Absent) r.why = std::strerror(ENOENT);
    return r;
}

bool exists(const std::string &dir, const std::string &name) {
    uint64_t size = 0;
    int32_t ret_code = 0;
    if (xdfc_dir_size(dir.c_str(), name.c_str(), &size, &ret_code) == 0) return true;
    if (ret_code == XDFC_RC_NOT_FOUND) return false;
    // When the look fails the answer is true, so that a file which may be there is not treated as
    // missing. The caller meets the error at the next access or through failed_look().
    note_failed_look(name, ret_code);
    return true;
}

// "a/b.dat" gives "a" and "b.dat", "b.dat" gives "." and "b.dat", and "/b.dat" gives "/" and
// "b.dat". A path that ends in a slash gives an empty name.
void split_path(const std::string &path, std::string &dir, std::string &name) {
    // Built as whole strings and moved in: GCC 12 at -O3 warns falsely about
    // an overlap when a literal is assigned into a string passed by reference.
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir = std::string(1, '.');
        name = path;
    } else {
        dir = slash == 0 ? std::string(1, '/') : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// Returns the handle with the lock held, or null with the reason in result and in the store's
// message. The caller owns the handle and ends it with give_lock_back().
void *take_lock(XVPD_STORE *store, int32_t &result) {
    char key[32];
    std::snprintf(key, sizeof key, "(semaphore key 0x%08x)", static_cast<unsigned>(XVPD_LOCK_KEY));
    void *handle = nullptr;
    int32_t ret_code = 0;
    if (xsem_getSemaphoreHandle(&handle, XVPD_LOCK_KEY, &ret_code) != 0) {
        result = fail(store, XVPD_STORE_E_LOCK,
                      std::string("cannot get the console lock ") + key + ": ret_code " + std::to_string(ret_code),
                      xplat_system_error(ret_code));
        return nullptr;
    }
    if (xsem_lockSemaphore(handle, store->lock_wait_us, &ret_code) == 0) {
        result = XVPD_STORE_OK;
        return handle;
    }
    // Taken from ret_code now; the query and the release below report into query_rc, so the cause
    // of the failure survives them.
    int32_t number = xplat_system_error(ret_code);
    std::string why = "ret_code " + std::to_string(ret_code);
    XSEM_LOCK_STATE state{};
    int32_t query_rc = 0;
    if (ret_code == XSEM_RC_TIMEOUT) {
        why = "the wait ran out";
        // The holder may have let go since the wait ran out, so it is named only if the lock is
        // still held.
        if (xsem_queryLock(XVPD_LOCK_KEY, &state, &query_rc) == 0 && state.held != 0)
            why += " (held by pid " + std::to_string(state.holder_pid) + ")";
    }
    xsem_freeSemaphoreHandle(handle, &query_rc);
    result = fail(store, XVPD_STORE_E_LOCK, std::string("the store could not be locked ") + key + ": " + why, number);
    return nullptr;
}

// Null is allowed, which lets a Lock that took nothing and a handle without a hold come through
// here.
void give_lock_back(void *handle) {
    if (handle == nullptr) return;
    int32_t ret_code = 0;
    xsem_unlockSemaphore(handle, &ret_code);
    xsem_freeSemaphoreHandle(handle, &ret_code);
}

// A handle that a fork copied into a child holds nothing there: the hold is
// the parent's.  It is dropped (without giving the parent's hold back), so
// that the child takes the lock before it reads or changes the store.
void drop_inherited_hold(XVPD_STORE *store) {
    if (store->held_lock == nullptr || xsem_holdsSemaphore(store->held_lock) != 0) return;
    int32_t ret_code = 0;
    xsem_freeSemaphoreHandle(store->held_lock, &ret_code);
    store->held_lock = nullptr;
}

Lock::Lock(XVPD_STORE *store, Entry entry) {
    drop_inherited_hold(store);
    if (store->held_lock == nullptr) handle_ = take_lock(store, result_);
    if (result_ != XVPD_STORE_OK) return;
    dir_ = std::make_unique<xvpd::CallDir>(store->dir.c_str());
    const xvpd::fileset::FinishResult set = xvpd::fileset::finish_interrupted_set();
    if (set.state == xvpd::fileset::Finished::Failed) {
        result_ = fail(store, XVPD_STORE_E_IO, set.why, xplat_system_error(set.ret_code));
        return;
    }
    if (entry == Entry::Look) return;
    xvpd::history::call_start();
    xvpd::history::before_change();
    entered_ = true;
}

ScratchDir::ScratchDir(const char *prefix) {
    made_ = xdfc_dir_make_scratch(prefix, path_, sizeof path_, &ret_code_) == 0;
}

ScratchDir::~ScratchDir() {
    int32_t ignored = 0;
    if (made_) xdfc_dir_remove_scratch(path_, &ignored);
}

Lock::~Lock() {
    if (entered_) xvpd::history::call_end();
    dir_.reset();
    give_lock_back(handle_);
}

// Whole records only: a partial one at the end is not counted.
std::string records_text(uint64_t bytes) {
    uint64_t n = bytes / kVpdRecordSize;
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

}  // namespace xvpd::store

using namespace xvpd::store;

extern "C" XVPD_API int32_t xvpd_store_open(const char *dir, const XVPD_STORE_OPTIONS *options, XVPD_STORE **store) {
    // The result is nulled before the other checks, so a caller never finds an old pointer there
    // after a failure.
    if (store == nullptr) return XVPD_STORE_E_ARG;
    *store = nullptr;
    // A negative wait is refused; a wait of 0 keeps the default. The directory is not looked at
    // here, so a wrong one shows at the first operation.
    if (dir == nullptr || *dir == '\0' || (options != nullptr && options->lock_wait_us < 0)) return XVPD_STORE_E_ARG;
    XVPD_STORE *made = new (std::nothrow) XVPD_STORE;
    if (made == nullptr) return XVPD_STORE_E_MEMORY;
    try {
        made->dir = dir;
    } catch (const std::bad_alloc &) {
        // Copying the path can throw after the handle was made, and the handle would leak without
        // this.
        delete made;
        return XVPD_STORE_E_MEMORY;
    }
    if (options != nullptr && options->lock_wait_us != 0) made->lock_wait_us = options->lock_wait_us;
    *store = made;
    return XVPD_STORE_OK;
}

extern "C" XVPD_API void xvpd_store_close(XVPD_STORE *store) {
    if (store != nullptr) give_lock_back(store->held_lock);
    delete store;
}

extern "C" XVPD_API int32_t xvpd_store_lock(XVPD_STORE *store) {
    // Comes before the test below, or a child process would be told that it already holds its
    // parent's lock.
    if (store != nullptr) drop_inherited_hold(store);
    // The hold does not nest: a second call on a handle that has the lock is an argument error.
    if (store == nullptr || store->held_lock != nullptr) return XVPD_STORE_E_ARG;
    int32_t result = XVPD_STORE_OK;
    store->held_lock = take_lock(store, result);
    return result;
}

extern "C" XVPD_API int32_t xvpd_store_unlock(XVPD_STORE *store) {
    if (store == nullptr || store->held_lock == nullptr) return XVPD_STORE_E_ARG;
    give_lock_back(store->held_lock);
    store->held_lock = nullptr;
    return XVPD_STORE_OK;
}

extern "C" XVPD_API const char *xvpd_store_dir(const XVPD_STORE *store) {
    return store == nullptr ? nullptr : store->dir.c_str();
}

// The text belongs to the handle and lasts until the next operation sets or clears it, or the
// handle is closed.
extern "C" XVPD_API const char *xvpd_store_message(const XVPD_STORE *store) {
    return store == nullptr ? "" : store->message.c_str();
}

extern "C" XVPD_API int32_t xvpd_store_errno(const XVPD_STORE *store) {
    return store == nullptr ? 0 : store->system_errno;
}

extern "C" XVPD_API const char *xvpd_store_file_name(int32_t id) {
    return id >= 0 && id < XVPD_FILE_COUNT ? kFiles[id].name : nullptr;
}

// 0 stands for an id outside the table.
extern "C" XVPD_API int32_t xvpd_store_file_role(int32_t id) {
    return id >= 0 && id < XVPD_FILE_COUNT ? kFiles[id].role : 0;
}

extern "C" XVPD_API const char *xvpd_store_kind_name(int32_t kind) {
    return kind >= 0 && kind < XVPD_FINDING_KIND_COUNT ? kKinds[kind].name : nullptr;
}

extern "C" XVPD_API int32_t xvpd_store_kind_severity(int32_t kind) {
    return kind >= 0 && kind < XVPD_FINDING_KIND_COUNT ? kKinds[kind].severity : 0;
}

extern "C" XVPD_API int32_t xvpd_store_delete_matches(const XVPD_STRUCT *request, const XVPD_VPD_RECORD *record) {
    if (request == nullptr || record == nullptr) return -1;
    return xvpd::delete_takes(*request, *record);
}

// Works on a copy: record stays as it is, and moved, which may be null, is written only when the
// result is not negative.
extern "C" XVPD_API int32_t xvpd_store_move_renames(const XVPD_STRUCT *request, const XVPD_VPD_RECORD *record,
                                                    XVPD_VPD_RECORD *moved) {
    if (request == nullptr || record == nullptr) return -1;
    XVPD_VPD_RECORD after = *record;
    int32_t renames = xvpd::move_renames(*request, after);
    if (renames >= 0 && moved != nullptr) *moved = after;
    return renames;
}

extern "C" XVPD_API int32_t xvpd_store_record_deleted(const XVPD_VPD_RECORD *record) {
    if (record == nullptr) return 0;
    for (std::size_t i = 0; i < sizeof kDeletedMark; ++i) {
        char c = record->part_number[i];
        // Only the record's letters are raised, so 'd' matches 'D'; the mark itself has to be in
        // capitals.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kDeletedMark[i]) return 0;
    }
    return 1;
}
