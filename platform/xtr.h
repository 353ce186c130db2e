/* Trace service.  XTR_FILE names the file that receives the lines; when it is
 * unset tracing is off and xtr_trace returns before any formatting.
 * XTR_MAX_BYTES caps the file (default 64 MiB); a full file is rotated to
 * "<XTR_FILE>.1".  Lines are appended whole, never mixed with the lines of
 * another process.
 *
 * Holding: between xtr_hold() and the matching xtr_release() (holds nest)
 * the lines that this thread traces are kept in memory and appended together
 * by xtr_flush(), by the last xtr_release(), and whenever 32 MiB are waiting.
 * XTR_FILE and XTR_UNBUFFERED (read once per process, see xplat_settings.h)
 * are taken when the outermost hold begins and stand until it ends.  XTR_UNBUFFERED set to anything but "" or "0" keeps
 * one append per line also while held (for chasing a crash, where held lines
 * would be lost).  Outside a hold every line is appended as it is traced. */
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
XPLAT_API void xtr_hold(void);
/* Appends the lines held so far; nothing outside a hold. */
XPLAT_API void xtr_flush(void);
XPLAT_API void xtr_release(void);

#ifdef __cplusplus
}
#endif
#endif
