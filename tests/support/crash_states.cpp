#include "crash_states.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace crash_states {
namespace {

// ---- reading the traced process -------------------------------------------------

std::string read_string(pid_t pid, uint64_t address) {
    std::string out;
    // Memory of the other process comes one word at a time, so on a 64-bit machine "ubnvpd.dat"
    // takes two peeks and ends at the third byte of the second word. The 4096 limit bounds the
    // loop when no terminator turns up.
    for (size_t at = 0; at < 4096; at += sizeof(long)) {
        // PTRACE_PEEKDATA returns the word itself, and -1 is a valid word, so errno is the one
        // sign of failure and has to be cleared first.
        errno = 0;
        long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void *>(address + at), nullptr);
        if (errno != 0) break;
        const char *bytes = reinterpret_cast<const char *>(&word);
        for (size_t i = 0; i < sizeof word; ++i) {
            if (bytes[i] == '\0') return out;
            out.push_back(bytes[i]);
        }
    }
    return out;
}

// As in read_string, errno tells a failed peek from a word that happens to be -1; the caller gets
// nullopt instead of a made-up number.
std::optional<uint64_t> read_u64(pid_t pid, uint64_t address) {
    errno = 0;
    long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void *>(address), nullptr);
    if (errno != 0) return std::nullopt;
    return static_cast<uint64_t>(word);
}

