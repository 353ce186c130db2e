#include "tool_runner.h"

#include "fault_injection.h"
#include "scratch_root.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of the input, opened for the child's standard input, already unlinked.
int input_fd(const std::string &input) {
    if (input.empty()) return open("/dev/null", O_RDONLY);
    std::string path;
    int fd = make_scratch_file("vpdctl-in", path);
    if (fd < 0) return -1;
    unlink(path.c_str());
    if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return -1;
    lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace

ToolChild start_tool(const std::string &tool, const std::vector<std::string> &args,
                     const std::vector<std::string> &env, const std::string &input) {
    for (const std::string &e : env) {
        if (e.rfind("XPLAT_FAULTS=", 0) == 0 || e.rfind("XDFC_LEDGER=", 0) == 0) skip_without_fault_injection();
    }
    std::string out_path, err_path;
    int out_fd = make_scratch_file("vpdctl-out", out_path);
    int err_fd = make_scratch_file("vpdctl-err", err_path);
    int in_fd = input_fd(input);
    ToolChild child{-1, out_path, err_path};
    child.pid = fork();
    if (child.pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        dup2(in_fd, 0);
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(tool.c_str()));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    close(in_fd);
    return child;
}

std::string stderr_so_far(const ToolChild &child) { return slurp(child.err_path); }

ToolRun finish_tool(ToolChild &child) {
    ToolRun run;
    int status = 0;
    struct rusage usage {};
    wait4(child.pid, &status, 0, &usage);
    run.max_rss_kb = usage.ru_maxrss;
    // A tool killed by signal 9 gives 137, as a shell reports it.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.out = slurp(child.out_path);
    run.err = slurp(child.err_path);
    unlink(child.out_path.c_str());
    unlink(child.err_path.c_str());
    return run;
}

ToolRun run_tool(const std::string &tool, const std::vector<std::string> &args,
                 const std::vector<std::string> &env, const std::string &input) {
    ToolChild child = start_tool(tool, args, env, input);
    return finish_tool(child);
}
