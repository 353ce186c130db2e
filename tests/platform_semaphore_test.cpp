// Semaphore service: a lock shared by processes, bounded waits, release by
// the kernel when the holder dies, and exclusion between threads.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "service_settings.h"
#include "store_fixture.h"
#include "xplat_faults.h"
#include "xsem.h"

namespace {

using namespace std::chrono_literals;

// These tests take and release one lock, named by key_, from several handles, threads and forked
// processes. Handles come from handle() or straight from xsem_getSemaphoreHandle, and waits are
// given in microseconds. Where the order between two processes matters, the pipes carry single
// bytes: a child reports its state on to_parent_ and waits for leave to go on by reading
// to_child_. Tests that need a lock held elsewhere start with child_holding_lock(), and the parent
// then probes the lock, releases or kills the child, and reaps it.
class SemaphoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A key of this test process alone, so that other tests never wait.
        key_ = static_cast<int32_t>(0x5E000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFF));
        // Both pipes must exist before a test forks, so that parent and child share the same ends.
        ASSERT_EQ(pipe(to_parent_), 0);
        ASSERT_EQ(pipe(to_child_), 0);
    }
    void TearDown() override {
        for (int fd : {to_parent_[0], to_parent_[1], to_child_[0], to_child_[1]}) close(fd);
        // A System V semaphore outlives the processes that used it, so it has to be removed by
        // hand. Without IPC_CREAT, semget only finds an existing one, and a test that made none
        // leaves nothing to remove.
        int id = semget(static_cast<key_t>(key_), 1, 0);
        if (id >= 0) semctl(id, 0, IPC_RMID);
        StoreTest::TearDown();
    }
    // Gets a new handle for key_ on each call. A failure is recorded but does not stop the test,
    // and the handle may then be null.
    void *handle() {
        void *h = nullptr;
        int32_t rc = -1;
        EXPECT_EQ(xsem_getSemaphoreHandle(&h, key_, &rc), 0);
        EXPECT_EQ(rc, XSEM_RC_OK);
        return h;
    }
    // A child that takes the lock, tells the parent, then waits for a byte
    // ('u': unlock and exit) or is killed.
    pid_t child_holding_lock() {
        // The parent's read below blocks until the child has written 'l', so on return the child
        // already holds the lock and no test needs to sleep.
        pid_t child = fork();
        if (child == 0) {
            void *h = nullptr;
            int32_t rc = 0;
            // The lock is free at this point, so the wait of one second is only an upper bound.
            // Each step that can fail has its own exit code.
            if (xsem_getSemaphoreHandle(&h, key_, &rc) != 0 ||
                xsem_lockSemaphore(h, 1000000, &rc) != 0) {
                _exit(2);
            }
            char c = 'l';
            if (write(to_parent_[1], &c, 1) != 1) _exit(3);
            // The child stays blocked here with the lock held until the parent writes a byte or
            // kills it.
            if (read(to_child_[0], &c, 1) != 1) _exit(4);
            xsem_unlockSemaphore(h, &rc);
            xsem_freeSemaphoreHandle(h, &rc);
            _exit(0);
        }
        char c = 0;
        EXPECT_EQ(read(to_parent_[0], &c, 1), 1);
        EXPECT_EQ(c, 'l');
        return child;
    }
    // Reaps the child and returns the raw wait status, to be read with the WIF macros. A status of
    // 0 means a normal exit with code 0.
    static int wait_for(pid_t child) {
        int status = 0;
        waitpid(child, &status, 0);
        return status;
    }
    // 0x5E in the top byte and the low 24 bits of the process id below it: process 4660 (0x1234)
    // gets 0x5E001234.
    int32_t key_ = 0;
    // In each pair, [0] is the end to read from and [1] the end to write to.
    int to_parent_[2] = {-1, -1};
    int to_child_[2] = {-1, -1};
};

TEST_F(SemaphoreTest, LockAndUnlock) {
    void *h = handle();
    int32_t rc = -1;
    // Unlocking a handle that does not hold the lock is refused, and the lock can still be taken
    // afterwards.
    EXPECT_NE(xsem_unlockSemaphore(h, &rc), 0);
    EXPECT_EQ(rc, XSEM_RC_NOT_HELD);
    // Up to 300 seconds may be waited, but a free lock is taken without using that time.
    EXPECT_EQ(xsem_lockSemaphore(h, 300000000, &rc), 0);
    EXPECT_EQ(rc, XSEM_RC_OK);
    EXPECT_EQ(xsem_unlockSemaphore(h, &rc), 0);
    // A wait of 0 is a single try, which succeeds because the lock is free.
    EXPECT_EQ(xsem_lockSemaphore(h, 0, &rc), 0);
    EXPECT_EQ(xsem_unlockSemaphore(h, &rc), 0);
    EXPECT_EQ(xsem_freeSemaphoreHandle(h, &rc), 0);
    EXPECT_EQ(rc, XSEM_RC_OK);
    EXPECT_NE(xsem_lockSemaphore(nullptr, 1, &rc), 0);
    EXPECT_EQ(rc, XSEM_RC_BAD_ARG);
    EXPECT_NE(xsem_getSemaphoreHandle(nullptr, key_, &rc), 0);
    EXPECT_EQ(rc, XSEM_RC_BAD_ARG);
}

