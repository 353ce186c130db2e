/* Process service: who calls, and when.  The identity of the calling
 * process (its id, its real user id and its name as the system shows it)
 * and the time of day in UTC with microseconds. */
#ifndef XPROC_H
#define XPROC_H
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

typedef struct XPROC_IDENTITY {
    uint32_t pid;
    uint32_t uid;
    char name[16]; /* the process name, NUL-terminated, at most 15 characters */
} XPROC_IDENTITY;

/* Fills *identity for the calling process.  Never fails. */
XPLAT_API void xproc_identity(XPROC_IDENTITY *identity);
/* Microseconds since 1970-01-01 00:00:00 UTC. */
XPLAT_API int64_t xproc_time_us(void);

#ifdef __cplusplus
}
#endif
#endif
