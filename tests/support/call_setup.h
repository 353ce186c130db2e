// A handler run directly, outside xvpd_mgr, with the module state that a call
// would give it: the dispatcher's own start of a call and of a record, so the
// set-up cannot drift from what the dispatcher does.
#pragma once

#include "module_state.h"
#include "xdfc.h"
#include "xvpd_struct.h"

namespace call_setup {

// Module state as the dispatcher leaves it before the handler of `record`
// runs, with no data file open yet.
inline void enter_command(XVPD_STRUCT &record, bool is_default) {
    xvpd::start_call(&record);
    xvpd::start_record(record, is_default);
}

// A data file opened as the dispatcher opens it, "r+" on its module stream
// with its open flag set; false when the file cannot be opened.
inline bool open_data_file(const char *name, FILE **stream, int32_t *open_flag) {
    int32_t ret_code = 0;
    if (xdfc_search_file_open2(name, "r+", stream, &ret_code) != 0) return false;
    *open_flag = 1;
    return true;
}
inline bool open_vpd_file() {
    return open_data_file("ubnvpd.dat", &xvpd::state().xvpd_stream, &xvpd::state().vpd_file_open);
}
inline bool open_config_file() {
    xvpd::ModuleState &s = xvpd::state();
    return open_data_file("ubnvpdc.dat", &s.xvpd_config_stream, &s.vpdc_file_open);
}

// What the end of a call does with "ubnvpd.dat"; the mode flags are cleared
// as the next call's start would clear them.
inline void leave_call() {
    if (xvpd::state().vpd_file_open == 1 && xvpd::state().xvpd_stream != nullptr) {
        int32_t ret_code = 0;
        xdfc_close_file(xvpd::state().xvpd_stream, &ret_code);
    }
    xvpd::state().xvpd_stream = nullptr;
    xvpd::state().vpd_file_open = 0;
    xvpd::state().alter_default = xvpd::state().empty_default = 0;
    xvpd::state().xvpd_input_ptr = nullptr;
}

}  // namespace call_setup
