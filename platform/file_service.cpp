// File service: bare file names inside the directory named by XDFC_DIR
// (default: the current directory), standard FILE* streams.  A stream that
// was written is synced to disk before it is closed; XDFC_SYNC=0 turns every
// disk sync off.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "xdfc.h"
#include "xplat_faults.h"
#include "xplat_internal.h"

namespace xplat {

std::string service_dir() {
    const char *dir = std::getenv("XDFC_DIR");
    return (dir == nullptr || *dir == '\0') ? std::string(".") : std::string(dir);
}

bool env_flag_on(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr || std::strcmp(value, "0") != 0;
}

}  // namespace xplat

namespace {

using xplat::fail;
using xplat::fail_system;
using xplat::succeed;

constexpr size_t kMaxNameBytes = 255;
constexpr size_t kCopyChunk = 64 * 1024;
constexpr char kCopyPrefix[] = ".xdfc-copy-";

// What the service remembers about each stream it handed out.
struct StreamInfo {
    std::string name;
    bool written = false;   // needs a sync before the close
    bool created = false;   // the open may have made a new directory entry
};

struct StreamTable {
    std::mutex mutex;
    std::unordered_map<FILE *, StreamInfo> streams;
};

StreamTable &stream_table() {
    static StreamTable *t = new StreamTable;  // never destroyed: used until exit
    return *t;
}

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

// The name the stream was opened with ("" for a stream of unknown origin).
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



void ledger_start();

bool injected(const char *op, const char *name, int32_t *ret_code) {
    ledger_start();
    return xplat_fault_hit(op, name, ret_code) != 0;
}

bool injected_on_stream(const char *op, FILE *stream, int32_t *ret_code) {
    ledger_start();
    std::string name = stream_name(stream);
    return xplat_fault_hit(op, name.empty() ? nullptr : name.c_str(), ret_code) != 0;
}

bool bare_name(const char *name) {
    if (name == nullptr) return false;
    size_t length = std::strlen(name);
    if (length == 0 || length > kMaxNameBytes) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr;
}

std::string path_of(const char *name) { return xplat::service_dir() + "/" + name; }

// A call the operating system refused.  Its error number is folded into one
// detail code, XDFC_RC_NOT_FOUND for a file that does not exist and
// XDFC_RC_IO for anything else, and kept with its text for
// xplat_system_error.  errno is read first, before anything can change it.
int32_t fail_errno(int32_t *ret_code) {
    int number = errno;
    return fail_system(ret_code, number == ENOENT ? XDFC_RC_NOT_FOUND : XDFC_RC_IO, number);
}

// The same where every refusal is XDFC_RC_IO.
int32_t fail_io(int32_t *ret_code) { return fail_system(ret_code, XDFC_RC_IO, errno); }

bool sync_enabled() { return xplat::env_flag_on("XDFC_SYNC"); }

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

// ---- the power-cut ledger -------------------------------------------------
//
// With XDFC_LEDGER set (and not "0"), the service keeps a ledger of what has
// reached the disk in its directory: the contents of each file as of its last
// sync, and the directory's entries as of its last sync.  A file's data
// reaches the disk when the service syncs it (the close of a written stream
// but for xdfc_close_file_unsynced, the copy's temporary file); a create,
// rename or delete when the service
// syncs the directory.  The ledger records these points whether or not
// XDFC_SYNC lets the system calls happen.  power_cut() drops everything else.
// The ledger starts at the first operation that finds the variable set, from
// what the directory holds then.

struct Ledger {
    std::mutex mutex;
    std::atomic<bool> on{false};
    std::string dir;
    std::map<std::string, ino_t> names;        // the entries on disk
    std::map<ino_t, std::string> contents;     // each file's data on disk
};

Ledger &ledger() {
    static Ledger *l = new Ledger;  // never destroyed: used until exit
    return *l;
}

bool read_whole(int fd, std::string *out) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    out->assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out->resize(done);
    return true;
}

