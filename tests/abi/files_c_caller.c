/* A C caller that needs only what a store is: the constants of the store's
 * files, its marks and sizes and the lock's key, from xvpd_files.h alone,
 * without the store's operations or the interface record. */
#include <stdio.h>
#include <string.h>

#include "xvpd_files.h"

#ifdef UBNVPDM_XVPD_STORE_H
#error "xvpd_files.h pulls in the store's operations"
#endif

#define NAME_OF(id, name, role) name,
static const char *const kNames[] = {XVPD_STORE_FILES(NAME_OF)};
#undef NAME_OF

int main(void) {
    int failures = 0;
    if (sizeof kNames / sizeof kNames[0] != XVPD_FILE_COUNT || strcmp(kNames[XVPD_FILE_VPD], "ubnvpd.dat") != 0)
        ++failures;
    if (XVPD_LOCK_KEY != (int32_t)0x96728014u || XVPD_MAX_RECORDS != 65535 || XVPD_CONFIG_FILE_BYTES != 77 ||
        XVPD_PROFILE_FILE_BYTES != 611 || strcmp(XVPD_DELETED_MARK, "DELETED") != 0)
        ++failures;
    if (failures != 0) fprintf(stderr, "files_c_caller: the store's constants are not as documented\n");
    return failures;
}
