// import FILE: reads the JSON form of 'export' back into the store named by
// --dir or XDFC_DIR, through the library's import (xvpd_store_import),
// under the console's lock.  A directory without a store gets a new one
// whose files hold exactly the exported bytes (the reserve copy equal to
// the VPD file).  An existing store is merged by location: the n-th
// imported record of a location replaces the n-th record of that location
// that is not marked deleted, or is appended; the configuration and profile
// are replaced.  Every record is checked before any file is touched; what
// would change is shown and confirmed, and is what changes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <fstream>
#include <iostream>
#include <map>

#include "export_format.h"
#include "offline.h"
#include "store_diff.h"
#include "store_io.h"
#include "text.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

// What the export holds, as bytes.
struct Imported {
    std::optional<Bytes> config, profile;
    std::vector<XVPD_VPD_RECORD> records;
    Bytes trailing;
    std::optional<uint64_t> count;  // vpd.count, when the export gives one
};

struct Outcome {
    bool created = false;
    std::size_t added = 0, changed = 0, unchanged = 0, skipped = 0;
    std::string config = "absent", profile = "absent";
    bool trailing_ignored = false;
};

// A record of a line of the NDJSON form, in its place.
template <class Fault>
void take_line_record(json &j, std::vector<XVPD_VPD_RECORD> &records, const Fault &fault) {
    if (!j.contains("record") || !j["record"].is_number_unsigned() || j["record"].get<uint64_t>() != records.size())
        throw fault("is record " + (j.contains("record") ? j["record"].dump() : std::string("(none)")) +
                    " of ubnvpd.dat where record " + std::to_string(records.size()) + " comes next");
    if (records.size() == XVPD_MAX_RECORDS)
        throw fault("is more than the " + std::to_string(XVPD_MAX_RECORDS) + " records a VPD file holds");
    j.erase("record");
    try {
        Bytes bytes = vpd_record_bytes(j);
        XVPD_VPD_RECORD record;
        std::memcpy(&record, bytes.data(), sizeof record);
        records.push_back(record);
    } catch (const std::invalid_argument &e) {
        throw fault(std::string("record ") + std::to_string(records.size()) + ": " + e.what());
    }
}

// The input read a byte at a time, its first line given back first (it was
// read to tell the form), the lines counted so that a fault is told by its
// line.
class CountedInput : public std::streambuf {
public:
    CountedInput(std::string first, std::streambuf &rest) : first_(std::move(first)), rest_(rest) {}
    std::size_t line() const { return newlines_ + 1; }
protected:
    int underflow() override {
        if (at_ < first_.size()) return traits_type::to_int_type(first_[at_]);
        return rest_.sgetc();
    }
    int uflow() override {
        int c = at_ < first_.size() ? traits_type::to_int_type(first_[at_++]) : rest_.sbumpc();
        if (c == '\n') ++newlines_;
        return c;
    }
private:
    std::string first_;
    std::size_t at_ = 0, newlines_ = 0;
    std::streambuf &rest_;
};

// The line a JSON fault is on, in words.
StoreError not_json(const std::string &file, const CountedInput &in, const std::string &what) {
    return usage_error(file + ": line " + std::to_string(in.line()) + ": " + what);
}

// Parses the export; each record of vpd.records becomes its bytes as soon
// as it is parsed and leaves the document, so that memory follows the
// records' bytes, not the size of the JSON.
json parse_document(const std::string &file, CountedInput &input, std::vector<XVPD_VPD_RECORD> &records) {
    std::string keys[3];  // the key being read at depth 1 and 2
    json::parser_callback_t take_record = [&](int depth, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::key && depth < 3) keys[depth] = parsed.get<std::string>();
        if (event != json::parse_event_t::object_end || depth != 3 || keys[1] != "vpd" || keys[2] != "records")
            return true;
        if (records.size() == XVPD_MAX_RECORDS)
            throw usage_error("the export holds more than " + std::to_string(XVPD_MAX_RECORDS) + " records");
        try {
            Bytes bytes = vpd_record_bytes(parsed);
            XVPD_VPD_RECORD record;
            std::memcpy(&record, bytes.data(), sizeof record);
            records.push_back(record);
        } catch (const std::invalid_argument &e) {
            throw usage_error("record " + std::to_string(records.size()) + ": " + e.what());
        }
        return false;
    };
    std::istream in(&input);
    try {
        return json::parse(in, take_record);
    } catch (const json::parse_error &) {
        throw not_json(file, input, "is not JSON (the JSON form of an export is one document)");
    }
}

