// Fault injection: which call fails, per entry, per file, with which code,
// and counters that start again when the setting changes.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "store_fixture.h"
#include "xdfc.h"
#include "xplat_faults.h"

namespace {

class FaultsTest : public StoreTest {
protected:
    // 1 for each size query that fails, 0 for each that succeeds.
    std::string query_pattern(const char *name, int calls, int32_t *last_rc = nullptr) {
        std::string out;
        for (int i = 0; i < calls; ++i) {
            uint32_t size = 0;
            int32_t rc = 0;
            out += xdfc_query_file_size(name, &size, &rc) != 0 ? '1' : '0';
            if (last_rc != nullptr) *last_rc = rc;
        }
        return out;
    }
    void SetUp() override {
        StoreTest::SetUp();
        write_file("a.dat", Bytes(3, 0));
        write_file("b.dat", Bytes(3, 0));
    }
};

TEST_F(FaultsTest, WhichCallsFail) {
    struct Case {
        const char *setting;
        const char *name;
        const char *pattern;
    };
    const Case cases[] = {
        {"xdfc_query_file_size:3", "a.dat", "00100"},
        {"xdfc_query_file_size:*", "a.dat", "11111"},
        {"xdfc_query_file_size:1,xdfc_query_file_size:4", "a.dat", "10010"},
        {"xdfc_query_file_size@b.dat:1", "a.dat", "00000"},
        {"xdfc_query_file_size@a.dat:2", "a.dat", "01000"},
        {"xdfc_read:1", "a.dat", "00000"},
        {"", "a.dat", "00000"},
        {"bogus,xdfc_query_file_size:0,xdfc_query_file_size:x:1,xdfc_query_file_size:2", "a.dat",
         "01000"},
    };
    for (const Case &c : cases) {
        xplat_faults_set(c.setting);
        EXPECT_EQ(query_pattern(c.name, 5), c.pattern) << c.setting;
    }
}

TEST_F(FaultsTest, FileEntriesCountOnlyCallsOnThatFile) {
    xplat_faults_set("xdfc_query_file_size@b.dat:2");
    EXPECT_EQ(query_pattern("a.dat", 3), "000");
    EXPECT_EQ(query_pattern("b.dat", 1), "0");
    EXPECT_EQ(query_pattern("a.dat", 3), "000");
    EXPECT_EQ(query_pattern("b.dat", 2), "10");
}

TEST_F(FaultsTest, ActionIsTheRetCode) {
    int32_t rc = 0;
    xplat_faults_set("xdfc_query_file_size:1");
    EXPECT_EQ(query_pattern("a.dat", 1, &rc), "1");
    EXPECT_EQ(rc, XPLAT_FAULT_DEFAULT_RC);
    xplat_faults_set("xdfc_query_file_size:1:-7");
    EXPECT_EQ(query_pattern("a.dat", 1, &rc), "1");
    EXPECT_EQ(rc, -7);
}

// The variable is read once, at the first call: a later change of the
// environment is not seen, and the counters go on.  xplat_faults_set sets a
// new value and restarts them, even for the same value, and leaves the
// environment as it found it.
TEST_F(FaultsTest, CountersStartAgainWhenTheValueIsSet) {
    xplat_faults_set("xdfc_query_file_size:2");
    EXPECT_EQ(query_pattern("a.dat", 3), "010");
    setenv("XPLAT_FAULTS", "xdfc_query_file_size:1", 1);  // not read again
    EXPECT_EQ(query_pattern("a.dat", 3), "000");
    xplat_faults_set("xdfc_query_file_size:2");
    EXPECT_EQ(query_pattern("a.dat", 1), "0");
    xplat_faults_set("xdfc_query_file_size:2");
    EXPECT_EQ(query_pattern("a.dat", 2), "01");
    xplat_faults_set(nullptr);
    EXPECT_STREQ(getenv("XPLAT_FAULTS"), "xdfc_query_file_size:1");
    EXPECT_EQ(query_pattern("a.dat", 2), "00");
    unsetenv("XPLAT_FAULTS");
    xplat_faults_set("xdfc_query_file_size:1");
    EXPECT_EQ(getenv("XPLAT_FAULTS"), nullptr);
    EXPECT_EQ(query_pattern("a.dat", 2), "10");
}

// Read at the first call of a process: a child started with the variable set
// fails the call it names.
TEST_F(FaultsTest, ReadAtTheFirstCallOfAProcess) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        setenv("XPLAT_FAULTS", "xdfc_query_file_size:2", 1);
        const char *self = "/proc/self/exe";
        dup2(pipe_fds[1], 1);
        execl(self, self, "--gtest_filter=FreshProcess.QueryPattern", "--gtest_brief=1",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find("pattern 010"), std::string::npos) << out;
}

// Run only by ReadAtTheFirstCallOfAProcess, in a process of its own, in the
// directory of that test (no fixture: nothing sets the faults before).
TEST(FreshProcess, QueryPattern) {
    if (getenv("XPLAT_FAULTS") == nullptr) GTEST_SKIP() << "run by ReadAtTheFirstCallOfAProcess";
    std::string pattern;
    for (int i = 0; i < 3; ++i) {
        uint32_t size = 0;
        int32_t rc = 0;
        pattern += xdfc_query_file_size("a.dat", &size, &rc) != 0 ? '1' : '0';
    }
    std::cout << "pattern " << pattern << std::endl;
}

