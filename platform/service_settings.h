// The services' own settings (settings.h), each read from the environment at
// its first use in the process and kept until xplat_settings_reread
// (xplat_settings.h).  Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace xplat {

// XTR_FILE: empty when unset or empty (tracing off).
const std::string &trace_file_setting();
// XTR_MAX_BYTES: the default when unset, malformed or 0.
uint64_t trace_max_bytes_setting();
// XTR_UNBUFFERED: set to anything but "" or "0".
bool trace_unbuffered_setting();
// XLOG_FILE: empty when unset or empty (the default file).
const std::string &log_file_setting();
// XSEM_MAX_WAIT_US: -1 when unset, empty or malformed.
int64_t max_wait_setting();
// XDFC_SYNC: true unless set to "0".
bool sync_setting();

}  // namespace xplat
