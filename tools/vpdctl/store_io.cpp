#include "store_io.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace vpdctl {

int exit_for_errno(int err) {
    switch (err) {
    case EACCES:
    case EPERM: return kExitFileAccess;
    case EROFS: return kExitReadOnly;
    case ENOSPC:
    case EDQUOT: return kExitDiskFull;
    default: return kExitHard;
    }
}

StoreError file_error(const std::string &message, int err) {
    const int exit = exit_for_errno(err);
    if (exit == kExitReadOnly) return StoreError(exit, message + " (the file system is read-only)");
    if (exit == kExitDiskFull) return StoreError(exit, message + " (make room and run the command again)");
    return StoreError(exit, message);
}

StoreError usage_error(const std::string &message) { return StoreError(kExitUsage, message); }

// Keeps a reference to options, not a copy, so the Options must outlive the handle.
Store::Store(const Options &options, const std::string &dir) : options_(options), dir_(dir) {
    // The wait for the lock is the library's, capped by --timeout as for a
    // call (under_watch).
    if (xvpd_store_open(dir.c_str(), nullptr, &store_) != XVPD_STORE_OK)
        throw StoreError(kExitHard, "cannot open the store " + dir);
}

Store::~Store() { xvpd_store_close(store_); }

int32_t Store::run(const std::function<int32_t(XVPD_STORE *)> &operation, bool changes) const {
    // Under a StoreLock the operation must not take a hold of its own: the release at its end
    // would end the StoreLock's hold early.
    if (!changes || held_) return under_watch(options_, [&] { return operation(store_); }, changes);
    // Without the lock the operation is not run, and the caller gets the lock's own result to hand
    // to failure.
    if (int32_t rc = hold(); rc != XVPD_STORE_OK) return rc;
    // The destructor gives the lock back on every way out, also when the operation throws.
    struct Release {
        const Store &store;
        ~Release() { store.release(); }
    } release{*this};
    return under_watch(options_, [&] { return operation(store_); }, changes);
}

int32_t Store::hold(bool changes) const {
    auto lock = [this] { return xvpd_store_lock(store_); };
    int32_t rc = changes ? take_hold(options_, lock) : under_watch(options_, lock, false);
    // A failed attempt leaves held_ false, so a later change tries for the lock again.
    held_ = rc == XVPD_STORE_OK;
    return rc;
}

void Store::release() const {
    xvpd_store_unlock(store_);
    held_ = false;
}

void Store::must(const std::function<int32_t(XVPD_STORE *)> &operation, int refused_exit, bool changes) const {
    int32_t result = run(operation, changes);
    if (result != XVPD_STORE_OK) throw failure(result, refused_exit);
}

StoreError Store::failure(int32_t result, int refused_exit) const {
    std::string message = library_message(store_);
    switch (result) {
    case XVPD_STORE_E_LOCK: {
        // Denied is exit 8 (access), as the lock tells it; else it is held.
        std::optional<StoreError> cause = lock_failure_cause();
        return cause && cause->exit_code == kExitLockAccess ? *cause : StoreError(kExitLocked, message);
    }
    case XVPD_STORE_E_NO_STORE: return StoreError(kExitNoStore, message);
    case XVPD_STORE_E_REFUSED: return StoreError(refused_exit, message);
    case XVPD_STORE_E_MEMORY: return StoreError(kExitHard, "no memory");
    default: return file_error(message, xvpd_store_errno(store_));
    }
}

StoreLock::StoreLock(const Store &store, bool changes) : store_(store) {
    // When this throws, the destructor does not run, so a lock that was not had is not released.
    if (int32_t rc = store.hold(changes); rc != XVPD_STORE_OK) throw store.failure(rc);
}

StoreLock::~StoreLock() { store_.release(); }

std::string in_tool_words(std::string text) {
    static const std::pair<const char *, const char *> kWords[] = {
        {"a repair from the reserve copy (XVPD_REPAIR_FROM_RESERVE)", "--from-reserve"},
        {"a repair (xvpd_store_repair)", "'vpdctl repair'"},
        {"a restore (xvpd_store_restore)", "'vpdctl restore'"},
        {"a backup (xvpd_store_backup)", "'vpdctl backup'"},
        {"a refresh of the reserve copy (xvpd_store_refresh_reserve)", "'vpdctl reserve'"},
    };
    for (const auto &[library, tool] : kWords)
        for (std::size_t at = text.find(library); at != std::string::npos; at = text.find(library, at))
            text.replace(at, std::strlen(library), tool);
    // "a repair of DIR (xvpd_store_repair)": the command on that store.
    const std::string of = "a repair of ", op = " (xvpd_store_repair)";
    for (std::size_t at = text.find(of); at != std::string::npos; at = text.find(of, at)) {
        const std::size_t end = text.find(op, at + of.size());
        if (end == std::string::npos) break;
        const std::string dir = text.substr(at + of.size(), end - at - of.size());
        text.replace(at, end + op.size() - at, "'vpdctl --dir " + dir + " repair'");
    }
    return text;
}

std::string library_message(const XVPD_STORE *store) { return in_tool_words(xvpd_store_message(store)); }

Problem problem_of(const XVPD_STORE_FINDING &f) {
    Problem p;
    p.file = f.file;
    p.kind = xvpd_store_kind_name(f.kind);
    p.record = f.record;
    p.offset = f.offset;
    p.field = f.field != nullptr ? f.field : "";
    p.message = in_tool_words(f.message);
    p.note = f.severity == XVPD_NOTE;
    p.repair = f.repair != nullptr ? in_tool_words(f.repair) : "";
    p.repairable = f.repairable != 0;
    p.repaired = f.repaired != 0;
    return p;
}

int gather_problem(const XVPD_STORE_FINDING *finding, void *context) {
    static_cast<std::vector<Problem> *>(context)->push_back(problem_of(*finding));
    return 0;
}

std::string file_name(int32_t id) { return xvpd_store_file_name(id); }

std::vector<std::string> data_file_names() {
    std::vector<std::string> names;
    for (int32_t id = 0; id < XVPD_FILE_COUNT; ++id)
        if (xvpd_store_file_role(id) == XVPD_ROLE_DATA) names.push_back(file_name(id));
    return names;
}

std::string hash_text(uint64_t hash) {
    // Sixteen digits and the NUL; a hash of 255 gives 00000000000000ff.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

ScratchDir::ScratchDir(const char *purpose) : path_(make_scratch_dir(purpose)) {}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // With an error code given, a failed removal does not throw out of the destructor.
    fs::remove_all(path_, ec);
    keep_scratch_dir(path_.string(), false);
}

std::string named_store(const Options &options) {
    select_store(options, StoreUse::Change);
    return chosen_store();
}

void on_offline(CLI::App *cmd, Context &ctx, std::function<int()> body) {
    // Parsing only stores the body, to be run later from ctx.offline; ctx is captured by reference
    // and must outlive cmd.
    cmd->callback([&ctx, body] { ctx.offline = body; });
}

}  // namespace vpdctl
