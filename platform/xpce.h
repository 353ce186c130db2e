/* Pointer check: nonzero when `length` bytes at `address` cannot be read and
 * written by this process.  Never faults, also on null or unmapped memory. */
#ifndef XPCE_H
#define XPCE_H
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

enum { XPCE_RC_OK = 0, XPCE_RC_NULL = 4001, XPCE_RC_UNREADABLE = 4002,
       XPCE_RC_UNWRITABLE = 4003 };

XPLAT_API int32_t xpce_ckptr(const void *address, uint32_t length,
                             int32_t *ret_code);

#ifdef __cplusplus
}
#endif
#endif
