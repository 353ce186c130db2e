// Scratch directories: a private working copy of files, never synced, and
// removed by its maker, or by the next maker of the same prefix once the
// process that made it is gone.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xdfc.h"
#include "xdfc_dir.h"
#include "xplat_internal.h"

namespace {

std::string scratch_base() {
    const char *tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

bool remove_files_and_dir(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return errno == ENOENT;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
    return rmdir(dir.c_str()) == 0 || errno == ENOENT;
}

// The pid in NAME = PREFIX-PID-XXXXXX, or 0.
long pid_in(const char *name, const std::string &prefix) {
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || name[prefix.size()] != '-') return 0;
    char *end = nullptr;
    errno = 0;
    long pid = std::strtol(name + prefix.size() + 1, &end, 10);
    if (errno != 0 || end == name + prefix.size() + 1 || *end != '-' || pid <= 0) return 0;
    return pid;
}

void sweep_stale(const std::string &base, const std::string &prefix) {
    DIR *d = opendir(base.c_str());
    if (d == nullptr) return;
    while (dirent *e = readdir(d)) {
        long pid = pid_in(e->d_name, prefix);
        if (pid == 0 || pid == getpid()) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        std::string path = base + "/" + e->d_name;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
        remove_files_and_dir(path);
    }
    closedir(d);
}

bool plain_prefix(const char *prefix) {
    if (prefix == nullptr || *prefix == '\0' || std::strlen(prefix) > 64) return false;
    for (const char *c = prefix; *c != '\0'; ++c)
        if (*c == '/' || *c == '.') return false;
    return true;
}

}  // namespace

extern "C" XPLAT_API int32_t xdfc_dir_make_scratch(const char *prefix, char *path, uint32_t capacity,
                                                   int32_t *ret_code) {
    if (!plain_prefix(prefix)) return xplat::fail(ret_code, XDFC_RC_BAD_NAME);
    if (path == nullptr) return xplat::fail(ret_code, XDFC_RC_BAD_ARG);
    const std::string base = scratch_base();
    sweep_stale(base, prefix);
    std::string made = base + "/" + prefix + "-" + std::to_string(getpid()) + "-XXXXXX";
    if (made.size() + 1 > capacity) return xplat::fail(ret_code, XDFC_RC_BAD_NAME);
    if (mkdtemp(made.data()) == nullptr) return xplat::fail_system(ret_code, XDFC_RC_IO, errno);
    std::memcpy(path, made.c_str(), made.size() + 1);
    return xplat::succeed(ret_code);
}

extern "C" XPLAT_API int32_t xdfc_dir_remove_scratch(const char *dir, int32_t *ret_code) {
    if (dir == nullptr || *dir == '\0') return xplat::fail(ret_code, XDFC_RC_BAD_NAME);
    if (!remove_files_and_dir(dir)) return xplat::fail_system(ret_code, XDFC_RC_IO, errno);
    return xplat::succeed(ret_code);
}
