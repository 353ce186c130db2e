/*
 * ubnvpdm - Vital Product Data manager of the service console.
 *
 * Public C interface: the interface record XVPD_STRUCT, the command codes,
 * the return codes and the exported functions.  Usable from C and C++.
 *
 * A caller fills one XVPD_STRUCT per command, links them through `next`
 * (null in the last one) and passes the first to xvpd_mgr().  Each record's
 * outcome comes back in its `return_code`, its results in the output areas.
 * Search results hung on `search_results` are given back with xvpd_free().
 */
#ifndef UBNVPDM_XVPD_STRUCT_H
#define UBNVPDM_XVPD_STRUCT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; ubnvpdm_version() gives the library's.  The
 * build reads its version from these three lines. */
#define UBNVPDM_VERSION_MAJOR 1
#define UBNVPDM_VERSION_MINOR 1
#define UBNVPDM_VERSION_PATCH 0
#define UBNVPDM_VERSION "1.1.0"
/* One number that grows with every version, e.g. for #if checks: 10100. */
#define UBNVPDM_VERSION_NUMBER \
    (UBNVPDM_VERSION_MAJOR * 10000 + UBNVPDM_VERSION_MINOR * 100 + UBNVPDM_VERSION_PATCH)

#if defined(UBNVPDM_BUILDING)
#define XVPD_API __attribute__((visibility("default")))
#else
#define XVPD_API
#endif

/* ---- the fields of a VPD record -------------------------------------------
 * The one list of the fields of a VPD record.  X(name, offset, width, kind)
 * is called once per field, in record order: its offset in the record, its
 * width in bytes and its kind, TEXT (characters ended by a NUL within the
 * width; compared and copied as text) or RAW (bytes compared and copied
 * whole, never text).  The kinds are the values XVPD_FIELD_TEXT and
 * XVPD_FIELD_RAW (XVPD_FIELD_##kind).  The interface record carries the
 * fields after fru_loc in two runs, the VPD images: XVPD_VPD_IMAGE1_FIELDS
 * from record offset 26, XVPD_VPD_IMAGE2_FIELDS from 98.  The structures
 * below are expanded from these lists; field_39, field_52, field_65 and
 * field_120 are named by their offset, their meaning being the caller's. */
#define XVPD_FIELD_TEXT 0
#define XVPD_FIELD_RAW 1

#define XVPD_VPD_IMAGE1_START 26
#define XVPD_VPD_IMAGE2_START 98

#define XVPD_VPD_IMAGE1_FIELDS(X) \
    X(part_number, 26, 13, TEXT)  \
    X(field_39, 39, 13, RAW)      \
    X(field_52, 52, 13, TEXT)     \
    X(field_65, 65, 13, TEXT)     \
    X(ccin, 78, 5, TEXT)          \
    X(time_stamp, 83, 15, TEXT)

#define XVPD_VPD_IMAGE2_FIELDS(X) \
    X(machine_type, 98, 5, TEXT)  \
    X(model, 103, 4, TEXT)        \
    X(serial_number, 107, 13, TEXT) \
    X(field_120, 120, 7, RAW)

#define XVPD_VPD_FIELDS(X)        \
    X(fru_loc, 0, 26, TEXT)       \
    XVPD_VPD_IMAGE1_FIELDS(X)     \
    XVPD_VPD_IMAGE2_FIELDS(X)

#define XVPD_FIELD_TYPE_TEXT char
#define XVPD_FIELD_TYPE_RAW unsigned char
#define XVPD_FIELD_MEMBER_(name, offset, width, kind) XVPD_FIELD_TYPE_##kind name[width];

/* ---- images of a VPD record inside the interface record ---------------- */

/* VpdRecord bytes 26 to 97: part_number, field_39 (raw), field_52,
 * field_65, ccin, time_stamp. */
typedef struct XVPD_VPD_IMAGE1 {
    XVPD_VPD_IMAGE1_FIELDS(XVPD_FIELD_MEMBER_)
} XVPD_VPD_IMAGE1;

/* VpdRecord bytes 98 to 126: machine_type, model, serial_number, field_120
 * (raw). */
typedef struct XVPD_VPD_IMAGE2 {
    XVPD_VPD_IMAGE2_FIELDS(XVPD_FIELD_MEMBER_)
} XVPD_VPD_IMAGE2;

/* ---- the VPD record (129 bytes) ------------------------------------------
 * One FRU's record as it lies in "ubnvpd.dat" and the DEFAULT VPD files (back
 * to back from byte 0) and in the block of search_results (search_count of
 * them): the fields of XVPD_VPD_FIELDS, then a carriage return and a line
 * feed. */
typedef struct XVPD_VPD_RECORD {
    XVPD_VPD_FIELDS(XVPD_FIELD_MEMBER_)
    unsigned char line_end[2]; /* carriage return, line feed */
} XVPD_VPD_RECORD;

/* ---- the configuration record ---------------------------------------------
 * The one list of the fields of the configuration record, in record order:
 * X(name, offset, width, kind) as for the VPD record.  The fields lie end to
 * end from byte 0; the record's two trailer bytes follow them and have no
 * image.  field_48 is a fixed block: copied whole, compared over all its
 * bytes but the last. */
