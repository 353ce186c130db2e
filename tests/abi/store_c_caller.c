/* A C caller of the store interface: compiled by the C compiler against the
 * public headers alone, it makes a store by import, checks, repairs, backs
 * up, restores and reads it, refreshes its reserve copy, and reads back the
 * microcode log that failure reports of xvpd_mgr wrote. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xvpd_store.h"

/* Takes one directory through a whole round: main opens a store there, imports two records,
   checks, repairs, backs up, restores and reads them back, then closes the store and gives the
   same directory to read_log. The import must come first, since the later counts of records and
   findings rest on its two records, one of them marked deleted. The callbacks keep no state of
   their own and count through the context pointer. Failed expectations add up in one shared
   counter, which decides the exit status. */
static int failures;

/* Reports and counts but does not stop the run, so the steps after a failed one still execute and
   may fail in its wake; the first message is the one to read. */
static void expect(int cond, const char *what) {
    if (!cond) {
        fprintf(stderr, "store_c_caller: %s\n", what);
        ++failures;
    }
}

/* Returning 0 lets the check go on to the next finding, which is how the count can reach 2 in
   main. */
static int count_finding(const XVPD_STORE_FINDING *finding, void *context) {
    int *count = (int *)context;
    (void)finding;
    ++*count;
    return 0;
}

/* Counts without looking at the record, for the file whose number of whole records is the point. */
static int count_any(uint32_t index, const XVPD_VPD_RECORD *record, void *context) {
    (void)index;
    (void)record;
    ++*(int *)context;
    return 0;
}

/* Counts only the two imported locations, so a total of 2 shows that the location texts came back
   and not just two records of some kind. */
static int count_record(uint32_t index, const XVPD_VPD_RECORD *record, void *context) {
    int *count = (int *)context;
    (void)index;
    if (strcmp(record->fru_loc, "P1-C1") == 0 || strcmp(record->fru_loc, "P1-C2") == 0) ++*count;
    return 0;
}

/* What the log reading saw. */
struct log_seen {
    /* The first counter takes every entry; the other two take only an entry that matches the whole
       expected report. */
    int entries, added_without_pn, reserved_name;
};

static int see_log_entry(const XVPD_LOG_ENTRY *e, void *context) {
    struct log_seen *seen = (struct log_seen *)context;
    ++seen->entries;
    /* The null test stands before the string comparisons because an entry may come without a
       record, as the refused name's report does. The length must be that of one whole VPD record. */
    if (e->error_code == XVPD_RC_ADDED_NO_PN && e->record != NULL && e->data_length == sizeof(XVPD_VPD_RECORD) &&
        strcmp(e->record->fru_loc, "P2-C9") == 0 && strcmp(e->record->ccin, "2B3C") == 0 &&
        strcmp(e->record->part_number, XVPD_NO_PART_NUMBER_MARK) == 0 && strcmp(e->component, "VPD_MANAGER") == 0)
        ++seen->added_without_pn;
    if (e->error_code == XVPD_RC_DEFAULT_NAME_RESERVED && e->record == NULL) ++seen->reserved_name;
    return 0;
}

/* A nonzero return ends the reading; the caller then gets XVPD_STORE_E_STOPPED, with the entry it
   stopped at included in the count. */
static int stop_at_first(const XVPD_LOG_ENTRY *e, void *context) {
    (void)e;
    (void)context;
    return 1;
}

/* One XVPD_ALTER_DEFAULT of `location` on the DEFAULT file `file`, with a
 * CCIN and no part number; its return code. */
static int32_t alter_default(const char *file, const char *location) {
    XVPD_STRUCT r;
    /* Zeroing leaves the part number empty, which brings about the added-without-part-number
       report, and leaves next null, so the chain is this single record. */
    memset(&r, 0, sizeof r);
    r.command = XVPD_ALTER_DEFAULT;
    strcpy(r.default_file_name, file);
    strcpy(r.fru_location, location);
    strcpy(r.in_vpd1.ccin, "2B3C");
    xvpd_mgr(&r);
    return r.return_code;
}

