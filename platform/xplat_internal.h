// Helpers shared by the console services inside the services library.  Not
// part of the library's interface: nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace xplat {

// The directory of the file service: the thread's bound directory
// (xdfc_bind_dir), else XDFC_DIR, or "." when unset or empty.
const std::string &service_dir();

// Keeps the failure of this thread's latest failing service call for
// xplat_system_error: its detail code and the system's error number (0 when
// the system did not refuse the call).
void keep_failure(int32_t ret_code, int number);

// The two ends of every service operation: store the detail code (0 on
// success) through `ret_code` when it is given, and return 0 or 1.
inline int32_t fail(int32_t *ret_code, int32_t code) {
    keep_failure(code, 0);
    if (ret_code != nullptr) *ret_code = code;
    return 1;
}
// A failure that the operating system caused: its error number (errno, read
// before anything else can change it) is kept with the detail code.
inline int32_t fail_system(int32_t *ret_code, int32_t code, int number) {
    keep_failure(code, number);
    if (ret_code != nullptr) *ret_code = code;
    return 1;
}
inline int32_t succeed(int32_t *ret_code) {
    if (ret_code != nullptr) *ret_code = 0;
    return 0;
}

// getpid() without a system call after the first: kept, and forgotten in the
// child of a fork.
pid_t own_pid();

// True when `length` bytes at `address` can be read, without ever faulting.
bool memory_readable(const void *address, size_t length);

}  // namespace xplat
