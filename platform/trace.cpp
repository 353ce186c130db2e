// Trace service.  Each line reads "YYYY-MM-DD hh:mm:ss.uuuuuu [<pid>] <text>"
// and goes to the file named by XTR_FILE in appends of whole lines, so that
// the lines of concurrent processes never mix.  When an append would take
// the file past XTR_MAX_BYTES (default 64 MiB), the file is renamed to
// "<file>.1", replacing the older one, and a fresh file is started.
//
// Outside a hold every line is appended as it is traced.  Between xtr_hold()
// and xtr_release() a thread's lines are kept in memory and appended
// together by xtr_flush(), by xtr_release(), and whenever more than
// kHeldBytesLimit are waiting; XTR_UNBUFFERED (set, and not "0") turns
// holding off.  The settings are read once per process (service_settings.h);
// XTR_FILE and XTR_UNBUFFERED are taken when the hold begins and stand until
// it ends.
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

#include "service_settings.h"
#include "xplat_internal.h"
#include "xtr.h"

namespace {

constexpr uint32_t kBytesPerDumpLine = 16;
// Held lines are appended once this much is waiting, to bound the memory.
constexpr size_t kHeldBytesLimit = 32u * 1024 * 1024;

// XTR_FILE, or null when tracing is off.
const char *trace_file_setting() {
    const std::string &file = xplat::trace_file_setting();
    return file.empty() ? nullptr : file.c_str();
}

// The held lines of one thread, and the settings read when the hold began.
struct Hold {
    int depth = 0;
    std::string file;   // empty: tracing off for the hold
    bool buffered = false;
    std::string lines;  // keeps its capacity from one hold to the next
};

thread_local Hold hold;

bool holding() { return hold.depth > 0; }

// The file that receives the lines now, or null when tracing is off.
const char *trace_file() {
    if (holding()) return hold.file.empty() ? nullptr : hold.file.c_str();
    return trace_file_setting();
}

std::mutex &trace_mutex() {
    static std::mutex *m = new std::mutex;  // never destroyed: used until exit
    return *m;
}

// "YYYY-MM-DD hh:mm:ss.uuuuuu [<pid>] ", appended to `out`.  The date and
// time text is made once a second.
void add_stamp(std::string &out) {
    thread_local time_t last_second = -1;
    thread_local char date_time[32];
    thread_local size_t date_time_length = 0;
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != last_second) {
        tm local {};
        localtime_r(&now.tv_sec, &local);
        date_time_length = strftime(date_time, sizeof date_time, "%Y-%m-%d %H:%M:%S", &local);
        last_second = now.tv_sec;
    }
    char rest[48];
    int n = std::snprintf(rest, sizeof rest, ".%06ld [%ld] ", now.tv_nsec / 1000L,
                          static_cast<long>(xplat::own_pid()));
    out.append(date_time, date_time_length);
    if (n > 0) out.append(rest, static_cast<size_t>(n) < sizeof rest ? static_cast<size_t>(n) : sizeof rest - 1);
}

int open_trace(const char *file) {
    return open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// The trace file stays open between appends.  It is opened again when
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
    if (static_cast<uint64_t>(st.st_size) + length <= xplat::trace_max_bytes_setting()) return fd;
    std::string older = std::string(file) + ".1";
    rename(file, older.c_str());
    OpenTrace &t = open_trace_file();
    reopen(t, file);
    return t.fd;
}

// Appends whole lines to the trace file in one write.
void append_lines(const char *file, const char *data, size_t left) {
    if (file == nullptr || left == 0) return;
    std::lock_guard<std::mutex> lock(trace_mutex());
    int fd = trace_fd(file);
    if (fd < 0) return;
    fd = rotate_if_full(fd, file, left);
    if (fd < 0) return;
    while (left > 0) {
        ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

void flush_held() {
    if (hold.lines.empty()) return;
    append_lines(trace_file(), hold.lines.data(), hold.lines.size());
    hold.lines.clear();
}

// The text of one line, formatted at the end of `out`.
void add_text(std::string &out, const char *format, va_list args) {
    constexpr size_t kGuess = 256;
    size_t at = out.size();
    va_list again;
    va_copy(again, args);
    out.resize(at + kGuess);
    int n = std::vsnprintf(out.data() + at, kGuess, format, args);
    if (n < 0) {
        out.resize(at);
        out += format;
    } else if (static_cast<size_t>(n) < kGuess) {
        out.resize(at + static_cast<size_t>(n));
    } else {
        out.resize(at + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, format, again);
        out.resize(at + static_cast<size_t>(n));
    }
    va_end(again);
}

// Where the lines of a trace call are put together: the held lines, or a
// string of their own that is appended at once.
struct LineSink {
    std::string own;
    std::string &out;
    bool held;
    LineSink() : out(holding() && hold.buffered ? hold.lines : own), held(&out != &own) {}
    void done() {
        if (!held) {
            append_lines(trace_file(), own.data(), own.size());
        } else if (hold.lines.size() >= kHeldBytesLimit) {
            flush_held();
        }
    }
};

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

namespace {

// One traced line, or the lines of one dump, made in the sink by `make`.
// Without memory for them they are dropped whole: a held batch never keeps
// part of a line.
template <typename Make>
void trace_lines(Make make) {
    try {
        LineSink sink;
        size_t start = sink.out.size();
        try {
            make(sink.out);
        } catch (...) {
            sink.out.resize(start);
            return;
        }
        sink.done();
    } catch (...) {
        // Nothing the trace service does may fail its caller.
    }
}

void add_dump(std::string &out, const char *title, const uint8_t *bytes, uint32_t length) {
    std::string prefix;
    add_stamp(prefix);
    out += prefix;
    out += title != nullptr ? title : "";
    out += '\n';
    if (bytes == nullptr && length > 0) {
        out += prefix + "(null buffer)\n";
        length = 0;
    }
    for (uint32_t at = 0; at < length; at += kBytesPerDumpLine) {
        uint32_t count = length - at < kBytesPerDumpLine ? length - at : kBytesPerDumpLine;
        add_dump_line(out, prefix, bytes + at, at, count);
    }
}

}  // namespace

extern "C" XPLAT_API void xtr_trace(const char *format, ...) {
    if (trace_file() == nullptr || format == nullptr) return;  // off: no formatting
    va_list args;
    va_start(args, format);
    trace_lines([&](std::string &out) {
        add_stamp(out);
        add_text(out, format, args);
        out += '\n';
    });
    va_end(args);
}

extern "C" XPLAT_API void xtr_dump_bytes(const char *title, const void *buffer,
                                         uint32_t length) {
    if (trace_file() == nullptr) return;
    trace_lines([&](std::string &out) {
        add_dump(out, title, static_cast<const uint8_t *>(buffer), length);
    });
}

extern "C" XPLAT_API void xtr_hold(void) {
    if (hold.depth++ > 0) return;
    const char *file = trace_file_setting();
    try {
        hold.file = file != nullptr ? file : "";
    } catch (...) {
        file = nullptr;  // no memory for the name: nothing is traced until the hold ends
        hold.file.clear();
    }
    hold.buffered = file != nullptr && !xplat::trace_unbuffered_setting();
    hold.lines.clear();
}

extern "C" XPLAT_API void xtr_flush(void) {
    if (!holding()) return;
    try {
        flush_held();
    } catch (...) {
        hold.lines.clear();
    }
}

extern "C" XPLAT_API void xtr_release(void) {
    if (!holding()) return;
    if (hold.depth > 1) {
        --hold.depth;
        return;
    }
    xtr_flush();
    hold.depth = 0;
    hold.file.clear();
    hold.buffered = false;
}
