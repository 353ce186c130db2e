// The tests' scratch files: a test process leaves nothing in TMPDIR when it
// ends, and what a killed one left is removed by the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_root.h"

namespace fs = std::filesystem;

namespace {

constexpr char kHowVariable[] = "SCRATCH_CHILD";

std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

// Runs this test program's ScratchChild test in a child with TMPDIR `tmp`:
// it makes scratch files, then exits ("exits") or is killed ("killed").
// Returns the child's pid.
pid_t run_child(const fs::path &tmp, const char *how) {
    pid_t child = fork();
    if (child == 0) {
        setenv("TMPDIR", tmp.c_str(), 1);
        setenv(kHowVariable, how, 1);
        const char *self = "/proc/self/exe";
        execl(self, self, "--gtest_filter=ScratchChild.MakesFilesAndEnds", "--gtest_brief=1",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST(ScratchRootTest, NothingIsLeftAndWhatAKilledProcessLeftGoesNext) {
    const fs::path tmp = make_scratch_dir("tmpdir");
    ASSERT_FALSE(tmp.empty());

    run_child(tmp, "exits");
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{}) << "an ended process leaves nothing";

    pid_t killed = run_child(tmp, "killed");
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{"ubnvpdm-test-" + std::to_string(killed)});
    // The root of a process that still runs (this one's name) is left alone.
    const std::string running = "ubnvpdm-test-" + std::to_string(getpid());
    fs::create_directory(tmp / running);
    run_child(tmp, "exits");
    EXPECT_EQ(names_in(tmp), std::vector<std::string>{running}) << "the next process removed the killed one's";
}

// Run only by the test above, in a process of its own.
TEST(ScratchChild, MakesFilesAndEnds) {
    const char *how = std::getenv(kHowVariable);
    if (how == nullptr) GTEST_SKIP() << "run by ScratchRootTest";
    fs::path dir = make_scratch_dir("store");
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir / "ubnvpd.dat") << "records";
    std::string file;
    int fd = make_scratch_file("out", file);
    ASSERT_GE(fd, 0);
    close(fd);
    if (std::strcmp(how, "killed") == 0) kill(getpid(), SIGKILL);
}

}  // namespace
