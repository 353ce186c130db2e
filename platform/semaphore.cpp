// Semaphore service.  One System V semaphore per key, shared by every process
// and taken with SEM_UNDO, so that the kernel releases it when its holder
// dies.  In front of it a process-local gate per key, so that two threads of
// one process never hold it at once.  The wait of xsem_lockSemaphore is in
// microseconds (300000000 = 300 s); 0 means "try once".
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "fault_points.h"
#include "service_settings.h"
#include "xplat_internal.h"
#include "xsem.h"

namespace {

using xplat::fail;
using xplat::fail_system;
using xplat::succeed;

using Clock = std::chrono::steady_clock;

constexpr int kSemPermissions = 0660;
// How long a newcomer waits for the creator to initialise a new semaphore.
constexpr auto kCreationWait = std::chrono::seconds(10);

// The process-local part of the lock.  Unlike std::mutex it may be released
// by a thread other than the one that took it.
struct LocalGate {
    std::mutex mutex;
    std::condition_variable released;
    bool busy = false;

    bool enter_until(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!released.wait_until(lock, deadline, [this] { return !busy; })) return false;
        busy = true;
        return true;
    }
    void leave() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            busy = false;
        }
        released.notify_one();
    }
};

struct SemHandle {
    int32_t key = 0;
    int semid = -1;
    LocalGate *gate = nullptr;
    bool held = false;
};

struct Registry {
    std::mutex mutex;
    std::map<int32_t, LocalGate *> gates;  // one per key, kept until exit
    std::set<SemHandle *> handles;         // the live handles
    std::map<int32_t, int> semids;         // the semaphore last opened per key
};

Registry *new_registry();

Registry &registry() {
    static Registry *r = new_registry();  // never destroyed: used until exit
    return *r;
}

// A fork copies the process-local part of the lock as it stands, but the
// child holds no System V semaphore (its undo adjustments are not inherited)
// and has none of the other threads.  So the child starts with free gates of
// its own and with no handle held: it waits for the semaphore like any other
// process, and an unlock of a handle it inherited cannot give back the
// parent's hold.  Around the fork every mutex is held by the forking thread,
// so that none is copied in the middle of another thread's use.
void before_fork() {
    Registry &r = registry();
    r.mutex.lock();
    for (auto &[key, gate] : r.gates) gate->mutex.lock();
}

void after_fork_in_parent() {
    Registry &r = registry();
    for (auto &[key, gate] : r.gates) gate->mutex.unlock();
    r.mutex.unlock();
}

void after_fork_in_child() {
    Registry &r = registry();
    for (auto &[key, gate] : r.gates) gate = new LocalGate;  // the copied ones stay locked, unused
    for (SemHandle *h : r.handles) {
        h->gate = r.gates[h->key];
        h->held = false;
    }
    r.mutex.unlock();
}

Registry *new_registry() {
    auto *r = new Registry;
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return r;
}

LocalGate *gate_for(int32_t key) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    LocalGate *&gate = r.gates[key];
    if (gate == nullptr) gate = new LocalGate;
    return gate;
}

bool known_handle(SemHandle *h) {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.handles.count(h) != 0;
}

