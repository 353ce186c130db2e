// The power-cut ledger.  With XDFC_LEDGER set (and not "0"), the file
// service keeps a ledger of what has reached the disk in its directory: the
// contents of each file as of its last sync, and the directory's entries as
// of its last sync.  The ledger hears of a sync only when the system call
// was made and returned 0: with XDFC_SYNC=0 (or a "nosync" fault) nothing
// reaches it, as nothing reaches the disk.  power_cut() drops everything
// else.  The ledger starts at the first operation that finds the setting
// on, from what the directory holds then.  The setting is read once, and
// again by xplat_faults_set.  Built only with fault injection.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "fault_points.h"
#include "file_service_internal.h"
#include "settings.h"
#include "xplat_internal.h"

namespace {

struct Ledger {
    std::mutex mutex;
    std::atomic<bool> wanted{false};  // the setting
    bool on = false;
    std::string dir;
    std::map<std::string, ino_t> names;        // the entries on disk
    std::map<ino_t, std::string> contents;     // each file's data on disk
};

bool setting_on() {
    const char *value = std::getenv(xplat::kLedgerSetting);
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

Ledger &ledger() {
    static Ledger *l = [] {
        auto *made = new Ledger;  // never destroyed: used until exit
        made->wanted = setting_on();
        return made;
    }();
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

// Starts or stops the ledger as the setting says, starting it again when
// the service's directory changed; true while it is on.  Called with the
// ledger's lock held.
bool ledger_on(Ledger &l) {
    if (!l.wanted) {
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

bool write_file_contents(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = xplat::write_all(fd, bytes.data(), bytes.size());
    return close(fd) == 0 && ok;
}

}  // namespace

namespace xplat {

void ledger_start() {
    Ledger &l = ledger();
    if (!l.wanted.load(std::memory_order_relaxed)) return;  // the usual case: off
    std::lock_guard<std::mutex> lock(l.mutex);
    ledger_on(l);
}

void ledger_file_synced(int fd) {
    Ledger &l = ledger();
    if (!l.wanted.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(l.mutex);
    struct stat st {};
    if (!ledger_on(l) || fstat(fd, &st) != 0) return;
    read_whole(fd, &l.contents[st.st_ino]);
}

void ledger_directory_synced() {
    Ledger &l = ledger();
    if (!l.wanted.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(l.mutex);
    if (ledger_on(l)) l.names = list_directory(l.dir);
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

void ledger_file_synced_in(const std::string &dir, int fd) {
    Ledger &l = ledger();
    if (!l.wanted.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(l.mutex);
    struct stat st {};
    if (!ledger_on(l) || !ledger_dir_is(l, dir) || fstat(fd, &st) != 0) return;
    read_whole(fd, &l.contents[st.st_ino]);
}

void ledger_directory_synced_in(const std::string &dir) {
    Ledger &l = ledger();
    if (!l.wanted.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(l.mutex);
    if (ledger_on(l) && ledger_dir_is(l, dir)) l.names = list_directory(l.dir);
}

void ledger_reread_setting() {
    Ledger &l = ledger();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.wanted = setting_on();
    if (!l.wanted) l.on = false;
}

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

}  // namespace xplat
