// File service: the copy, which replaces its destination atomically.  The
// copy is written into a temporary file next to the destination, synced, and
// renamed over the destination; the directory is synced after the rename.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fault_points.h"
#include "file_service_internal.h"
#include "xdfc.h"
#include "xplat_internal.h"

namespace {

using xplat::fail_system;
using xplat::succeed;

constexpr size_t kCopyChunk = 64 * 1024;
constexpr size_t kMaxTempName = 255;
// The temporaries of earlier versions of the copy, ".xdfc-copy-<pid>-XXXXXX":
// those of processes that no longer live are still removed.
constexpr char kCopyPrefix[] = ".xdfc-copy-";

// The first `bytes` of `from` written to `to`, both at their start, inside
// the kernel: shared extents where the file system can clone them (two
// files still, each changed alone), else an in-kernel copy, else through a
// buffer.
bool copy_bytes(int from, int to, uint64_t bytes, uint64_t file_size) {
    if (bytes == 0) return true;
    if (bytes == file_size && ioctl(to, FICLONE, from) == 0) return true;
    uint64_t done = 0;
    while (done < bytes) {
        ssize_t n = copy_file_range(from, nullptr, to, nullptr, bytes - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    if (done == bytes) return true;
    if (done != 0) return false;  // failed half way: not started again
    std::vector<char> buffer(kCopyChunk);
    while (done < bytes) {
        size_t want = bytes - done < kCopyChunk ? static_cast<size_t>(bytes - done) : kCopyChunk;
        ssize_t n = read(from, buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !xplat::write_all(to, buffer.data(), static_cast<size_t>(n))) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// The chunks of the copy that are written: all of them, or those before the
// one at which a fault injected into "xdfc_file_copy.write" (counted once
// for each 64 KiB chunk) fails the copy.
uint64_t chunks_allowed(uint64_t chunks, const char *const *names, int32_t *ret_code, bool *injected_fault) {
    for (uint64_t k = 0; k < chunks; ++k) {
        if (xplat::fault_hit_files("xdfc_file_copy.write", names, 2, ret_code)) {
            *injected_fault = true;
            return k;
        }
    }
    return chunks;
}

// Copies every byte of `from` (of `file_size` bytes) to `to`.
bool copy_contents(int from, int to, uint64_t file_size, const char *const *names, int32_t *ret_code) {
    bool injected_fault = false;
    uint64_t allowed = chunks_allowed((file_size + kCopyChunk - 1) / kCopyChunk, names, ret_code, &injected_fault);
    uint64_t bytes = allowed * kCopyChunk < file_size ? allowed * kCopyChunk : file_size;
    if (!copy_bytes(from, to, bytes, file_size)) {
        *ret_code = XDFC_RC_IO;
        return false;
    }
    return !injected_fault;
}

// Earlier versions named the copy's temporary ".xdfc-copy-<pid>-XXXXXX".  One
// whose process no longer exists was left by a copy that was killed before
// its rename: it is removed.  Those of live processes (this one included) and
// names of any other form are left alone.
void remove_stale_copies() {
    const std::string dir = xplat::service_dir();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    const size_t prefix = std::strlen(kCopyPrefix);
    while (dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, kCopyPrefix, prefix) != 0) continue;
        char *end = nullptr;
        errno = 0;
        long pid = std::strtol(e->d_name + prefix, &end, 10);
        if (errno != 0 || end == e->d_name + prefix || *end != '-' || pid <= 0 || pid == getpid()) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

// Writes the copy into a temporary file next to the destination and renames
// it over the destination once it is complete and on disk.
int32_t copy_atomically(const char *source, const char *dest, int32_t *ret_code) {
    // O_NONBLOCK: a FIFO or a device as the source is refused at once below
    // instead of holding the caller until a writer comes.
    int from = open(xplat::path_of(source).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (from < 0) return xplat::fail_errno(ret_code);
    struct stat st {};
    bool stated = fstat(from, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        int number = stated ? 0 : errno;  // 0: the source is no file to copy
        close(from);
        return fail_system(ret_code, XDFC_RC_IO, number);
    }
    remove_stale_copies();
    // The one pattern of a temporary: the name it replaces, and ".new".  The
    // copies of one directory are made one at a time (under the console
    // lock), so that no two share one.
    const std::string leaf = std::string(dest) + XDFC_TEMP_SUFFIX;
    if (leaf.size() > kMaxTempName) {
        close(from);
        return fail_system(ret_code, XDFC_RC_BAD_NAME, 0);
    }
    std::string temp = xplat::path_of(leaf.c_str());
    int to = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (to < 0) {
        int number = errno;
        close(from);
        return fail_system(ret_code, XDFC_RC_IO, number);
    }
    const char *names[2] = {source, dest};
    int32_t rc = XDFC_RC_IO;
    bool ok = fchmod(to, st.st_mode & 07777) == 0 &&
              copy_contents(from, to, static_cast<uint64_t>(st.st_size), names, &rc);
    ok = ok && xplat::sync_file(to, names, 2);
    close(from);
    ok = (close(to) == 0) && ok;
    if (ok && xplat::fault_hit_files("xdfc_file_copy.rename", names, 2, &rc)) ok = false;
    ok = ok && rename(temp.c_str(), xplat::path_of(dest).c_str()) == 0;
    if (!ok) {
        int number = rc == XDFC_RC_IO ? errno : 0;  // not for an injected fault
        unlink(temp.c_str());
        return fail_system(ret_code, rc, number);
    }
    if (!xplat::sync_directory(names, 2)) return xplat::fail_io(ret_code);
    return succeed(ret_code);
}

}  // namespace

extern "C" XPLAT_API int32_t xdfc_file_copy(const char *source, const char *dest,
                                            int32_t flags, int32_t *ret_code) {
    (void)flags;  // accepted and not interpreted
    if (!xplat::bare_name(source) || !xplat::bare_name(dest)) return xplat::fail(ret_code, XDFC_RC_BAD_NAME);
    const char *names[2] = {source, dest};
    xplat::ledger_start();
    if (xplat::fault_hit_files("xdfc_file_copy", names, 2, ret_code)) return 1;
    return copy_atomically(source, dest, ret_code);
}
