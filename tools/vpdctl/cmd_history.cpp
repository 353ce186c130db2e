// history [LOCATION...]: the store's change history, oldest first, as a
// table (time, process, command, location, what changed field by field) or
// in the other forms (--json with the whole records before and after,
// NDJSON, CSV); --enable and --disable create and remove it under the lock.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <map>
#include <sstream>

#include "export_format.h"
#include "history_time.h"
#include "offline.h"
#include "text.h"
#include "vpd_fields.h"
#include "xvpd_store.h"

namespace vpdctl {
namespace {

struct HistoryArgs {
    std::vector<std::string> locations;
    std::string since, until, command;
    bool enable = false, disable = false, yes = false;
    bool newest_first = false;
    uint64_t count = 0;                  // -n: at most this many, the newest
    uint64_t max_bytes = 0;
    int64_t since_us = 0, until_us = 0;  // --since and --until, read when the options are
};

// The library's commands that each of vpdctl's commands sends; a name not
// here is taken as the library's own (XVPD_ALTER or alter), or as the name
// a store operation gives its entries.
struct CommandFamily {
    const char *tool_name;
    std::vector<std::string> library_names;
};
const std::vector<CommandFamily> &command_families() {
    static const std::vector<CommandFamily> families = {
        // A first record added to a store whose records were all deleted is
        // put in place as ubnvpd.dat by the library's put_file.
        {"set", {"XVPD_ALTER", "XVPD_ALTER_NULL", "XVPD_ALTER_DEFAULT", "XVPD_STORE_PUT_FILE"}},
        {"rm", {"XVPD_DELETE", "XVPD_DELETE_ALL", "XVPD_DELETE_CCIN", "XVPD_DELETE_DEFAULT", "XVPD_DELETE_ALL_DEFAULT",
                "XVPD_DELETE_CCIN_DEFAULT"}},
        {"mv", {"XVPD_MOVE", "XVPD_MOVE_DEFAULT"}},
        {"stamp", {"XVPD_UPDATE_COMMON", "XVPD_FIX_COMMON", "XVPD_CLEANUP_VPD"}},
        {"config", {"XVPD_CONFIG_ALTER", "XVPD_CONFIG_ALTER_NULL"}},
        {"profile", {"XVPD_PROFILE_ALTER", "XVPD_PROFILE_ALTER_NULL", "XVPD_QUARVEN_ALTER"}},
        {"import", {"XVPD_STORE_IMPORT"}},
        {"restore", {"XVPD_STORE_RESTORE"}},
        {"repair", {"XVPD_STORE_REPAIR"}},
        {"init", {"XVPD_STORE_CREATE"}},
    };
    return families;
}

std::string without_library_prefix(const std::string &name) {
    std::string upper = upper_case(name);
    return upper.rfind("XVPD_", 0) == 0 ? upper.substr(5) : upper;
}

// Whether an entry is of the command asked for (any, when none is); a gap
// may hide a change of any command and always is.
bool of_command(const XVPD_HISTORY_ENTRY &e, const std::string &command) {
    if (command.empty() || e.kind == XVPD_HISTORY_GAP) return true;
    const std::string name = without_library_prefix(e.command_name);
    for (const CommandFamily &f : command_families()) {
        if (command != f.tool_name) continue;
        for (const std::string &n : f.library_names)
            if (without_library_prefix(n) == name) return true;
        return false;
    }
    return without_library_prefix(command) == name;
}

std::string time_text(int64_t us) { return history_time_text(us); }

const char *kind_word(const XVPD_HISTORY_ENTRY &e) {
    switch (e.kind) {
    case XVPD_HISTORY_RECORD:
        return e.before_length == 0 ? "add" : e.after_length == 0 ? "delete" : "change";
    case XVPD_HISTORY_REBUILD: return "rebuild";
    case XVPD_HISTORY_DROPPED: return "dropped";
    case XVPD_HISTORY_CONFIG: return "configuration";
    case XVPD_HISTORY_PROFILE: return "profile";
    case XVPD_HISTORY_GAP: return "gap";
    case XVPD_HISTORY_STAMPED: return "stamped";
    }
    return "unknown";
}

bool is_vpd(const XVPD_HISTORY_ENTRY &e) {
    return e.kind == XVPD_HISTORY_RECORD || e.kind == XVPD_HISTORY_DROPPED;
}

// The fields that differ, "name: old -> new", for a VPD record change.
std::string vpd_changes(const XVPD_HISTORY_ENTRY &e) {
    if (e.before_length != kVpdRecordBytes || e.after_length != kVpdRecordBytes) return "";
    nlohmann::json a = to_json(printable(view_of_record(e.before)));
    nlohmann::json b = to_json(printable(view_of_record(e.after)));
    std::string out;
    for (auto it = a.begin(); it != a.end(); ++it) {
        if (b[it.key()] == it.value()) continue;
        if (!out.empty()) out += "; ";
        out += it.key() + ": " + it.value().get<std::string>() + " -> " + b[it.key()].get<std::string>();
    }
    return out.empty() ? "no field changed" : out;
}

// The fields of a configuration or profile record, as export names them;
// null when the bytes are not such a record.
nlohmann::json single_fields(const XVPD_HISTORY_ENTRY &e, const uint8_t *bytes, uint16_t length) {
    if (length == 0 || (e.kind != XVPD_HISTORY_CONFIG && e.kind != XVPD_HISTORY_PROFILE)) return nullptr;
    try {
        const std::vector<uint8_t> record(bytes, bytes + length);
        return e.kind == XVPD_HISTORY_CONFIG ? config_json(record, false) : profile_json(record, false);
    } catch (const std::exception &) {
        return nullptr;
    }
}

// The fields that differ, "name: old -> new", for a configuration or
// profile change; null when the records cannot be read as such.
nlohmann::json single_changes(const XVPD_HISTORY_ENTRY &e) {
    const nlohmann::json a = single_fields(e, e.before, e.before_length);
    const nlohmann::json b = single_fields(e, e.after, e.after_length);
    if (a.is_null() || b.is_null()) return nullptr;
    std::map<std::string, std::string> after;
    for (const auto &[name, value] : fields_of(b)) after[name] = value;
    std::string out;
    for (const auto &[name, value] : fields_of(a)) {
        auto it = after.find(name);
        const std::string now = it != after.end() ? it->second : "";
        if (now == value) continue;
        if (!out.empty()) out += "; ";
        out += name + ": " + value + " -> " + now;
    }
    return out.empty() ? "no field changed" : out;
}

// What the records of a stamp's run held where the stamp writes, before it.
VpdView stamped_before(const XVPD_HISTORY_ENTRY &e) {
    uint8_t record[kVpdRecordBytes] = {};
    const std::size_t n = e.before_length < kVpdRecordBytes - XVPD_HISTORY_STAMPED_AT
                              ? e.before_length
                              : kVpdRecordBytes - XVPD_HISTORY_STAMPED_AT;
    std::memcpy(record + XVPD_HISTORY_STAMPED_AT, e.before, n);
    return printable(view_of_record(record));
}

std::string stamped_text(const XVPD_HISTORY_ENTRY &e) {
    const VpdView v = stamped_before(e);
    const std::string which = e.records_changed == 1 ? "1 record" : std::to_string(e.records_changed) + " records";
    return which + " from " + printable(std::string(e.location)) + " on held before: time_stamp " + v.time_stamp + ", machine_type " + v.machine_type + ", model " +
           v.model + ", serial_number " + v.serial_number;
}

std::string byte_changes(const XVPD_HISTORY_ENTRY &e) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < e.before_length && i < e.after_length; ++i) n += e.before[i] != e.after[i];
    return std::to_string(n) + " of " + std::to_string(e.after_length) + " bytes changed";
}

