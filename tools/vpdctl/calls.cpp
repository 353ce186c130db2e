// The tool's calls of xvpd_mgr, its own hold of the lock, and what SIGINT,
// SIGTERM and SIGHUP do.  The three are blocked in every thread from the
// start; a thread of their own takes them.  Every change of the store is
// made under a hold the tool takes itself (take_hold), so that it knows the
// moment the hold begins.  Before it (while the tool waits for the lock,
// asks, or works on a scratch copy) a signal ends the tool at once, by that
// signal, once its scratch directories are removed: nothing has changed.
// From the moment the hold is had, the signal is acknowledged on standard
// error and waits until the outcome is told (act_on_deferred_signals).
// The reading commands' calls of xvpd_mgr take the lock inside the
// library: a signal ends the tool at once while another process holds the
// lock and this call has not had it (as a watcher sees it), and otherwise
// waits until the outcome is told.  While the tool waits for the lock, the
// watcher tells on standard error when it has waited more than a second,
// and who holds the lock.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "vpdctl.h"

namespace vpdctl {
namespace {

constexpr auto kLockPatience = std::chrono::seconds(1);
constexpr auto kLockPoll = std::chrono::milliseconds(10);

// The signals the tool takes: SIGINT, SIGTERM and SIGHUP, but for those the
// parent left ignored (nohup, trap '' INT HUP), which stay ignored: a
// blocked signal is queued even when ignored, and would be taken.  Set once
// by start_signal_watch, before any other thread starts.
sigset_t &watched_signals() {
    static sigset_t set;
    return set;
}

sigset_t deferred_signals() { return watched_signals(); }

void choose_watched_signals() {
    sigset_t &set = watched_signals();
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
}

// Where the tool is: nothing begun, a call of xvpd_mgr under way, the wait
// for the tool's own hold, or the lock had (the change has begun; its
// outcome is still to be told).
enum Phase : int { kNothingBegun, kCalling, kTakingHold, kBegun };
std::atomic<int> phase{kNothingBegun};

// Held by the thread that takes the signals while it decides, and by the
// main thread while it marks the hold as had: a signal either ends the tool
// before the change can begin or is deferred until its outcome is told.
std::mutex &phase_mutex() {
    static std::mutex m;
    return m;
}
std::atomic<bool> lock_seen{false};  // the watcher saw this process hold the lock during the call
std::atomic<int> deferred{0};

std::mutex &scratch_mutex() {
    static std::mutex m;
    return m;
}
std::set<std::string> &scratch_dirs() {
    static std::set<std::string> dirs;
    return dirs;
}

void remove_scratch_dirs() {
    std::lock_guard<std::mutex> hold(scratch_mutex());
    std::error_code ec;
    for (const std::string &dir : scratch_dirs()) std::filesystem::remove_all(dir, ec);
    scratch_dirs().clear();
}

[[noreturn]] void die_by(int sig) {
    remove_scratch_dirs();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    std::_Exit(128 + sig);
}

// True when this process holds the lock.
bool held_here() {
    XVPD_LOCK_HOLDER holder{};
    return xvpd_store_lock_holder(&holder) == XVPD_STORE_OK && holder.held && holder.holder_pid == getpid();
}

// During a call: true while another process holds the lock and this call
// has not had it yet (it waits, nothing begun).
bool waiting_for_lock() {
    if (lock_seen.load()) return false;
    XVPD_LOCK_HOLDER holder{};
    if (xvpd_store_lock_holder(&holder) != XVPD_STORE_OK) return false;
    return holder.held && holder.holder_pid != getpid();
}

void take_signals() {
    sigset_t set = deferred_signals();
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        std::unique_lock<std::mutex> deciding(phase_mutex());
        int now = phase.load();
        // Ending the tool while it waits for its own hold changes nothing:
        // the lock goes back with the process.  Once the lock is this
        // process's, the hold is had, marked or not yet.
        if (now == kNothingBegun || (now == kTakingHold && !held_here()) || (now == kCalling && waiting_for_lock()))
            die_by(sig);
        deciding.unlock();
        if (deferred.exchange(sig) == 0) {
            std::fputs("vpdctl: interrupt: finishing the current call\n", stderr);
            std::fflush(stderr);
        }
    }
}

// Watches the lock while a call runs: notes when this process holds it,
// and once the call has run a second with another process holding it,
// says so, once.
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
        auto told_at = std::chrono::steady_clock::now() + kLockPatience;
        bool told = false;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            XVPD_LOCK_HOLDER state{};
            if (xvpd_store_lock_holder(&state) != XVPD_STORE_OK) return;
            if (state.held && state.holder_pid == getpid()) {
                lock_seen = true;
                return;
            }
            if (state.held && !told && std::chrono::steady_clock::now() >= told_at) {
                std::fprintf(stderr, "vpdctl: waiting for the lock (held by pid %d)\n", state.holder_pid);
                told = true;
            }
            wake_.wait_for(lock, kLockPoll, [this] { return done_; });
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
    setenv(XVPD_LOCK_WAIT_CAP_ENV, std::to_string(us).c_str(), 1);
}

}  // namespace

void start_signal_watch() {
    choose_watched_signals();
    sigset_t set = deferred_signals();
    bool any = false;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) any = any || sigismember(&set, sig) == 1;
    if (!any) return;  // every one ignored: nothing to take
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every later thread inherits the mask
    std::thread(take_signals).detach();
}

void keep_scratch_dir(const std::string &dir, bool keep) {
    std::lock_guard<std::mutex> hold(scratch_mutex());
    if (keep) scratch_dirs().insert(dir);
    else scratch_dirs().erase(dir);
}

std::filesystem::path make_scratch_dir(const std::string &purpose) {
    const char *env = std::getenv("TMPDIR");
    std::filesystem::path base = env != nullptr && *env != '\0' ? env : "/tmp";
    std::string tmpl = (base / (purpose + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        int err = errno;
        throw StoreError(kExitHard, "cannot make a scratch directory in " + base.string() + " (TMPDIR" +
                                        (env != nullptr && *env != '\0' ? "" : " unset") + "): " +
                                        std::strerror(err) + "; set TMPDIR to a directory with room");
    }
    keep_scratch_dir(tmpl);
    return tmpl;
}

int32_t under_watch(const Options &options, const std::function<int32_t()> &take_lock, bool changes) {
    set_wait_cap(options);
    lock_seen = false;
    const int before = phase.load();
    if (before != kBegun) phase = kCalling;
    int32_t result = 0;
    {
        LockWatcher watcher;
        result = take_lock();
    }
    // From here the outcome is told before a signal acts; a call that only
    // looked at the store has begun nothing.
    phase = changes ? kBegun : before;
    return result;
}

int32_t take_hold(const Options &options, const std::function<int32_t()> &take_lock) {
    set_wait_cap(options);
    const int before = phase.load();
    if (before != kBegun) phase = kTakingHold;
    LockWatcher watcher;
    int32_t result = take_lock();
    std::lock_guard<std::mutex> marking(phase_mutex());
    phase = result == 0 ? kBegun : before;
    return result;
}

int32_t call_library(XVPD_STRUCT *head, const Options &options, XVPD_STORE *store) {
    if (store == nullptr) store = library_store();
    return under_watch(options, [store, head] { return xvpd_store_run(store, head, 0, nullptr, nullptr); });
}

void act_on_deferred_signals() {
    if (int sig = deferred.load(); sig != 0) {
        std::fflush(nullptr);  // what was told stays told
        die_by(sig);
    }
    phase = kNothingBegun;
}

}  // namespace vpdctl
