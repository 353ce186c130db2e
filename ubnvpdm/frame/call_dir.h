// The store directory of a call.  Every call works on one store: xvpd_mgr on
// the directory XDFC_DIR names when the call starts (read once), a call on a
// store handle on the handle's directory.  The directory is bound for the
// file service's bare-name calls of this thread (xdfc_bind_dir) for the life
// of the object, and the previous binding is put back after it, so that the
// handlers, the history and the log all work on the call's store however
// the environment changes meanwhile.
#pragma once

#include <string>

#include "xdfc.h"

namespace xvpd {

class CallDir {
public:
    // `dir` null: the directory XDFC_DIR names now.
    explicit CallDir(const char *dir);
    ~CallDir();
    CallDir(const CallDir &) = delete;
    CallDir &operator=(const CallDir &) = delete;

private:
    bool bound_ = false;
    bool had_previous_ = false;
    std::string previous_;  // the binding it replaced (a call within a call)
};

}  // namespace xvpd
