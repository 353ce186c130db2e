// A chain run under a console lock its caller holds (xvpd_store_mgr): the
// dispatcher's own run of the chain, without taking or giving the lock.
#pragma once

#include <cstdint>

#include "xvpd_struct.h"

namespace xvpd {

// Runs the chain on the store in `dir` exactly as xvpd_mgr runs it on the
// store XDFC_DIR names: the lock taken, the chain run, the lock given back.
int32_t run_chain_in(const char *dir, XVPD_STRUCT *first);

// Runs the chain on the store in `dir` exactly as xvpd_mgr does once it
// holds the lock, and ends the call as xvpd_close_shop does but for the
// release of the lock, which stays the caller's.
int32_t run_chain_under_held_lock(const char *dir, XVPD_STRUCT *first);

// The two halves of xvpd_close_shop: the data files of the call closed in
// the order VPD, configuration, profile; and the end of the call under the
// lock (the change history settled, the trace written out) before the lock
// is given back.
void close_data_files(int32_t *ret_code);
void settle_call_under_lock();

}  // namespace xvpd
