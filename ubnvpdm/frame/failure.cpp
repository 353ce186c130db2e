// The failure report of every command (see failure.h).
#include "failure.h"

#include "module_state.h"
#include "xplat_errno.h"
#include "xtr.h"

namespace xvpd {

int32_t result_of(int32_t code) {
    switch (code) {
#define XVPD_RESULT_CASE(name, value, result, meaning) \
    case name:                                         \
        return result;
        // Listed codes take their row's result even against the value rule below: 96 gives 2
        // though it is above 32, and 1 leaves the result alone though it is positive.
        XVPD_RETURN_CODE_RESULTS(XVPD_RESULT_CASE)
#undef XVPD_RESULT_CASE
    }
    if (code > XVPD_RC_LAST_NON_FATAL) return XVPD_RESULT_8;
    if (code > 0) return XVPD_RESULT_2;
    return XVPD_RESULT_GOES_ON;
}

void set_call_result(int32_t result) {
    // The latest result wins whatever its size: a 2 reported after an 8 leaves 2.
    if (result != XVPD_RESULT_GOES_ON) state().xvpd_mgr_rc = result;
}

int32_t report_outcome(XVPD_STRUCT *record, int32_t code) {
    if (record != nullptr) record->return_code = code;
    set_call_result(result_of(code));
    return state().xvpd_mgr_rc;
}

namespace {

// The system's error number behind the first failure of this thread's
// current or last call that the system caused; 0 when it refused nothing.
thread_local int32_t call_system_error = 0;

void keep_system_error(int32_t number) {
    if (call_system_error == 0) call_system_error = number;
}

void trace_failure(int32_t code, int32_t detail, int32_t number, SourcePlace at) {
    if (number == 0) {
        xtr_trace("XVPD   D: error %d, detail %d, at %s:%d", code, detail, at.file, at.line);
        return;
    }
    xtr_trace("XVPD   D: error %d, detail %d, errno %d (%s), at %s:%d", code, detail,
              static_cast<int>(number), xplat_system_error_text(), at.file, at.line);
}

}  // namespace

void forget_system_error() { call_system_error = 0; }

int32_t report_failure(XVPD_STRUCT *record, int32_t code, int32_t detail, SourcePlace at) {
    const int32_t number = xplat_system_error(detail);  // before the log's own service calls
    keep_system_error(number);
    report_outcome(record, code);
    if (at.file != nullptr) trace_failure(code, detail, number, at);
    return xvpd_error(detail, code);
}

int32_t report_with_record(XVPD_STRUCT *record, int32_t code, const XVPD_VPD_RECORD &vpd_record,
                           SourcePlace at) {
    report_outcome(record, code);
    trace_failure(code, 0, 0, at);
    return xvpd_log_error(0, code, &vpd_record, static_cast<int32_t>(sizeof vpd_record), 0);
}

}  // namespace xvpd

extern "C" XVPD_API int32_t xvpd_last_errno(void) { return xvpd::call_system_error; }