// The NDJSON form: one object a line, the configuration and the profile
// first ("file": ubnvpdc.dat, ubnvpdp.dat), then each record of ubnvpd.dat
// in order ("record": its index), then the bytes after the last one
// ("trailing").  Built into the JSON form's document, the records apart.
json parse_lines(const std::string &file, CountedInput &input, std::vector<XVPD_VPD_RECORD> &records) {
    json doc = {{"schema", "vpdctl/1"}, {"type", "export"}, {"vpd", json::object()}};
    std::istream in(&input);
    for (std::string line; std::getline(in, line);) {
        const std::size_t number = input.line() - 1;
        auto fault = [&](const std::string &what) {
            return usage_error(file + ": line " + std::to_string(number) + ": " + what);
        };
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            throw fault("is not a JSON object (the NDJSON form of an export holds one a line)");
        if (j.value("sanitized", false))
            throw fault("is of a sanitized export: its serial numbers and profile are masked");
        std::string name = j.contains("file") && j["file"].is_string() ? j["file"].get<std::string>() : "";
        j.erase("file");
        if (name == file_name(XVPD_FILE_CONFIG)) doc["config"] = j;
        else if (name == file_name(XVPD_FILE_PROFILE)) doc["profile"] = j;
        else if (name == file_name(XVPD_FILE_VPD) && j.contains("trailing")) doc["vpd"]["trailing"] = j["trailing"];
        else if (name == file_name(XVPD_FILE_VPD)) take_line_record(j, records, fault);
        else throw fault("names no file of the store (\"file\": ubnvpdc.dat, ubnvpdp.dat or ubnvpd.dat)");
    }
    return doc;
}

// The first line tells the form: a whole JSON object that names a file of
// the store is a line of the NDJSON form.
bool is_ndjson_line(const std::string &line) {
    json j = json::parse(line, nullptr, false);
    return !j.is_discarded() && j.is_object() && j.contains("file");
}

json parse_file(const std::string &file, std::vector<XVPD_VPD_RECORD> &records) {
    std::ifstream opened;
    if (file != "-") {
        require_readable(file, "import", false);
        opened.open(file, std::ios::binary);
        if (!opened) throw file_error("cannot read " + file + ": " + std::strerror(errno), errno);
    }
    std::istream &raw = file == "-" ? std::cin : opened;
    std::string first;
    std::getline(raw, first);
    bool lines = is_ndjson_line(first);
    if (!raw.eof()) first += '\n';
    CountedInput input(first, *raw.rdbuf());
    return lines ? parse_lines(file, input, records) : parse_document(file, input, records);
}

Imported imported_of(const std::string &file, const json &doc, std::vector<XVPD_VPD_RECORD> records);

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
        std::vector<XVPD_VPD_RECORD> records;
        json doc = parse_file(file, records);
        return imported_of(file, doc, std::move(records));
    } catch (const json::exception &) {
        throw usage_error(file + " is not an export of 'vpdctl export': a value is not of the kind an export "
                                 "gives it (text, number, list or object)");
    }
}