std::string what_changed(const XVPD_HISTORY_ENTRY &e) {
    switch (e.kind) {
    case XVPD_HISTORY_RECORD:
        if (e.before_length == 0) return "added: " + printable(view_of_record(e.after)).part_number;
        if (e.after_length == 0) return "deleted: " + printable(view_of_record(e.before)).part_number;
        return vpd_changes(e);
    case XVPD_HISTORY_DROPPED: return "dropped by the cleanup: " + printable(view_of_record(e.before)).part_number;
    case XVPD_HISTORY_REBUILD:
        return std::to_string(e.records_changed) + " records changed; stamped " + e.stamped_machine_type + " " +
               e.stamped_model + " " + e.stamped_serial_number + " " + e.stamped_time_stamp;
    case XVPD_HISTORY_CONFIG:
    case XVPD_HISTORY_PROFILE: {
        const nlohmann::json fields = single_changes(e);
        return fields.is_null() ? byte_changes(e) : fields.get<std::string>();
    }
    case XVPD_HISTORY_GAP: return std::to_string(e.records_changed) + " changes not recorded here";
    case XVPD_HISTORY_STAMPED: return stamped_text(e);
    }
    return "";
}

std::string process_text(const XVPD_HISTORY_ENTRY &e) {
    if (e.kind == XVPD_HISTORY_GAP) return "";
    return std::string(e.process) + "[" + std::to_string(e.pid) + "] uid " + std::to_string(e.uid);
}

