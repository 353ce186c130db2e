// The change history of a store handle's directory: the history's
// functions run with the handle's directory bound for the file service.
#include "frame/call_dir.h"
#include "store_internal.h"

extern "C" XVPD_API int32_t xvpd_store_history_read(XVPD_STORE *store, const XVPD_HISTORY_FILTER *filter,
                                                    xvpd_history_visit visit, void *context,
                                                    XVPD_HISTORY_INFO *info) {
    if (store == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    xvpd::CallDir dir(store->dir.c_str());
    return xvpd_history_read(filter, visit, context, info);
}

extern "C" XVPD_API int32_t xvpd_store_history_enable(XVPD_STORE *store, uint64_t max_bytes) {
    if (store == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    xvpd::CallDir dir(store->dir.c_str());
    return xvpd_history_enable(max_bytes);
}

extern "C" XVPD_API int32_t xvpd_store_history_disable(XVPD_STORE *store) {
    if (store == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    xvpd::CallDir dir(store->dir.c_str());
    return xvpd_history_disable();
}

extern "C" XVPD_API int32_t xvpd_store_history_cut_torn_tail(XVPD_STORE *store, uint64_t *cut_bytes) {
    if (store == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    xvpd::CallDir dir(store->dir.c_str());
    return xvpd_history_cut_torn_tail(cut_bytes);
}

extern "C" XVPD_API int32_t xvpd_store_history_examine(XVPD_STORE *store, XVPD_HISTORY_HEALTH *health) {
    if (store == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    xvpd::CallDir dir(store->dir.c_str());
    return xvpd_history_examine(health);
}

extern "C" XVPD_API int32_t xvpd_store_history_repair(XVPD_STORE *store, uint32_t flags,
                                                      XVPD_HISTORY_HEALTH *health) {
    if (store == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    xvpd::CallDir dir(store->dir.c_str());
    return xvpd_history_repair(flags, health);
}

extern "C" XVPD_API int32_t xvpd_store_history_set_bound(XVPD_STORE *store, uint64_t max_bytes) {
    if (store == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    xvpd::CallDir dir(store->dir.c_str());
    return xvpd_history_set_bound(max_bytes);
}

extern "C" XVPD_API int32_t xvpd_store_history_as_of(XVPD_STORE *store, int64_t time_us, const char *into,
                                                     XVPD_HISTORY_AS_OF *result) {
    if (store == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    xvpd::CallDir dir(store->dir.c_str());
    return xvpd_history_store_as_of(time_us, into, result);
}
