// Trace service.  Each line reads "YYYY-MM-DD hh:mm:ss.uuuuuu [<pid>] <text>"
// and goes to the file named by XTR_FILE in one append, so that the lines of
// concurrent processes never mix.  When a line would take the file past
// XTR_MAX_BYTES (default 8 MiB), the file is renamed to "<file>.1", replacing
// the older one, and a fresh file is started.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "xtr.h"

namespace {

constexpr uint64_t kDefaultMaxBytes = 8ull * 1024 * 1024;
constexpr uint32_t kBytesPerDumpLine = 16;

const char *trace_file() {
    const char *file = std::getenv("XTR_FILE");
    return (file == nullptr || *file == '\0') ? nullptr : file;
}

uint64_t max_bytes() {
    const char *value = std::getenv("XTR_MAX_BYTES");
    if (value == nullptr || *value == '\0') return kDefaultMaxBytes;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(value, &end, 10);
    if (errno != 0 || *end != '\0' || n == 0) return kDefaultMaxBytes;
    return n;
}

std::mutex &trace_mutex() {
    static std::mutex *m = new std::mutex;  // never destroyed: used until exit
    return *m;
}

// "YYYY-MM-DD hh:mm:ss.uuuuuu [<pid>] "
std::string stamp() {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local {};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%06ld [%ld] ", now.tv_nsec / 1000L,
                  static_cast<long>(getpid()));
    return text;
}

int open_trace(const char *file) {
    return open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// The trace file stays open between lines.  It is opened again when
// XTR_FILE names another file, or when the name no longer leads to the open
// file (another process rotated it away).
struct OpenTrace {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

OpenTrace &open_trace_file() {
    static OpenTrace *t = new OpenTrace;  // never destroyed: used until exit
    return *t;
}

void reopen(OpenTrace &t, const char *file) {
    if (t.fd >= 0) close(t.fd);
    t.path = file;
    t.fd = open_trace(file);
    struct stat st {};
    if (t.fd >= 0 && fstat(t.fd, &st) == 0) {
        t.dev = st.st_dev;
        t.ino = st.st_ino;
    }
}

int trace_fd(const char *file) {
    OpenTrace &t = open_trace_file();
    struct stat by_name {};
    bool current = t.fd >= 0 && t.path == file && stat(file, &by_name) == 0 &&
                   by_name.st_dev == t.dev && by_name.st_ino == t.ino;
    if (!current) reopen(t, file);
    return t.fd;
}

// Rotates the file when `length` more bytes would take it past the cap.
int rotate_if_full(int fd, const char *file, size_t length) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size == 0) return fd;
    if (static_cast<uint64_t>(st.st_size) + length <= max_bytes()) return fd;
    std::string older = std::string(file) + ".1";
    rename(file, older.c_str());
    OpenTrace &t = open_trace_file();
    reopen(t, file);
    return t.fd;
}

// Appends whole lines to the trace file in one write.
void append_lines(const std::string &lines) {
    const char *file = trace_file();
    if (file == nullptr) return;
    std::lock_guard<std::mutex> lock(trace_mutex());
    int fd = trace_fd(file);
    if (fd < 0) return;
    fd = rotate_if_full(fd, file, lines.size());
    if (fd < 0) return;
    const char *data = lines.data();
    size_t left = lines.size();
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

std::string format_text(const char *format, va_list args) {
    char small[512];
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n < 0) {
        text = format;
    } else if (static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return text;
}

void add_dump_line(std::string &out, const std::string &prefix, const uint8_t *bytes,
                   uint32_t offset, uint32_t count) {
    static const char digits[] = "0123456789abcdef";
    char head[16];
    std::snprintf(head, sizeof head, "%08x:", static_cast<unsigned>(offset));
    out += prefix;
    out += head;
    for (uint32_t i = 0; i < count; ++i) {
        out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    out += '\n';
}

}  // namespace

extern "C" XPLAT_API int xtr_enabled(void) { return trace_file() != nullptr ? 1 : 0; }

extern "C" XPLAT_API void xtr_trace(const char *format, ...) {
    if (trace_file() == nullptr || format == nullptr) return;  // off: no formatting
    va_list args;
    va_start(args, format);
    std::string text = format_text(format, args);
    va_end(args);
    append_lines(stamp() + text + "\n");
}

extern "C" XPLAT_API void xtr_dump_bytes(const char *title, const void *buffer,
                                         uint32_t length) {
    if (trace_file() == nullptr) return;
    std::string prefix = stamp();
    std::string out = prefix + (title != nullptr ? title : "") + "\n";
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    if (bytes == nullptr && length > 0) {
        out += prefix + "(null buffer)\n";
        length = 0;
    }
    for (uint32_t at = 0; at < length; at += kBytesPerDumpLine) {
        uint32_t count = length - at < kBytesPerDumpLine ? length - at : kBytesPerDumpLine;
        add_dump_line(out, prefix, bytes + at, at, count);
    }
    append_lines(out);
}
