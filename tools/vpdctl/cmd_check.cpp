// check [FILE...]: offline verification of store files, which stay unchanged.
// Exit 0 when every file is sound, 1 when problems were found, 3 when a file
// cannot be read.  Leftovers that a sound store may carry (a scratch
// tempvpd.dat, an intent record that no longer holds, a reserve copy older
// than the live file) are reported as notes and do not make the exit 1.
#include <iostream>

#include "offline.h"
#include "store_io.h"
#include "xvpd_store.h"

namespace vpdctl {
namespace {

struct FileResult {
    nlohmann::json summary;
    std::vector<Problem> problems;
    bool readable = true;
};

// A leftover that the library handles by itself or that needs no repair:
// the scratch of a library rewrite, an intent record that no longer holds
// (the next call removes it), a reserve copy older than the live file.  A
// temporary of a vpdctl command stays a problem: it marks a restore or an
// import that stopped between its files.
bool is_note(const Problem &p) {
    return p.kind == "leftover_temp" || p.kind == "stale_intent_record" || p.kind == "reserve_differs" ||
           p.kind == "history_torn";
}

// The change history, when the store keeps one: a torn last entry (a write
// cut short, which the next change cuts) is a note; damaged entries, changes
// it says it missed and a header it cannot read are problems.
std::vector<Problem> history_findings(const Options &options) {
    std::vector<Problem> out;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(store_dir(options, StoreUse::Keep)) / "ubnvpdh.dat", ec))
        return out;  // no history: nothing to read, not even under the lock
    select_store(options, StoreUse::Keep);
    XVPD_HISTORY_INFO info{};
    int32_t rc = xvpd_history_read(nullptr, nullptr, nullptr, &info);
    const std::string file = "ubnvpdh.dat";
    if (rc == XVPD_HISTORY_ABSENT) return out;
    if (rc != XVPD_HISTORY_OK) {
        out.push_back({file, "history_unreadable", -1, -1, "", "the change history cannot be read (its header is damaged)"});
        return out;
    }
    if (info.torn_bytes != 0)
        out.push_back({file, "history_torn", -1, static_cast<int64_t>(info.file_bytes - info.torn_bytes), "",
                       std::to_string(info.torn_bytes) +
                           " bytes at the end are a torn entry, left out ('vpdctl repair --yes' or the next change cuts them)"});
    if (info.damaged_entries != 0)
        out.push_back({file, "history_damaged", -1, -1, "",
                       std::to_string(info.damaged_entries) + " damaged entries, never shown"});
    if (info.missed_changes != 0)
        out.push_back({file, "history_missed", -1, -1, "",
                       std::to_string(info.missed_changes) + " changes were made that the history could not record"});
    return out;
}

FileResult check_one(const Options &options, const std::string &name) {
    FileResult result;
    std::filesystem::path path = store_file(options, name);
    FileKind kind = kind_of(path);
    result.summary = {{"file", name}, {"path", path.string()}, {"kind", kind_name(kind)}};
    std::vector<uint8_t> bytes;
    std::string error;
    if (!read_bytes(path, bytes, error)) {
        result.readable = false;
        result.problems.push_back({name, "unreadable", -1, -1, "", "cannot be read: " + error});
        result.summary["size"] = nullptr;
    } else {
        result.problems = problems_of(name, kind, bytes);
        result.summary["size"] = bytes.size();
        if (kind == FileKind::Vpd) result.summary["records"] = bytes.size() / kVpdRecordBytes;
    }
    result.summary["problems"] = result.problems.size();
    return result;
}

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
    const std::vector<std::string> &names = given.empty() ? kStoreFiles : given;
    nlohmann::json files = nlohmann::json::array(), problems = nlohmann::json::array();
    std::size_t records = 0;
    bool unreadable = false;
    for (const std::string &name : names) {
        FileResult r = check_one(ctx.options, name);
        unreadable = unreadable || !r.readable;
        if (r.summary.contains("records")) records += r.summary["records"].get<std::size_t>();
        files.push_back(r.summary);
        for (const Problem &p : r.problems) {
            problems.push_back(to_json(p));
            if (!ctx.options.json) std::cout << line_of(p) << '\n';
        }
    }
    std::size_t notes = 0;
    if (given.empty()) {
        for (const Problem &p : store_findings(store_dir(ctx.options, StoreUse::Keep))) {
            nlohmann::json j = to_json(p);
            if (is_note(p)) {
                j["note"] = true;
                ++notes;
            }
            problems.push_back(j);
            if (!ctx.options.json) std::cout << (is_note(p) ? "note: " : "") << line_of(p) << '\n';
        }
        for (const Problem &p : history_findings(ctx.options)) {
            nlohmann::json j = to_json(p);
            if (is_note(p)) {
                j["note"] = true;
                ++notes;
            }
            problems.push_back(j);
            if (!ctx.options.json) std::cout << (is_note(p) ? "note: " : "") << line_of(p) << '\n';
        }
    }
    const std::size_t found = problems.size() - notes;
    int exit_code = unreadable ? kExitHard : found == 0 ? kExitOk : kExitNonFatal;
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"},
                    {"files", files},
                    {"problems", problems},
                    {"summary", {{"files", names.size()}, {"records", records}, {"problems", found}, {"notes", notes}}},
                    {"exit_code", exit_code}});
    } else {
        std::cout << "check: " << names.size() << (names.size() == 1 ? " file, " : " files, ") << records << " records, "
                  << found << (found == 1 ? " problem" : " problems");
        if (notes != 0) std::cout << ", " << notes << (notes == 1 ? " note" : " notes");
        std::cout << '\n';
    }
    if (unreadable) std::cerr << "vpdctl: check: a file cannot be read\n";
    std::error_code ec;
    if (given.empty() && !std::filesystem::exists(dir / "ubnvpd.dat", ec)) {
        std::cerr << "vpdctl: " << no_store(dir).what() << '\n';
        return kExitNoStore;
    }
    return exit_code;
}

void add_check(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "check", "verify store files offline, without changing them (default: ubnvpd.dat, "
                 "ubnvpdf.dat, ubnvpdc.dat, ubnvpdp.dat of the store); exit 1 when a problem is "
                 "found, 3 when a file cannot be read");
    auto names = std::make_shared<std::vector<std::string>>();
    cmd->add_option("FILE", *names,
                    "files to check: a bare name is a file of the store directory; ubnvpdc.dat "
                    "and ubnvpdp.dat are checked as configuration and profile, any other as a VPD file");
    cmd->callback([&ctx, names] { ctx.offline = [&ctx, names] { return run_check(ctx, *names); }; });
}

FamilyRegistrar registrar{add_check, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
