// export [--format json|csv|ndjson] [--sanitize]: the whole store (VPD
// records, configuration, profile) written out.  The data files are copied
// under the console's lock into a scratch directory and written from there
// record by record, so the lock is held only for the copy and memory stays
// the same whatever the number of records.
#include <fstream>
#include <iostream>

#include "export_format.h"
#include "offline.h"
#include "store_io.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

using nlohmann::json;

struct ExportArgs {
    Format format = Format::Json;
    bool sanitize = false;
};

// A JSON value as it appears nested `depth` levels deep in the document.
std::string nested(const json &value, int depth) {
    std::string text = value.dump(2, ' ', false, json::error_handler_t::replace), out;
    std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
    return out;
}

// "ubnvpdc.dat" or "ubnvpdp.dat" of the copy, or null when it has none.
json single_of(const fs::path &dir, const std::string &name, bool sanitize) {
    std::vector<uint8_t> bytes;
    std::string error;
    std::error_code ec;
    if (!fs::exists(dir / name, ec)) return nullptr;
    if (!read_bytes(dir / name, bytes, error)) throw file_error("cannot read " + name + ": " + error);
    return name == "ubnvpdc.dat" ? config_json(bytes, sanitize) : profile_json(bytes, sanitize);
}

// Feeds each whole record of the copied "ubnvpd.dat" to `record`; returns
// the bytes after the last whole record.
std::string each_record(const fs::path &file, const std::function<void(std::size_t, const uint8_t *)> &record) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw file_error("cannot open the copy of ubnvpd.dat");
    uint8_t buffer[kVpdRecordBytes];
    std::size_t index = 0;
    for (;;) {
        in.read(reinterpret_cast<char *>(buffer), sizeof buffer);
        auto got = static_cast<std::size_t>(in.gcount());
        if (got < sizeof buffer) {
            if (in.bad()) throw file_error("cannot read the copy of ubnvpd.dat");
            return hex_of(buffer, got);
        }
        record(index++, buffer);
    }
}

std::string csv_cell(const std::string &value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

void csv_rows(std::ostream &out, const char *file, const std::string &record, const json &j) {
    for (const auto &[field, value] : fields_of(j))
        out << file << ',' << record << ',' << csv_cell(field) << ',' << csv_cell(value) << '\n';
}

std::size_t write_json(std::ostream &out, const fs::path &copy, const ExportArgs &args) {
    out << "{\n  \"schema\": \"vpdctl/1\",\n  \"type\": \"export\",\n  \"sanitized\": "
        << (args.sanitize ? "true" : "false") << ",\n  \"config\": "
        << nested(single_of(copy, "ubnvpdc.dat", args.sanitize), 1) << ",\n  \"profile\": "
        << nested(single_of(copy, "ubnvpdp.dat", args.sanitize), 1)
        << ",\n  \"vpd\": {\n    \"file\": \"ubnvpd.dat\",\n    \"records\": [";
    std::size_t count = 0;
    std::string trailing = each_record(copy / "ubnvpd.dat", [&](std::size_t i, const uint8_t *rec) {
        out << (i == 0 ? "\n      " : ",\n      ") << nested(vpd_record_json(rec, args.sanitize), 3);
        count = i + 1;
    });
    out << (count == 0 ? "]" : "\n    ]") << ",\n    \"count\": " << count << ",\n    \"trailing\": "
        << (trailing.empty() ? "null" : "\"" + trailing + "\"") << "\n  },\n  \"exit_code\": 0\n}\n";
    return count;
}

std::size_t write_ndjson(std::ostream &out, const fs::path &copy, const ExportArgs &args) {
    for (const char *name : {"ubnvpdc.dat", "ubnvpdp.dat"}) {
        json j = single_of(copy, name, args.sanitize);
        if (j.is_null()) continue;
        j["file"] = name;
        out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
    std::size_t count = 0;
    std::string trailing = each_record(copy / "ubnvpd.dat", [&](std::size_t i, const uint8_t *rec) {
        json j = vpd_record_json(rec, args.sanitize);
        j["file"] = "ubnvpd.dat";
        j["record"] = i;
        out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        count = i + 1;
    });
    if (!trailing.empty()) out << json{{"file", "ubnvpd.dat"}, {"trailing", trailing}}.dump() << '\n';
    return count;
}

std::size_t write_csv(std::ostream &out, const fs::path &copy, const ExportArgs &args) {
    out << "file,record,field,value\n";
    for (const char *name : {"ubnvpdc.dat", "ubnvpdp.dat"}) {
        json j = single_of(copy, name, args.sanitize);
        if (!j.is_null()) csv_rows(out, name, "", j);
    }
    std::size_t count = 0;
    std::string trailing = each_record(copy / "ubnvpd.dat", [&](std::size_t i, const uint8_t *rec) {
        csv_rows(out, "ubnvpd.dat", std::to_string(i), vpd_record_json(rec, args.sanitize));
        count = i + 1;
    });
    if (!trailing.empty()) out << "ubnvpd.dat,,trailing," << trailing << '\n';
    return count;
}

int run_export(const Context &ctx, ExportArgs args) {
    // The table form of an export is its JSON form.
    args.format = ctx.options.format == Format::Table ? Format::Json : ctx.options.format;
    fs::path store = store_dir(ctx.options, StoreUse::Keep);
    ScratchDir copy;
    copy_data_files(ctx.options, store, copy.path(), false);  // a scratch copy: not synced
    if (interrupted_rebuild(store))
        std::cerr << "vpdctl: export: ubnvpdj.dat records an interrupted rebuild; ubnvpd.dat may be half "
                     "written ('vpdctl repair' shows what to do)\n";
    if (args.format == Format::Csv) write_csv(std::cout, copy.path(), args);
    else if (args.format == Format::Ndjson) write_ndjson(std::cout, copy.path(), args);
    else write_json(std::cout, copy.path(), args);
    return kExitOk;
}

void add_export(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "export", "write the whole store (VPD records, configuration, profile), copied under the lock, as "
                  "JSON (default; 'import' reads it back), --format ndjson (one record a line) or --format csv "
                  "(file,record,field,value)");
    auto args = std::make_shared<ExportArgs>();
    cmd->add_flag("--sanitize", args->sanitize,
                  "mask serial numbers and the profile's texts (such an export cannot be imported)");
    on_offline(cmd, ctx, [&ctx, args] { return run_export(ctx, *args); });
}

FamilyRegistrar registrar{add_export, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
