// The module state and the two points at which the dispatcher sets it; each
// member is described in the header.
#include "module_state.h"

namespace xvpd {

namespace detail {
ModuleState module_state;
}  // namespace detail

void start_call(XVPD_STRUCT *first) {
    ModuleState &s = state();
    s.xvpd_mgr_rc = 0;
    first->return_code = 0;
    s.xvpd_input_ptr = first;
    s.xvpd_config_file_in_ptr = s.config_file_in;
    s.xvpd_customer_file_in_ptr = s.customer_file_in;
    s.alter_default = s.empty_default = 0;
    // The streams of the last call were closed at its end.
    s.xvpd_stream = s.xvpd_config_stream = s.xvpd_customer_stream = nullptr;
    s.vpd_file_open = s.vpdc_file_open = s.vpdp_file_open = 0;
}

void start_record(XVPD_STRUCT &record, bool is_default) {
    ModuleState &s = state();
    s.xvpd_input_ptr = &record;
    record.return_code = 0;
    s.alter_default = is_default ? 1 : 0;
    s.empty_default = 0;
}

}  // namespace xvpd
