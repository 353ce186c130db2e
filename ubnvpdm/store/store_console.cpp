// What a caller of the store asks of the console around it: who holds the
// console lock, and where the failures of its calls are logged.  The
// answers come from the lock and log services, so that a caller needs
// neither.
#include <cstring>
#include <string_view>

#include "store_internal.h"
#include "xlog.h"
#include "xsem.h"

static_assert(sizeof(XVPD_LOCK_HOLDER) == sizeof(XSEM_LOCK_STATE), "the lock holder is the lock service's state");
static_assert(std::string_view(XVPD_LOCK_WAIT_CAP_ENV) == XSEM_MAX_WAIT_ENV, "the lock service's wait cap");

extern "C" XVPD_API int32_t xvpd_store_lock_holder(XVPD_LOCK_HOLDER *holder) {
    if (holder == nullptr) return XVPD_STORE_E_ARG;
    std::memset(holder, 0, sizeof *holder);
    XSEM_LOCK_STATE state{};
    int32_t ret_code = 0;
    if (xsem_queryLock(XVPD_LOCK_KEY, &state, &ret_code) != 0) return XVPD_STORE_E_LOCK;
    holder->exists = state.exists;
    holder->usable = state.usable;
    holder->held = state.held;
    holder->holder_pid = state.holder_pid;
    holder->owner_uid = state.owner_uid;
    holder->mode = state.mode;
    return XVPD_STORE_OK;
}

extern "C" XVPD_API int32_t xvpd_store_log_path(const char *dir, char *path, uint32_t capacity) {
    int32_t ret_code = 0;
    if (xlog_file_path(dir, path, capacity, &ret_code) == 0) return XVPD_STORE_OK;
    return ret_code == XLOG_RC_BAD_ARG ? XVPD_STORE_E_ARG : XVPD_STORE_E_MEMORY;
}