std::string link_of(const std::string &path) {
    char buf[4096];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives "", which inside() later treats as outside the root.
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The link works in two ways: readlink on it gives the present name of the open file, while stat
// and open on it reach the file itself even if it was renamed since.
std::string fd_path(pid_t pid, int64_t fd) { return "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd); }

// The absolute path a call names, relative to a folder descriptor or the
// working folder of the process.
std::string resolve(pid_t pid, int64_t dirfd, const std::string &path) {
    if (!path.empty() && path[0] == '/') return path;
    // The descriptor is an int in a 64-bit register whose upper half may be zero. AT_FDCWD is -100
    // and can arrive as 4294967196; the cast brings it back to -100 before the comparison.
    std::string base = static_cast<int>(dirfd) == AT_FDCWD ? link_of("/proc/" + std::to_string(pid) + "/cwd")
                                                           : link_of(fd_path(pid, dirfd));
    return base + "/" + path;
}

// The file position of a descriptor, from /proc.
std::optional<uint64_t> position(pid_t pid, int64_t fd) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string key;
    uint64_t value = 0;
    // fdinfo starts with lines of a key and a number, such as "pos:" and 120, so reading them in
    // pairs is enough. A closed descriptor has no such file and ends in nullopt.
    while (in >> key >> value) {
        if (key == "pos:") return value;
    }
    return std::nullopt;
}

// Opening the path anew gives a separate file position, so reading here never moves that of the
// traced process, and it works for a descriptor the child holds write-only. The result is shorter
// than `length` when the file ends earlier, and empty on failure.
std::string read_range(const std::string &path, uint64_t offset, uint64_t length) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out(length, '\0');
    ssize_t n = pread(fd, out.data(), length, static_cast<off_t>(offset));
    close(fd);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// A file that cannot be opened gives the same empty string as an empty file, so callers that must
// tell them apart have to look at the name first.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- the recorder ---------------------------------------------------------------

Op make_op(Op::Kind kind, std::string call, int file = 0, uint64_t offset = 0, std::string bytes = {},
           std::string path = {}, std::string to = {}, bool over = false) {
    // `offset` has two uses: the place of a Write, and the new length of a SetSize. `over` says
    // that a rename replaced an existing name, which the ext4 model needs.
    Op op;
    op.kind = kind;
    op.call = std::move(call);
    op.file = file;
    op.offset = offset;
    op.bytes = std::move(bytes);
    op.path = std::move(path);
    op.to = std::move(to);
    op.over = over;
    return op;
}

// These facts are gathered before the kernel acts, because the call itself destroys them: after an
// unlink the name no longer leads to an inode, and after an open with O_CREAT nobody can tell
// whether the file was there before.
struct Pending {  // what the entry of a call found out
    long nr = -1;
    uint64_t args[6] = {};
    std::string path, path2;  // resolved paths of the call
    bool existed = false;     // the path named a file before the call
    bool existed2 = false;
    ino_t ino = 0, ino2 = 0;
    bool dir = false;
};

// Turns pairs of system call stops into Ops. on_entry() notes paths and inodes, on_exit() adds an
// Op if the call succeeded, so the order of the list is the order in which calls finished. start()
// must come before the child runs, since it numbers the files that exist already. Both stops must
// be handled while the task is held, because the helpers read its memory and its /proc entries.
class Recorder {
public:
    // The root is made canonical because the kernel's /proc links show real paths; with a symlink
    // left in it, the prefix test in inside() would fail.
    explicit Recorder(const fs::path &root) : root_(fs::weakly_canonical(root).string()) {}

    Record &record() { return record_; }

    void start() {
        record_.start = read_tree(root_);
        for (const auto &[path, bytes] : record_.start.files) {
            struct stat st {};
            // A file that vanished since read_tree() is left without a number and so does not
            // enter the models.
            if (lstat((root_ + "/" + path).c_str(), &st) != 0) continue;
            int n = number_of(st.st_ino, true);
            record_.start_files[path] = n;
            record_.start_data[n] = bytes;
        }
    }

    void on_entry(pid_t pid, long nr, const uint64_t *args) {
        Pending p;
        p.nr = nr;
        std::memcpy(p.args, args, sizeof p.args);
        switch (nr) {
#ifdef SYS_open
        // The older calls exist on some architectures only, hence the #ifdef. They take no folder
        // descriptor, so a relative path counts from the working folder.
        case SYS_open: case SYS_creat: p.path = resolve(pid, AT_FDCWD, read_string(pid, args[0])); break;
        case SYS_rename: case SYS_link:
            p.path = resolve(pid, AT_FDCWD, read_string(pid, args[0]));
            p.path2 = resolve(pid, AT_FDCWD, read_string(pid, args[1]));
            break;
        case SYS_unlink: case SYS_rmdir: case SYS_mkdir: case SYS_truncate:
            p.path = resolve(pid, AT_FDCWD, read_string(pid, args[0]));
            break;
#endif
        case SYS_openat: case SYS_mkdirat: case SYS_unlinkat:
            p.path = resolve(pid, static_cast<int64_t>(args[0]), read_string(pid, args[1]));
            break;
        case SYS_renameat: case SYS_renameat2: case SYS_linkat:
            // These calls take folder, path, folder, path, so the second name is in args[2] and
            // args[3].
            p.path = resolve(pid, static_cast<int64_t>(args[0]), read_string(pid, args[1]));
            p.path2 = resolve(pid, static_cast<int64_t>(args[2]), read_string(pid, args[3]));
            break;
        default: break;
        }
        struct stat st {};
        // lstat is used because rename and unlink act on a symlink itself, not on what it points
        // to.
        if (!p.path.empty() && lstat(p.path.c_str(), &st) == 0) {
            p.existed = true;
            p.ino = st.st_ino;
            p.dir = S_ISDIR(st.st_mode);
        }
        if (!p.path2.empty() && lstat(p.path2.c_str(), &st) == 0) {
            p.existed2 = true;
            p.ino2 = st.st_ino;
        }
        pending_[pid] = p;
    }

    void on_exit(pid_t pid, int64_t rval) {
        auto it = pending_.find(pid);
        // An exit without a noted entry has nothing to be judged by and is passed over.
        if (it == pending_.end()) return;
        Pending p = it->second;
        // Erased before the result is looked at, so that a failed call leaves no entry behind for
        // the same task.
        pending_.erase(it);
        // The kernel reports an error as a negative value. A failed call is taken to have changed
        // nothing.
        if (rval < 0) return;
        const uint64_t *a = p.args;
        switch (p.nr) {
#ifdef SYS_open
        case SYS_open: opened(pid, p, rval, a[1]); break;
        // creat has no flags argument; it is defined as open with these three.
        case SYS_creat: opened(pid, p, rval, O_CREAT | O_TRUNC | O_WRONLY); break;
        case SYS_rename: renamed(p); break;
        case SYS_link: linked(p); break;
        case SYS_unlink: case SYS_rmdir: unlinked(p); break;
        case SYS_mkdir: made_dir(p); break;
        case SYS_truncate: sized_path(p, a[1]); break;
#endif
        case SYS_openat: opened(pid, p, rval, a[2]); break;
        case SYS_renameat: case SYS_renameat2: renamed(p); break;
        case SYS_linkat: linked(p); break;
        case SYS_unlinkat: unlinked(p); break;
        case SYS_mkdirat: made_dir(p); break;
        // These calls name no offset, so wrote() works it out from the file position after the
        // call.
        case SYS_write: case SYS_writev: wrote(pid, static_cast<int64_t>(a[0]), std::nullopt, rval, "write"); break;
        case SYS_pwrite64: case SYS_pwritev: case SYS_pwritev2:
            wrote(pid, static_cast<int64_t>(a[0]), a[3], rval, "pwrite");
            break;
        case SYS_sendfile: wrote(pid, static_cast<int64_t>(a[0]), std::nullopt, rval, "sendfile"); break;
        case SYS_copy_file_range: {
            std::optional<uint64_t> end;
            // With an offset pointer the kernel leaves the file position alone and stores the end
            // of the copy through the pointer. If 50 bytes went to offset 100, it now reads 150,
            // and 150 - 50 gives the start. With a null pointer the file position moves, as for a
            // plain write.
            if (a[3] != 0) end = read_u64(pid, a[3]);
            if (end && *end >= static_cast<uint64_t>(rval)) {
                wrote(pid, static_cast<int64_t>(a[2]), *end - static_cast<uint64_t>(rval), rval, "copy_file_range");
            } else {
                wrote(pid, static_cast<int64_t>(a[2]), std::nullopt, rval, "copy_file_range");
            }
            break;
        }
        case SYS_ftruncate: sized_fd(pid, static_cast<int64_t>(a[0]), a[1]); break;
        // The effect of this call depends on its mode, so the whole file is read back afterwards
        // instead of being worked out from the arguments. Cloning below is handled the same way.
        case SYS_fallocate: replaced(pid, static_cast<int64_t>(a[0]), "fallocate"); break;
        case SYS_ioctl:
            if (a[1] == FICLONE || a[1] == FICLONERANGE) replaced(pid, static_cast<int64_t>(a[0]), "ioctl FICLONE");
            break;
        case SYS_fsync: case SYS_fdatasync: synced(pid, static_cast<int64_t>(a[0]), p.nr == SYS_fsync ? "fsync" : "fdatasync"); break;
        case SYS_sync: case SYS_syncfs: add(make_op(Op::SyncAll, "sync")); break;
        default: break;
        }
    }

private:
    // The path under the root, or "" for one outside it.
    std::string inside(const std::string &path) const {
        std::string p = path;
        const std::string suffix = " (deleted)";
        // The kernel appends this suffix to the link of a file whose name is gone. Such a file
        // cannot show up in a tree after a crash, so its changes are left out.
        if (p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) return {};
        if (p == root_) return ".";
        // The slash is part of the comparison: with the root "/tmp/a", "/tmp/a/x/../y" becomes
        // "y", but "/tmp/ab/y" is outside.
        if (p.compare(0, root_.size() + 1, root_ + "/") != 0) return {};
        return fs::path(p.substr(root_.size() + 1)).lexically_normal().string();
    }

    // Gives a file a number that stays the same through renames. An inode number may be used again
    // once its file is deleted, so a newly created file passes `fresh` and gets its own number,
    // cut off from the data of the earlier one. Numbers start at 1, which leaves 0 for folders and
    // for "no file".
    int number_of(ino_t ino, bool fresh) {
        auto it = numbers_.find(ino);
        if (it != numbers_.end() && !fresh) return it->second;
        int n = ++last_number_;
        numbers_[ino] = n;
        return n;
    }

    void add(Op op) { record_.ops.push_back(std::move(op)); }

    void opened(pid_t pid, const Pending &p, int64_t fd, uint64_t flags) {
        std::string rel = inside(p.path);
        if (rel.empty() || rel == ".") return;
        struct stat st {};
        if (stat(fd_path(pid, fd).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        // Whether this open made the file can be told only from the entry stop; O_CREAT on an
        // existing file changes nothing. An open that neither creates nor truncates adds no Op.
        if ((flags & O_CREAT) != 0 && !p.existed) {
            add(make_op(Op::Create, "open O_CREAT", number_of(st.st_ino, true), 0, {}, rel));
        } else if ((flags & O_TRUNC) != 0 && p.existed) {
            add(make_op(Op::SetSize, "open O_TRUNC", number_of(st.st_ino, false), 0));
        }
    }

    void renamed(const Pending &p) {
        std::string from = inside(p.path), to = inside(p.path2);
        if (to.empty()) return;  // out of the root: as an unlink, not seen
        if (from.empty()) {      // into the root from outside: a new file with its bytes
            struct stat st {};
            if (lstat(p.path2.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
            int n = number_of(st.st_ino, true);
            // The bytes were written where no call was recorded, so they are read at the new place
            // and put in as one Replace. It stands before the Rename, so the models treat the
            // contents as written first and not yet synced.
            add(make_op(Op::Replace, "rename from outside", n, 0, read_all(p.path2)));
            // The empty source path matches no name, so replaying this only sets the target.
            add(make_op(Op::Rename, "rename from outside", n, 0, {}, "", to, p.existed2));
            return;
        }
        // A file keeps its inode when renamed, so the one noted at entry still finds its number.
        add(make_op(Op::Rename, "rename", p.dir ? 0 : number_of(p.ino, false), 0, {}, from, to, p.existed2));
    }

    void linked(const Pending &p) {
        std::string to = inside(p.path2);
        if (to.empty() || !p.existed) return;
        // A second name for the same number: changes made through either name then show under
        // both.
        add(make_op(Op::Create, "link", number_of(p.ino, false), 0, {}, to));
    }

    void unlinked(const Pending &p) {
        std::string rel = inside(p.path);
        if (rel.empty() || !p.existed) return;
        // The number comes from the inode noted at entry, since the name is gone by now. 0 marks a
        // folder.
        add(make_op(Op::Unlink, p.dir ? "rmdir" : "unlink", p.dir ? 0 : number_of(p.ino, false), 0, {}, rel));
    }

    void made_dir(const Pending &p) {
        std::string rel = inside(p.path);
        if (!rel.empty() && rel != ".") add(make_op(Op::MakeDir, "mkdir", 0, 0, {}, rel));
    }

    void sized_path(const Pending &p, uint64_t size) {
        if (inside(p.path).empty() || !p.existed) return;
        // The new size travels in the offset field, where apply_data() looks for it.
        add(make_op(Op::SetSize, "truncate", number_of(p.ino, false), size));
    }

    // The file of a descriptor under the root: its number, or 0.
    int file_of(pid_t pid, int64_t fd, struct stat *st) {
        if (inside(link_of(fd_path(pid, fd))).empty()) return 0;
        // stat follows the /proc link to the open file. Pipes, terminals and devices are turned
        // away here.
        if (stat(fd_path(pid, fd).c_str(), st) != 0 || !S_ISREG(st->st_mode)) return 0;
        return number_of(st->st_ino, false);
    }

    void sized_fd(pid_t pid, int64_t fd, uint64_t size) {
        struct stat st {};
        if (int n = file_of(pid, fd, &st)) add(make_op(Op::SetSize, "ftruncate", n, size));
    }

    void replaced(pid_t pid, int64_t fd, const char *call) {
        struct stat st {};
        // Read at the exit stop, before the task can change the file again.
        if (int n = file_of(pid, fd, &st)) add(make_op(Op::Replace, call, n, 0, read_all(fd_path(pid, fd))));
    }

    // `count` is what the call returned, not what was asked for, so a short write is recorded as
    // short. The bytes are read back from the file instead of the child's memory, which lets
    // writev, sendfile and copy_file_range share this path.
    void wrote(pid_t pid, int64_t fd, std::optional<uint64_t> offset, int64_t count, const char *call) {
        struct stat st {};
        int n = file_of(pid, fd, &st);
        if (n == 0 || count <= 0) return;
        uint64_t begin = 0;
        if (offset) {
            begin = *offset;
        } else {
            std::optional<uint64_t> end = position(pid, fd);
            if (!end || *end < static_cast<uint64_t>(count)) return;
            // The position already stands after the written bytes: 30 after a write of 10 means
            // that it began at 20. This holds for append mode too, where the write moves the
            // position to the end of the file.
            begin = *end - static_cast<uint64_t>(count);
        }
        add(make_op(Op::Write, call, n, begin, read_range(fd_path(pid, fd), begin, static_cast<uint64_t>(count))));
    }

    void synced(pid_t pid, int64_t fd, const char *call) {
        std::string rel = inside(link_of(fd_path(pid, fd)));
        if (rel.empty()) return;
        struct stat st {};
        if (stat(fd_path(pid, fd).c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            // A folder is recorded by path, "." for the root, because the strict model looks it up
            // by the result of parent_of().
            add(make_op(Op::SyncDir, call, 0, 0, {}, rel));
        } else if (S_ISREG(st.st_mode)) {
            add(make_op(Op::SyncFile, call, number_of(st.st_ino, false)));
        }
    }

    std::string root_;
    Record record_;
    // Kept per task, since the calls of several threads or processes can overlap between entry and
    // exit.
    std::map<pid_t, Pending> pending_;
    std::map<ino_t, int> numbers_;
    int last_number_ = 0;
};

// ---- the models -----------------------------------------------------------------

std::string parent_of(const std::string &path) {
    std::string p = fs::path(path).parent_path().string();
    // "ubnvpd.dat" gives "." and "a/b" gives "a", the same spelling that inside() uses for the
    // root folder.
    return p.empty() ? "." : p;
}

void apply_data(std::string &bytes, const Op &op) {
    if (op.kind == Op::Replace) {
        bytes = op.bytes;
    } else if (op.kind == Op::SetSize) {
        bytes.resize(op.offset, '\0');
    } else if (op.kind == Op::Write) {
        // A write beyond the end leaves a gap of zeros, as in a real file: 2 bytes at offset 5 of
        // a 3-byte file make it 7 long, with bytes 3 and 4 zero.
        if (bytes.size() < op.offset + op.bytes.size()) bytes.resize(op.offset + op.bytes.size(), '\0');
        bytes.replace(op.offset, op.bytes.size(), op.bytes);
    }
}

// The folder entries alone, without contents. Keeping names apart from data lets the models have
// one on disk without the other.
struct Names {
    std::map<std::string, int> files;
    std::set<std::string> dirs;
};

void apply_metadata(Names &n, const Op &op) {
    switch (op.kind) {
    case Op::Create: n.files[op.path] = op.file; break;
    case Op::MakeDir: n.dirs.insert(op.path); break;
    case Op::Unlink:
        if (op.file == 0) {
            // The name is removed only while it still stands for the file that was unlinked. The
            // strict model may leave out earlier changes, so the name can be missing or belong to
            // another file.
            n.dirs.erase(op.path);
        } else if (auto it = n.files.find(op.path); it != n.files.end() && it->second == op.file) {
            n.files.erase(it);
        }
        break;
    case Op::Rename:
        if (op.file == 0) {  // a folder
            if (n.dirs.erase(op.path) != 0) n.dirs.insert(op.to);
            break;
        }
        // The old name may be absent here, when the creation of the file was not yet on disk; the
        // target is set in any case, and whatever file it stood for loses that name.
        if (auto it = n.files.find(op.path); it != n.files.end() && it->second == op.file) n.files.erase(it);
        n.files[op.to] = op.file;
        break;
    default: break;
    }
}

// One way a change that was not yet durable can have reached the disk: the
// writes it comes to, and how, for messages.
struct Landing {
    std::vector<Op> writes;
    std::string how;
};

std::string span(uint64_t begin, uint64_t end) { return std::to_string(begin) + ".." + std::to_string(end - 1); }

// The sectors of a write that reach the disk, as a mask over the n sectors it
// covers: with up to four sectors every proper subset; with more, each
// prefix (the write cut short), each suffix and each sector alone.
std::vector<std::vector<bool>> torn_masks(size_t n) {
    std::set<std::vector<bool>> masks;
    if (n <= 4) {
        for (size_t m = 1; m + 1 < (size_t{1} << n); ++m) {
            std::vector<bool> mask(n);
            for (size_t i = 0; i < n; ++i) mask[i] = ((m >> i) & 1) != 0;
            masks.insert(mask);
        }
    } else {
        for (size_t j = 1; j < n; ++j) {
            std::vector<bool> prefix(n, false), suffix(n, false), alone(n, false);
            for (size_t i = 0; i < j; ++i) prefix[i] = true;
            for (size_t i = j; i < n; ++i) suffix[i] = true;
            alone[j] = true;
            masks.insert(prefix);
            masks.insert(suffix);
            masks.insert(alone);
        }
        std::vector<bool> first(n, false);
        first[0] = true;
        masks.insert(first);
    }
    return {masks.begin(), masks.end()};
}

// The change whole and, for a write across sectors, each torn landing of it.
std::vector<Landing> landings(const Op &op, uint64_t sector) {
    std::vector<Landing> out{{{op}, ""}};
    if (op.kind != Op::Write || op.bytes.empty()) return out;
    const uint64_t begin = op.offset, end = op.offset + op.bytes.size();
    const uint64_t first = begin / sector, n = (end - 1) / sector - first + 1;
    if (n < 2) return out;
    for (const std::vector<bool> &mask : torn_masks(n)) {
        Landing l;
        std::string parts;
        for (uint64_t i = 0; i < n; ++i) {
            if (!mask[i]) continue;
            uint64_t from = std::max(begin, (first + i) * sector), to = std::min(end, (first + i + 1) * sector);
            Op part = op;
            part.offset = from;
            part.bytes = op.bytes.substr(from - begin, to - from);
            l.writes.push_back(std::move(part));
            parts += (parts.empty() ? "" : ", ") + span(from, to);
        }
        l.how = " torn at " + std::to_string(sector) + "-byte sectors: only bytes " + parts + " of " + span(begin, end);
        out.push_back(std::move(l));
    }
    return out;
}

class Model {
public:
    Model(const Record &r, uint64_t sector) : r_(r), sector_(sector) {}

    // The data of a file from its start with the data changes listed, then
    // the writes of one more change.
    std::string data(int file, size_t upto, const std::vector<Op> *extra = nullptr) const {
        auto it = r_.start_data.find(file);
        std::string bytes = it == r_.start_data.end() ? std::string() : it->second;
        for (size_t i = 0; i < upto; ++i) {
            if (r_.ops[i].is_data() && r_.ops[i].file == file) apply_data(bytes, r_.ops[i]);
        }
        if (extra != nullptr) {
            for (const Op &op : *extra) apply_data(bytes, op);
        }
        return bytes;
    }

    // The tree of the names and durable data, with each landing of the data
    // change `op` on top: one state each.
    void with_change(const Names &names, const std::map<int, size_t> &upto, const Op &op, const std::string &how,
                     std::vector<State> &out) const {
        for (const Landing &l : landings(op, sector_)) {
            Tree t = tree(names, upto);
            bool shown = false;
            for (const auto &[path, file] : names.files) {
                if (file != op.file || t.files.count(path) == 0) continue;
                auto it = upto.find(file);
                t.files[path] = data(file, it == upto.end() ? 0 : it->second, &l.writes);
                shown = true;
            }
            if (shown) out.push_back({t, how + l.how});
        }
    }

    Tree tree(const Names &names, const std::map<int, size_t> &durable_upto) const {
        Tree t;
        t.dirs = names.dirs;
        for (const auto &[path, file] : names.files) {
            std::string parent = parent_of(path);
            if (parent != "." && t.dirs.count(parent) == 0) continue;  // its folder did not reach the disk
            auto it = durable_upto.find(file);
            size_t upto = it == durable_upto.end() ? 0 : it->second;
            t.files[path] = data(file, upto);
        }
        return t;
    }

    Names start_names() const {
        Names n;
        n.files = r_.start_files;
        n.dirs = r_.start.dirs;
        return n;
    }

    // Strict: after the first `k` ops.
    void strict(size_t k, std::vector<State> &out) const {
        std::map<int, size_t> file_sync;           // file -> ops before its last sync
        std::map<std::string, size_t> dir_sync;   // folder -> ops before its last sync
        size_t all_sync = 0;
        for (size_t i = 0; i < k; ++i) {
            const Op &op = r_.ops[i];
            if (op.kind == Op::SyncFile) file_sync[op.file] = i;
            if (op.kind == Op::SyncDir) dir_sync[op.path] = i;
            if (op.kind == Op::SyncAll) all_sync = i;
        }
        auto durable = [&](size_t i) {
            const Op &op = r_.ops[i];
            if (i < all_sync) return true;
            if (op.is_data()) {
                auto it = file_sync.find(op.file);
                return it != file_sync.end() && i < it->second;
            }
            auto it = dir_sync.find(parent_of(op.kind == Op::Rename ? op.to : op.path));
            return it != dir_sync.end() && i < it->second;
        };
        Names names = start_names();
        std::map<int, size_t> upto;  // data: the changes before the last durable one of each file
        std::vector<size_t> pending;
        for (size_t i = 0; i < k; ++i) {
            const Op &op = r_.ops[i];
            if (op.is_sync()) continue;
            if (!durable(i)) {
                pending.push_back(i);
                continue;
            }
            if (op.is_metadata()) apply_metadata(names, op);
            if (op.is_data()) upto[op.file] = i + 1;
        }
        // The data changes of a file before a durable one are durable too
        // (the sync covered them); `upto` counts in that way already, but a
        // pending change before it is not pending.
        std::string point = "strict, after call " + std::to_string(k);
        out.push_back({tree(names, upto), point});
        for (size_t i : pending) {
            const Op &op = r_.ops[i];
            if (op.is_data() && i < upto[op.file]) continue;
            std::string how = point + " with call " + std::to_string(i + 1) + " (" + op.call + ") on disk";
            if (op.is_data()) {
                with_change(names, upto, op, how, out);  // that change alone on the durable data
            } else {
                Names more = names;
                apply_metadata(more, op);
                out.push_back({tree(more, upto), how});
            }
        }
    }

    // ext4 ordered: after the first `k` ops.
    void ext4(size_t k, std::vector<State> &out) const {
        size_t commit = 0;  // every metadata change before the last sync is on disk
        std::map<int, size_t> file_sync;
        for (size_t i = 0; i < k; ++i) {
            const Op &op = r_.ops[i];
            if (op.is_sync()) commit = i;
            if (op.kind == Op::SyncFile) file_sync[op.file] = i;
            if (op.kind == Op::SyncAll) {
                for (auto &entry : file_sync) entry.second = i;
            }
        }
        for (size_t j = commit; j <= k; ++j) {
            if (j > commit && j > 0 && !r_.ops[j - 1].is_metadata()) continue;  // the same tree as j - 1
            Names names = start_names();
            std::map<int, size_t> upto = file_sync;
            for (size_t i = 0; i < j; ++i) {
                const Op &op = r_.ops[i];
                if (!op.is_metadata()) continue;
                apply_metadata(names, op);
                if (op.kind == Op::Rename && op.over && op.file != 0) upto[op.file] = std::max(upto[op.file], i);
            }
            std::string point = "ext4, after call " + std::to_string(k) + ", metadata of the first " +
                                std::to_string(j) + " calls";
            out.push_back({tree(names, upto), point});
            if (j != k) continue;
            for (size_t i = 0; i < k; ++i) {
                const Op &op = r_.ops[i];
                if (!op.is_data() || i < upto[op.file]) continue;
                with_change(names, upto, op, point + " with call " + std::to_string(i + 1) + " (" + op.call + ") on disk",
                            out);
            }
        }
    }

private:
    const Record &r_;
    uint64_t sector_;
};

bool resume(pid_t pid, int signal) {
    // PTRACE_SYSCALL lets the task run to its next system call entry or exit. A signal of 0
    // delivers none.
    return ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(signal))) == 0;
}

std::string describe(const std::string &path, const std::string *bytes) {
    return path + (bytes == nullptr ? " absent" : " of " + std::to_string(bytes->size()) + " bytes");
}

}  // namespace

// Lists folders and regular files by path relative to the root; other kinds are left out. A root
// that cannot be read gives an empty tree, and an error on the way ends the walk with what was
// found so far.
Tree read_tree(const fs::path &root) {
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_directory()) {
            t.dirs.insert(rel);
        } else if (it->is_regular_file()) {
            t.files[rel] = read_all(it->path().string());
        }
    }
    return t;
}

// Replaces the contents of the root with the given tree, so the root must be a folder whose
// contents may be lost. Folders come before files because ofstream creates none. Errors are not
// reported.
void materialise(const fs::path &root, const Tree &tree) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
    for (const std::string &dir : tree.dirs) fs::create_directories(root / dir, ec);
    for (const auto &[path, bytes] : tree.files) {
        std::ofstream out(root / path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

Record record(const fs::path &root, const std::function<void()> &body) {
    Recorder recorder(root);
    // Before the fork, so that the starting tree is free of the child's changes.
    recorder.start();
    pid_t child = fork();
    if (child == 0) {
        // Exit code 3 tells the parent that tracing was refused.
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
        // Holds the child until the parent has set its options; otherwise the first calls of
        // body() could run unseen.
        raise(SIGSTOP);
        body();
        // _exit skips exit handlers and stream buffers copied from the parent. It also means that
        // body() has to flush what it wants recorded.
        _exit(0);
    }
    Record &r = recorder.record();
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        r.traced = false;
        return r;
    }
    // TRACESYSGOOD sets bit 0x80 in system call stops, which tells them from a real SIGTRAP.
    // EXITKILL ends the child if this process dies, and the trace options for clone, fork and
    // vfork attach new tasks without further calls.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
               PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC);
    std::set<pid_t> live{child};
    resume(child, 0);
    // Runs until the last task is gone, since a process started by the child may go on changing
    // files after the child has ended.
    while (!live.empty()) {
        // __WALL is needed to see threads as well. A pid of -1 takes any child of this process, so
        // the caller should have no other child running, or its exit status is consumed here.
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) break;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            live.erase(pid);
            if (pid == child) r.status = status;
            continue;
        }
        // A new task is first heard of through its own stop, and this is where it joins the set.
        live.insert(pid);
        int signal = 0;
        int stop = WSTOPSIG(status);
        if (stop == (SIGTRAP | 0x80)) {
            // The kernel itself says whether this is an entry or an exit, so no per-task toggle
            // can get out of step, and the arguments come without reading registers of a given
            // machine.
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info);
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                uint64_t args[6];
                for (int i = 0; i < 6; ++i) args[i] = info.entry.args[i];
                recorder.on_entry(pid, static_cast<long>(info.entry.nr), args);
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                recorder.on_exit(pid, info.exit.rval);
            }
        } else if (stop == SIGTRAP && (status >> 16) != 0) {
            // a clone, fork or exec event: the new task is traced already
        } else if (stop != SIGSTOP) {
            // A SIGSTOP is not passed on, because a newly attached task starts with one that
            // tracing itself caused; delivering it would halt the task.
            signal = stop;  // a signal of the child's own, passed on
        }
        resume(pid, signal);
    }
    if (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 3 && r.ops.empty()) r.traced = false;
    return r;
}