nlohmann::json record_json(const XVPD_HISTORY_ENTRY &e, const uint8_t *bytes, uint16_t length) {
    if (length == 0) return nullptr;
    nlohmann::json j = {{"bytes", hex_of(bytes, length)}};
    if (is_vpd(e) && length == kVpdRecordBytes) j["fields"] = to_json(view_of_record(bytes));
    const nlohmann::json single = single_fields(e, bytes, length);
    if (!single.is_null()) j["fields"] = single;
    return j;
}

nlohmann::json entry_json(const XVPD_HISTORY_ENTRY &e) {
    nlohmann::json j = {{"sequence", e.sequence},   {"time", time_text(e.time_us)}, {"time_us", e.time_us},
                        {"kind", kind_word(e)},     {"pid", e.pid},                 {"uid", e.uid},
                        {"process", e.process},     {"command", e.command_name},    {"command_code", e.command},
                        {"file", e.file},           {"location", e.location},       {"what", what_changed(e)}};
    if (e.kind == XVPD_HISTORY_REBUILD || e.kind == XVPD_HISTORY_GAP || e.kind == XVPD_HISTORY_STAMPED)
        j["records_changed"] = e.records_changed;
    if (e.kind == XVPD_HISTORY_STAMPED) {
        const VpdView v = stamped_before(e);
        j["stamped_before"] = {{"time_stamp", v.time_stamp}, {"machine_type", v.machine_type}, {"model", v.model},
                               {"serial_number", v.serial_number}};
    }
    if (e.kind == XVPD_HISTORY_REBUILD)
        j["stamped"] = {{"time_stamp", e.stamped_time_stamp}, {"machine_type", e.stamped_machine_type},
                        {"model", e.stamped_model}, {"serial_number", e.stamped_serial_number}};
    j["before"] = record_json(e, e.before, e.before_length);
    j["after"] = record_json(e, e.after, e.after_length);
    return j;
}

// The location shown: the entry's, else the record's.
std::string location_text(const XVPD_HISTORY_ENTRY &e) {
    if (e.location[0] != '\0') return printable(std::string(e.location));
    return "";
}

// Why the history cannot be read, as the library's examination tells it.
int report_unreadable(const std::string &dir, const XVPD_HISTORY_HEALTH &h) {
    const std::string file = dir + "/" XVPD_HISTORY_FILE_NAME;
    const std::string error = h.system_error != 0 ? std::string(": ") + std::strerror(h.system_error) : "";
    switch (h.cause) {
    case XVPD_HISTORY_CAUSE_NOT_REGULAR:
        std::cerr << "vpdctl: history: " << file << " is not a regular file\n";
        return kExitHard;
    case XVPD_HISTORY_CAUSE_DAMAGED:
        std::cerr << "vpdctl: history: the header of " << file << " is damaged\n";
        return kExitHard;
    case XVPD_HISTORY_CAUSE_VERSION:
        std::cerr << "vpdctl: history: " << file << " is of a format version this library does not read\n";
        return kExitHard;
    default:
        std::cerr << "vpdctl: history: " << file << " cannot be read" << error << "\n";
        return exit_for_errno(h.system_error);
    }
}

