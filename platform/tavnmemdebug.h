/* Debug allocator: every block is recorded with the file and line given. */
#ifndef TAVNMEMDEBUG_H
#define TAVNMEMDEBUG_H
#include <stddef.h>
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

XPLAT_API void *tavnmemdebug_malloc(size_t size, const char *file, int32_t line);
XPLAT_API void tavnmemdebug_free(void *block, const char *file, int32_t line);
/* Number of blocks handed out and not yet given back. */
XPLAT_API size_t tavnmemdebug_outstanding(void);
/* Writes one line per outstanding block (file, line, size) to `out`
 * (a FILE*); for test diagnostics. */
XPLAT_API void tavnmemdebug_report(void *out);

#ifdef __cplusplus
}
#endif
#endif
