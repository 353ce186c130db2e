// repair [--yes] [--from-reserve]: what 'check' finds in the store, each
// problem with the repair that mends it, made on --yes, all under the
// console's lock.  The repairs, in this order, work on one new image of
// ubnvpd.dat that is put in place at the end through a synced temporary:
//   - an intent record that holds: ubnvpd.dat is restored from the whole
//     backup in tempvpd.dat; the intent record and tempvpd.dat go after;
//   - a temporary NAME.new of a vpdctl command that did not finish: removed;
//   - an intent record that does not hold, a tempvpd.dat that none names:
//     removed, never restored from (tempvpd.dat is kept while ubnvpd.dat is
//     to hold no record);
//   - --from-reserve: the reserve copy ubnvpdf.dat becomes ubnvpd.dat;
//   - bytes after the last whole record: cut, and shown.
// Other problems are shown without a repair (a reserve copy that differs
// from the new ubnvpd.dat among them: 'reserve' refreshes it).
//
// reserve: the reserve copy ubnvpdf.dat refreshed from a sound ubnvpd.dat.
#include <iostream>
#include <optional>

#include "xvpd_store.h"
#include "offline.h"
#include "store_io.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

struct RepairArgs {
    bool yes = false;
    bool from_reserve = false;
};

struct Finding {
    Problem problem;
    std::string repair;  // what is done, or why nothing is
    bool repairable = false;
};

struct Plan {
    std::vector<Finding> findings;
    std::optional<Bytes> live;  // ubnvpd.dat as it is to be, when readable
    bool live_changed = false;
    bool remove_intent = false, remove_temp = false;
    std::vector<std::string> remove_new;  // temporaries of vpdctl left behind
};