static void append(const char *path, const char *bytes) {
    FILE *f = fopen(path, "ab");
    /* The result of fclose counts too, because buffered bytes may fail to reach the file only at
       that point. */
    expect(f != NULL && fputs(bytes, f) >= 0 && fclose(f) == 0, "bytes appended");
}

/* The failure reports of two calls, read back entry by entry, and a torn
 * entry after them; a VPD file's partial record after its last one. */
static void read_log(const char *dir) {
    char log[4096], added[4096];
    struct log_seen seen = {0, 0, 0};
    XVPD_LOG_DAMAGE damage;
    XVPD_STORE_TAIL tail;
    uint32_t entries = 0;
    int records = 0;

    snprintf(log, sizeof log, "%s/c_caller.log", dir);
    snprintf(added, sizeof added, "%s/c_added.dat", dir);
    /* Both variables are set before the first xvpd_mgr call, so that the DEFAULT file and the log
       land in the test directory, where the paths built above expect them. */
    setenv("XDFC_DIR", dir, 1);
    setenv("XLOG_FILE", log, 1);
    /* A log left by an earlier run would raise the count of two entries expected below. */
    remove(log);
    /* The call succeeds and still leaves an entry in the log; the refused name after it leaves the
       second. */
    expect(alter_default("c_added.dat", "P2-C9") == XVPD_RC_OK, "a record added without a part number");
    expect(alter_default(xvpd_store_file_name(XVPD_FILE_TEMP), "P2-C8") == XVPD_RC_DEFAULT_NAME_RESERVED,
           "a working file refused as DEFAULT file");
    expect(xvpd_store_each_log_entry(log, see_log_entry, &seen, &damage, &entries) == XVPD_STORE_OK, "the log reads");
    expect(entries == 2 && seen.entries == 2 && damage.offset == -1, "two whole entries, no damage");
    expect(seen.added_without_pn == 1, "the added record's report, its record attached");
    expect(seen.reserved_name == 1, "the refused name's report");
    expect(xvpd_store_each_log_entry(log, stop_at_first, NULL, NULL, &entries) == XVPD_STORE_E_STOPPED &&
               entries == 1,
           "a callback stops the reading");
    /* Three bytes cannot hold an entry. The reading still returns OK with the two whole entries,
       and damage.offset, -1 for an undamaged log, now tells a place past the start. */
    append(log, "/ab");
    expect(xvpd_store_each_log_entry(log, NULL, NULL, &damage, &entries) == XVPD_STORE_OK && entries == 2 &&
               damage.offset > 0 && strstr(damage.message, "less than an entry's record") != NULL,
           "a torn last entry is told as damage");
    snprintf(log, sizeof log, "%s/c_not_a.log", dir);
    remove(log);
    /* 50 copies of a 50-character text make 2500 bytes, and the message expected is the one about
       the missing marker, not the one about a short rest as with "/ab". */
    for (int i = 0; i < 50; ++i) append(log, "no entry begins here: it lacks the marker of one. ");
    expect(xvpd_store_each_log_entry(log, NULL, NULL, &damage, &entries) == XVPD_STORE_OK && entries == 0 &&
               damage.offset == 0 && strstr(damage.message, "marker") != NULL,
           "a file of no entries is told as damage at its start");
    expect(xvpd_store_each_log_entry(NULL, NULL, NULL, NULL, NULL) == XVPD_STORE_E_ARG, "a null log path");
    snprintf(log, sizeof log, "%s/no-such.log", dir);
    expect(xvpd_store_each_log_entry(log, NULL, NULL, NULL, NULL) == XVPD_STORE_E_IO, "an absent log");

    /* The file holds one record of 129 bytes, so the two bytes added here must come back as a tail
       of length 2 at offset 129. */
    append(added, "xy");
    expect(xvpd_store_each_record(added, count_any, &records, &tail) == XVPD_STORE_OK && records == 1 &&
               tail.length == 2 && tail.offset == sizeof(XVPD_VPD_RECORD) && memcmp(tail.bytes, "xy", 2) == 0,
           "the whole records of a file and the bytes after them");
}