int report_result(int32_t rc, const std::string &dir) {
    switch (rc) {
    case XVPD_HISTORY_OK: return kExitOk;
    case XVPD_HISTORY_ABSENT:
        std::cerr << "vpdctl: history: " << dir << " keeps no change history ('vpdctl history --enable' starts one)\n";
        return kExitNonFatal;
    case XVPD_HISTORY_LOCKED:
        std::cerr << "vpdctl: history: the store could not be locked\n";
        return kExitLocked;
    default: break;
    }
    XVPD_HISTORY_HEALTH h{};
    if (rc == XVPD_HISTORY_UNREADABLE || xvpd_store_history_examine(library_store(), &h) == XVPD_HISTORY_UNREADABLE) {
        if (rc == XVPD_HISTORY_UNREADABLE) xvpd_store_history_examine(library_store(), &h);
        return report_unreadable(dir, h);
    }
    XVPD_HISTORY_CALL call{};
    xvpd_history_last_call(&call);
    std::cerr << "vpdctl: history: " << dir << "/" XVPD_HISTORY_FILE_NAME " "
              << (call.failures != 0 ? std::string(call.what, strnlen(call.what, sizeof call.what))
                                     : "could not be read or written")
              << (call.system_error != 0 ? std::string(": ") + std::strerror(call.system_error) : "") << "\n";
    return exit_for_errno(call.system_error);
}

// Before a disable: the entries it would end, asked about at a terminal;
// elsewhere --yes is needed.  False when it is not to go on (`*exit_code`).
bool disable_allowed(const HistoryArgs &args, const std::string &dir, uint64_t *entries,
                     int *exit_code) {
    XVPD_HISTORY_INFO info{};
    const int32_t rc = xvpd_store_history_read(library_store(), nullptr, nullptr, nullptr, &info);
    *entries = rc == XVPD_HISTORY_OK ? info.entries : 0;
    if (args.yes || rc == XVPD_HISTORY_ABSENT) return true;
    const std::string what = "remove the change history " + dir + "/" XVPD_HISTORY_FILE_NAME +
                             (rc == XVPD_HISTORY_OK ? " and its " + std::to_string(*entries) + " entries" : "");
    if (!isatty(STDIN_FILENO)) {
        std::cerr << "vpdctl: history: --disable would " << what << "; give --yes to do it\n";
        *exit_code = kExitUsage;
        return false;
    }
    std::cerr << "vpdctl: history: " << what << "? [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    if (answer == "y" || answer == "Y" || answer == "yes") return true;
    std::cerr << "vpdctl: history: kept\n";
    *exit_code = kExitNonFatal;
    return false;
}

// --max-bytes alone: the bound of the existing history changed.
int set_history_bound(const Context &ctx, const HistoryArgs &args) {
    select_store(ctx.options, StoreUse::Change);
    const std::string dir = store_dir(ctx.options);
    const int32_t rc = xvpd_store_history_set_bound(library_store(), args.max_bytes);
    if (rc == XVPD_HISTORY_BAD_ARGUMENT) {
        std::cerr << "vpdctl: history: --max-bytes takes " << XVPD_HISTORY_MIN_BYTES << " to " << XVPD_HISTORY_MAX_BYTES
                  << "\n";
        return kExitUsage;
    }
    if (rc == XVPD_HISTORY_TOO_SMALL) {
        std::cerr << "vpdctl: history: " << dir << "/" XVPD_HISTORY_FILE_NAME " holds more than " << args.max_bytes
                  << " bytes: a bound below it would drop entries; nothing changed\n";
        return kExitUsage;
    }
    if (rc != XVPD_HISTORY_OK) return report_result(rc, dir);
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"dir", dir}, {"max_bytes", args.max_bytes}, {"exit_code", kExitOk}});
    } else if (!ctx.options.quiet) {
        std::cout << "history: " << dir << " bounded at " << args.max_bytes << " bytes\n";
    }
    return kExitOk;
}

