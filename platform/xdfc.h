/* File service: bare file names in one directory, the calling thread's
 * bound directory (xdfc_bind_dir) or, on a thread that bound none, the one
 * XDFC_DIR names (default: the current directory), read at each call.
 * Every call returns 0 on success and fills *ret_code; see the XDFC_RC_
 * codes for the detail values. */
#ifndef XDFC_H
#define XDFC_H
#include <stdint.h>
#include <stdio.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

enum {
    XDFC_RC_OK = 0,
    XDFC_RC_NOT_FOUND = 2,      /* the file does not exist (size query, open,
                                   delete, copy source) */
    XDFC_RC_EOF = 1032,         /* read: end of file before the request was filled */
    XDFC_RC_BAD_NAME = 1040,    /* name empty, too long, ".", ".." or containing '/' */
    XDFC_RC_BAD_MODE = 1041,    /* mode other than "r+", "a+", "w+" */
    XDFC_RC_BAD_ARG = 1042,     /* null stream or buffer */
    XDFC_RC_IO = 1043,          /* the operating system refused (its errno:
                                   xplat_system_error, xplat_errno.h) */
    XDFC_RC_SHORT_WRITE = 1044, /* fewer bytes written than asked */
    XDFC_RC_INJECTED = 1099     /* a fault injected through XPLAT_FAULTS */
};

/* The one pattern of a temporary of the file services (a copy's, a
 * replace's): the name of the file it replaces and this suffix. */
#define XDFC_TEMP_SUFFIX ".new"

/* The directory this thread's bare-name calls work in (the store of a
 * call): `dir` (copied) until the next bind, or with a null `dir` the one
 * XDFC_DIR names now ("." when unset or empty), read once here.  The
 * previous binding is written to `previous` (XDFC_DIR_BOUND_MAX bytes; may
 * be null), "" when there was none, so that a caller can put it back with
 * xdfc_bind_dir(previous) or xdfc_unbind_dir().  A directory longer than
 * XDFC_DIR_BOUND_MAX - 1 bytes is refused (XDFC_RC_BAD_NAME). */
enum { XDFC_DIR_BOUND_MAX = 4096 };
XPLAT_API int32_t xdfc_bind_dir(const char *dir, char *previous, int32_t *ret_code);
/* Back to reading XDFC_DIR at every call on this thread. */
XPLAT_API void xdfc_unbind_dir(void);
/* 1 while this thread has a directory bound. */
XPLAT_API int32_t xdfc_dir_bound(void);
/* The directory the bare-name calls work in now, on this thread. */
XPLAT_API const char *xdfc_current_dir(void);

/* Opens a named file.  Modes: "r+" existing file, "a+" read and append
 * (created when missing), "w+" create or truncate.  The stream is at the
 * start of the file. */
XPLAT_API int32_t xdfc_search_file_open2(const char *name, const char *mode,
                                         FILE **stream, int32_t *ret_code);
XPLAT_API int32_t xdfc_read(void *buffer, uint32_t size, uint32_t count,
                            FILE *stream, uint32_t *numread, int32_t *ret_code);
/* Writes at the stream's position, through to the file in one system call
 * (the streams are unbuffered).  A failed write may have put part of the
 * bytes in the file; the rest is dropped, never written later. */
XPLAT_API int32_t xdfc_write(const void *buffer, uint32_t size, uint32_t count,
                             FILE *stream, uint32_t *numwritten,
                             int32_t *ret_code);
/* Syncs a written stream's data to disk (fdatasync, unless XDFC_SYNC=0),
 * then closes it, and syncs the directory when the open may have created the
 * file.
 * An injected failure leaves the stream open; any other failure closes it
 * all the same.  A stream the service did not hand out, or closed already,
 * is refused (XDFC_RC_BAD_ARG) and not touched. */
XPLAT_API int32_t xdfc_close_file(FILE *stream, int32_t *ret_code);
/* Closes a stream like xdfc_close_file but syncs nothing: for bytes whose
 * loss in a power cut costs only work, never data (the power-cut ledger
 * does not count them as on disk until a later sync of the file).  A file
 * the open created is not made durable either. */
XPLAT_API int32_t xdfc_close_file_unsynced(FILE *stream, int32_t *ret_code);
XPLAT_API int32_t xdfc_delete_file(const char *name, int32_t *ret_code);
/* Replaces dest atomically by a copy of source: the copy is written to a
 * temporary file in the same directory, synced, and renamed over dest, so
 * dest is either the old file or the whole copy; the directory is synced
 * after the rename.  flags are accepted and not
 * interpreted.  Besides "xdfc_file_copy" itself, faults can be injected into
 * its steps: "xdfc_file_copy.write" (each 64 KiB chunk written to the
 * temporary file) and "xdfc_file_copy.rename"; "@file" matches source or
 * dest.  The temporary file is named after dest, "<dest>.new" (the one
 * pattern of the services' temporaries; a copy killed before its rename
 * leaves it, and the next copy to dest writes it anew); each copy first
 * removes the ".xdfc-copy-<pid>-XXXXXX" temporaries of earlier versions
 * that processes which no longer exist left behind. */
XPLAT_API int32_t xdfc_file_copy(const char *source, const char *dest,
                                 int32_t flags, int32_t *ret_code);
XPLAT_API int32_t xdfc_query_file_size(const char *name, uint32_t *size,
                                       int32_t *ret_code);
/* Renames `source` to `dest` in one step, replacing dest when it exists, and
 * makes the change durable (the directory is synced).  "@file" matches
 * source or dest. */
XPLAT_API int32_t xdfc_rename_file(const char *source, const char *dest,
                                   int32_t *ret_code);
/* 1 when the named file certainly does not exist, 0 when it exists or the
 * system cannot tell: the cheapest look there is (no open, nothing kept
 * of a failure), for a file that is almost never there.  Not counted by
 * fault injection, and matched only by entries that name "xdfc_absent". */
XPLAT_API int32_t xdfc_absent(const char *name);
/* Reads up to `length` bytes at `offset` of the named file, without a stream
 * and without changing anything: a look.  *numread gets the bytes read
 * (fewer at the end of the file), *file_size the file's size.  A file that
 * does not exist fails with XDFC_RC_NOT_FOUND.  The look is not counted
 * among the operations of fault injection (xplat_faults_calls) and only
 * entries that name "xdfc_peek_file" itself match it, so a path that looks
 * at a file keeps the numbers of all its other calls. */
XPLAT_API int32_t xdfc_peek_file(const char *name, uint64_t offset, void *buffer,
                                 uint32_t length, uint32_t *numread,
                                 uint64_t *file_size, int32_t *ret_code);
/* Two looks at the named file in one: up to `head_length` bytes at its start
 * into `head`, and its last bytes after those, up to `tail_length`, into
 * `tail` (from the larger of head_length and its size less tail_length).
 * *head_read and *tail_read get the bytes read, *file_size its size.  Not
 * counted and matched as xdfc_peek_file. */
XPLAT_API int32_t xdfc_peek_file_ends(const char *name, void *head, uint32_t head_length,
                                      void *tail, uint32_t tail_length, uint32_t *head_read,
                                      uint32_t *tail_read, uint64_t *file_size,
                                      int32_t *ret_code);
/* The number of streams the service has handed out to this process and
 * that are not closed yet. */
XPLAT_API uint32_t xdfc_open_streams(void);
/* Cuts the open stream's file to `length` bytes.  The stream's position is
 * left as it was. */
XPLAT_API int32_t xdfc_truncate_file(FILE *stream, uint32_t length,
                                     int32_t *ret_code);

#ifdef __cplusplus
}
#endif
#endif
