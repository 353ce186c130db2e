/* Files of a directory named in each call: the operations on a store as a
 * whole (check, repair, backup, restore, import) work on a store directory
 * and on a backup beside it, not on the file service's one directory.
 * Names are bare file names (as for the xdfc_ calls); the directory is a
 * path.  Every call returns 0 on success and fills *ret_code with an
 * XDFC_RC_ code (xdfc.h); XDFC_RC_IO keeps the system's errno for
 * xplat_system_error.
 *
 * A file is replaced in one way only: its new bytes are written to a
 * temporary file of the same directory, NAME.new (with the mode of the file
 * it replaces: callers replace a directory's files one writer at a time,
 * under the console lock),
 * synced, renamed over the file, and the directory is synced, so that the
 * file is either the old one or the whole new one, after a kill or a power
 * cut as well.  xdfc_dir_replace does all of it; a caller that puts several
 * files in place writes every temporary first (xdfc_dir_write_temp), then
 * renames them (xdfc_dir_rename) and syncs the directory once.
 *
 * XDFC_SYNC=0 turns the syncs off, as for the file service.  Faults can be
 * injected into every call under its own name ("xdfc_dir_write_temp@NAME"
 * and so on; see xplat_faults.h), and the power-cut ledger of XDFC_LEDGER
 * follows these calls when the directory is the file service's. */
#ifndef XDFC_DIR_H
#define XDFC_DIR_H
#include <stdint.h>
#include "xplat_api.h"
#ifdef __cplusplus
extern "C" {
#endif

enum { XDFC_DIR_TEMP_NAME = 40 }; /* room for a temporary's name and its NUL */

/* The size of dir/name; XDFC_RC_NOT_FOUND when it does not exist,
 * XDFC_RC_IO when it is not a regular file. */
XPLAT_API int32_t xdfc_dir_size(const char *dir, const char *name, uint64_t *size, int32_t *ret_code);
/* Reads up to `length` bytes at `offset` of dir/name into buffer; *got is
 * the number read (less at the end of the file). */
XPLAT_API int32_t xdfc_dir_read_at(const char *dir, const char *name, uint64_t offset, void *buffer,
                                   uint32_t length, uint32_t *got, int32_t *ret_code);
/* Writes `length` bytes to the temporary dir/NAME.new (created, or emptied
 * first), syncs and closes it; its name goes to temp_name
 * (XDFC_DIR_TEMP_NAME bytes; a longer name is refused).  `name` is the file
 * it is meant to replace (its mode is taken; fault injection matches it).
 * A failure leaves no temporary. */
XPLAT_API int32_t xdfc_dir_write_temp(const char *dir, const char *name, const void *bytes, uint32_t length,
                                      char *temp_name, int32_t *ret_code);
/* The same with the bytes of src_dir/src_name, copied in pieces (memory stays
 * one piece whatever the size); `sync` 0 leaves the temporary unsynced and
 * readable by its owner only (a working copy that no crash must keep). */
XPLAT_API int32_t xdfc_dir_copy_temp(const char *src_dir, const char *src_name, const char *dir, const char *name,
                                     int32_t sync, char *temp_name, int32_t *ret_code);
/* Renames dir/from over dir/to (no directory sync). */
XPLAT_API int32_t xdfc_dir_rename(const char *dir, const char *from, const char *to, int32_t *ret_code);
/* Makes the directory's new, renamed and removed entries durable. */
XPLAT_API int32_t xdfc_dir_sync(const char *dir, int32_t *ret_code);
/* xdfc_dir_write_temp, xdfc_dir_rename and xdfc_dir_sync: dir/name replaced
 * atomically and durably.  A failure before the rename leaves the file as it
 * was and no temporary. */
XPLAT_API int32_t xdfc_dir_replace(const char *dir, const char *name, const void *bytes, uint32_t length,
                                   int32_t *ret_code);
/* Removes dir/name (a file that does not exist counts as removed) and syncs
 * the directory. */
XPLAT_API int32_t xdfc_dir_remove(const char *dir, const char *name, int32_t *ret_code);
/* Calls `each` with the name of every regular file of dir, in no set order,
 * until it returns nonzero. */
XPLAT_API int32_t xdfc_dir_list(const char *dir, int (*each)(const char *name, void *context), void *context,
                                int32_t *ret_code);
/* Makes dir and its missing parents (mode 0755), each one made synced into
 * its parent. */
XPLAT_API int32_t xdfc_dir_make(const char *dir, int32_t *ret_code);

/* A private directory (mode 0700) for scratch work, in TMPDIR (else /tmp),
 * named PREFIX-PID-XXXXXX; its path goes to `path` (`capacity` bytes).
 * Scratch directories of the same prefix whose process no longer lives are
 * removed first: a process killed during its scratch work leaves nothing
 * for long. */
XPLAT_API int32_t xdfc_dir_make_scratch(const char *prefix, char *path, uint32_t capacity, int32_t *ret_code);
/* Removes the regular files of a scratch directory and the directory
 * itself; nothing is synced. */
XPLAT_API int32_t xdfc_dir_remove_scratch(const char *dir, int32_t *ret_code);

#ifdef __cplusplus
}
#endif
#endif
