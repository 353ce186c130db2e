/*
 * ubnvpdm - the store as a whole.
 *
 * Public C interface for the operations on a store directory outside a call
 * of xvpd_mgr: check it, repair it, back it up and restore it, read its
 * records, import records into it and refresh its reserve copy.  Every
 * operation that reads or changes the store's files holds the console lock
 * (the one xvpd_mgr takes) while it does; every file it changes is replaced
 * atomically and durably (a synced temporary renamed over it, the directory
 * synced), so that a kill or a power cut leaves each file old or new.
 *
 * A caller opens a store with xvpd_store_open(), calls the operations on the
 * handle and closes it with xvpd_store_close().  A handle belongs to one
 * thread at a time.  Results: XVPD_STORE_OK (0) or one of the XVPD_STORE_E_
 * codes; after a failure xvpd_store_message() tells what failed and why, and
 * xvpd_store_errno() gives the system's error number (0 when the system did
 * not refuse anything).  No callback may call back into the same handle.
 */
#ifndef UBNVPDM_XVPD_STORE_H
#define UBNVPDM_XVPD_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "xvpd_files.h"
#include "xvpd_struct.h"

#ifdef __cplusplus
extern "C" {
#endif


/* ---- results ---------------------------------------------------------------- */
enum {
    XVPD_STORE_OK = 0,
    XVPD_STORE_E_ARG = 1,      /* a null or malformed argument */
    XVPD_STORE_E_LOCK = 2,     /* the console lock could not be had */
    XVPD_STORE_E_IO = 3,       /* a file could not be read or written */
    XVPD_STORE_E_NO_STORE = 4, /* the directory holds no "ubnvpd.dat" */
    XVPD_STORE_E_REFUSED = 5,  /* the store or the input is not fit for the
                                  operation (see the message); nothing changed */
    XVPD_STORE_E_MEMORY = 6,   /* no memory */
    XVPD_STORE_E_STOPPED = 7   /* a callback returned nonzero */
};

typedef struct XVPD_STORE XVPD_STORE;

/* Options of a handle; a null pointer means all defaults. */
typedef struct XVPD_STORE_OPTIONS {
    int32_t lock_wait_us; /* longest wait for the lock; 0: XVPD_LOCK_WAIT_US */
    int32_t reserved;     /* 0 */
} XVPD_STORE_OPTIONS;

/* Opens the store in `dir` (the directory need not hold a store yet: import
 * makes one).  Touches no file.  *store is null after a failure. */
XVPD_API int32_t xvpd_store_open(const char *dir, const XVPD_STORE_OPTIONS *options, XVPD_STORE **store);
/* Gives the handle back (null is allowed). */
XVPD_API void xvpd_store_close(XVPD_STORE *store);
/* The directory the handle was opened on. */
XVPD_API const char *xvpd_store_dir(const XVPD_STORE *store);
/* Takes the console lock for the handle and holds it until
 * xvpd_store_unlock() or xvpd_store_close(): the operations on the handle
 * meanwhile run under it without taking it again, so that what a caller
 * reads and what it then changes form one step.  Waits as the handle's
 * options say; XVPD_STORE_E_LOCK when the lock cannot be had,
 * XVPD_STORE_E_ARG when the handle holds it already.  Calls of xvpd_mgr
 * wait meanwhile (in this process too: do not call it while holding).  A
 * child forked meanwhile holds nothing through the handle it inherits: its
 * operations take the lock anew, and xvpd_store_mgr refuses it (698). */
XVPD_API int32_t xvpd_store_lock(XVPD_STORE *store);
XVPD_API int32_t xvpd_store_unlock(XVPD_STORE *store);
/* Runs a chain of interface records under the lock that the handle holds
 * (xvpd_store_lock), so that what the caller read under that hold is what
 * the chain changes: no other call can come between.  The chain runs
 * exactly as under xvpd_mgr (the same handlers, recovery, traces, return
 * codes, log entries and blocks), on the handle's directory whatever
 * XDFC_DIR names, but the lock is neither taken nor given back: the trace
 * lines of taking and releasing the semaphore are not written, and the
 * handle still holds the lock afterwards.  The result is the one xvpd_mgr
 * gives; XVPD_RC_LOCK_NOT_HELD (698), with nothing done, when the handle is
 * null or does not hold the lock. */
XVPD_API int32_t xvpd_store_mgr(XVPD_STORE *store, XVPD_STRUCT *first);
/* ---- running a chain and learning what it changed -----------------------------
 * One change a chain made: a VPD record added, altered, moved or removed (in
 * "ubnvpd.dat" or a DEFAULT file), a record a cleanup dropped, a rebuild, or
 * the configuration or profile record rewritten.  The bytes live until the
 * callback returns. */
typedef struct XVPD_STORE_CHANGE {
    int32_t kind;             /* XVPD_HISTORY_RECORD, _REBUILD, _DROPPED,
                                 _CONFIG or _PROFILE (the change history's) */
    int32_t command;          /* the command that made it */
    const char *file;         /* the file changed */
    const char *location;     /* the record's location; "" for a rebuild, the
                                 configuration and the profile */
    const void *before;       /* the whole record before; null for an add */
    const void *after;        /* the whole record after; null for a removal */
    uint32_t before_length;
    uint32_t after_length;
    uint32_t records_changed; /* a rebuild: the records it rewrote */
    uint32_t reserved;
} XVPD_STORE_CHANGE;
/* Called for each change; nonzero: no further change is told (the chain
 * goes on). */
typedef int (*XVPD_STORE_CHANGE_FN)(const XVPD_STORE_CHANGE *change, void *context);

enum {
    /* Run the chain on a private scratch copy of the store, taken under the
     * lock, and commit nothing: the changes told are the ones the chain
     * would make now; the interface records carry its results. */
    XVPD_RUN_TRIAL = 1
};
/* Runs a chain of interface records on the handle's store, exactly as
 * xvpd_mgr runs it on the store XDFC_DIR names (the same handlers,
 * recovery, traces, return codes, log entries and blocks), and tells
 * `on_change` (may be null) each change the chain made, once it is made,
 * in the order made.  Under a hold of the handle (xvpd_store_lock) the chain
 * runs under that hold, as xvpd_store_mgr runs it; else the call takes and
 * gives back the lock as xvpd_mgr does.  The result is the one xvpd_mgr
 * gives; with XVPD_RUN_TRIAL a scratch copy that cannot be made gives 8
 * with nothing run (xvpd_store_message tells why). */
XVPD_API int32_t xvpd_store_run(XVPD_STORE *store, XVPD_STRUCT *first, uint32_t flags,
                                XVPD_STORE_CHANGE_FN on_change, void *context);

/* What the handle's last failed operation found, and the system's errno. */
XVPD_API const char *xvpd_store_message(const XVPD_STORE *store);
XVPD_API int32_t xvpd_store_errno(const XVPD_STORE *store);
/* The console lock as it stands, looked at without taking or making it. */
typedef struct XVPD_LOCK_HOLDER {
    int32_t exists;     /* 1: the lock exists (a call has made it) */
    int32_t usable;     /* 1: this process may take it; 0: permission denied */
    int32_t held;       /* 1: a process holds it now (known when usable) */
    int32_t holder_pid; /* that process, or 0 */
    uint32_t owner_uid; /* the lock's owner */
    uint32_t mode;      /* its permission bits, as 0660 */
} XVPD_LOCK_HOLDER;
/* Fills `holder`.  XVPD_STORE_E_ARG for a null holder; XVPD_STORE_E_LOCK
 * when the system refuses the look (for another reason than permission). */
XVPD_API int32_t xvpd_store_lock_holder(XVPD_LOCK_HOLDER *holder);
/* The microcode log file that the failures of calls on the store in `dir`
 * go to: XLOG_FILE when the process has it set, else "microcode.log" in
 * `dir` (null: the file service's directory, XDFC_DIR), written with its NUL
 * into `path`.  XVPD_STORE_E_ARG for a null path or one too short. */
XVPD_API int32_t xvpd_store_log_path(const char *dir, char *path, uint32_t capacity);
/* The name and role of file `id` (XVPD_FILE_...); null and 0 for another id. */
XVPD_API const char *xvpd_store_file_name(int32_t id);
XVPD_API int32_t xvpd_store_file_role(int32_t id);

/* ---- findings ---------------------------------------------------------------
 * X(id, name, severity).  A PROBLEM makes a store or a file unsound; a NOTE
 * is a leftover that a sound store may carry and that the library handles
 * by itself or that needs no repair. */
#define XVPD_FINDING_KINDS(X)                                           \
    X(XVPD_FINDING_UNREADABLE, "unreadable", XVPD_PROBLEM)              \
    X(XVPD_FINDING_EMPTY, "empty", XVPD_PROBLEM)                        \
    X(XVPD_FINDING_PARTIAL_RECORD, "partial_record", XVPD_PROBLEM)      \
    X(XVPD_FINDING_END_MARK, "end_mark", XVPD_NOTE)                     \
    X(XVPD_FINDING_TOO_MANY_RECORDS, "too_many_records", XVPD_PROBLEM)  \
    X(XVPD_FINDING_LINE_END, "line_end", XVPD_PROBLEM)                  \
    X(XVPD_FINDING_CONTROL_BYTE, "control_byte", XVPD_PROBLEM)          \
    X(XVPD_FINDING_NO_NUL, "no_nul", XVPD_PROBLEM)                      \
    X(XVPD_FINDING_DELETED, "deleted", XVPD_PROBLEM)                    \
    X(XVPD_FINDING_DUPLICATE_LOCATION, "duplicate_location", XVPD_PROBLEM) \
    X(XVPD_FINDING_WRONG_SIZE, "wrong_size", XVPD_PROBLEM)              \
    X(XVPD_FINDING_INTENT_RECORD, "intent_record", XVPD_PROBLEM)        \
    X(XVPD_FINDING_STALE_INTENT_RECORD, "stale_intent_record", XVPD_NOTE) \
    X(XVPD_FINDING_LEFTOVER_TEMP, "leftover_temp", XVPD_NOTE)           \
    X(XVPD_FINDING_LEFTOVER_IMAGE, "leftover_image", XVPD_NOTE)         \
    X(XVPD_FINDING_LEFTOVER_NEW, "leftover_new", XVPD_NOTE)             \
    X(XVPD_FINDING_RESERVE_DIFFERS, "reserve_differs", XVPD_NOTE)       \
    X(XVPD_FINDING_FROM_RESERVE, "from_reserve", XVPD_PROBLEM)

enum { XVPD_PROBLEM = 1, XVPD_NOTE = 2 };
#define XVPD_FINDING_ENUMERATOR(id, name, severity) id,
enum { XVPD_FINDING_KINDS(XVPD_FINDING_ENUMERATOR) XVPD_FINDING_KIND_COUNT };
#undef XVPD_FINDING_ENUMERATOR

/* One finding.  The texts live until the callback returns. */
typedef struct XVPD_STORE_FINDING {
    int32_t kind;        /* XVPD_FINDING_... */
    int32_t severity;    /* XVPD_PROBLEM or XVPD_NOTE */
    const char *file;    /* the file's name in the store, or the path given */
    int64_t record;      /* record index, or -1 */
    int64_t offset;      /* byte offset in the file, or -1 */
    const char *field;   /* field name, or null */
    const char *message; /* what is wrong, in words (the same for check and repair) */
    const char *repair;  /* repair only: what the repair does, or why there is none */
    int32_t repairable;  /* repair only: 1 when the repair mends it */
    int32_t repaired;    /* repair only: 1 when it was mended */
} XVPD_STORE_FINDING;

/* Called for each finding, in the order found; nonzero stops the operation
 * (XVPD_STORE_E_STOPPED).  A repair tells its findings once it has made its
 * repairs. */
typedef int (*XVPD_STORE_FINDING_FN)(const XVPD_STORE_FINDING *finding, void *context);

/* One file of a check, a backup or a restore. */
enum { XVPD_RULES_VPD = 1, XVPD_RULES_CONFIG = 2, XVPD_RULES_PROFILE = 3, XVPD_RULES_HISTORY = 4 };
typedef struct XVPD_STORE_FILE {
    const char *name;  /* the name in the store, or the path given */
    uint64_t size;     /* 0 when it could not be read */
    uint64_t hash;     /* FNV-1a, 64 bits, of its bytes */
    int32_t rules;     /* XVPD_RULES_...: the rules its name gives */
    int32_t readable;  /* 0: it could not be read */
    uint32_t records;  /* whole records of a VPD file */
    uint32_t findings; /* its own findings (check) */
} XVPD_STORE_FILE;
typedef int (*XVPD_STORE_FILE_FN)(const XVPD_STORE_FILE *file, void *context);

/* The counts of a check or a repair. */
typedef struct XVPD_STORE_SUMMARY {
    uint32_t files;      /* files looked at */
    uint32_t records;    /* the records of "ubnvpd.dat" (of the file, for a file check) */
    uint32_t problems;   /* findings of severity PROBLEM */
    uint32_t notes;      /* findings of severity NOTE */
    uint32_t unreadable; /* files that could not be read */
    uint32_t repairable; /* repair: findings that the repair mends */
    uint32_t repaired;   /* repair: findings mended */
    uint32_t left;       /* repair: problems not mended, and repairs not made */
} XVPD_STORE_SUMMARY;

/* The name and severity of a kind; null and 0 for another value. */
XVPD_API const char *xvpd_store_kind_name(int32_t kind);
XVPD_API int32_t xvpd_store_kind_severity(int32_t kind);

/* Checks the store under the lock, changing nothing: its data files by the
 * rules of their kind (the VPD files first), each told to `each_file` after
 * its findings, then its working files and leftovers.  Callbacks and
 * `summary` may be null.  XVPD_STORE_OK also when problems were found. */
XVPD_API int32_t xvpd_store_check(XVPD_STORE *store, XVPD_STORE_FINDING_FN each, XVPD_STORE_FILE_FN each_file,
                                  void *context, XVPD_STORE_SUMMARY *summary);
/* Checks one file at `path` without the lock, by the rules its name gives:
 * "ubnvpdc.dat" and "ubnvpdp.dat" are the configuration and the profile, any
 * other name a VPD file. */
XVPD_API int32_t xvpd_store_check_file(const char *path, XVPD_STORE_FINDING_FN each, XVPD_STORE_FILE_FN each_file,
                                       void *context, XVPD_STORE_SUMMARY *summary);

enum {
    XVPD_REPAIR_APPLY = 1,       /* make the repairs; else only tell them */
    XVPD_REPAIR_FROM_RESERVE = 2 /* put the reserve copy in place of "ubnvpd.dat" */
};
/* Under the lock: every finding of the check, each with its repair, and
 * with XVPD_REPAIR_APPLY the repairs made, in this order: "ubnvpd.dat" put in
 * place (the backup of an interrupted rebuild restored, the reserve copy on
 * XVPD_REPAIR_FROM_RESERVE, the bytes after the last whole record cut), then
 * the intent record, "tempvpd.dat", "ubnvpdn.dat" and the temporaries of
 * killed writers removed.  A "tempvpd.dat" is kept while "ubnvpd.dat" is to
 * hold no record: it may hold the only copy of them. */
XVPD_API int32_t xvpd_store_repair(XVPD_STORE *store, uint32_t flags, XVPD_STORE_FINDING_FN each, void *context,
                                   XVPD_STORE_SUMMARY *summary);

/* ---- backup and restore ------------------------------------------------------
 * A backup is a directory holding the store's data files and its change
 * history "ubnvpdh.dat" when it keeps one and, written last, the list
 * "vpdctl-backup.txt" of their sizes and FNV-1a hashes.  A restore puts the
 * backup's data files in place as one set and leaves the store's own
 * history where it is: the restore is the history's newest group, entry by
 * entry, and never takes an entry away.  The backup's history stays in the
 * backup, where it can be read (xvpd_store_history_read on a handle of the
 * backup's directory). */
#define XVPD_BACKUP_LIST "vpdctl-backup.txt"

enum {
    XVPD_BACKUP_SCRATCH = 1 /* a working copy: nothing synced, no list written */
};
/* Copies the store's data files that exist into `dest` (made when missing;
 * it must hold none of them nor a list) under the lock, so that they are
 * one consistent set, each written whole and synced, then writes the list.
 * `each` (may be null) is told every file copied.  A store without
 * "ubnvpd.dat" and "ubnvpdc.dat" is refused (XVPD_STORE_E_NO_STORE); one
 * with its configuration and no "ubnvpd.dat" (its records were all deleted)
 * is backed up without it, and a restore of that backup removes the
 * store's "ubnvpd.dat"; a used `dest` XVPD_STORE_E_REFUSED. */
XVPD_API int32_t xvpd_store_backup(XVPD_STORE *store, const char *dest, uint32_t flags, XVPD_STORE_FILE_FN each,
                                   void *context);

enum {
    XVPD_RESTORE_DRY_RUN = 1, /* check the backup, change nothing */
    XVPD_RESTORE_FORCE = 2    /* accept a directory without a list, and files
                                 that the rules of the check find unfit (a
                                 partial record, too many records): their
                                 findings are told as notes */
};
/* Checks the backup in `src` (its list, each file's size and hash, and each
 * file by the rules of the check, which a note such as an end-of-file mark
 * passes; without a list, or with a file the rules find unfit, only with
 * XVPD_RESTORE_FORCE), then, under the lock, puts its files in place: every
 * file first written whole to a synced temporary, then the set intent, then
 * each renamed over its file, the directory synced (a crash leaves every
 * file old or, once the next entry finishes the set, every file new); an
 * intent record and "tempvpd.dat" of an
 * interrupted rebuild are removed after, so that no later call restores an
 * old backup over the restored files.  `each` is told every file put in
 * place (the backup's history is not: it stays in the backup), `faults`
 * every finding that makes it unsound (then
 * XVPD_STORE_E_REFUSED, nothing changed) and, after the files, every note
 * on them.  *intent_removed (may be null) is 1 when an intent record was
 * removed. */
XVPD_API int32_t xvpd_store_restore(XVPD_STORE *store, const char *src, uint32_t flags, XVPD_STORE_FILE_FN each,
                                    XVPD_STORE_FINDING_FN faults, void *context, int32_t *intent_removed);

/* ---- records ------------------------------------------------------------------ */

/* Called for each whole record in file order; nonzero stops. */
typedef int (*XVPD_STORE_RECORD_FN)(uint32_t index, const XVPD_VPD_RECORD *record, void *context);
/* The bytes after the last whole record of a file (none: length 0). */
typedef struct XVPD_STORE_TAIL {
    uint64_t offset;
    uint32_t length;       /* 0 to 128 */
    uint8_t bytes[128];
} XVPD_STORE_TAIL;
/* Reads the VPD file at `path` record by record (memory stays one read
 * buffer whatever its size), without the lock: meant for a file no call
 * changes meanwhile, such as a scratch backup (XVPD_BACKUP_SCRATCH).
 * `tail` (may be null) receives the bytes after the last whole record. */
XVPD_API int32_t xvpd_store_each_record(const char *path, XVPD_STORE_RECORD_FN each, void *context,
                                        XVPD_STORE_TAIL *tail);
/* Reads a configuration or profile file whole (at most `capacity` bytes);
 * *length is its size.  XVPD_STORE_E_IO with errno ENOENT when it is absent. */
XVPD_API int32_t xvpd_store_read_file(const char *path, void *buffer, uint32_t capacity, uint32_t *length);
/* True (1) when the record's part number is the DELETED mark (case aside). */
XVPD_API int32_t xvpd_store_record_deleted(const XVPD_VPD_RECORD *record);
/* Whether the delete of `request` (XVPD_DELETE, XVPD_DELETE_ALL,
 * XVPD_DELETE_CCIN or a DEFAULT form of them) would remove `record`, matched
 * exactly as that command matches: 1 or 0; -1 for a null argument or a
 * command that deletes by no such key.  Nothing is read or changed. */
XVPD_API int32_t xvpd_store_delete_matches(const XVPD_STRUCT *request, const XVPD_VPD_RECORD *record);
/* What the move of `request` (XVPD_MOVE or XVPD_MOVE_DEFAULT) would make of
 * `record`, by that command's own rule (its two locations in upper case and
 * cut at their first blank; every occurrence of the existing location text
 * in the record's location overwritten by the new one; nothing moved when
 * their lengths differ, when the existing one is empty or equal to the new
 * one): 1 when it renames the record, 0 when it leaves it as it is; -1 for a
 * null `request` or `record` or a command that is no move.  `moved` (may be
 * null, may be `record`) then receives the record as the move would leave
 * it, its new location in fru_loc.  Nothing is read or changed. */
XVPD_API int32_t xvpd_store_move_renames(const XVPD_STRUCT *request, const XVPD_VPD_RECORD *record,
                                         XVPD_VPD_RECORD *moved);

/* ---- the microcode log ---------------------------------------------------------
 * The library reports every failure to the console's microcode log: each
 * entry is the log service's record of the report followed by the bytes
 * attached to it (a VPD record, for the reports about one).  The log
 * service keeps no time of a report. */
typedef struct XVPD_LOG_ENTRY {
    uint64_t offset;               /* the entry's first byte in the file */
    int32_t error_code;            /* the code reported (its low 16 bits) */
    int32_t ret_code;              /* the failed service's return code, or 0 */
    uint32_t flags;
    uint32_t record_type;
    char component[16];            /* the reporting component, NUL-terminated */
    const uint8_t *data;           /* the attachment, or null */
    uint32_t data_length;          /* its bytes */
    uint32_t reserved;
    const XVPD_VPD_RECORD *record; /* the attachment when it is a VPD record, else null */
} XVPD_LOG_ENTRY;
/* Where the reading stopped on an entry that is not whole; offset -1: it
 * did not. */
typedef struct XVPD_LOG_DAMAGE {
    int64_t offset;
    char message[120];
} XVPD_LOG_DAMAGE;
/* Called for each entry in file order; the entry and its attachment live
 * until the callback returns.  Nonzero stops. */
typedef int (*XVPD_LOG_ENTRY_FN)(const XVPD_LOG_ENTRY *entry, void *context);
/* Reads the microcode log at `path` (the log service's XLOG_FILE) without the
 * lock, entry by entry, until its end or an entry that is not whole, which
 * `damage` (may be null) then tells: XVPD_STORE_OK in both cases.
 * *entries (may be null) counts the whole entries.  XVPD_STORE_E_IO when the
 * file cannot be read. */
XVPD_API int32_t xvpd_store_each_log_entry(const char *path, XVPD_LOG_ENTRY_FN each, void *context,
                                           XVPD_LOG_DAMAGE *damage, uint32_t *entries);

/* What an import brings: any of the three, null for none. */
typedef struct XVPD_STORE_IMPORT {
    const XVPD_VPD_RECORD *records;
    uint32_t count;
    uint32_t trailing_length;  /* bytes after the last record (a new store keeps them) */
    const uint8_t *trailing;
    const uint8_t *config;     /* the configuration file's bytes, or null */
    const uint8_t *profile;    /* the profile file's bytes, or null */
    uint32_t config_length;    /* 0: XVPD_CONFIG_FILE_BYTES */
    uint32_t profile_length;   /* 0: XVPD_PROFILE_FILE_BYTES */
} XVPD_STORE_IMPORT;

enum { XVPD_IMPORT_ABSENT = 0, XVPD_IMPORT_ADDED = 1, XVPD_IMPORT_CHANGED = 2, XVPD_IMPORT_UNCHANGED = 3 };
typedef struct XVPD_STORE_IMPORTED {
    int32_t created;          /* 1: a new store was made */
    uint32_t added, changed, unchanged, skipped_deleted;
    int32_t config, profile;  /* XVPD_IMPORT_... */
    int32_t trailing_ignored; /* 1: the trailing bytes were not merged */
    int64_t bad_record;       /* the record refused, or -1 */
} XVPD_STORE_IMPORTED;

enum { XVPD_IMPORT_DRY_RUN = 1 /* tell what would change, change nothing */ };
/* Imports under the lock.  Every record is checked first, by the rules of
 * the check (a whole record: its text fields end within their width, it ends
 * with XVPD_LINE_END, and a location that an alter can store: not empty, no
 * blank, no control byte); a bad one refuses the import
 * (XVPD_STORE_E_REFUSED, bad_record set) before any file is touched.  A
 * directory without "ubnvpd.dat" and without any other store file gets a new
 * store holding exactly these bytes (its reserve copy equal to
 * "ubnvpd.dat"); one that holds other store files but no "ubnvpd.dat" is
 * refused (XVPD_STORE_E_NO_STORE).  An existing store is merged by location, case aside: the
 * n-th imported record of a location replaces the n-th record of it that is
 * not marked deleted, or is appended; records marked deleted are skipped;
 * the configuration and profile are replaced when they differ.  Refused
 * while an intent record is present, while "ubnvpd.dat" holds a partial
 * record, and when the store would hold more than XVPD_MAX_RECORDS. */
XVPD_API int32_t xvpd_store_import(XVPD_STORE *store, const XVPD_STORE_IMPORT *import, uint32_t flags,
                                   XVPD_STORE_IMPORTED *imported);

/* Under the lock, data file `id` (an XVPD_ROLE_DATA entry) replaced by
 * `length` bytes, atomically and durably.  `flags` XVPD_PUT_NEW: refused
 * (XVPD_STORE_E_REFUSED) when the file exists, or while the intent record
 * or "tempvpd.dat" of a rebuild is there (a recovery is due). */
enum { XVPD_PUT_NEW = 1 };
XVPD_API int32_t xvpd_store_put_file(XVPD_STORE *store, int32_t id, const void *bytes, uint32_t length,
                                     uint32_t flags);

/* Makes a new store in the handle's directory (made when missing, each
 * directory made synced into its parent), as one set of files: a
 * configuration and a profile of zero bytes, the chain `first` run on them
 * in a private scratch directory as xvpd_mgr runs it (it is to alter the
 * configuration and add the first record to the DEFAULT file
 * XVPD_FIRST_RECORD_FILE, which the add path creates), then the file it
 * made put in place as "ubnvpd.dat" and its reserve copy, with the
 * configuration and the profile, and with XVPD_CREATE_HISTORY an empty
 * change history, all renamed into the directory together: after a crash
 * the directory holds the whole new store or none of it.  *call_result
 * (may be null) gets the chain's result.  Refused (XVPD_STORE_E_REFUSED,
 * nothing made) when the directory holds a store file already, or when the
 * chain made no first record. */
enum { XVPD_CREATE_HISTORY = 1 };
XVPD_API int32_t xvpd_store_create(XVPD_STORE *store, XVPD_STRUCT *first, uint32_t flags, int32_t *call_result);

/* 1 when the store holds the intent record of an interrupted rebuild beside
 * a "ubnvpd.dat" that cannot be used: the next call (or a repair) restores
 * the backup; a copy of the store taken now holds a half-written file. */
XVPD_API int32_t xvpd_store_rebuild_interrupted(XVPD_STORE *store);

/* Under the lock, the reserve copy "ubnvpdf.dat" made equal to a sound
 * "ubnvpd.dat".  *changed (may be null) is 0 when it was equal already;
 * *records the number of records.  Refused while an interrupted rebuild is
 * to be recovered or while "ubnvpd.dat" is not fit to be put in place. */
XVPD_API int32_t xvpd_store_refresh_reserve(XVPD_STORE *store, int32_t *changed, uint32_t *records);

/* ---- layout checks -------------------------------------------------------------- */
#ifdef __cplusplus
#define XVPD_STORE_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define XVPD_STORE_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#define XVPD_STORE_AT(type, field, off) \
    XVPD_STORE_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")

#if UINTPTR_MAX == 0xffffffffffffffffu
XVPD_STORE_ASSERT(sizeof(XVPD_STORE_FINDING) == 64, "finding size");
XVPD_STORE_AT(XVPD_STORE_FINDING, kind, 0);
XVPD_STORE_AT(XVPD_STORE_FINDING, severity, 4);
XVPD_STORE_AT(XVPD_STORE_FINDING, file, 8);
XVPD_STORE_AT(XVPD_STORE_FINDING, record, 16);
XVPD_STORE_AT(XVPD_STORE_FINDING, offset, 24);
XVPD_STORE_AT(XVPD_STORE_FINDING, field, 32);
XVPD_STORE_AT(XVPD_STORE_FINDING, message, 40);
XVPD_STORE_AT(XVPD_STORE_FINDING, repair, 48);
XVPD_STORE_AT(XVPD_STORE_FINDING, repairable, 56);
XVPD_STORE_AT(XVPD_STORE_FINDING, repaired, 60);
XVPD_STORE_ASSERT(sizeof(XVPD_STORE_FILE) == 40, "file size");
XVPD_STORE_AT(XVPD_STORE_FILE, name, 0);
XVPD_STORE_AT(XVPD_STORE_FILE, size, 8);
XVPD_STORE_AT(XVPD_STORE_FILE, hash, 16);
XVPD_STORE_AT(XVPD_STORE_FILE, rules, 24);
XVPD_STORE_AT(XVPD_STORE_FILE, readable, 28);
XVPD_STORE_AT(XVPD_STORE_FILE, records, 32);
XVPD_STORE_AT(XVPD_STORE_FILE, findings, 36);
XVPD_STORE_ASSERT(sizeof(XVPD_LOCK_HOLDER) == 24, "lock holder size");
XVPD_STORE_AT(XVPD_LOCK_HOLDER, exists, 0);
XVPD_STORE_AT(XVPD_LOCK_HOLDER, usable, 4);
XVPD_STORE_AT(XVPD_LOCK_HOLDER, held, 8);
XVPD_STORE_AT(XVPD_LOCK_HOLDER, holder_pid, 12);
XVPD_STORE_AT(XVPD_LOCK_HOLDER, owner_uid, 16);
XVPD_STORE_AT(XVPD_LOCK_HOLDER, mode, 20);
XVPD_STORE_ASSERT(sizeof(XVPD_STORE_IMPORT) == 48, "import size");
XVPD_STORE_AT(XVPD_STORE_IMPORT, records, 0);
XVPD_STORE_AT(XVPD_STORE_IMPORT, count, 8);
XVPD_STORE_AT(XVPD_STORE_IMPORT, trailing_length, 12);
XVPD_STORE_AT(XVPD_STORE_IMPORT, trailing, 16);
XVPD_STORE_AT(XVPD_STORE_IMPORT, config, 24);
XVPD_STORE_AT(XVPD_STORE_IMPORT, profile, 32);
XVPD_STORE_AT(XVPD_STORE_IMPORT, config_length, 40);
XVPD_STORE_AT(XVPD_STORE_IMPORT, profile_length, 44);
XVPD_STORE_ASSERT(sizeof(XVPD_STORE_CHANGE) == 56, "store change size");
XVPD_STORE_AT(XVPD_STORE_CHANGE, kind, 0);
XVPD_STORE_AT(XVPD_STORE_CHANGE, command, 4);
XVPD_STORE_AT(XVPD_STORE_CHANGE, file, 8);
XVPD_STORE_AT(XVPD_STORE_CHANGE, location, 16);
XVPD_STORE_AT(XVPD_STORE_CHANGE, before, 24);
XVPD_STORE_AT(XVPD_STORE_CHANGE, after, 32);
XVPD_STORE_AT(XVPD_STORE_CHANGE, before_length, 40);
XVPD_STORE_AT(XVPD_STORE_CHANGE, after_length, 44);
XVPD_STORE_AT(XVPD_STORE_CHANGE, records_changed, 48);
XVPD_STORE_AT(XVPD_STORE_CHANGE, reserved, 52);
#endif
XVPD_STORE_ASSERT(sizeof(XVPD_STORE_OPTIONS) == 8, "store options size");
XVPD_STORE_AT(XVPD_STORE_OPTIONS, lock_wait_us, 0);
XVPD_STORE_AT(XVPD_STORE_OPTIONS, reserved, 4);
XVPD_STORE_ASSERT(sizeof(XVPD_STORE_SUMMARY) == 32, "store summary size");
XVPD_STORE_AT(XVPD_STORE_SUMMARY, files, 0);
XVPD_STORE_AT(XVPD_STORE_SUMMARY, records, 4);
XVPD_STORE_AT(XVPD_STORE_SUMMARY, problems, 8);
XVPD_STORE_AT(XVPD_STORE_SUMMARY, notes, 12);
XVPD_STORE_AT(XVPD_STORE_SUMMARY, unreadable, 16);
XVPD_STORE_AT(XVPD_STORE_SUMMARY, repairable, 20);
XVPD_STORE_AT(XVPD_STORE_SUMMARY, repaired, 24);
XVPD_STORE_AT(XVPD_STORE_SUMMARY, left, 28);
XVPD_STORE_ASSERT(sizeof(XVPD_STORE_TAIL) == 144, "store tail size");
XVPD_STORE_AT(XVPD_STORE_TAIL, offset, 0);
XVPD_STORE_AT(XVPD_STORE_TAIL, length, 8);
XVPD_STORE_AT(XVPD_STORE_TAIL, bytes, 12);
XVPD_STORE_ASSERT(sizeof(XVPD_STORE_IMPORTED) == 40, "import result size");
XVPD_STORE_AT(XVPD_STORE_IMPORTED, created, 0);
XVPD_STORE_AT(XVPD_STORE_IMPORTED, added, 4);
XVPD_STORE_AT(XVPD_STORE_IMPORTED, changed, 8);
XVPD_STORE_AT(XVPD_STORE_IMPORTED, unchanged, 12);
XVPD_STORE_AT(XVPD_STORE_IMPORTED, skipped_deleted, 16);
XVPD_STORE_AT(XVPD_STORE_IMPORTED, config, 20);
XVPD_STORE_AT(XVPD_STORE_IMPORTED, profile, 24);
XVPD_STORE_AT(XVPD_STORE_IMPORTED, trailing_ignored, 28);
XVPD_STORE_AT(XVPD_STORE_IMPORTED, bad_record, 32);
#if UINTPTR_MAX == 0xffffffffffffffffu
XVPD_STORE_ASSERT(sizeof(XVPD_LOG_ENTRY) == 64, "log entry size");
XVPD_STORE_AT(XVPD_LOG_ENTRY, offset, 0);
XVPD_STORE_AT(XVPD_LOG_ENTRY, error_code, 8);
XVPD_STORE_AT(XVPD_LOG_ENTRY, ret_code, 12);
XVPD_STORE_AT(XVPD_LOG_ENTRY, flags, 16);
XVPD_STORE_AT(XVPD_LOG_ENTRY, record_type, 20);
XVPD_STORE_AT(XVPD_LOG_ENTRY, component, 24);
XVPD_STORE_AT(XVPD_LOG_ENTRY, data, 40);
XVPD_STORE_AT(XVPD_LOG_ENTRY, data_length, 48);
XVPD_STORE_AT(XVPD_LOG_ENTRY, reserved, 52);
XVPD_STORE_AT(XVPD_LOG_ENTRY, record, 56);
#endif
XVPD_STORE_ASSERT(sizeof(XVPD_LOG_DAMAGE) == 128, "log damage size");
XVPD_STORE_AT(XVPD_LOG_DAMAGE, offset, 0);
XVPD_STORE_AT(XVPD_LOG_DAMAGE, message, 8);
XVPD_STORE_ASSERT(XVPD_CONFIG_FILE_BYTES == sizeof(XVPD_CONFIG_IMAGE) + 2, "configuration file size");
XVPD_STORE_ASSERT(XVPD_PROFILE_FILE_BYTES == sizeof(XVPD_PROFILE_IMAGE), "profile file size");

#undef XVPD_STORE_AT
#undef XVPD_STORE_ASSERT

#ifdef __cplusplus
}
#endif

