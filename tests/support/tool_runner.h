// Runs the built vpdctl binary and captures what it printed.
#pragma once

#include <string>
#include <vector>

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `tool` with the arguments; `env` entries ("NAME=value") are added to
// the environment of the child.
ToolRun run_tool(const std::string &tool, const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {});
