// repair [--yes] [--from-reserve]: what 'check' finds in the store, each
// finding with the repair that mends it, made on --yes, all under the
// console's lock, by the library's repair (xvpd_store_repair).  Exit 1
// while a problem is left or a repair is still to make; notes without a
// repair (a reserve copy older than ubnvpd.dat) leave a sound store sound,
// as for check.
//
// reserve: the reserve copy ubnvpdf.dat refreshed from a sound ubnvpd.dat
// (xvpd_store_refresh_reserve).
#include <algorithm>
#include <iostream>

#include "offline.h"
#include "store_io.h"

namespace vpdctl {
namespace {

using nlohmann::json;

struct RepairArgs {
    bool yes = false;
    bool from_reserve = false;
};

int gather_kept(const XVPD_STORE_FINDING *finding, void *context) {
    static_cast<KeptProblems *>(context)->add(problem_of(*finding));
    return 0;
}

int report(const Context &ctx, const std::string &dir, const KeptProblems &kept, const XVPD_STORE_SUMMARY &summary,
           bool yes) {
    const std::vector<Problem> &found = kept.kept();
    // A note left (a reserve copy older than the VPD file) leaves a sound
    // store sound: exit 1 only for a problem still there, as check counts.
    bool problem_left = std::any_of(found.begin(), found.end(), [](const Problem &p) { return !p.note && !p.repaired; });
    int exit_code = problem_left ? kExitNonFatal : kExitOk;
    // Counted as check counts them: a note is no problem.
    std::size_t notes = summary.notes, problem_count = summary.problems, all = notes + problem_count;
    std::size_t without = all - summary.repairable;
    if (ctx.options.json) {
        json problems = json::array();
        for (const Problem &p : found) {
            json j = to_json(p);
            if (p.note) j["note"] = true;
            j["repair"] = p.repair;
            j["repairable"] = p.repairable;
            j["repaired"] = p.repaired;
            problems.push_back(j);
        }
        print_json({{"schema", "vpdctl/1"}, {"store", dir}, {"problems", problems}, {"more", kept.more_json()},
                    {"summary", {{"problems", problem_count}, {"notes", notes}, {"repairable", summary.repairable},
                                 {"repaired", summary.repaired}, {"left", summary.left}}},
                    {"exit_code", exit_code}});
        return exit_code;
    }
    for (const Problem &p : found)
        std::cout << (p.note ? "note: " : "") << line_of(p) << "\n  repair: " << printable(p.repair) << '\n';
    for (const std::string &line : kept.more_lines()) std::cout << line << '\n';
    std::cout << "repair: " << problem_count << (problem_count == 1 ? " problem" : " problems");
    if (notes != 0) std::cout << ", " << notes << (notes == 1 ? " note" : " notes");
    if (all == 0) std::cout << '\n';
    else if (yes && summary.repairable != 0)
        std::cout << ", " << summary.repaired << " repaired, " << all - summary.repaired << " left\n";
    else std::cout << ", " << summary.repairable << " to repair with --yes, " << without << " without a repair\n";
    return exit_code;
}

// A torn last entry of the change history is cut, under the library's own
// hold of the lock.
void cut_torn_history(const Context &ctx) {
    select_store(ctx.options, StoreUse::Change);
    uint64_t cut = 0;
    int32_t rc = xvpd_history_cut_torn_tail(&cut);
    if (rc != XVPD_HISTORY_OK && rc != XVPD_HISTORY_ABSENT) {
        std::cerr << "vpdctl: repair: the torn end of the change history " XVPD_HISTORY_FILE_NAME " could not be cut\n";
    } else if (cut != 0 && !ctx.options.json && !ctx.options.quiet) {
        std::cout << "repair: cut the torn last " << cut << " bytes of the change history " XVPD_HISTORY_FILE_NAME "\n";
    }
}

int run_repair(const Context &ctx, const RepairArgs &args) {
    require_store_dir(named_store(ctx.options));
    Store store(ctx.options, named_store(ctx.options));
    KeptProblems found;
    XVPD_STORE_SUMMARY summary{};
    uint32_t flags = (args.yes ? XVPD_REPAIR_APPLY : 0) | (args.from_reserve ? XVPD_REPAIR_FROM_RESERVE : 0);
    store.must([&](XVPD_STORE *s) { return xvpd_store_repair(s, flags, gather_kept, &found, &summary); },
               kExitHard, args.yes);
    int exit_code = report(ctx, store.dir(), found, summary, args.yes);
    if (args.yes) cut_torn_history(ctx);
    return exit_code;
}

int run_reserve(const Context &ctx) {
    Store store(ctx.options, named_store(ctx.options));
    int32_t changed = 0;
    uint32_t records = 0;
    store.must([&](XVPD_STORE *s) { return xvpd_store_refresh_reserve(s, &changed, &records); });
    int exit_code = changed != 0 ? kExitOk : kExitNonFatal;
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"store", store.dir()}, {"changed", changed != 0},
                    {"records", records}, {"exit_code", exit_code}});
    } else {
        std::cout << "reserve: " << file_name(XVPD_FILE_RESERVE) << (changed != 0 ? " refreshed from " : " already equals ")
                  << file_name(XVPD_FILE_VPD) << " (" << records << (records == 1 ? " record" : " records") << ")\n";
    }
    return exit_code;
}

void add_repair(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "repair", "show each problem of the store with its repair, and make the repairs with --yes "
                  "(under the lock); exit 1 while a problem is left");
    auto args = std::make_shared<RepairArgs>();
    cmd->add_flag("--yes", args->yes, "make the repairs shown");
    cmd->add_flag("--from-reserve", args->from_reserve,
                  "put the reserve copy " + file_name(XVPD_FILE_RESERVE) + " in place of " + file_name(XVPD_FILE_VPD));
    on_offline(cmd, ctx, [&ctx, args] { return run_repair(ctx, *args); });
    auto *reserve = app.add_subcommand(
        "reserve", "refresh the reserve copy " + file_name(XVPD_FILE_RESERVE) + " from a sound " +
                       file_name(XVPD_FILE_VPD) + " (under the lock); exit 1 when it was already equal");
    on_offline(reserve, ctx, [&ctx] { return run_reserve(ctx); });
}

FamilyRegistrar repair_registrar{add_repair, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
