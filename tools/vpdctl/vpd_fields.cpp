/*
 * Converts VPD records between their stored bytes, a VpdView of strings, and JSON or table text.
 * The conversions walk vpd_record_fields() and view_members() side by side, so the field at index
 * i must belong to the member at index i. An output image is first laid out as a record, so that
 * both sources share view_of_record.
 */
#include "vpd_fields.h"

#include <cstring>
#include <sstream>

#include "json_bytes.h"
#include "record_fields.h"
#include "record_output.h"
#include "vpdctl.h"

namespace vpdctl {

#define VPD_FIELD_COUNT(name, offset, width, kind) +1
// Each field expands to +1 after the 0, so the sum is the number of fields; a string member added
// to VpdView outside the field list stops the build.
static_assert(sizeof(VpdView) == sizeof(std::string) * (0 XVPD_VPD_FIELDS(VPD_FIELD_COUNT)),
              "a member of VpdView for every field of a VPD record");
#undef VPD_FIELD_COUNT

const std::vector<std::string VpdView::*> &view_members() {
    // Built once from the same field macros as VpdView, location first, which keeps the two in
    // step.
    static const std::vector<std::string VpdView::*> kMembers = {
        &VpdView::location,
#define VPD_VIEW_MEMBER(name, offset, width, kind) &VpdView::name,
        XVPD_VPD_IMAGE1_FIELDS(VPD_VIEW_MEMBER) XVPD_VPD_IMAGE2_FIELDS(VPD_VIEW_MEMBER)
#undef VPD_VIEW_MEMBER
    };
    return kMembers;
}

VpdView view_of_record(const uint8_t *bytes) {
    VpdView v;
    const RecordFields &fields = vpd_record_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const RecordField &f = fields[i];
        v.*view_members()[i] = f.raw ? hex_of(bytes + f.offset, f.width)
                                     : field_text(reinterpret_cast<const char *>(bytes) + f.offset, f.width);
    }
    return v;
}

// The output images hold the record's fields after the location, in two runs.
VpdView view_of_output(const XVPD_STRUCT &r) {
    // Zeroed first, so any byte that none of the three copies below fills reads as NUL.
    uint8_t record[sizeof(XVPD_VPD_RECORD)] = {};
    std::memcpy(record + offsetof(XVPD_VPD_RECORD, fru_loc), r.fru_location, sizeof r.fru_location);
    std::memcpy(record + XVPD_VPD_IMAGE1_START, &r.out_vpd1, sizeof r.out_vpd1);
    std::memcpy(record + XVPD_VPD_IMAGE2_START, &r.out_vpd2, sizeof r.out_vpd2);
    return view_of_record(record);
}

nlohmann::json to_json(const VpdView &v) {
    nlohmann::json j = nlohmann::json::object();
    const RecordFields &fields = vpd_record_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string &value = v.*view_members()[i];
        // Raw fields are already hexadecimal digits and go in as they are; only texts can hold
        // bytes that need converting for JSON.
        j[fields[i].name] = fields[i].raw ? value : json_text_of_bytes(value);
    }
    return j;
}

VpdView view_of_json(const nlohmann::json &j) {
    VpdView v;
    const RecordFields &fields = vpd_record_fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // A missing key gives an empty field, while a value that is not a string makes the JSON
        // library throw.
        std::string value = j.value(fields[i].name, "");
        v.*view_members()[i] = fields[i].raw ? value : bytes_of_json_text(value);
    }
    return v;
}

std::string table_of(const std::vector<VpdView> &rows) {
    std::ostringstream out;
    write_rows(out, rows_of_views(rows), Format::Table);
    return out.str();
}

}  // namespace vpdctl