int switch_history(const Context &ctx, const HistoryArgs &args) {
    select_store(ctx.options, StoreUse::Change);
    const std::string dir = store_dir(ctx.options);
    uint64_t ended = 0;
    int refused = kExitOk;
    if (args.disable && !disable_allowed(args, dir, &ended, &refused)) return refused;
    int32_t rc = args.enable ? xvpd_store_history_enable(library_store(), args.max_bytes) : xvpd_store_history_disable(library_store());
    if (rc == XVPD_HISTORY_BAD_ARGUMENT) {
        std::cerr << "vpdctl: history: --max-bytes takes " << XVPD_HISTORY_MIN_BYTES << " to " << XVPD_HISTORY_MAX_BYTES
                  << "\n";
        return kExitUsage;
    }
    if (rc == XVPD_HISTORY_ABSENT) {
        if (!ctx.options.quiet) std::cout << "history: " << dir << " kept no change history\n";
        return kExitOk;
    }
    if (rc != XVPD_HISTORY_OK) return report_result(rc, dir);
    if (ctx.options.json) {
        nlohmann::json doc = {{"schema", "vpdctl/1"}, {"dir", dir}, {"history", args.enable}, {"exit_code", kExitOk}};
        if (args.disable) doc["entries_ended"] = ended;
        print_json(doc);
    } else if (!ctx.options.quiet) {
        std::cout << "history: " << (args.enable ? "kept in " : "no longer kept in ") << dir;
        if (args.disable) std::cout << " (" << ended << (ended == 1 ? " entry" : " entries") << " ended)";
        std::cout << "\n";
    }
    return kExitOk;
}

void print_csv_head() {
    std::cout << "sequence,time,kind,process,pid,uid,command,file,location,what,before,after\n";
}

void print_csv_row(const XVPD_HISTORY_ENTRY &e) {
    std::cout << e.sequence << ',' << time_text(e.time_us) << ',' << kind_word(e) << ',' << csv_cell(e.process)
              << ',' << e.pid << ',' << e.uid << ',' << e.command_name << ',' << csv_cell(e.file) << ','
              << csv_cell(e.location) << ',' << csv_cell(what_changed(e)) << ',' << hex_of(e.before, e.before_length)
              << ',' << hex_of(e.after, e.after_length) << '\n';
}

void print_table_head(uint64_t count, const XVPD_HISTORY_INFO &info) {
    std::cout << "history complete since " << time_text(info.complete_since_us) << "; " << count
              << (count == 1 ? " entry" : " entries") << " shown\n";
}

void print_table_row(const XVPD_HISTORY_ENTRY &e) {
    std::cout << time_text(e.time_us) << "  " << process_text(e) << "  " << e.command_name << "  " << location_text(e)
              << "  " << kind_word(e) << ": " << what_changed(e) << '\n';
}

