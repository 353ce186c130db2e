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
    XSEM_RC_SYSTEM = 2002,   /* the operating system refused (its errno:
                                xplat_system_error, xplat_errno.h) */
    XSEM_RC_TIMEOUT = 2003,  /* the wait ran out */
    XSEM_RC_NOT_HELD = 2004  /* unlock of a semaphore this process does not hold */
};

XPLAT_API int32_t xsem_getSemaphoreHandle(void **handle, int32_t key,
                                          int32_t *ret_code);
XPLAT_API int32_t xsem_lockSemaphore(void *handle, int32_t timeout_us,
                                     int32_t *ret_code);
XPLAT_API int32_t xsem_unlockSemaphore(void *handle, int32_t *ret_code);
XPLAT_API int32_t xsem_freeSemaphoreHandle(void *handle, int32_t *ret_code);
/* 1 when this process holds the semaphore through `handle`, else 0.  After a
 * fork the child holds none of the handles it inherited (the kernel gives
 * it no share of the parent's hold); it takes the lock as any process does. */
XPLAT_API int32_t xsem_holdsSemaphore(void *handle);

/* Setting XSEM_MAX_WAIT_US (decimal microseconds, 0 = try once) caps the wait
 * of every xsem_lockSemaphore of the process; unset or malformed, the wait
 * asked for holds. */
#define XSEM_MAX_WAIT_ENV "XSEM_MAX_WAIT_US"

/* The state of the lock of a key, for messages about a wait or a refusal. */
typedef struct XSEM_LOCK_STATE {
    int32_t exists;      /* 1: the semaphore of the key exists */
    int32_t usable;      /* 1: this process may take it (else permission denied) */
    int32_t held;        /* 1: a process holds it now (known when usable) */
    int32_t holder_pid;  /* that process, or 0 */
    uint32_t owner_uid;  /* owner of the semaphore */
    uint32_t mode;       /* its permission bits, as 0660 */
} XSEM_LOCK_STATE;

/* Fills `state` for the key without taking or creating the lock.  0 on
 * success; XSEM_RC_BAD_ARG for a null state; XSEM_RC_SYSTEM when the system
 * refuses the query for another reason than permission. */
XPLAT_API int32_t xsem_queryLock(int32_t key, XSEM_LOCK_STATE *state, int32_t *ret_code);

#ifdef __cplusplus
}
#endif
#endif