States states_of(const Record &r, uint64_t sector) {
    Model model(r, sector);
    std::vector<State> strict, ext4;
    for (size_t k = 0; k <= r.ops.size(); ++k) {
        // A sync changes no tree by itself, but the state after the last call
        // is the one where the command has ended: all of it must be there.
        if (k > 0 && k != r.ops.size() && r.ops[k - 1].is_sync()) continue;
        size_t strict_before = strict.size(), ext4_before = ext4.size();
        model.strict(k, strict);
        model.ext4(k, ext4);
        if (k != r.ops.size()) continue;
        for (size_t i = strict_before; i < strict.size(); ++i) strict[i].final = true;
        for (size_t i = ext4_before; i < ext4.size(); ++i) ext4[i].final = true;
    }
    States s;
    s.strict = strict.size();
    s.ext4 = ext4.size();
    std::set<Tree> seen;
    for (auto *list : {&strict, &ext4}) {
        for (State &state : *list) {
            auto [at, fresh] = seen.insert(state.tree);
            if (fresh) {
                s.distinct.push_back(std::move(state));
            } else if (state.final) {  // a final state asks more of the same tree
                for (State &kept : s.distinct) {
                    if (kept.tree == *at && !kept.final) {
                        kept.final = true;
                        kept.how = state.how;
                    }
                }
            }
        }
    }
    return s;
}

