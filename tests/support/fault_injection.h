// Tests in a build without fault injection (UBNVPDM_FAULT_INJECTION off, a
// Release build): a test that sets a fault ends as skipped, with a message
// that says why, instead of testing nothing.
#pragma once

// Ends the test as skipped (exit code 77, which CTest reads as "skipped")
// when the build has no fault injection; returns otherwise.
void skip_without_fault_injection();
