// The cross-process lock around a call, the end of a call, and the two
// operations callers use outside a call.
#include "close_stream.h"
#include "failure.h"
#include "held_call.h"
#include "history/journal.h"
#include "memory.h"
#include "module_state.h"
#include "xdfc.h"
#include "xpce.h"
#include "xsem.h"
#include "xtr.h"
#include "xvpd_files.h"
#include "xvpd_struct.h"

namespace {

constexpr int32_t kSemaphoreKey = XVPD_LOCK_KEY;
// The longest wait for the lock, in the semaphore service's unit
// (microseconds): five minutes.
constexpr int32_t kLockWait = XVPD_LOCK_WAIT_US;

void close_if_open(int32_t open, FILE *stream, int32_t *ret_code) {
    if (open == 1) xvpd::close_stream(stream, ret_code);
}

// Giving a handle back releases the lock it still holds.  A handle that
// cannot be given back is held over (module state) to the next call.
void give_back(void *handle) {
    int32_t ret_code = 0;
    bool given_back = xsem_freeSemaphoreHandle(handle, &ret_code) == 0;
    xvpd::state().held_over_handle = given_back ? nullptr : handle;
}

}  // namespace

extern "C" int32_t xvpd_get_semaphore(void **slot) {
    int32_t ret_code = 0;
    if (xpce_ckptr(slot, sizeof(void *), &ret_code) != 0) {
        // A slot that cannot be used.  "xvpd_get_semaphore7" is part of the
        // fixed text of this trace line and names no function here.  Nothing
        // is logged.
        xtr_trace("XVPD   F: <- xvpd_get_semaphore7 rc=%d", ret_code);
        return XVPD_RC_SEM_SLOT;
    }
    *slot = nullptr;
    if (void *held = xvpd::state().held_over_handle; held != nullptr) give_back(held);
    xtr_trace("XVPD   D: VPD semaphore key is %x", static_cast<unsigned>(kSemaphoreKey));
    if (xsem_getSemaphoreHandle(slot, kSemaphoreKey, &ret_code) != 0) {
        xtr_trace("XVPD   F: ERROR getting the semaphore handle");
        XVPD_LOG_FAILURE(XVPD_RC_SEM_HANDLE, ret_code);
        return 8;
    }
    xtr_trace("XVPD   F: Address of Sem Handle = %p", *slot);
    int32_t rc = xsem_lockSemaphore(*slot, kLockWait, &ret_code);
    if (rc != 0) {
        xtr_trace("XVPD   F: <- Semaphore ownership failure rc=%d", rc);
        XVPD_LOG_FAILURE(XVPD_RC_SEM_LOCK, ret_code);
        // The handle is given back: no call will release a lock not taken.
        int32_t free_rc = 0;
        xsem_freeSemaphoreHandle(*slot, &free_rc);
        *slot = nullptr;
        return 8;
    }
    return 0;
}

namespace xvpd {

void close_data_files(int32_t *ret_code) {
    close_if_open(state().vpd_file_open, state().xvpd_stream, ret_code);
    close_if_open(state().vpdc_file_open, state().xvpd_config_stream, ret_code);
    close_if_open(state().vpdp_file_open, state().xvpd_customer_stream, ret_code);
}

void settle_call_under_lock() {
    history::call_end();  // the call's changes settled while the lock is held
    xtr_flush();          // the call's lines are in the trace file before another call runs
}

}  // namespace xvpd

extern "C" int32_t xvpd_end_semaphore(void *handle) {
    int32_t ret_code = 0;
    xvpd::history::call_end();  // the call's changes settled while the lock is held
    xtr_trace("XVPD   F: Address of sem_handle = %p", handle);
    xtr_flush();  // the call's lines are in the trace file before another call runs
    int32_t rc = xsem_unlockSemaphore(handle, &ret_code);
    if (rc != 0) {
        // Unlike the two above, the trace shows ret_code and the log entry
        // carries the service's result: the release's reports have always
        // read this way round.
        xtr_trace("XVPD   F: xsem_unlockSemaphore error = %d", ret_code);
        XVPD_LOG_FAILURE(XVPD_RC_SEM_RELEASE, rc);
        // The lock is still held: the handle goes back at once, which
        // releases it, or else at the start of the next call.
        give_back(handle);
        return 8;
    }
    rc = xsem_freeSemaphoreHandle(handle, &ret_code);
    if (rc != 0) {
        xtr_trace("XVPD   F: xsem_freeSemaphoreHandle error = %d", ret_code);
        XVPD_LOG_FAILURE(XVPD_RC_SEM_RELEASE, rc);
        return 8;
    }
    return 0;
}

extern "C" int32_t xvpd_close_shop(void *handle, int32_t *ret_code) {
    xvpd::close_data_files(ret_code);
    xvpd_end_semaphore(handle);
    return 0;
}

extern "C" int32_t xvpd_free(XVPD_STRUCT *first) {
    for (XVPD_STRUCT *record = first; record != nullptr;) {
        XVPD_STRUCT *next = record->next;
        if (record->search_results != nullptr) XVPD_FREE(record->search_results);
        if (record->ccin_list_start != nullptr) XVPD_FREE(record->ccin_list_start);
        record = next;
    }
    return 0;
}

extern "C" int32_t xvpd_vpdc_cleanup(void) {
    xvpd::state().xvpd_mgr_rc = 0;
    return 0;
}
