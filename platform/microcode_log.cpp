// Microcode log: each entry is the 2112-byte record followed by the
// data_length bytes that its data field points at, appended to XLOG_FILE
// (default "microcode.log" in the file service's directory) in one write, so
// that the entries of concurrent processes never interleave.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "xlog.h"
#include "fault_points.h"
#include "service_settings.h"
#include "settings.h"
#include "xplat_internal.h"

namespace {

using xplat::fail;
using xplat::succeed;

// The directory this thread's entries go to while it is bound
// (xlog_bind_dir); empty: the file service's.
thread_local std::string t_log_dir;

// XLOG_FILE, or the default name in `dir` (null: the thread's bound log
// directory, else the file service's).
std::string log_path(const char *dir = nullptr) {
    const std::string &file = xplat::log_file_setting();
    if (!file.empty()) return file;
    if (dir == nullptr && !t_log_dir.empty()) dir = t_log_dir.c_str();
    return (dir != nullptr ? std::string(dir) : xplat::service_dir()) + "/" + xplat::kDefaultLogName;
}

}  // namespace

extern "C" XPLAT_API int32_t xlog_microcode_log(const void *record, int32_t *ret_code) {
    if (record == nullptr) return fail(ret_code, XLOG_RC_BAD_ARG);
    if (xplat::fault_hit("xlog_microcode_log", nullptr, ret_code)) return 1;
    const auto *bytes = static_cast<const unsigned char *>(record);
    const void *data = nullptr;
    uint32_t data_length = 0;
    // Copied out: the caller's record need not be aligned.
    std::memcpy(&data, bytes + offsetof(XLOG_RECORD, data), sizeof data);
    std::memcpy(&data_length, bytes + offsetof(XLOG_RECORD, data_length), sizeof data_length);
    if (data_length > 0 && !xplat::memory_readable(data, data_length)) {
        return fail(ret_code, XLOG_RC_BAD_ARG);
    }
    int fd = open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return fail(ret_code, XLOG_RC_IO);
    iovec parts[2] = {{const_cast<unsigned char *>(bytes), XLOG_RECORD_SIZE},
                      {const_cast<void *>(data), data_length}};
    size_t want = XLOG_RECORD_SIZE + static_cast<size_t>(data_length);
    ssize_t n;
    do {
        n = writev(fd, parts, data_length > 0 ? 2 : 1);
    } while (n < 0 && errno == EINTR);
    bool ok = close(fd) == 0 && n == static_cast<ssize_t>(want);
    if (!ok) return fail(ret_code, XLOG_RC_IO);
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xlog_file_path(const char *dir, char *path, uint32_t capacity, int32_t *ret_code) {
    if (path == nullptr) return fail(ret_code, XLOG_RC_BAD_ARG);
    try {
        const std::string file = log_path(dir);
        if (file.size() >= capacity) return fail(ret_code, XLOG_RC_BAD_ARG);
        std::memcpy(path, file.c_str(), file.size() + 1);
    } catch (const std::bad_alloc &) {
        return fail(ret_code, XLOG_RC_IO);
    }
    return succeed(ret_code);
}

extern "C" XPLAT_API void xlog_bind_dir(const char *dir) { t_log_dir = dir != nullptr ? dir : ""; }
