// import FILE: reads the JSON form of 'export' back into the store named by
// --dir or XDFC_DIR, under the console's lock.  A directory without a store
// gets a new one whose files hold exactly the exported bytes (the reserve
// copy ubnvpdf.dat equal to ubnvpd.dat).  An existing store is merged by
// location: the n-th imported record of a location replaces the n-th
// record of that location that is not marked DELETED, or is appended; the
// configuration and profile are replaced.  Every record is checked before
// any file is touched.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <fstream>
#include <iostream>
#include <map>

#include "export_format.h"
#include "offline.h"
#include "store_io.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kMaxRecords = 65535;

// What the export holds, as bytes.
struct Imported {
    std::optional<Bytes> config, profile;
    std::vector<Bytes> records;
    Bytes trailing;
};

struct Outcome {
    bool created = false;
    std::size_t added = 0, changed = 0, unchanged = 0, skipped = 0;
    std::string config = "absent", profile = "absent";
    bool trailing_ignored = false;
};

// Parses the export; each record of vpd.records becomes its bytes as soon
// as it is parsed and leaves the document, so that memory follows the
// records' bytes, not the size of the JSON.
json parse_file(const std::string &file, std::vector<Bytes> &records) {
    std::string keys[3];  // the key being read at depth 1 and 2
    json::parser_callback_t take_record = [&](int depth, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::key && depth < 3) keys[depth] = parsed.get<std::string>();
        if (event != json::parse_event_t::object_end || depth != 3 || keys[1] != "vpd" || keys[2] != "records")
            return true;
        if (records.size() == kMaxRecords) throw usage_error("the export holds more than 65535 records");
        try {
            records.push_back(vpd_record_bytes(parsed));
        } catch (const std::invalid_argument &e) {
            throw usage_error("record " + std::to_string(records.size()) + ": " + e.what());
        }
        return false;
    };
    try {
        if (file == "-") return json::parse(std::cin, take_record);
        std::ifstream in(file, std::ios::binary);
        if (!in) throw file_error("cannot read " + file + ": " + std::strerror(errno), errno);
        return json::parse(in, take_record);
    } catch (const json::parse_error &e) {
        throw usage_error(file + " is not JSON: " + e.what());
    }
}

Imported imported_of(const std::string &file, const json &doc, std::vector<Bytes> records);

std::optional<Bytes> single(const json &doc, const char *key, Bytes (*bytes)(const json &)) {
    if (!doc.contains(key) || doc[key].is_null()) return std::nullopt;
    try {
        return bytes(doc[key]);
    } catch (const std::exception &e) {
        throw usage_error(std::string(key) + ": " + e.what());
    }
}

Imported read_export(const std::string &file) {
    try {
        std::vector<Bytes> records;
        json doc = parse_file(file, records);
        return imported_of(file, doc, std::move(records));
    } catch (const json::exception &e) {
        throw usage_error(file + " is not the JSON form of 'vpdctl export': " + e.what());
    }
}

Imported imported_of(const std::string &file, const json &doc, std::vector<Bytes> records) {
    if (!doc.is_object() || doc.value("schema", "") != "vpdctl/1" || doc.value("type", "") != "export")
        throw usage_error(file + " is not the JSON form of 'vpdctl export'");
    if (doc.value("sanitized", false))
        throw usage_error(file + " is a sanitized export: its serial numbers and profile are masked");
    Imported in;
    in.config = single(doc, "config", config_bytes);
    in.profile = single(doc, "profile", profile_bytes);
    const json &vpd = doc.value("vpd", json::object());
    if (!vpd.value("records", json::array()).empty()) throw usage_error("vpd.records is not a list of records");
    in.records = std::move(records);
    if (vpd.contains("trailing") && !vpd["trailing"].is_null()) {
        if (!vpd["trailing"].is_string()) throw usage_error("vpd.trailing is not hexadecimal");
        try {
            in.trailing = bytes_of_hex(vpd["trailing"].get<std::string>(), "vpd.trailing");
        } catch (const std::invalid_argument &e) {
            throw usage_error(e.what());
        }
    }
    return in;
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string location_key(const uint8_t *record) {
    return upper(field_text(reinterpret_cast<const char *>(record), 26));
}

bool marked_deleted(const uint8_t *record) {
    return upper(field_text(reinterpret_cast<const char *>(record) + 26, 13)) == "DELETED";
}

Bytes joined(const std::vector<Bytes> &records, const Bytes &trailing) {
    Bytes out;
    out.reserve(records.size() * kVpdRecordBytes + trailing.size());
    for (const Bytes &r : records) out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), trailing.begin(), trailing.end());
    return out;
}

