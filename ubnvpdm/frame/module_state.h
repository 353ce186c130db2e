// Module state: the one record the library keeps, xvpd::state().  The
// handlers take no arguments, so its first part is their parameter list: the
// record being processed, the call's result, the data files open for the
// chain and the mode of the command.  It is used by one call at a time,
// under the cross-process lock.
//
// What carries over from one call to the next is exactly the last part of
// the record: the two record buffers and a lock handle that could not be
// given back.  Everything else is set afresh at the start of every call
// (start_call) and of every record (start_record).
//
// Each member says who sets it, who reads it and when it is reset.  The
// dispatcher's own working state of a call (the cursor of its passes over
// the chain, which data files the chain needs, the lock handle of the call)
// is local to xvpd_mgr and not part of this record.  The change history
// keeps its own state of a call in its room (history/journal.cpp), set
// afresh at every call start, and one count that carries over: the changes
// this process could not record, noted by the next change it records.
#pragma once

#include <cstdint>
#include <cstdio>

#include "xvpd_struct.h"

inline constexpr std::size_t kConfigRecordSize = 77;
inline constexpr std::size_t kProfileRecordSize = 611;

namespace xvpd {

struct ModuleState {
    // ---- The record being processed and the call's result ------------------

    // The interface record whose command runs now.  Set by the dispatcher:
    // the first record at the call start (failures found before any record
    // runs go into its return_code), then each record in chain order.  Read
    // by every handler, xvpd_read_file, file_check and the failure report.
    // Reset at every call start.
    XVPD_STRUCT *xvpd_input_ptr = nullptr;

    // The call's overall result (0, 1, 2 or 8), returned at the normal end.
    // Set by the dispatcher and by the failure report, as the code table
    // gives each code's result (failure.h); only the start of a call and
    // xvpd_vpdc_cleanup set it back to 0.  Read by the dispatcher at the end
    // of the chain.
    int32_t xvpd_mgr_rc = 0;

    // ---- The data files of the chain ----------------------------------------

    // The open streams of "ubnvpd.dat", "ubnvpdc.dat" and "ubnvpdp.dat",
    // opened "r+" once for the whole chain by the dispatcher, read by the
    // handlers, closed by xvpd_close_shop at the end of the call.  The
    // whole-file rewrite and the rebuild replace xvpd_stream when they
    // re-create "ubnvpd.dat"; the alter opens xvpd_config_stream itself when
    // the chain did not.  Null from every call start until opened.
    FILE *xvpd_stream = nullptr;
    FILE *xvpd_config_stream = nullptr;
    FILE *xvpd_customer_stream = nullptr;

    // 1 while the matching stream is open and must be closed by
    // xvpd_close_shop (which reads them).  Set by the dispatcher when it
    // opens the file; xvpd_write_file and the rebuild keep vpd_file_open in
    // step with xvpd_stream, the alter sets vpdc_file_open when it opens the
    // configuration itself.  Cleared at every call start (xvpd_close_shop
    // leaves them as they are).
    int32_t vpd_file_open = 0;
    int32_t vpdc_file_open = 0;
    int32_t vpdp_file_open = 0;

    // ---- The mode of the command being processed -----------------------------

    // 1 while the record being processed carries a DEFAULT command (every
    // DEFAULT command, the searches, moves and deletes as well as the alter):
    // its handler, file_check and xvpd_read_file work on the file named in
    // the record's default_file_name instead of "ubnvpd.dat".  Set by the
    // dispatcher before each record (start_record); read by file_check,
    // xvpd_read_file and the alter, move, delete and search.  Cleared at
    // every call start and before each record.
    int32_t alter_default = 0;

    // 1 when the DEFAULT file of the record being processed is empty or
    // absent.  Set by file_check and xvpd_read_file; read by the alter, which
    // then opens the file to append.  Cleared at every call start and before
    // each record.
    int32_t empty_default = 0;

    // The handlers reach the two record buffers below through these.
    // Pointed at them by the dispatcher at every call start; read by the
    // configuration and profile commands and by the alter and the rebuild
    // (which read the configuration).
    uint8_t *xvpd_config_file_in_ptr = nullptr;
    uint8_t *xvpd_customer_file_in_ptr = nullptr;

    // ---- Kept from one call to the next --------------------------------------

    // The configuration record (77 bytes) and the customer profile record
    // (611 bytes) as last read or written.  Filled by the configuration and
    // profile requests; the alters change them and write them back.  Never
    // reset: bytes that a short file does not supply keep what an earlier
    // call left.
    uint8_t config_file_in[kConfigRecordSize] = {};
    uint8_t customer_file_in[kProfileRecordSize] = {};

    // A lock handle whose unlock failed and that could not be given back
    // either: it still holds the lock.  Set by xvpd_end_semaphore; read, given
    // back and cleared by xvpd_get_semaphore at the start of the next call.
    // Null otherwise.
    void *held_over_handle = nullptr;
};

namespace detail {
extern ModuleState module_state;
}  // namespace detail

// The module's one record of state.
inline ModuleState &state() { return detail::module_state; }

// The start of a call, once the chain has passed the pointer check: the
// result and the first record's return_code 0, xvpd_input_ptr at `first`,
// the buffer pointers set, every open flag and both mode flags cleared, the
// streams null.  The part kept between calls is left alone.
void start_call(XVPD_STRUCT *first);

// The start of one record: xvpd_input_ptr at it, its return_code 0,
// alter_default 1 for a DEFAULT command and 0 otherwise, empty_default 0.
void start_record(XVPD_STRUCT &record, bool is_default);

}  // namespace xvpd
