/* Semaphore service: a System V semaphore per key, shared by every process,
 * taken with SEM_UNDO so that a holder that dies releases it; plus a
 * process-local mutex so two threads of one process never hold it at once.
 * The wait of xsem_lockSemaphore is given in microseconds (300000000 is
 * 300 s; 0 tries once) and fails with XSEM_RC_TIMEOUT when it runs out.  A
 * handle freed while it holds the lock releases it first. */
#ifndef XSEM_H
#define XSEM_H
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

enum {
    XSEM_RC_OK = 0,
    XSEM_RC_BAD_ARG = 2001,
    XSEM_RC_SYSTEM = 2002,   /* the operating system refused */
    XSEM_RC_TIMEOUT = 2003,  /* the wait ran out */
    XSEM_RC_NOT_HELD = 2004  /* unlock of a semaphore this process does not hold */
};

XPLAT_API int32_t xsem_getSemaphoreHandle(void **handle, int32_t key,
                                          int32_t *ret_code);
XPLAT_API int32_t xsem_lockSemaphore(void *handle, int32_t timeout_us,
                                     int32_t *ret_code);
XPLAT_API int32_t xsem_unlockSemaphore(void *handle, int32_t *ret_code);
XPLAT_API int32_t xsem_freeSemaphoreHandle(void *handle, int32_t *ret_code);

#ifdef __cplusplus
}
#endif
#endif
