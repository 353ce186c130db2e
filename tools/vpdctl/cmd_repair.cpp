// repair [--yes] [--from-reserve]: what 'check' finds in the store, each
// finding with the repair that mends it, made on --yes, all under the
// console's lock, by the library's repair (xvpd_store_repair).  Exit 1
// while a problem is left or a repair is still to make; notes without a
// repair (a reserve copy older than ubnvpd.dat) leave a sound store sound,
// as for check.
//
// reserve: the reserve copy ubnvpdf.dat refreshed from a sound ubnvpd.dat
// (xvpd_store_refresh_reserve).
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>

#include "history_findings.h"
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

// The change history's findings, repaired with --yes under the library's
// own hold of the lock, counted with the store's.
void add_history_findings(const Context &ctx, bool yes, KeptProblems *found, XVPD_STORE_SUMMARY *summary) {
    for (const Problem &p : history_findings(ctx.options, yes)) {
        found->add(p);
        summary->repairable += p.repairable ? 1 : 0;
        summary->repaired += p.repaired ? 1 : 0;
        summary->left += !p.repaired && (!p.note || p.repairable) ? 1 : 0;
    }
}

// ---- the reserve copy put in place of ubnvpd.dat ----------------------------

// The whole records of a VPD file of the store (0 when it is not there).
uint64_t records_in(const Store &store, int32_t id) {
    std::error_code ec;
    uint64_t size = std::filesystem::file_size(std::filesystem::path(store.dir()) / file_name(id), ec);
    return ec ? 0 : size / kVpdRecordBytes;
}

std::string records_text(uint64_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

std::string replacement_text(uint64_t live, uint64_t reserve) {
    return file_name(XVPD_FILE_VPD) + " (" + records_text(live) + ") is replaced by the reserve copy " +
           file_name(XVPD_FILE_RESERVE) + " (" + records_text(reserve) + ")";
}

// A directory of the store for the files the reserve copy replaces, named
// by the time: "vpdctl-replaced-YYYYMMDDhhmmss".
std::filesystem::path kept_dir(const Store &store) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", std::localtime(&now));
    std::filesystem::path dir = std::filesystem::path(store.dir()) / (std::string("vpdctl-replaced-") + stamp);
    for (int n = 2; std::filesystem::exists(dir); ++n)
        dir = std::filesystem::path(store.dir()) / (std::string("vpdctl-replaced-") + stamp + "-" + std::to_string(n));
    return dir;
}

// Tells both counts, asks at a terminal without --yes (else --yes is
// needed), then, under one hold of the lock, backs the store up into a
// directory of its own (a backup that 'vpdctl restore' takes back) before
// the repair puts the reserve copy in place.  False when nothing is to be
// made (`exit_code` says why).
bool keep_before_reserve(const Context &ctx, const Store &store, bool yes, std::unique_ptr<StoreLock> &hold,
                         int &exit_code) {
    uint64_t live = records_in(store, XVPD_FILE_VPD), reserve = records_in(store, XVPD_FILE_RESERVE);
    std::string told = replacement_text(live, reserve);
    Context asking;
    asking.options = ctx.options;
    asking.guard.yes = yes;
    if (!operator_consents(asking, "repair --from-reserve: " + told, "replace it?",
                           [&](std::ostream &out) { out << "vpdctl: repair: " << told << "\n"; }, exit_code))
        return false;
    hold = std::make_unique<StoreLock>(store);
    if (records_in(store, XVPD_FILE_VPD) != live || records_in(store, XVPD_FILE_RESERVE) != reserve) {
        std::cerr << "vpdctl: repair: the store changed after its counts were shown; nothing was replaced\n";
        exit_code = kExitHard;
        return false;
    }
    std::filesystem::path kept = kept_dir(store);
    store.must([&](XVPD_STORE *s) { return xvpd_store_backup(s, kept.c_str(), 0, nullptr, nullptr); });
    std::cerr << "vpdctl: repair: " << told << "; the files replaced are kept in " << kept.string()
              << " ('vpdctl --dir " << store.dir() << " restore " << kept.string() << "' puts them back)\n";
    return true;
}

// repair --from-reserve with --yes, or at a terminal: what would be done
// shown, the counts told and asked, the store kept, then the repair made
// under the same hold.
int repair_from_reserve(const Context &ctx, const Store &store, const RepairArgs &args) {
    KeptProblems found;
    XVPD_STORE_SUMMARY summary{};
    if (!args.yes) {
        store.look([&](XVPD_STORE *s) {
            return xvpd_store_repair(s, XVPD_REPAIR_FROM_RESERVE, gather_kept, &found, &summary);
        });
        report(ctx, store.dir(), found, summary, false);
        std::cout.flush();
        found = KeptProblems();
        summary = XVPD_STORE_SUMMARY{};
    }
    std::unique_ptr<StoreLock> hold;  // from the counts' re-check to the repair made
    int exit_code = kExitOk;
    if (!keep_before_reserve(ctx, store, args.yes, hold, exit_code)) return exit_code;
    store.must([&](XVPD_STORE *s) {
        return xvpd_store_repair(s, XVPD_REPAIR_APPLY | XVPD_REPAIR_FROM_RESERVE, gather_kept, &found, &summary);
    });
    hold.reset();
    exit_code = report(ctx, store.dir(), found, summary, true);
    // The history's own repairs, told as the store's are.
    for (const Problem &p : history_findings(ctx.options, true))
        if (p.repaired && !ctx.options.json && !ctx.options.quiet) std::cout << "repair: " << line_of(p) << '\n';
    return exit_code;
}

int run_repair(const Context &ctx, const RepairArgs &args) {
    require_store_dir(named_store(ctx.options));
    Store store(ctx.options, named_store(ctx.options));
    if (args.from_reserve && (args.yes || ::isatty(STDIN_FILENO) == 1)) return repair_from_reserve(ctx, store, args);
    KeptProblems found;
    XVPD_STORE_SUMMARY summary{};
    uint32_t flags = (args.yes ? XVPD_REPAIR_APPLY : 0) | (args.from_reserve ? XVPD_REPAIR_FROM_RESERVE : 0);
    // The history's findings first: the store's repair settles the history
    // before it changes anything, and that settle would cut a torn end
    // without a word.
    XVPD_STORE_SUMMARY history{};
    KeptProblems history_found;
    add_history_findings(ctx, args.yes, &history_found, &history);
    store.must([&](XVPD_STORE *s) { return xvpd_store_repair(s, flags, gather_kept, &found, &summary); },
               kExitHard, args.yes);
    for (const Problem &p : history_found.kept()) found.add(p);
    summary.repairable += history.repairable;
    summary.repaired += history.repaired;
    summary.left += history.left;
    return report(ctx, store.dir(), found, summary, args.yes);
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
