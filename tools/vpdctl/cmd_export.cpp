// export [--format json|csv|ndjson] [--sanitize]: the whole store (VPD
// records, configuration, profile) written out.  The data files are copied
// under the console's lock into a scratch directory and written from there
// record by record, so the lock is held only for the copy and memory stays
// the same whatever the number of records.
#include <fstream>
#include <iostream>

#include "export_format.h"
#include "history_findings.h"
#include "offline.h"
#include "store_io.h"
#include "text.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

using nlohmann::json;

struct ExportArgs {
    Format format = Format::Json;
    bool sanitize = false;
    std::string as_of;  // --as-of: the store as it stood then, from its history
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

// The configuration or profile of the copy, or null when it has none.
json single_of(const fs::path &dir, int32_t id, bool sanitize) {
    std::vector<uint8_t> bytes(XVPD_PROFILE_FILE_BYTES * 2);
    uint32_t length = 0;
    std::string name = file_name(id);
    int32_t rc = xvpd_store_read_file((dir / name).c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), &length);
    if (rc == XVPD_STORE_E_IO && !fs::exists(dir / name)) return nullptr;
    if (rc != XVPD_STORE_OK) throw file_error("cannot read " + name);
    bytes.resize(length);
    return id == XVPD_FILE_CONFIG ? config_json(bytes, sanitize) : profile_json(bytes, sanitize);
}

// Feeds each whole record of the copied VPD file to `record` (the library
// reads it a piece at a time); returns the bytes after the last whole
// record.
std::string each_record(const fs::path &copy, const std::function<void(std::size_t, const uint8_t *)> &record) {
    XVPD_STORE_TAIL tail{};
    std::error_code ec;
    if (!fs::exists(copy / file_name(XVPD_FILE_VPD), ec) && !ec) return "";  // a store of 0 records
    auto visit = [](uint32_t index, const XVPD_VPD_RECORD *rec, void *context) {
        (*static_cast<const std::function<void(std::size_t, const uint8_t *)> *>(context))(
            index, reinterpret_cast<const uint8_t *>(rec));
        return 0;
    };
    if (xvpd_store_each_record((copy / file_name(XVPD_FILE_VPD)).c_str(), visit,
                               const_cast<std::function<void(std::size_t, const uint8_t *)> *>(&record),
                               &tail) != XVPD_STORE_OK)
        throw file_error("cannot read the copy of " + file_name(XVPD_FILE_VPD));
    return hex_of(tail.bytes, tail.length);
}

void csv_rows(std::ostream &out, const std::string &file, const std::string &record, const json &j) {
    for (const auto &[field, value] : fields_of(j))
        out << file << ',' << record << ',' << csv_cell(field) << ',' << csv_cell(value) << '\n';
}

std::size_t write_json(std::ostream &out, const fs::path &copy, const ExportArgs &args) {
    out << "{\n  \"schema\": \"vpdctl/1\",\n  \"type\": \"export\",\n  \"sanitized\": "
        << (args.sanitize ? "true" : "false") << ",\n  \"config\": "
        << nested(single_of(copy, XVPD_FILE_CONFIG, args.sanitize), 1) << ",\n  \"profile\": "
        << nested(single_of(copy, XVPD_FILE_PROFILE, args.sanitize), 1)
        << ",\n  \"vpd\": {\n    \"file\": \"" << file_name(XVPD_FILE_VPD) << "\",\n    \"records\": [";
    std::size_t count = 0;
    std::string trailing = each_record(copy, [&](std::size_t i, const uint8_t *rec) {
        out << (i == 0 ? "\n      " : ",\n      ") << nested(vpd_record_json(rec, args.sanitize), 3);
        count = i + 1;
    });
    out << (count == 0 ? "]" : "\n    ]") << ",\n    \"count\": " << count << ",\n    \"trailing\": "
        << (trailing.empty() ? "null" : "\"" + trailing + "\"") << "\n  },\n  \"exit_code\": 0\n}\n";
    return count;
}

std::size_t write_ndjson(std::ostream &out, const fs::path &copy, const ExportArgs &args) {
    for (int32_t id : {XVPD_FILE_CONFIG, XVPD_FILE_PROFILE}) {
        json j = single_of(copy, id, args.sanitize);
        if (j.is_null()) continue;
        j["file"] = file_name(id);
        if (args.sanitize) j["sanitized"] = true;  // so that import refuses it
        out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }
    std::size_t count = 0;
    std::string trailing = each_record(copy, [&](std::size_t i, const uint8_t *rec) {
        json j = vpd_record_json(rec, args.sanitize);
        j["file"] = file_name(XVPD_FILE_VPD);
        j["record"] = i;
        if (args.sanitize) j["sanitized"] = true;
        out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        count = i + 1;
    });
    if (!trailing.empty()) out << json{{"file", file_name(XVPD_FILE_VPD)}, {"trailing", trailing}}.dump() << '\n';
    return count;
}

std::size_t write_csv(std::ostream &out, const fs::path &copy, const ExportArgs &args) {
    out << "file,record,field,value\n";
    for (int32_t id : {XVPD_FILE_CONFIG, XVPD_FILE_PROFILE}) {
        json j = single_of(copy, id, args.sanitize);
        if (!j.is_null()) csv_rows(out, file_name(id), "", j);
    }
    std::size_t count = 0;
    std::string trailing = each_record(copy, [&](std::size_t i, const uint8_t *rec) {
        csv_rows(out, file_name(XVPD_FILE_VPD), std::to_string(i), vpd_record_json(rec, args.sanitize));
        count = i + 1;
    });
    if (!trailing.empty()) out << file_name(XVPD_FILE_VPD) << ",,trailing," << trailing << '\n';
    return count;
}

int run_export(const Context &ctx, ExportArgs args) {
    // The table form of an export is its JSON form.
    args.format = ctx.options.format == Format::Table ? Format::Json : ctx.options.format;
    fs::path store = store_dir(ctx.options, StoreUse::Keep);
    ScratchDir scratch;
    fs::path copy = scratch.path() / "store";
    Store from(ctx.options, store);
    if (!args.as_of.empty()) {
        write_store_as_of(ctx.options, args.as_of, "--as-of", copy);
    } else {
        // A scratch copy: not synced, no list (a store whose records were
        // all deleted is copied without its ubnvpd.dat).
        from.must([&](XVPD_STORE *s) { return xvpd_store_backup(s, copy.c_str(), XVPD_BACKUP_SCRATCH, nullptr, nullptr); });
    }
    if (xvpd_store_rebuild_interrupted(from.get()) != 0)
        std::cerr << "vpdctl: export: " << file_name(XVPD_FILE_INTENT) << " records an interrupted rebuild; "
                  << file_name(XVPD_FILE_VPD) << " may be half written ('vpdctl repair' shows what to do)\n";
    if (args.format == Format::Csv) write_csv(std::cout, copy, args);
    else if (args.format == Format::Ndjson) write_ndjson(std::cout, copy, args);
    else write_json(std::cout, copy, args);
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
    cmd->add_option("--as-of", args->as_of,
                    "the store as it stood at this time, from its change history (times as 'history --since' takes)");
    cmd->callback([&ctx, args] {
        ctx.offline = [&ctx, args] { return run_export(ctx, *args); };
        ctx.writes_data = true;  // -q quiets the messages, never the export itself
    });
}

FamilyRegistrar export_registrar{add_export, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
