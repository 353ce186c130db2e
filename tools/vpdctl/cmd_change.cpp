// mv OLD NEW, rm LOCATION | --all TEXT | --ccin CCIN, and stamp
// [--fix|--cleanup]: the commands that rewrite the VPD file.
#include "vpdctl.h"

namespace vpdctl {
namespace {

void add_mv(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand("mv", "replace location OLD by NEW in every record (same length)");
    auto old_loc = std::make_shared<std::string>();
    auto new_loc = std::make_shared<std::string>();
    cmd->add_option("OLD", *old_loc, "the location stored now")->required();
    cmd->add_option("NEW", *new_loc, "the location to put in its place")->required();
    auto file = add_default_option(cmd);
    cmd->callback([&ctx, old_loc, new_loc, file] {
        XVPD_STRUCT &r = ctx.chain.add(file->empty() ? XVPD_MOVE : XVPD_MOVE_DEFAULT);
        set_field(r.fru_location, *old_loc, "a location");
        set_field(r.new_fru_location, *new_loc, "a location");
        use_default(r, *file);
    });
}

struct RmKeys {
    std::string location, all, ccin;
};

void add_rm(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "rm", "delete the records at LOCATION (case ignored), those whose location holds TEXT "
              "(--all; also every location holding DELETED), or those of a CCIN (--ccin)");
    auto keys = std::make_shared<RmKeys>();
    auto *loc = cmd->add_option("LOCATION", keys->location, "FRU location code");
    auto *all = cmd->add_option("--all", keys->all, "text within the location (case respected)");
    auto *ccin = cmd->add_option("--ccin", keys->ccin, "CCIN (case ignored)");
    loc->excludes(all)->excludes(ccin);
    all->excludes(ccin);
    auto file = add_default_option(cmd);
    cmd->callback([&ctx, keys, file, loc, all, ccin] {
        bool dflt = !file->empty();
        if (all->count() > 0) {
            XVPD_STRUCT &r = ctx.chain.add(dflt ? XVPD_DELETE_ALL_DEFAULT : XVPD_DELETE_ALL);
            set_field(r.fru_location, keys->all, "a location text");
            use_default(r, *file);
        } else if (ccin->count() > 0) {
            XVPD_STRUCT &r = ctx.chain.add(dflt ? XVPD_DELETE_CCIN_DEFAULT : XVPD_DELETE_CCIN);
            set_field(r.ccin, keys->ccin, "a CCIN");
            use_default(r, *file);
        } else if (loc->count() > 0) {
            XVPD_STRUCT &r = ctx.chain.add(dflt ? XVPD_DELETE_DEFAULT : XVPD_DELETE);
            set_field(r.fru_location, keys->location, "a location");
            use_default(r, *file);
        } else {
            throw CLI::RequiredError("LOCATION, --all or --ccin");
        }
    });
}

void add_stamp(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "stamp", "stamp every record with the configuration's machine type, model and serial "
                 "number and the time (--fix: only empty fields; --cleanup: also drop records "
                 "without a location)");
    auto fix = std::make_shared<bool>(false);
    auto cleanup = std::make_shared<bool>(false);
    auto *f = cmd->add_flag("--fix", *fix, "fill only the empty fields");
    auto *c = cmd->add_flag("--cleanup", *cleanup, "as --fix, and drop records with a blank or empty location");
    f->excludes(c);
    cmd->callback([&ctx, fix, cleanup] {
        ctx.chain.add(*cleanup ? XVPD_CLEANUP_VPD : *fix ? XVPD_FIX_COMMON : XVPD_UPDATE_COMMON,
                      [](XVPD_STRUCT &r, nlohmann::json &entry, std::string &text) {
                          entry["records"] = r.search_count;
                          text = "  records: " + std::to_string(r.search_count) + "\n";
                      });
    });
}

FamilyRegistrar mv_registrar{add_mv, FamilyKind::Chain};
FamilyRegistrar rm_registrar{add_rm, FamilyKind::Chain};
FamilyRegistrar stamp_registrar{add_stamp, FamilyKind::Chain};

}  // namespace
}  // namespace vpdctl
