// Tests of the vpdctl binary: a copy of the sample store per test, the tool
// run on it, its JSON output parsed and checked against the schema.  Used by
// test files named vpdctl_*, which are given VPDCTL_PATH and VPDCTL_SAMPLE.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "tool_runner.h"

// Whether the tool is built with the address sanitizer, whose own memory
// hides the tool's in its peak.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

class VpdctlTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        for (const auto &entry : fs::directory_iterator(VPDCTL_SAMPLE))
            fs::copy_file(entry.path(), dir() / entry.path().filename());
    }
    // A VPD file of `count` copies of the sample store's first record, at
    // the locations U100000-P1, U100001-P1 and on.
    static Bytes numbered_records(int count) {
        std::ifstream sample(fs::path(VPDCTL_SAMPLE) / "ubnvpd.dat", std::ios::binary);
        Bytes one(sizeof(XVPD_VPD_RECORD));
        sample.read(reinterpret_cast<char *>(one.data()), static_cast<std::streamsize>(one.size()));
        Bytes file;
        file.reserve(static_cast<size_t>(count) * one.size());
        for (int i = 0; i < count; ++i) {
            std::string loc = "U" + std::to_string(100000 + i) + "-P1";
            std::fill(one.begin(), one.begin() + sizeof(XVPD_VPD_RECORD::fru_loc), 0);
            std::copy(loc.begin(), loc.end(), one.begin());
            file.insert(file.end(), one.begin(), one.end());
        }
        return file;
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
