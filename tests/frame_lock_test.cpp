// The cross-process lock around a call, the end of a call, xvpd_free and
// xvpd_vpdc_cleanup.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "memory.h"
#include "module_state.h"
#include "store_fixture.h"
#include "xplat_faults.h"

namespace {

using Clock = std::chrono::steady_clock;

// Adds a second process to the store tests, since waiting for the lock and losing it with its
// holder can only be seen across processes. The children share no memory with the test, so their
// exit status and one pipe byte are all that comes back.
class LockTest : public StoreTest {
protected:
    // Forks a child that takes the lock, tells the parent, then holds it for
    // `hold_ms` (or until killed) before releasing it.
    pid_t child_holding_lock(int hold_ms) {
        // The pipe is a handshake: the child writes its byte only once it has the lock, so after a
        // successful read the parent knows the lock was taken. The caller has to collect the
        // returned pid with waitpid.
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            void *handle = nullptr;
            // Exit codes 3 and 4 separate a lock that was not obtained from a pipe that failed.
            // _exit skips the exit handlers and stream buffers inherited from the test process.
            if (xvpd_get_semaphore(&handle) != 0) _exit(3);
            char one = 1;
            if (write(ready[1], &one, 1) != 1) _exit(4);
            usleep(static_cast<useconds_t>(hold_ms) * 1000);
            xvpd_end_semaphore(handle);
            _exit(0);
        }
        // The parent's copy of the write end must be closed before the read. Otherwise a child
        // that exits without writing would leave the read blocked, where now it returns 0 and the
        // expectation fails.
        close(ready[1]);
        char got = 0;
        EXPECT_EQ(read(ready[0], &got, 1), 1) << "the child took the lock";
        close(ready[0]);
        return pid;
    }
    static long elapsed_ms(Clock::time_point since) {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    }
};

TEST_F(LockTest, SecondProcessWaitsWhileTheFirstHoldsTheLock) {
    pid_t pid = child_holding_lock(400);
    auto start = Clock::now();
    EXPECT_EQ(xvpd_mgr(nullptr), 1);
    // The clock starts after the child's byte arrives, so part of the 400 ms is already gone; the
    // limit of 250 leaves 150 ms for scheduling.
    EXPECT_GE(elapsed_ms(start), 250) << "the call waited for the holder";
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LockTest, HolderKilledWithSigkillFreesTheLock) {
    // The hold of 60 s is far above the 5 s limit below, so a pass cannot come from the child's
    // own release.
    pid_t pid = child_holding_lock(60000);
    kill(pid, SIGKILL);
    int status = 0;
    // Reaping first makes sure the holder is gone before the clock starts.
    waitpid(pid, &status, 0);
    auto start = Clock::now();
    EXPECT_EQ(xvpd_mgr(nullptr), 1);
    EXPECT_LT(elapsed_ms(start), 5000);
}

// One injected fault and the error code its log entry must carry. The 21 that ends each fault text
// is the value expected back as the entry's ret_code.
struct LockFailure {
    const char *fault;
    int32_t logged;
};

TEST_F(LockTest, LockFailuresEndTheCallWithEightAndALogEntry) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const LockFailure cases[] = {
        {"xsem_getSemaphoreHandle:1:21", XVPD_RC_SEM_HANDLE},
        {"xsem_lockSemaphore:1:21", XVPD_RC_SEM_LOCK},
    };
    for (const LockFailure &c : cases) {
        // Each case expects exactly one entry, so the entry of the case before has to go.
        std::filesystem::remove(path("microcode.log"));
        XVPD_STRUCT &r = add_record(XVPD_SEARCH_ALL_UNITS);
        // 99 is a marker: if it is still there after the call, the record was not written to.
        r.return_code = 99;
        xplat_faults_set(c.fault);
        EXPECT_EQ(xvpd_mgr(chain_head()), 8) << c.fault;
        xplat_faults_set(nullptr);
        EXPECT_EQ(r.return_code, 99) << "no module state or record is touched";
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u) << c.fault;
        EXPECT_EQ(log[0].error_code(), c.logged);
        EXPECT_EQ(log[0].ret_code(), 21);
        // Without this the second case would run with the first case's record still in the chain.
        // `r` must not be used after this point.
        chain_.clear();
    }
    EXPECT_EQ(xvpd_mgr(nullptr), 1) << "nothing is left held";
}