void create_store(const fs::path &dir, const Imported &in, Outcome &out) {
    std::vector<std::string> written;
    try {
        Bytes vpd = joined(in.records, in.trailing);
        for (auto [name, bytes] : {std::pair<const char *, const std::optional<Bytes> *>{"ubnvpdc.dat", &in.config},
                                   {"ubnvpdp.dat", &in.profile}}) {
            if (!*bytes) continue;
            replace_file(dir, name, **bytes);
            written.push_back(name);
        }
        replace_file(dir, "ubnvpdf.dat", vpd);
        written.push_back("ubnvpdf.dat");
        replace_file(dir, "ubnvpd.dat", vpd);
    } catch (const StoreError &) {
        std::error_code ec;
        for (const std::string &name : written) fs::remove(dir / name, ec);
        throw;
    }
    out.created = true;
    out.added = in.records.size();
    out.config = in.config ? "added" : "absent";
    out.profile = in.profile ? "added" : "absent";
}

// What the export's configuration or profile does to its file: "absent"
// (the export has none), "unchanged", "changed" or "added".
std::string single_change(const fs::path &dir, const char *name, const std::optional<Bytes> &given) {
    if (!given) return "absent";
    Bytes now;
    std::string error;
    bool present = read_bytes(dir / name, now, error);
    if (present && now == *given) return "unchanged";
    return present ? "changed" : "added";
}

bool writes(const std::string &state) { return state == "changed" || state == "added"; }

void merge_records(Bytes &file, const Imported &in, Outcome &out) {
    std::map<std::string, std::vector<std::size_t>> at;  // location -> records not marked DELETED
    for (std::size_t i = 0; i * kVpdRecordBytes < file.size(); ++i) {
        const uint8_t *rec = file.data() + i * kVpdRecordBytes;
        if (!marked_deleted(rec)) at[location_key(rec)].push_back(i);
    }
    std::map<std::string, std::size_t> seen;
    for (const Bytes &r : in.records) {
        if (marked_deleted(r.data())) {
            ++out.skipped;
            continue;
        }
        std::string key = location_key(r.data());
        std::size_t nth = seen[key]++;
        const std::vector<std::size_t> &list = at[key];
        if (nth >= list.size()) {
            file.insert(file.end(), r.begin(), r.end());
            ++out.added;
            continue;
        }
        auto pos = file.begin() + static_cast<std::ptrdiff_t>(list[nth] * kVpdRecordBytes);
        if (std::equal(r.begin(), r.end(), pos)) {
            ++out.unchanged;
            continue;
        }
        std::copy(r.begin(), r.end(), pos);
        ++out.changed;
    }
}

// A merge worked out before any file is touched: the new ubnvpd.dat and
// what it does.
struct Merge {
    Bytes before, after;
    Outcome out;
    bool operator==(const Merge &other) const {
        return before == other.before && after == other.after && out.config == other.out.config &&
               out.profile == other.out.profile;
    }
};

