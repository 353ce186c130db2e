// The settings the services share.
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings.h"
#include "xplat_internal.h"

namespace xplat {

// Both settings are read from the environment at each call: an unset or empty directory gives the
// default, and only "0" turns a flag off.
std::string service_dir() {
    const char *dir = std::getenv(kDirSetting);
    return (dir == nullptr || *dir == '\0') ? std::string(kDefaultDir) : std::string(dir);
}

bool env_flag_on(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr || std::strcmp(value, "0") != 0;
}

}  // namespace xplat
