// log [FILE]: the microcode log decoded, one entry a line.  The log holds
// entries of a record followed by the data_length bytes attached to it; an
// attachment of a VPD record's size is decoded field by field.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <sstream>

#include "offline.h"
#include "record_output.h"

namespace vpdctl {
namespace {

// Decodes a microcode log into text lines or one JSON document and sums the result up in an exit
// code. During parsing, add_log only stores run_log in ctx.offline; the work happens when that is
// called. run_log picks the file through log_path, checks it, then passes take_entry to the
// library, which calls it back with an entry at a time. A shared Reading carries the options in,
// and the count, the JSON entries and any exception out. run_log must set its options before the
// read starts.
struct Entry {
    nlohmann::json json;
    std::string line;
};

std::string flags_text(uint32_t flags) {
    std::ostringstream out;
    // Hex without padding: 26 gives 0x1a and 0 gives 0x0.
    out << "0x" << std::hex << flags;
    return out.str();
}

// key="value" pairs of a record, texts escaped as JSON strings.
std::string fields_line(const nlohmann::json &record) {
    std::string out;
    // The record is const, so operator[] cannot add a missing key: each name from column_names()
    // must be a key that to_json writes.
    for (const char *key : column_names()) {
        out += ' ';
        out += key;
        out += '=';
        out += record[key].dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
    return out;
}

Entry decode(const XVPD_LOG_ENTRY &in, std::size_t index) {
    Entry e;
    e.json = {{"index", index},
              {"offset", in.offset},
              {"error_code", in.error_code},
              {"meaning", return_code_meaning(in.error_code)},
              {"ret_code", in.ret_code},
              {"flags", in.flags},
              {"record_type", in.record_type},
              {"component", std::string(in.component)},
              {"data_length", in.data_length}};
    e.line = "#" + std::to_string(index) + "  error " + std::to_string(in.error_code) + " (" +
             return_code_meaning(in.error_code) + ")  ret_code " + std::to_string(in.ret_code) + "  flags " +
             flags_text(in.flags);
    // A record wins over raw bytes. An entry with neither, data_length being 0, gets no "record"
    // or "data" key and its line ends after the flags.
    if (in.record != nullptr) {
        e.json["record"] = to_json(view_of_record(reinterpret_cast<const uint8_t *>(in.record)));
        e.line += "  record:" + fields_line(e.json["record"]);
    } else if (in.data_length > 0) {
        e.json["data"] = hex_of(in.data, in.data_length);
        e.line += "  data (" + std::to_string(in.data_length) + " bytes): " + e.json["data"].get<std::string>();
    }
    return e;
}

// The entries as the library reads them: each line is printed as it comes,
// or kept for the one JSON document.
struct Reading {
    const Options *options = nullptr;
    std::size_t count = 0;
    nlohmann::json entries = nlohmann::json::array();  // JSON output only
    std::exception_ptr failure;  // thrown while decoding or printing: raised again after the read
};

// Called by the library: nothing thrown may pass through it.
int take_entry(const XVPD_LOG_ENTRY *entry, void *context) {
    auto *r = static_cast<Reading *>(context);
    try {
        Entry e = decode(*entry, r->count);
        if (r->options->json) r->entries.push_back(e.json);
        else std::cout << e.line << '\n';  // texts escaped as JSON strings
        // Counted only once the entry is stored or printed, so the count is also the zero-based
        // index of the next entry.
        ++r->count;
        return 0;
    } catch (...) {
        r->failure = std::current_exception();
        return 1;
    }
}

std::filesystem::path log_path(const Options &options, const std::string &given) {
    if (!given.empty()) return store_file(options, given);
    return store_log_path(store_dir(options));
}

int run_log(const Context &ctx, const std::string &given) {
    std::filesystem::path path = log_path(ctx.options, given);
    std::error_code ec;
    if (given.empty() && path.parent_path() == std::filesystem::path(store_dir(ctx.options)))
        require_store_dir(path.parent_path());
    if (!given.empty()) require_readable(path, "log");  // a file named must be there
    if (!std::filesystem::exists(path, ec)) {
        std::cerr << "vpdctl: log: no microcode log at " << path.string() << '\n';
        if (ctx.options.json)
            print_json({{"schema", "vpdctl/1"}, {"file", path.string()}, {"count", 0},
                        {"entries", nlohmann::json::array()}, {"damage", nullptr}, {"exit_code", kExitNonFatal}});
        return kExitNonFatal;
    }
    if (std::string error = unreadable(path); !error.empty()) {
        std::cerr << "vpdctl: log: " << path.string() << ": " << error << '\n';
        return kExitHard;
    }
    Reading reading;
    reading.options = &ctx.options;
    XVPD_LOG_DAMAGE damaged{};
    const int32_t rc = xvpd_store_each_log_entry(path.c_str(), take_entry, &reading, &damaged, nullptr);
    if (reading.failure) std::rethrow_exception(reading.failure);
    if (rc != XVPD_STORE_OK) {
        std::cerr << "vpdctl: log: " << path.string() << ": "
                  << (rc == XVPD_STORE_E_MEMORY ? "no memory" : "read error") << '\n';
        return kExitHard;
    }
    nlohmann::json damage = nullptr;
    const std::size_t count = reading.count;
    if (damaged.offset >= 0) damage = {{"offset", damaged.offset}, {"message", std::string(damaged.message)}};
    int64_t offset = damaged.offset;
    int exit_code = !damage.is_null() ? kExitHard : count == 0 ? kExitNonFatal : kExitOk;
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"file", path.string()}, {"count", count},
                    {"entries", reading.entries}, {"damage", damage}, {"exit_code", exit_code}});
    } else {
        if (!damage.is_null())
            std::cout << "damaged entry at offset " << offset << ": " << damage["message"].get<std::string>() << '\n';
        std::cout << "log: " << count << (count == 1 ? " entry" : " entries") << '\n';
    }
    if (!damage.is_null()) std::cerr << "vpdctl: log: " << path.string() << " holds a damaged entry\n";
    return exit_code;
}

void add_log(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "log", "decode the microcode log, one entry a line (exit 1 when it holds no entry, 3 when "
               "an entry is damaged)");
    auto file = std::make_shared<std::string>();
    cmd->add_option("FILE", *file,
                    "log file (default: XLOG_FILE, else microcode.log in the store directory)");
    cmd->callback([&ctx, file] { ctx.offline = [&ctx, file] { return run_log(ctx, *file); }; });
}

FamilyRegistrar log_registrar{add_log, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