TEST_F(SemaphoreTest, AnotherProcessWaitsUntilTheHolderReleases) {
    pid_t child = child_holding_lock();
    void *h = handle();
    int32_t rc = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(xsem_lockSemaphore(h, 200000, &rc), 0);  // 0.2 s
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, XSEM_RC_TIMEOUT);
    // The lower bound leaves 10 ms for differences in timing, and the upper one is loose so that a
    // busy machine does not fail the test.
    EXPECT_GE(waited, 190ms);
    EXPECT_LT(waited, 5s);
    // The parent starts its second wait without knowing whether the child has unlocked yet; the 10
    // seconds allowed below cover that gap. The same handle is used, so a timeout must leave it
    // fit for another try.
    ASSERT_EQ(write(to_child_[1], "u", 1), 1);
    EXPECT_EQ(xsem_lockSemaphore(h, 10000000, &rc), 0);
    EXPECT_EQ(rc, XSEM_RC_OK);
    int status = wait_for(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(xsem_unlockSemaphore(h, &rc), 0);
    EXPECT_EQ(xsem_freeSemaphoreHandle(h, &rc), 0);
}

// A child forked while its parent holds the lock inherits the handle but not
// the hold: it cannot give the parent's hold back, and it takes the lock as
// any other process once the parent has released it.
TEST_F(SemaphoreTest, AChildOfTheHolderHoldsNothingAndWaitsForTheParent) {
    void *h = handle();
    int32_t rc = -1;
    ASSERT_EQ(xsem_lockSemaphore(h, 1000000, &rc), 0);
    EXPECT_EQ(xsem_holdsSemaphore(h), 1);
    pid_t child = fork();
    if (child == 0) {
        // What the child found first, told to the parent in one byte: 'w'
        // when it holds nothing and waits, else what went wrong.
        int32_t code = 0;
        char found = 'w';
        // The checks run in order and the first that fails picks the letter. The try with a wait
        // of 0 must time out, as the parent still holds the lock.
        if (xsem_holdsSemaphore(h) != 0) found = 'h';  // it thinks it holds the lock
        else if (xsem_unlockSemaphore(h, &code) == 0 || code != XSEM_RC_NOT_HELD) found = 'u';  // gave it back
        else if (xsem_lockSemaphore(h, 0, &code) == 0 || code != XSEM_RC_TIMEOUT) found = 't';  // took the parent's
        // The letter is sent before any exit, so the parent learns the result even when the child
        // stops here.
        if (write(to_parent_[1], &found, 1) != 1 || found != 'w') _exit(10);
        // Blocks until the parent has released the lock; the byte's value does not matter.
        if (read(to_child_[0], &found, 1) != 1) _exit(13);
        if (xsem_lockSemaphore(h, 5000000, &code) != 0) _exit(14);
        if (xsem_holdsSemaphore(h) != 1 || xsem_unlockSemaphore(h, &code) != 0) _exit(15);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(to_parent_[0], &c, 1), 1);
    EXPECT_EQ(c, 'w') << "the child, before the parent released: h holds, u gave the hold back, t took the lock";
    EXPECT_EQ(xsem_holdsSemaphore(h), 1) << "the child's unlock gave nothing back";
    // Asks the kernel for the semaphore's value instead of relying on the handle's own view: 0
    // means the lock is taken.
    EXPECT_EQ(semctl(semget(static_cast<key_t>(key_), 1, 0), 0, GETVAL), 0) << "still taken";
    // The release comes before the byte that lets the child go on, so the child's next lock
    // follows a release that has already happened.
    EXPECT_EQ(xsem_unlockSemaphore(h, &rc), 0);
    ASSERT_EQ(write(to_child_[1], "g", 1), 1);
    int status = wait_for(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
    EXPECT_EQ(xsem_holdsSemaphore(h), 0);
    EXPECT_EQ(xsem_freeSemaphoreHandle(h, &rc), 0);
}

TEST_F(SemaphoreTest, AHolderKilledWithSigkillReleasesTheLock) {
    pid_t child = child_holding_lock();
    void *h = handle();
    int32_t rc = -1;
    EXPECT_NE(xsem_lockSemaphore(h, 0, &rc), 0);
    EXPECT_EQ(rc, XSEM_RC_TIMEOUT);
    // SIGKILL cannot be caught, so the child gets no chance to unlock or free its handle. Only the
    // kernel's undo of the hold can free the lock.
    kill(child, SIGKILL);
    int status = wait_for(child);
    // Confirms that the child died by the signal and did not leave through one of its own exits,
    // which could have released the lock too.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(xsem_lockSemaphore(h, 5000000, &rc), 0);
    EXPECT_EQ(xsem_unlockSemaphore(h, &rc), 0);
    EXPECT_EQ(xsem_freeSemaphoreHandle(h, &rc), 0);
}

TEST_F(SemaphoreTest, ThreadsOfOneProcessTakeTurns) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Six threads take 50 turns each, 300 in all, and each turn uses a handle of its own.
    // Exclusion therefore has to work between handles inside one process.
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                void *h = nullptr;
                int32_t rc = 0;
                if (xsem_getSemaphoreHandle(&h, key_, &rc) != 0 ||
                    xsem_lockSemaphore(h, 10000000, &rc) != 0) {
                    ++failures;
                    continue;
                }
                // The increment returns the number of threads now inside, so anything but 1 means
                // that two held the lock at once.
                if (++inside != 1) ++overlaps;
                // Staying inside for a moment gives another thread time to enter if the lock fails
                // to keep it out.
                std::this_thread::sleep_for(50us);
                // Must come before the unlock: otherwise the next holder could count this thread
                // as still inside and report a false overlap.
                --inside;
                if (xsem_unlockSemaphore(h, &rc) != 0 || xsem_freeSemaphoreHandle(h, &rc) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(SemaphoreTest, FreeingAHeldHandleReleasesTheLock) {
    void *h = handle();
    int32_t rc = -1;
    ASSERT_EQ(xsem_lockSemaphore(h, 1000000, &rc), 0);
    EXPECT_EQ(xsem_freeSemaphoreHandle(h, &rc), 0);
    void *again = handle();
    // With a wait of 0 the lock must be free already, so the free call itself has to have released
    // it.
    EXPECT_EQ(xsem_lockSemaphore(again, 0, &rc), 0);
    EXPECT_EQ(xsem_unlockSemaphore(again, &rc), 0);
    EXPECT_EQ(xsem_freeSemaphoreHandle(again, &rc), 0);
}

// A new handle reuses the semaphore found before; once that semaphore has
// been removed, the next handle finds (or makes) the one that now has the key,
// and it excludes another process as before.
TEST_F(SemaphoreTest, AHandleAfterTheSemaphoreWasRemovedUsesTheNewOne) {
    void *h = handle();
    int32_t rc = -1;
    ASSERT_EQ(xsem_lockSemaphore(h, 1000000, &rc), 0);
    ASSERT_EQ(xsem_unlockSemaphore(h, &rc), 0);
    ASSERT_EQ(xsem_freeSemaphoreHandle(h, &rc), 0);
    int old_id = semget(static_cast<key_t>(key_), 1, 0);
    ASSERT_GE(old_id, 0);
    // Removes the semaphore behind the service's back, after it has been used and its handle
    // freed.
    ASSERT_EQ(semctl(old_id, 0, IPC_RMID), 0);

    h = handle();
    ASSERT_EQ(xsem_lockSemaphore(h, 1000000, &rc), 0) << rc;
    int new_id = semget(static_cast<key_t>(key_), 1, 0);
    EXPECT_GE(new_id, 0);
    // A different id proves that the key now leads to a newly made semaphore.
    EXPECT_NE(new_id, old_id);
    pid_t child = fork();
    if (child == 0) {
        void *c = nullptr;
        int32_t crc = 0;
        if (xsem_getSemaphoreHandle(&c, key_, &crc) != 0) _exit(2);
        // The child tries once with a handle of its own. Only a timeout counts as success; getting
        // the lock, or failing with another code, exits with 1.
        _exit(xsem_lockSemaphore(c, 0, &crc) != 0 && crc == XSEM_RC_TIMEOUT ? 0 : 1);
    }
    EXPECT_EQ(wait_for(child), 0);
    EXPECT_EQ(xsem_unlockSemaphore(h, &rc), 0);
    EXPECT_EQ(xsem_freeSemaphoreHandle(h, &rc), 0);
}

TEST_F(SemaphoreTest, InjectedFaultsDoNothing) {
    SKIP_WITHOUT_FAULT_INJECTION();
    void *h = nullptr;
    int32_t rc = 0;
    // One entry for each function, separated by commas, each failing the first call. An entry
    // without a code gives XPLAT_FAULT_DEFAULT_RC, while 2003 is seen below as XSEM_RC_TIMEOUT.
    xplat_faults_set("xsem_getSemaphoreHandle:1,xsem_lockSemaphore:1:2003,xsem_unlockSemaphore:1");
    EXPECT_NE(xsem_getSemaphoreHandle(&h, key_, &rc), 0);
    EXPECT_EQ(rc, XPLAT_FAULT_DEFAULT_RC);
    EXPECT_EQ(h, nullptr);
    // The second call for a handle succeeds, as the fault applied to the first call only.
    h = handle();
    EXPECT_NE(xsem_lockSemaphore(h, 1000, &rc), 0);
    EXPECT_EQ(rc, XSEM_RC_TIMEOUT);
    ASSERT_EQ(xsem_lockSemaphore(h, 1000, &rc), 0);
    EXPECT_NE(xsem_unlockSemaphore(h, &rc), 0);
    // The failed unlock left the lock held: a second handle cannot take it.
    void *other = handle();
    EXPECT_NE(xsem_lockSemaphore(other, 0, &rc), 0);
    EXPECT_EQ(rc, XSEM_RC_TIMEOUT);
    // The handle still counts as the holder after the failed unlock, so a second unlock is
    // accepted.
    EXPECT_EQ(xsem_unlockSemaphore(h, &rc), 0);
    EXPECT_EQ(xsem_freeSemaphoreHandle(h, &rc), 0);
    EXPECT_EQ(xsem_freeSemaphoreHandle(other, &rc), 0);
}

TEST_F(SemaphoreTest, MaxWaitSettingCapsTheWait) {
    pid_t child = child_holding_lock();
    void *h = handle();
    int32_t rc = -1;
    const std::pair<const char *, std::chrono::milliseconds> cases[] = {{"0", 0ms}, {"100000", 100ms}};
    for (auto [cap, floor] : cases) {
        set_service_setting(XSEM_MAX_WAIT_ENV, cap);
        auto start = std::chrono::steady_clock::now();
        EXPECT_NE(xsem_lockSemaphore(h, 300000000, &rc), 0) << cap;
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(rc, XSEM_RC_TIMEOUT);
        EXPECT_GE(waited, floor);
        EXPECT_LT(waited, floor + 2s) << "capped at " << cap << " us";
    }
    set_service_setting(XSEM_MAX_WAIT_ENV, "junk");  // malformed: the wait asked for holds
    EXPECT_NE(xsem_lockSemaphore(h, 50000, &rc), 0);
    set_service_setting(XSEM_MAX_WAIT_ENV, nullptr);
    ASSERT_EQ(write(to_child_[1], "u", 1), 1);
    wait_for(child);
    EXPECT_EQ(xsem_freeSemaphoreHandle(h, &rc), 0);
}

TEST_F(SemaphoreTest, QueryNamesTheHolder) {
    XSEM_LOCK_STATE state{};
    int32_t rc = -1;
    EXPECT_NE(xsem_queryLock(key_, nullptr, &rc), 0);
    EXPECT_EQ(rc, XSEM_RC_BAD_ARG);
    ASSERT_EQ(xsem_queryLock(key_, &state, &rc), 0);
    // The query succeeds for a key without a semaphore and does not create one.
    EXPECT_EQ(state.exists, 0) << "not made before its first handle";

    pid_t child = child_holding_lock();
    ASSERT_EQ(xsem_queryLock(key_, &state, &rc), 0);
    EXPECT_EQ(state.exists, 1);
    EXPECT_EQ(state.usable, 1);
    EXPECT_EQ(state.held, 1);
    EXPECT_EQ(state.holder_pid, child);
    EXPECT_EQ(state.owner_uid, geteuid());
    EXPECT_EQ(state.mode, 0660u);
    ASSERT_EQ(write(to_child_[1], "u", 1), 1);
    // Waiting for the child to exit makes sure its unlock is done before the next query.
    wait_for(child);
    ASSERT_EQ(xsem_queryLock(key_, &state, &rc), 0);
    EXPECT_EQ(state.held, 0);
    // The semaphore still exists, but with no holder the process id is reported as 0, not as that
    // of the last holder.
    EXPECT_EQ(state.holder_pid, 0);
}

}  // namespace
