/* Fault injection.  XPLAT_FAULTS holds comma-separated entries
 * "op[@file]:n[:action]": op is a service function's name, n the call that
 * fails (from 1, counted per entry since the value was set or last changed)
 * or "*" for every call, @file counts only calls on that file name, action the
 * ret_code to report (default 1099) or "crash" (SIGKILL before the call).
 * The variable is read at each call; a malformed entry is ignored with a
 * message on stderr.  A failed operation does nothing and returns nonzero.
 *
 * File names: the name given to the open, delete, size query and copy (source
 * or dest); the name a stream was opened with for read, write, close and
 * truncate; the source file name or its last component for
 * tavnmemdebug_malloc.  Besides the service functions, "xdfc_file_copy.write"
 * and "xdfc_file_copy.rename" are steps of the copy (see xdfc.h). */
#ifndef XPLAT_FAULTS_H
#define XPLAT_FAULTS_H
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

enum { XPLAT_FAULT_DEFAULT_RC = 1099 };

/* Sets XPLAT_FAULTS (null or "" clears it); the counters start again. */
XPLAT_API void xplat_faults_set(const char *spec);
/* Called by each service at the start of an operation.  Returns 1 when this
 * call must fail and stores the ret_code to report; 0 otherwise. */
XPLAT_API int xplat_fault_hit(const char *op, const char *file,
                              int32_t *ret_code);

#ifdef __cplusplus
}
#endif
#endif