// The regular files of the directory, by name.
std::map<std::string, ino_t> list_directory(const std::string &dir) {
    std::map<std::string, ino_t> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent *e = readdir(d)) {
        struct stat st {};
        std::string path = dir + "/" + e->d_name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names[e->d_name] = st.st_ino;
    }
    closedir(d);
    return names;
}

// Starts or stops the ledger as the variable says; true while it is on.
// Called with the ledger's lock held.
bool ledger_on(Ledger &l) {
    const char *value = std::getenv("XDFC_LEDGER");
    bool wanted = value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
    if (!wanted) {
        l.on = false;
        return false;
    }
    std::string dir = xplat::service_dir();
    if (l.on && l.dir == dir) return true;
    l.on = true;
    l.dir = dir;
    l.names = list_directory(dir);
    l.contents.clear();
    for (const auto &[name, ino] : l.names) {
        int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        read_whole(fd, &l.contents[ino]);
        close(fd);
    }
    return true;
}

void ledger_start() {
    Ledger &l = ledger();
    if (!l.on && std::getenv("XDFC_LEDGER") == nullptr) return;  // the usual case: off
    std::lock_guard<std::mutex> lock(l.mutex);
    ledger_on(l);
}

void ledger_file_synced(int fd) {
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    struct stat st {};
    if (!ledger_on(l) || fstat(fd, &st) != 0) return;
    read_whole(fd, &l.contents[st.st_ino]);
}

void ledger_directory_synced() {
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (ledger_on(l)) l.names = list_directory(l.dir);
}

bool write_file_contents(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes.data(), bytes.size());
    return close(fd) == 0 && ok;
}

