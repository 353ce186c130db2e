// dump FILE: every record of a VPD file (the store's or a DEFAULT file), read
// directly, and the bytes after the last whole record.  The records are read
// from the file as they are printed, never held all at once.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "offline.h"
#include "record_output.h"

namespace vpdctl {
namespace {

nlohmann::json trailing_json(const std::filesystem::path &path, std::uintmax_t size) {
    std::size_t extra = size % kVpdRecordBytes;
    if (extra == 0) return nullptr;
    std::uintmax_t at = size - extra;
    std::ifstream in(path, std::ios::binary);
    std::string bytes(extra, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(bytes.data(), static_cast<std::streamsize>(extra));
    return {{"offset", at}, {"length", extra}, {"bytes", hex_of(bytes.data(), extra)}};
}

void print_table(const std::string &name, std::uintmax_t size, std::size_t count, const RowSource &rows,
                 const nlohmann::json &trailing) {
    std::cout << printable(name) << ": " << count << (count == 1 ? " record, " : " records, ") << size
              << " bytes\n";
    if (count > 0) write_rows(std::cout, rows, Format::Table);
    if (!trailing.is_null())
        std::cout << "  partial record: " << trailing["length"].get<std::size_t>() << " bytes at offset "
                  << trailing["offset"].get<std::size_t>() << ": " << trailing["bytes"].get<std::string>() << '\n';
}

// The size of a readable file, or a message.
bool readable_size(const std::filesystem::path &path, std::uintmax_t &size, std::string &error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = "is a directory";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    size = std::filesystem::file_size(path, ec);
    if (ec) error = ec.message();
    return !ec;
}

int run_dump(const Context &ctx, const std::string &name) {
    std::filesystem::path path = store_file(ctx.options, name);
    if (kind_of(path) != FileKind::Vpd) {
        std::cerr << "vpdctl: dump: " << name << " is not a VPD file (see 'config' and 'profile')\n";
        return kExitUsage;
    }
    std::uintmax_t size = 0;
    std::string error;
    if (!readable_size(path, size, error)) {
        std::cerr << "vpdctl: dump: " << path.string() << ": " << error << '\n';
        return kExitHard;
    }
    std::size_t count = size / kVpdRecordBytes;
    RowSource rows = rows_of_file(path.string(), count);
    nlohmann::json trailing = trailing_json(path, size);
    const Options &o = ctx.options;
    if (o.quiet) return kExitOk;
    if (o.format == Format::Json && row_form().field_name.empty()) {
        print_json_streamed(std::cout,
                            {{"schema", "vpdctl/1"}, {"file", name}, {"path", path.string()}, {"size", size},
                             {"count", count}, {"records", std::string(kStreamedRows) + "0"},
                             {"trailing", trailing}, {"exit_code", kExitOk}},
                            {rows});
    } else if (o.format != Format::Table || !row_form().field_name.empty()) {
        write_rows(std::cout, rows, o.format);
    } else {
        print_table(name, size, count, rows, trailing);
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