// Runs a program with stdout and stderr joined and returns its exit code, or -1 if the pipe cannot
// be made or the program was ended by a signal. An `env` entry with "=" sets a variable, and one
// without removes it.
int run_program(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env,
                std::string *output) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        for (const std::string &e : env) {
            size_t eq = e.find('=');
            if (eq == std::string::npos) {
                unsetenv(e.c_str());
            } else {
                // Split at the first "=", so "A=b=c" sets A to "b=c".
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
        }
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv failed; 127 is what shells use for a command that cannot be run.
        _exit(127);
    }
    // The parent has to close its own write end, or the read loop below would never see the end of
    // the pipe.
    close(pipe_fds[1]);
    char buf[4096];
    // The pipe is emptied even when nobody wants the output; a full pipe would block the program
    // and the wait after it.
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) {
        if (output != nullptr) output->append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

const std::string *content(const Tree &t, const std::string &path) {
    auto it = t.files.find(path);
    return it == t.files.end() ? nullptr : &it->second;
}

uint64_t fnv1a(const std::string &bytes) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ULL;
    return hash;
}

// The judge of one check: each state's files, file by file and set by set.
// After the next call a file may also hold what that call makes of its old
// or its new contents (its own recovery of the tree before or after).
class Judge {
public:
    Judge(const Record &r, const Tree &end, const Rules &rules, Outcome &outcome)
        : r_(r), end_(end), rules_(rules), outcome_(outcome) {}

