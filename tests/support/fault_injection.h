// Tests in a build without fault injection (UBNVPDM_FAULT_INJECTION off, a
// Release build): a test that sets a fault ends as skipped, with a message
// that says why, instead of testing nothing.
#pragma once

#include <gtest/gtest.h>

// The first statement of a test that injects faults: the test is skipped,
// saying why, in a build without fault injection.
#if UBNVPDM_FAULT_INJECTION
#define SKIP_WITHOUT_FAULT_INJECTION() static_cast<void>(0)
#else
#define SKIP_WITHOUT_FAULT_INJECTION() \
    GTEST_SKIP() << "this test injects faults, and this build has none (UBNVPDM_FAULT_INJECTION=OFF)"
#endif

// The same for a fault set where the test did not expect one (a helper's):
// the process ends with exit code 77, which CTest reads as "skipped", when
// the build has no fault injection; returns otherwise.
void skip_without_fault_injection();
