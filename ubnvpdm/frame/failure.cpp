// The failure report of every command (see failure.h).
#include "failure.h"

#include "module_state.h"
#include "xplat_errno.h"
#include "xtr.h"

namespace xvpd {

void set_call_result(CallResult result) {
    switch (result) {
    case CallResult::Kept: break;
    case CallResult::NonFatal: xvpd::state().xvpd_mgr_rc = 2; break;
    case CallResult::Hard: xvpd::state().xvpd_mgr_rc = 8; break;
    }
}

void report_outcome(XVPD_STRUCT *record, int32_t code, CallResult result) {
    if (record != nullptr) record->return_code = code;
    set_call_result(result);
}

namespace {

void trace_failure(int32_t code, int32_t detail, SourcePlace at) {
    int32_t number = xplat_system_error(detail);
    if (number == 0) {
        xtr_trace("XVPD   D: error %d, detail %d, at %s:%d", code, detail, at.file, at.line);
        return;
    }
    xtr_trace("XVPD   D: error %d, detail %d, errno %d (%s), at %s:%d", code, detail,
              static_cast<int>(number), xplat_system_error_text(), at.file, at.line);
}

}  // namespace

int32_t report_failure(XVPD_STRUCT *record, int32_t code, int32_t detail, CallResult result,
                       SourcePlace at) {
    report_outcome(record, code, result);
    if (at.file != nullptr) trace_failure(code, detail, at);
    return xvpd_error(detail, code);
}

int32_t report_with_record(XVPD_STRUCT *record, int32_t code, const XVPD_VPD_RECORD &vpd_record,
                           SourcePlace at) {
    report_outcome(record, code, CallResult::Kept);
    trace_failure(code, 0, at);
    return xvpd_log_error(0, code, &vpd_record, static_cast<int32_t>(sizeof vpd_record), 0);
}

}  // namespace xvpd