TEST_F(FaultsTest, StreamOperationsKnowTheirFileAndDoNothing) {
    write_file("a.dat", Bytes{'a', 'b', 'c'});
    FILE *a = nullptr;
    FILE *b = nullptr;
    int32_t rc = 0;
    ASSERT_EQ(xdfc_search_file_open2("a.dat", "r+", &a, &rc), 0);
    ASSERT_EQ(xdfc_search_file_open2("b.dat", "r+", &b, &rc), 0);
    xplat_faults_set("xdfc_read@a.dat:1:1032,xdfc_write@a.dat:*,xdfc_close_file@a.dat:1");
    char buf[3] = {};
    uint32_t n = 9;
    EXPECT_NE(xdfc_read(buf, 1, 3, a, &n, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_EOF);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ftell(a), 0);  // nothing was read
    EXPECT_EQ(xdfc_read(buf, 1, 3, b, &n, &rc), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_NE(xdfc_write("xyz", 1, 3, a, &n, &rc), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(xdfc_close_file(a, &rc), 0);  // a stays open
    EXPECT_EQ(rc, XPLAT_FAULT_DEFAULT_RC);
    EXPECT_EQ(xdfc_close_file(a, &rc), 0);
    EXPECT_EQ(xdfc_close_file(b, &rc), 0);
    EXPECT_EQ(read_file("a.dat"), (Bytes{'a', 'b', 'c'}));

    xplat_faults_set("xdfc_search_file_open2@c.dat:1,xdfc_delete_file:1");
    FILE *c = reinterpret_cast<FILE *>(1);
    EXPECT_NE(xdfc_search_file_open2("c.dat", "w+", &c, &rc), 0);
    EXPECT_EQ(c, nullptr);
    EXPECT_FALSE(exists("c.dat"));
    EXPECT_NE(xdfc_delete_file("a.dat", &rc), 0);
    EXPECT_TRUE(exists("a.dat"));
    xplat_faults_set("xdfc_file_copy@b.dat:1,xdfc_truncate_file:1");
    EXPECT_NE(xdfc_file_copy("a.dat", "b.dat", 18, &rc), 0);
    EXPECT_EQ(read_file("b.dat"), Bytes(3, 0));
    ASSERT_EQ(xdfc_search_file_open2("a.dat", "r+", &a, &rc), 0);
    EXPECT_NE(xdfc_truncate_file(a, 0, &rc), 0);
    EXPECT_EQ(xdfc_close_file(a, &rc), 0);
    EXPECT_EQ(read_file("a.dat"), (Bytes{'a', 'b', 'c'}));
}

TEST_F(FaultsTest, CrashKillsTheProcessBeforeTheCall) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        xplat_faults_set("xdfc_delete_file@a.dat:2:crash");
        int32_t rc = 0;
        xdfc_delete_file("b.dat", &rc);  // not counted
        xdfc_delete_file("a.dat", &rc);  // first call on a.dat: done
        write_file("a.dat", Bytes(5, 1));
        xdfc_delete_file("a.dat", &rc);  // second: killed before the delete
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_FALSE(exists("b.dat"));
    EXPECT_EQ(read_file("a.dat"), Bytes(5, 1));
}

// "tear" and "short" put part of a write, as the kernel does to a write
// killed between pages and as a disk that fills up: the bytes up to the first
// 4096-byte block boundary inside the write; within one block, none (tear)
// or half (short).  On any other operation a tear is a crash and a short
// write a failure.
TEST_F(FaultsTest, TearAndShortWritePutPartOfAWrite) {
    struct Case {
        const char *fault;
        const char *mode;
        long at;           // where the 129-byte write starts (the end for "a+")
        bool killed;
        size_t put;        // bytes of the write that reach the file
    } const cases[] = {
        {"xdfc_write:1:tear", "r+", 3999, true, 97},
        {"xdfc_write:1:tear", "a+", 3999, true, 97},
        {"xdfc_write:1:tear", "r+", 0, true, 0},
        {"xdfc_write:1:short", "r+", 3999, false, 97},
        {"xdfc_write:1:short", "r+", 129, false, 64},
        {"xdfc_delete_file:1:tear", "r+", 0, true, 0},
        {"xdfc_delete_file:1:short", "r+", 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.mode + " at " + std::to_string(c.at));
        const Bytes before(3999, 'a');
        write_file("a.dat", before);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            FILE *stream = nullptr;
            int32_t rc = 0;
            if (xdfc_search_file_open2("a.dat", c.mode, &stream, &rc) != 0) _exit(200);
            std::fseek(stream, c.at, SEEK_SET);
            xplat_faults_set(c.fault);
            const Bytes record(129, 'r');
            uint32_t n = 0;
            if (std::string(c.fault).rfind("xdfc_write", 0) == 0) {
                if (xdfc_write(record.data(), 1, 129, stream, &n, &rc) == 0 || rc != XPLAT_FAULT_DEFAULT_RC) _exit(201);
            } else if (xdfc_delete_file("a.dat", &rc) == 0) {
                _exit(202);
            }
            xplat_faults_set(nullptr);
            xdfc_close_file(stream, &rc);
            _exit(static_cast<int>(n));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.killed) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), SIGKILL);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(static_cast<size_t>(WEXITSTATUS(status)), c.put) << "the count the call reports";
        }
        Bytes want = before;
        const size_t at = std::string(c.mode) == "a+" ? before.size() : static_cast<size_t>(c.at);
        if (want.size() < at + c.put) want.resize(at + c.put);
        std::fill(want.begin() + static_cast<long>(at), want.begin() + static_cast<long>(at + c.put), 'r');
        EXPECT_EQ(read_file("a.dat"), want);
    }
}

