// The fault injection interface for the tests of a build that has none: no
// call is ever failed, and a test that sets a fault is skipped.
#include <cstdint>

#include "fault_injection.h"
#include "xplat_faults.h"

extern "C" void xplat_faults_set(const char *setting) {
    if (setting != nullptr && *setting != '\0') skip_without_fault_injection();
}
extern "C" int xplat_fault_hit(const char *, const char *, int32_t *) { return 0; }
extern "C" uint64_t xplat_faults_calls(void) { return 0; }
extern "C" uint64_t xplat_faults_fired(void) { return 0; }
