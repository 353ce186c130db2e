// The call after a power cut, from a fresh process: a chain that reads a VPD
// record, the configuration and the customer profile of the store in
// XDFC_DIR (and so runs the file check and any recovery first).  Its exit
// code is the call's result.
#include <cstdio>
#include <cstring>

#include "xvpd_struct.h"

int main() {
    XVPD_STRUCT chain[3];
    std::memset(chain, 0, sizeof chain);
    chain[0].command = XVPD_REQUEST;
    std::strncpy(chain[0].fru_location, "P1-C1", sizeof chain[0].fru_location - 1);
    chain[0].next = &chain[1];
    chain[1].command = XVPD_CONFIG_REQUEST;
    chain[1].next = &chain[2];
    chain[2].command = XVPD_PROFILE_REQUEST;
    int32_t rc = xvpd_mgr(&chain[0]);
    xvpd_free(&chain[0]);
    std::printf("%d %d %d %d\n", rc, chain[0].return_code, chain[1].return_code, chain[2].return_code);
    return rc;
}
