// The store directory of a call, bound for the file service.
#include "call_dir.h"

namespace xvpd {

CallDir::CallDir(const char *dir) {
    int32_t ret_code = 0;
    had_previous_ = xdfc_dir_bound() != 0;
    if (had_previous_) previous_ = xdfc_current_dir();
    // A directory the service cannot bind (too long) stays unbound: the
    // service then reads XDFC_DIR at each call, as it always did.
    bound_ = xdfc_bind_dir(dir, nullptr, &ret_code) == 0;
}

CallDir::~CallDir() {
    if (!bound_) return;
    int32_t ret_code = 0;
    if (!had_previous_ || xdfc_bind_dir(previous_.c_str(), nullptr, &ret_code) != 0) xdfc_unbind_dir();
}

}  // namespace xvpd