/* ---- the change history -------------------------------------------------------
 * When the data directory holds "ubnvpdh.dat", the library keeps in it one
 * entry for every committed change of the store: an alter, add, alter-null,
 * move or delete of a VPD record (in "ubnvpd.dat" or a DEFAULT file), a
 * rebuild (XVPD_UPDATE_COMMON, XVPD_FIX_COMMON, XVPD_CLEANUP_VPD) with one
 * further entry for each record a cleanup drops, and a change of the
 * configuration or customer profile record.  Without the file the library
 * keeps no history and does nothing of it.
 *
 * An entry is written and synced before its change, and settled against the
 * store when the call ends (or, after a crash, at the next call): the
 * history holds an entry for every change that committed and none for one
 * that did not.  A history that cannot be written never makes a change fail:
 * the failure is traced and logged with XVPD_RC_HISTORY.  The file is kept
 * at most max_bytes long (XVPD_HISTORY_DEFAULT_BYTES unless created with
 * another bound): beyond it the oldest entries are dropped in one step,
 * never one of the running call (a call may fill the whole bound), and
 * complete_since_us of XVPD_HISTORY_INFO says from when on the history is
 * complete.  These functions work on the directory of the file service
 * (XDFC_DIR), the one xvpd_mgr works on, under the console lock. */
