// Which store the tool works on: --dir, else XDFC_DIR, else (for commands
// that only read it) a scratch copy of the sample store that ships with the
// project; and what stands in the way of using it.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "vpdctl.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

const char *vpd_file() { return xvpd_store_file_name(XVPD_FILE_VPD); }

std::string user_name(uid_t uid) {
    struct passwd *pw = ::getpwuid(uid);
    std::string id = "uid " + std::to_string(uid);
    // Without a passwd entry only the number is told: "root (uid 0)", but "uid 1234".
    return pw != nullptr ? std::string(pw->pw_name) + " (" + id + ")" : id;
}

// The tool finds the sample store under its prefix
// (bin/../share/ubnvpdm/sample); the build tree has a copy in the same place
// (tools/../share/ubnvpdm/sample).  No path of the build machine is kept.
fs::path installed_sample_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // From /usr/bin/vpdctl this gives /usr/share/ubnvpdm/sample. The empty path returned on
    // failure makes scratch_copy report that there is no sample.
    return exe.parent_path().parent_path() / "share" / "ubnvpdm" / "sample";
}

fs::path sample_dir() {
    if (const char *env = std::getenv("VPDCTL_SAMPLE_DIR"); env && *env) return env;
    return installed_sample_dir();
}

fs::path scratch_copy() {
    fs::path sample = sample_dir();
    if (sample.empty() || !fs::is_directory(sample))
        throw std::runtime_error("no store given (--dir or XDFC_DIR) and no sample store found");
    fs::path scratch = make_scratch_dir("vpdctl-sample");
    for (const auto &entry : fs::directory_iterator(sample)) {
        fs::path copy = scratch / entry.path().filename();
        std::error_code ec;
        fs::copy_file(entry.path(), copy, ec);
        if (!ec) fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
        if (ec) {
            // A copy that failed (a full TMPDIR) leaves nothing behind.
            std::error_code ignored;
            fs::remove_all(scratch, ignored);
            keep_scratch_dir(scratch.string(), false);
            throw StoreError(kExitHard, "copying the sample store into " + scratch.string() + " (TMPDIR) failed: " +
                                            ec.message());
        }
    }
    return scratch;
}

// The scratch copy lasts as long as the run.
std::string &scratch_path() {
    static std::string path;
    return path;
}

void remove_scratch_copy() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing, which in an exit handler would end
    // the program through std::terminate.
    if (!scratch_path().empty()) fs::remove_all(scratch_path(), ec);
}

std::string owner_and_mode(const fs::path &path) {
    struct stat st {};
    // With no answer from stat the caller's message simply ends without owner and mode.
    if (::stat(path.c_str(), &st) != 0) return "";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    return " (owner " + user_name(st.st_uid) + ", mode " + mode + ")";
}

// Throws the error of a directory or file the library could not use: on a
// read-only file system, or without permission.
void check_one(const fs::path &path, int how) {
    if (::access(path.c_str(), how) == 0) return;
    // Saved at once, because the calls that build the message may set errno anew.
    int err = errno;
    if (err == ENOENT) return;  // the library makes it or reports it
    if (err == EROFS)
        throw StoreError(kExitReadOnly, "the store " + path.parent_path().string() +
                                            " is on a read-only file system (" + std::strerror(err) +
                                            "): the library opens its files for writing");
    throw StoreError(kExitFileAccess, path.string() + ": " + std::strerror(err) + owner_and_mode(path));
}

void check_access(const fs::path &dir, bool changes) {
    // Naming the directory as dir/. makes parent_path() in check_one yield the store itself, as it
    // does for the files. A change also needs write permission here, since a rewrite puts a copy
    // beside the file.
    if (changes) check_one(dir / ".", W_OK | X_OK);
    else check_one(dir / ".", X_OK);
    // Every call opens the files it needs for reading and writing.
    for (int32_t id : {XVPD_FILE_VPD, XVPD_FILE_CONFIG, XVPD_FILE_PROFILE})
        check_one(dir / xvpd_store_file_name(id), R_OK | W_OK);
    // Asked apart from access(), which can pass on a read-only mount: a run that only displays
    // tests the directory for search alone, and missing files are let through.
    struct statvfs fs_info {};
    if (::statvfs(dir.c_str(), &fs_info) == 0 && (fs_info.f_flag & ST_RDONLY) != 0)
        throw StoreError(kExitReadOnly, "the store " + dir.string() + " is on a read-only file system (" +
                                            std::strerror(EROFS) + "): the library opens its files for writing");
}

