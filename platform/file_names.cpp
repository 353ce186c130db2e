// File service: what it does to a file by its name: the size query, a look
// at its bytes, the delete and the rename.  A delete and a rename are made durable by a sync
// of the directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_service_internal.h"
#include "xdfc.h"
#include "xplat_internal.h"
#include "fault_points.h"

using xplat::fail;
using xplat::succeed;

// The sync comes after the unlink, so a failure reported by the sync does not mean the file is
// still there: the name is already gone from the directory, and only its durability is in doubt.
extern "C" XPLAT_API int32_t xdfc_delete_file(const char *name, int32_t *ret_code) {
    if (!xplat::bare_name(name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    if (xplat::injected("xdfc_delete_file", name, ret_code)) return 1;
    if (unlink(xplat::path_of(name).c_str()) != 0) return xplat::fail_errno(ret_code);
    const char *names[1] = {name};
    return xplat::sync_directory(names, 1) ? succeed(ret_code) : xplat::fail_io(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_rename_file(const char *source, const char *dest,
                                              int32_t *ret_code) {
    if (!xplat::bare_name(source) || !xplat::bare_name(dest)) return fail(ret_code, XDFC_RC_BAD_NAME);
    const char *names[2] = {source, dest};
    // The ledger must start before the rename. It takes the directory's entries at its start as
    // what is on disk, so starting later would count the new name as durable before any sync.
    xplat::ledger_start();
    if (xplat::fault_hit_files("xdfc_rename_file", names, 2, ret_code)) return 1;
    // rename() replaces an existing destination in one step, so no other process sees the
    // destination name missing.
    if (rename(xplat::path_of(source).c_str(), xplat::path_of(dest).c_str()) != 0) {
        return xplat::fail_errno(ret_code);
    }
    return xplat::sync_directory(names, 2) ? succeed(ret_code) : xplat::fail_io(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_query_file_size(const char *name, uint32_t *size,
                                                  int32_t *ret_code) {
    // The size is zeroed before the name is checked, so each later failure leaves the caller with
    // 0, not a stale value.
    if (size == nullptr) return fail(ret_code, XDFC_RC_BAD_ARG);
    *size = 0;
    if (!xplat::bare_name(name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    if (xplat::injected("xdfc_query_file_size", name, ret_code)) return 1;
    struct stat st {};
    if (stat(xplat::path_of(name).c_str(), &st) != 0) return xplat::fail_errno(ret_code);
    // The result has 32 bits: a file of 4294967295 bytes is still reported, while one of
    // 4294967296 is refused because the cast would turn it into 0.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(UINT32_MAX)) {
        return fail(ret_code, XDFC_RC_IO);
    }
    *size = static_cast<uint32_t>(st.st_size);
    return succeed(ret_code);
}

namespace {

// Opens the named file for a look: its descriptor and size, or -1 with the
// failure set.  A look is not counted by fault injection; only an entry that
// names xdfc_peek_file itself fails it.
int open_for_look(const char *name, uint64_t *file_size, int32_t *ret_code) {
    if (!xplat::bare_name(name)) {
        fail(ret_code, XDFC_RC_BAD_NAME);
        return -1;
    }
    xplat::ledger_start();
    if (xplat::named_fault_hit("xdfc_peek_file", name, ret_code)) return -1;
    // O_NONBLOCK: a FIFO or a device in the file's place is refused at once
    // below instead of holding the caller until a writer comes.
    int fd = open(xplat::path_of(name).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        xplat::fail_errno(ret_code);
        return -1;
    }
    struct stat st {};
    bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        int number = stated ? 0 : errno;  // 0: no regular file to look at
        close(fd);
        xplat::fail_system(ret_code, XDFC_RC_IO, number);
        return -1;
    }
    *file_size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Up to `length` bytes at `offset`; false with the failure set.
bool read_at(int fd, void *buffer, uint32_t length, uint64_t offset, uint32_t *done, int32_t *ret_code) {
    *done = 0;
    // pread may return less than asked, so the loop goes on from *done. With 100 bytes wanted at
    // offset 950 of a 1000-byte file, one pass can give 50, the next gives 0, and the result is
    // true with *done at 50.
    while (*done < length) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + *done, length - *done, static_cast<off_t>(offset + *done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            xplat::fail_system(ret_code, XDFC_RC_IO, errno);
            return false;
        }
        // The end of the file is no failure; the caller learns of it from the short count.
        if (n == 0) break;
        *done += static_cast<uint32_t>(n);
    }
    return true;
}

}  // namespace

extern "C" XPLAT_API int32_t xdfc_peek_file(const char *name, uint64_t offset, void *buffer,
                                            uint32_t length, uint32_t *numread,
                                            uint64_t *file_size, int32_t *ret_code) {
    if (numread != nullptr) *numread = 0;
    if (file_size != nullptr) *file_size = 0;
    // A null buffer is accepted with a length of 0, which makes the call a pure size query:
    // read_at's loop then never runs.
    if (buffer == nullptr && length != 0) return fail(ret_code, XDFC_RC_BAD_ARG);
    uint64_t size = 0;
    int fd = open_for_look(name, &size, ret_code);
    if (fd < 0) return 1;
    // Stored before the read, so a failed read still reports the size while *numread stays 0.
    if (file_size != nullptr) *file_size = size;
    uint32_t done = 0;
    bool ok = read_at(fd, buffer, length, offset, &done, ret_code);
    close(fd);
    if (!ok) return 1;
    if (numread != nullptr) *numread = done;
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_peek_file_ends(const char *name, void *head, uint32_t head_length,
                                                 void *tail, uint32_t tail_length, uint32_t *head_read,
                                                 uint32_t *tail_read, uint64_t *file_size,
                                                 int32_t *ret_code) {
    if (head_read != nullptr) *head_read = 0;
    if (tail_read != nullptr) *tail_read = 0;
    if (file_size != nullptr) *file_size = 0;
    if ((head == nullptr && head_length != 0) || (tail == nullptr && tail_length != 0)) {
        return fail(ret_code, XDFC_RC_BAD_ARG);
    }
    uint64_t size = 0;
    int fd = open_for_look(name, &size, ret_code);
    if (fd < 0) return 1;
    if (file_size != nullptr) *file_size = size;
    const uint64_t from = size > uint64_t{head_length} + tail_length ? size - tail_length : head_length;
    // Each read asks for no more than the file holds, so that none ends with
    // a read that finds its end.
    const uint32_t head_want = size < head_length ? static_cast<uint32_t>(size) : head_length;
    const uint32_t tail_want = from >= size ? 0 : size - from < tail_length ? static_cast<uint32_t>(size - from) : tail_length;
    uint32_t got_head = 0, got_tail = 0;
    bool ok = read_at(fd, head, head_want, 0, &got_head, ret_code) &&
              (tail_want == 0 || read_at(fd, tail, tail_want, from, &got_tail, ret_code));
    close(fd);
    if (!ok) return 1;
    if (head_read != nullptr) *head_read = got_head;
    if (tail_read != nullptr) *tail_read = got_tail;
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_absent(const char *name) {
    if (!xplat::bare_name(name)) return 0;
    int32_t rc = 0;
    if (xplat::named_fault_hit("xdfc_absent", name, &rc)) return 0;
    const std::string &dir = xplat::service_dir();
    char path[XDFC_DIR_BOUND_MAX + 64];
    const size_t name_length = std::strlen(name);
    if (dir.size() + 1 + name_length + 1 > sizeof path) return 0;
    std::memcpy(path, dir.data(), dir.size());
    path[dir.size()] = '/';
    std::memcpy(path + dir.size() + 1, name, name_length + 1);
    return faccessat(AT_FDCWD, path, F_OK, AT_EACCESS) != 0 && errno == ENOENT ? 1 : 0;
}
