/* Microcode log: each entry is the 2112-byte record followed by the
 * data_length bytes it points at (offsets 32 and 40 of the record), appended
 * in one write to XLOG_FILE (default "microcode.log" in the file service's
 * directory). */
#ifndef XLOG_H
#define XLOG_H
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

enum { XLOG_RECORD_SIZE = 2112, XLOG_RC_OK = 0, XLOG_RC_IO = 3001,
       XLOG_RC_BAD_ARG = 3002 };

XPLAT_API int32_t xlog_microcode_log(const void *record, int32_t *ret_code);

#ifdef __cplusplus
}
#endif
#endif
