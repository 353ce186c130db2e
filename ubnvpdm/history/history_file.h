// What the history's writer, its reader and its repair do to the file as a
// whole: the console lock held outside a call of xvpd_mgr, and the file
// replaced in one rename from "ubnvpdh.tmp".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The whole of the store's file `name` (not the history) into `bytes`:
// true with its bytes, or none for a file that does not exist; false, with
// no bytes, when it cannot be read.
bool read_store_file(const char *name, std::vector<uint8_t> *bytes);

struct Header;
// Rewrites the header of "ubnvpdh.dat" in place, synced: 64 bytes within
// the file's first block, which a full disk still takes.
bool write_header_in_place(const Header &header, int32_t *ret_code);

struct Scan;
// Cuts the file after the scan's last whole frame (its torn end).
bool cut_torn_end(const Scan &scan, int32_t *ret_code);

// The XVPD_HISTORY_CAUSE_ of a failed service call (`ret_code`), and the
// system's error number behind it.
int32_t cause_of_failure(int32_t ret_code, int32_t *system_error);

// What the history could not do in this process's last call of xvpd_mgr or
// of a history function (xvpd_history_last_call): start_noting at its
// start, note_failure for each failure (the first one is kept),
// note_missed for the changes it could not record.
inline constexpr int32_t kCauseOfCode = -1;  // note_failure: the cause of ret_code
void start_noting();
void note_failure(const char *what, int32_t ret_code, int32_t cause = kCauseOfCode);
void note_missed(uint64_t changes);
void note_dropped(uint64_t entries);

}  // namespace xvpd::history
