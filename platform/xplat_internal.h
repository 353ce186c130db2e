// Helpers shared by the console services inside the services library.  Not
// part of the library's interface: nothing here is exported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

namespace xplat {

// Fault injection for an operation that touches several files: one call,
// counted once per entry, that matches an "@file" entry when any of the
// names (null entries ignored) is that file.
bool fault_hit_files(const char *op, const char *const *files, size_t nfiles,
                     int32_t *ret_code);

// Fault injection for an operation that only entries naming it match (op
// given exactly, never "*"), and that is not counted among every operation:
// a look at a file that changes nothing, which a path may make without
// moving the number of any other call.
bool named_fault_hit(const char *op, const char *file, int32_t *ret_code);

// What an injected fault asks of a write.  Tear: put the bytes up to the
// first 4096-byte block boundary of the file inside the write (none when it
// lies within one block), then die_of_fault, as the kernel leaves a write
// killed between pages.  Short: put part of the bytes, then fail with the
// ret_code already stored, as a disk that fills up meanwhile.
enum class WriteFault { None, Fail, Tear, Short };
WriteFault write_fault_hit(const char *op, const char *file, int32_t *ret_code);

// The end of a process that a fault kills: SIGKILL, standard streams flushed.
[[noreturn]] void die_of_fault();

// A power cut: with the file service's ledger on (XDFC_LEDGER), every file of
// its directory goes back to what had reached the disk; otherwise nothing.
void power_cut();

// The power-cut ledger's view of calls on a named directory (xdfc_dir.h):
// a file's data synced, the directory's entries synced.  Both do nothing
// unless the ledger is on and `dir` is the file service's directory.
void ledger_begin();  // at the start of a call: the ledger starts when XDFC_LEDGER asks
void ledger_file_synced_in(const std::string &dir, int fd);
void ledger_directory_synced_in(const std::string &dir);

// The directory of the file service: XDFC_DIR, or "." when unset or empty.
std::string service_dir();

// True unless the variable is set to "0".
bool env_flag_on(const char *name);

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