// What the operating system said of the last call's failure
// (xvpd_last_errno): a full disk, a read-only file system, or a file the
// library may not use, which the access check then names.
void explain_system_error(const fs::path &dir, bool changes) {
    const int err = xvpd_last_errno();
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        throw StoreError(kExitDiskFull, "the file system of " + dir.string() + " is full (" + std::strerror(err) +
                                            "): make room and run the command again");
    case EROFS:
        throw StoreError(kExitReadOnly, "the store " + dir.string() + " is on a read-only file system (" +
                                            std::strerror(err) + "): the library opens its files for writing");
    case EACCES:
    case EPERM:
        check_access(dir, changes);
        throw StoreError(kExitFileAccess,
                         "permission denied on a file of the store " + dir.string() + " (" + std::strerror(err) + ")");
    default: break;
    }
}

}  // namespace

std::optional<StoreError> lock_failure_cause() {
    XVPD_LOCK_HOLDER state{};
    if (xvpd_store_lock_holder(&state) != XVPD_STORE_OK) return std::nullopt;
    char key[16];
    std::snprintf(key, sizeof key, "0x%08x", static_cast<uint32_t>(XVPD_LOCK_KEY));
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", state.mode);
    if (state.exists && !state.usable)
        return StoreError(kExitLockAccess, std::string("permission denied on the lock (semaphore key ") + key +
                                              ", owner " + user_name(state.owner_uid) + ", mode " + mode +
                                              "): run as a user the lock's mode admits");
    if (state.held)
        return StoreError(kExitLocked, std::string("the store could not be locked: the lock (semaphore key ") +
                                           key + ") is held by pid " + std::to_string(state.holder_pid));
    return std::nullopt;
}

namespace {

void explain_lock_failure() {
    if (std::optional<StoreError> cause = lock_failure_cause()) throw *cause;
}

}  // namespace

namespace {

// The store of this run, once chosen: the library is aimed at it through
// store handles on it (chosen_store), never through the environment.
std::string &chosen() {
    static std::string dir;
    return dir;
}

}  // namespace

void select_store(const Options &options, StoreUse use) {
    if (!options.dir.empty()) {
        chosen() = options.dir;
        return;
    }
    const bool on_sample = !scratch_path().empty() && chosen() == scratch_path();
    const char *env = std::getenv("XDFC_DIR");
    if (env != nullptr && *env != '\0') {
        chosen() = env;
        return;
    }
    if (use != StoreUse::Display)
        throw StoreError(kExitUsage,
                         std::string(use == StoreUse::Change
                                         ? "this command changes the store"
                                         : "the result of this command (a backup, an export, a check, a "
                                           "repair, a dry run) is about one store") +
                             ", and no store is named: give --dir DIR or set XDFC_DIR (only the commands "
                             "that display may use the sample store; to try it, copy the sample store: cp -r "
                             "data/sample DIR; a new store: vpdctl init DIR --location LOCATION)");
    if (on_sample) return;  // a second call of the same run
    fs::path scratch = scratch_copy();
    scratch_path() = scratch.string();
    std::atexit(remove_scratch_copy);
    chosen() = scratch.string();
    std::fprintf(stderr, "vpdctl: working on a scratch copy of the sample store in %s (removed at exit)\n",
                 scratch.c_str());
}

const std::string &chosen_store() {
    if (chosen().empty()) {
        const char *env = std::getenv("XDFC_DIR");
        chosen() = env != nullptr && *env != '\0' ? env : ".";
    }
    return chosen();
}

