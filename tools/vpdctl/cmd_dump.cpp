// dump FILE: every record of a VPD file (the store's or a DEFAULT file), read
// by the library's record reader (xvpd_store_each_record), and the bytes
// after the last whole record.  The records are read from the file as they
// are printed, never held all at once.
#include <cstring>
#include <iostream>

#include "offline.h"
#include "xvpd_store.h"
#include "record_output.h"

namespace vpdctl {
namespace {

// A first reading of the file: its whole records, the first of them that
// does not end as a VPD record does, and the bytes after the last one.
struct Scan {
    uint64_t count = 0;
    int64_t bad_end = -1;
    XVPD_STORE_TAIL tail{};
    uint64_t size() const { return tail.offset + tail.length; }
};

int scan_record(uint32_t index, const XVPD_VPD_RECORD *record, void *context) {
    auto *scan = static_cast<Scan *>(context);
    ++scan->count;
    if (scan->bad_end < 0 && std::memcmp(record->line_end, XVPD_LINE_END, sizeof record->line_end) != 0)
        scan->bad_end = index;
    return 0;
}

nlohmann::json trailing_json(const XVPD_STORE_TAIL &tail) {
    if (tail.length == 0) return nullptr;
    return {{"offset", tail.offset}, {"length", tail.length}, {"bytes", hex_of(tail.bytes, tail.length)}};
}

void print_table(const std::string &name, uint64_t size, uint64_t count, const RowSource &rows,
                 const nlohmann::json &trailing) {
    std::cout << printable(name) << ": " << count << (count == 1 ? " record, " : " records, ") << size
              << " bytes\n";
    if (count > 0) write_rows(std::cout, rows, Format::Table);
    if (!trailing.is_null())
        std::cout << "  partial record: " << trailing["length"].get<std::size_t>() << " bytes at offset "
                  << trailing["offset"].get<std::size_t>() << ": " << trailing["bytes"].get<std::string>() << '\n';
}

// Why a file is no VPD file: a VPD file is empty, or holds whole records
// that each end with carriage return and line feed (after them at most a
// partial record).  Empty when it may be a VPD file.
std::string not_vpd_file(const Scan &scan) {
    if (scan.size() == 0) return "";
    if (scan.count == 0)
        return "it is " + std::to_string(scan.size()) + " bytes, less than one " + std::to_string(kVpdRecordBytes) +
               "-byte record";
    if (scan.bad_end >= 0)
        return "record " + std::to_string(scan.bad_end) + " (offset " +
               std::to_string(static_cast<uint64_t>(scan.bad_end) * kVpdRecordBytes) +
               ") does not end with carriage return and line feed, as every VPD record does";
    return "";
}

int run_dump(const Context &ctx, const std::string &name, bool force) {
    std::filesystem::path path = store_file(ctx.options, name);
    if (kind_of(path) != FileKind::Vpd) {
        std::cerr << "vpdctl: dump: " << name << " is not a VPD file (see 'config' and 'profile')\n";
        return kExitUsage;
    }
    require_store_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
    Scan scan;
    std::string error = unreadable(path);
    if (error.empty() && xvpd_store_each_record(path.c_str(), scan_record, &scan, &scan.tail) != XVPD_STORE_OK)
        error = "read error";
    if (!error.empty()) {
        std::cerr << "vpdctl: dump: " << path.string() << ": " << error << '\n';
        return kExitHard;
    }
    if (std::string why = force ? "" : not_vpd_file(scan); !why.empty()) {
        std::cerr << "vpdctl: dump: " << printable(path.string()) << " is not a VPD file: " << why
                  << " (--force decodes it anyway)\n";
        return kExitUsage;
    }
    RowSource rows = rows_of_file(path.string());
    nlohmann::json trailing = trailing_json(scan.tail);
    const Options &o = ctx.options;
    if (o.quiet) return kExitOk;
    if (o.format == Format::Json && row_form().field_name.empty()) {
        print_json_streamed(std::cout,
                            {{"schema", "vpdctl/1"}, {"file", name}, {"path", path.string()}, {"size", scan.size()},
                             {"count", scan.count}, {"records", std::string(kStreamedRows) + "0"},
                             {"trailing", trailing}, {"exit_code", kExitOk}},
                            {rows});
    } else if (o.format != Format::Table || !row_form().field_name.empty()) {
        write_rows(std::cout, rows, o.format);
    } else {
        print_table(name, scan.size(), scan.count, rows, trailing);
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

FamilyRegistrar dump_registrar{add_dump, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
