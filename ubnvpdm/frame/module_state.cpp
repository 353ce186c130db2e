#include "module_state.h"

XVPD_STRUCT *xvpd_input_ptr = nullptr;
XVPD_STRUCT *temp_ptr = nullptr;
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
