// The tests neither wait for nor delay another holder of the console lock:
// every test CTest runs goes through lock_namespace, which gives it an IPC
// namespace, and so a lock, of its own.  Here the lock of the real key is
// held while a lock-taking test executable and vpdctl run through the
// launcher: they finish at once; run beside the holder they cannot lock.
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "vpdctl_fixture.h"
#include "xsem.h"

namespace {

constexpr int32_t kRealKey = static_cast<int32_t>(0x96728014u);
// Every lock wait of the children is cut to this (microseconds): a child
// that met the held lock would fail within it instead of waiting.
const std::string kShortWait = std::string(XSEM_MAX_WAIT_ENV) + "=200000";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class LockNamespaceTest : public VpdctlTest {
protected:
    void SetUp() override {
        VpdctlTest::SetUp();
        int32_t rc = 0;
        ASSERT_EQ(xsem_getSemaphoreHandle(&handle_, kRealKey, &rc), 0) << rc;
        ASSERT_EQ(xsem_lockSemaphore(handle_, 1000000, &rc), 0) << "the lock of this test's namespace: " << rc;
    }
    void TearDown() override {
        int32_t rc = 0;
        if (handle_ != nullptr) {
            xsem_unlockSemaphore(handle_, &rc);
            xsem_freeSemaphoreHandle(handle_, &rc);
        }
        VpdctlTest::TearDown();
    }
    ToolRun vpdctl_show(bool through_launcher) {
        std::vector<std::string> args{"--dir", dir().string(), "show", "U0.1-P1-C1"};
        if (!through_launcher) return run_tool(VPDCTL_PATH, args, {kShortWait});
        args.insert(args.begin(), VPDCTL_PATH);
        return run_tool(LOCK_NAMESPACE, args, {kShortWait});
    }

    void *handle_ = nullptr;
};

TEST_F(LockNamespaceTest, VpdctlBesideTheHolderCannotLock) {
    ToolRun run = vpdctl_show(false);
    EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "could not be locked")) << run.err;
}

TEST_F(LockNamespaceTest, VpdctlThroughTheLauncherHasALockOfItsOwn) {
    ToolRun run = vpdctl_show(true);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "12R3456")) << run.out;
    EXPECT_FALSE(has(run.err, "lock_namespace:")) << run.err;
}

TEST_F(LockNamespaceTest, LockTakingTestsThroughTheLauncherPass) {
    ToolRun run = run_tool(LOCK_NAMESPACE, {LOOKUP_TEST}, {kShortWait});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "[  PASSED  ]")) << run.out;
    EXPECT_FALSE(has(run.out, "[  FAILED  ]")) << run.out;
}

// CTest starts every test of the build through the launcher.
TEST(LockNamespaceRegistration, EveryTestRunsThroughTheLauncher) {
    ToolRun run = run_tool(CTEST_COMMAND, {"--test-dir", BUILD_DIR, "--show-only=json-v1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    nlohmann::json listing = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(listing.is_discarded()) << run.out.substr(0, 400);
    const nlohmann::json &tests = listing.at("tests");
    EXPECT_GT(tests.size(), 100u);
    for (const nlohmann::json &test : tests) {
        const nlohmann::json &command = test.value("command", nlohmann::json::array());
        ASSERT_FALSE(command.empty()) << test.value("name", "");
        EXPECT_EQ(command[0].get<std::string>(), LOCK_NAMESPACE) << test.value("name", "");
    }
}

}  // namespace
