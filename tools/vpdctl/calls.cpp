// The tool's calls of xvpd_mgr.  A call is never cut short by SIGINT,
// SIGTERM or SIGHUP: they wait, blocked, until it returns and the tool has
// told its outcome, then act (act_on_deferred_signals).  While the call
// runs, a watcher tells on standard error when it has waited more than a
// second for the lock, and who holds it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vpdctl.h"
#include "xsem.h"

namespace vpdctl {
namespace {

constexpr auto kLockPatience = std::chrono::seconds(1);

sigset_t deferred_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Watches the lock while a call runs: once the call has run a second and
// another process holds the lock, says so, once.
class LockWatcher {
public:
    LockWatcher() : thread_([this] { watch(); }) {}
    ~LockWatcher() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    LockWatcher(const LockWatcher &) = delete;
    LockWatcher &operator=(const LockWatcher &) = delete;

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, kLockPatience, [this] { return done_; })) return;
        while (!done_) {
            XSEM_LOCK_STATE state{};
            int32_t rc = 0;
            if (xsem_queryLock(kLockKey, &state, &rc) != 0) return;
            if (state.held && state.holder_pid != getpid()) {
                std::fprintf(stderr, "vpdctl: waiting for the lock (held by pid %d)\n", state.holder_pid);
                return;
            }
            if (state.held) return;  // this call has it
            wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; });
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

void set_wait_cap(const Options &options) {
    if (options.timeout < 0) return;
    auto us = static_cast<long long>(options.timeout * 1e6);
    setenv(XSEM_MAX_WAIT_ENV, std::to_string(us).c_str(), 1);
}

}  // namespace

int32_t under_watch(const Options &options, const std::function<int32_t()> &take_lock) {
    set_wait_cap(options);
    sigset_t set = deferred_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the watcher inherits the mask
    int32_t result = 0;
    {
        LockWatcher watcher;
        result = take_lock();
    }
    return result;
}

int32_t call_library(XVPD_STRUCT *head, const Options &options) {
    return under_watch(options, [head] { return xvpd_mgr(head); });
}

void act_on_deferred_signals() {
    sigset_t set = deferred_signals();
    sigset_t pending;
    if (sigpending(&pending) == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            if (sigismember(&pending, sig)) std::fflush(nullptr);  // what was told stays told
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // a pending signal acts here
}

}  // namespace vpdctl