void print_ndjson_row(const XVPD_HISTORY_ENTRY &e) {
    std::cout << entry_json(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

nlohmann::json info_json(const XVPD_HISTORY_INFO &info) {
    return {{"created", time_text(info.created_us)},
            {"complete_since", time_text(info.complete_since_us)},
            {"max_bytes", info.max_bytes},
            {"file_bytes", info.file_bytes},
            {"entries", info.entries},
            {"dropped_entries", info.dropped_entries},
            {"missed_changes", info.missed_changes},
            {"torn_bytes", info.torn_bytes},
            {"damaged_entries", info.damaged_entries}};
}

// The JSON document is written around its entries, which are written one at
// a time where the string kEntriesMark stands, as one dump of the whole would
// print them: a history of 128 MiB would take gigabytes as one JSON value.
constexpr const char *kEntriesMark = "\x01entries";

struct JsonDocument {
    std::string head;  // up to the entries' array
    std::string tail;  // after it
};

JsonDocument json_document(const std::string &dir, const XVPD_HISTORY_INFO &info, uint64_t count, int exit_code) {
    const nlohmann::json doc = {{"schema", "vpdctl/1"}, {"dir", dir},           {"history", info_json(info)},
                                {"count", count},       {"entries", kEntriesMark}, {"exit_code", exit_code}};
    const std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string mark = nlohmann::json(kEntriesMark).dump();
    const std::size_t at = text.find(mark);
    return {text.substr(0, at), text.substr(at + mark.size())};
}

// One entry of the array, its lines indented to its place in the document.
void print_json_entry(const XVPD_HISTORY_ENTRY &e, bool first) {
    const std::string one = entry_json(e).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string text = first ? "[\n    " : ",\n    ";
    text.reserve(text.size() + one.size() + one.size() / 8);
    for (char ch : one) {
        text += ch;
        if (ch == '\n') text += "    ";
    }
    std::cout << text;
}

// ---- reading and printing ----------------------------------------------------
//
// The entries are printed as the reader hands them over; none is kept.  The
// CSV and NDJSON forms take one read.  The table's first line and the JSON
// document's count come before the entries, so these forms read the history
// twice: once to count the entries that match, once to print them.  Between
// the two another process may add entries at the end, or drop the oldest to
// keep the file's bound: the second read starts at the same first entry as
// the first read and prints as many entries as it counted, no more.  When
// its first entry is not the one counted (the oldest were dropped, the
// history was removed or made anew), nothing is printed yet and both reads
// are made again.

constexpr int kReadAttempts = 8;

// What the first read found: how many entries match, and the first of them.
// With -n, oldest first, the entries before the newest `limit` are skipped:
// the first read keeps the key of each to find the first shown.
struct EntryKey {
    uint64_t sequence;
    int64_t time_us;
    uint32_t kind;
    bool operator==(const EntryKey &) const = default;
};
EntryKey key_of(const XVPD_HISTORY_ENTRY &e) { return {e.sequence, e.time_us, e.kind}; }

struct Count {
    const HistoryArgs *args = nullptr;
    uint64_t matched = 0;
    std::vector<EntryKey> keys;  // of every entry matched (oldest first with -n only)
    uint64_t entries = 0;        // to show
    uint64_t skip = 0;           // matching entries before the first shown
    EntryKey first{};
};

int count_entry(const XVPD_HISTORY_ENTRY *e, void *context) {
    Count &c = *static_cast<Count *>(context);
    if (!of_command(*e, c.args->command)) return 0;
    if (c.matched++ == 0) c.first = key_of(*e);
    if (c.args->count != 0 && !c.args->newest_first) c.keys.push_back(key_of(*e));
    return c.args->count != 0 && c.args->newest_first && c.matched == c.args->count ? 1 : 0;
}

// After the first read: what the second shows.
void settle_count(Count &c) {
    c.entries = c.args->count != 0 && c.matched > c.args->count ? c.args->count : c.matched;
    if (c.args->count != 0 && !c.args->newest_first && c.matched > c.entries) {
        c.skip = c.matched - c.entries;
        c.first = c.keys[static_cast<std::size_t>(c.skip)];
    }
}

struct Printing {
    Format format = Format::Table;
    const HistoryArgs *args = nullptr;
    const Count *counted = nullptr;  // null: one read, the entries uncounted
    uint64_t skipped = 0;            // matching entries passed before the first shown
    const XVPD_HISTORY_INFO *info = nullptr;
    JsonDocument json;
    uint64_t printed = 0;
    std::exception_ptr failure;  // thrown while printing: raised again after the read
};

void print_head(const Printing &p) {
    switch (p.format) {
    case Format::Json: std::cout << p.json.head; break;
    case Format::Ndjson: break;
    case Format::Csv: print_csv_head(); break;
    case Format::Table: print_table_head(p.counted->entries, *p.info); break;
    }
}

void print_row(const Printing &p, const XVPD_HISTORY_ENTRY &e) {
    switch (p.format) {
    case Format::Json: print_json_entry(e, p.printed == 0); break;
    case Format::Ndjson: print_ndjson_row(e); break;
    case Format::Csv: print_csv_row(e); break;
    case Format::Table: print_table_row(e); break;
    }
}

// Called by the library: nothing thrown may pass through it.
int print_entry(const XVPD_HISTORY_ENTRY *e, void *context) {
    Printing &p = *static_cast<Printing *>(context);
    if (!of_command(*e, p.args->command)) return 0;
    if (p.counted != nullptr && p.skipped < p.counted->skip) {
        ++p.skipped;
        return 0;
    }
    try {
        if (p.printed == 0) {
            // Not the entry counted first: stop, nothing printed (see print_counted).
            if (p.counted != nullptr && !(key_of(*e) == p.counted->first)) return 1;
            print_head(p);
        }
        print_row(p, *e);
    } catch (...) {
        p.failure = std::current_exception();
        return 1;
    }
    ++p.printed;
    return p.counted != nullptr && p.printed == p.counted->entries ? 1 : 0;
}

int32_t read_printing(const XVPD_HISTORY_FILTER &filter, Printing &p, XVPD_HISTORY_INFO *info) {
    const int32_t rc = xvpd_store_history_read(library_store(), &filter, print_entry, &p, info);
    if (p.failure) std::rethrow_exception(p.failure);
    return rc;
}

// The head when no entry was printed, and the JSON document's end.
void print_end(const Printing &p) {
    if (p.printed == 0) print_head(p);
    if (p.format != Format::Json) return;
    std::cout << (p.printed == 0 ? "[]" : "\n  ]") << p.json.tail << '\n';
}

void report_left_out(const XVPD_HISTORY_INFO &info) {
    if (info.torn_bytes != 0)
        std::cerr << "vpdctl: history: " << info.torn_bytes << " bytes at the end are no whole entry (left out)\n";
    if (info.damaged_entries != 0)
        std::cerr << "vpdctl: history: " << info.damaged_entries << " damaged entries left out\n";
}

int read_failed(const Context &ctx, int32_t rc, const std::string &dir) {
    if (rc == XVPD_HISTORY_ABSENT && ctx.options.format == Format::Json) {
        // As for a history without a matching entry: one document, no entry.
        print_json({{"schema", "vpdctl/1"}, {"dir", dir}, {"history", nullptr}, {"count", 0},
                    {"entries", nlohmann::json::array()}, {"exit_code", kExitNonFatal}});
    }
    return report_result(rc, dir);
}

// CSV and NDJSON: the entries printed as they are read.
int print_as_read(const Context &ctx, const HistoryArgs &args, const XVPD_HISTORY_FILTER &filter,
                  const std::string &dir) {
    Printing p;
    p.format = ctx.options.format;
    p.args = &args;
    XVPD_HISTORY_INFO info{};
    const int32_t rc = read_printing(filter, p, &info);
    if (rc != XVPD_HISTORY_OK) return read_failed(ctx, rc, dir);
    print_end(p);
    report_left_out(info);
    return p.printed == 0 ? kExitNonFatal : kExitOk;
}

// The table and JSON, and every form with -n: the entries counted, then
// printed.
int print_counted(const Context &ctx, const HistoryArgs &args, const XVPD_HISTORY_FILTER &filter,
                  const std::string &dir) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        Count count;
        count.args = &args;
        XVPD_HISTORY_INFO info{};
        const int32_t rc = xvpd_store_history_read(library_store(), &filter, count_entry, &count, &info);
        if (rc != XVPD_HISTORY_OK) return read_failed(ctx, rc, dir);
        settle_count(count);
        const int exit_code = count.entries == 0 ? kExitNonFatal : kExitOk;
        Printing p;
        p.format = ctx.options.format;
        p.args = &args;
        p.counted = &count;
        p.info = &info;
        if (p.format == Format::Json) p.json = json_document(dir, info, count.entries, exit_code);
        if (count.entries != 0) {
            read_printing(filter, p, nullptr);
            if (p.printed == 0) continue;  // moved, removed, or not read: nothing printed yet
        }
        print_end(p);
        report_left_out(info);
        if (p.printed == count.entries) return exit_code;
        std::cerr << "vpdctl: history: " << dir << "/" XVPD_HISTORY_FILE_NAME " changed while it was read: "
                  << p.printed << " of " << count.entries << " entries shown\n";
        return kExitHard;
    }
    std::cerr << "vpdctl: history: " << dir << "/" XVPD_HISTORY_FILE_NAME " changed between its two reads "
              << kReadAttempts << " times over\n";
    return kExitHard;
}

