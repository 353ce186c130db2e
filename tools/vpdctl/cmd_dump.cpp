// dump FILE: every record of a VPD file (the store's or a DEFAULT file), read
// directly, and the bytes after the last whole record.  The records are read
// from the file as they are printed, never held all at once.
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>

#include "offline.h"
#include "xvpd_store.h"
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

// Why a file is no VPD file: a VPD file is empty, or holds whole records
// that each end with carriage return and line feed (after them at most a
// partial record).  Read in pieces; empty when it may be a VPD file.
std::string not_vpd_file(const std::filesystem::path &path, std::uintmax_t size) {
    if (size == 0) return "";
    if (size < kVpdRecordBytes)
        return "it is " + std::to_string(size) + " bytes, less than one " + std::to_string(kVpdRecordBytes) +
               "-byte record";
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chunk(kVpdRecordBytes * 512);
    std::uintmax_t index = 0;
    for (std::uintmax_t left = size / kVpdRecordBytes; left > 0;) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uintmax_t>(left, 512));
        if (!in.read(chunk.data(), static_cast<std::streamsize>(take * kVpdRecordBytes))) return "it cannot be read";
        for (std::size_t i = 0; i < take; ++i, ++index) {
            const char *end = chunk.data() + (i + 1) * kVpdRecordBytes - 2;
            if (end[0] != XVPD_LINE_END[0] || end[1] != XVPD_LINE_END[1])
                return "record " + std::to_string(index) + " (offset " + std::to_string(index * kVpdRecordBytes) +
                       ") does not end with carriage return and line feed, as every VPD record does";
        }
        left -= take;
    }
    return "";
}

int run_dump(const Context &ctx, const std::string &name, bool force) {
    std::filesystem::path path = store_file(ctx.options, name);
    if (kind_of(path) != FileKind::Vpd) {
        std::cerr << "vpdctl: dump: " << name << " is not a VPD file (see 'config' and 'profile')\n";
        return kExitUsage;
    }
    require_store_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    std::uintmax_t size = 0;
    std::string error;
    if (!readable_size(path, size, error)) {
        std::cerr << "vpdctl: dump: " << path.string() << ": " << error << '\n';
        return kExitHard;
    }
    if (std::string why = force ? "" : not_vpd_file(path, size); !why.empty()) {
        std::cerr << "vpdctl: dump: " << printable(path.string()) << " is not a VPD file: " << why
                  << " (--force decodes it anyway)\n";
        return kExitUsage;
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
    auto force = std::make_shared<bool>(false);
    cmd->add_flag("--force", *force, "decode a file that does not look like a VPD file");
    cmd->callback([&ctx, name, force] { ctx.offline = [&ctx, name, force] { return run_dump(ctx, *name, *force); }; });
}

FamilyRegistrar registrar{add_dump, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
