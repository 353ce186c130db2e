// The settings the services share.
#include <cstdlib>
#include <cstring>
#include <string>

#include "settings.h"
#include "xdfc.h"
#include "xplat_internal.h"

namespace {

// The directory a thread bound for its calls; unbound, XDFC_DIR is read at
// every call.
struct BoundDir {
    bool bound = false;
    std::string dir;
};
thread_local BoundDir t_bound;
thread_local std::string t_read;

const char *dir_setting() {
    const char *dir = std::getenv(xplat::kDirSetting);
    return (dir == nullptr || *dir == '\0') ? xplat::kDefaultDir : dir;
}

}  // namespace

namespace xplat {

const std::string &service_dir() {
    if (t_bound.bound) return t_bound.dir;
    t_read = dir_setting();
    return t_read;
}

}  // namespace xplat

extern "C" XPLAT_API int32_t xdfc_bind_dir(const char *dir, char *previous, int32_t *ret_code) {
    const char *chosen = dir != nullptr ? dir : dir_setting();
    if (std::strlen(chosen) >= XDFC_DIR_BOUND_MAX || *chosen == '\0')
        return xplat::fail(ret_code, XDFC_RC_BAD_NAME);
    if (previous != nullptr) {
        const std::string &was = t_bound.bound ? t_bound.dir : std::string();
        std::memcpy(previous, was.c_str(), was.size() + 1);
    }
    t_bound.dir.assign(chosen);
    t_bound.bound = true;
    return xplat::succeed(ret_code);
}

extern "C" XPLAT_API void xdfc_unbind_dir(void) {
    t_bound.bound = false;
    t_bound.dir.clear();
}

extern "C" XPLAT_API const char *xdfc_current_dir(void) { return xplat::service_dir().c_str(); }

extern "C" XPLAT_API int32_t xdfc_dir_bound(void) { return t_bound.bound ? 1 : 0; }
