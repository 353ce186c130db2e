// Process service: the caller's identity and the time of day.
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "xplat_internal.h"
#include "xproc.h"

// Zeroes the identity before filling it, so a refused prctl leaves the name empty; the clock
// reading stands apart and shares no state.
extern "C" XPLAT_API void xproc_identity(XPROC_IDENTITY *identity) {
    if (identity == nullptr) return;
    std::memset(identity, 0, sizeof *identity);
    identity->pid = static_cast<uint32_t>(xplat::own_pid());
    identity->uid = static_cast<uint32_t>(getuid());
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) == 0) {
        // The last byte stays zero from the memset, so the name ends there at the latest.
        std::memcpy(identity->name, name, sizeof identity->name - 1);
    }
}

extern "C" XPLAT_API int64_t xproc_time_us(void) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds are cut, not rounded: 2 s and 1999 ns give 2000001.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
