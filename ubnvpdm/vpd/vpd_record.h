// The VPD record: 129 bytes, one per field-replaceable unit, keyed by its
// location.  Files of these records lie back to back from byte 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xvpd_files.h"
#include "xvpd_struct.h"

// The layout is the public XVPD_VPD_RECORD, checked in its header.
using VpdRecord = XVPD_VPD_RECORD;

inline constexpr std::size_t kVpdRecordSize = sizeof(VpdRecord);
inline constexpr uint32_t kMaxVpdRecords = 65535;

// A VPD file of this size can be used: it holds records, and at most one byte
// after the last whole one (the end-of-file mark that the file check
// removes).
inline constexpr bool vpd_size_usable(uint64_t size) { return size != 0 && size % kVpdRecordSize <= 1; }

// The record at index i of a file image.
inline VpdRecord *record_at(uint8_t *image, std::size_t i) {
    return reinterpret_cast<VpdRecord *>(image + i * kVpdRecordSize);
}

// The mark of a deleted record: the request passes over a record whose part
// number is this text, and XVPD_DELETE_ALL also removes every record whose
// location holds it.
inline constexpr char kDeletedMark[] = XVPD_DELETED_MARK;

inline constexpr const char kVpdFileName[] = "ubnvpd.dat";
inline constexpr const char kTempFileName[] = "tempvpd.dat";
inline constexpr const char kReserveFileName[] = "ubnvpdf.dat";

// The flags handed to xdfc_file_copy: 18 wherever "tempvpd.dat" and a VPD
// file are copied over each other (a rewrite, the rebuild's backup and its
// restore), 0 for the reserve copy put in place of an empty "ubnvpd.dat".
// They are the values the console's copy service has always been given; the
// file service accepts them and does not interpret them.
inline constexpr int32_t kVpdCopyFlags = 18;
inline constexpr int32_t kReserveCopyFlags = 0;
// The intent record of a rebuild: while it exists, "tempvpd.dat" is a whole
// copy of the "ubnvpd.dat" that the rebuild replaces.
inline constexpr const char kIntentFileName[] = "ubnvpdj.dat";
// The new image of a rebuild, made whole beside "ubnvpd.dat" and then
// renamed over it.
inline constexpr const char kNewImageFileName[] = "ubnvpdn.dat";

namespace xvpd {

// One field of the VPD record, from the public list XVPD_VPD_FIELDS.
struct VpdField {
    const char *name;
    uint16_t offset;  // in the record
    uint16_t width;
    bool raw;         // bytes compared and copied whole, never as text
};

inline constexpr VpdField kVpdFields[] = {
#define XVPD_VPD_FIELD_ROW(name, offset, width, kind) \
    {#name, offset, width, XVPD_FIELD_##kind == XVPD_FIELD_RAW},
    XVPD_VPD_FIELDS(XVPD_VPD_FIELD_ROW)
#undef XVPD_VPD_FIELD_ROW
};

// The fields that the interface record's VPD images carry: every field but
// fru_loc, in record order.
inline constexpr const VpdField *kImageFieldsBegin = kVpdFields + 1;
inline constexpr const VpdField *kImageFieldsEnd = kVpdFields + sizeof kVpdFields / sizeof kVpdFields[0];
static_assert(kVpdFields[1].offset == XVPD_VPD_IMAGE1_START);

// The field of a record at `offset` in a pair of VPD images (input or
// output).
inline char *image_field(XVPD_VPD_IMAGE1 &run1, XVPD_VPD_IMAGE2 &run2, std::size_t offset) {
    if (offset < XVPD_VPD_IMAGE2_START)
        return reinterpret_cast<char *>(&run1) + (offset - XVPD_VPD_IMAGE1_START);
    return reinterpret_cast<char *>(&run2) + (offset - XVPD_VPD_IMAGE2_START);
}

// Whether the delete command of `request` (a location, text within the
// location, or a CCIN; their DEFAULT forms too) removes `record`, as
// xvpd_delete matches it: 1 or 0, -1 for a command that is no such delete.
int32_t delete_takes(const XVPD_STRUCT &request, const VpdRecord &record);

// What the move of `request` (XVPD_MOVE or XVPD_MOVE_DEFAULT) makes of
// `record`, its locations taken as the call takes them (upper case, cut at
// the first blank) and by xvpd_move's own rule: 1 when it renames it (`record` then
// holds its new location), 0 when it leaves it as it is, -1 for a command
// that is no move.
int32_t move_renames(const XVPD_STRUCT &request, VpdRecord &record);

}  // namespace xvpd