XVPD_STORE *library_store() {
    static XVPD_STORE *store = nullptr;
    static std::string dir;
    if (store != nullptr && dir == chosen_store()) return store;
    xvpd_store_close(store);
    store = nullptr;
    dir = chosen_store();
    if (xvpd_store_open(dir.c_str(), nullptr, &store) != XVPD_STORE_OK)
        throw StoreError(kExitHard, "cannot open a handle on the store " + dir);
    return store;
}

bool store_named(const Options &options) {
    if (!options.dir.empty()) return true;
    const char *env = std::getenv("XDFC_DIR");
    return env != nullptr && *env != '\0' && (scratch_path().empty() || scratch_path() != env);
}

std::string store_dir(const Options &options, StoreUse use) {
    select_store(options, use);
    return chosen_store();
}

std::string store_log_path(const std::string &dir) {
    std::vector<char> path(4096);
    if (xvpd_store_log_path(dir.c_str(), path.data(), static_cast<uint32_t>(path.size())) != XVPD_STORE_OK)
        throw StoreError(kExitHard, "the microcode log's path for " + dir + " is longer than " +
                                        std::to_string(path.size() - 1) + " bytes");
    return path.data();
}

bool vpd_file_gone() {
    fs::path dir = chosen_store();
    std::error_code ec;
    return fs::is_directory(dir, ec) && !fs::exists(dir / vpd_file(), ec) && !ec;
}

bool store_writable(const fs::path &dir) {
    struct statvfs fs_info {};
    if (::statvfs(dir.c_str(), &fs_info) == 0 && (fs_info.f_flag & ST_RDONLY) != 0) return false;
    for (int32_t id : {XVPD_FILE_VPD, XVPD_FILE_CONFIG, XVPD_FILE_PROFILE}) {
        fs::path file = dir / xvpd_store_file_name(id);
        if (::access(file.c_str(), W_OK) != 0 && errno != ENOENT) return false;
    }
    return true;
}

bool store_without_records(const fs::path &dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec) && !fs::exists(dir / vpd_file(), ec) &&
           fs::is_regular_file(dir / xvpd_store_file_name(XVPD_FILE_CONFIG), ec);
}

// Looks at the directory itself to pick the message, so callers pass only the path and throw what
// they get.
StoreError no_store(const fs::path &dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return StoreError(kExitNoStore, "the store directory " + dir.string() +
                                            " does not exist: make a store there with 'vpdctl init " +
                                            dir.string() + " --location LOCATION', or copy the sample "
                                            "store (cp -r data/sample " + dir.string() + ")");
    return StoreError(kExitNoStore, dir.string() + " holds no " + vpd_file() + ": 'vpdctl --dir " + dir.string() +
                                        " repair' puts a backup or the reserve copy in its place; 'vpdctl "
                                        "set LOCATION ...' adds a first record to a store whose records were "
                                        "all deleted; 'vpdctl init DIR' makes a new store; or copy the sample "
                                        "store (cp -r data/sample DIR)");
}

void require_store_dir(const fs::path &dir) {
    std::error_code ec;
    // A path to a plain file, or one that cannot be examined, is refused too.
    if (!fs::is_directory(dir, ec)) throw no_store(dir);
}

void check_store(const Chain &chain) {
    fs::path dir = chosen_store();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw no_store(dir);
    if (chain.needs_vpd_file() && !fs::exists(dir / vpd_file(), ec)) throw no_store(dir);
    check_access(dir, chain.changes_store());
}

bool explain_failure(const Chain &chain, int &exit_code) {
    fs::path dir = chosen_store();
    try {
        if (exit_code == kExitLocked) explain_lock_failure();
        if (exit_code == kExitHard) explain_system_error(dir, chain.changes_store());
    } catch (const StoreError &e) {
        std::cerr << "vpdctl: " << e.what() << '\n';
        exit_code = e.exit_code;
        return true;
    }
    return false;
}

}  // namespace vpdctl
