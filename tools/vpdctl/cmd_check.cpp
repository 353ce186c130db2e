// check [FILE...]: offline verification of store files, which stay unchanged,
// by the library's check (xvpd_store_check, xvpd_store_check_file).  Exit 0
// when every file is sound, 1 when problems were found, 3 when a file
// cannot be read.  Notes (leftovers a sound store may carry) are shown and
// counted but do not make the exit 1.
#include <iostream>

#include "offline.h"
#include "store_io.h"

namespace vpdctl {
namespace {

struct Gathered {
    KeptProblems problems;
    nlohmann::json files = nlohmann::json::array();
    const Options *options = nullptr;
    std::string shown;  // the name a file of the command line is shown by
};

// Gives history findings the same form as those of the library's check, so that both are printed
// and counted alike. An offset of -1 stands for no single place in the file.
Problem history_problem(const char *kind, int64_t offset, const std::string &message, bool note) {
    Problem p;
    p.file = XVPD_HISTORY_FILE_NAME;
    p.kind = kind;
    p.offset = offset;
    p.message = message;
    p.note = note;
    return p;
}

// The change history, when the store keeps one: a torn last entry (a write
// cut short, which the next change cuts) is a note; damaged entries, changes
// it says it missed and a header it cannot read are problems.
std::vector<Problem> history_findings(const Options &options) {
    std::vector<Problem> out;
    std::error_code ec;
    // With an error code given, exists() does not throw; a path that cannot be looked at counts as
    // no history.
    if (!std::filesystem::exists(std::filesystem::path(store_dir(options, StoreUse::Keep)) / XVPD_HISTORY_FILE_NAME, ec))
        return out;  // no history: nothing to read, not even under the lock
    // xvpd_history_read is given no store, so the store has to be selected before the call.
    select_store(options, StoreUse::Keep);
    XVPD_HISTORY_INFO info{};
    int32_t rc = xvpd_history_read(nullptr, nullptr, nullptr, &info);
    // The file may have gone since the look above, so absence is accepted here too.
    if (rc == XVPD_HISTORY_ABSENT) return out;
    if (rc != XVPD_HISTORY_OK) {
        out.push_back(history_problem("history_unreadable", -1,
                                      "the change history cannot be read (its header is damaged)", false));
        return out;
    }
    // The offset is where the torn tail starts: with 1000 bytes in the file and 24 torn, it is
    // 976. This finding and the two below can occur together, and each is one Problem whatever its
    // number, so 3 damaged entries add 1 to the problem count.
    if (info.torn_bytes != 0)
        out.push_back(history_problem("history_torn", static_cast<int64_t>(info.file_bytes - info.torn_bytes),
                                      std::to_string(info.torn_bytes) +
                                          " bytes at the end are a torn entry, left out ('vpdctl repair --yes' or "
                                          "the next change cuts them)",
                                      true));
    if (info.damaged_entries != 0)
        out.push_back(history_problem("history_damaged", -1,
                                      std::to_string(info.damaged_entries) + " damaged entries, never shown", false));
    if (info.missed_changes != 0)
        out.push_back(history_problem("history_missed", -1,
                                      std::to_string(info.missed_changes) +
                                          " changes were made that the history could not record",
                                      false));
    return out;
}

// Adds one element to the JSON file list per file checked. A file that could not be read has a
// null size and no record count; configuration and profile files have no record count either.
int gather_check_file(const XVPD_STORE_FILE *f, void *context) {
    auto *g = static_cast<Gathered *>(context);
    std::string name = g->shown.empty() ? f->name : g->shown;
    FileKind kind = kind_of_rules(f->rules);
    nlohmann::json one = {{"file", name}, {"path", store_file(*g->options, name).string()}, {"kind", kind_name(kind)}};
    one["size"] = f->readable != 0 ? nlohmann::json(f->size) : nlohmann::json();
    if (f->readable != 0 && kind == FileKind::Vpd) one["records"] = f->records;
    one["problems"] = f->findings;
    g->files.push_back(one);
    return 0;
}

int gather_finding(const XVPD_STORE_FINDING *f, void *context) {
    auto *g = static_cast<Gathered *>(context);
    Problem p = problem_of(*f);
    if (!g->shown.empty()) p.file = g->shown;
    g->problems.add(std::move(p));
    return 0;
}

// Tells whether a store directory is needed at all. No names means the whole store, and a bare
// name such as a.dat is looked up in it, while ./a.dat has a slash and needs none.
bool names_a_store_file(const std::vector<std::string> &given) {
    if (given.empty()) return true;
    for (const std::string &name : given)
        if (name.find('/') == std::string::npos) return true;
    return false;
}

int run_check(const Context &ctx, const std::vector<std::string> &given) {
    std::filesystem::path dir;
    if (names_a_store_file(given)) {
        dir = store_dir(ctx.options, StoreUse::Keep);
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) throw no_store(dir);
    }
    Gathered g;
    g.options = &ctx.options;
    XVPD_STORE_SUMMARY total{};
    if (given.empty()) {
        Store store(ctx.options, dir.string());
        store.look([&](XVPD_STORE *s) { return xvpd_store_check(s, gather_finding, gather_check_file, &g, &total); });
        for (const Problem &p : history_findings(ctx.options)) {
            g.problems.add(p);
            ++(p.note ? total.notes : total.problems);
        }
    } else {
        for (const std::string &name : given) {
            XVPD_STORE_SUMMARY one{};
            g.shown = name;
            xvpd_store_check_file(store_file(ctx.options, name).c_str(), gather_finding, gather_check_file, &g, &one);
            total.files += one.files;
            total.records += one.records;
            total.problems += one.problems;
            total.notes += one.notes;
            total.unreadable += one.unreadable;
        }
    }
    nlohmann::json problems = nlohmann::json::array();
    for (const Problem &p : g.problems.kept()) {
        nlohmann::json j = to_json(p);
        if (p.note) j["note"] = true;
        problems.push_back(j);
        if (!ctx.options.json) std::cout << (p.note ? "note: " : "") << line_of(p) << '\n';
    }
    if (!ctx.options.json)
        for (const std::string &line : g.problems.more_lines()) std::cout << line << '\n';
    bool unreadable = total.unreadable != 0;
    int exit_code = unreadable ? kExitHard : total.problems == 0 ? kExitOk : kExitNonFatal;
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"},
                    {"files", g.files},
                    {"problems", problems},
                    {"more", g.problems.more_json()},
                    {"summary",
                     {{"files", total.files}, {"records", total.records}, {"problems", total.problems},
                      {"notes", total.notes}}},
                    {"exit_code", exit_code}});
    } else {
        std::cout << "check: " << total.files << (total.files == 1 ? " file, " : " files, ") << total.records
                  << " records, " << total.problems << (total.problems == 1 ? " problem" : " problems");
        if (total.notes != 0) std::cout << ", " << total.notes << (total.notes == 1 ? " note" : " notes");
        std::cout << '\n';
    }
    if (unreadable) std::cerr << "vpdctl: check: a file cannot be read\n";
    std::error_code ec;
    if (given.empty() && !std::filesystem::exists(dir / file_name(XVPD_FILE_VPD), ec)) {
        std::cerr << "vpdctl: " << no_store(dir).what() << '\n';
        return kExitNoStore;
    }
    return exit_code;
}

