// The customer profile record: 611 bytes of customer texts, the one record
// of "ubnvpdp.dat".  The interface record carries it whole twice, as the
// input and the output profile image.
//
// Every field but the trailer is a NUL-terminated text within its width.  The
// two trailer bytes belong to whoever wrote the file: never read or set here.
//
// The texts are the customer's personal data: none of them goes into a trace
// line or a log record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "module_state.h"
#include "xvpd_struct.h"

// The record has the layout of the profile images of the interface record.
using CustomerProfileRecord = XVPD_PROFILE_IMAGE;

static_assert(sizeof(CustomerProfileRecord) == kProfileRecordSize);
static_assert(offsetof(CustomerProfileRecord, field_0) == 0);
static_assert(offsetof(CustomerProfileRecord, field_4) == 4);
static_assert(offsetof(CustomerProfileRecord, field_8) == 8);
static_assert(offsetof(CustomerProfileRecord, field_12) == 12);
static_assert(offsetof(CustomerProfileRecord, field_16) == 16);
static_assert(offsetof(CustomerProfileRecord, field_20) == 20);
static_assert(offsetof(CustomerProfileRecord, field_24) == 24);
static_assert(offsetof(CustomerProfileRecord, field_28) == 28);
static_assert(offsetof(CustomerProfileRecord, field_36) == 36);
static_assert(offsetof(CustomerProfileRecord, lines_72) == 72);
static_assert(offsetof(CustomerProfileRecord, lines_180) == 180);
static_assert(offsetof(CustomerProfileRecord, field_252) == 252);
static_assert(offsetof(CustomerProfileRecord, field_283) == 283);
static_assert(offsetof(CustomerProfileRecord, field_318) == 318);
static_assert(offsetof(CustomerProfileRecord, field_353) == 353);
static_assert(offsetof(CustomerProfileRecord, field_388) == 388);
static_assert(offsetof(CustomerProfileRecord, field_423) == 423);
static_assert(offsetof(CustomerProfileRecord, field_458) == 458);
static_assert(offsetof(CustomerProfileRecord, field_493) == 493);
static_assert(offsetof(CustomerProfileRecord, field_528) == 528);
static_assert(offsetof(CustomerProfileRecord, field_563) == 563);
static_assert(offsetof(CustomerProfileRecord, field_598) == 598);
static_assert(offsetof(CustomerProfileRecord, trailer) == 609);

// The images start at 472 and 1083 in the interface record, so a field's
// record offset is also its image offset.
static_assert(offsetof(XVPD_STRUCT, in_profile) == 472);
static_assert(offsetof(XVPD_STRUCT, out_profile) == 1083);

inline constexpr const char kProfileFileName[] = "ubnvpdp.dat";

namespace xvpd {

// One text field of the profile (an entry of lines_72 or lines_180 counts as
// a field of its own).
struct ProfileField {
    uint16_t offset;
    uint16_t width;
};

inline constexpr std::size_t kProfileFieldCount = 25;

// Record order: the order of the copy into the output image.
inline constexpr std::array<ProfileField, kProfileFieldCount> kProfileFieldsByOffset{{
    {0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 8},
    {36, 36}, {72, 36}, {108, 36}, {144, 36}, {180, 36}, {216, 36},
    {252, 31}, {283, 35}, {318, 35}, {353, 35}, {388, 35}, {423, 35},
    {458, 35}, {493, 35}, {528, 35}, {563, 35}, {598, 11},
}};

// Alter order: as the record, but field_283 before field_252.
inline constexpr std::array<ProfileField, kProfileFieldCount> kProfileFieldsAlterOrder{{
    {0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 8},
    {36, 36}, {72, 36}, {108, 36}, {144, 36}, {180, 36}, {216, 36},
    {283, 35}, {252, 31}, {318, 35}, {353, 35}, {388, 35}, {423, 35},
    {458, 35}, {493, 35}, {528, 35}, {563, 35}, {598, 11},
}};

// The fields lie end to end from byte 0 up to the trailer.
constexpr bool fields_tile_record() {
    std::size_t at = 0;
    for (const ProfileField &f : kProfileFieldsByOffset) {
        if (f.offset != at) return false;
        at += f.width;
    }
    return at == offsetof(CustomerProfileRecord, trailer);
}
static_assert(fields_tile_record());

// The alter order differs from the record order only by field_283 coming
// before field_252.
constexpr bool alter_order_swaps_252_and_283() {
    auto same = [](ProfileField a, ProfileField b) {
        return a.offset == b.offset && a.width == b.width;
    };
    for (std::size_t i = 0; i < kProfileFieldCount; ++i) {
        std::size_t j = i == 14 ? 15 : i == 15 ? 14 : i;
        if (!same(kProfileFieldsAlterOrder[i], kProfileFieldsByOffset[j])) return false;
    }
    return kProfileFieldsAlterOrder[14].offset == 283;
}
static_assert(alter_order_swaps_252_and_283());

}  // namespace xvpd
