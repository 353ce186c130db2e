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

// Every field's offset and width are checked against XVPD_PROFILE_FIELDS in
// the public header.
static_assert(sizeof(CustomerProfileRecord) == kProfileRecordSize);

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

// Record order, from the public list: the order of the copy into the output
// image.
inline constexpr ProfileField kProfileFieldsByOffset[] = {
#define XVPD_PROFILE_FIELD_ROW(name, offset, width) {offset, width},
    XVPD_PROFILE_FIELDS(XVPD_PROFILE_FIELD_ROW)
#undef XVPD_PROFILE_FIELD_ROW
};

inline constexpr std::size_t kProfileFieldCount = std::size(kProfileFieldsByOffset);

// Alter order: as the record, but field_283 before field_252.
constexpr std::array<ProfileField, kProfileFieldCount> alter_order() {
    std::array<ProfileField, kProfileFieldCount> order{};
    for (std::size_t i = 0; i < kProfileFieldCount; ++i) order[i] = kProfileFieldsByOffset[i];
    for (std::size_t i = 0; i + 1 < kProfileFieldCount; ++i) {
        if (order[i].offset == offsetof(CustomerProfileRecord, field_252)) {
            ProfileField first = order[i];
            order[i] = order[i + 1];
            order[i + 1] = first;
            break;
        }
    }
    return order;
}
inline constexpr std::array<ProfileField, kProfileFieldCount> kProfileFieldsAlterOrder =
    alter_order();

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
