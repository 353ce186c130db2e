// show LOCATION...: the VPD records at the given locations, in one call.
// The lookup ignores case, and its output holds no location: the location
// shown is the stored one, from a search of every record in the same call.
#include <cctype>
#include <memory>

#include "vpd_fields.h"
#include "vpdctl.h"

namespace vpdctl {
namespace {

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The location as stored of the record the lookup finds: the first of that
// location, case aside, that is not marked DELETED.
std::string stored_location(const XVPD_STRUCT *all, const std::string &asked) {
    if (all == nullptr || all->return_code != 0 || all->search_results == nullptr) return asked;
    const auto *block = static_cast<const uint8_t *>(all->search_results);
    for (int32_t i = 0; i < all->search_count; ++i) {
        VpdView v = view_of_record(block + static_cast<std::size_t>(i) * sizeof(XVPD_VPD_RECORD));
        if (upper(v.location) == upper(asked) && upper(v.part_number) != "DELETED") return v.location;
    }
    return asked;
}

void add_show(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "show", "show the VPD records at the given locations (one call; case ignored, shown as stored)");
    auto locations = std::make_shared<std::vector<std::string>>();
    cmd->add_option("LOCATION", *locations, "FRU location codes")->required();
    cmd->callback([&ctx, locations] {
        auto all = std::make_shared<const XVPD_STRUCT *>(nullptr);
        for (const std::string &loc : *locations) {
            std::string key = location_key(loc, "LOCATION", false);
            XVPD_STRUCT &r = ctx.chain.add(XVPD_REQUEST, [all, key](XVPD_STRUCT &rec, nlohmann::json &entry,
                                                                    std::string &text) {
                VpdView v = view_of_output(rec);
                v.location = stored_location(*all, key);
                entry["record"] = to_json(v);
                text = table_of({v});
            });
            set_field(r.fru_location, key, "LOCATION");
        }
        XVPD_STRUCT &search = ctx.chain.add_hidden(XVPD_SEARCH_LOCATION);
        set_field(search.fru_location, "*", "a location");
        *all = &search;
    });
}

FamilyRegistrar registrar{add_show, FamilyKind::Chain};

}  // namespace
}  // namespace vpdctl