    // The trees the next call left of the tree before and of the tree after.
    void set_next_of(Tree old_after, Tree new_after) {
        old_after_ = std::move(old_after);
        new_after_ = std::move(new_after);
    }

    void files(const State &state, const Tree &now, bool after) const {
        const char *when = after ? "after the next call" : "before the next call";
        for (const std::string &path : rules_.data_files) {
            const std::string *got = content(now, path);
            if (is_new(path, got, after)) continue;
            if (!state.final && is_old(path, got, after)) continue;
            outcome_.violations.push_back(
                state.how + ": " + when + ", " + describe(path, got) +
                (state.final ? ", not its new contents (" + describe(path, content(end_, path)) + ") after the command ended"
                             : ", neither its old contents (" + describe(path, content(r_.start, path)) +
                                   ") nor its new ones (" + describe(path, content(end_, path)) + ")"));
        }
    }

    void sets(const State &state, const Tree &now) const {
        for (const std::vector<std::string> &set : rules_.sets) {
            std::string old_files, new_files;
            for (const std::string &path : set) {
                const std::string *got = content(now, path);
                bool old_one = is_old(path, got, true), new_one = is_new(path, got, true);
                if (old_one && !new_one) old_files += " " + path;
                if (new_one && !old_one) new_files += " " + path;
            }
            if (!old_files.empty() && !new_files.empty())
                outcome_.mixed.push_back(state.how + ": after the next call, a mixed state: old" + old_files +
                                         "; new" + new_files);
        }
    }

