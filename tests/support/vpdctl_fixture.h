// Tests of the vpdctl binary: a copy of the sample store per test, the tool
// run on it, its JSON output parsed and checked against the schema.  Used by
// test files named vpdctl_*, which are given VPDCTL_PATH and VPDCTL_SAMPLE.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "store_fixture.h"
#include "tool_runner.h"

class VpdctlTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        for (const auto &entry : fs::directory_iterator(VPDCTL_SAMPLE))
            fs::copy_file(entry.path(), dir() / entry.path().filename());
    }
    ToolRun vpdctl(std::vector<std::string> args, const std::vector<std::string> &env = {},
                   const std::string &input = "") {
        args.insert(args.begin(), {"--dir", dir().string()});
        return run_tool(VPDCTL_PATH, args, env, input);
    }
    nlohmann::json vpdctl_json(std::vector<std::string> args, int expected_exit = 0,
                               const std::vector<std::string> &env = {}, const std::string &input = "") {
        args.insert(args.begin(), "--json");
        ToolRun run = vpdctl(args, env, input);
        EXPECT_EQ(run.exit_code, expected_exit) << run.out << run.err;
        nlohmann::json j = nlohmann::json::parse(run.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << run.out;
        EXPECT_EQ(j.value("schema", ""), "vpdctl/1");
        EXPECT_EQ(j.value("exit_code", -1), expected_exit);
        return j;
    }
};
