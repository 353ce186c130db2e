// set LOCATION --field VALUE...: alter or add one VPD record.
#include <cstddef>

#include "input_fields.h"
#include "vpd_fields.h"

namespace vpdctl {
namespace {

InputFields vpd_inputs() {
    return {
        {"--pn", "part number", offsetof(XVPD_STRUCT, in_vpd1.part_number), 13},
        {"--field-39", "field_39, in hexadecimal (13 bytes)", offsetof(XVPD_STRUCT, in_vpd1.field_39), 13, true},
        {"--field-52", "field_52", offsetof(XVPD_STRUCT, in_vpd1.field_52), 13},
        {"--field-65", "field_65", offsetof(XVPD_STRUCT, in_vpd1.field_65), 13},
        {"--ccin", "CCIN", offsetof(XVPD_STRUCT, in_vpd1.ccin), 5},
        {"--time-stamp", "time stamp (default: the time of the change)", offsetof(XVPD_STRUCT, in_vpd1.time_stamp), 15},
        {"--mt", "machine type", offsetof(XVPD_STRUCT, in_vpd2.machine_type), 5},
        {"--model", "model", offsetof(XVPD_STRUCT, in_vpd2.model), 4},
        {"--serial", "serial number", offsetof(XVPD_STRUCT, in_vpd2.serial_number), 13},
        {"--field-120", "field_120, in hexadecimal (7 bytes)", offsetof(XVPD_STRUCT, in_vpd2.field_120), 7, true},
    };
}

void show_before(XVPD_STRUCT &r, nlohmann::json &entry, std::string &text) {
    VpdView before = view_of_output(r);
    entry["before"] = to_json(before);
    text = "  before the change:\n" + table_of({before});
}

void add_set(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "set", "alter the VPD record at LOCATION, or add one; fields not given stay as they are");
    auto location = std::make_shared<std::string>();
    cmd->add_option("LOCATION", *location, "FRU location code")->required();
    auto null_form = std::make_shared<bool>(false);
    cmd->add_flag("--null", *null_form, "alter-null form: a field given empty clears the stored one");
    auto file = add_default_option(cmd);
    auto fields = add_input_options(cmd, vpd_inputs());
    cmd->callback([&ctx, location, null_form, file, fields] {
        if (*null_form && !file->empty())
            throw CLI::ValidationError("--null", "has no DEFAULT form");
        int32_t code = *null_form ? XVPD_ALTER_NULL : file->empty() ? XVPD_ALTER : XVPD_ALTER_DEFAULT;
        XVPD_STRUCT &r = ctx.chain.add(code, show_before);
        set_field(r.fru_location, *location, "a location");
        use_default(r, *file);
        fill_inputs(r, *fields, *null_form ? Unset::Blanks : Unset::Empty);
    });
}

FamilyRegistrar registrar{add_set, FamilyKind::Chain};

}  // namespace
}  // namespace vpdctl