bool semaphore_op(int semid, short delta, short flags) {
    sembuf op {0, delta, flags};
    for (;;) {
        if (semop(semid, &op, 1) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Waits until the creator of an existing semaphore has initialised it: the
// creator's first semop sets sem_otime.
bool wait_initialised(int semid) {
    auto deadline = Clock::now() + kCreationWait;
    for (;;) {
        semid_ds info {};
        if (semctl(semid, 0, IPC_STAT, &info) != 0) return false;
        if (info.sem_otime != 0) return true;
        if (Clock::now() >= deadline) {
            errno = ETIMEDOUT;  // the creator never initialised it
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Opens the semaphore of the key, creating it free (value 1) when it does not
// exist yet.  Only the process whose IPC_EXCL creation succeeded initialises
// it; everyone else waits until that is done.
int open_semaphore(int32_t key) {
    auto ipc_key = static_cast<key_t>(key);
    for (;;) {
        int semid = semget(ipc_key, 1, IPC_CREAT | IPC_EXCL | kSemPermissions);
        if (semid >= 0) {
            // Value 0 -> 1 by semop, without SEM_UNDO: this also sets sem_otime.
            if (semaphore_op(semid, 1, 0)) return semid;
            return -1;
        }
        if (errno != EEXIST) return -1;
        semid = semget(ipc_key, 1, kSemPermissions);
        if (semid < 0) {
            if (errno == ENOENT) continue;  // removed in between: try again
            return -1;
        }
        return wait_initialised(semid) ? semid : -1;
    }
}

// The semaphore of the key as opened before, while it still exists with
// that key and is initialised: one semctl instead of the lookup.  -1 when
// there is none to reuse.
int reusable_semaphore(int32_t key) {
    int semid = -1;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.semids.find(key);
        if (it != r.semids.end()) semid = it->second;
    }
    if (semid < 0) return -1;
    semid_ds info {};
    if (semctl(semid, 0, IPC_STAT, &info) != 0) return -1;
    if (info.sem_perm.__key != static_cast<key_t>(key) || info.sem_otime == 0) return -1;
    return semid;
}

int reuse_or_open_semaphore(int32_t key) {
    int semid = reusable_semaphore(key);
    if (semid >= 0) return semid;
    semid = open_semaphore(key);
    int number = errno;  // of a failed open, for the caller
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (semid >= 0) {
        r.semids[key] = semid;
    } else {
        r.semids.erase(key);
    }
    errno = number;
    return semid;
}

timespec to_timespec(Clock::duration d) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    if (us < 0) us = 0;
    timespec ts {};
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    return ts;
}

// Takes the System V semaphore before the deadline; ret_code on failure.
int32_t take_semaphore(int semid, Clock::time_point deadline) {
    sembuf op {0, -1, SEM_UNDO};
    for (;;) {
        timespec left = to_timespec(deadline - Clock::now());
        if (semtimedop(semid, &op, 1, &left) == 0) return XSEM_RC_OK;
        if (errno == EAGAIN) return XSEM_RC_TIMEOUT;
        if (errno != EINTR) return XSEM_RC_SYSTEM;
    }
}

// The wait asked for, capped by XSEM_MAX_WAIT_US when that is set.
int32_t capped_wait_us(int32_t timeout_us) {
    int64_t cap = xplat::max_wait_setting();
    if (cap < 0) return timeout_us;
    return cap < timeout_us ? static_cast<int32_t>(cap) : timeout_us;
}

// Owner and mode of the semaphore of a key from /proc/sysvipc/sem, which
// everyone may read (IPC_STAT needs read permission on the semaphore).
bool owner_from_proc(int32_t key, XSEM_LOCK_STATE &state) {
    std::FILE *f = std::fopen("/proc/sysvipc/sem", "r");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    if (std::fgets(line, sizeof line, f) != nullptr) {  // the header line
        while (!found && std::fgets(line, sizeof line, f) != nullptr) {
            long long k = 0;
            unsigned perms = 0, uid = 0;
            int semid = 0, nsems = 0;
            if (std::sscanf(line, "%lld %d %o %d %u", &k, &semid, &perms, &nsems, &uid) != 5) continue;
            if (static_cast<int32_t>(k) != key) continue;
            state.owner_uid = uid;
            state.mode = perms & 0777;
            found = true;
        }
    }
    std::fclose(f);
    return found;
}

int32_t query_lock(int32_t key, XSEM_LOCK_STATE &state) {
    state = XSEM_LOCK_STATE{};
    int semid = semget(static_cast<key_t>(key), 1, 0);
    if (semid < 0) {
        if (errno == ENOENT) return XSEM_RC_OK;  // not made yet: free for everyone
        if (errno != EACCES) return XSEM_RC_SYSTEM;
        state.exists = 1;
        owner_from_proc(key, state);
        return XSEM_RC_OK;
    }
    state.exists = 1;
    semid_ds info {};
    if (semctl(semid, 0, IPC_STAT, &info) != 0) {
        if (errno != EACCES) return XSEM_RC_SYSTEM;
        owner_from_proc(key, state);
        return XSEM_RC_OK;
    }
    state.owner_uid = info.sem_perm.uid;
    state.mode = info.sem_perm.mode & 0777;
    // Read and alter permission are both needed to take it.
    state.usable = semget(static_cast<key_t>(key), 1, kSemPermissions) >= 0 ? 1 : 0;
    int value = semctl(semid, 0, GETVAL);
    if (value == 0) {
        state.held = 1;
        int pid = semctl(semid, 0, GETPID);  // the last to operate on it: the taker
        state.holder_pid = pid > 0 ? pid : 0;
    }
    return XSEM_RC_OK;
}

void release(SemHandle *h) {
    semaphore_op(h->semid, 1, SEM_UNDO);
    h->held = false;
    h->gate->leave();
}

}  // namespace

extern "C" XPLAT_API int32_t xsem_getSemaphoreHandle(void **handle, int32_t key,
                                                     int32_t *ret_code) {
    if (handle == nullptr) return fail(ret_code, XSEM_RC_BAD_ARG);
    if (xplat::fault_hit("xsem_getSemaphoreHandle", nullptr, ret_code)) return 1;
    int semid = reuse_or_open_semaphore(key);
    if (semid < 0) return fail_system(ret_code, XSEM_RC_SYSTEM, errno);
    auto *h = new (std::nothrow) SemHandle;
    if (h == nullptr) return fail(ret_code, XSEM_RC_SYSTEM);
    h->key = key;
    h->semid = semid;
    h->gate = gate_for(key);
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.handles.insert(h);
    }
    *handle = h;
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xsem_lockSemaphore(void *handle, int32_t timeout_us,
                                                int32_t *ret_code) {
    auto *h = static_cast<SemHandle *>(handle);
    if (h == nullptr || timeout_us < 0 || !known_handle(h)) return fail(ret_code, XSEM_RC_BAD_ARG);
    if (xplat::fault_hit("xsem_lockSemaphore", nullptr, ret_code)) return 1;
    auto deadline = Clock::now() + std::chrono::microseconds(capped_wait_us(timeout_us));
    if (!h->gate->enter_until(deadline)) return fail(ret_code, XSEM_RC_TIMEOUT);
    int32_t rc = take_semaphore(h->semid, deadline);
    if (rc != XSEM_RC_OK) {
        int number = errno;  // of the refused semtimedop, before the gate is left
        h->gate->leave();
        return rc == XSEM_RC_SYSTEM ? fail_system(ret_code, rc, number) : fail(ret_code, rc);
    }
    h->held = true;
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xsem_holdsSemaphore(void *handle) {
    auto *h = static_cast<SemHandle *>(handle);
    return h != nullptr && known_handle(h) && h->held ? 1 : 0;
}

extern "C" XPLAT_API int32_t xsem_unlockSemaphore(void *handle, int32_t *ret_code) {
    auto *h = static_cast<SemHandle *>(handle);
    if (h == nullptr || !known_handle(h)) return fail(ret_code, XSEM_RC_BAD_ARG);
    if (xplat::fault_hit("xsem_unlockSemaphore", nullptr, ret_code)) return 1;
    if (!h->held) return fail(ret_code, XSEM_RC_NOT_HELD);
    release(h);
    return succeed(ret_code);
}

// A handle that still holds the lock releases it before it goes.
extern "C" XPLAT_API int32_t xsem_freeSemaphoreHandle(void *handle, int32_t *ret_code) {
    auto *h = static_cast<SemHandle *>(handle);
    if (h == nullptr || !known_handle(h)) return fail(ret_code, XSEM_RC_BAD_ARG);
    if (xplat::fault_hit("xsem_freeSemaphoreHandle", nullptr, ret_code)) return 1;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.handles.erase(h);
    }
    if (h->held) release(h);
    delete h;
    return succeed(ret_code);
}

extern "C" XPLAT_API int32_t xsem_queryLock(int32_t key, XSEM_LOCK_STATE *state, int32_t *ret_code) {
    if (state == nullptr) return fail(ret_code, XSEM_RC_BAD_ARG);
    if (xplat::fault_hit("xsem_queryLock", nullptr, ret_code)) return 1;
    int32_t rc = query_lock(key, *state);
    if (rc == XSEM_RC_OK) return succeed(ret_code);
    return fail_system(ret_code, rc, errno);  // rc is XSEM_RC_SYSTEM: a refused semget or semctl
}
