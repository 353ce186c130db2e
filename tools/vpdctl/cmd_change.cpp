// mv OLD NEW, rm LOCATION | --all TEXT | --ccin CCIN, and stamp
// [--fix|--cleanup]: the commands that rewrite the VPD file.  Each tells how
// many records it matched and changed; rm and mv exit 1 when none.
#include "changes.h"
#include "vpdctl.h"

namespace vpdctl {
namespace {

void add_mv(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "mv", "replace location text OLD by NEW in every stored location (same length; both taken in "
              "upper case, as the library compares them); refused when a location it makes exists "
              "already, unless --force; a move of more than one record is asked for, or needs --yes");
    // The options write into these strings at parsing and the callback reads them afterwards, when
    // add_mv has long returned; hence shared pointers, copied into the callback.
    auto old_loc = std::make_shared<std::string>();
    auto new_loc = std::make_shared<std::string>();
    cmd->add_option("OLD", *old_loc, "the location text stored now")->required();
    cmd->add_option("NEW", *new_loc, "the location text to put in its place")->required();
    auto file = add_default_option(cmd);
    auto force = std::make_shared<bool>(false);
    cmd->add_flag("--force", *force, "move even onto a location that exists (it makes a duplicate location)");
    add_guard_options(cmd, ctx);
    cmd->callback([&ctx, old_loc, new_loc, file, force] {
        std::string from = location_key(*old_loc, "OLD", true), to = location_key(*new_loc, "NEW", true);
        // For example, OLD P1-C1 (5 bytes) with NEW P1-C10 (6 bytes) is turned down. The throw
        // comes before add_observed, so a refused move leaves no block in the chain.
        if (from.size() != to.size())  // the library replaces the text in place, byte for byte
            throw CLI::ValidationError("NEW", "has " + std::to_string(to.size()) + " bytes and OLD " +
                                                  std::to_string(from.size()) + ": a move replaces text of the same length");
        // Queues a search, the move and a second search. The block returned is the move itself,
        // still without its keys; the lines below must fill it before the chain is sent. An empty
        // file name picks the command for the store's own VPD file, and the searches follow the
        // same choice.
        XVPD_STRUCT &r = add_observed(ctx.chain, file->empty() ? XVPD_MOVE : XVPD_MOVE_DEFAULT, *file,
                                      ChangeKind::Move);
        set_field(r.fru_location, from, "OLD");
        set_field(r.new_fru_location, to, "NEW");
        use_default(r, *file);
        // Set only when wanted and not cleared otherwise, so --force leaves the guard as it was.
        if (!*force) ctx.guard.no_duplicates = true;
        ctx.guard.confirm_many = true;  // a move of many records is asked for as rm --all is
    });
}

// The three ways to name what is deleted, kept in one shared object because the options write into
// its members and the callback reads them later. The option rules in add_rm let at most one of
// them be given.
struct RmKeys {
    std::string location, all, ccin;
};

void add_rm(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "rm", "delete the records at LOCATION (case ignored), those whose location holds TEXT "
              "(--all; also every location holding " XVPD_DELETED_MARK "), or those of a CCIN (--ccin)");
    auto keys = std::make_shared<RmKeys>();
    auto *loc = cmd->add_option("LOCATION", keys->location, "FRU location code");
    auto *all = cmd->add_option("--all", keys->all, "text within the location (case respected)");
    auto *ccin = cmd->add_option("--ccin", keys->ccin, "CCIN (case ignored)");
    // CLI11 makes an exclusion hold both ways and returns the option it was called on, so these
    // two lines cover all three pairs.
    loc->excludes(all)->excludes(ccin);
    all->excludes(ccin);
    auto file = add_default_option(cmd);
    add_guard_options(cmd, ctx);
    cmd->callback([&ctx, keys, file, loc, all, ccin] {
        bool dflt = !file->empty();
        ctx.guard.all_records = true;  // warn before the store is left without records
        // Chosen by whether the option was given, not by its text, so an empty TEXT still goes to
        // location_key as the key of --all instead of being taken for a missing option. In each
        // branch the key is made before add_observed, so a key that is turned down by a throw
        // queues nothing.
        if (all->count() > 0) {
            std::string key = location_key(keys->all, "--all", false);
            XVPD_STRUCT &r = add_observed(ctx.chain, dflt ? XVPD_DELETE_ALL_DEFAULT : XVPD_DELETE_ALL, *file,
                                          ChangeKind::Delete);
            set_field(r.fru_location, key, "--all");
            use_default(r, *file);
            // One text or CCIN can match many records, so --all and --ccin ask for consent first.
            // A delete by LOCATION sets only the all_records guard above.
            ctx.guard.confirm = true;
        } else if (ccin->count() > 0) {
            std::string key = text_key(keys->ccin, sizeof(XVPD_STRUCT::ccin), "--ccin");
            XVPD_STRUCT &r = add_observed(ctx.chain, dflt ? XVPD_DELETE_CCIN_DEFAULT : XVPD_DELETE_CCIN, *file,
                                          ChangeKind::Delete);
            set_field(r.ccin, key, "--ccin");
            use_default(r, *file);
            ctx.guard.confirm = true;
        } else if (loc->count() > 0) {
            std::string key = location_key(keys->location, "LOCATION", false);
            XVPD_STRUCT &r = add_observed(ctx.chain, dflt ? XVPD_DELETE_DEFAULT : XVPD_DELETE, *file,
                                          ChangeKind::Delete);
            set_field(r.fru_location, key, "LOCATION");
            use_default(r, *file);
        } else {
            // None of the three can be marked as required by itself, since any one of them will
            // do; their absence is therefore found here.
            throw CLI::RequiredError("LOCATION, --all or --ccin");
        }
    });
}

// One subcommand for three library commands. The flags exclude each other, so the order in which
// the callback tests them does not matter; with neither, the plain stamp runs.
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
    add_guard_options(cmd, ctx);
    cmd->callback([&ctx, fix, cleanup] {
        // The empty name means the store's own VPD file, as stamp has no option for another. The
        // returned block is left alone: these commands get no key here, unlike mv and rm.
        add_observed(ctx.chain, *cleanup ? XVPD_CLEANUP_VPD : *fix ? XVPD_FIX_COMMON : XVPD_UPDATE_COMMON, "",
                     ChangeKind::Stamp);
        // Every record is rewritten by the plain form and by the cleanup.
        if (!*fix) ctx.guard.confirm = true;
    });
}

// These three are Chain families: their callbacks only queue blocks and set guards, and the chain
// is sent after parsing. The registrars are objects at namespace scope, so they are constructed
// without any call from here.
FamilyRegistrar mv_registrar{add_mv, FamilyKind::Chain};
FamilyRegistrar rm_registrar{add_rm, FamilyKind::Chain};
FamilyRegistrar stamp_registrar{add_stamp, FamilyKind::Chain};

}  // namespace
}  // namespace vpdctl