#define XVPD_CONFIG_FIELDS(X)        \
    X(version, 0, 4, TEXT)           \
    X(field_4, 4, 4, TEXT)           \
    X(serial_number, 8, 13, TEXT)    \
    X(machine_type, 21, 5, TEXT)     \
    X(model, 26, 4, TEXT)            \
    X(field_30, 30, 13, TEXT)        \
    X(field_43, 43, 5, TEXT)         \
    X(field_48, 48, 17, RAW)         \
    X(field_65, 65, 5, TEXT)         \
    X(field_70, 70, 5, TEXT)

/* ConfigRecord bytes 0 to 74: the fields of XVPD_CONFIG_FIELDS. */
typedef struct XVPD_CONFIG_IMAGE {
    XVPD_CONFIG_FIELDS(XVPD_FIELD_MEMBER_)
} XVPD_CONFIG_IMAGE;

#undef XVPD_FIELD_MEMBER_

/* The one list of the text fields of the customer profile record, in record
 * order: X(name, offset, width) once per field, an entry of lines_72 and of
 * lines_180 counting as a field of its own (name lines_72[1] and so on).
 * The fields lie end to end from byte 0 up to the two trailer bytes.  Every
 * one is a NUL-terminated text within its width. */
#define XVPD_PROFILE_FIELDS(X)                                                    \
    X(field_0, 0, 4) X(field_4, 4, 4) X(field_8, 8, 4) X(field_12, 12, 4)       \
    X(field_16, 16, 4) X(field_20, 20, 4) X(field_24, 24, 4) X(field_28, 28, 8) \
    X(field_36, 36, 36)                                                         \
    X(lines_72[0], 72, 36) X(lines_72[1], 108, 36) X(lines_72[2], 144, 36)      \
    X(lines_180[0], 180, 36) X(lines_180[1], 216, 36)                           \
    X(field_252, 252, 31) X(field_283, 283, 35) X(field_318, 318, 35)           \
    X(field_353, 353, 35) X(field_388, 388, 35) X(field_423, 423, 35)           \
    X(field_458, 458, 35) X(field_493, 493, 35) X(field_528, 528, 35)           \
    X(field_563, 563, 35) X(field_598, 598, 11)

/* A whole CustomerProfileRecord (the fields of XVPD_PROFILE_FIELDS). */
typedef struct XVPD_PROFILE_IMAGE {
    char field_0[4];
    char field_4[4];
    char field_8[4];
    char field_12[4];
    char field_16[4];
    char field_20[4];
    char field_24[4];
    char field_28[8];
    char field_36[36];
    char lines_72[3][36];
    char lines_180[2][36];
    char field_252[31];
    char field_283[35];
    char field_318[35];
    char field_353[35];
    char field_388[35];
    char field_423[35];
    char field_458[35];
    char field_493[35];
    char field_528[35];
    char field_563[35];
    char field_598[11];
    unsigned char trailer[2]; /* never read or set by the library */
} XVPD_PROFILE_IMAGE;

/* ---- the interface record (1824 bytes) ---------------------------------- */

typedef struct XVPD_STRUCT {
    int32_t command;
    int32_t return_code;
    uint8_t reserved_8;
    char fru_location[26];
    char new_fru_location[26];
    char ccin[5];
    char part_number[13];
    char unit_location[5];
    char unit_type[4];
    char default_file_name[16];
    void *ccin_list_start;
    int32_t ccin_list_count;
    uint8_t reserved_116[4];
    XVPD_VPD_IMAGE1 in_vpd1;
    XVPD_VPD_IMAGE1 out_vpd1;
    XVPD_VPD_IMAGE2 in_vpd2;
    XVPD_VPD_IMAGE2 out_vpd2;
    XVPD_CONFIG_IMAGE in_config;
    XVPD_CONFIG_IMAGE out_config;
    XVPD_PROFILE_IMAGE in_profile;
    XVPD_PROFILE_IMAGE out_profile;
    char unit_data[50];
    uint8_t reserved_1744[56];
    void *search_results;
    int32_t search_count;
    uint8_t reserved_1812[4];
    struct XVPD_STRUCT *next;
} XVPD_STRUCT;

/* ---- command codes ---------------------------------------------------------
 * XVPD_COMMANDS(X) calls X(name, code) once per command, in ascending code
 * order, and XVPD_COMMANDS_CHANGES(X) calls X(name, code, changes), where
 * changes is 1 for a command that may change a file of the store and 0 for
 * one that only reads (or is not served).  It is the one list of the
 * commands: the enum below, the library's command table and routing and
 * vpdctl's names and sets of changing commands are all expanded from it.
 * The commands whose names end in _DEFAULT or _DF work on the DEFAULT VPD
 * file named in default_file_name instead of "ubnvpd.dat".                  */