#ifdef __cplusplus
extern "C" {
#endif

#define XVPD_HISTORY_FILE_NAME "ubnvpdh.dat"
/* The new history a replacement writes before it renames it into place;
 * one left there was left by a replacement that was killed. */
#define XVPD_HISTORY_TEMP_FILE_NAME "ubnvpdh.tmp"
/* The largest bound a history may be created with. */
#define XVPD_HISTORY_MAX_BYTES (1024u * 1024u * 1024u)
/* The bound of one created with max_bytes 0: room for the entries of a
 * delete of a full store (65,535 records) and of its making again, four
 * times over. */
#define XVPD_HISTORY_DEFAULT_BYTES (128u * 1024u * 1024u)
/* The smallest bound a history may be created with. */
#define XVPD_HISTORY_MIN_BYTES (8u * 1024u)

/* What an entry is about. */
enum {
    XVPD_HISTORY_RECORD = 1,  /* a VPD record: before only for a delete,
                                 after only for an add */
    XVPD_HISTORY_REBUILD = 2, /* a rebuild: records_changed and the stamped
                                 values; no record */
    XVPD_HISTORY_DROPPED = 3, /* a record a cleanup dropped: before only */
    XVPD_HISTORY_CONFIG = 4,  /* the configuration record, before and after */
    XVPD_HISTORY_PROFILE = 5, /* the customer profile record, before and after */
    XVPD_HISTORY_GAP = 6,     /* records_changed changes of a process are not
                                 in the history: it could not be written */
    XVPD_HISTORY_STAMPED = 7  /* of a rebuild: records_changed records, from
                                 the one at `location` on, held before it the
                                 bytes of `before` where a stamp writes (the
                                 time stamp through the serial number, from
                                 byte XVPD_HISTORY_STAMPED_AT of a record) */
};

/* The command of the entries of a store operation, which changes the store
 * outside any interface command: X(id, code, name). */
#define XVPD_STORE_OPS(X)                                  \
    X(XVPD_STORE_OP_IMPORT, 1001, "XVPD_STORE_IMPORT")     \
    X(XVPD_STORE_OP_RESTORE, 1002, "XVPD_STORE_RESTORE")   \
    X(XVPD_STORE_OP_REPAIR, 1003, "XVPD_STORE_REPAIR")     \
    X(XVPD_STORE_OP_PUT_FILE, 1004, "XVPD_STORE_PUT_FILE") \
    X(XVPD_STORE_OP_CREATE, 1005, "XVPD_STORE_CREATE")
#define XVPD_STORE_OP_ENUMERATOR(id, code, name) id = code,
enum { XVPD_STORE_OPS(XVPD_STORE_OP_ENUMERATOR) };
#undef XVPD_STORE_OP_ENUMERATOR

/* Where in a VPD record the bytes of an XVPD_HISTORY_STAMPED entry lie. */
#define XVPD_HISTORY_STAMPED_AT 83

/* The largest record an entry carries (the customer profile). */
#define XVPD_HISTORY_RECORD_BYTES 612

/* One entry, as xvpd_history_read hands it out.  Texts are NUL-terminated
 * within their width. */
typedef struct XVPD_HISTORY_ENTRY {
    uint64_t sequence;              /* one more than the entry before */
    int64_t time_us;                /* UTC, microseconds since 1970 */
    uint32_t pid;                   /* the calling process */
    uint32_t uid;                   /* its real user id */
    char process[16];               /* its name */
    int32_t command;                /* the command code */
    char command_name[28];          /* "XVPD_ALTER", ... */
    char file[16];                  /* the file changed */
    char location[28];              /* the record's location ("" for a rebuild,
                                       the configuration and the profile) */
    uint32_t kind;                  /* XVPD_HISTORY_RECORD ... */
    uint32_t records_changed;       /* XVPD_HISTORY_REBUILD, XVPD_HISTORY_GAP */
    uint16_t before_length;         /* bytes of `before`; 0: none */
    uint16_t after_length;          /* bytes of `after`; 0: none */
    char stamped_time_stamp[16];    /* XVPD_HISTORY_REBUILD: the values stamped */
    char stamped_machine_type[8];
    char stamped_model[8];
    char stamped_serial_number[16];
    uint8_t before[XVPD_HISTORY_RECORD_BYTES];  /* the whole record before */
    uint8_t after[XVPD_HISTORY_RECORD_BYTES];   /* the whole record after */
} XVPD_HISTORY_ENTRY;

/* Which entries xvpd_history_read hands out; a zeroed filter takes all. */
typedef struct XVPD_HISTORY_FILTER {
    const char *const *locations;   /* entries of these locations (the record
                                       before or after, or the entry's own), */
    uint32_t location_count;        /* compared without regard to case */
    uint32_t flags;                 /* XVPD_HISTORY_SINCE, _UNTIL, _NEWEST_FIRST */
    int64_t since_us;               /* time_us >= since_us */
    int64_t until_us;               /* time_us <= until_us */
    const char *command;            /* a command name, with or without "XVPD_",
                                       without regard to case; null: any */
} XVPD_HISTORY_FILTER;

/* XVPD_HISTORY_NEWEST_FIRST: the entries handed out newest first. */
enum { XVPD_HISTORY_SINCE = 1, XVPD_HISTORY_UNTIL = 2, XVPD_HISTORY_NEWEST_FIRST = 4 };

/* What xvpd_history_read found in the file as a whole. */
typedef struct XVPD_HISTORY_INFO {
    int64_t created_us;         /* when the history was created */
    int64_t complete_since_us;  /* every change from this time on is in it */
    uint64_t max_bytes;         /* the bound of its size */
    uint64_t file_bytes;        /* its size */
    uint64_t entries;           /* entries of committed changes it holds */
    uint64_t dropped_entries;   /* entries dropped so far to keep the bound */
    uint64_t torn_bytes;        /* bytes at the end that are no whole entry
                                   (a write cut short): left out */
    uint64_t missed_changes;    /* changes not recorded (XVPD_HISTORY_GAP) */
    uint32_t damaged_entries;   /* entries that fail their check: left out */
    uint32_t unsettled_groups;  /* changes whose outcome was read from the
                                   store (a call in progress, or killed) */
} XVPD_HISTORY_INFO;

/* Called once per entry, oldest first (newest first with
 * XVPD_HISTORY_NEWEST_FIRST); a nonzero result stops the reading. */
typedef int (*xvpd_history_visit)(const XVPD_HISTORY_ENTRY *entry, void *context);

/* Results of the functions below. */
enum {
    XVPD_HISTORY_OK = 0,
    XVPD_HISTORY_ABSENT = 1,      /* no history: "ubnvpdh.dat" does not exist */
    XVPD_HISTORY_UNREADABLE = 2,  /* it cannot be read, or its header is damaged */
    XVPD_HISTORY_FAILED = 3,      /* the file service refused a step */
    XVPD_HISTORY_LOCKED = 4,      /* the lock could not be taken */
    XVPD_HISTORY_BAD_ARGUMENT = 5,
    XVPD_HISTORY_TOO_SMALL = 6,   /* a bound below the bytes the history holds */
    XVPD_HISTORY_TOO_OLD = 7      /* a moment before the oldest one it can give */
};

/* What xvpd_history_store_as_of gave, or why not. */
typedef struct XVPD_HISTORY_AS_OF {
    int64_t time_us;          /* the moment asked for */
    int64_t oldest_us;        /* the oldest moment it can give (as far as it
                                 looked: with XVPD_HISTORY_TOO_OLD, exactly) */
    uint64_t entries_undone;  /* changes after the moment, undone */
    char why[112];            /* XVPD_HISTORY_TOO_OLD: what ends the history
                                 there (a stamp, a gap, the start of the
                                 history, a change outside it) */
} XVPD_HISTORY_AS_OF;

/* Hands the entries that pass `filter` (null: all) to `visit` (may be null),
 * oldest first, and fills *info (may be null) about the whole file.  Reads
 * the file as it is under the lock; changes nothing. */
XVPD_API int32_t xvpd_history_read(const XVPD_HISTORY_FILTER *filter, xvpd_history_visit visit,
                                   void *context, XVPD_HISTORY_INFO *info);
/* Creates an empty history bounded by max_bytes (0: XVPD_HISTORY_DEFAULT_BYTES;
 * at least XVPD_HISTORY_MIN_BYTES, at most XVPD_HISTORY_MAX_BYTES) under the
 * lock, unless one exists. */
XVPD_API int32_t xvpd_history_enable(uint64_t max_bytes);
/* Sets the bound of the existing history to max_bytes (from
 * XVPD_HISTORY_MIN_BYTES to XVPD_HISTORY_MAX_BYTES) under the lock, in its
 * header; XVPD_HISTORY_TOO_SMALL, changing nothing, when the file holds more
 * bytes than that: no entry is dropped by it. */
XVPD_API int32_t xvpd_history_set_bound(uint64_t max_bytes);
/* Writes the store's files ubnvpd.dat, ubnvpdc.dat and ubnvpdp.dat as they
 * stood at time_us (UTC, microseconds) into the directory dir, under the
 * lock: the files as they are, with the changes the history recorded after
 * that moment undone, newest first, each checked against what it made.
 * XVPD_HISTORY_TOO_OLD (result->oldest_us and why name the oldest moment it
 * can give) for a moment before the history began, before a stamp (whose
 * records of before it does not hold), a gap or a change made outside it. */
XVPD_API int32_t xvpd_history_store_as_of(int64_t time_us, const char *dir, XVPD_HISTORY_AS_OF *result);
/* Removes the history under the lock; XVPD_HISTORY_ABSENT when there is none. */
XVPD_API int32_t xvpd_history_disable(void);
/* Cuts the bytes at the end that are no whole entry, under the lock;
 * *cut_bytes (may be null) gets their number. */
XVPD_API int32_t xvpd_history_cut_torn_tail(uint64_t *cut_bytes);

/* The same on the history of a store handle's directory, whatever XDFC_DIR
 * names: the results are the ones above. */
XVPD_API int32_t xvpd_store_history_read(XVPD_STORE *store, const XVPD_HISTORY_FILTER *filter,
                                         xvpd_history_visit visit, void *context, XVPD_HISTORY_INFO *info);
XVPD_API int32_t xvpd_store_history_enable(XVPD_STORE *store, uint64_t max_bytes);
XVPD_API int32_t xvpd_store_history_disable(XVPD_STORE *store);
XVPD_API int32_t xvpd_store_history_cut_torn_tail(XVPD_STORE *store, uint64_t *cut_bytes);

/* What keeps a history from being read or written (XVPD_HISTORY_HEALTH). */
enum {
    XVPD_HISTORY_CAUSE_NONE = 0,
    XVPD_HISTORY_CAUSE_ACCESS = 1,      /* the system refuses access to it */
    XVPD_HISTORY_CAUSE_NOT_REGULAR = 2, /* a FIFO, a device or a directory
                                           stands in its place */
    XVPD_HISTORY_CAUSE_DAMAGED = 3,     /* its header is damaged */
    XVPD_HISTORY_CAUSE_VERSION = 4,     /* its format version is not known */
    XVPD_HISTORY_CAUSE_SYSTEM = 5       /* another failure of the system */
};

/* What xvpd_history_examine finds and xvpd_history_repair repairs.  Of a
 * file larger than its bound only the header and the newest bytes within
 * the bound are read. */
typedef struct XVPD_HISTORY_HEALTH {
    int32_t cause;               /* XVPD_HISTORY_CAUSE_: why it cannot be read
                                    (result XVPD_HISTORY_UNREADABLE) or
                                    written (result XVPD_HISTORY_OK) */
    int32_t system_error;        /* the system's error number behind it, 0: none */
    uint64_t file_bytes;         /* its size */
    uint64_t max_bytes;          /* its bound */
    uint64_t oversize_bytes;     /* bytes past the bound, the oldest: not read */
    uint64_t torn_bytes;         /* bytes at the end that are no whole entry */
    uint64_t damaged_bytes;      /* bytes within it that are no whole entry */
    uint64_t lost_entries;       /* entries of committed changes lost in them */
    uint64_t missed_changes;     /* changes made that it could not record */
    uint32_t damaged_runs;       /* runs of those bytes */
    uint32_t impossible_groups;  /* changes whose entries name no file the
                                    store can hold: never made, left out */
    uint32_t leftover_temp;      /* 1: "ubnvpdh.tmp", left by a killed
                                    replacement of the file, exists */
    uint32_t repaired;           /* xvpd_history_repair applied: 1 when it
                                    changed a file */
} XVPD_HISTORY_HEALTH;

/* What the history could not do in this process's last call of xvpd_mgr or
 * xvpd_store_mgr (xvpd_history_last_call), the change going on all the
 * same, and the oldest entries it dropped to keep its bound. */
typedef struct XVPD_HISTORY_CALL {
    uint32_t failures;        /* times it could not be looked at, written or
                                 settled (each traced and logged with 697) */
    int32_t cause;            /* XVPD_HISTORY_CAUSE_ of the first failure */
    uint64_t missed_changes;  /* changes of the call it could not record */
    uint64_t dropped_entries; /* the oldest entries the call dropped to keep
                                 the file within its bound */
    int32_t ret_code;         /* the file service's code of the first failure
                                 (0: none, the file's contents failed) */
    int32_t system_error;     /* the system's error number behind it, 0: none */
    char what[112];           /* the first failure, as traced */
} XVPD_HISTORY_CALL;

/* xvpd_history_repair: apply the repair, not only find what it is. */
enum { XVPD_HISTORY_APPLY = 1 };

/* Looks at the history under the lock and fills *health; changes nothing.
 * XVPD_HISTORY_ABSENT without one, XVPD_HISTORY_UNREADABLE when it cannot be
 * read (health->cause says why), XVPD_HISTORY_FAILED when the store could not
 * be looked at to settle it. */
XVPD_API int32_t xvpd_history_examine(XVPD_HISTORY_HEALTH *health);
/* Finds what xvpd_history_examine finds and, with XVPD_HISTORY_APPLY,
 * repairs it under the lock: "ubnvpdh.tmp" removed; a torn end cut; damaged
 * runs, and the entries of changes that cannot be honoured or never took
 * effect, removed in one replacement of the file, which then holds every
 * whole entry of a committed change (a GAP entry counts those the damage
 * took); a file past its bound brought within it, its oldest bytes dropped
 * (the history then is complete from its oldest entry left). */
XVPD_API int32_t xvpd_history_repair(uint32_t flags, XVPD_HISTORY_HEALTH *health);
/* What the history could not do in this process's last call of xvpd_mgr or
 * xvpd_store_mgr; a call without a failure leaves it all zero. */
XVPD_API int32_t xvpd_history_last_call(XVPD_HISTORY_CALL *call);
/* The same on the history of a store handle's directory, whatever XDFC_DIR
 * names. */
XVPD_API int32_t xvpd_store_history_examine(XVPD_STORE *store, XVPD_HISTORY_HEALTH *health);
XVPD_API int32_t xvpd_store_history_repair(XVPD_STORE *store, uint32_t flags, XVPD_HISTORY_HEALTH *health);
XVPD_API int32_t xvpd_store_history_set_bound(XVPD_STORE *store, uint64_t max_bytes);
XVPD_API int32_t xvpd_store_history_as_of(XVPD_STORE *store, int64_t time_us, const char *dir,
                                          XVPD_HISTORY_AS_OF *result);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define XVPD_HISTORY_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define XVPD_HISTORY_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, time_us) == 8, "time_us");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, pid) == 16, "pid");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, uid) == 20, "uid");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, process) == 24, "process");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, command) == 40, "command");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, command_name) == 44, "command_name");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, file) == 72, "file");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, location) == 88, "location");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, kind) == 116, "kind");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, records_changed) == 120, "records_changed");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, before_length) == 124, "before_length");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, after_length) == 126, "after_length");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, stamped_time_stamp) == 128, "stamped_time_stamp");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, stamped_machine_type) == 144, "stamped_machine_type");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, stamped_model) == 152, "stamped_model");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, stamped_serial_number) == 160, "stamped_serial_number");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, before) == 176, "before");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_ENTRY, after) == 788, "after");
