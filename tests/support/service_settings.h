// The settings of the console services in a test.  The services read each of
// their own settings once and keep it; a test that changes one sets it in the
// environment (for the children it starts) and has them read their settings
// again.  Called only while the test's process runs no other thread.
#pragma once

#include <cstdlib>

#include "xplat_settings.h"

// Sets `name` to `value` (null: unsets it).
inline void set_service_setting(const char *name, const char *value) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
    xplat_settings_reread();
}