#define XVPD_COMMAND_ROWS(R, X)                                                 \
    R(X, XVPD_REQUEST, 10, 0) /* one location's record */                       \
    R(X, XVPD_ALTER, 20, 1) /* change or add a record */                        \
    R(X, XVPD_ALTER_NULL, 25, 1) /* the same; empty fields clear */             \
    R(X, XVPD_CONFIG_REQUEST, 30, 0) /* read the configuration record */        \
    R(X, XVPD_CONFIG_ALTER, 40, 1) /* change the configuration record */        \
    R(X, XVPD_CONFIG_ALTER_NULL, 45, 1) /* the same; empty fields clear */      \
    R(X, XVPD_PROFILE_REQUEST, 50, 0) /* read the customer profile */           \
    R(X, XVPD_PROFILE_ALTER, 60, 1) /* change the customer profile */           \
    R(X, XVPD_PROFILE_ALTER_NULL, 70, 1) /* the same; empty fields clear */     \
    R(X, XVPD_MOVE, 80, 1) /* put a new location in place of one */             \
    R(X, XVPD_SEARCH_CCIN, 90, 0) /* every record of a CCIN */                  \
    R(X, XVPD_SEARCH_PN, 100, 0) /* every record of a part number */            \
    R(X, XVPD_SEARCH_LOCATION, 110, 0) /* every record whose location holds a text */ \
    R(X, XVPD_SEARCH_MACHINE_TYPE, 120, 0) /* every record of a machine type */ \
    R(X, XVPD_DELETE, 130, 1) /* remove a location's records */                 \
    R(X, XVPD_DELETE_ALL, 140, 1) /* remove locations holding a text */         \
    R(X, XVPD_QUARVEN_REQUEST, 150, 0) /* read the customer profile (as 50) */  \
    R(X, XVPD_QUARVEN_ALTER, 160, 1) /* change the customer profile (as 60) */  \
    R(X, XVPD_SEARCH_ALL_UNITS, 170, 0) /* not served */                        \
    R(X, XVPD_ALTER_UNIT, 180, 0) /* not served */                              \
    R(X, XVPD_DELETE_UNIT, 190, 0) /* not served */                             \
    R(X, XVPD_SEARCH_UNIT_TYPE, 200, 0) /* not served */                        \
    R(X, XVPD_ALTER_DEFAULT, 210, 1) /* XVPD_ALTER on a DEFAULT file */         \
    R(X, XVPD_DELETE_DEFAULT, 220, 1) /* XVPD_DELETE on a DEFAULT file */       \
    R(X, XVPD_DELETE_CCIN, 230, 1) /* remove every record of a CCIN */          \
    R(X, XVPD_UPDATE_COMMON, 240, 1) /* stamp every record, rebuild the file */ \
    R(X, XVPD_VPDC_CLEANUP, 250, 0) /* not served */                            \
    R(X, XVPD_SEARCH_CARD_TYPE, 260, 0) /* served by the search, answered with 16 */ \
    R(X, XVPD_DELETE_CARD_TYPE, 270, 0) /* not served */                        \
    R(X, XVPD_FIX_COMMON, 280, 1) /* stamp only empty fields, rebuild */        \
    R(X, XVPD_DELETE_CCIN_DEFAULT, 290, 1) /* XVPD_DELETE_CCIN on a DEFAULT file */ \
    R(X, XVPD_SEARCH_CCIN_DEFAULT, 300, 0) /* XVPD_SEARCH_CCIN on a DEFAULT file */ \
    R(X, XVPD_SEARCH_PN_DEFAULT, 310, 0) /* XVPD_SEARCH_PN on a DEFAULT file */ \
    R(X, XVPD_SEARCH_LOC_DEFAULT, 320, 0) /* XVPD_SEARCH_LOCATION on a DEFAULT file */ \
    R(X, XVPD_SEARCH_CARD_TYPE_DF, 330, 0) /* not served */                     \
    R(X, XVPD_DELETE_CARD_TYPE_DF, 340, 0) /* not served */                     \
    R(X, XVPD_CLEANUP_VPD, 350, 1) /* stamp, drop records without location */   \
    R(X, XVPD_MOVE_DEFAULT, 360, 1) /* XVPD_MOVE on a DEFAULT file */           \
    R(X, XVPD_DELETE_ALL_DEFAULT, 370, 1) /* XVPD_DELETE_ALL on a DEFAULT file */
#define XVPD_COMMAND_NAME_CODE_(X, name, code, changes) X(name, code)
#define XVPD_COMMAND_NAME_CODE_CHANGES_(X, name, code, changes) X(name, code, changes)
#define XVPD_COMMANDS(X) XVPD_COMMAND_ROWS(XVPD_COMMAND_NAME_CODE_, X)
#define XVPD_COMMANDS_CHANGES(X) XVPD_COMMAND_ROWS(XVPD_COMMAND_NAME_CODE_CHANGES_, X)

#define XVPD_COMMAND_ENUMERATOR(name, code) name = code,
enum { XVPD_COMMANDS(XVPD_COMMAND_ENUMERATOR) };
#undef XVPD_COMMAND_ENUMERATOR

