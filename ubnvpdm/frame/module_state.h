// Module state shared by the dispatcher and the command handlers.  All of it
// is global and used by one call at a time, under the cross-process lock.
#pragma once

#include <cstdint>
#include <cstdio>

#include "xvpd_struct.h"

inline constexpr std::size_t kConfigRecordSize = 77;
inline constexpr std::size_t kProfileRecordSize = 611;

extern XVPD_STRUCT *xvpd_input_ptr;
extern XVPD_STRUCT *temp_ptr;
extern int32_t xvpd_mgr_rc;

extern int32_t need_vpd_file;
extern int32_t need_vpdc_file;
extern int32_t need_vpdp_file;

extern FILE *xvpd_stream;
extern FILE *xvpd_config_stream;
extern FILE *xvpd_customer_stream;
extern int32_t vpd_file_open;
extern int32_t vpdc_file_open;
extern int32_t vpdp_file_open;

extern int32_t alter_default;
extern int32_t empty_default;

// The two record buffers that keep their bytes from one call to the next.
extern uint8_t config_file_in[kConfigRecordSize];
extern uint8_t customer_file_in[kProfileRecordSize];
extern uint8_t *xvpd_config_file_in_ptr;
extern uint8_t *xvpd_customer_file_in_ptr;
