// The store directory of a call, bound for the file service.
#include "call_dir.h"

namespace xvpd {

CallDir::CallDir(const char *dir) {
    int32_t ret_code = 0;
    // A directory the service cannot bind (too long) stays unbound: the
    // service then reads XDFC_DIR at each call, as it always did.
    bound_ = xdfc_bind_dir(dir, previous_, &ret_code) == 0;
}

CallDir::~CallDir() {
    if (!bound_) return;
    int32_t ret_code = 0;
    if (previous_[0] == '\0' || xdfc_bind_dir(previous_, nullptr, &ret_code) != 0) xdfc_unbind_dir();
}

}  // namespace xvpd
