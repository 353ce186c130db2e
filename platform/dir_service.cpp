// Files of a directory named in each call (xdfc_dir.h), and the one way a
// file is replaced: a synced temporary renamed over it, the directory synced.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fault_points.h"
#include "file_service_internal.h"
#include "xdfc.h"
#include "xdfc_dir.h"
#include "xplat_internal.h"

namespace {

using xplat::fail;
using xplat::fail_system;
using xplat::succeed;

// The temporary of a replace is named after the file it replaces.  Callers
// replace a store's files under the console lock, so that no two writers
// share one.

bool bad_args(const char *dir, const char *name) {
    return dir == nullptr || *dir == '\0' || name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr ||
           std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

std::string path_of(const char *dir, const char *name) { return std::string(dir) + "/" + name; }

// True means that the failure is already stored in `ret_code` and the caller must return 1 at
// once. Callers ask after checking their arguments and before touching a file, because the ledger
// is started here too, whether or not a fault is set.
bool injected(const char *op, const char *name, int32_t *ret_code) {
    xplat::ledger_start();
    int32_t rc = XDFC_RC_INJECTED;
    if (!xplat::fault_hit(op, name, &rc)) return false;
    fail(ret_code, rc);
    return true;
}

// Must directly follow the failed call, since any call in between could change errno.
int32_t fail_io(int32_t *ret_code) {
    int number = errno;
    return fail_system(ret_code, number == ENOENT ? XDFC_RC_NOT_FOUND : XDFC_RC_IO, number);
}

using xplat::write_all;

// The replacement takes over the permission bits of the file it replaces, so the rename does not
// change them. The mask drops the file type: 0100640 gives 0640. A target that cannot be examined,
// such as one not yet written, gives 0644.
mode_t mode_of(const std::string &target) {
    struct stat st {};
    return stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
}

bool sync_directory(const char *dir, const char *name) { return xplat::sync_directory_in(dir, name); }

}  // namespace

extern "C" XPLAT_API int32_t xdfc_dir_size(const char *dir, const char *name, uint64_t *size, int32_t *ret_code) {
    if (bad_args(dir, name) || size == nullptr) return fail(ret_code, XDFC_RC_BAD_NAME);
    if (injected("xdfc_dir_size", name, ret_code)) return 1;
    struct stat st {};
    if (stat(path_of(dir, name).c_str(), &st) != 0) return fail_io(ret_code);
    // stat follows symbolic links, so a link to a regular file is accepted here; xdfc_dir_list
    // skips such a link.
    if (!S_ISREG(st.st_mode)) return fail_system(ret_code, XDFC_RC_IO, EISDIR);
    *size = static_cast<uint64_t>(st.st_size);
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_dir_read_at(const char *dir, const char *name, uint64_t offset, void *buffer,
                                              uint32_t length, uint32_t *got, int32_t *ret_code) {
    if (bad_args(dir, name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    if (got == nullptr || (buffer == nullptr && length != 0)) return fail(ret_code, XDFC_RC_BAD_ARG);
    *got = 0;
    if (injected("xdfc_dir_read_at", name, ret_code)) return 1;
    int fd = open(path_of(dir, name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO: refused, not waited on
    if (fd < 0) return fail_io(ret_code);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int number = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        return fail_system(ret_code, XDFC_RC_IO, number);
    }
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int number = errno;
            close(fd);
            return fail_system(ret_code, XDFC_RC_IO, number);
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    close(fd);
    *got = done;
    return succeed(ret_code);
}

namespace {

constexpr size_t kPiece = 64 * 1024;

// Fills the temporary of dir/name through `fill`, syncs (when asked) and
// closes it; removes it again on failure.
template <typename Fill>
int32_t write_temp_with(const char *dir, const char *name, bool sync, char *temp_name, int32_t *ret_code,
                        Fill fill) {
    temp_name[0] = '\0';
    std::string leaf = std::string(name) + XDFC_TEMP_SUFFIX;
    if (leaf.size() >= XDFC_DIR_TEMP_NAME) return fail(ret_code, XDFC_RC_BAD_NAME);
    std::string temp = path_of(dir, leaf.c_str());
    // A working copy, which no crash must keep, is its owner's alone.
    mode_t mode = sync ? mode_of(path_of(dir, name)) : 0600;
    // Read and write: the power-cut ledger reads what was synced through it.
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fail_io(ret_code);
    errno = 0;
    bool ok = fchmod(fd, mode) == 0 && fill(fd) && (!sync || xplat::sync_file_in(dir, fd, name));
    int number = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(temp.c_str());
        return fail_system(ret_code, XDFC_RC_IO, number != 0 ? number : errno);
    }
    std::snprintf(temp_name, XDFC_DIR_TEMP_NAME, "%s", leaf.c_str());
    return succeed(ret_code);
}

}  // namespace

// The file called `name` is left untouched; on success the caller owns the temporary and must
// rename or remove it. Its data is synced here, before any rename can put it in place.
extern "C" XPLAT_API int32_t xdfc_dir_write_temp(const char *dir, const char *name, const void *bytes,
                                                 uint32_t length, char *temp_name, int32_t *ret_code) {
    if (bad_args(dir, name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    if (temp_name == nullptr || (bytes == nullptr && length != 0)) return fail(ret_code, XDFC_RC_BAD_ARG);
    temp_name[0] = '\0';
    if (injected("xdfc_dir_write_temp", name, ret_code)) return 1;
    return write_temp_with(dir, name, true, temp_name, ret_code,
                           [&](int fd) { return write_all(fd, static_cast<const char *>(bytes), length); });
}

extern "C" XPLAT_API int32_t xdfc_dir_copy_temp(const char *src_dir, const char *src_name, const char *dir,
                                                const char *name, int32_t sync, char *temp_name,
                                                int32_t *ret_code) {
    if (bad_args(src_dir, src_name) || bad_args(dir, name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    if (temp_name == nullptr) return fail(ret_code, XDFC_RC_BAD_ARG);
    temp_name[0] = '\0';
    if (injected("xdfc_dir_copy_temp", name, ret_code)) return 1;
    int from = open(path_of(src_dir, src_name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (from < 0) return fail_io(ret_code);
    struct stat st {};
    if (fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) {  // a FIFO or a device: never read without end
        int number = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(from);
        return fail_system(ret_code, XDFC_RC_IO, number);
    }
    std::string piece(kPiece, '\0');
    int32_t rc = write_temp_with(dir, name, sync != 0, temp_name, ret_code, [&](int fd) {
        for (;;) {
            ssize_t n = read(from, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            if (!write_all(fd, piece.data(), static_cast<size_t>(n))) return false;
        }
    });
    close(from);
    return rc;
}

// The switch is atomic for readers, but lasts through a power cut only after xdfc_dir_sync. Faults
// are matched against the new name.
extern "C" XPLAT_API int32_t xdfc_dir_rename(const char *dir, const char *from, const char *to, int32_t *ret_code) {
    if (bad_args(dir, from) || bad_args(dir, to)) return fail(ret_code, XDFC_RC_BAD_NAME);
    if (injected("xdfc_dir_rename", to, ret_code)) return 1;
    if (rename(path_of(dir, from).c_str(), path_of(dir, to).c_str()) != 0) return fail_io(ret_code);
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_dir_sync(const char *dir, int32_t *ret_code) {
    if (dir == nullptr || *dir == '\0') return fail(ret_code, XDFC_RC_BAD_NAME);
    if (injected("xdfc_dir_sync", nullptr, ret_code)) return 1;
    if (!sync_directory(dir, nullptr)) return fail_io(ret_code);
    return succeed(ret_code);
}

// Readers see either the old file or the whole new one. If the final directory sync fails, the
// call reports failure although the new contents already stand under `name`.
extern "C" XPLAT_API int32_t xdfc_dir_replace(const char *dir, const char *name, const void *bytes, uint32_t length,
                                              int32_t *ret_code) {
    char temp[XDFC_DIR_TEMP_NAME];
    if (xdfc_dir_write_temp(dir, name, bytes, length, temp, ret_code) != 0) return 1;
    if (xdfc_dir_rename(dir, temp, name, ret_code) != 0) {
        // A separate code, so that the caller still gets the reason the rename failed.
        int32_t ignored = 0;
        xdfc_dir_remove(dir, temp, &ignored);
        return 1;
    }
    return xdfc_dir_sync(dir, ret_code);
}

extern "C" XPLAT_API int32_t xdfc_dir_remove(const char *dir, const char *name, int32_t *ret_code) {
    if (bad_args(dir, name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    if (injected("xdfc_dir_remove", name, ret_code)) return 1;
    // A file already gone counts as removed, and the directory is still synced, so repeating the
    // call also settles an earlier unlink.
    if (unlink(path_of(dir, name).c_str()) != 0 && errno != ENOENT) return fail_io(ret_code);
    if (!sync_directory(dir, name)) return fail_io(ret_code);
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_dir_list(const char *dir, int (*each)(const char *name, void *context),
                                           void *context, int32_t *ret_code) {
    if (dir == nullptr || *dir == '\0') return fail(ret_code, XDFC_RC_BAD_NAME);
    if (each == nullptr) return fail(ret_code, XDFC_RC_BAD_ARG);
    if (injected("xdfc_dir_list", nullptr, ret_code)) return 1;
    DIR *d = opendir(dir);
    if (d == nullptr) return fail_io(ret_code);
    while (dirent *e = readdir(d)) {
        struct stat st {};
        // Links, subdirectories and entries that vanished since readdir are passed over;
        // temporaries left in the directory are listed.
        if (lstat(path_of(dir, e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A nonzero answer ends the listing early, still as a success. The name is good only
        // during the call, since the next readdir may overwrite it.
        if (each(e->d_name, context) != 0) break;
    }
    closedir(d);
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_dir_make(const char *dir, int32_t *ret_code) {
    if (dir == nullptr || *dir == '\0') return fail(ret_code, XDFC_RC_BAD_NAME);
    if (injected("xdfc_dir_make", nullptr, ret_code)) return 1;
    std::string path = dir;
    // Starts at 1 so that a leading slash yields no empty part, and runs to the size itself so
    // that the last part is made: "/a/b" gives "/a", then "/a/b".
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) == 0) {
            // The new directory is on disk only once its parent is synced.
            size_t slash = part.find_last_of('/');
            // The parent of "a" is ".", of "/a" is "/", and of "/a/b" is "/a".
            std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : part.substr(0, slash);
            if (!sync_directory(parent.c_str(), part.c_str() + (slash == std::string::npos ? 0 : slash + 1)))
                return fail_io(ret_code);
        } else if (errno != EEXIST) {
            return fail_io(ret_code);
        }
    }
    // mkdir reports EEXIST for a plain file as well, so the finished path is checked to be a
    // directory.
    struct stat st {};
    if (stat(dir, &st) != 0) return fail_io(ret_code);
    if (!S_ISDIR(st.st_mode)) return fail_system(ret_code, XDFC_RC_IO, ENOTDIR);
    return succeed(ret_code);
}
