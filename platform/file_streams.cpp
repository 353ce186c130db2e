// File service: bare file names inside the directory named by XDFC_DIR
// (default: the current directory), standard FILE* streams.  This part opens
// and closes the streams and keeps the table of those handed out; the
// service's other parts are listed in file_service_internal.h.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "fault_points.h"
#include "file_service_internal.h"
#include "xdfc.h"
#include "xplat_internal.h"

namespace {

using xplat::fail;
using xplat::StreamInfo;
using xplat::succeed;

constexpr size_t kMaxNameBytes = 255;

struct StreamTable {
    std::mutex mutex;
    std::unordered_map<FILE *, StreamInfo> streams;
};

StreamTable &stream_table() {
    static StreamTable *t = new StreamTable;  // never destroyed: used until exit
    return *t;
}

// fopen mode for a service mode ("e": close on exec); null for a bad mode.
const char *fopen_mode(const char *mode) {
    if (mode == nullptr) return nullptr;
    if (std::strcmp(mode, "r+") == 0) return "r+e";
    if (std::strcmp(mode, "a+") == 0) return "a+e";
    if (std::strcmp(mode, "w+") == 0) return "w+e";
    return nullptr;
}

}  // namespace

namespace xplat {

// Streams are unbuffered: every read and write here is of whole records or
// whole files, which a buffer would only split (a block-aligned read before
// a record written in place, a write cut at a block boundary), and the C
// library would ask the file's block size to size one.  Set before any other
// use of the stream.
void remember_stream(FILE *stream, const std::string &name, bool created) {
    std::setvbuf(stream, nullptr, _IONBF, 0);
    StreamTable &t = stream_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.streams[stream] = StreamInfo{name, false, created};
}

std::string stream_name(FILE *stream) {
    StreamTable &t = stream_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.streams.find(stream);
    return it == t.streams.end() ? std::string() : it->second.name;
}

bool known_stream(FILE *stream) {
    StreamTable &t = stream_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.streams.count(stream) != 0;
}

void mark_written(FILE *stream) {
    StreamTable &t = stream_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.streams.find(stream);
    if (it != t.streams.end()) it->second.written = true;
}

StreamInfo forget_stream(FILE *stream) {
    StreamTable &t = stream_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.streams.find(stream);
    if (it == t.streams.end()) return StreamInfo{};
    StreamInfo info = it->second;
    t.streams.erase(it);
    return info;
}

bool bare_name(const char *name) {
    if (name == nullptr) return false;
    size_t length = std::strlen(name);
    if (length == 0 || length > kMaxNameBytes) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr;
}

std::string path_of(const char *name) { return service_dir() + "/" + name; }

int32_t fail_errno(int32_t *ret_code) {
    int number = errno;
    return fail_system(ret_code, number == ENOENT ? XDFC_RC_NOT_FOUND : XDFC_RC_IO, number);
}

int32_t fail_io(int32_t *ret_code) { return fail_system(ret_code, XDFC_RC_IO, errno); }

bool write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool injected(const char *op, const char *name, int32_t *ret_code) {
    ledger_start();
    return fault_hit(op, name, ret_code);
}

bool injected_on_stream(const char *op, FILE *stream, int32_t *ret_code) {
    ledger_start();
#if UBNVPDM_FAULT_INJECTION
    std::string name = stream_name(stream);
    return fault_hit(op, name.empty() ? nullptr : name.c_str(), ret_code);
#else
    (void)op, (void)stream, (void)ret_code;
    return false;
#endif
}

}  // namespace xplat

extern "C" XPLAT_API int32_t xdfc_search_file_open2(const char *name, const char *mode,
                                                    FILE **stream, int32_t *ret_code) {
    if (stream == nullptr) return fail(ret_code, XDFC_RC_BAD_ARG);
    *stream = nullptr;
    if (!xplat::bare_name(name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    const char *how = fopen_mode(mode);
    if (how == nullptr) return fail(ret_code, XDFC_RC_BAD_MODE);
    if (xplat::injected("xdfc_search_file_open2", name, ret_code)) return 1;
    std::string path = xplat::path_of(name);
    // "r+" opens only a file that exists; "a+" may make one.
    bool created = mode[0] == 'w' || (mode[0] == 'a' && access(path.c_str(), F_OK) != 0);
    FILE *f = std::fopen(path.c_str(), how);
    if (f == nullptr) return xplat::fail_errno(ret_code);
    xplat::remember_stream(f, name, created);
    if (mode[0] == 'a') std::rewind(f);  // "a+" reads from the start as well
    *stream = f;
    return succeed(ret_code);
}

// A written stream's data is synced before the close, and the directory
// after it when the open may have made the file.  An injected failure leaves
// the stream open and known to the service: the close "does nothing", like
// every injected failure.  A stream the service does not know (one already
// closed) is refused and not touched.
extern "C" XPLAT_API int32_t xdfc_close_file(FILE *stream, int32_t *ret_code) {
    if (stream == nullptr || !xplat::known_stream(stream)) return fail(ret_code, XDFC_RC_BAD_ARG);
    if (xplat::injected_on_stream("xdfc_close_file", stream, ret_code)) return 1;
    StreamInfo info = xplat::forget_stream(stream);
    const char *names[1] = {info.name.c_str()};
    bool ok = !info.written || xplat::sync_file_data(fileno(stream), names, 1);
    ok = std::fclose(stream) == 0 && ok;
    if (ok && info.written && info.created) ok = xplat::sync_directory(names, 1);
    return ok ? succeed(ret_code) : xplat::fail_io(ret_code);
}

// The same close without any sync: what was written is handed to the
// system and reaches the disk whenever it does (the ledger does not count
// it as on disk until a later sync of the file).
extern "C" XPLAT_API int32_t xdfc_close_file_unsynced(FILE *stream, int32_t *ret_code) {
    if (stream == nullptr || !xplat::known_stream(stream)) return fail(ret_code, XDFC_RC_BAD_ARG);
    if (xplat::injected_on_stream("xdfc_close_file_unsynced", stream, ret_code)) return 1;
    xplat::forget_stream(stream);
    return std::fclose(stream) == 0 ? succeed(ret_code) : xplat::fail_io(ret_code);
}

extern "C" XPLAT_API uint32_t xdfc_open_streams(void) {
    StreamTable &t = stream_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return static_cast<uint32_t>(t.streams.size());
}
