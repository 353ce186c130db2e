// VPD records as the tool shows them: one JSON object or one table row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "xvpd_struct.h"

namespace vpdctl {

// A VPD record's fields, from a record (XVPD_VPD_RECORD) or from an output
// image: texts as stored (up to their NUL), raw fields in hexadecimal.  The
// members after the location are those of the interface record's images.
struct VpdView {
    std::string location;
#define VPD_VIEW_MEMBER(name, offset, width, kind) std::string name;
    XVPD_VPD_IMAGE1_FIELDS(VPD_VIEW_MEMBER)
    XVPD_VPD_IMAGE2_FIELDS(VPD_VIEW_MEMBER)
#undef VPD_VIEW_MEMBER
};

// The member of each field of vpd_record_fields(), in the same order.
const std::vector<std::string VpdView::*> &view_members();

VpdView view_of_record(const uint8_t *record);
VpdView view_of_output(const XVPD_STRUCT &r);
nlohmann::json to_json(const VpdView &v);
// The stored bytes of a record given as to_json wrote it.
VpdView view_of_json(const nlohmann::json &j);
// An aligned table of records, with a header line; bytes a terminal would
// act on are shown escaped (see printable).
std::string table_of(const std::vector<VpdView> &rows);

}  // namespace vpdctl