TEST_F(LockTest, UnusableHandleSlotGives654) {
    SKIP_WITHOUT_FAULT_INJECTION();
    xplat_faults_set("xpce_ckptr:1");
    // Unlike the two failures above, this code is itself the result instead of 8, and no log entry
    // is made.
    EXPECT_EQ(xvpd_mgr(nullptr), XVPD_RC_SEM_SLOT);
    xplat_faults_set(nullptr);
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(LockTest, FailedUnlockIsLoggedAndLeavesTheResult) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // A DEFAULT command without a handler: no data file is needed.
    set_text(add_record(XVPD_DELETE_CARD_TYPE_DF).default_file_name, "none.dat");
    xplat_faults_set("xsem_unlockSemaphore:1:5");
    // The command's own result, 2, has to survive the failed unlock.
    EXPECT_EQ(xvpd_mgr(chain_head()), 2);
    xplat_faults_set(nullptr);
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error_code(), XVPD_RC_SEM_RELEASE);
    EXPECT_NE(log[0].ret_code(), 0) << "the service's result, not its ret_code";
    EXPECT_TRUE(traced("XVPD   F: xsem_unlockSemaphore error = 5"));
}

// After a failed unlock the handle is given back, which releases the lock
// (or, when that fails too, at the start of the next call): neither this
// process nor another waits for it.
TEST_F(LockTest, FailedUnlockStallsNoLaterCall) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // The first fault text fails only the unlock; the second also fails giving back the handle,
    // which leaves the release to the next call.
    for (const char *faults : {"xsem_unlockSemaphore:1", "xsem_unlockSemaphore:1,xsem_freeSemaphoreHandle:1"}) {
        SCOPED_TRACE(faults);
        xplat_faults_set(faults);
        EXPECT_EQ(xvpd_mgr(nullptr), 1);
        xplat_faults_set(nullptr);
        // Both limits count from this one reading, so the 2000 ms cover this process's call and
        // the child's together.
        auto start = Clock::now();
        EXPECT_EQ(xvpd_mgr(nullptr), 1);
        EXPECT_LT(elapsed_ms(start), 1000) << "this process's next call";
        // With a hold of 0 the child releases at once; its exit status 0 below confirms that it
        // got the lock.
        pid_t pid = child_holding_lock(0);
        EXPECT_LT(elapsed_ms(start), 2000) << "another process";
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST_F(LockTest, CloseShopWithNoFileOpenOnlyReleasesTheLock) {
    void *handle = nullptr;
    ASSERT_EQ(xvpd_get_semaphore(&handle), 0);
    // With all three flags at 0 there is no file to close, which leaves the lock as the only thing
    // to give back.
    xvpd::state().vpd_file_open = xvpd::state().vpdc_file_open = xvpd::state().vpdp_file_open = 0;
    int32_t ret_code = 0;
    EXPECT_EQ(xvpd_close_shop(handle, &ret_code), 0);
    EXPECT_EQ(xvpd_mgr(nullptr), 1);
}

TEST_F(LockTest, FreeGivesBackBothBlocksAndLeavesTheFields) {
    EXPECT_EQ(xvpd_free(nullptr), 0);
    XVPD_STRUCT &a = add_record(XVPD_SEARCH_CCIN);
    add_record(XVPD_SEARCH_CCIN);  // both fields null
    XVPD_STRUCT &c = add_record(XVPD_DELETE_CCIN);
    // The blocks come from XVPD_MALLOC so that the fixture's count includes them.
    a.search_results = XVPD_MALLOC(129);
    a.ccin_list_start = XVPD_MALLOC(16);
    c.ccin_list_start = XVPD_MALLOC(16);
    void *kept = a.search_results;
    EXPECT_EQ(xvpd_free(chain_head()), 0);
    EXPECT_EQ(a.search_results, kept) << "the caller stores a new value itself";
    // The fixture's TearDown checks that all three blocks came back.
}

TEST_F(LockTest, VpdcCleanupClearsTheOverallResult) {
    // Starts from a nonzero value so that the reset shows.
    xvpd::state().xvpd_mgr_rc = 8;
    EXPECT_EQ(xvpd_vpdc_cleanup(), 0);
    EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 0);
}

}  // namespace
