// The record sent to the microcode log for every reported failure.
#pragma once

#include <cstddef>
#include <cstdint>

struct MicrocodeLogRecord {
    char marker;            // '/'
    uint8_t reserved_1;
    uint16_t record_type;   // 1
    uint32_t flags;         // 256, or 0
    char component[12];     // "VPD_MANAGER"
    uint16_t error_code;    // low 16 bits of the error code
    uint8_t reserved_22[2];
    int32_t ret_code;       // return code of the failed service
    uint8_t reserved_28[4];
    const void *data;       // attached data, or null
    uint32_t data_length;
    uint8_t reserved_44[2068];
};

static_assert(sizeof(MicrocodeLogRecord) == 2112);
static_assert(offsetof(MicrocodeLogRecord, marker) == 0);
static_assert(offsetof(MicrocodeLogRecord, record_type) == 2);
static_assert(offsetof(MicrocodeLogRecord, flags) == 4);
static_assert(offsetof(MicrocodeLogRecord, component) == 8);
static_assert(offsetof(MicrocodeLogRecord, error_code) == 20);
static_assert(offsetof(MicrocodeLogRecord, ret_code) == 24);
static_assert(offsetof(MicrocodeLogRecord, data) == 32);
static_assert(offsetof(MicrocodeLogRecord, data_length) == 40);
static_assert(offsetof(MicrocodeLogRecord, reserved_44) == 44);
