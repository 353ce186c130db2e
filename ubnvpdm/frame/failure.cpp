// The failure report of every command (see failure.h).
#include "failure.h"

#include "module_state.h"
#include "xtr.h"

namespace xvpd {

void set_call_result(CallResult result) {
    switch (result) {
    case CallResult::Kept: break;
    case CallResult::NonFatal: xvpd_mgr_rc = 2; break;
    case CallResult::Hard: xvpd_mgr_rc = 8; break;
    }
}

void report_outcome(XVPD_STRUCT *record, int32_t code, CallResult result) {
    if (record != nullptr) record->return_code = code;
    set_call_result(result);
}

int32_t report_failure(int32_t code, int32_t detail, CallResult result, SourcePlace at) {
    report_outcome(xvpd_input_ptr, code, result);
    if (at.file != nullptr)
        xtr_trace("XVPD   D: error %d, detail %d, at %s:%d", code, detail, at.file, at.line);
    return xvpd_error(detail, code);
}

}  // namespace xvpd