/* ---- return codes ------------------------------------------------------------
 * 0 success; 1..32 a non-fatal outcome (the chain goes on); above 32 a hard
 * failure that ends the call.  Codes marked (first) land in the first record
 * of the chain, whichever record caused them; codes marked (log only) appear
 * only in microcode log records, never in a return_code.
 *
 * XVPD_RETURN_CODES(X) calls X(name, code, meaning) once per code, in
 * ascending order; ubnvpdm_rc_text() returns the meaning.
 *
 * XVPD_RETURN_CODE_RESULTS(X) calls X(name, code, result, meaning) in the
 * same order.  `result` is what the library's report of the code does to the
 * call's overall result, the value xvpd_mgr returns at the normal end of a
 * chain: XVPD_RESULT_GOES_ON leaves it as it is, XVPD_RESULT_2 and
 * XVPD_RESULT_8 make it 2 and 8.  After each record, xvpd_mgr ends the call
 * with 8 when the record's return_code is above 32, and makes the result 2
 * when it is 1 to 32, whatever the reports made of it.  The rows below hold
 * the result as GOES_ON, 2 or 8.                                               */
#define XVPD_RESULT_GOES_ON 0
#define XVPD_RESULT_2 2
#define XVPD_RESULT_8 8

#define XVPD_RC_ROW_MEANING_(X, name, code, result, meaning) X(name, code, meaning)
#define XVPD_RC_ROW_RESULT_(X, name, code, result, meaning) \
    X(name, code, XVPD_RESULT_##result, meaning)
#define XVPD_RETURN_CODES(X) XVPD_RETURN_CODE_ROWS(XVPD_RC_ROW_MEANING_, X)
#define XVPD_RETURN_CODE_RESULTS(X) XVPD_RETURN_CODE_ROWS(XVPD_RC_ROW_RESULT_, X)

/* The last non-fatal code: 1 to 32 let the chain go on. */
#define XVPD_RC_LAST_NON_FATAL 32

/* The rows: R(X, name, code, result, meaning), expanded by the two lists
 * above. */
#define XVPD_RETURN_CODE_ROWS(R, X)                                                               \
    R(X, XVPD_RC_OK, 0, GOES_ON, "success")                                                       \
    /* Leaves the result to the command: the rebuild asks for every record                        \
     * through the search and takes none found as an empty file. */                               \
    R(X, XVPD_RC_NOT_FOUND, 1, GOES_ON, "no record found")                                        \
    /* an invalid code anywhere in the chain (first), a command without a                         \
     * handler, or a command the search or delete does not serve */                               \
    R(X, XVPD_RC_NOT_SERVED, 16, 2, "command not served")                                         \
    R(X, XVPD_RC_CONFIG_UNCHANGED, 20, 2,                                                         \
      "configuration input equals the stored record; nothing written")                            \
    R(X, XVPD_RC_MOVE_LENGTH, 22, 2, "old and new location differ in length; nothing moved")      \
    R(X, XVPD_RC_NO_NEW_DATA, 32, 2, "alter input carries no new data; nothing written")          \
    R(X, XVPD_RC_BAD_NEXT, 96, 2, "the next record of the chain failed the pointer check")        \
    R(X, XVPD_RC_SEARCH_NO_MEMORY, 258, 8, "no memory for the search results")                    \
    R(X, XVPD_RC_OPEN_VPD, 512, 8, "opening ubnvpd.dat failed")          /* (first) */            \
    R(X, XVPD_RC_OPEN_CONFIG, 513, 8, "opening ubnvpdc.dat failed")      /* (first) */            \
    R(X, XVPD_RC_ALTER_WRITE, 518, 8, "writing an altered or added VPD record failed")            \
    R(X, XVPD_RC_CONFIG_READ, 519, 8, "reading the configuration record failed")                  \
    R(X, XVPD_RC_CONFIG_ALTER_READ, 520, 8, "configuration alter: reading failed")                \
    R(X, XVPD_RC_CONFIG_ALTER_WRITE, 521, 8, "configuration alter: writing failed")               \
    R(X, XVPD_RC_PROFILE_READ, 524, 8, "reading the customer profile failed")                     \
    R(X, XVPD_RC_PROFILE_NULL_WRITE, 525, 8, "customer profile alter-null: writing failed")       \
    R(X, XVPD_RC_PROFILE_WRITE, 526, 8, "customer profile alter: writing failed")                 \
    /* 528, 663 and 689 make the result 2, as the delete and the alter have                       \
     * always reported them; the call then ends with 8 all the same. */                           \
    R(X, XVPD_RC_DELETE_OPEN_DEFAULT, 528, 2, "opening the DEFAULT file of a delete failed")      \
    R(X, XVPD_RC_TEMP_OPEN, 537, 8, "creating tempvpd.dat failed")      /* (log only) */          \
    R(X, XVPD_RC_CHECK_SIZE, 562, 8, "the size query of the file to check failed")                \
    R(X, XVPD_RC_VPD_SIZE, 576, 8, "the size query of a VPD file failed")                         \
    R(X, XVPD_RC_TEMP_WRITE, 580, 8, "creating or writing tempvpd.dat failed")                    \
    R(X, XVPD_RC_CLOSE, 582, 8, "closing tempvpd.dat or the rewritten file failed")               \
    R(X, XVPD_RC_OPEN_PROFILE, 588, 8, "opening ubnvpdp.dat failed")     /* (first) */            \
    /* the result of xvpd_error and xvpd_log_error, never a return_code */                        \
    R(X, XVPD_RC_LOG_NO_MEMORY, 594, GOES_ON, "no memory for a log record")                       \
    R(X, XVPD_RC_SEM_HANDLE, 600, 8, "the semaphore service gave no handle") /* (log only) */     \
    R(X, XVPD_RC_SEM_LOCK, 602, 8, "the lock was refused")              /* (log only) */          \
    R(X, XVPD_RC_SEM_RELEASE, 603, GOES_ON, "releasing the lock failed")      /* (log only) */    \
    R(X, XVPD_RC_RESERVE_COPY, 618, 8,                                                            \
      "ubnvpd.dat was empty; the reserve copy was put in its place")                              \
    R(X, XVPD_RC_REOPEN, 620, 8, "opening the rewritten file again failed")                       \
    R(X, XVPD_RC_CONFIG_NULL_READ, 625, 8, "configuration alter-null: reading failed")            \
    R(X, XVPD_RC_CONFIG_NULL_WRITE, 626, 8, "configuration alter-null: writing failed")           \
    R(X, XVPD_RC_TEMP_DELETE, 631, 8, "deleting tempvpd.dat failed")                              \
    R(X, XVPD_RC_COPY, 632, 8, "copying tempvpd.dat over the file failed")                        \
    /* 635..639: the steps of the rebuild of ubnvpd.dat (XVPD_UPDATE_COMMON,                      \
     * XVPD_FIX_COMMON, XVPD_CLEANUP_VPD); the ABI names them by number.                          \
     * ubnvpd.dat is never emptied: the new image is made whole in                                \
     * ubnvpdn.dat and renamed over it.  Once the backup in tempvpd.dat is                        \
     * made, a failed step copies it back, so that after 635 to 638 the file                      \
     * holds its records as before the command. */                                                \
    R(X, XVPD_RC_REBUILD_635, 635, 8,                                                             \
      "rebuild: closing or backing up ubnvpd.dat, writing the intent record or creating the new image failed") \
    R(X, XVPD_RC_REBUILD_636, 636, 8,                                                             \
      "rebuild: closing the new image or renaming it over ubnvpd.dat failed")                     \
    R(X, XVPD_RC_REBUILD_637, 637, 8, "rebuild: opening the renamed ubnvpd.dat failed")           \
    R(X, XVPD_RC_REBUILD_638, 638, 8, "rebuild: writing the new ubnvpd.dat failed")               \
    R(X, XVPD_RC_REBUILD_639, 639, 8,                                                             \
      "rebuild: erasing the intent record or the backup tempvpd.dat failed")                      \
    /* the result of the lock, passed on as the call's result */                                  \
    R(X, XVPD_RC_SEM_SLOT, 654, GOES_ON, "the lock handle could not be used")                     \
    R(X, XVPD_RC_NO_LOCATION, 655, 8, "the alter input carries no location")                      \
    R(X, XVPD_RC_ALTER_OPEN_CONFIG, 656, 8, "opening ubnvpdc.dat for an added record failed")     \
    R(X, XVPD_RC_ADDED_NO_PN, 657, GOES_ON,                                                       \
      "a record was added without a part number but with a CCIN") /* (log only) */                \
    R(X, XVPD_RC_DELETE_NO_MEMORY, 663, 2, "no memory for the delete")                            \
    /* logged; the record's return_code then holds 635 */                                         \
    R(X, XVPD_RC_REBUILD_NO_MEMORY, 665, 8, "no memory for the rebuild")                          \
    R(X, XVPD_RC_DROPPED_RECORD, 666, GOES_ON,                                                    \
      "a record with a blank or empty location was discarded") /* (log only) */                   \
    R(X, XVPD_RC_TRUNCATE, 668, 8, "removing the extra byte at the end of a file failed")         \
    R(X, XVPD_RC_EXTRA_BYTES, 669, 8,                                                             \
      "a file ends with more than one byte beyond its last record")                               \
    R(X, XVPD_RC_BAD_RECORD_PTR, 670, 2,                                                          \
      "a record after the first failed the pointer check")       /* (first) */                    \
    R(X, XVPD_RC_MOVE_OPEN_DEFAULT, 680, 8, "opening the DEFAULT file of a move failed")          \
    /* The file check, which finds no memory for the file it checks, ends                         \
     * the call with 2 after it: its own result is the call's. */                                 \
    R(X, XVPD_RC_READ_NO_MEMORY, 685, 8, "no memory to read a file")                              \
    R(X, XVPD_RC_VPD_READ, 687, 8, "reading a VPD file failed")                                   \
    R(X, XVPD_RC_ALTER_OPEN_DEFAULT, 689, 2, "opening the DEFAULT file of an alter failed")       \
    /* A VPD file holds more than 65535 records, beyond the 16-bit record                         \
     * count: it is not read at all (a rewrite would drop every record past                       \
     * the count).  Logged with the file's record count as detail value. */                       \
    R(X, XVPD_RC_TOO_MANY_RECORDS, 690, 8,                                                        \
      "the VPD file holds more than 65535 records; not read")                                     \
    /* default_file_name holds no NUL within its first 13 bytes (a name of                        \
     * more than 12 characters): the DEFAULT file is not used.  Logged with                       \
     * detail value 0. */                                                                         \
    R(X, XVPD_RC_DEFAULT_NAME_LENGTH, 691, 8,                                                     \
      "the DEFAULT file name is longer than 12 characters")                                       \
    /* A hard failure of an add (XVPD_ALTER, XVPD_ALTER_NULL,                                     \
     * XVPD_ALTER_DEFAULT of a new location); nothing is written.  Logged                         \
     * with the file's record count as detail value. */                                           \
    R(X, XVPD_RC_RECORD_LIMIT, 692, 8,                                                            \
      "the VPD file already holds 65535 records: the record is not added")                        \
    /* Log only: ubnvpd.dat was absent, empty or not whole records, and the                       \
     * intent record ubnvpdj.dat named a whole backup in tempvpd.dat, which                       \
     * is copied back before anything else (never the reserve copy); the call                     \
     * goes on.  The detail value is the restored file's record count. */                         \
    R(X, XVPD_RC_RECOVERED, 693, GOES_ON,                                                         \
      "ubnvpd.dat was unusable and has been restored from the whole backup of an interrupted rebuild") \
    /* The intent record ubnvpdj.dat of an interrupted rebuild could not be                       \
     * looked at or removed, or the backup it names could not be put back:                        \
     * the file check stops the call before any command works on a VPD file.                      \
     * Logged with the file service's detail code. */                                             \
    R(X, XVPD_RC_INTENT_RECORD, 694, 8,                                                           \
      "the intent record ubnvpdj.dat of an interrupted rebuild could not be settled; nothing done") \
    /* default_file_name names one of the library's own files other than                          \
     * ubnvpd.dat (tempvpd.dat, ubnvpdj.dat, ubnvpdn.dat, ubnvpdh.dat,                            \
     * ubnvpdh.tmp, ubnvpdc.dat, ubnvpdp.dat): a rewrite through tempvpd.dat or a VPD record written                        \
     * into them would destroy them, so the DEFAULT file is not used.  Logged                     \
     * with detail value 0. */                                                                    \
    R(X, XVPD_RC_DEFAULT_NAME_RESERVED, 695, 8,                                                   \
      "the DEFAULT file name is one of the library's own working files")                          \
    /* A delete removed every record of ubnvpd.dat or of a DEFAULT file, and                      \
     * the file service could not delete the file: the file keeps all its                         \
     * records.  Logged with the file service's detail code. */                                   \
    R(X, XVPD_RC_DELETE_EMPTIED_FILE, 696, 8,                                                     \
      "deleting the file that a delete left without records failed; it keeps its records")          \
    /* Log only: the change history ubnvpdh.dat could not be looked at,                           \
     * written or settled; the change goes on and stands, the history misses                      \
     * it (xvpd_store.h).  Logged with the file service's detail code. */                         \
    R(X, XVPD_RC_HISTORY, 697, GOES_ON,                                                           \
      "the change history ubnvpdh.dat could not be written; the change stands")       \
    /* xvpd_store_mgr was given a store handle that does not hold the console                     \
     * lock (xvpd_store_lock): the chain is not looked at, nothing is done                        \
     * and nothing is logged.  Only the call's result carries it. */                              \
    R(X, XVPD_RC_LOCK_NOT_HELD, 698, 8,                                                           \
      "the store handle does not hold the console lock; the chain was not run")                    \
    /* No longer given: a chain on a store handle runs on the handle's own                       \
     * directory, whatever XDFC_DIR names.  The number stays taken. */                            \
    R(X, XVPD_RC_OTHER_STORE, 699, 8,                                                             \
      "the store handle is of another directory than the file service's (XDFC_DIR); the chain was not run") \
    /* The intent ubnvpds.dat of a replace of several files that was                              \
     * interrupted could not be read or finished (a temporary that differs                        \
     * from what it lists, a file that cannot be renamed): the call stops                         \
     * before any command runs and nothing is changed.  Logged with the file                      \
     * service's detail code. */                                                                  \
    R(X, XVPD_RC_SET_INTENT, 700, 8,                                                              \
      "the intent ubnvpds.dat of an interrupted replace of several files could not be finished; nothing done")

#define XVPD_RETURN_CODE_ENUMERATOR(name, code, meaning) name = code,
enum { XVPD_RETURN_CODES(XVPD_RETURN_CODE_ENUMERATOR) };
#undef XVPD_RETURN_CODE_ENUMERATOR

/* ---- exported functions --------------------------------------------------- */

/* The meaning of a return code, as a static text that is never freed: the
 * text of XVPD_RETURN_CODES, or for a code not listed there "non-fatal
 * condition" (1..32), "hard failure" (above 32) or "not a return code"
 * (below 0).  Takes no lock; any thread may call it at any time. */
XVPD_API const char *ubnvpdm_rc_text(int32_t code);
/* The version of the library that runs, e.g. "1.1.0" (a static text).  It
 * may be newer than the UBNVPDM_VERSION a component was compiled with. */
XVPD_API const char *ubnvpdm_version(void);

/* Entry point: processes a chain of interface records under the console
 * lock, which it takes and releases itself.  Result 0, 1, 2, 8, or a result
 * passed on from the lock (8, 654) or from the file check.  Besides each
 * record's return_code and output areas, the rebuild commands
 * (XVPD_UPDATE_COMMON, XVPD_FIX_COMMON, XVPD_CLEANUP_VPD) leave their
 * record's command changed to XVPD_SEARCH_LOCATION and its fru_location to
 * "*": a caller that runs the record again sets both anew. */
XVPD_API int32_t xvpd_mgr(XVPD_STRUCT *first);
/* The operating system's error number (errno) behind the failure of the last
 * call of xvpd_mgr (or xvpd_store_mgr) on this thread: of the first failure
 * of that call that the system caused, such as EACCES, ENOSPC or EROFS for a
 * file, or EACCES for the lock; 0 when the call failed without the system
 * refusing anything, or did not fail.  Takes no lock; kept per thread until
 * its next call. */
XVPD_API int32_t xvpd_last_errno(void);
/* Gives back the search results and CCIN-list blocks hung on a chain; takes
 * no lock.  The records keep the addresses of the released blocks in
 * search_results and ccin_list_start: store null or a new block in both
 * before the records are used or released again.  Result 0. */
XVPD_API int32_t xvpd_free(XVPD_STRUCT *first);
/* Sets the overall result of the module to 0; takes no lock.  Result 0. */
XVPD_API int32_t xvpd_vpdc_cleanup(void);

/* Classes of a field's content, the results of xvpd_check_zeros_nulls.  A
 * zero is the character '0' (0x30), a null the byte 0x00. */
enum {
    XVPD_NON_ZERO = 1,      /* some other byte, or a mixture beginning with '0' */
    XVPD_ZERO_NULL_MIX = 2, /* intermediate class only, never returned */
    XVPD_1ST_BYTE_NULL = 3, /* only nulls and zeros, both, the first a null */
    XVPD_ALL_NULLS = 4,     /* only nulls, or length 0 */
    XVPD_ALL_ZEROS = 5      /* only zeros */
};
/* Classifies the `length` bytes at `buffer` (only read); runs without the
 * lock and touches no file.  Returns 1, 3, 4 or 5. */
XVPD_API int32_t xvpd_check_zeros_nulls(const void *buffer, uint32_t length);

/* The handlers and helpers below are exported as well.  REQUIRES: they run
 * inside a call of xvpd_mgr, on its thread, while it holds the console lock
 * and has set up the module state (the record being processed, the open data
 * files, the DEFAULT mode); called on their own they take no lock.  A
 * handler's outcome is the record's return_code, as xvpd_mgr reads it; its
 * function result is only traced.  xvpd_read_file and xvpd_write_file
 * return 0 on success; file_check returns 0, or the result with which
 * xvpd_mgr then ends the call; xvpd_get_semaphore returns 0 with the lock
 * held, else 8 or 654; xvpd_error and xvpd_log_error return the log
 * service's return code (594 when no memory for the log record could be
 * had). */
XVPD_API int32_t xvpd_request(void);
XVPD_API int32_t xvpd_search(void);
XVPD_API int32_t xvpd_alter(void);
XVPD_API int32_t xvpd_move(void);
XVPD_API int32_t xvpd_delete(void);
XVPD_API int32_t xvpd_update_common(void);
XVPD_API int32_t xvpd_config_request(void);
XVPD_API int32_t xvpd_config_alter(void);
XVPD_API int32_t xvpd_config_alter_null(void);
XVPD_API int32_t xvpd_profile_request(void);
XVPD_API int32_t xvpd_profile_alter(void);
XVPD_API int32_t xvpd_profile_alter_null(void);
XVPD_API int32_t xvpd_read_file(uint8_t **block_out, uint16_t *count_out,
                                FILE *stream, const char *file_name);
XVPD_API int32_t xvpd_write_file(uint8_t *image, const char *file_name,
                                 FILE **stream_var, int32_t length);
XVPD_API int32_t file_check(void);
XVPD_API int32_t xvpd_get_semaphore(void **slot);
XVPD_API int32_t xvpd_end_semaphore(void *handle);
XVPD_API int32_t xvpd_close_shop(void *handle, int32_t *ret_code);
XVPD_API int32_t xvpd_error(int32_t ret_code, int32_t error_code);
XVPD_API int32_t xvpd_log_error(int32_t ret_code, int32_t error_code,
                                const void *data, int32_t data_length,
                                int32_t call_flag);
XVPD_API int32_t get_current_tod(char *buffer);

/* ---- layout checks --------------------------------------------------------- */

#ifdef __cplusplus
#define XVPD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define XVPD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define XVPD_AT(type, field, off) \
    XVPD_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")

/* Every field of the lists at its offset with its width, in the record and
 * in its image. */
#define XVPD_FIELD_PLACE_(type, start, name, offset, width)                       \
    XVPD_STATIC_ASSERT(offsetof(type, name) + (start) == (offset) &&               \
                           sizeof(((type *)0)->name) == (width),                   \
                       #type "." #name " place");
#define XVPD_RECORD_FIELD_AT_(name, offset, width, kind) \
    XVPD_FIELD_PLACE_(XVPD_VPD_RECORD, 0, name, offset, width)
#define XVPD_IMAGE1_FIELD_AT_(name, offset, width, kind) \
    XVPD_FIELD_PLACE_(XVPD_VPD_IMAGE1, XVPD_VPD_IMAGE1_START, name, offset, width)
#define XVPD_IMAGE2_FIELD_AT_(name, offset, width, kind) \
    XVPD_FIELD_PLACE_(XVPD_VPD_IMAGE2, XVPD_VPD_IMAGE2_START, name, offset, width)
#define XVPD_CONFIG_FIELD_AT_(name, offset, width, kind) \
    XVPD_FIELD_PLACE_(XVPD_CONFIG_IMAGE, 0, name, offset, width)
XVPD_VPD_FIELDS(XVPD_RECORD_FIELD_AT_)
XVPD_VPD_IMAGE1_FIELDS(XVPD_IMAGE1_FIELD_AT_)
XVPD_VPD_IMAGE2_FIELDS(XVPD_IMAGE2_FIELD_AT_)
XVPD_CONFIG_FIELDS(XVPD_CONFIG_FIELD_AT_)
#undef XVPD_RECORD_FIELD_AT_
#undef XVPD_IMAGE1_FIELD_AT_
#undef XVPD_IMAGE2_FIELD_AT_
#undef XVPD_CONFIG_FIELD_AT_
#undef XVPD_FIELD_PLACE_
XVPD_STATIC_ASSERT(sizeof(XVPD_VPD_RECORD) == 129, "VPD record size");
XVPD_AT(XVPD_VPD_RECORD, line_end, 127);
XVPD_STATIC_ASSERT(sizeof(XVPD_VPD_IMAGE1) == 72, "VPD image part 1 size");
XVPD_STATIC_ASSERT(sizeof(XVPD_VPD_IMAGE2) == 29, "VPD image part 2 size");
XVPD_STATIC_ASSERT(sizeof(XVPD_CONFIG_IMAGE) == 75, "configuration image size");
XVPD_STATIC_ASSERT(sizeof(XVPD_PROFILE_IMAGE) == 611, "profile image size");
#define XVPD_PROFILE_FIELD_AT_(name, offset, width)                                  \
    XVPD_STATIC_ASSERT(offsetof(XVPD_PROFILE_IMAGE, name) == (offset) &&              \
                           sizeof(((XVPD_PROFILE_IMAGE *)0)->name) == (width),        \
                       "XVPD_PROFILE_IMAGE." #name " place");
XVPD_PROFILE_FIELDS(XVPD_PROFILE_FIELD_AT_)
#undef XVPD_PROFILE_FIELD_AT_
XVPD_AT(XVPD_PROFILE_IMAGE, trailer, 609);

XVPD_STATIC_ASSERT(sizeof(XVPD_STRUCT) == 1824, "XVPD_STRUCT size");
XVPD_AT(XVPD_STRUCT, command, 0);
XVPD_AT(XVPD_STRUCT, return_code, 4);
XVPD_AT(XVPD_STRUCT, fru_location, 9);
XVPD_AT(XVPD_STRUCT, new_fru_location, 35);
XVPD_AT(XVPD_STRUCT, ccin, 61);
XVPD_AT(XVPD_STRUCT, part_number, 66);
XVPD_AT(XVPD_STRUCT, unit_location, 79);
XVPD_AT(XVPD_STRUCT, unit_type, 84);
XVPD_AT(XVPD_STRUCT, default_file_name, 88);
XVPD_AT(XVPD_STRUCT, ccin_list_start, 104);
XVPD_AT(XVPD_STRUCT, ccin_list_count, 112);
XVPD_AT(XVPD_STRUCT, in_vpd1, 120);
XVPD_AT(XVPD_STRUCT, out_vpd1, 192);
XVPD_AT(XVPD_STRUCT, in_vpd2, 264);
XVPD_AT(XVPD_STRUCT, out_vpd2, 293);
XVPD_AT(XVPD_STRUCT, in_config, 322);
XVPD_AT(XVPD_STRUCT, out_config, 397);
XVPD_AT(XVPD_STRUCT, in_profile, 472);
XVPD_AT(XVPD_STRUCT, out_profile, 1083);
XVPD_AT(XVPD_STRUCT, unit_data, 1694);
XVPD_AT(XVPD_STRUCT, search_results, 1800);
XVPD_AT(XVPD_STRUCT, search_count, 1808);
XVPD_AT(XVPD_STRUCT, next, 1816);

#undef XVPD_AT

#ifdef __cplusplus
}
#endif

#endif /* UBNVPDM_XVPD_STRUCT_H */
