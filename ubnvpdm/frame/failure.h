// The one way the library reports how a command or a call ended when that is
// not plain success.  The code says everything: its row in the code table
// (XVPD_RETURN_CODE_RESULTS) gives what it does to the call's overall result
// xvpd_mgr_rc, so no site chooses that on its own.  The doors:
//   XVPD_FAIL              a failure of the record being processed, logged
//                          (XVPD_FAIL_UNTRACED for the customer profile's
//                          commands, which trace nothing);
//   XVPD_FAIL_WITH_RECORD  the same with the VPD record concerned attached;
//   XVPD_OUTCOME           an outcome of the record, not logged;
//   XVPD_LOG_FAILURE,      logged reports that no record's return_code
//   XVPD_REPORT_RECORD     carries (the lock, a recovery, a dropped record);
//   set_call_result        the result alone, for a command that ends as
//                          another outcome (a search that found nothing
//                          because it could not look) and for the
//                          dispatcher's reading of each record.
// A logged report carries the code and its detail value (the failed
// service's ret_code, or a count where a command reports one); the source
// place that found it goes to the trace, since the microcode log record has
// no field for it (every byte it does not name is zero).
//
// The overall result.  After each record the dispatcher ends the call with 8
// when the record's return_code is above 32, whatever xvpd_mgr_rc holds, and
// makes it 2 when the return_code is 1 to 32.  What a report makes of the
// result therefore shows where the dispatcher passes it on: at the normal end
// of the chain, after a record whose return_code a command replaced (the
// search turns a failed read into "found nothing", the rebuild an empty file
// into success).
#pragma once

#include <cstdint>

#include "module_state.h"
#include "xvpd_struct.h"

namespace xvpd {

// The result of `code` in the code table: XVPD_RESULT_GOES_ON, XVPD_RESULT_2
// or XVPD_RESULT_8.  A code not listed there counts by its value: 0 or less
// goes on, 1 to 32 is 2, above 32 is 8.
int32_t result_of(int32_t code);

// Makes xvpd_mgr_rc what `result` says (XVPD_RESULT_GOES_ON leaves it).
void set_call_result(int32_t result);

// Where in the library a failure was found; a null file: not traced.
struct SourcePlace {
    const char *file;
    int line;
};

// Starts a call without a system error (xvpd_last_errno): the first report of
// the call whose detail the operating system caused keeps its error number.
void forget_system_error();

// Stores `code` in `record`'s return_code (when there is a record), applies
// the code's result, traces "XVPD   D: error <code>, detail <detail>, at
// <file>:<line>" (unless `at` has no file) and logs `code` with `detail`
// through xvpd_error.  When the detail is a file or semaphore service's code
// for a refusal of the operating system, the trace line also gives the
// system's error number and text: "..., detail <detail>, errno <n> (<text>),
// at ...".  Returns xvpd_error's result.
int32_t report_failure(XVPD_STRUCT *record, int32_t code, int32_t detail, SourcePlace at);

// The same for a failure or condition reported with the VPD record it is
// about attached to the log entry (xvpd_log_error with detail 0).
int32_t report_with_record(XVPD_STRUCT *record, int32_t code, const XVPD_VPD_RECORD &vpd_record,
                           SourcePlace at);

// Stores `code` in `record`'s return_code (when there is a record) and
// applies the code's result.  Nothing is logged or traced.  Returns the
// call's overall result as it then stands.
int32_t report_outcome(XVPD_STRUCT *record, int32_t code);

}  // namespace xvpd

// A failure of the record being processed, logged: see report_failure.
#define XVPD_FAIL(code, detail)                                                 \
    xvpd::report_failure(xvpd::state().xvpd_input_ptr, (code), (detail),       \
                         xvpd::SourcePlace{__FILE_NAME__, __LINE__})

// The same for the commands that trace nothing (the customer profile's).
#define XVPD_FAIL_UNTRACED(code, detail)                                        \
    xvpd::report_failure(xvpd::state().xvpd_input_ptr, (code), (detail),       \
                         xvpd::SourcePlace{nullptr, 0})

// A failure of the record being processed, logged with the VPD record it is
// about: see report_with_record.
#define XVPD_FAIL_WITH_RECORD(code, vpd_record)                                 \
    xvpd::report_with_record(xvpd::state().xvpd_input_ptr, (code), (vpd_record), \
                             xvpd::SourcePlace{__FILE_NAME__, __LINE__})

// A condition logged with the VPD record it is about, which is not the
// command's outcome: return_code is left as it is.
#define XVPD_REPORT_RECORD(code, vpd_record)                                    \
    xvpd::report_with_record(nullptr, (code), (vpd_record),                    \
                             xvpd::SourcePlace{__FILE_NAME__, __LINE__})

// A report that no record's return_code carries (the lock's failures, the
// recovery of "ubnvpd.dat" from a rebuild's backup): logged and traced,
// return_code left as it is.
#define XVPD_LOG_FAILURE(code, detail)                                          \
    xvpd::report_failure(nullptr, (code), (detail),                            \
                         xvpd::SourcePlace{__FILE_NAME__, __LINE__})

// An outcome of the record being processed, not logged: see report_outcome.
#define XVPD_OUTCOME(code) xvpd::report_outcome(xvpd::state().xvpd_input_ptr, (code))
