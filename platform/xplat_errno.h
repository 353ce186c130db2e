/* The system error behind a console service's failure.  A file service or
 * semaphore service call that fails because the operating system refused
 * folds the system's error number into one detail code (XDFC_RC_IO,
 * XDFC_RC_NOT_FOUND, XSEM_RC_SYSTEM); the number and its text are kept for
 * the calling thread until its next failing service call, so that a report
 * of the failure can say what the system said.  The detail codes themselves
 * are unchanged. */
#ifndef XPLAT_ERRNO_H
#define XPLAT_ERRNO_H
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

/* The error number behind `ret_code` when that is the detail code of this
 * thread's last failing service call and the system refused that call; 0
 * otherwise (the call was refused by the service itself, or by an injected
 * fault, or another call has failed since). */
XPLAT_API int32_t xplat_system_error(int32_t ret_code);
/* The text of the error number xplat_system_error reports ("" for none). */
XPLAT_API const char *xplat_system_error_text(void);

#ifdef __cplusplus
}
#endif
#endif
