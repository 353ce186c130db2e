// history [LOCATION...]: the store's change history, oldest first, as a
// table (time, process, command, location, what changed field by field) or
// in the other forms (--json with the whole records before and after,
// NDJSON, CSV); --enable and --disable create and remove it under the lock.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <sstream>

#include "offline.h"
#include "text.h"
#include "vpd_fields.h"
#include "xvpd_store.h"

namespace vpdctl {
namespace {

struct HistoryArgs {
    std::vector<std::string> locations;
    std::string since, until, command;
    bool enable = false, disable = false;
    uint64_t max_bytes = 0;
    int64_t since_us = 0, until_us = 0;  // --since and --until, read when the options are
};

// "2026-12-24T10:00:00.123456Z" from microseconds since 1970, UTC.
std::string time_text(int64_t us) {
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[96];
    const long long micro = us < 0 ? 0 : us % 1000000;
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micro);
    return text;
}

// A time given as YYYY-MM-DD, or YYYY-MM-DDTHH:MM[:SS[.ffffff]][Z], UTC.
int64_t parse_time(const std::string &text, const char *option) {
    std::tm tm{};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, n = 0;
    double seconds = 0;
    const char *s = text.c_str();
    if (std::sscanf(s, "%4d-%2d-%2d%n", &year, &month, &day, &n) != 3)
        throw CLI::ValidationError(option, "takes a UTC time YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z], not '" + text + "'");
    s += n;
    if (*s == 'T' || *s == ' ') {
        int m = 0;
        if (std::sscanf(s + 1, "%2d:%2d%n", &hour, &minute, &m) != 2)
            throw CLI::ValidationError(option, "takes a UTC time YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z], not '" + text + "'");
        s += 1 + m;
        if (*s == ':') {
            char *end = nullptr;
            seconds = std::strtod(s + 1, &end);
            s = end;
        }
    }
    if (*s == 'Z') ++s;
    if (*s != '\0' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || seconds >= 61)
        throw CLI::ValidationError(option, "takes a UTC time YYYY-MM-DD[THH:MM[:SS[.ffffff]]][Z], not '" + text + "'");
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    int64_t whole = static_cast<int64_t>(timegm(&tm));
    return whole * 1000000 + static_cast<int64_t>(seconds * 1000000.0 + 0.5);
}

const char *kind_word(const XVPD_HISTORY_ENTRY &e) {
    switch (e.kind) {
    case XVPD_HISTORY_RECORD:
        return e.before_length == 0 ? "add" : e.after_length == 0 ? "delete" : "change";
    case XVPD_HISTORY_REBUILD: return "rebuild";
    case XVPD_HISTORY_DROPPED: return "dropped";
    case XVPD_HISTORY_CONFIG: return "configuration";
    case XVPD_HISTORY_PROFILE: return "profile";
    case XVPD_HISTORY_GAP: return "gap";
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
    case XVPD_HISTORY_PROFILE: return byte_changes(e);
    case XVPD_HISTORY_GAP: return std::to_string(e.records_changed) + " changes not recorded here";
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
    return j;
}

nlohmann::json entry_json(const XVPD_HISTORY_ENTRY &e) {
    nlohmann::json j = {{"sequence", e.sequence},   {"time", time_text(e.time_us)}, {"time_us", e.time_us},
                        {"kind", kind_word(e)},     {"pid", e.pid},                 {"uid", e.uid},
                        {"process", e.process},     {"command", e.command_name},    {"command_code", e.command},
                        {"file", e.file},           {"location", e.location},       {"what", what_changed(e)}};
    if (e.kind == XVPD_HISTORY_REBUILD || e.kind == XVPD_HISTORY_GAP) j["records_changed"] = e.records_changed;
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

// The exit class of a failure of the system: access, a read-only file
// system and a full disk have their own (vpdctl(1)).
int exit_for_system_error(int32_t system_error) {
    switch (system_error) {
    case EACCES:
    case EPERM: return kExitFileAccess;
    case EROFS: return kExitReadOnly;
    case ENOSPC:
    case EDQUOT: return kExitDiskFull;
    default: return kExitHard;
    }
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
        return exit_for_system_error(h.system_error);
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
    if (rc == XVPD_HISTORY_UNREADABLE || xvpd_history_examine(&h) == XVPD_HISTORY_UNREADABLE) {
        if (rc == XVPD_HISTORY_UNREADABLE) xvpd_history_examine(&h);
        return report_unreadable(dir, h);
    }
    XVPD_HISTORY_CALL call{};
    xvpd_history_last_call(&call);
    std::cerr << "vpdctl: history: " << dir << "/" XVPD_HISTORY_FILE_NAME " "
              << (call.failures != 0 ? std::string(call.what, strnlen(call.what, sizeof call.what))
                                     : "could not be read or written")
              << (call.system_error != 0 ? std::string(": ") + std::strerror(call.system_error) : "") << "\n";
    return exit_for_system_error(call.system_error);
}

int switch_history(const Context &ctx, const HistoryArgs &args) {
    select_store(ctx.options, StoreUse::Change);
    const std::string dir = store_dir(ctx.options);
    int32_t rc = args.enable ? xvpd_history_enable(args.max_bytes) : xvpd_history_disable();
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
        print_json({{"schema", "vpdctl/1"}, {"dir", dir}, {"history", args.enable}, {"exit_code", kExitOk}});
    } else if (!ctx.options.quiet) {
        std::cout << "history: " << (args.enable ? "kept in " : "no longer kept in ") << dir << "\n";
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
struct Count {
    uint64_t entries = 0;
    XVPD_HISTORY_ENTRY first{};
};

int count_entry(const XVPD_HISTORY_ENTRY *e, void *context) {
    Count &c = *static_cast<Count *>(context);
    if (c.entries++ == 0) std::memcpy(&c.first, e, sizeof c.first);
    return 0;
}

struct Printing {
    Format format = Format::Table;
    const Count *counted = nullptr;  // null: one read, the entries uncounted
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
    try {
        if (p.printed == 0) {
            // Not the entry counted first: stop, nothing printed (see print_counted).
            if (p.counted != nullptr && std::memcmp(e, &p.counted->first, sizeof *e) != 0) return 1;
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
    const int32_t rc = xvpd_history_read(&filter, print_entry, &p, info);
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
int print_as_read(const Context &ctx, const XVPD_HISTORY_FILTER &filter, const std::string &dir) {
    Printing p;
    p.format = ctx.options.format;
    XVPD_HISTORY_INFO info{};
    const int32_t rc = read_printing(filter, p, &info);
    if (rc != XVPD_HISTORY_OK) return read_failed(ctx, rc, dir);
    print_end(p);
    report_left_out(info);
    return p.printed == 0 ? kExitNonFatal : kExitOk;
}

// The table and JSON: the entries counted, then printed.
int print_counted(const Context &ctx, const XVPD_HISTORY_FILTER &filter, const std::string &dir) {
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        Count count;
        XVPD_HISTORY_INFO info{};
        const int32_t rc = xvpd_history_read(&filter, count_entry, &count, &info);
        if (rc != XVPD_HISTORY_OK) return read_failed(ctx, rc, dir);
        const int exit_code = count.entries == 0 ? kExitNonFatal : kExitOk;
        Printing p;
        p.format = ctx.options.format;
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
    if (!args.command.empty()) filter.command = args.command.c_str();
    const Format format = ctx.options.format;
    if (format == Format::Table || format == Format::Json) return print_counted(ctx, filter, dir);
    return print_as_read(ctx, filter, dir);
}

void add_history(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "history", "show the store's change history, oldest first (exit 1 when no entry matches); "
                   "--enable and --disable start and stop keeping it");
    auto args = std::make_shared<HistoryArgs>();
    cmd->add_option("LOCATION", args->locations, "only the entries of these locations");
    cmd->add_option("--since", args->since, "only entries from this UTC time on (YYYY-MM-DD[THH:MM[:SS[.ffffff]]])");
    cmd->add_option("--until", args->until, "only entries up to this UTC time");
    cmd->add_option("--command", args->command, "only entries of this command (XVPD_ALTER or alter, ...)");
    auto *enable = cmd->add_flag("--enable", args->enable, "create the change history (" XVPD_HISTORY_FILE_NAME ") under the lock");
    auto *disable = cmd->add_flag("--disable", args->disable, "remove the change history under the lock");
    enable->excludes(disable);
    cmd->add_option("--max-bytes", args->max_bytes, "with --enable: the bound of its size (default 128 MiB, at most 1 GiB)")
        ->needs(enable);
    cmd->callback([&ctx, args] {
        if (!args->since.empty()) args->since_us = parse_time(args->since, "--since");
        if (!args->until.empty()) args->until_us = parse_time(args->until, "--until");
        ctx.offline = [&ctx, args] {
            if (args->enable || args->disable) return switch_history(ctx, *args);
            return show_history(ctx, *args);
        };
    });
}

FamilyRegistrar history_registrar{add_history, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
