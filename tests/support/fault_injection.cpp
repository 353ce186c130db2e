#include "fault_injection.h"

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
    // The test's own store directory goes with it (no TearDown runs).
    if (const char *dir = std::getenv("XDFC_DIR")) {
        std::filesystem::path path(dir);
        std::error_code ec;
        if (path.filename().string().rfind("ubnvpdm-test-", 0) == 0) std::filesystem::remove_all(path, ec);
    }
    _exit(77);
#endif
}
