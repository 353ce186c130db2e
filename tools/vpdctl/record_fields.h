// The fields of the store's records as the tool names them, expanded from
// the library's lists (XVPD_VPD_FIELDS, XVPD_CONFIG_FIELDS,
// XVPD_PROFILE_FIELDS): the tool spells no offset or width of its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vpdctl {

struct RecordField {
    std::string name;    // the tool's name: JSON key, --field and -o value
    std::size_t offset;  // in the record
    std::size_t width;
    bool raw;            // bytes shown in hexadecimal, never text
};
using RecordFields = std::vector<RecordField>;

// A VPD record's fields in record order; fru_loc is named "location".
const RecordFields &vpd_record_fields();
// The configuration record's fields (its trailer aside).
const RecordFields &config_record_fields();
// The customer profile's fields (its trailer aside); an entry of lines_72
// and lines_180 is named with its number from 1 ("lines_72_1").
const RecordFields &profile_record_fields();
// The width of a "name  value" listing's name column: the longest name and
// two blanks.
std::size_t name_column(const RecordFields &fields);

}  // namespace vpdctl