    void lists(const State &state, const Tree &now, const char *when) const {
        for (const std::string &list : rules_.backup_lists) {
            for (const std::string &fault : backup_list_faults(now, list))
                outcome_.violations.push_back(state.how + ": " + when + ", " + fault);
        }
    }

private:
    bool is_old(const std::string &path, const std::string *got, bool after) const {
        return same(path, got, content(r_.start, path)) || (after && same(path, got, content(old_after_, path)));
    }
    bool is_new(const std::string &path, const std::string *got, bool after) const {
        return same(path, got, content(end_, path)) || (after && same(path, got, content(new_after_, path)));
    }

    bool same(const std::string &path, const std::string *a, const std::string *b) const {
        bool loose = rules_.empty_is_absent.count(fs::path(path).filename().string()) != 0;
        if (loose && (a == nullptr || a->empty()) && (b == nullptr || b->empty())) return true;
        return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
    }

    const Record &r_;
    const Tree &end_;
    const Rules &rules_;
    Outcome &outcome_;
    Tree old_after_, new_after_;
};

}  // namespace

std::vector<std::string> backup_list_faults(const Tree &tree, const std::string &list) {
    const std::string *text = content(tree, list);
    if (text == nullptr) return {};
    std::vector<std::string> faults;
    std::istringstream in(*text);
    std::string line;
    if (!std::getline(in, line) || line != "VPDCTL-BACKUP 1") faults.push_back(list + " does not begin with its head line");
    const std::string dir = parent_of(list);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, hash;
        uint64_t size = 0;
        if (!(fields >> name >> size >> hash)) {
            faults.push_back(list + " holds a line that names no file: " + line);
            continue;
        }
        const std::string path = dir == "." ? name : dir + "/" + name;
        const std::string *bytes = content(tree, path);
        char own[17];
        if (bytes != nullptr) std::snprintf(own, sizeof own, "%016llx", static_cast<unsigned long long>(fnv1a(*bytes)));
        if (bytes == nullptr) {
            faults.push_back(list + " names " + name + ", which is not on disk");
        } else if (bytes->size() != size || hash != own) {
            faults.push_back(list + " gives " + name + " " + std::to_string(size) + " bytes, hash " + hash +
                             "; on disk it has " + std::to_string(bytes->size()) + " bytes, hash " + own);
        }
    }
    return faults;
}

