/* Fault injection, a test facility of the console services, present only in
 * builds made with UBNVPDM_FAULT_INJECTION (test builds; never the
 * packages).  Integrators may use it to test their own components against
 * failing services; a process that has it set can have any service call
 * fail, be killed with SIGKILL, or have the file service's directory put
 * back to what had reached the disk before it is killed.
 *
 * XPLAT_FAULTS holds comma-separated entries "op[@file]:n[:action]": op is a
 * service function's name, or "*" for every operation; n the call that fails
 * (from 1, counted per entry since the value was set or last changed) or "*"
 * for every call; @file counts only calls on that file name; action the
 * ret_code to report (default 1099), "crash" (SIGKILL before the call),
 * "cut" (a power cut before the call: with XDFC_LEDGER set, every file of the
 * file service's directory goes back to what had reached the disk, see
 * xdfc.h; then SIGKILL), "tear" (xdfc_write puts the bytes up to the first
 * 4096-byte block boundary of the file inside the write, none when it lies
 * within one block, then SIGKILL: what the kernel leaves of a write killed
 * between pages; any other call: as "crash"), "short" (xdfc_write puts the
 * same bytes, or half of a write within one block, then fails with 1099: a
 * disk that fills up meanwhile; any other call: a failure) or "nosync" (a
 * sync step skips its system call and reports success, telling nobody, the
 * ledger included: a disk that loses what it was told to keep; any other
 * call: a failure).
 *
 * The variable is read once, at the first service call of the process;
 * xplat_faults_set replaces its entries later, in this process only.  While it holds no entry a service call
 * costs one atomic increment: no lock, no getenv.  A malformed entry is
 * ignored with a message on stderr.  A failed operation does nothing and
 * returns nonzero.  Every fault is traced: "XPLAT  F: fault at <op> of
 * <file>, call <number among every operation> (entry <entry>):
 * fail|crash|power cut|tear|short write|no sync".
 *
 * File names: the name given to the open, delete, size query, copy and
 * rename (source or dest); the name a stream was opened with for read,
 * write, close and truncate; the source file name or its last component for
 * tavnmemdebug_malloc.  Besides the service functions, "xdfc_file_copy.write"
 * and "xdfc_file_copy.rename" are steps of the copy (see xdfc.h).
 *
 * Sync steps: "xdfc_sync" (the sync of a file's data: the close of a written
 * stream, @file its name; the copy's temporary file, @file source or dest)
 * and "xdfc_sync_dir" (the sync of the directory after a create, rename or
 * delete, @file the names concerned).  They are hit only by entries that
 * name them, never by "*", and are not counted among every operation.
 *
 * The counters let a test find every point of a command by itself: run it
 * once with the variable cleared, read xplat_faults_calls(), then fail (or
 * crash at) each call from 1 to that number with "*:n". */
#ifndef XPLAT_FAULTS_H
#define XPLAT_FAULTS_H
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

enum { XPLAT_FAULT_DEFAULT_RC = 1099 };

/* Replaces the entries by those of `setting` (null or "": none) and reads
 * XDFC_LEDGER again; the counters start again.  The environment is not
 * changed: a child started later gets XPLAT_FAULTS from its own
 * environment. */
XPLAT_API void xplat_faults_set(const char *setting);
/* Called by each service at the start of an operation.  Returns 1 when this
 * call must fail and stores the ret_code to report; 0 otherwise. */
XPLAT_API int xplat_fault_hit(const char *op, const char *file,
                              int32_t *ret_code);
/* The service operations of this process since the value was last set or
 * changed (every call that came to xplat_fault_hit, failed or not), and the
 * faults injected among them. */
XPLAT_API uint64_t xplat_faults_calls(void);
XPLAT_API uint64_t xplat_faults_fired(void);

#ifdef __cplusplus
}
#endif
#endif
