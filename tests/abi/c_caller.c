/* A C caller of the library: compiled by the C compiler against the public
 * header alone, it builds a chain and calls the entry points. */
#include <stdio.h>
#include <string.h>

#include "xvpd_store.h"
#include "xvpd_struct.h"

static int failures;

static void expect(int cond, const char *what) {
    if (!cond) {
        fprintf(stderr, "c_caller: %s\n", what);
        ++failures;
    }
}

/* The field lists expanded by a C caller: widths that add up to the record,
 * and each field's place in the configuration image. */
#define WIDTH_OF(name, offset, width, kind) +(width)
#define CONFIG_PLACE(name, offset, width, kind)                                                     \
    expect(offsetof(XVPD_CONFIG_IMAGE, name) == (offset) && sizeof(((XVPD_CONFIG_IMAGE *)0)->name) == (width), \
           "configuration field " #name " in its place");
static void check_field_lists(void) {
    expect((0 XVPD_VPD_FIELDS(WIDTH_OF)) + 2 == sizeof(XVPD_VPD_RECORD), "the VPD fields fill the record");
    expect((0 XVPD_CONFIG_FIELDS(WIDTH_OF)) == sizeof(XVPD_CONFIG_IMAGE), "the configuration fields fill the image");
    XVPD_CONFIG_FIELDS(CONFIG_PLACE)
}

int main(void) {
    XVPD_STRUCT first, second;
    memset(&first, 0, sizeof first);
    memset(&second, 0, sizeof second);
    expect(sizeof(XVPD_STRUCT) == 1824, "XVPD_STRUCT is 1824 bytes");
    expect(xvpd_mgr(NULL) == 1, "a null chain returns 1");
    expect(sizeof(XVPD_HISTORY_ENTRY) == 1400, "XVPD_HISTORY_ENTRY is 1400 bytes");
    expect(xvpd_history_read(NULL, NULL, NULL, NULL) == XVPD_HISTORY_ABSENT ||
               xvpd_history_read(NULL, NULL, NULL, NULL) == XVPD_HISTORY_OK,
           "the history can be read from C");

    /* An invalid code in the second record rejects the chain before
     * anything runs: 16 in the first record, the call's result 2. */
    first.command = XVPD_SEARCH_ALL_UNITS;
    first.next = &second;
    second.command = 15;
    expect(xvpd_mgr(&first) == 2, "an invalid code returns 2");
    expect(first.return_code == XVPD_RC_NOT_SERVED, "the first record carries 16");
    expect(second.return_code == 0, "the second record is left alone");

    expect(xvpd_free(&first) == 0, "xvpd_free returns 0");

    /* The texts and the record layout, as a C component sees them. */
    expect(sizeof(XVPD_VPD_RECORD) == 129, "XVPD_VPD_RECORD is 129 bytes");
    expect(strcmp(ubnvpdm_version(), UBNVPDM_VERSION) == 0, "the library is the header's version");
    expect(strcmp(ubnvpdm_rc_text(XVPD_RC_NOT_SERVED), "command not served") == 0, "16 has its meaning");
    expect(strcmp(ubnvpdm_rc_text(-5), "not a return code") == 0, "a negative code is none");
    expect(xvpd_vpdc_cleanup() == 0, "xvpd_vpdc_cleanup returns 0");
    check_field_lists();
    if (failures == 0) printf("c_caller: 1 passed, 0 failed\n");
    return failures == 0 ? 0 : 1;
}
