// The points at which the services consult fault injection, and the power-cut
// ledger they keep for it.  With UBNVPDM_FAULT_INJECTION off these are
// constant "no fault" and "no ledger", and the services carry no fault code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xplat {

// What an injected fault asks of a write.  Tear: put the bytes up to the
// first 4096-byte block boundary of the file inside the write (none when it
// lies within one block), then die_of_fault, as the kernel leaves a write
// killed between pages.  Short: put part of the bytes, then fail with the
// ret_code already stored, as a disk that fills up meanwhile.
enum class WriteFault { None, Fail, Tear, Short };

// What an injected fault asks of a sync: none, fail it (the ret_code is
// stored), or skip the system call and report success ("nosync").
enum class SyncFault { None, Fail, Skip };

#if UBNVPDM_FAULT_INJECTION

// A service operation on one file (null: none).  True when the call must
// fail; the ret_code to report is stored.  A crash or a power cut does not
// return.
bool fault_hit(const char *op, const char *file, int32_t *ret_code);

// The same for an operation that touches several files: one call, counted
// once per entry, that matches an "@file" entry when any of the names (null
// entries ignored) is that file.
bool fault_hit_files(const char *op, const char *const *files, size_t nfiles, int32_t *ret_code);

// An operation that only entries naming it match (op given exactly, never
// "*"), and that is not counted among every operation: a look at a file
// that changes nothing, which a path may make without moving the number of
// any other call.
bool named_fault_hit(const char *op, const char *file, int32_t *ret_code);

WriteFault write_fault_hit(const char *op, const char *file, int32_t *ret_code);

// A sync step ("xdfc_sync", "xdfc_sync_dir"), hit only by entries that name
// it and not counted among every operation.
SyncFault sync_fault_hit(const char *op, const char *const *files, size_t nfiles, int32_t *ret_code);

// The end of a process that a fault kills: SIGKILL, standard streams flushed.
[[noreturn]] void die_of_fault();

// The power-cut ledger (XDFC_LEDGER): started at the first service call that
// finds it set; told of each sync that the system call made and returned 0.
void ledger_start();
void ledger_file_synced(int fd);
void ledger_directory_synced();
// The same for calls on a named directory (xdfc_dir.h): nothing unless
// `dir` is the file service's directory.
void ledger_file_synced_in(const std::string &dir, int fd);
void ledger_directory_synced_in(const std::string &dir);

// A power cut: with the ledger on, every file of the service's directory
// goes back to what had reached the disk; otherwise nothing.
void power_cut();

// Reads XDFC_LEDGER again (xplat_faults_set does).
void ledger_reread_setting();

#else

inline bool fault_hit(const char *, const char *, int32_t *) { return false; }
inline bool fault_hit_files(const char *, const char *const *, size_t, int32_t *) { return false; }
inline bool named_fault_hit(const char *, const char *, int32_t *) { return false; }
inline WriteFault write_fault_hit(const char *, const char *, int32_t *) { return WriteFault::None; }
inline SyncFault sync_fault_hit(const char *, const char *const *, size_t, int32_t *) { return SyncFault::None; }
[[noreturn]] void die_of_fault() = delete;
inline void ledger_start() {}
inline void ledger_file_synced(int) {}
inline void ledger_directory_synced() {}
inline void ledger_file_synced_in(const std::string &, int) {}
inline void ledger_directory_synced_in(const std::string &) {}

#endif

}  // namespace xplat