// The store's data files, VPD files first, as the check takes them.
std::string checked_files() {
    // Each name is added with a comma and space before it, so the joined text starts with two
    // characters too many, which substr(2) cuts off. That needs at least one data file: on an
    // empty string substr(2) throws. Within each group the names keep the order of
    // data_file_names().
    std::string vpd, others;
    for (const std::string &name : data_file_names())
        (kind_of(name) == FileKind::Vpd ? vpd : others) += ", " + name;
    return (vpd + others).substr(2);
}

void add_check(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "check", "verify store files offline, without changing them (default: " + checked_files() +
                     " of the store); exit 1 when a problem is found, 3 when a file cannot be read");
    auto names = std::make_shared<std::vector<std::string>>();
    cmd->add_option("FILE", *names,
                    "files to check: a bare name is a file of the store directory; " + file_name(XVPD_FILE_CONFIG) +
                        " and " + file_name(XVPD_FILE_PROFILE) +
                        " are checked as configuration and profile, any other as a VPD file");
    // Parsing only stores the work in ctx.offline; the check runs when that is called later. The
    // inner lambda therefore holds its own share of the name list.
    cmd->callback([&ctx, names] { ctx.offline = [&ctx, names] { return run_check(ctx, *names); }; });
}

FamilyRegistrar check_registrar{add_check, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
