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

// The record's first 75 bytes are its fields, laid out as the configuration
// image of the public header (which checks every offset); two trailer bytes
// follow.
struct ConfigRecord {
    XVPD_CONFIG_IMAGE fields;
    uint8_t trailer[2];
};

static_assert(sizeof(ConfigRecord) == kConfigRecordSize);
static_assert(offsetof(ConfigRecord, trailer) == sizeof(XVPD_CONFIG_IMAGE));
static_assert(alignof(ConfigRecord) == 1);

inline constexpr const char kConfigFileName[] = "ubnvpdc.dat";

namespace xvpd {

// One field of the configuration record, from the public list
// XVPD_CONFIG_FIELDS.
struct ConfigField {
    uint16_t offset;  // in the record and in its images
    uint16_t width;
    bool raw;         // a fixed block, never text
};

inline constexpr ConfigField kConfigFields[] = {
#define XVPD_CONFIG_FIELD_ROW(name, offset, width, kind) {offset, width, XVPD_FIELD_##kind == XVPD_FIELD_RAW},
    XVPD_CONFIG_FIELDS(XVPD_CONFIG_FIELD_ROW)
#undef XVPD_CONFIG_FIELD_ROW
};

// The field at `offset` of an image or of the record's fields.
inline const char *config_field(const XVPD_CONFIG_IMAGE &image, const ConfigField &f) {
    return reinterpret_cast<const char *>(&image) + f.offset;
}
inline char *config_field(XVPD_CONFIG_IMAGE &image, const ConfigField &f) {
    return reinterpret_cast<char *>(&image) + f.offset;
}

// field_4 and field_70: reported by the request, never changed by an alter.
inline constexpr bool never_altered(const ConfigField &f) {
    return f.offset == offsetof(XVPD_CONFIG_IMAGE, field_4) || f.offset == offsetof(XVPD_CONFIG_IMAGE, field_70);
}

}  // namespace xvpd

// The fields of the record in the module's buffer (config_file_in).
inline XVPD_CONFIG_IMAGE *config_fields() {
    return &reinterpret_cast<ConfigRecord *>(xvpd::state().xvpd_config_file_in_ptr)->fields;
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