// "*" as the operation counts every call of every service: a sweep fails
// call 1, 2, ... of a command without knowing which operations it makes.
TEST_F(FaultsTest, AnyOperationEntryAndTheCounters) {
    xplat_faults_set(nullptr);
    EXPECT_EQ(xplat_faults_calls(), 0u);
    EXPECT_EQ(query_pattern("a.dat", 2), "00");
    EXPECT_EQ(xplat_faults_calls(), 2u) << "calls are counted with nothing set";

    xplat_faults_set("*:3");
    int32_t rc = 0;
    FILE *s = nullptr;
    EXPECT_EQ(xdfc_search_file_open2("a.dat", "r+", &s, &rc), 0);         // 1
    char buf[3];
    uint32_t n = 0;
    EXPECT_EQ(xdfc_read(buf, 1, 3, s, &n, &rc), 0);                          // 2
    EXPECT_NE(xdfc_write("x", 1, 1, s, &n, &rc), 0);                         // 3: fails
    EXPECT_EQ(xdfc_close_file(s, &rc), 0);                                   // 4
    EXPECT_EQ(xplat_faults_calls(), 4u);
    EXPECT_EQ(xplat_faults_fired(), 1u);
    EXPECT_TRUE(traced("XPLAT  F: fault at xdfc_write of a.dat, call 3 (entry *): fail"));

    xplat_faults_set("*@b.dat:2,xdfc_query_file_size@a.dat:*");
    EXPECT_EQ(query_pattern("b.dat", 3), "010");
    EXPECT_EQ(query_pattern("a.dat", 2), "11");
    EXPECT_EQ(xplat_faults_calls(), 5u);
    EXPECT_EQ(xplat_faults_fired(), 3u);
    xplat_faults_set(nullptr);
    EXPECT_EQ(xplat_faults_fired(), 0u);
}

// Threads that call services, and read the process's environment as a
// console component may, while another changes the faults: each call sees
// one setting or the other, never a torn one, and nothing is written to the
// environment under a reader (under ThreadSanitizer, such a write is a race).
TEST_F(FaultsTest, SettingChangesWhileOtherThreadsCallServices) {
    setenv("XPLAT_FAULTS", "", 1);  // read by the callers below, written by no one
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> failures{0};
    std::atomic<uint64_t> changed_environment{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            while (!stop) {
                uint32_t size = 0;
                int32_t rc = 0;
                if (xdfc_query_file_size("a.dat", &size, &rc) != 0) {
                    ++failures;
                    EXPECT_EQ(rc, 1043);
                }
                const char *seen = getenv("XPLAT_FAULTS");
                if (seen == nullptr || std::string(seen) != "") ++changed_environment;
            }
        });
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 2000 || (failures < 10 && std::chrono::steady_clock::now() < until); ++i) {
        xplat_faults_set(i % 2 == 0 ? "xdfc_query_file_size:*:1043" : "bogus:1:7");
    }
    stop = true;
    for (std::thread &t : callers) t.join();
    xplat_faults_set(nullptr);
    unsetenv("XPLAT_FAULTS");
    EXPECT_GT(failures.load(), 0u);
    EXPECT_EQ(changed_environment.load(), 0u);
}

// "cut" without the file service's ledger: the process is killed as by
// "crash", and the files stay as they are.
TEST_F(FaultsTest, PowerCutWithoutLedgerOnlyKills) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("XDFC_LEDGER");
        write_file("a.dat", Bytes(4, 9));
        xplat_faults_set("xdfc_delete_file:1:cut");
        int32_t rc = 0;
        xdfc_delete_file("a.dat", &rc);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(read_file("a.dat"), Bytes(4, 9));
}

TEST_F(FaultsTest, HitFromTheCApi) {
    xplat_faults_set("integrator_op@x:1:42");
    int32_t rc = 0;
    EXPECT_EQ(xplat_fault_hit("integrator_op", "y", &rc), 0);
    EXPECT_EQ(xplat_fault_hit("integrator_op", "x", &rc), 1);
    EXPECT_EQ(rc, 42);
    EXPECT_EQ(xplat_fault_hit("integrator_op", "x", &rc), 0);
}

}  // namespace
