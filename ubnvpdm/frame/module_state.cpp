// The module state of a call and the two points at which the dispatcher sets
// it; each variable is described in the header.
#include "module_state.h"

XVPD_STRUCT *xvpd_input_ptr = nullptr;
int32_t xvpd_mgr_rc = 0;

int32_t need_vpd_file = 0;
int32_t need_vpdc_file = 0;
int32_t need_vpdp_file = 0;

FILE *xvpd_stream = nullptr;
FILE *xvpd_config_stream = nullptr;
FILE *xvpd_customer_stream = nullptr;
int32_t vpd_file_open = 0;
int32_t vpdc_file_open = 0;
int32_t vpdp_file_open = 0;

int32_t alter_default = 0;
int32_t empty_default = 0;

uint8_t config_file_in[kConfigRecordSize] = {};
uint8_t customer_file_in[kProfileRecordSize] = {};
uint8_t *xvpd_config_file_in_ptr = nullptr;
uint8_t *xvpd_customer_file_in_ptr = nullptr;

namespace xvpd {

void start_call(XVPD_STRUCT *first) {
    xvpd_mgr_rc = 0;
    first->return_code = 0;
    xvpd_input_ptr = first;
    xvpd_config_file_in_ptr = config_file_in;
    xvpd_customer_file_in_ptr = customer_file_in;
    need_vpd_file = need_vpdc_file = need_vpdp_file = 0;
    alter_default = empty_default = 0;
    // The streams of the last call were closed at its end.
    xvpd_stream = xvpd_config_stream = xvpd_customer_stream = nullptr;
    vpd_file_open = vpdc_file_open = vpdp_file_open = 0;
}

void start_record(XVPD_STRUCT &record, bool is_default) {
    xvpd_input_ptr = &record;
    record.return_code = 0;
    alter_default = is_default ? 1 : 0;
    empty_default = 0;
}

}  // namespace xvpd
