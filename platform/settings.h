// The settings of the console services: every variable they read from the
// environment, with its default, written once.  The README's settings table
// and ubnvpdm(3) describe the same list.
#pragma once

#include <cstdint>

#include "xlog.h"
#include "xsem.h"

namespace xplat {

// File service.
constexpr const char kDirSetting[] = "XDFC_DIR";          // the data files' directory
constexpr const char kDefaultDir[] = ".";                 // unset or empty
constexpr const char kSyncSetting[] = "XDFC_SYNC";        // "0": no sync to disk
// Trace service.
constexpr const char kTraceFileSetting[] = "XTR_FILE";    // unset or empty: tracing off
constexpr const char kTraceMaxSetting[] = "XTR_MAX_BYTES";
constexpr uint64_t kDefaultTraceMaxBytes = 64ull * 1024 * 1024;
constexpr const char kTraceUnbufferedSetting[] = "XTR_UNBUFFERED";
// Microcode log.
constexpr const char kLogFileSetting[] = "XLOG_FILE";
constexpr const char kDefaultLogName[] = XLOG_DEFAULT_FILE_NAME;  // in the file service's directory
// Semaphore service.
constexpr const char kMaxWaitSetting[] = XSEM_MAX_WAIT_ENV;  // unset: the wait the caller asks
// Fault injection, in builds that have it (UBNVPDM_FAULT_INJECTION).
constexpr const char kFaultsSetting[] = "XPLAT_FAULTS";
constexpr const char kLedgerSetting[] = "XDFC_LEDGER";

}  // namespace xplat
