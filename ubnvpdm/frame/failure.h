// The one way the library reports how a command or a call ended when that is
// not plain success:
//   XVPD_FAIL              a failure of the record being processed, logged;
//   XVPD_FAIL_WITH_RECORD  the same with the VPD record concerned attached;
//   XVPD_OUTCOME           an outcome of the record that is not logged;
//   XVPD_REPORT_RECORD,    logged reports that no record's return_code
//   XVPD_LOG_FAILURE       carries (a dropped record, the lock, a recovery).
// The record's outcome goes into its return_code and the call's overall
// result is set as the caller says.  A logged report carries the code and
// its detail value (the failed service's ret_code, or a count where a command
// reports one); the source place that found it goes to the trace, since the
// microcode log record has no field for it (every byte it does not name is
// zero).  The customer profile's commands trace nothing: XVPD_FAIL_UNTRACED.
//
// The overall result.  The dispatcher ends the call with 8 after any record
// whose return_code is above 32, whatever xvpd_mgr_rc holds, and with 2 at
// the end when a record reported 1 to 32.  What a command stores in
// xvpd_mgr_rc therefore only shows where the dispatcher passes it on (at the
// normal end of the chain) or to a caller of the handler itself; each command
// keeps the value it has always set, and every site that sets 2 for a code
// above 32 says why beside it.
#pragma once

#include <cstdint>

#include "xvpd_struct.h"

namespace xvpd {

// What a failure or outcome does to the call's overall result xvpd_mgr_rc.
enum class CallResult : uint8_t {
    Kept,      // left as it is (the dispatcher decides from return_code)
    NonFatal,  // 2
    Hard,      // 8
};

// Where in the library a failure was found; a null file: not traced.
struct SourcePlace {
    const char *file;
    int line;
};

// Stores `code` in `record`'s return_code (when there is a record), sets
// xvpd_mgr_rc as `result` says, traces "XVPD   D: error <code>, detail
// <detail>, at <file>:<line>" (unless `at` has no file) and logs `code` with
// `detail` through xvpd_error.  When the detail is a file or semaphore
// service's code for a refusal of the operating system, the trace line also
// gives the system's error number and text: "..., detail <detail>, errno <n>
// (<text>), at ...".  Returns xvpd_error's result.
int32_t report_failure(XVPD_STRUCT *record, int32_t code, int32_t detail, CallResult result,
                       SourcePlace at);

// The same for a failure or condition reported with the VPD record it is
// about attached to the log entry (xvpd_log_error with detail 0); the
// overall result is left as it is.
int32_t report_with_record(XVPD_STRUCT *record, int32_t code, const XVPD_VPD_RECORD &vpd_record,
                           SourcePlace at);

// Stores `code` in `record`'s return_code (when there is a record) and sets
// xvpd_mgr_rc as `result` says.  Nothing is logged or traced.
void report_outcome(XVPD_STRUCT *record, int32_t code, CallResult result);

// Sets xvpd_mgr_rc as `result` says.
void set_call_result(CallResult result);

}  // namespace xvpd

// A failure of the record being processed, logged: see report_failure.
#define XVPD_FAIL(code, detail, result)                                        \
    xvpd::report_failure(xvpd::state().xvpd_input_ptr, (code), (detail), (result), \
                         xvpd::SourcePlace{__FILE_NAME__, __LINE__})

// The same for the commands that trace nothing (the customer profile's).
#define XVPD_FAIL_UNTRACED(code, detail, result) \
    xvpd::report_failure(xvpd::state().xvpd_input_ptr, (code), (detail), (result), \
                         xvpd::SourcePlace{nullptr, 0})

// A failure of the record being processed, logged with the VPD record it is
// about: see report_with_record.
#define XVPD_FAIL_WITH_RECORD(code, vpd_record)                                \
    xvpd::report_with_record(xvpd::state().xvpd_input_ptr, (code), (vpd_record), \
                             xvpd::SourcePlace{__FILE_NAME__, __LINE__})

// A condition logged with the VPD record it is about, which is not the
// command's outcome: return_code is left as it is.
#define XVPD_REPORT_RECORD(code, vpd_record)                                   \
    xvpd::report_with_record(nullptr, (code), (vpd_record),                   \
                             xvpd::SourcePlace{__FILE_NAME__, __LINE__})

// A report that no record's return_code carries (the lock's failures, the
// recovery of "ubnvpd.dat" from a rebuild's backup): logged and traced,
// neither return_code nor the overall result changed.
#define XVPD_LOG_FAILURE(code, detail)                                         \
    xvpd::report_failure(nullptr, (code), (detail), xvpd::CallResult::Kept,   \
                         xvpd::SourcePlace{__FILE_NAME__, __LINE__})

// An outcome of the record being processed, not logged: see report_outcome.
#define XVPD_OUTCOME(code, result) \
    xvpd::report_outcome(xvpd::state().xvpd_input_ptr, (code), (result))
