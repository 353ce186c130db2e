// Failure reports to the microcode log, and the time stamp of VPD records.
#include <cstring>
#include <ctime>

#include "memory.h"
#include "microcode_log_record.h"
#include "xlog.h"
#include "xtr.h"
#include "xvpd_struct.h"

namespace {

constexpr uint32_t kFlagsReported = 256;

int32_t send_log_record(int32_t ret_code, int32_t error_code, uint32_t flags,
                        const void *data, uint32_t data_length) {
    xtr_flush();  // the lines that led to the failure are in the trace file first
    auto *record = static_cast<MicrocodeLogRecord *>(XVPD_MALLOC(sizeof(MicrocodeLogRecord)));
    if (record == nullptr) return XVPD_RC_LOG_NO_MEMORY;
    std::memset(record, 0, sizeof *record);
    record->marker = '/';
    record->record_type = 1;
    record->flags = flags;
    std::memcpy(record->component, "VPD_MANAGER", sizeof record->component);
    record->error_code = static_cast<uint16_t>(error_code & 0xFFFF);
    record->ret_code = ret_code;
    record->data = data;
    record->data_length = data_length;
    int32_t log_rc = 0;
    xlog_microcode_log(record, &log_rc);
    XVPD_FREE(record);
    return log_rc;
}

}  // namespace

extern "C" int32_t xvpd_error(int32_t ret_code, int32_t error_code) {
    return send_log_record(ret_code, error_code, kFlagsReported, nullptr, 0);
}

extern "C" int32_t xvpd_log_error(int32_t ret_code, int32_t error_code,
                                  const void *data, int32_t data_length,
                                  int32_t call_flag) {
    uint32_t flags = call_flag == 1 ? kFlagsReported : 0;
    return send_log_record(ret_code, error_code, flags, data,
                           static_cast<uint32_t>(data_length));
}

// Local time, year first: YYYYMMDDhhmmss (14 characters and a NUL).
extern "C" int32_t get_current_tod(char *buffer) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr || std::strftime(buffer, 15, "%Y%m%d%H%M%S", &local) == 0)
        buffer[0] = '\0';
    return 0;
}
