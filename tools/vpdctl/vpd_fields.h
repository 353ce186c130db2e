// VPD records as the tool shows them: one JSON object or one table row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "xvpd_struct.h"

namespace vpdctl {

// A VPD record's fields, from a record (XVPD_VPD_RECORD) or from an output image.
struct VpdView {
    std::string location, part_number, field_39, field_52, field_65, ccin,
        time_stamp, machine_type, model, serial_number, field_120;
};

VpdView view_of_record(const uint8_t *record);
VpdView view_of_output(const XVPD_STRUCT &r);
nlohmann::json to_json(const VpdView &v);
// The stored bytes of a record given as to_json wrote it.
VpdView view_of_json(const nlohmann::json &j);
// An aligned table of records, with a header line; bytes a terminal would
// act on are shown escaped (see printable).
std::string table_of(const std::vector<VpdView> &rows);

}  // namespace vpdctl
