#include "fault_injection.h"

#include "scratch_root.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

void skip_without_fault_injection() {
#if !UBNVPDM_FAULT_INJECTION
    std::fprintf(stdout, "\nSKIPPED: this test injects faults, and this build has no fault injection "
                         "(configured with UBNVPDM_FAULT_INJECTION=OFF)\n");
    std::fflush(stdout);
    // The test's scratch files go with it (no exit handler runs).
    remove_scratch_root();
    _exit(77);
#endif
}
