// check [FILE...]: offline verification of store files, which stay unchanged.
// Exit 0 when every file is sound, 1 when problems were found, 3 when a file
// cannot be read.
#include <iostream>

#include "offline.h"
#include "store_io.h"

namespace vpdctl {
namespace {

struct FileResult {
    nlohmann::json summary;
    std::vector<Problem> problems;
    bool readable = true;
};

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

int run_check(const Context &ctx, const std::vector<std::string> &given) {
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
    if (given.empty()) {
        for (const Problem &p : store_findings(store_dir(ctx.options))) {
            problems.push_back(to_json(p));
            if (!ctx.options.json) std::cout << line_of(p) << '\n';
        }
    }
    int exit_code = unreadable ? kExitHard : problems.empty() ? kExitOk : kExitNonFatal;
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"},
                    {"files", files},
                    {"problems", problems},
                    {"summary", {{"files", names.size()}, {"records", records}, {"problems", problems.size()}}},
                    {"exit_code", exit_code}});
    } else {
        std::cout << "check: " << names.size() << (names.size() == 1 ? " file, " : " files, ") << records << " records, "
                  << problems.size() << (problems.size() == 1 ? " problem" : " problems") << '\n';
    }
    if (unreadable) std::cerr << "vpdctl: check: a file cannot be read\n";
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
