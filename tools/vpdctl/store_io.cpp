#include "store_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>

#include "xsem.h"
#if UBNVPDM_FAULT_INJECTION
#include "xplat_faults.h"
#endif

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

// The library's longest wait for the lock (microseconds).
constexpr int32_t kLockWait = 300000000;
constexpr std::size_t kChunk = 64 * 1024;

StoreError system_error(const std::string &what, const fs::path &path) {
    int err = errno;
    return file_error(what + " " + path.string() + ": " + std::strerror(err), err);
}

bool sync_on() {
    const char *value = std::getenv("XDFC_SYNC");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

// The fault points of a test build ("vpdctl_write", "vpdctl_rename"); none
// in a build without fault injection.
void check_fault(const char *op, const std::string &name, const fs::path &path) {
#if UBNVPDM_FAULT_INJECTION
    int32_t rc = 0;
    if (xplat_fault_hit(op, name.c_str(), &rc) != 0)
        throw file_error(std::string(op == std::string("vpdctl_rename") ? "cannot rename over " : "cannot write ") +
                         path.string() + ": injected fault " + std::to_string(rc));
#else
    (void)op, (void)name, (void)path;
#endif
}

// A sync of `name` (a file, or the directory after its rename) is made
// unless syncing is off, or a test build's "vpdctl_sync" step says to skip
// it ("nosync") or to fail it.
bool sync_wanted(const std::string &name, const fs::path &path) {
    if (!sync_on()) return false;
#if UBNVPDM_FAULT_INJECTION
    int32_t rc = 0;
    int step = xplat_fault_step("vpdctl_sync", name.c_str(), &rc);
    if (step == 1) throw file_error("cannot sync " + path.string() + ": injected fault " + std::to_string(rc));
    return step != 2;
#else
    (void)name, (void)path;
    return true;
#endif
}

fs::path temporary_of(const fs::path &dir, const std::string &name) { return dir / (name + ".new"); }

// An open file that is closed on every path.
class Fd {
public:
    Fd(const fs::path &path, int flags, mode_t mode = 0) : fd_(::open(path.c_str(), flags | O_CLOEXEC, mode)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }
private:
    int fd_;
};

bool write_all(int fd, const uint8_t *data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The mode of the file the temporary replaces, else 0644.
mode_t mode_for(const fs::path &target) {
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
}

// Writes the temporary of dir/name with what `fill` writes to its
// descriptor, syncs and closes it; removes it again on failure.
void write_temporary_with(const fs::path &dir, const std::string &name,
                          const std::function<bool(int fd)> &fill, bool durable = true) {
    fs::path temp = temporary_of(dir, name);
    // A scratch copy (not durable) is for its owner's eyes only.
    Fd fd(temp, O_WRONLY | O_CREAT | O_TRUNC, durable ? mode_for(dir / name) : 0600);
    if (fd.get() < 0) throw system_error("cannot create", temp);
    try {
        check_fault("vpdctl_write", name, temp);
        if (!fill(fd.get())) throw system_error("cannot write", temp);
        if (durable && sync_wanted(name, temp) && ::fsync(fd.get()) != 0) throw system_error("cannot sync", temp);
        if (!fd.close()) throw system_error("cannot close", temp);
    } catch (const StoreError &) {
        ::unlink(temp.c_str());
        throw;
    }
}

std::string lock_failure(int32_t ret_code) {
    if (ret_code != XSEM_RC_TIMEOUT) return "ret_code " + std::to_string(ret_code);
    XSEM_LOCK_STATE state{};
    int32_t rc = 0;
    if (xsem_queryLock(kLockKey, &state, &rc) == 0 && state.held)
        return "the wait ran out (held by pid " + std::to_string(state.holder_pid) + ")";
    return "the wait ran out";
}

}  // namespace

StoreLock::StoreLock(const Options &options) {
    int32_t ret_code = 0;
    if (xsem_getSemaphoreHandle(&handle_, kLockKey, &ret_code) != 0) {
        act_on_deferred_signals();
        throw StoreError(kExitLocked, "cannot get the console lock (semaphore key 0x96728014): ret_code " +
                                          std::to_string(ret_code));
    }
    int32_t rc = under_watch(options, [&] { return xsem_lockSemaphore(handle_, kLockWait, &ret_code); });
    if (rc != 0) {
        int32_t ignored = 0;
        xsem_freeSemaphoreHandle(handle_, &ignored);
        act_on_deferred_signals();
        throw StoreError(kExitLocked, "the store could not be locked (semaphore key 0x96728014): " +
                                          lock_failure(ret_code));
    }
}

StoreLock::~StoreLock() {
    int32_t ret_code = 0;
    if (xsem_unlockSemaphore(handle_, &ret_code) != 0)
        std::cerr << "vpdctl: releasing the console lock failed: ret_code " << ret_code << '\n';
    xsem_freeSemaphoreHandle(handle_, &ret_code);
    // A signal taken while the lock was held acts once the outcome is told.
}

uint64_t fnv1a(const uint8_t *bytes, std::size_t length, uint64_t hash) {
    for (std::size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

void sync_dir(const fs::path &dir) {
    if (!sync_wanted(".", dir)) return;
    Fd fd(dir, O_RDONLY | O_DIRECTORY);
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw system_error("cannot sync the directory", dir);
}

void write_temporary(const fs::path &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    write_temporary_with(dir, name, [&bytes](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

void rename_temporary(const fs::path &dir, const std::string &name) {
    fs::path temp = temporary_of(dir, name), target = dir / name;
    try {
        check_fault("vpdctl_rename", name, target);
    } catch (const StoreError &) {
        ::unlink(temp.c_str());
        throw;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        StoreError failure = system_error("cannot rename over", target);
        ::unlink(temp.c_str());
        throw failure;
    }
}

void discard_temporary(const fs::path &dir, const std::string &name) {
    ::unlink(temporary_of(dir, name).c_str());
}

void replace_file(const fs::path &dir, const std::string &name, const std::vector<uint8_t> &bytes) {
    write_temporary(dir, name, bytes);
    rename_temporary(dir, name);
    sync_dir(dir);
}

uint64_t copy_into(const fs::path &source, const fs::path &dir, const std::string &name, bool durable) {
    Fd in(source, O_RDONLY);
    if (in.get() < 0) throw system_error("cannot open", source);
    uint64_t hash = kFnvStart;
    write_temporary_with(dir, name, [&](int out) {
        std::vector<uint8_t> chunk(kChunk);
        for (;;) {
            ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw system_error("cannot read", source);
            if (n == 0) return true;
            hash = fnv1a(chunk.data(), static_cast<std::size_t>(n), hash);
            if (!write_all(out, chunk.data(), static_cast<std::size_t>(n))) return false;
        }
    }, durable);
    rename_temporary(dir, name);
    if (durable) sync_dir(dir);
    return hash;
}

void remove_file(const fs::path &dir, const std::string &name) {
    fs::path path = dir / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw system_error("cannot remove", path);
    sync_dir(dir);
}

namespace {

constexpr const char kIntentPrefix[] = "UBNVPDJ 1 ubnvpd.dat tempvpd.dat ";
constexpr std::size_t kLongestIntent = 64;

// The size the line names: exactly the line a rebuild writes, for a backup
// of whole records.
std::optional<uint64_t> backup_size_of(const std::string &text) {
    const std::string prefix = kIntentPrefix;
    if (text.size() <= prefix.size() + 1 || text.compare(0, prefix.size(), prefix) != 0 || text.back() != '\n')
        return std::nullopt;
    std::string digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    uint64_t bytes = std::stoull(digits);
    if (bytes == 0 || bytes > UINT32_MAX || bytes % 129 != 0) return std::nullopt;
    return bytes;
}

// What a rebuild may leave while it writes the line: its start, digits, a
// final newline.
bool left_by_a_rebuild(const std::string &text) {
    const std::string prefix = kIntentPrefix;
    std::size_t head = std::min(text.size(), prefix.size());
    if (text.compare(0, head, prefix, 0, head) != 0) return false;
    for (std::size_t i = head; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])) && !(text[i] == '\n' && i + 1 == text.size()))
            return false;
    return true;
}

}  // namespace

IntentRecord read_intent(const fs::path &dir) {
    IntentRecord intent;
    std::error_code ec;
    uintmax_t length = fs::file_size(dir / kIntentFile, ec);
    if (ec || length > kLongestIntent) return intent;  // none, or a file no rebuild wrote
    std::ifstream in(dir / kIntentFile, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<uint64_t> bytes = backup_size_of(text);
    if (!bytes && !left_by_a_rebuild(text)) return intent;
    intent.present = true;
    if (!bytes) {
        intent.why = "it names no backup";
        return intent;
    }
    intent.bytes = *bytes;
    uintmax_t size = fs::file_size(dir / kTempFile, ec);
    if (ec) intent.why = "tempvpd.dat does not exist";
    else if (size != intent.bytes)
        intent.why = "tempvpd.dat is " + std::to_string(size) + " bytes, not the " + std::to_string(intent.bytes) +
                     " it names";
    else intent.valid = true;
    return intent;
}

bool interrupted_rebuild(const fs::path &dir) {
    if (!read_intent(dir).valid) return false;
    std::error_code ec;
    uintmax_t size = fs::file_size(dir / "ubnvpd.dat", ec);
    return ec || size == 0 || size % 129 > 1;
}

std::vector<CopiedFile> copy_data_files(const Options &options, const fs::path &store, const fs::path &dest,
                                        bool durable) {
    std::vector<CopiedFile> copied;
    StoreLock lock(options);
    std::error_code ec;
    if (!fs::exists(store / "ubnvpd.dat", ec))
        throw StoreError(kExitNoStore, store.string() + " holds no ubnvpd.dat: not a store ('vpdctl --dir " +
                                           store.string() + " repair' shows what is there)");
    for (const std::string &name : kDataFiles) {
        if (!fs::exists(store / name, ec)) continue;
        CopiedFile file{name, 0, copy_into(store / name, dest, name, durable)};
        file.size = fs::file_size(dest / name);
        copied.push_back(file);
    }
    return copied;
}

ScratchDir::ScratchDir(const char *purpose) : path_(make_scratch_dir(purpose)) {}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    keep_scratch_dir(path_.string(), false);
}

bool makes_unusable(const Problem &p) {
    return p.kind == "unreadable" || p.kind == "empty" || p.kind == "partial_record" || p.kind == "end_mark" ||
           p.kind == "line_end" || p.kind == "wrong_size";
}

namespace {

// The file's bytes when it can be read and has no problem of its own.
std::optional<std::vector<uint8_t>> sound_vpd_file(const fs::path &dir, const std::string &name) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!read_bytes(dir / name, bytes, error) || !problems_of(name, FileKind::Vpd, bytes).empty()) return std::nullopt;
    return bytes;
}

std::optional<Problem> reserve_difference(const fs::path &dir) {
    auto live = sound_vpd_file(dir, "ubnvpd.dat"), reserve = sound_vpd_file(dir, "ubnvpdf.dat");
    if (!live || !reserve || *live == *reserve) return std::nullopt;
    std::size_t at = 0;
    while (at < live->size() && at < reserve->size() && (*live)[at] == (*reserve)[at]) ++at;
    return Problem{"ubnvpdf.dat", "reserve_differs", -1, static_cast<int64_t>(at), "",
                   "the reserve copy (" + std::to_string(reserve->size() / 129) + " records) differs from ubnvpd.dat (" +
                       std::to_string(live->size() / 129) + " records) from this offset on; 'vpdctl reserve' "
                       "refreshes it"};
}

}  // namespace

std::vector<Problem> store_findings(const fs::path &dir) {
    std::vector<Problem> out;
    IntentRecord intent = read_intent(dir);
    bool restores = interrupted_rebuild(dir);
    if (restores)
        out.push_back({kIntentFile, "intent_record", -1, -1, "",
                       "the intent record of an interrupted rebuild: ubnvpd.dat is not whole and tempvpd.dat "
                       "holds the whole backup of it (" + std::to_string(intent.bytes) + " bytes); 'vpdctl "
                       "repair' restores it"});
    else if (intent.present)
        out.push_back({kIntentFile, "stale_intent_record", -1, -1, "",
                       "an intent record that does not hold (" + (intent.valid ? "ubnvpd.dat is whole" : intent.why) +
                           "): tempvpd.dat is no backup to restore from"});
    std::error_code ec;
    if (!restores && fs::exists(dir / kTempFile, ec))
        out.push_back({kTempFile, "leftover_temp", -1, -1, "",
                       "left by a rewrite that did not finish: scratch that no intent record names, never restored "
                       "from"});
    for (const std::string &name : kDataFiles)
        if (fs::exists(temporary_of(dir, name), ec))
            out.push_back({name + ".new", "leftover_new", -1, -1, "",
                           "the temporary of a vpdctl command that did not finish (restore, import, repair, "
                           "reserve): never used in place of " + name});
    if (auto differs = reserve_difference(dir)) out.push_back(*differs);
    return out;
}

StoreError file_error(const std::string &message, int err) {
    switch (err) {
    case EROFS: return StoreError(kExitReadOnly, message + " (the file system is read-only)");
    case EACCES:
    case EPERM: return StoreError(kExitFileAccess, message);
    case ENOSPC:
    case EDQUOT: return StoreError(kExitDiskFull, message + " (make room and run the command again)");
    default: return StoreError(kExitHard, message);
    }
}

StoreError usage_error(const std::string &message) { return StoreError(kExitUsage, message); }

std::string named_store(const Options &options) {
    select_store(options, StoreUse::Change);
    return std::getenv("XDFC_DIR");
}

void on_offline(CLI::App *cmd, Context &ctx, std::function<int()> body) {
    cmd->callback([&ctx, body] { ctx.offline = body; });
}

}  // namespace vpdctl
