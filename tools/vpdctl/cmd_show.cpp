// show LOCATION...: the VPD records at the given locations, in one call.
#include "vpd_fields.h"
#include "vpdctl.h"

namespace vpdctl {
namespace {

void add_show(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand("show", "show the VPD records at the given locations (one call)");
    auto locations = std::make_shared<std::vector<std::string>>();
    cmd->add_option("LOCATION", *locations, "FRU location codes")->required();
    cmd->callback([&ctx, locations] {
        for (const std::string &loc : *locations) {
            XVPD_STRUCT &r = ctx.chain.add(XVPD_REQUEST, [](XVPD_STRUCT &rec, nlohmann::json &entry, std::string &text) {
                VpdView v = view_of_output(rec);
                entry["record"] = to_json(v);
                text = table_of({v});
            });
            set_field(r.fru_location, location_key(loc, "LOCATION", false), "LOCATION");
        }
    });
}

FamilyRegistrar registrar{add_show, FamilyKind::Chain};

}  // namespace
}  // namespace vpdctl
