// What the history's writer, its reader and its repair do to the file as a
// whole: the console lock held outside a call of xvpd_mgr, and the file
// replaced in one rename from "ubnvpdh.tmp".
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/xvpd_store.h"

namespace xvpd::history {

// Holds the console lock for its lifetime (when it could take it).
class HistoryLock {
public:
    HistoryLock() { held_ = xvpd_get_semaphore(&handle_) == 0; }
    ~HistoryLock() {
        if (held_) xvpd_end_semaphore(handle_);
    }
    HistoryLock(const HistoryLock &) = delete;
    HistoryLock &operator=(const HistoryLock &) = delete;
    bool held() const { return held_; }
private:
    void *handle_ = nullptr;
    bool held_ = false;
};

// Replaces "ubnvpdh.dat" by `head` (kHeaderBytes) followed by `body`: both
// written to "ubnvpdh.tmp", synced, and renamed over it.  A failure leaves
// the file as it was and no "ubnvpdh.tmp".
bool replace_history(const uint8_t *head, const uint8_t *body, std::size_t body_bytes, int32_t *ret_code);

}  // namespace xvpd::history