int show_history(const Context &ctx, const HistoryArgs &args) {
    select_store(ctx.options);
    const std::string dir = store_dir(ctx.options);
    XVPD_HISTORY_FILTER filter{};
    std::vector<const char *> locations;
    for (const std::string &l : args.locations) locations.push_back(l.c_str());
    filter.locations = locations.data();
    filter.location_count = static_cast<uint32_t>(locations.size());
    if (!args.since.empty()) {
        filter.flags |= XVPD_HISTORY_SINCE;
        filter.since_us = args.since_us;
    }
    if (!args.until.empty()) {
        filter.flags |= XVPD_HISTORY_UNTIL;
        filter.until_us = args.until_us;
    }
    if (args.newest_first) filter.flags |= XVPD_HISTORY_NEWEST_FIRST;
    const Format format = ctx.options.format;
    if (format == Format::Table || format == Format::Json || args.count != 0)
        return print_counted(ctx, args, filter, dir);
    return print_as_read(ctx, args, filter, dir);
}

void add_history(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "history", "show the store's change history, oldest first (exit 1 when no entry matches); "
                   "--enable and --disable start and stop keeping it");
    auto args = std::make_shared<HistoryArgs>();
    cmd->add_option("LOCATION", args->locations, "only the entries of these locations");
    cmd->add_option("--since", args->since,
                    "only entries from this time on: YYYY-MM-DD[THH:MM[:SS[.ffffff]]] in UTC (or with Z, +HH:MM), "
                    "the same and ' local', now, today, yesterday, 'N hours ago'");
    cmd->add_option("--until", args->until, "only entries up to this time (as --since)");
    cmd->add_option("--command", args->command,
                    "only entries of this command: vpdctl's (set, rm, mv, stamp, config, profile, import, restore, "
                    "repair, init) or the library's (XVPD_ALTER or alter, ...)");
    cmd->add_option("-n,--lines", args->count, "only the newest N entries")->check(CLI::PositiveNumber);
    cmd->add_flag("-r,--newest-first", args->newest_first, "the newest entry first (default: the oldest first)");
    auto *enable = cmd->add_flag("--enable", args->enable, "create the change history (" XVPD_HISTORY_FILE_NAME ") under the lock");
    auto *disable = cmd->add_flag("--disable", args->disable,
                                  "remove the change history under the lock, saying how many entries it ends "
                                  "(asked at a terminal, else needs --yes)");
    enable->excludes(disable);
    cmd->add_flag("--yes", args->yes, "with --disable: remove it without asking")->needs(disable);
    cmd->add_option("--max-bytes", args->max_bytes,
                    "the bound of its size (8 KiB to 1 GiB): with --enable, of the history made (default 128 MiB); "
                    "alone, of the existing one")
        ->excludes(disable);
    cmd->callback([&ctx, args] {
        const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        if (!args->since.empty()) args->since_us = parse_history_time(args->since, "--since", now_us);
        if (!args->until.empty()) args->until_us = parse_history_time(args->until, "--until", now_us);
        if (!args->since.empty() && !args->until.empty() && args->since_us > args->until_us)
            throw CLI::ValidationError("--since", "'" + args->since + "' is after --until '" + args->until +
                                                      "': the range runs backwards");
        ctx.offline = [&ctx, args] {
            if (args->enable || args->disable) return switch_history(ctx, *args);
            if (args->max_bytes != 0) return set_history_bound(ctx, *args);
            return show_history(ctx, *args);
        };
    });
}

FamilyRegistrar history_registrar{add_history, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
