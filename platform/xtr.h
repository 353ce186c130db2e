/* Trace service.  XTR_FILE names the file that receives the lines; when it is
 * unset tracing is off and xtr_trace returns before any formatting.
 * XTR_MAX_BYTES caps the file (default 8 MiB); a full file is rotated to
 * "<XTR_FILE>.1". */
#ifndef XTR_H
#define XTR_H
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

XPLAT_API int xtr_enabled(void);
XPLAT_API void xtr_trace(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
/* The title line, then the bytes in hexadecimal, 16 to a line. */
XPLAT_API void xtr_dump_bytes(const char *title, const void *buffer,
                              uint32_t length);

#ifdef __cplusplus
}
#endif
#endif