static void fill_record(XVPD_VPD_RECORD *r, const char *location, const char *pn) {
    memset(r, 0, sizeof *r);
    strcpy(r->fru_loc, location);
    strcpy(r->part_number, pn);
    /* The line end is copied as exactly two bytes, without the NUL that strcpy would write after
       them. */
    memcpy(r->line_end, XVPD_LINE_END, 2);
}

int main(int argc, char **argv) {
    XVPD_STORE *store = NULL;
    XVPD_STORE_IMPORT in;
    XVPD_STORE_IMPORTED out;
    XVPD_STORE_SUMMARY summary;
    XVPD_VPD_RECORD records[2];
    unsigned char config[XVPD_CONFIG_FILE_BYTES], profile[XVPD_PROFILE_FILE_BYTES];
    char path[4096];
    int findings = 0, seen = 0;
    /* Starting at -1 makes the 0 expected later a value that the call itself must have stored. */
    int32_t changed = -1, removed = -1;
    uint32_t count = 0;
    const char *dir = argc > 1 ? argv[1] : "store_c";

    expect(sizeof(XVPD_STORE_SUMMARY) == 32, "XVPD_STORE_SUMMARY is 32 bytes");
    expect(strcmp(xvpd_store_file_name(XVPD_FILE_VPD), "ubnvpd.dat") == 0, "the VPD file's name");
    expect(xvpd_store_file_role(XVPD_FILE_TEMP) == XVPD_ROLE_WORK, "tempvpd.dat is a working file");
    expect(strcmp(xvpd_store_kind_name(XVPD_FINDING_END_MARK), "end_mark") == 0, "a kind's name");
    expect(xvpd_store_open(NULL, NULL, &store) == XVPD_STORE_E_ARG && store == NULL, "a null directory is refused");
    expect(xvpd_store_open(dir, NULL, &store) == XVPD_STORE_OK, "the store opens");

    fill_record(&records[0], "P1-C1", "12R3456");
    fill_record(&records[1], "P1-C2", XVPD_DELETED_MARK);
    expect(xvpd_store_record_deleted(&records[1]) == 1, "the DELETED mark");
    memset(config, 0, sizeof config);
    memset(profile, 0, sizeof profile);
    memset(&in, 0, sizeof in);
    in.records = records;
    in.count = 2;
    in.config = config;
    in.profile = profile;
    expect(xvpd_store_import(store, &in, 0, &out) == XVPD_STORE_OK && out.created == 1, "import makes a store");

    expect(xvpd_store_check(store, count_finding, NULL, &findings, &summary) == XVPD_STORE_OK, "check runs");
    /* One deleted record gives two findings because it stands in both VPD files, while
       summary.records stays at 2. */
    expect(summary.records == 2 && summary.problems == 2 && findings == 2, "check finds the deleted record in both VPD files");
    /* Applying the repair leaves both problems in place, so left equals the two found by the
       check. */
    expect(xvpd_store_repair(store, XVPD_REPAIR_APPLY, NULL, NULL, &summary) == XVPD_STORE_OK && summary.left == 2,
           "repair has no repair for a deleted record");
    expect(xvpd_store_refresh_reserve(store, &changed, &count) == XVPD_STORE_OK && changed == 0 && count == 2,
           "the reserve copy already equals ubnvpd.dat");

    snprintf(path, sizeof path, "%s/backup", dir);
    expect(xvpd_store_backup(store, path, 0, NULL, NULL) == XVPD_STORE_OK, "backup");
    expect(xvpd_store_restore(store, path, 0, NULL, NULL, NULL, &removed) == XVPD_STORE_OK && removed == 0,
           "restore");
    snprintf(path, sizeof path, "%s/ubnvpd.dat", dir);
    expect(xvpd_store_each_record(path, count_record, &seen, NULL) == XVPD_STORE_OK && seen == 2,
           "the records read back");
    xvpd_store_close(store);
    read_log(dir);
    if (failures == 0) printf("store_c_caller: 1 passed, 0 failed\n");
    return failures == 0 ? 0 : 1;
}
