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
/* Exchanges the contents of two blocks of one size, as if their bytes had
 * been swapped: the pointers *a and *b trade the memory they designate, while
 * the records of each block (file, line, size) stay with its pointer.
 * Nothing is copied.  Returns 0, or 1 (nothing done) unless both are blocks
 * handed out and of the same size. */
XPLAT_API int tavnmemdebug_swap(void **a, void **b);
/* Tells that the bytes of the block from `from` on have not been written
 * since it was handed out (by the block's memory, which a swap exchanges),
 * so that giving the block back need not cover them. */
XPLAT_API void tavnmemdebug_unwritten(void *block, size_t from);
/* Number of blocks handed out and not yet given back. */
XPLAT_API size_t tavnmemdebug_outstanding(void);
/* Writes one line per outstanding block (file, line, size) to `out`
 * (a FILE*); for test diagnostics. */
XPLAT_API void tavnmemdebug_report(void *out);

#ifdef __cplusplus
}
#endif
#endif
