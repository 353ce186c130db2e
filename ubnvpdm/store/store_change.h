// The one way a store operation changes the store's data files: the new
// files replaced as one set (frame/file_set.h), after the change history
// has the entries of what they change, record by record, written as one
// group with the probe that tells from the store whether the set took
// effect; the caller of xvpd_store_run-like feeds hear them too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store_internal.h"

namespace xvpd::store {

struct NewFile {
    int32_t id;            // an XVPD_ROLE_DATA file
    Bytes bytes;           // its new contents
    bool removed = false;  // the change removes the file instead
};

// Under the operation's Lock (Entry::Change).  `command` is the
// operation's XVPD_STORE_OP_ code.  XVPD_STORE_OK, or the failure kept on
// the handle.
int32_t change_files(XVPD_STORE *store, int32_t command, const std::vector<NewFile> &files);

}  // namespace xvpd::store
