// show LOCATION...: one chained call of XVPD_REQUEST records.
#include "vpd_fields.h"
#include "vpdctl.h"

namespace vpdctl {
namespace {

void add_show(CLI::App &app, Options &options, int &exit_code) {
    auto *cmd = app.add_subcommand("show", "show the VPD records at the given locations");
    static std::vector<std::string> locations;
    cmd->add_option("LOCATION", locations, "FRU location codes")->required();
    cmd->callback([&options, &exit_code] {
        select_store(options);
        Chain chain;
        for (const std::string &loc : locations) {
            XVPD_STRUCT &r = chain.add(XVPD_REQUEST);
            set_field(r.fru_location, loc, "a location");
        }
        int32_t result = chain.call();
        exit_code = Report(options).finish(chain, result, [&options](XVPD_STRUCT &r, nlohmann::json &entry, std::string &text) {
            VpdView v = view_of_output(r);
            entry["record"] = to_json(v);
            if (!options.json) text = table_of({v});
        });
    });
}

FamilyRegistrar registrar{add_show};

}  // namespace
}  // namespace vpdctl
