// find --ccin|--pn|--loc|--mt KEY: the records that match, in one call;
// list: every record.
#include "history_findings.h"
#include "vpd_fields.h"
#include "vpdctl.h"

namespace vpdctl {
namespace {

// At most one of these is filled, since the options exclude each other.
struct FindKeys {
    std::string ccin, pn, loc, mt;
};

// The records found are printed from the search block itself.
void show_found(XVPD_STRUCT &r, nlohmann::json &entry, std::string &) {
    // Without a result block the count is reported as 0, whatever search_count holds.
    entry["count"] = r.search_results != nullptr ? r.search_count : 0;
    entry["records"] = kStreamedRows;
}

// Queues the search and returns its block with the key still to be set by the caller. An empty
// file picks code, say XVPD_SEARCH_CCIN; a named one picks default_code, then
// XVPD_SEARCH_CCIN_DEFAULT. The two must be forms of the same search.
XVPD_STRUCT &add_search(Context &ctx, int32_t code, int32_t default_code, const std::string &file) {
    XVPD_STRUCT &r = ctx.chain.add(file.empty() ? code : default_code, show_found);
    use_default(r, file);
    return r;
}

// list: every record, without a key to quote.
void add_list(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand("list", std::string("list every VPD record (of ") +
                                               xvpd_store_file_name(XVPD_FILE_VPD) + ", or of a DEFAULT file)");
    auto file = add_default_option(cmd);
    auto as_of = std::make_shared<std::string>();
    cmd->add_option("--as-of", *as_of, "the records as they stood at this time, from the change history");
    cmd->callback([&ctx, file, as_of] {
        aim_at_store_as_of(ctx, *as_of);
        set_field(add_search(ctx, XVPD_SEARCH_LOCATION, XVPD_SEARCH_LOC_DEFAULT, *file).fru_location, "*",
                  "a location");
    });
}

void add_find(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand("find", "find the VPD records with a CCIN, part number, location or machine type");
    // Shared with the callback, because parsing fills the keys after add_find has returned.
    auto keys = std::make_shared<FindKeys>();
    auto *ccin = cmd->add_option("--ccin", keys->ccin, "CCIN");
    auto *pn = cmd->add_option("--pn", keys->pn, "part number (case ignored)");
    auto *loc = cmd->add_option("--loc", keys->loc, "text within the location (case respected; \"*\" for every record)");
    auto *mt = cmd->add_option("--mt", keys->mt, "machine type");
    // An exclusion works both ways in CLI11, so each of the six pairs is named once.
    ccin->excludes(pn)->excludes(loc)->excludes(mt);
    pn->excludes(loc)->excludes(mt);
    loc->excludes(mt);
    auto file = add_default_option(cmd);
    cmd->callback([&ctx, keys, file, ccin, pn, loc, mt] {
        // Tests whether the option was given, not whether its key has text, so an empty key still
        // reaches the key check instead of counting as a missing option.
        if (ccin->count() > 0) {
            set_field(add_search(ctx, XVPD_SEARCH_CCIN, XVPD_SEARCH_CCIN_DEFAULT, *file).ccin,
                      text_key(keys->ccin, sizeof(XVPD_STRUCT::ccin), "--ccin"), "--ccin");
        } else if (pn->count() > 0) {
            set_field(add_search(ctx, XVPD_SEARCH_PN, XVPD_SEARCH_PN_DEFAULT, *file).part_number,
                      text_key(keys->pn, sizeof(XVPD_STRUCT::part_number), "--pn"), "--pn");
        } else if (loc->count() > 0) {
            set_field(add_search(ctx, XVPD_SEARCH_LOCATION, XVPD_SEARCH_LOC_DEFAULT, *file).fru_location,
                      location_key(keys->loc, "--loc", false), "--loc");
        } else if (mt->count() > 0) {
            // Refused before anything is queued; this search has no default code to hand to
            // add_search.
            if (!file->empty()) throw CLI::ValidationError("--mt", "has no DEFAULT form");
            // The machine-type search takes its key in the CCIN field.
            set_field(ctx.chain.add(XVPD_SEARCH_MACHINE_TYPE, show_found).ccin,
                      text_key(keys->mt, sizeof(XVPD_STRUCT::ccin), "--mt"), "--mt");
        } else {
            // The exclusions rule out two keys but not none, so that case is caught here.
            throw CLI::RequiredError("one of --ccin, --pn, --loc, --mt");
        }
    });
}

FamilyRegistrar find_registrar{add_find, FamilyKind::Chain};
FamilyRegistrar list_registrar{add_list, FamilyKind::Chain};

}  // namespace
}  // namespace vpdctl
