/*
 * ubnvpdm - what a store is.
 *
 * Public C header of the store's constants, apart from what is done to a
 * store (xvpd_store.h) and from the interface record (xvpd_struct.h): the
 * table of the store's files with their roles, the names a DEFAULT file may
 * not have, the marks of a VPD record, the sizes of the files and the key
 * and wait of the console lock.  A caller that needs only these includes
 * this header alone.
 */
#ifndef UBNVPDM_XVPD_FILES_H
#define UBNVPDM_XVPD_FILES_H

#include <stdint.h>

/* ---- the store's files ------------------------------------------------------
 * X(id, name, role).  Roles: DATA files make up the store and are what a
 * backup holds, in this order; WORK files are the library's own working files,
 * present only while an operation runs or after one was interrupted; the
 * HISTORY file is the change history (see below), present when the store
 * keeps one: a backup holds it too, and it has checks of its own. */
#define XVPD_STORE_FILES(X)                                 \
    X(XVPD_FILE_VPD, "ubnvpd.dat", XVPD_ROLE_DATA)          \
    X(XVPD_FILE_CONFIG, "ubnvpdc.dat", XVPD_ROLE_DATA)      \
    X(XVPD_FILE_PROFILE, "ubnvpdp.dat", XVPD_ROLE_DATA)     \
    X(XVPD_FILE_RESERVE, "ubnvpdf.dat", XVPD_ROLE_DATA)     \
    X(XVPD_FILE_TEMP, "tempvpd.dat", XVPD_ROLE_WORK)        \
    X(XVPD_FILE_INTENT, "ubnvpdj.dat", XVPD_ROLE_WORK)      \
    X(XVPD_FILE_NEW_IMAGE, "ubnvpdn.dat", XVPD_ROLE_WORK)   \
    X(XVPD_FILE_SET_INTENT, "ubnvpds.dat", XVPD_ROLE_WORK)  \
    X(XVPD_FILE_HISTORY, "ubnvpdh.dat", XVPD_ROLE_HISTORY)

enum { XVPD_ROLE_DATA = 1, XVPD_ROLE_WORK = 2, XVPD_ROLE_HISTORY = 3 };
#define XVPD_STORE_FILE_ENUMERATOR(id, name, role) id,
enum { XVPD_STORE_FILES(XVPD_STORE_FILE_ENUMERATOR) XVPD_FILE_COUNT };
#undef XVPD_STORE_FILE_ENUMERATOR

/* X(name): the names a DEFAULT VPD file may not have, the library's own
 * files beside "ubnvpd.dat" and its reserve copy (which are VPD files and
 * stay allowed).  A DEFAULT command naming one is refused before its file is
 * touched, with return code XVPD_RC_DEFAULT_NAME_RESERVED (695): a rewrite
 * through "tempvpd.dat" or a record written into one would destroy it. */
#define XVPD_RESERVED_DEFAULT_NAMES(X) \
    X("tempvpd.dat")                   \
    X("ubnvpdj.dat")                   \
    X("ubnvpdn.dat")                   \
    X("ubnvpds.dat")                   \
    X("ubnvpdc.dat")                   \
    X("ubnvpdp.dat")                   \
    X("ubnvpdh.dat")                   \
    X("ubnvpdh.tmp")

/* The DEFAULT VPD file that the add path creates when a first record is added
 * to a store without records, before it is put in place as "ubnvpd.dat". */
#define XVPD_FIRST_RECORD_FILE "ubnvpdi.dat"

/* The key of the console lock and the longest wait for it (microseconds),
 * as every call of xvpd_mgr takes it. */
#define XVPD_LOCK_KEY ((int32_t)0x96728014u)
#define XVPD_LOCK_WAIT_US 300000000
/* The environment variable by which the console services cap every wait for
 * the lock of a process, in decimal microseconds (0: try once). */
#define XVPD_LOCK_WAIT_CAP_ENV "XSEM_MAX_WAIT_US"
/* The part number of a record marked deleted; an end-of-file mark after the
 * last record; the two bytes that end every VPD record. */
#define XVPD_DELETED_MARK "DELETED"
/* What the add path stores in a record it adds without a part number, and
 * without a CCIN. */
#define XVPD_NO_PART_NUMBER_MARK "DEFAULT"
#define XVPD_NO_CCIN_MARK "NONE"
#define XVPD_END_MARK 0x1A
#define XVPD_LINE_END "\r\n"
/* A VPD file holds at most this many records. */
#define XVPD_MAX_RECORDS 65535
/* The sizes of the configuration and customer profile files. */
#define XVPD_CONFIG_FILE_BYTES 77
#define XVPD_PROFILE_FILE_BYTES 611

#endif
