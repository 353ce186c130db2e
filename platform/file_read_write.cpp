// File service: reading and writing the streams it handed out, and cutting
// a file short.  Every write goes through to the file in one system call;
// fault injection can tear it at a block boundary or cut it short.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fault_points.h"
#include "file_service_internal.h"
#include "xdfc.h"
#include "xplat_internal.h"

namespace {

using xplat::fail;
using xplat::fail_system;
using xplat::succeed;

// After a failed write the bytes still in the stream's buffer are dropped and
// the error cleared: what did not reach the file never reaches it later, at
// a flush or the close, and the caller can put the file right.
int32_t drop_unwritten(FILE *stream, int32_t *ret_code, int32_t code) {
    int number = code == XDFC_RC_IO ? errno : 0;
    __fpurge(stream);
    std::clearerr(stream);
    return fail_system(ret_code, code, number);
}

// A request of at most this many bytes (every record: the 611-byte profile
// is the largest) is copied into a buffer that lies within one page before
// it is written.  The kernel copies a write from the caller's memory a page
// at a time and stops at a pending SIGKILL when it has to wait for the next
// page; bytes that lay across a page of the caller that was not at hand
// (moved, or collapsed into a huge page) could reach the file only in part.
constexpr size_t kBounceBytes = 1024;

// The whole request goes to the file in one system call, not through the
// stream (which is unbuffered and holds nothing): a process killed between
// two writes would leave part of a record in the file.  A write the system
// refuses (a full disk) fails here, not unseen at the close.  The stream
// goes on from where the write ended.  Returns the bytes written; `code`
// says why fewer.
size_t write_through(const void *buffer, size_t total, FILE *stream, int32_t *code) {
    int fd = fileno(stream);
    alignas(kBounceBytes) char bounce[kBounceBytes];
    const char *data = static_cast<const char *>(buffer);
    if (total <= kBounceBytes) {
        std::memcpy(bounce, data, total);
        data = bounce;
    }
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(fd, data + done, total - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) *code = XDFC_RC_IO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    int write_errno = errno;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0) fseeko(stream, at, SEEK_SET);
    errno = write_errno;
    return done;
}

#if UBNVPDM_FAULT_INJECTION

// Where the next write on the stream lands: its position, or the end of the
// file for a stream that appends.
off_t write_position(FILE *stream) {
    int fd = fileno(stream);
    struct stat st {};
    if ((fcntl(fd, F_GETFL) & O_APPEND) != 0 && fstat(fd, &st) == 0) return st.st_size;
    off_t at = ftello(stream);
    return at < 0 ? 0 : at;
}

// The bytes of a write that a tear or a short write puts: up to the first
// 4096-byte block boundary inside it; within one block, none for a tear and
// half for a short write.
size_t part_of_write(FILE *stream, size_t total, xplat::WriteFault fault) {
    constexpr off_t kBlock = 4096;
    off_t at = write_position(stream);
    off_t boundary = (at / kBlock + 1) * kBlock;
    if (at + static_cast<off_t>(total) > boundary) return static_cast<size_t>(boundary - at);
    return fault == xplat::WriteFault::Tear ? 0 : total / 2;
}

// An injected tear or short write: part of the request reaches the file,
// then the process is killed (tear) or the call fails with the ret_code the
// fault stored (short).
int32_t put_part(const void *buffer, uint32_t size, size_t total, FILE *stream, xplat::WriteFault fault,
                 uint32_t *numwritten) {
    int32_t code = 0;
    size_t put = write_through(buffer, part_of_write(stream, total, fault), stream, &code);
    if (put > 0) xplat::mark_written(stream);
    if (fault == xplat::WriteFault::Tear) xplat::die_of_fault();
    if (numwritten != nullptr && size != 0) *numwritten = static_cast<uint32_t>(put / size);
    __fpurge(stream);
    std::clearerr(stream);
    return 1;
}

// The fault injected into a write, if any; 1 when the write is done with.
bool write_injected(const void *buffer, uint32_t size, size_t total, FILE *stream, uint32_t *numwritten,
                    int32_t *ret_code, int32_t *result) {
    std::string name = xplat::stream_name(stream);
    xplat::WriteFault fault = xplat::write_fault_hit("xdfc_write", name.empty() ? nullptr : name.c_str(), ret_code);
    if (fault == xplat::WriteFault::None) return false;
    *result = fault == xplat::WriteFault::Fail ? 1 : put_part(buffer, size, total, stream, fault, numwritten);
    return true;
}

#endif

}  // namespace

extern "C" XPLAT_API int32_t xdfc_read(void *buffer, uint32_t size, uint32_t count,
                                       FILE *stream, uint32_t *numread, int32_t *ret_code) {
    if (numread != nullptr) *numread = 0;
    if (stream == nullptr || (buffer == nullptr && size != 0 && count != 0)) {
        return fail(ret_code, XDFC_RC_BAD_ARG);
    }
    if (xplat::injected_on_stream("xdfc_read", stream, ret_code)) return 1;
    size_t got = std::fread(buffer, size, count, stream);
    if (numread != nullptr) *numread = static_cast<uint32_t>(got);
    if (got == count) return succeed(ret_code);
    if (std::ferror(stream)) return xplat::fail_io(ret_code);
    return fail(ret_code, XDFC_RC_EOF);
}

extern "C" XPLAT_API int32_t xdfc_write(const void *buffer, uint32_t size, uint32_t count,
                                        FILE *stream, uint32_t *numwritten,
                                        int32_t *ret_code) {
    if (numwritten != nullptr) *numwritten = 0;
    if (stream == nullptr || (buffer == nullptr && size != 0 && count != 0)) {
        return fail(ret_code, XDFC_RC_BAD_ARG);
    }
    xplat::ledger_start();
    const size_t total = size_t{size} * count;
#if UBNVPDM_FAULT_INJECTION
    int32_t injected_result = 0;
    if (write_injected(buffer, size, total, stream, numwritten, ret_code, &injected_result)) return injected_result;
#endif
    int32_t code = XDFC_RC_SHORT_WRITE;
    size_t put = write_through(buffer, total, stream, &code);
    xplat::mark_written(stream);
    size_t elements = size == 0 ? 0 : put / size;
    if (numwritten != nullptr) *numwritten = static_cast<uint32_t>(elements);
    if (elements != count) return drop_unwritten(stream, ret_code, code);
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_truncate_file(FILE *stream, uint32_t length,
                                                int32_t *ret_code) {
    if (stream == nullptr) return fail(ret_code, XDFC_RC_BAD_ARG);
    if (xplat::injected_on_stream("xdfc_truncate_file", stream, ret_code)) return 1;
    if (ftruncate(fileno(stream), static_cast<off_t>(length)) != 0) return xplat::fail_io(ret_code);
    xplat::mark_written(stream);
    return succeed(ret_code);
}