Merge plan_merge(const fs::path &dir, const Imported &in) {
    if (read_intent(dir).present)
        throw file_error("ubnvpdj.dat, the intent record of a rebuild, is present: run 'vpdctl repair' first");
    Merge m;
    std::string error;
    if (!read_bytes(dir / "ubnvpd.dat", m.before, error)) throw file_error("cannot read ubnvpd.dat: " + error);
    if (m.before.size() % kVpdRecordBytes != 0)
        throw file_error("ubnvpd.dat holds a partial record: run 'vpdctl repair' first");
    m.after = m.before;
    merge_records(m.after, in, m.out);
    if (m.after.size() / kVpdRecordBytes > kMaxRecords)
        throw file_error("ubnvpd.dat would hold " + std::to_string(m.after.size() / kVpdRecordBytes) +
                         " records; a VPD file holds at most 65535; nothing was imported");
    m.out.trailing_ignored = !in.trailing.empty();
    m.out.config = single_change(dir, "ubnvpdc.dat", in.config);
    m.out.profile = single_change(dir, "ubnvpdp.dat", in.profile);
    return m;
}

void write_merge(const fs::path &dir, const Imported &in, const Merge &m) {
    if (writes(m.out.config)) replace_file(dir, "ubnvpdc.dat", *in.config);
    if (writes(m.out.profile)) replace_file(dir, "ubnvpdp.dat", *in.profile);
    if (m.after != m.before) replace_file(dir, "ubnvpd.dat", m.after);
}

// A directory without ubnvpd.dat must hold none of the store's files.
void refuse_half_store(const fs::path &dir) {
    std::error_code ec;
    for (const std::string &name : {std::string("ubnvpdc.dat"), std::string("ubnvpdp.dat"),
                                    std::string("ubnvpdf.dat"), std::string(kTempFile), std::string(kIntentFile)})
        if (fs::exists(dir / name, ec))
            throw usage_error(dir.string() + " holds " + name +
                             " but no ubnvpd.dat: neither a store to merge into nor a place for a new one "
                             "('vpdctl repair' or 'vpdctl restore' mend a store)");
}

// The outcome in words, to `out` (standard output, or standard error for
// the preview of the question).
void print_outcome_text(std::ostream &os, const fs::path &dir, const Imported &in, const Outcome &out,
                        bool dry_run) {
    os << "import: " << (out.created ? "new store in " : dry_run ? "would merge into " : "merged into ")
       << dir.string() << ": " << in.records.size() << " records: " << out.added << " added, " << out.changed
       << " changed, " << out.unchanged << " unchanged";
    if (out.skipped > 0) os << ", " << out.skipped << " marked DELETED skipped";
    os << "; configuration " << out.config << ", profile " << out.profile << '\n';
    if (out.trailing_ignored) os << "  the bytes after the export's last whole record were not merged\n";
    if (!dry_run && !out.created && (out.added > 0 || out.changed > 0))
        os << "  the reserve copy ubnvpdf.dat was left as it was ('vpdctl reserve' refreshes it)\n";
    if (dry_run) os << "dry run: nothing was changed\n";
}

void print_outcome(const Context &ctx, const fs::path &dir, const Imported &in, const Outcome &out, int exit_code,
                   bool dry_run = false) {
    if (ctx.options.quiet) return;
    if (!ctx.options.json) {
        print_outcome_text(std::cout, dir, in, out, dry_run);
        return;
    }
    json doc = {{"schema", "vpdctl/1"},
                {"store", dir.string()},
                {"created", out.created},
                {"records", {{"imported", in.records.size()}, {"added", out.added}, {"changed", out.changed},
                             {"unchanged", out.unchanged}, {"skipped_deleted", out.skipped}}},
                {"config", out.config},
                {"profile", out.profile},
                {"trailing_ignored", out.trailing_ignored},
                {"exit_code", exit_code}};
    if (dry_run) doc["dry_run"] = true;
    print_json(doc);
}

bool changes_anything(const Outcome &out) {
    return out.created || out.added > 0 || out.changed > 0 || writes(out.config) || writes(out.profile);
}

