// Runs the built vpdctl binary and captures what it printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ToolRun {
    int exit_code = -1;
    int signal = 0;  // the signal that ended the tool, or 0
    std::string out;
    std::string err;
    long max_rss_kb = 0;  // the child's peak resident memory
};

// Runs `tool` with the arguments; `env` entries ("NAME=value") are added to
// the environment of the child; `input` is its standard input.
ToolRun run_tool(const std::string &tool, const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {}, const std::string &input = "");

// A tool started and not yet waited for.
struct ToolChild {
    pid_t pid = -1;
    std::string out_path, err_path;
};
ToolChild start_tool(const std::string &tool, const std::vector<std::string> &args,
                     const std::vector<std::string> &env = {}, const std::string &input = "");
// What the child printed so far on standard error.
std::string stderr_so_far(const ToolChild &child);
ToolRun finish_tool(ToolChild &child);
