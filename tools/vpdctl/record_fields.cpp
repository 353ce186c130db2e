/*
 * Builds the field tables of the three record kinds from the XVPD field-list macros, so names,
 * offsets and widths have one source. Each table is made on the first call and handed out by
 * reference from then on, in the order of its list.
 */
#include "record_fields.h"

#include <algorithm>

#include "xvpd_struct.h"

namespace vpdctl {
namespace {

#define FIELD_ROW(name, offset, width, kind) {#name, offset, width, XVPD_FIELD_##kind == XVPD_FIELD_RAW},
#define PROFILE_ROW(name, offset, width) {#name, offset, width, false},

// "lines_72[0]" as "lines_72_1": the tool's names are words.
std::string profile_name(std::string name) {
    // For "lines_72[0]", stoul reads 0 and stops at the bracket, and adding 1 gives "lines_72_1".
    // A name without a bracket is returned unchanged.
    std::size_t open = name.find('[');
    if (open == std::string::npos) return name;
    return name.substr(0, open) + "_" + std::to_string(std::stoul(name.substr(open + 1)) + 1);
}

}  // namespace

const RecordFields &vpd_record_fields() {
    static const RecordFields kFields = [] {
        RecordFields f = {XVPD_VPD_FIELDS(FIELD_ROW)};
        for (RecordField &one : f)
            if (one.name == "fru_loc") one.name = "location";
        return f;
    }();
    return kFields;
}

const RecordFields &config_record_fields() {
    static const RecordFields kFields = {XVPD_CONFIG_FIELDS(FIELD_ROW)};
    return kFields;
}

const RecordFields &profile_record_fields() {
    static const RecordFields kFields = [] {
        RecordFields f = {XVPD_PROFILE_FIELDS(PROFILE_ROW)};
        for (RecordField &one : f) one.name = profile_name(one.name);
        return f;
    }();
    return kFields;
}

std::size_t name_column(const RecordFields &fields) {
    std::size_t longest = 0;
    for (const RecordField &f : fields) longest = std::max(longest, f.name.size());
    // Two columns of space follow the longest name: 10 characters give 12.
    return longest + 2;
}

#undef FIELD_ROW
#undef PROFILE_ROW

}  // namespace vpdctl