std::string records_text(std::size_t bytes) {
    std::size_t n = bytes / kVpdRecordBytes;
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

std::optional<Bytes> read_optional(const fs::path &file) {
    Bytes bytes;
    std::string error;
    if (!read_bytes(file, bytes, error)) return std::nullopt;
    return bytes;
}

void add(Plan &plan, Problem p, std::string repair, bool repairable) {
    plan.findings.push_back({std::move(p), std::move(repair), repairable});
}

void plan_leftovers(Plan &plan, const fs::path &dir) {
    IntentRecord intent = read_intent(dir);
    std::optional<Bytes> backup = intent.valid ? read_optional(dir / kTempFile) : std::nullopt;
    for (const Problem &p : store_findings(dir)) {
        if (p.kind == "intent_record" && backup) {
            add(plan, p, "restore ubnvpd.dat from tempvpd.dat (" + records_text(backup->size()) +
                             "), then remove ubnvpdj.dat and tempvpd.dat", true);
            plan.live = backup;
            plan.live_changed = plan.remove_intent = plan.remove_temp = true;
        } else if (p.kind == "intent_record") {
            add(plan, p, "none: tempvpd.dat cannot be read", false);
        } else if (p.kind == "stale_intent_record") {
            add(plan, p, "remove ubnvpdj.dat; tempvpd.dat is not restored from", true);
            plan.remove_intent = true;
        } else if (p.kind == "leftover_temp") {
            add(plan, p, "remove tempvpd.dat", true);
            plan.remove_temp = true;
        } else if (p.kind == "leftover_new") {
            add(plan, p, "remove " + p.file, true);
            plan.remove_new.push_back(p.file);
        }
    }
}

void plan_from_reserve(Plan &plan, const fs::path &dir) {
    std::optional<Bytes> reserve = read_optional(dir / "ubnvpdf.dat");
    if (!reserve) throw file_error("--from-reserve: ubnvpdf.dat cannot be read");
    for (const Problem &p : problems_of("ubnvpdf.dat", FileKind::Vpd, *reserve))
        if (makes_unusable(p)) throw file_error("--from-reserve: the reserve copy is not sound: " + line_of(p));
    add(plan, {"ubnvpd.dat", "from_reserve", -1, -1, "", "to be replaced by the reserve copy, as asked"},
        "replace ubnvpd.dat by the reserve copy ubnvpdf.dat (" + records_text(reserve->size()) + ")", true);
    plan.live = reserve;
    plan.live_changed = true;
}

std::string cut_repair(Plan &plan, const Problem &p) {
    Bytes &live = *plan.live;
    std::size_t whole = live.size() - live.size() % kVpdRecordBytes;
    std::string removed = hex_of(live.data() + whole, live.size() - whole);
    std::string text = "cut ubnvpd.dat to " + records_text(whole) + ", removing the " +
                       std::to_string(live.size() - whole) + " bytes at offset " + std::to_string(p.offset) + ": " +
                       removed;
    live.resize(whole);
    plan.live_changed = true;
    return text;
}

void plan_live(Plan &plan, bool from_reserve) {
    if (!plan.live) {
        add(plan, {"ubnvpd.dat", "unreadable", -1, -1, "", "does not exist or cannot be read"},
            "none here: --from-reserve puts the reserve copy in its place; 'vpdctl restore' puts back a backup",
            false);
        return;
    }
    for (const Problem &p : problems_of("ubnvpd.dat", FileKind::Vpd, *plan.live)) {
        if (p.kind == "partial_record" || p.kind == "end_mark")
            add(plan, p, cut_repair(plan, p), true);
        else if (p.kind == "empty")
            add(plan, p, from_reserve ? "none: the reserve copy is empty too" :
                                        "none here: --from-reserve puts the reserve copy in its place", false);
        else
            add(plan, p, "none: no automatic repair", false);
    }
}

void plan_others(Plan &plan, const fs::path &dir) {
    for (const std::string &name : {std::string("ubnvpdc.dat"), std::string("ubnvpdp.dat")}) {
        std::optional<Bytes> bytes = read_optional(dir / name);
        if (!bytes) {
            add(plan, {name, "unreadable", -1, -1, "", "does not exist or cannot be read"},
                "none here: 'vpdctl restore' puts back a backup", false);
            continue;
        }
        for (const Problem &p : problems_of(name, kind_of(name), *bytes)) add(plan, p, "none: no automatic repair", false);
    }
    std::optional<Bytes> reserve = read_optional(dir / "ubnvpdf.dat");
    if (plan.live && problems_of("ubnvpd.dat", FileKind::Vpd, *plan.live).empty() && reserve && *reserve != *plan.live)
        add(plan, {"ubnvpdf.dat", "reserve_differs", -1, -1, "", "the reserve copy differs from ubnvpd.dat"},
            "none here: 'vpdctl reserve' refreshes it", false);
}

// While ubnvpd.dat is to hold no record, a scratch tempvpd.dat may hold the
// only copy of its records: it is kept.
void keep_scratch(Plan &plan) {
    if (plan.live && plan.live->size() >= kVpdRecordBytes) return;
    for (Finding &f : plan.findings) {
        if (f.problem.kind != "leftover_temp") continue;
        f.repairable = false;
        f.repair = "none while ubnvpd.dat holds no record: tempvpd.dat may hold the only copy of its records "
                   "and is kept (never restored from by itself)";
        plan.remove_temp = false;
    }
}

Plan make_plan(const fs::path &dir, bool from_reserve) {
    Plan plan;
    plan.live = read_optional(dir / "ubnvpd.dat");
    plan_leftovers(plan, dir);
    if (from_reserve) plan_from_reserve(plan, dir);
    plan_live(plan, from_reserve);
    plan_others(plan, dir);
    keep_scratch(plan);
    return plan;
}

// The new ubnvpd.dat first, then the intent record, then tempvpd.dat.
void apply(const Plan &plan, const fs::path &dir) {
    if (plan.live_changed) replace_file(dir, "ubnvpd.dat", *plan.live);
    if (plan.remove_intent) remove_file(dir, kIntentFile);
    if (plan.remove_temp) remove_file(dir, kTempFile);
    for (const std::string &name : plan.remove_new) remove_file(dir, name);
}

int report(const Context &ctx, const fs::path &dir, const Plan &plan, bool done) {
    std::size_t repairable = 0;
    for (const Finding &f : plan.findings) repairable += f.repairable ? 1 : 0;
    std::size_t left = plan.findings.size() - (done ? repairable : 0);
    int exit_code = left == 0 ? kExitOk : kExitNonFatal;
    if (ctx.options.json) {
        json problems = json::array();
        for (const Finding &f : plan.findings) {
            json j = to_json(f.problem);
            j["repair"] = f.repair;
            j["repairable"] = f.repairable;
            j["repaired"] = done && f.repairable;
            problems.push_back(j);
        }
        print_json({{"schema", "vpdctl/1"}, {"store", dir.string()}, {"problems", problems},
                    {"summary", {{"problems", plan.findings.size()}, {"repairable", repairable},
                                 {"repaired", done ? repairable : 0}, {"left", left}}},
                    {"exit_code", exit_code}});
        return exit_code;
    }
    for (const Finding &f : plan.findings)
        std::cout << line_of(f.problem) << "\n  repair: " << printable(f.repair) << '\n';
    std::cout << "repair: " << plan.findings.size() << (plan.findings.size() == 1 ? " problem" : " problems");
    if (plan.findings.empty()) std::cout << '\n';
    else if (done) std::cout << ", " << repairable << " repaired, " << left << " left\n";
    else std::cout << ", " << repairable << " to repair with --yes, " << plan.findings.size() - repairable << " without a repair\n";
    return exit_code;
}

// A torn last entry of the change history is cut, under the library's own
// hold of the lock.
void cut_torn_history(const Context &ctx) {
    select_store(ctx.options, StoreUse::Change);
    uint64_t cut = 0;
    int32_t rc = xvpd_history_cut_torn_tail(&cut);
    if (rc != XVPD_HISTORY_OK && rc != XVPD_HISTORY_ABSENT) {
        std::cerr << "vpdctl: repair: the torn end of the change history ubnvpdh.dat could not be cut\n";
    } else if (cut != 0 && !ctx.options.json && !ctx.options.quiet) {
        std::cout << "repair: cut the torn last " << cut << " bytes of the change history ubnvpdh.dat\n";
    }
}

int run_repair(const Context &ctx, const RepairArgs &args) {
    fs::path dir = named_store(ctx.options);
    int exit_code = kExitOk;
    {
        StoreLock lock(ctx.options);
        Plan plan = make_plan(dir, args.from_reserve);
        bool any = false;
        for (const Finding &f : plan.findings) any = any || f.repairable;
        if (args.yes && any) apply(plan, dir);
        exit_code = report(ctx, dir, plan, args.yes && any);
    }
    if (args.yes) cut_torn_history(ctx);
    return exit_code;
}

int run_reserve(const Context &ctx) {
    fs::path dir = named_store(ctx.options);
    StoreLock lock(ctx.options);
    if (interrupted_rebuild(dir))
        throw file_error("ubnvpdj.dat records an interrupted rebuild: run 'vpdctl repair' first");
    Bytes live, reserve;
    std::string error;
    if (!read_bytes(dir / "ubnvpd.dat", live, error)) throw file_error("cannot read ubnvpd.dat: " + error);
    for (const Problem &p : problems_of("ubnvpd.dat", FileKind::Vpd, live))
        if (makes_unusable(p))
            throw file_error(line_of(p) + "; the reserve copy is left as it was ('vpdctl repair' first)");
    bool same = read_bytes(dir / "ubnvpdf.dat", reserve, error) && reserve == live;
    if (!same) replace_file(dir, "ubnvpdf.dat", live);
    int exit_code = same ? kExitNonFatal : kExitOk;
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"store", dir.string()}, {"changed", !same},
                    {"records", live.size() / kVpdRecordBytes}, {"exit_code", exit_code}});
    } else {
        std::cout << "reserve: ubnvpdf.dat " << (same ? "already equals" : "refreshed from") << " ubnvpd.dat ("
                  << records_text(live.size()) << ")\n";
    }
    return exit_code;
}

void add_repair(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "repair", "show each problem of the store with its repair, and make the repairs with --yes "
                  "(under the lock); exit 1 while a problem is left");
    auto args = std::make_shared<RepairArgs>();
    cmd->add_flag("--yes", args->yes, "make the repairs shown");
    cmd->add_flag("--from-reserve", args->from_reserve, "put the reserve copy ubnvpdf.dat in place of ubnvpd.dat");
    on_offline(cmd, ctx, [&ctx, args] { return run_repair(ctx, *args); });
    auto *reserve = app.add_subcommand(
        "reserve", "refresh the reserve copy ubnvpdf.dat from a sound ubnvpd.dat (under the lock); exit 1 "
                   "when it was already equal");
    on_offline(reserve, ctx, [&ctx] { return run_reserve(ctx); });
}

FamilyRegistrar registrar{add_repair, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
