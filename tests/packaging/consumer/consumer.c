/* A console component built against the installed library: it checks that
 * the library is the header's version, looks a record of the store in
 * XDFC_DIR up and prints its part number. */
#include <stdio.h>
#include <string.h>

#include "xvpd_store.h"
#include "xvpd_struct.h"

int main(int argc, char **argv) {
    XVPD_STRUCT request;
    int32_t result;
    if (argc != 2) {
        fprintf(stderr, "usage: consumer LOCATION\n");
        return 2;
    }
    if (strcmp(ubnvpdm_version(), UBNVPDM_VERSION) != 0) {
        fprintf(stderr, "consumer: library %s, header %s\n", ubnvpdm_version(), UBNVPDM_VERSION);
        return 1;
    }
    memset(&request, 0, sizeof request);
    request.command = XVPD_REQUEST;
    strncpy(request.fru_location, argv[1], sizeof request.fru_location - 1);
    result = xvpd_mgr(&request);
    if (result != 0 || request.return_code != XVPD_RC_OK) {
        fprintf(stderr, "consumer: result %d, return code %d (%s)\n", (int)result, (int)request.return_code,
                ubnvpdm_rc_text(request.return_code));
        return 1;
    }
    printf("%s %s\n", request.fru_location, request.out_vpd1.part_number);
    xvpd_free(&request);
    return 0;
}