// A new store needs the configuration and the profile, which the library
// never creates.
void refuse_incomplete_store(const Imported &in) {
    for (auto [what, given] : {std::pair<const char *, bool>{"configuration (config)", in.config.has_value()},
                               {"profile", in.profile.has_value()}})
        if (!given)
            throw usage_error(std::string("the export holds no ") + what +
                              ": a new store needs it (import into a store that has one)");
}

Outcome planned_creation(const Imported &in) {
    Outcome out;
    out.created = true;
    out.added = in.records.size();
    out.config = "added";
    out.profile = "added";
    return out;
}

// The store as it was shown before the question, or what changed since.
bool unchanged_since(const Merge &shown, const Merge &now) {
    if (shown == now) return true;
    std::cerr << "vpdctl: import: the store changed after what would change was shown; nothing was imported:";
    if (shown.before != now.before)
        std::cerr << " ubnvpd.dat held " << shown.before.size() / kVpdRecordBytes << " records, now "
                  << now.before.size() / kVpdRecordBytes << (shown.before.size() == now.before.size() ? " of other bytes" : "")
                  << ";";
    if (shown.out.config != now.out.config) std::cerr << " the configuration would be " << now.out.config << ";";
    if (shown.out.profile != now.out.profile) std::cerr << " the profile would be " << now.out.profile << ";";
    std::cerr << " run the command again\n";
    return false;
}

int run_merge(Context &ctx, const fs::path &dir, const Imported &in) {
    Merge shown = plan_merge(dir, in);
    int exit_code = changes_anything(shown.out) ? kExitOk : kExitNonFatal;
    if (ctx.guard.dry_run) {
        print_outcome(ctx, dir, in, shown.out, exit_code, true);
        return exit_code;
    }
    if (exit_code == kExitOk &&
        !operator_consents(ctx, "this merges the export into the store " + dir.string(), "import it?",
                           [&](std::ostream &os) { print_outcome_text(os, dir, in, shown.out, true); }, exit_code))
        return exit_code;
    {
        StoreLock lock(ctx.options);
        Merge now = plan_merge(dir, in);
        if (!unchanged_since(shown, now)) return kExitHard;
        write_merge(dir, in, now);
    }
    print_outcome(ctx, dir, in, shown.out, exit_code);
    return exit_code;
}

int run_import(Context &ctx, const std::string &file) {
    fs::path dir = named_store(ctx.options);
    Imported in = read_export(file);
    std::error_code ec;
    if (fs::exists(dir / "ubnvpd.dat", ec)) return run_merge(ctx, dir, in);
    refuse_incomplete_store(in);
    if (ctx.guard.dry_run) {
        refuse_half_store(dir);
        print_outcome(ctx, dir, in, planned_creation(in), kExitOk, true);
        return kExitOk;
    }
    fs::create_directories(dir, ec);
    if (ec) throw file_error("cannot make " + dir.string() + ": " + ec.message(), ec.value());
    Outcome out;
    {
        StoreLock lock(ctx.options);
        if (fs::exists(dir / "ubnvpd.dat", ec))
            throw file_error("ubnvpd.dat appeared in " + dir.string() + " meanwhile; nothing was imported: run "
                             "the command again");
        refuse_half_store(dir);
        create_store(dir, in, out);
    }
    print_outcome(ctx, dir, in, out, kExitOk);
    return kExitOk;
}

void add_import(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "import", "read the JSON form of 'export' into the store named by --dir: a new store in a "
                  "directory without one, else merged by location; exit 1 when nothing changed");
    auto file = std::make_shared<std::string>();
    cmd->add_option("FILE", *file, "the export (- for standard input)")->required();
    add_guard_options(cmd, ctx);
    on_offline(cmd, ctx, [&ctx, file] { return run_import(ctx, *file); });
}

FamilyRegistrar registrar{add_import, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
