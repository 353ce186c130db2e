#include "vpd_fields.h"

#include <cstring>
#include <sstream>

#include "json_bytes.h"
#include "record_output.h"
#include "vpdctl.h"

namespace vpdctl {

namespace {

// The record and the two output images share the names of the fields from
// part_number to field_120.
template <std::size_t N, class Part1, class Part2>
VpdView view_of(const char (&location)[N], const Part1 &a, const Part2 &b) {
    return {field_text(location),     field_text(a.part_number),
            hex_of(a.field_39, sizeof a.field_39), field_text(a.field_52),
            field_text(a.field_65),   field_text(a.ccin),
            field_text(a.time_stamp), field_text(b.machine_type),
            field_text(b.model),      field_text(b.serial_number),
            hex_of(b.field_120, sizeof b.field_120)};
}

}  // namespace

VpdView view_of_record(const uint8_t *bytes) {
    XVPD_VPD_RECORD rec;
    std::memcpy(&rec, bytes, sizeof rec);
    return view_of(rec.fru_loc, rec, rec);
}

VpdView view_of_output(const XVPD_STRUCT &r) {
    return view_of(r.fru_location, r.out_vpd1, r.out_vpd2);
}

nlohmann::json to_json(const VpdView &v) {
    auto text = [](const std::string &s) { return json_text_of_bytes(s); };
    return {{"location", text(v.location)},         {"part_number", text(v.part_number)},
            {"field_39", v.field_39},               {"field_52", text(v.field_52)},
            {"field_65", text(v.field_65)},         {"ccin", text(v.ccin)},
            {"time_stamp", text(v.time_stamp)},     {"machine_type", text(v.machine_type)},
            {"model", text(v.model)},               {"serial_number", text(v.serial_number)},
            {"field_120", v.field_120}};
}

VpdView view_of_json(const nlohmann::json &j) {
    auto text = [&j](const char *key) { return bytes_of_json_text(j.value(key, "")); };
    return {text("location"),     text("part_number"), j.value("field_39", ""), text("field_52"),
            text("field_65"),     text("ccin"),        text("time_stamp"),      text("machine_type"),
            text("model"),        text("serial_number"), j.value("field_120", "")};
}

std::string table_of(const std::vector<VpdView> &rows) {
    std::ostringstream out;
    write_rows(out, rows_of_views(rows), Format::Table);
    return out.str();
}

}  // namespace vpdctl
