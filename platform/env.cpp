// The settings the services share.
#include <cstdlib>
#include <string>

#include "settings.h"
#include "xplat_internal.h"

namespace xplat {

std::string service_dir() {
    const char *dir = std::getenv(kDirSetting);
    return (dir == nullptr || *dir == '\0') ? std::string(kDefaultDir) : std::string(dir);
}

}  // namespace xplat
