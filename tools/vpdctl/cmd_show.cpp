// show LOCATION...: the VPD records at the given locations, in one call.
// The lookup ignores case, and its output holds no location: the location
// shown is the stored one, from a search of every record in the same call.
#include <memory>
#include <unordered_map>

#include "history_findings.h"
#include "text.h"
#include "vpd_fields.h"
#include "vpdctl.h"

namespace vpdctl {
namespace {


}  // namespace

// The locations as stored, from one search of every record that serves
// every show of the chain up to the next change: a chain of many show lines
// holds one search block, not one a line.  Indexed by upper-case location
// once, on first use: the first record of each location, case aside, that is
// not marked DELETED.
struct ShownLocations {
    const XVPD_STRUCT *search = nullptr;
    std::size_t at = 0;  // its place in the chain
    bool indexed = false;
    std::unordered_map<std::string, std::string> stored;

    std::string of(const std::string &asked) {
        if (search == nullptr || search->return_code != 0 || search->search_results == nullptr) return asked;
        if (!indexed) build();
        auto found = stored.find(upper_case(asked));
        return found == stored.end() ? asked : found->second;
    }

private:
    void build() {
        indexed = true;
        const auto *block = static_cast<const uint8_t *>(search->search_results);
        for (int32_t i = 0; i < search->search_count; ++i) {
            const uint8_t *record = block + static_cast<std::size_t>(i) * sizeof(XVPD_VPD_RECORD);
            if (xvpd_store_record_deleted(reinterpret_cast<const XVPD_VPD_RECORD *>(record)) != 0) continue;
            VpdView v = view_of_record(record);
            stored.emplace(upper_case(v.location), v.location);
        }
    }
};

namespace {

// The search the show records added now may use: the last one, unless a
// change was added after it; else a new one.
std::shared_ptr<ShownLocations> locations_for(Context &ctx) {
    std::shared_ptr<ShownLocations> &last = ctx.shown_locations;
    if (last && !ctx.chain.changes_store_after(last->at)) return last;
    last = std::make_shared<ShownLocations>();
    return last;
}

void add_show(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "show", "show the VPD records at the given locations (one call; case ignored, shown as stored)");
    auto locations = std::make_shared<std::vector<std::string>>();
    cmd->add_option("LOCATION", *locations, "FRU location codes")->required();
    auto as_of = std::make_shared<std::string>();
    cmd->add_option("--as-of", *as_of, "the records as they stood at this time, from the change history");
    cmd->callback([&ctx, locations, as_of] {
        aim_at_store_as_of(ctx, *as_of);
        std::shared_ptr<ShownLocations> all = locations_for(ctx);
        for (const std::string &loc : *locations) {
            std::string key = location_key(loc, "LOCATION", false);
            XVPD_STRUCT &r = ctx.chain.add(XVPD_REQUEST, [all, key](XVPD_STRUCT &rec, nlohmann::json &entry,
                                                                    std::string &text) {
                VpdView v = view_of_output(rec);
                v.location = all->of(key);
                entry["record"] = to_json(v);
                text = table_of({v});
            });
            set_field(r.fru_location, key, "LOCATION");
        }
        if (all->search != nullptr) return;
        XVPD_STRUCT &search = ctx.chain.add_hidden(XVPD_SEARCH_LOCATION);
        set_field(search.fru_location, "*", "a location");
        all->search = &search;
        all->at = ctx.chain.size() - 1;
    });
}

FamilyRegistrar show_registrar{add_show, FamilyKind::Chain};

}  // namespace
}  // namespace vpdctl
