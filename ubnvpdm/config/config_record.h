// The machine configuration record: the one 77-byte record of "ubnvpdc.dat",
// always at offset 0.  Its first 75 bytes are carried by the interface record
// as the input and output configuration images (XVPD_CONFIG_IMAGE, same
// layout); the two trailer bytes have no image and are written back as read.
//
// Text fields are NUL-terminated within their width.  field_48 is a fixed
// block of bytes, copied whole and compared over its first 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module_state.h"
#include "xvpd_struct.h"

struct ConfigRecord {
    char version[4];
    char field_4[4];
    char serial_number[13];
    char machine_type[5];
    char model[4];
    char field_30[13];
    char field_43[5];
    uint8_t field_48[17];
    char field_65[5];
    char field_70[5];
    uint8_t trailer[2];
};

static_assert(sizeof(ConfigRecord) == kConfigRecordSize);
static_assert(offsetof(ConfigRecord, version) == 0);
static_assert(offsetof(ConfigRecord, field_4) == 4);
static_assert(offsetof(ConfigRecord, serial_number) == 8);
static_assert(offsetof(ConfigRecord, machine_type) == 21);
static_assert(offsetof(ConfigRecord, model) == 26);
static_assert(offsetof(ConfigRecord, field_30) == 30);
static_assert(offsetof(ConfigRecord, field_43) == 43);
static_assert(offsetof(ConfigRecord, field_48) == 48);
static_assert(offsetof(ConfigRecord, field_65) == 65);
static_assert(offsetof(ConfigRecord, field_70) == 70);
static_assert(offsetof(ConfigRecord, trailer) == 75);
static_assert(alignof(ConfigRecord) == 1);
static_assert(sizeof(XVPD_CONFIG_IMAGE) == offsetof(ConfigRecord, trailer));

inline constexpr const char kConfigFileName[] = "ubnvpdc.dat";

// The module's record buffer (config_file_in) seen as a record.
inline ConfigRecord *config_buffer() {
    return reinterpret_cast<ConfigRecord *>(xvpd_config_file_in_ptr);
}

namespace xvpd {

// Reads the record from the start of xvpd_config_stream into the module
// buffer, 77 bytes of one byte each.  A file shorter than the record is no
// failure: the bytes read replace the start of the buffer and the rest keeps
// what the buffer held before.  False, with the file service's ret_code, when
// the read failed otherwise.  The request, the alters and the rebuild all
// read the record through this.
bool read_config_record(int32_t *ret_code);

}  // namespace xvpd
