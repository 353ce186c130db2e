// The store's files as the commands that copy, restore and repair them see
// them: the console's lock, files replaced whole through a synced temporary
// and a rename, and the intent record of an interrupted rebuild.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "offline.h"
#include "vpdctl.h"

namespace vpdctl {

// A failure of a file of the store or of a backup: exit 3, or, given the
// system's error number, 6 on a read-only file system, 7 without
// permission, 9 on a full disk.
StoreError file_error(const std::string &message, int err = 0);
// A command used the wrong way: exit 2.
StoreError usage_error(const std::string &message);

// The console's lock, the one every call of the library takes: the
// semaphore service's semaphore of the library's key, held for the life of
// the object.
class StoreLock {
public:
    // Waits as a call of the library waits (--timeout caps it; a wait of
    // more than a second is told); throws StoreError (exit 4) on failure.
    // SIGINT, SIGTERM and SIGHUP wait until the lock is given back.
    explicit StoreLock(const Options &options);
    ~StoreLock();
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
private:
    void *handle_ = nullptr;
};

// The data files a backup holds, in the order they are copied.
inline const std::vector<std::string> kDataFiles = {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat",
                                                    "ubnvpdf.dat"};
inline constexpr const char kTempFile[] = "tempvpd.dat";
inline constexpr const char kIntentFile[] = "ubnvpdj.dat";

// Replaces dir/name by `bytes`: written to dir/name.new, synced, renamed
// over the file, and the directory synced.  A failure leaves the file as it
// was.  Fault injection: "vpdctl_write@name" fails the write of the
// temporary, "vpdctl_rename@name" the rename.
void replace_file(const std::filesystem::path &dir, const std::string &name, const std::vector<uint8_t> &bytes);

// The same with the contents of `source`, read in pieces.  Returns the
// FNV-1a hash of the bytes copied.  `durable` false: nothing is synced (a
// scratch copy).
uint64_t copy_into(const std::filesystem::path &source, const std::filesystem::path &dir, const std::string &name,
                   bool durable = true);

// Steps of a restore: the synced temporary first, the rename later.
void write_temporary(const std::filesystem::path &dir, const std::string &name, const std::vector<uint8_t> &bytes);
void rename_temporary(const std::filesystem::path &dir, const std::string &name);
void discard_temporary(const std::filesystem::path &dir, const std::string &name);

// Removes dir/name when it exists and syncs the directory.
void remove_file(const std::filesystem::path &dir, const std::string &name);
// Makes the directory's new, renamed and removed entries durable.
void sync_dir(const std::filesystem::path &dir);

// FNV-1a, 64 bits, continued from `hash`.
inline constexpr uint64_t kFnvStart = 0xcbf29ce484222325ULL;
uint64_t fnv1a(const uint8_t *bytes, std::size_t length, uint64_t hash = kFnvStart);

// The intent record of a rebuild, "ubnvpdj.dat", read as the library reads
// it: the line "UBNVPDJ 1 ubnvpd.dat tempvpd.dat <bytes>\n" names a backup
// of <bytes> bytes (whole records); while "tempvpd.dat" is of that size it
// is the whole backup of the old "ubnvpd.dat", otherwise it is scratch,
// never restored from.  A start of that line is what a rebuild left while
// it wrote it (no backup); a file of that name with other contents is no
// intent record and is left alone.
struct IntentRecord {
    bool present = false;     // an intent record, whole or begun
    bool valid = false;       // it names a backup, and tempvpd.dat is of its size
    uint64_t bytes = 0;       // the size it names
    std::string why;          // why it is not valid
};
IntentRecord read_intent(const std::filesystem::path &dir);
// A valid intent record beside a "ubnvpd.dat" that is absent, empty or not
// whole records: the library restores the backup, and so does repair.  Beside
// a whole "ubnvpd.dat" the record is stale.
bool interrupted_rebuild(const std::filesystem::path &dir);

// One data file copied out of the store.
struct CopiedFile {
    std::string name;
    uint64_t size = 0;
    uint64_t hash = 0;
};
// Copies the data files that exist in `store` into `dest` (each one whole
// and synced), under the console's lock, so that they form one consistent
// set.  A store without "ubnvpd.dat" is refused.
std::vector<CopiedFile> copy_data_files(const Options &options, const std::filesystem::path &store,
                                        const std::filesystem::path &dest, bool durable = true);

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

// A problem that makes a file unfit to be put in place as a store file.
bool makes_unusable(const Problem &p);

// What check finds in a store beyond its files' own problems: an intent
// record ("intent_record" when it holds, else "stale_intent_record"), a
// leftover "tempvpd.dat" that no intent record names ("leftover_temp"), and
// the temporary NAME.new of a vpdctl command that did not finish
// ("leftover_new"), and a reserve copy that differs from "ubnvpd.dat" while
// both are sound ("reserve_differs").
std::vector<Problem> store_findings(const std::filesystem::path &dir);

// A changing command names its store: --dir or XDFC_DIR, never a default
// (else StoreError, exit 2).
std::string named_store(const Options &options);

// Makes `body` the action of an offline command.
void on_offline(CLI::App *cmd, Context &ctx, std::function<int()> body);

}  // namespace vpdctl
