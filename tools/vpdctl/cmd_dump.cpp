// dump FILE: every record of a VPD file (the store's or a DEFAULT file), read
// directly, and the bytes after the last whole record.
#include <iostream>

#include "offline.h"

namespace vpdctl {
namespace {

nlohmann::json trailing_json(const std::vector<uint8_t> &bytes) {
    std::size_t extra = bytes.size() % kVpdRecordBytes;
    if (extra == 0) return nullptr;
    std::size_t at = bytes.size() - extra;
    return {{"offset", at}, {"length", extra}, {"bytes", hex_of(bytes.data() + at, extra)}};
}

void print_table(const std::string &name, const std::vector<uint8_t> &bytes,
                 const std::vector<VpdView> &views, const nlohmann::json &trailing) {
    std::cout << printable(name) << ": " << views.size() << (views.size() == 1 ? " record, " : " records, ")
              << bytes.size() << " bytes\n";
    if (!views.empty()) std::cout << table_of(views);
    if (!trailing.is_null())
        std::cout << "  partial record: " << trailing["length"].get<std::size_t>() << " bytes at offset "
                  << trailing["offset"].get<std::size_t>() << ": " << trailing["bytes"].get<std::string>() << '\n';
}

int run_dump(const Context &ctx, const std::string &name) {
    std::filesystem::path path = store_file(ctx.options, name);
    if (kind_of(path) != FileKind::Vpd) {
        std::cerr << "vpdctl: dump: " << name << " is not a VPD file (see 'config' and 'profile')\n";
        return kExitUsage;
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!read_bytes(path, bytes, error)) {
        std::cerr << "vpdctl: dump: " << path.string() << ": " << error << '\n';
        return kExitHard;
    }
    std::vector<VpdView> views;
    nlohmann::json records = nlohmann::json::array();
    for (std::size_t at = 0; at + kVpdRecordBytes <= bytes.size(); at += kVpdRecordBytes) {
        views.push_back(view_of_record(bytes.data() + at));
        records.push_back(to_json(views.back()));
    }
    nlohmann::json trailing = trailing_json(bytes);
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"file", name},         {"path", path.string()},
                    {"size", bytes.size()}, {"count", views.size()}, {"records", records},
                    {"trailing", trailing}, {"exit_code", kExitOk}});
    } else {
        print_table(name, bytes, views, trailing);
    }
    return kExitOk;
}

void add_dump(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand("dump", "decode every record of a VPD file (read directly, not changed)");
    auto name = std::make_shared<std::string>();
    cmd->add_option("FILE", *name, "VPD file: a path, or a bare name in the store directory")->required();
    cmd->callback([&ctx, name] { ctx.offline = [&ctx, name] { return run_dump(ctx, *name); }; });
}

FamilyRegistrar registrar{add_dump, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