XVPD_HISTORY_ASSERT(sizeof(XVPD_HISTORY_ENTRY) == 1400, "XVPD_HISTORY_ENTRY");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_FILTER, location_count) == 8, "location_count");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_FILTER, since_us) == 16, "since_us");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_FILTER, until_us) == 24, "until_us");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_FILTER, command) == 32, "command");
XVPD_HISTORY_ASSERT(sizeof(XVPD_HISTORY_FILTER) == 40, "XVPD_HISTORY_FILTER");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_INFO, torn_bytes) == 48, "torn_bytes");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_INFO, damaged_entries) == 64, "damaged_entries");
XVPD_HISTORY_ASSERT(sizeof(XVPD_HISTORY_INFO) == 72, "XVPD_HISTORY_INFO");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, system_error) == 4, "system_error");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, file_bytes) == 8, "file_bytes");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, max_bytes) == 16, "max_bytes");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, oversize_bytes) == 24, "oversize_bytes");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, torn_bytes) == 32, "torn_bytes");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, damaged_bytes) == 40, "damaged_bytes");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, lost_entries) == 48, "lost_entries");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, missed_changes) == 56, "missed_changes");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, damaged_runs) == 64, "damaged_runs");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, impossible_groups) == 68, "impossible_groups");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, leftover_temp) == 72, "leftover_temp");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_HEALTH, repaired) == 76, "repaired");
XVPD_HISTORY_ASSERT(sizeof(XVPD_HISTORY_HEALTH) == 80, "XVPD_HISTORY_HEALTH");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_CALL, cause) == 4, "cause");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_CALL, missed_changes) == 8, "missed_changes");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_CALL, dropped_entries) == 16, "dropped_entries");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_CALL, ret_code) == 24, "ret_code");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_CALL, system_error) == 28, "system_error");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_CALL, what) == 32, "what");
XVPD_HISTORY_ASSERT(sizeof(XVPD_HISTORY_CALL) == 144, "XVPD_HISTORY_CALL");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_AS_OF, oldest_us) == 8, "oldest_us");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_AS_OF, entries_undone) == 16, "entries_undone");
XVPD_HISTORY_ASSERT(offsetof(XVPD_HISTORY_AS_OF, why) == 24, "why");
XVPD_HISTORY_ASSERT(sizeof(XVPD_HISTORY_AS_OF) == 136, "XVPD_HISTORY_AS_OF");
#undef XVPD_HISTORY_ASSERT


#endif