// Makes a new, renamed or removed directory entry durable.
bool sync_directory() {
    ledger_directory_synced();
    if (!sync_enabled()) return true;
    int fd = open(xplat::service_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// fopen mode for a service mode ("e": close on exec); null for a bad mode.
const char *fopen_mode(const char *mode) {
    if (mode == nullptr) return nullptr;
    if (std::strcmp(mode, "r+") == 0) return "r+e";
    if (std::strcmp(mode, "a+") == 0) return "a+e";
    if (std::strcmp(mode, "w+") == 0) return "w+e";
    return nullptr;
}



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
        if (n <= 0 || !write_all(to, buffer.data(), static_cast<size_t>(n))) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// Copies every byte of `from` (of `file_size` bytes) to `to`.  A fault
// injected into "xdfc_file_copy.write", counted once for each 64 KiB chunk,
// fails the copy at that chunk, after the earlier chunks were written.
bool copy_contents(int from, int to, uint64_t file_size, const char *const *names,
                   int32_t *ret_code) {
    uint64_t chunks = (file_size + kCopyChunk - 1) / kCopyChunk;
    uint64_t allowed = chunks;
    bool injected_fault = false;
    for (uint64_t k = 0; k < chunks; ++k) {
        if (xplat::fault_hit_files("xdfc_file_copy.write", names, 2, ret_code)) {
            allowed = k;
            injected_fault = true;
            break;
        }
    }
    uint64_t bytes = allowed * kCopyChunk < file_size ? allowed * kCopyChunk : file_size;
    if (!copy_bytes(from, to, bytes, file_size)) {
        *ret_code = XDFC_RC_IO;
        return false;
    }
    return !injected_fault;
}

// The copy's temporary files are named ".xdfc-copy-<pid>-XXXXXX".  One whose
// process no longer exists was left by a copy that was killed before its
// rename: it is removed.  Those of live processes (this one included) and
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
    int from = open(path_of(source).c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return fail_errno(ret_code);
    struct stat st {};
    bool stated = fstat(from, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        int number = stated ? 0 : errno;  // 0: the source is no file to copy
        close(from);
        return fail_system(ret_code, XDFC_RC_IO, number);
    }
    remove_stale_copies();
    std::string temp = xplat::service_dir() + "/" + kCopyPrefix + std::to_string(getpid()) + "-XXXXXX";
    int to = mkostemp(temp.data(), O_CLOEXEC);
    if (to < 0) {
        int number = errno;
        close(from);
        return fail_system(ret_code, XDFC_RC_IO, number);
    }
    const char *names[2] = {source, dest};
    int32_t rc = XDFC_RC_IO;
    bool ok = fchmod(to, st.st_mode & 07777) == 0 && copy_contents(from, to, static_cast<uint64_t>(st.st_size), names, &rc);
    ok = ok && (!sync_enabled() || fsync(to) == 0);
    if (ok) ledger_file_synced(to);
    close(from);
    ok = (close(to) == 0) && ok;
    if (ok && xplat::fault_hit_files("xdfc_file_copy.rename", names, 2, &rc)) ok = false;
    ok = ok && rename(temp.c_str(), path_of(dest).c_str()) == 0;
    if (!ok) {
        int number = rc == XDFC_RC_IO ? errno : 0;  // not for an injected fault
        unlink(temp.c_str());
        return fail_system(ret_code, rc, number);
    }
    if (!sync_directory()) return fail_io(ret_code);
    return succeed(ret_code);
}

}  // namespace

namespace xplat {

void power_cut() {
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (!l.on) return;
    for (const auto &entry : list_directory(l.dir)) unlink((l.dir + "/" + entry.first).c_str());
    for (const auto &[name, ino] : l.names) {
        auto it = l.contents.find(ino);
        write_file_contents(l.dir + "/" + name, it == l.contents.end() ? std::string() : it->second);
    }
}

namespace {

// True when `dir` is the ledger's directory (the same directory, however
// spelt).  Called with the ledger's lock held.
bool ledger_dir_is(const Ledger &l, const std::string &dir) {
    struct stat a {}, b {};
    return stat(dir.c_str(), &a) == 0 && stat(l.dir.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

void ledger_begin() { ledger_start(); }

void ledger_file_synced_in(const std::string &dir, int fd) {
    Ledger &l = ledger();
    if (!l.on && std::getenv("XDFC_LEDGER") == nullptr) return;
    std::lock_guard<std::mutex> lock(l.mutex);
    struct stat st {};
    if (!ledger_on(l) || !ledger_dir_is(l, dir) || fstat(fd, &st) != 0) return;
    read_whole(fd, &l.contents[st.st_ino]);
}

void ledger_directory_synced_in(const std::string &dir) {
    Ledger &l = ledger();
    if (!l.on && std::getenv("XDFC_LEDGER") == nullptr) return;
    std::lock_guard<std::mutex> lock(l.mutex);
    if (ledger_on(l) && ledger_dir_is(l, dir)) l.names = list_directory(l.dir);
}

}  // namespace xplat

extern "C" XPLAT_API int32_t xdfc_search_file_open2(const char *name, const char *mode,
                                                    FILE **stream, int32_t *ret_code) {
    if (stream == nullptr) return fail(ret_code, XDFC_RC_BAD_ARG);
    *stream = nullptr;
    if (!bare_name(name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    const char *how = fopen_mode(mode);
    if (how == nullptr) return fail(ret_code, XDFC_RC_BAD_MODE);
    if (injected("xdfc_search_file_open2", name, ret_code)) return 1;
    std::string path = path_of(name);
    // "r+" opens only a file that exists; "a+" may make one.
    bool created = mode[0] == 'w' || (mode[0] == 'a' && access(path.c_str(), F_OK) != 0);
    FILE *f = std::fopen(path.c_str(), how);
    if (f == nullptr) return fail_errno(ret_code);
    remember_stream(f, name, created);
    if (mode[0] == 'a') std::rewind(f);  // "a+" reads from the start as well
    *stream = f;
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_read(void *buffer, uint32_t size, uint32_t count,
                                       FILE *stream, uint32_t *numread, int32_t *ret_code) {
    if (numread != nullptr) *numread = 0;
    if (stream == nullptr || (buffer == nullptr && size != 0 && count != 0)) {
        return fail(ret_code, XDFC_RC_BAD_ARG);
    }
    if (injected_on_stream("xdfc_read", stream, ret_code)) return 1;
    size_t got = std::fread(buffer, size, count, stream);
    if (numread != nullptr) *numread = static_cast<uint32_t>(got);
    if (got == count) return succeed(ret_code);
    if (std::ferror(stream)) return fail_io(ret_code);
    return fail(ret_code, XDFC_RC_EOF);
}

namespace {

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
// stream's buffer: the buffer would split a request that crosses its end
// into two writes, and a process killed between them would leave part of a
// record in the file.  A write the system refuses (a full disk) fails here,
// not unseen at the close.  The stream goes on from where the write ended.
// Returns the bytes written; `code` says why fewer.
size_t write_through(const void *buffer, size_t total, FILE *stream, int32_t *code) {
    if (std::fflush(stream) != 0) {  // what the stream holds goes first
        *code = XDFC_RC_IO;
        return 0;
    }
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
    if (put > 0) mark_written(stream);
    if (fault == xplat::WriteFault::Tear) xplat::die_of_fault();
    if (numwritten != nullptr && size != 0) *numwritten = static_cast<uint32_t>(put / size);
    __fpurge(stream);
    std::clearerr(stream);
    return 1;
}

}  // namespace

extern "C" XPLAT_API int32_t xdfc_write(const void *buffer, uint32_t size, uint32_t count,
                                        FILE *stream, uint32_t *numwritten,
                                        int32_t *ret_code) {
    if (numwritten != nullptr) *numwritten = 0;
    if (stream == nullptr || (buffer == nullptr && size != 0 && count != 0)) {
        return fail(ret_code, XDFC_RC_BAD_ARG);
    }
    ledger_start();
    const size_t total = size_t{size} * count;
    std::string name = stream_name(stream);
    xplat::WriteFault fault = xplat::write_fault_hit("xdfc_write", name.empty() ? nullptr : name.c_str(), ret_code);
    if (fault == xplat::WriteFault::Fail) return 1;
    if (fault != xplat::WriteFault::None) return put_part(buffer, size, total, stream, fault, numwritten);
    int32_t code = XDFC_RC_SHORT_WRITE;
    size_t put = write_through(buffer, total, stream, &code);
    mark_written(stream);
    size_t elements = size == 0 ? 0 : put / size;
    if (numwritten != nullptr) *numwritten = static_cast<uint32_t>(elements);
    if (elements != count) return drop_unwritten(stream, ret_code, code);
    return succeed(ret_code);
}

// An injected failure leaves the stream open and known to the service: the
// close "does nothing", like every injected failure.  A stream the service
// does not know (one already closed) is refused and not touched.
// The data of a written stream is synced with fdatasync: what reading it
// back needs (its bytes and its length), not its times.
extern "C" XPLAT_API int32_t xdfc_close_file(FILE *stream, int32_t *ret_code) {
    if (stream == nullptr || !known_stream(stream)) return fail(ret_code, XDFC_RC_BAD_ARG);
    if (injected_on_stream("xdfc_close_file", stream, ret_code)) return 1;
    StreamInfo info = forget_stream(stream);
    bool ok = std::fflush(stream) == 0;
    if (info.written && sync_enabled()) ok = fdatasync(fileno(stream)) == 0 && ok;
    if (info.written && ok) ledger_file_synced(fileno(stream));
    ok = std::fclose(stream) == 0 && ok;
    if (ok && info.written && info.created) ok = sync_directory();
    return ok ? succeed(ret_code) : fail_io(ret_code);
}

// The same close without any sync: what was written is handed to the
// system and reaches the disk whenever it does (the ledger does not count
// it as on disk until a later sync of the file).
extern "C" XPLAT_API int32_t xdfc_close_file_unsynced(FILE *stream, int32_t *ret_code) {
    if (stream == nullptr || !known_stream(stream)) return fail(ret_code, XDFC_RC_BAD_ARG);
    if (injected_on_stream("xdfc_close_file_unsynced", stream, ret_code)) return 1;
    forget_stream(stream);
    bool ok = std::fflush(stream) == 0;
    ok = std::fclose(stream) == 0 && ok;
    return ok ? succeed(ret_code) : fail_io(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_delete_file(const char *name, int32_t *ret_code) {
    if (!bare_name(name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    if (injected("xdfc_delete_file", name, ret_code)) return 1;
    if (unlink(path_of(name).c_str()) != 0) return fail_errno(ret_code);
    return sync_directory() ? succeed(ret_code) : fail_io(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_file_copy(const char *source, const char *dest,
                                            int32_t flags, int32_t *ret_code) {
    (void)flags;  // accepted and not interpreted
    if (!bare_name(source) || !bare_name(dest)) return fail(ret_code, XDFC_RC_BAD_NAME);
    const char *names[2] = {source, dest};
    ledger_start();
    if (xplat::fault_hit_files("xdfc_file_copy", names, 2, ret_code)) return 1;
    return copy_atomically(source, dest, ret_code);
}

extern "C" XPLAT_API int32_t xdfc_rename_file(const char *source, const char *dest,
                                              int32_t *ret_code) {
    if (!bare_name(source) || !bare_name(dest)) return fail(ret_code, XDFC_RC_BAD_NAME);
    const char *names[2] = {source, dest};
    ledger_start();
    if (xplat::fault_hit_files("xdfc_rename_file", names, 2, ret_code)) return 1;
    if (rename(path_of(source).c_str(), path_of(dest).c_str()) != 0) return fail_errno(ret_code);
    return sync_directory() ? succeed(ret_code) : fail_io(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_query_file_size(const char *name, uint32_t *size,
                                                  int32_t *ret_code) {
    if (size == nullptr) return fail(ret_code, XDFC_RC_BAD_ARG);
    *size = 0;
    if (!bare_name(name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    if (injected("xdfc_query_file_size", name, ret_code)) return 1;
    struct stat st {};
    if (stat(path_of(name).c_str(), &st) != 0) return fail_errno(ret_code);
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(UINT32_MAX)) {
        return fail(ret_code, XDFC_RC_IO);
    }
    *size = static_cast<uint32_t>(st.st_size);
    return succeed(ret_code);
}

extern "C" XPLAT_API uint32_t xdfc_open_streams(void) {
    StreamTable &t = stream_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return static_cast<uint32_t>(t.streams.size());
}

extern "C" XPLAT_API int32_t xdfc_truncate_file(FILE *stream, uint32_t length,
                                                int32_t *ret_code) {
    if (stream == nullptr) return fail(ret_code, XDFC_RC_BAD_ARG);
    if (injected_on_stream("xdfc_truncate_file", stream, ret_code)) return 1;
    if (std::fflush(stream) != 0) return fail_io(ret_code);
    if (ftruncate(fileno(stream), static_cast<off_t>(length)) != 0) return fail_io(ret_code);
    mark_written(stream);
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_peek_file(const char *name, uint64_t offset, void *buffer,
                                            uint32_t length, uint32_t *numread,
                                            uint64_t *file_size, int32_t *ret_code) {
    if (numread != nullptr) *numread = 0;
    if (file_size != nullptr) *file_size = 0;
    if (buffer == nullptr && length != 0) return fail(ret_code, XDFC_RC_BAD_ARG);
    if (!bare_name(name)) return fail(ret_code, XDFC_RC_BAD_NAME);
    ledger_start();
    if (xplat::named_fault_hit("xdfc_peek_file", name, ret_code)) return 1;
    int fd = open(path_of(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno(ret_code);
    struct stat st {};
    bool stated = fstat(fd, &st) == 0;
    if (!stated || !S_ISREG(st.st_mode)) {
        int number = stated ? 0 : errno;  // 0: no regular file to look at
        close(fd);
        return fail_system(ret_code, XDFC_RC_IO, number);
    }
    if (file_size != nullptr) *file_size = static_cast<uint64_t>(st.st_size);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, length - done,
                          static_cast<off_t>(offset + done));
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
    if (numread != nullptr) *numread = done;
    return succeed(ret_code);
}
