// lock_namespace PROGRAM [ARGUMENTS...]: runs PROGRAM in an IPC namespace of
// its own, so that the console lock it takes (a System V semaphore) is one
// of its own: it neither waits for another holder of the key on the machine
// (a console component, an operator's long vpdctl command, another test
// run) nor makes one wait.  CTest starts every test through it.
//
// Where the process may not make an IPC namespace (CAP_SYS_ADMIN), it makes
// a user namespace that maps its own user and group, and the IPC namespace
// in it.  Where neither is allowed, it says so on standard error and runs
// PROGRAM in the machine's namespace.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool write_file(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A user namespace in which the caller keeps its user and group, then the
// IPC namespace.
bool enter_user_and_ipc_namespace() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) return false;
    return write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
           write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lock_namespace PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    if (unshare(CLONE_NEWIPC) != 0) {
        const int refused = errno;
        if (!enter_user_and_ipc_namespace()) {
            std::fprintf(stderr,
                         "lock_namespace: no IPC namespace of its own can be made here (%s): %s shares the "
                         "machine's console lock\n",
                         std::strerror(refused), argv[1]);
        }
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "lock_namespace: cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
