// Pointer check.  A range on the live part of the calling thread's stack is
// usable without asking the kernel.  Otherwise one process_vm_readv on this very process copies the range
// onto itself: the kernel reads it as the "remote" side and writes it as the
// "local" side, and reports EFAULT for memory that is unmapped, PROT_NONE or
// read-only, where a plain access would fault.  Only when that fails are the
// bytes read and written back separately, to tell an unreadable range from a
// read-only one.  Where those calls are not allowed (seccomp), the
// permissions in /proc/self/maps decide.
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "xpce.h"
#include "fault_points.h"
#include "xplat_internal.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

enum class Probe { ok, fault, unavailable };

// The live part of this thread's stack, from the current frame to the top,
// is always mapped for reading and writing: a range inside it needs no
// system call.  The bounds of the stack are asked once per thread.
struct StackBounds {
    bool known = false;
    uintptr_t low = 0;
    uintptr_t high = 0;
};

thread_local StackBounds own_stack;

void learn_stack_bounds() {
    if (own_stack.known) return;
    own_stack.known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
        own_stack.low = reinterpret_cast<uintptr_t>(low);
        own_stack.high = own_stack.low + size;
    }
    pthread_attr_destroy(&attr);
}

// The thread that loads the services (the main thread, as a rule) learns its
// stack at once: asking takes memory, which a first check should not.
[[maybe_unused]] const bool loading_thread_knows_its_stack = (learn_stack_bounds(), true);

bool within_live_stack(uintptr_t address, size_t length) {
    learn_stack_bounds();
    auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (frame < own_stack.low || frame >= own_stack.high) return false;  // another stack
    return address >= frame && address <= own_stack.high && length <= own_stack.high - address;
}

// The range read and written in one call: true when every byte can be.
bool copies_onto_itself(uintptr_t address, size_t length) {
    iovec range {reinterpret_cast<void *>(address), length};
    return process_vm_readv(xplat::own_pid(), &range, 1, &range, 1, 0) ==
           static_cast<ssize_t>(length);
}

Probe transfer(bool write_back, uintptr_t address, size_t length, std::vector<char> &buffer) {
    while (length > 0) {
        size_t n = length < buffer.size() ? length : buffer.size();
        iovec local {buffer.data(), n};
        iovec remote {reinterpret_cast<void *>(address), n};
        ssize_t done = write_back ? process_vm_writev(xplat::own_pid(), &local, 1, &remote, 1, 0)
                                  : process_vm_readv(xplat::own_pid(), &local, 1, &remote, 1, 0);
        if (done < 0 && (errno == ENOSYS || errno == EPERM)) return Probe::unavailable;
        if (done != static_cast<ssize_t>(n)) return Probe::fault;
        address += n;
        length -= n;
    }
    return Probe::ok;
}

// Reads each chunk and writes the same bytes back in place.
Probe probe_chunks(uintptr_t address, size_t length, bool need_write, bool *readable) {
    std::vector<char> buffer(length < kChunk ? length : kChunk);
    *readable = false;
    while (length > 0) {
        size_t n = length < kChunk ? length : kChunk;
        Probe p = transfer(false, address, n, buffer);
        if (p != Probe::ok) return p;
        if (need_write) {
            p = transfer(true, address, n, buffer);
            if (p == Probe::unavailable) return p;
            if (p == Probe::fault) {
                *readable = true;
                return p;
            }
        }
        address += n;
        length -= n;
    }
    *readable = true;
    return Probe::ok;
}

// Fallback: every byte must lie in mappings with the permissions needed.
bool maps_allow(uintptr_t address, size_t length, bool need_write) {
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return false;
    uintptr_t want = address;
    uintptr_t end = address + length;
    char line[512];
    while (want < end && std::fgets(line, sizeof line, maps) != nullptr) {
        uintptr_t lo = 0, hi = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &lo, &hi, perms) != 3) continue;
        if (hi <= want || lo > want) continue;
        if (perms[0] != 'r' || (need_write && perms[1] != 'w')) break;
        want = hi;
    }
    std::fclose(maps);
    return want >= end;
}

int32_t check(const void *address, size_t length, bool need_write) {
    if (address == nullptr) return XPCE_RC_NULL;
    if (length == 0) return XPCE_RC_OK;
    auto at = reinterpret_cast<uintptr_t>(address);
    if (at + length < at) return XPCE_RC_UNREADABLE;  // wraps around
    if (within_live_stack(at, length)) return XPCE_RC_OK;
    if (need_write && copies_onto_itself(at, length)) return XPCE_RC_OK;
    bool readable = false;
    Probe p = probe_chunks(at, length, need_write, &readable);
    if (p == Probe::ok) return XPCE_RC_OK;
    if (p == Probe::fault) return readable ? XPCE_RC_UNWRITABLE : XPCE_RC_UNREADABLE;
    if (!maps_allow(at, length, false)) return XPCE_RC_UNREADABLE;
    if (need_write && !maps_allow(at, length, true)) return XPCE_RC_UNWRITABLE;
    return XPCE_RC_OK;
}

}  // namespace

namespace xplat {

namespace {

// getpid() is a system call each time; the pid is kept, and forgotten in the
// child of a fork.
std::atomic<pid_t> cached_pid{0};

void forget_pid() { cached_pid.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t own_pid() {
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    if (!registered) return getpid();
    pid_t pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = getpid();
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

bool memory_readable(const void *address, size_t length) {
    return check(address, length, false) == XPCE_RC_OK;
}

}  // namespace xplat

extern "C" XPLAT_API int32_t xpce_ckptr(const void *address, uint32_t length,
                                        int32_t *ret_code) {
    if (xplat::fault_hit("xpce_ckptr", nullptr, ret_code)) return 1;
    int32_t rc = check(address, length, true);
    if (ret_code != nullptr) *ret_code = rc;
    return rc == XPCE_RC_OK ? 0 : 1;
}
