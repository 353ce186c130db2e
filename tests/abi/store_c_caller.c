/* A C caller of the store interface: compiled by the C compiler against the
 * public headers alone, it makes a store by import, checks, repairs, backs
 * up, restores and reads it, and refreshes its reserve copy. */
#include <stdio.h>
#include <string.h>

#include "xvpd_store.h"

static int failures;

static void expect(int cond, const char *what) {
    if (!cond) {
        fprintf(stderr, "store_c_caller: %s\n", what);
        ++failures;
    }
}

static int count_finding(const XVPD_STORE_FINDING *finding, void *context) {
    int *count = (int *)context;
    (void)finding;
    ++*count;
    return 0;
}

static int count_record(uint32_t index, const XVPD_VPD_RECORD *record, void *context) {
    int *count = (int *)context;
    (void)index;
    if (strcmp(record->fru_loc, "P1-C1") == 0 || strcmp(record->fru_loc, "P1-C2") == 0) ++*count;
    return 0;
}

static void fill_record(XVPD_VPD_RECORD *r, const char *location, const char *pn) {
    memset(r, 0, sizeof *r);
    strcpy(r->fru_loc, location);
    strcpy(r->part_number, pn);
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
    expect(summary.records == 2 && summary.problems == 2 && findings == 2, "check finds the deleted record in both VPD files");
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
    if (failures == 0) printf("store_c_caller: 1 passed, 0 failed\n");
    return failures == 0 ? 0 : 1;
}
