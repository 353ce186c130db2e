/* Microcode log: each entry is the 2112-byte record (XLOG_RECORD) followed by
 * the data_length bytes its data field points at, appended in one write to
 * XLOG_FILE (default "microcode.log" in the file service's directory). */
#ifndef XLOG_H
#define XLOG_H
#include <stddef.h>
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

enum { XLOG_RECORD_SIZE = 2112, XLOG_RC_OK = 0, XLOG_RC_IO = 3001,
       XLOG_RC_BAD_ARG = 3002 };

/* The log's file in the file service's directory when XLOG_FILE is unset or
 * empty. */
#define XLOG_DEFAULT_FILE_NAME "microcode.log"

/* The record a caller hands to xlog_microcode_log.  Numbers are in the
 * host's byte order; every reserved byte is zero.  The service itself reads
 * only data and data_length; the rest is the caller's and is logged as it
 * is. */
typedef struct XLOG_RECORD {
    char marker;              /* '/' */
    uint8_t reserved_1;
    uint16_t record_type;     /* 1 */
    uint32_t flags;           /* 256, or 0 */
    char component[12];       /* "VPD_MANAGER" and its NUL */
    uint16_t error_code;      /* low 16 bits of the error code */
    uint8_t reserved_22[2];
    int32_t ret_code;         /* return code of the failed service, or 0 */
    uint8_t reserved_28[4];
    const void *data;         /* attached data, or null */
    uint32_t data_length;     /* bytes at data, or 0 */
    uint8_t reserved_44[2068];
} XLOG_RECORD;

#ifdef __cplusplus
#define XLOG_STATIC_ASSERT(condition, what) static_assert(condition, what)
#else
#define XLOG_STATIC_ASSERT(condition, what) _Static_assert(condition, what)
#endif
XLOG_STATIC_ASSERT(sizeof(XLOG_RECORD) == XLOG_RECORD_SIZE, "log record size");
XLOG_STATIC_ASSERT(offsetof(XLOG_RECORD, marker) == 0, "marker at 0");
XLOG_STATIC_ASSERT(offsetof(XLOG_RECORD, record_type) == 2, "record_type at 2");
XLOG_STATIC_ASSERT(offsetof(XLOG_RECORD, flags) == 4, "flags at 4");
XLOG_STATIC_ASSERT(offsetof(XLOG_RECORD, component) == 8, "component at 8");
XLOG_STATIC_ASSERT(offsetof(XLOG_RECORD, error_code) == 20, "error_code at 20");
XLOG_STATIC_ASSERT(offsetof(XLOG_RECORD, ret_code) == 24, "ret_code at 24");
XLOG_STATIC_ASSERT(offsetof(XLOG_RECORD, data) == 32, "data at 32");
XLOG_STATIC_ASSERT(offsetof(XLOG_RECORD, data_length) == 40, "data_length at 40");
XLOG_STATIC_ASSERT(offsetof(XLOG_RECORD, reserved_44) == 44, "reserved from 44");
#undef XLOG_STATIC_ASSERT

XPLAT_API int32_t xlog_microcode_log(const void *record, int32_t *ret_code);
/* The file the entries go to: XLOG_FILE when it is set and not empty, else
 * XLOG_DEFAULT_FILE_NAME in `dir` (null: the file service's directory),
 * written with its NUL into `path`.  XLOG_RC_BAD_ARG for a null path or one
 * of fewer than the name's bytes and its NUL. */
XPLAT_API int32_t xlog_file_path(const char *dir, char *path, uint32_t capacity, int32_t *ret_code);
/* This thread's entries go to XLOG_DEFAULT_FILE_NAME in `dir` (when
 * XLOG_FILE is not set) until the next bind, whatever directory the file
 * service works in; null goes back to the file service's directory.  For a
 * call made on a scratch copy of a store on the store's behalf. */
XPLAT_API void xlog_bind_dir(const char *dir);

#ifdef __cplusplus
}
#endif
#endif