Outcome check(const fs::path &root, const Record &r, const Tree &end, const Rules &rules,
              const std::function<int()> &next_call) {
    auto began = std::chrono::steady_clock::now();
    Outcome outcome;
    outcome.states = states_of(r, rules.sector);
    Judge judge(r, end, rules, outcome);
    std::set<int> accepted{0, 2};
    std::vector<Tree> next_of;
    for (const Tree *t : {&r.start, &end}) {
        materialise(root, *t);
        accepted.insert(next_call());
        next_of.push_back(read_tree(root));
    }
    accepted.erase(-1);
    judge.set_next_of(std::move(next_of[0]), std::move(next_of[1]));
    for (const State &state : outcome.states.distinct) {
        materialise(root, state.tree);
        size_t before = outcome.violations.size() + outcome.mixed.size();
        if (rules.before_next_call) judge.files(state, state.tree, false);
        judge.lists(state, state.tree, "before the next call");
        int rc = next_call();
        if (accepted.count(rc) == 0) {
            outcome.violations.push_back(state.how + ": the next call gave " + std::to_string(rc));
        }
        const Tree after = read_tree(root);
        judge.files(state, after, true);
        judge.lists(state, after, "after the next call");
        judge.sets(state, after);
        if (outcome.violations.size() + outcome.mixed.size() > before + 20) break;
    }
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return outcome;
}

Outcome check(const fs::path &root, const Record &r, const Tree &end, const std::vector<std::string> &data_files,
              const std::set<std::string> &empty_is_absent, const std::function<int()> &next_call) {
    Rules rules;
    rules.data_files = data_files;
    rules.empty_is_absent = empty_is_absent;
    return check(root, r, end, rules, next_call);
}

std::function<int()> probe_call(const std::string &probe, const fs::path &store, const fs::path &log) {
    // Captures by value, so the returned function can outlive the arguments it was made from.
    return [=] {
        return run_program(probe, {},
                           {"XDFC_DIR=" + store.string(), "XDFC_SYNC=0", "XLOG_FILE=" + log.string(), "XTR_FILE",
                            "XPLAT_FAULTS", "XDFC_LEDGER"},
                           nullptr);
    };
}

}  // namespace crash_states
