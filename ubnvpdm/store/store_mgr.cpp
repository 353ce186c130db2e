// A chain of interface records run under the console lock that a store
// handle holds: what the caller read under the hold is what the chain
// changes.
#include "frame/held_call.h"
#include "store_internal.h"
#include "xsem.h"

extern "C" XVPD_API int32_t xvpd_store_mgr(XVPD_STORE *store, XVPD_STRUCT *first) {
    if (store == nullptr) return XVPD_RC_LOCK_NOT_HELD;
    // A child of the holder inherits the handle but not the hold.
    if (store->held_lock == nullptr || xsem_holdsSemaphore(store->held_lock) == 0)
        return xvpd::store::fail(store, XVPD_RC_LOCK_NOT_HELD,
                                 "the handle does not hold the console lock (xvpd_store_lock): the chain was not run");
    return xvpd::run_chain_under_held_lock(store->dir.c_str(), first);
}