Imported imported_of(const std::string &file, const json &doc, std::vector<XVPD_VPD_RECORD> records) {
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
    if (vpd.contains("count") && !vpd["count"].is_null()) {
        if (!vpd["count"].is_number_unsigned()) throw usage_error("vpd.count is not a number of records");
        in.count = vpd["count"].get<uint64_t>();
    }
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

std::string state_word(int32_t state) {
    switch (state) {
    case XVPD_IMPORT_ADDED: return "added";
    case XVPD_IMPORT_CHANGED: return "changed";
    case XVPD_IMPORT_UNCHANGED: return "unchanged";
    default: return "absent";
    }
}

bool writes(const std::string &state) { return state == "changed" || state == "added"; }

XVPD_STORE_IMPORT import_of(const Imported &in) {
    XVPD_STORE_IMPORT im{};
    im.records = in.records.data();
    im.count = static_cast<uint32_t>(in.records.size());
    im.trailing = in.trailing.data();
    im.trailing_length = static_cast<uint32_t>(in.trailing.size());
    im.config = in.config ? in.config->data() : nullptr;
    im.config_length = in.config ? static_cast<uint32_t>(in.config->size()) : 0;
    im.profile = in.profile ? in.profile->data() : nullptr;
    im.profile_length = in.profile ? static_cast<uint32_t>(in.profile->size()) : 0;
    return im;
}

// What an import does or would do, and the VPD file it starts from.
struct Merge {
    Outcome out;
    uint64_t vpd_size = 0, vpd_hash = 0;
    bool vpd_present = false;
    bool operator==(const Merge &o) const {
        return vpd_present == o.vpd_present && vpd_size == o.vpd_size && vpd_hash == o.vpd_hash &&
               out.created == o.out.created && out.config == o.out.config && out.profile == o.out.profile &&
               out.added == o.out.added && out.changed == o.out.changed;
    }
};

int vpd_file_seen(const XVPD_STORE_FILE *f, void *context) {
    auto *m = static_cast<Merge *>(context);
    if (f->readable == 0 || std::string(f->name) != file_name(XVPD_FILE_VPD)) return 0;
    m->vpd_present = true;
    m->vpd_size = f->size;
    m->vpd_hash = f->hash;
    return 0;
}

// The import's failure: a bad record or a half store is a usage error, a
// store to repair first a hard one.
StoreError import_failure(const Store &store, int32_t result, const XVPD_STORE_IMPORTED &done) {
    if (result == XVPD_STORE_E_NO_STORE || (result == XVPD_STORE_E_REFUSED && done.bad_record >= 0))
        return usage_error(library_message(store.get()));
    return store.failure(result);
}

Merge run_import_call(const Store &store, const Imported &in, uint32_t flags) {
    Merge m;
    store.look([&](XVPD_STORE *s) { return xvpd_store_check(s, nullptr, vpd_file_seen, &m, nullptr); });
    XVPD_STORE_IMPORT im = import_of(in);
    XVPD_STORE_IMPORTED done{};
    const bool changes = (flags & XVPD_IMPORT_DRY_RUN) == 0;
    int32_t rc = store.run([&](XVPD_STORE *s) { return xvpd_store_import(s, &im, flags, &done); }, changes);
    if (rc != XVPD_STORE_OK) throw import_failure(store, rc, done);
    m.out.created = done.created != 0;
    m.out.added = done.added;
    m.out.changed = done.changed;
    m.out.unchanged = done.unchanged;
    m.out.skipped = done.skipped_deleted;
    m.out.config = state_word(done.config);
    m.out.profile = state_word(done.profile);
    m.out.trailing_ignored = done.trailing_ignored != 0;
    return m;
}

// The outcome in words, to `out` (standard output, or standard error for
// the preview of the question).
void print_outcome_text(std::ostream &os, const fs::path &dir, const Imported &in, const Outcome &out,
                        bool dry_run, const StoreDiff *diff = nullptr) {
    os << "import: " << (out.created ? "new store in " : dry_run ? "would merge into " : "merged into ")
       << dir.string() << ": " << in.records.size() << " records: " << out.added << " added, " << out.changed
       << " changed, " << out.unchanged << " unchanged";
    if (out.skipped > 0) os << ", " << out.skipped << " marked " XVPD_DELETED_MARK " skipped";
    os << "; configuration " << out.config << ", profile " << out.profile << '\n';
    if (out.trailing_ignored) os << "  the bytes after the export's last whole record were not merged\n";
    if (diff != nullptr) print_diff(os, *diff);
    if (!dry_run && !out.created && (out.added > 0 || out.changed > 0))
        os << "  the reserve copy " << file_name(XVPD_FILE_RESERVE)
           << " was left as it was ('vpdctl reserve' refreshes it)\n";
    if (dry_run) os << "dry run: nothing was changed\n";
}

void print_outcome(const Context &ctx, const fs::path &dir, const Imported &in, const Outcome &out, int exit_code,
                   bool dry_run = false, const StoreDiff *diff = nullptr) {
    if (ctx.options.quiet) return;
    if (!ctx.options.json) {
        print_outcome_text(std::cout, dir, in, out, dry_run, diff);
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
    if (diff != nullptr) doc["diff"] = diff_json(*diff);
    print_json(doc);
}

bool changes_anything(const Outcome &out) {
    return out.created || out.added > 0 || out.changed > 0 || writes(out.config) || writes(out.profile);
}

// ---- the checks of set, for every imported record, before the lock -------

// What is wrong with a record's text field for an alter, or "": set's rule
// for a value (check_field_value), the location and time stamp aside.
std::string text_fault(const char *field, std::size_t width, const char *name) {
    const void *nul = std::memchr(field, '\0', width);
    if (nul == nullptr)
        return std::string("its ") + name + " fills its " + std::to_string(width) +
               " bytes without the closing NUL (at most " + std::to_string(width - 1) + " bytes)";
    for (const char *c = field; c != nul; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F)
            return std::string("its ") + name + " holds a control byte; the fields are texts";
    if (std::strcmp(name, "fru_loc") == 0) return "";
    try {
        if (std::strcmp(name, "time_stamp") == 0) {
            if (nul != field) check_time_stamp(std::string(field, static_cast<const char *>(nul)), name);
            return "";
        }
        check_field_value(std::string(field, static_cast<const char *>(nul)), width, name);
    } catch (const CLI::ValidationError &e) {
        return std::string("its ") + e.what();
    }
    return "";
}

std::string location_fault(const XVPD_VPD_RECORD &r) {
    std::string location = field_text(r.fru_loc);
    if (location.empty()) return "its location is empty; the library's alter refuses it";
    if (location.find(' ') != std::string::npos)
        return "its location holds a blank; the library cuts a location at its first blank";
    for (char c : location)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "its location holds a control byte";
    return "";
}

// The first rule a record breaks, or "".  The rules of set's fields hold
// for a record merged into a store (`merged`); a new store takes the
// export's records byte for byte, as a restore does.
std::string record_fault(const XVPD_VPD_RECORD &r, bool merged) {
    std::string fault = location_fault(r);
    if (!merged || !fault.empty()) return fault;
#define VPDCTL_TEXT_FAULT_TEXT(name) \
    if (fault.empty()) fault = text_fault(r.name, sizeof r.name, #name);
#define VPDCTL_TEXT_FAULT_RAW(name)
#define VPDCTL_TEXT_FAULT(name, offset, width, kind) VPDCTL_TEXT_FAULT_##kind(name)
    XVPD_VPD_FIELDS(VPDCTL_TEXT_FAULT)
#undef VPDCTL_TEXT_FAULT
#undef VPDCTL_TEXT_FAULT_RAW
#undef VPDCTL_TEXT_FAULT_TEXT
    return fault;
}

[[noreturn]] void refuse_record(std::size_t index, const XVPD_VPD_RECORD &r, const std::string &rule) {
    throw usage_error("record " + std::to_string(index) + " (" + printable(field_text(r.fru_loc)) + "): " + rule +
                      "; nothing was imported");
}

// Every record by the rules of set (record_fault); the count the export
// gives; locations given twice (also ignoring case, records marked deleted
// aside), which the merge would take for the n-th record of a location,
// unless --force.
void refuse_unfit_records(const Imported &in, bool merged, bool force) {
    if (in.count && *in.count != in.records.size())
        throw usage_error("vpd.count says " + std::to_string(*in.count) + " records and the export gives " +
                          std::to_string(in.records.size()) + "; nothing was imported");
    std::map<std::string, std::size_t> seen;
    for (std::size_t i = 0; i < in.records.size(); ++i) {
        const XVPD_VPD_RECORD &r = in.records[i];
        if (std::string fault = record_fault(r, merged); !fault.empty()) refuse_record(i, r, fault);
        if (force || xvpd_store_record_deleted(&r) == 1) continue;
        auto [at, fresh] = seen.emplace(upper_case(field_text(r.fru_loc)), i);
        if (!fresh)
            refuse_record(i, r, "its location is given already by record " + std::to_string(at->second) + " (" +
                                    printable(field_text(in.records[at->second].fru_loc)) +
                                    "), letter case aside; give each location once, or --force to merge them "
                                    "as the n-th records of that location");
    }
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

// The store as it was shown before the question, or what changed since.
bool unchanged_since(const Merge &shown, const Merge &now) {
    if (shown == now) return true;
    std::cerr << "vpdctl: import: the store changed after what would change was shown; nothing was imported:";
    if (shown.vpd_size != now.vpd_size || shown.vpd_hash != now.vpd_hash)
        std::cerr << " " << file_name(XVPD_FILE_VPD) << " held " << shown.vpd_size / kVpdRecordBytes << " records, now "
                  << now.vpd_size / kVpdRecordBytes << (shown.vpd_size == now.vpd_size ? " of other bytes" : "") << ";";
    if (shown.out.config != now.out.config) std::cerr << " the configuration would be " << now.out.config << ";";
    if (shown.out.profile != now.out.profile) std::cerr << " the profile would be " << now.out.profile << ";";
    std::cerr << " run the command again\n";
    return false;
}

// What the import would make of the store, by the library's import made on
// a scratch copy of it: the locations and fields that change.
StoreDiff import_diff(const Context &ctx, const Store &store, const Imported &in, bool created) {
    ScratchDir scratch("vpdctl-preview");
    fs::path copy = scratch.path() / "store";
    if (created) fs::create_directory(copy);
    else
        store.look([&](XVPD_STORE *s) { return xvpd_store_backup(s, copy.c_str(), XVPD_BACKUP_SCRATCH, nullptr, nullptr); });
    Store trial(ctx.options, copy.string());
    run_import_call(trial, in, 0);
    return diff_stores(store.dir(), copy);
}

int run_import(Context &ctx, const std::string &file, bool force) {
    fs::path dir = named_store(ctx.options);
    Imported in = read_export(file);
    std::error_code ec;
    refuse_unfit_records(in, fs::exists(dir / file_name(XVPD_FILE_VPD), ec), force);
    Store store(ctx.options, dir.string());
    Merge shown = run_import_call(store, in, XVPD_IMPORT_DRY_RUN);
    if (shown.out.created) refuse_incomplete_store(in);
    int exit_code = changes_anything(shown.out) ? kExitOk : kExitNonFatal;
    if (ctx.guard.dry_run) {
        StoreDiff diff = import_diff(ctx, store, in, shown.out.created);
        print_outcome(ctx, dir, in, shown.out, exit_code, true, &diff);
        return exit_code;
    }
    if (!shown.out.created && exit_code == kExitOk &&
        !operator_consents(ctx, "this merges the export into the store " + dir.string(), "import it?",
                           [&](std::ostream &os) {
                               StoreDiff diff = import_diff(ctx, store, in, false);
                               print_outcome_text(os, dir, in, shown.out, true, &diff);
                           },
                           exit_code))
        return exit_code;
    if (!shown.out.created && exit_code != kExitOk) {
        print_outcome(ctx, dir, in, shown.out, exit_code);
        return exit_code;
    }
    Merge done;
    {
        StoreLock lock(store);
        Merge now = run_import_call(store, in, XVPD_IMPORT_DRY_RUN);
        if (shown.out.created && !now.out.created)
            throw file_error(file_name(XVPD_FILE_VPD) + " appeared in " + dir.string() +
                             " meanwhile; nothing was imported: run the command again");
        if (!unchanged_since(shown, now)) return kExitHard;
        done = run_import_call(store, in, 0);
    }
    print_outcome(ctx, dir, in, done.out, exit_code);
    return exit_code;
}

void add_import(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "import", "read an export of 'export', its JSON or NDJSON form, into the store named by --dir: a new "
                  "store in a directory without one, else merged by location; exit 1 when nothing changed");
    auto file = std::make_shared<std::string>();
    cmd->add_option("FILE", *file, "the export (- for standard input)")->required();
    auto force = std::make_shared<bool>(false);
    cmd->add_flag("--force", *force, "import a location given more than once (the n-th replaces the n-th stored)");
    add_guard_options(cmd, ctx);
    on_offline(cmd, ctx, [&ctx, file, force] { return run_import(ctx, *file, *force); });
}

FamilyRegistrar import_registrar{add_import, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
