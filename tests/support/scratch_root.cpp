#include "scratch_root.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

constexpr char kRootPrefix[] = "ubnvpdm-test-";

fs::path root_of(pid_t pid) { return fs::temp_directory_path() / (kRootPrefix + std::to_string(pid)); }

// The pid a root's name gives, or 0 for another name.
pid_t pid_of_root(const std::string &name) {
    const std::string prefix = kRootPrefix;
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) return 0;
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) return 0;
    return static_cast<pid_t>(std::stol(digits));
}

bool runs(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Removes the roots of the processes that no longer run.
void sweep_stale_roots() {
    std::error_code ec;
    for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end; it.increment(ec)) {
        pid_t pid = pid_of_root(it->path().filename().string());
        std::error_code ignored;
        if (pid > 0 && pid != getpid() && !runs(pid)) fs::remove_all(it->path(), ignored);
    }
}

pid_t root_owner = 0;  // the process that made the root and removes it

void remove_own_root() {
    if (getpid() == root_owner) remove_scratch_root();
}

bool in_death_test_child() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

fs::path made_root() {
    if (in_death_test_child()) {
        fs::path parents = root_of(getppid());
        std::error_code ec;
        if (fs::is_directory(parents, ec)) return parents;
    }
    sweep_stale_roots();
    fs::path root = root_of(getpid());
    std::error_code ec;
    fs::remove_all(root, ec);  // of a process that ran before with this pid
    if (mkdir(root.c_str(), 0755) != 0) return {};
    root_owner = getpid();
    std::atexit(remove_own_root);
    return root;
}

// The root, or empty when TMPDIR names no directory.
fs::path root_or_none() {
    try {
        return made_root();
    } catch (const fs::filesystem_error &) {
        return {};
    }
}

}  // namespace

const fs::path &scratch_root() {
    static const fs::path *root = new fs::path(root_or_none());  // never destroyed: the exit handler needs it
    return *root;
}

fs::path make_scratch_dir(const std::string &prefix) {
    if (scratch_root().empty()) return {};
    std::string tmpl = (scratch_root() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

int make_scratch_file(const std::string &prefix, std::string &path) {
    path.clear();
    if (scratch_root().empty()) return -1;
    std::string tmpl = (scratch_root() / (prefix + "-XXXXXX")).string();
    int fd = mkstemp(tmpl.data());
    if (fd >= 0) path = tmpl;
    return fd;
}

void remove_scratch_root() {
    if (root_owner != getpid()) return;
    std::error_code ec;
    fs::remove_all(scratch_root(), ec);
}
