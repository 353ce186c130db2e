// The VPD record: 129 bytes, one per field-replaceable unit, keyed by its
// location.  Files of these records lie back to back from byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

struct VpdRecord {
    char fru_loc[26];
    char part_number[13];
    uint8_t field_39[13];  // raw bytes, compared and copied whole
    char field_52[13];
    char field_65[13];
    char ccin[5];
    char time_stamp[15];
    char machine_type[5];
    char model[4];
    char serial_number[13];
    uint8_t field_120[7];  // raw bytes, compared and copied whole
    uint8_t line_end[2];   // carriage return, line feed
};

inline constexpr std::size_t kVpdRecordSize = 129;
inline constexpr uint32_t kMaxVpdRecords = 65535;

static_assert(sizeof(VpdRecord) == kVpdRecordSize);
static_assert(offsetof(VpdRecord, fru_loc) == 0);
static_assert(offsetof(VpdRecord, part_number) == 26);
static_assert(offsetof(VpdRecord, field_39) == 39);
static_assert(offsetof(VpdRecord, field_52) == 52);
static_assert(offsetof(VpdRecord, field_65) == 65);
static_assert(offsetof(VpdRecord, ccin) == 78);
static_assert(offsetof(VpdRecord, time_stamp) == 83);
static_assert(offsetof(VpdRecord, machine_type) == 98);
static_assert(offsetof(VpdRecord, model) == 103);
static_assert(offsetof(VpdRecord, serial_number) == 107);
static_assert(offsetof(VpdRecord, field_120) == 120);
static_assert(offsetof(VpdRecord, line_end) == 127);

// The record at index i of a file image.
inline VpdRecord *record_at(uint8_t *image, std::size_t i) {
    return reinterpret_cast<VpdRecord *>(image + i * kVpdRecordSize);
}

inline constexpr const char kVpdFileName[] = "ubnvpd.dat";
inline constexpr const char kTempFileName[] = "tempvpd.dat";
inline constexpr const char kReserveFileName[] = "ubnvpdf.dat";
