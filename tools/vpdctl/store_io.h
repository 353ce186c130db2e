// The store as the commands that check, repair, copy, restore, import and
// export it see it: a client of the library's store interface
// (xvpd_store.h), which owns every rule of the store's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "offline.h"
#include "vpdctl.h"
#include "xvpd_store.h"

namespace vpdctl {

// The exit class of a failure of the system: access, a read-only file
// system and a full disk have their own (vpdctl(1)).
int exit_for_errno(int err);
// A failure of a file of the store or of a backup: exit 3, or, given the
// system's error number, 6 on a read-only file system, 7 without
// permission, 9 on a full disk.
StoreError file_error(const std::string &message, int err = 0);
// A command used the wrong way: exit 2.
StoreError usage_error(const std::string &message);

// A handle of the store interface on a directory.
class Store {
public:
    Store(const Options &options, const std::string &dir);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    XVPD_STORE *get() const { return store_; }
    const std::string &dir() const { return dir_; }
    // Runs an operation of the store interface.  `changes` true: under the
    // tool's own hold of the lock (the one a StoreLock holds, else one taken
    // for the operation alone), so that SIGINT, SIGTERM and SIGHUP end the
    // tool at once while it waits for the lock and wait for the outcome from
    // the moment it is had; --timeout caps the wait, a wait of more than a
    // second is told.  Returns its result.  `changes` false: the operation
    // only looks (a check, a dry run), takes the lock as it does, and a
    // signal after it still ends the tool at once.
    int32_t run(const std::function<int32_t(XVPD_STORE *)> &operation, bool changes = true) const;
    // The same, throwing the failure as a StoreError (see failure()).
    void must(const std::function<int32_t(XVPD_STORE *)> &operation, int refused_exit = kExitHard,
              bool changes = true) const;
    void look(const std::function<int32_t(XVPD_STORE *)> &operation) const { must(operation, kExitHard, false); }
    // A failed result as the exit it ends in: 4 when the lock could not be
    // had, 5 for no store, `refused_exit` when the store or the input is
    // not fit, else by the system's error (file_error).
    StoreError failure(int32_t result, int refused_exit = kExitHard) const;
    // Takes and gives back the handle's hold of the lock (StoreLock);
    // `changes` as for run().
    int32_t hold(bool changes = true) const;
    void release() const;
private:
    const Options &options_;
    std::string dir_;
    XVPD_STORE *store_ = nullptr;
    mutable bool held_ = false;
};

// The console lock held on a handle for the life of the object, so that
// what a command shows and what it then changes form one step.  `changes`
// false: the hold serves only to read (a copy for a preview), and a signal
// during it still ends the tool at once.
class StoreLock {
public:
    explicit StoreLock(const Store &store, bool changes = true);
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
private:
    const Store &store_;
};

// A handle on a store that holds the console lock from its making to its
// end: what the tool reads under it and the chain it then sends
// (xvpd_store_mgr) form one step, with no other call between.
struct HeldStore {
    HeldStore(const Options &options, const std::string &dir) : store(options, dir), lock(store) {}
    // Sends the chain under the hold, as call_library sends it.
    int32_t call(XVPD_STRUCT *head) const {
        return store.run([head](XVPD_STORE *s) { return xvpd_store_mgr(s, head); });
    }
    Store store;
    StoreLock lock;
};

// The library's words for its operations (a repair, a restore, ...) in a
// message of it, put as the tool's commands; library_message: the handle's
// last failure so put.
std::string in_tool_words(std::string text);
std::string library_message(const XVPD_STORE *store);

// A finding of the store interface as the tool shows it.
Problem problem_of(const XVPD_STORE_FINDING &finding);
// Gathers findings (XVPD_STORE_FINDING_FN; context: std::vector<Problem>).
int gather_problem(const XVPD_STORE_FINDING *finding, void *context);

// The name of data file `id` (XVPD_FILE_...).
std::string file_name(int32_t id);
// The store's data files, in the library's order (what a backup holds).
std::vector<std::string> data_file_names();

// A hash as the backup list writes it: 16 hexadecimal digits.
std::string hash_text(uint64_t hash);

// A directory of its own under the system's temporary directory (mode
// 0700), removed with everything in it when the object goes, or when a
// signal ends the tool; see make_scratch_dir.
class ScratchDir {
public:
    explicit ScratchDir(const char *purpose = "vpdctl");
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
private:
    std::filesystem::path path_;
};

// A changing command names its store: --dir or XDFC_DIR, never a default
// (else StoreError, exit 2).
std::string named_store(const Options &options);

// Makes `body` the action of an offline command.
void on_offline(CLI::App *cmd, Context &ctx, std::function<int()> body);

}  // namespace vpdctl
