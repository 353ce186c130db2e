// log [FILE]: the microcode log decoded, one entry a line.  The log holds
// entries of a record followed by the data_length bytes attached to it; an
// attachment of a VPD record's size is decoded field by field.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "offline.h"
#include "record_output.h"
#include "xlog.h"

namespace vpdctl {
namespace {

using MicrocodeLogRecord = XLOG_RECORD;
constexpr std::size_t kEntryHead = sizeof(MicrocodeLogRecord);

template <typename T>
T load(const uint8_t *at, std::size_t offset) {
    T v{};
    std::memcpy(&v, at + offset, sizeof v);
    return v;
}

struct Entry {
    nlohmann::json json;
    std::string line;
};

std::string flags_text(uint32_t flags) {
    std::ostringstream out;
    out << "0x" << std::hex << flags;
    return out.str();
}

// key="value" pairs of a record, texts escaped as JSON strings.
std::string fields_line(const nlohmann::json &record) {
    std::string out;
    for (const char *key : column_names()) {
        out += ' ';
        out += key;
        out += '=';
        out += record[key].dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    }
    return out;
}

Entry decode(const uint8_t *head, const uint8_t *data, uint32_t length, std::size_t index, std::size_t offset) {
    auto code = load<uint16_t>(head, offsetof(MicrocodeLogRecord, error_code));
    auto ret_code = load<int32_t>(head, offsetof(MicrocodeLogRecord, ret_code));
    auto flags = load<uint32_t>(head, offsetof(MicrocodeLogRecord, flags));
    std::string component = field_text(reinterpret_cast<const char *>(head) + offsetof(MicrocodeLogRecord, component),
                                       sizeof(MicrocodeLogRecord::component));
    Entry e;
    e.json = {{"index", index},
              {"offset", offset},
              {"error_code", code},
              {"meaning", return_code_meaning(code)},
              {"ret_code", ret_code},
              {"flags", flags},
              {"record_type", load<uint16_t>(head, offsetof(MicrocodeLogRecord, record_type))},
              {"component", component},
              {"data_length", length}};
    e.line = "#" + std::to_string(index) + "  error " + std::to_string(code) + " (" + return_code_meaning(code) +
             ")  ret_code " + std::to_string(ret_code) + "  flags " + flags_text(flags);
    if (length == kVpdRecordBytes) {
        e.json["record"] = to_json(view_of_record(data));
        e.line += "  record:" + fields_line(e.json["record"]);
    } else if (length > 0) {
        e.json["data"] = hex_of(data, length);
        e.line += "  data (" + std::to_string(length) + " bytes): " + e.json["data"].get<std::string>();
    }
    return e;
}

// The damage that stops decoding at `offset`, or empty when the entry is whole.
std::string damage_at(const std::vector<uint8_t> &bytes, std::size_t offset) {
    if (bytes.size() - offset < kEntryHead)
        return std::to_string(bytes.size() - offset) + " bytes, less than an entry's record";
    if (bytes[offset] != '/') return "no '/' marker at the start of an entry";
    auto length = load<uint32_t>(bytes.data() + offset, offsetof(MicrocodeLogRecord, data_length));
    if (bytes.size() - offset - kEntryHead < length)
        return "the entry's " + std::to_string(length) + " bytes of data run past the end of the file";
    return "";
}

std::filesystem::path log_path(const Options &options, const std::string &given) {
    if (!given.empty()) return store_file(options, given);
    if (const char *env = std::getenv("XLOG_FILE"); env && *env) return env;
    return std::filesystem::path(store_dir(options)) / "microcode.log";
}

int run_log(const Context &ctx, const std::string &given) {
    std::filesystem::path path = log_path(ctx.options, given);
    std::error_code ec;
    if (path.parent_path() == std::filesystem::path(store_dir(ctx.options))) require_store_dir(path.parent_path());
    if (!std::filesystem::exists(path, ec)) {
        std::cerr << "vpdctl: log: no microcode log at " << path.string() << '\n';
        if (ctx.options.json)
            print_json({{"schema", "vpdctl/1"}, {"file", path.string()}, {"count", 0},
                        {"entries", nlohmann::json::array()}, {"damage", nullptr}, {"exit_code", kExitNonFatal}});
        return kExitNonFatal;
    }
    std::vector<uint8_t> bytes;
    std::string error;
    if (!read_bytes(path, bytes, error)) {
        std::cerr << "vpdctl: log: " << path.string() << ": " << error << '\n';
        return kExitHard;
    }
    nlohmann::json entries = nlohmann::json::array(), damage = nullptr;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        if (std::string what = damage_at(bytes, offset); !what.empty()) {
            damage = {{"offset", offset}, {"message", what}};
            break;
        }
        auto length = load<uint32_t>(bytes.data() + offset, offsetof(MicrocodeLogRecord, data_length));
        Entry e = decode(bytes.data() + offset, bytes.data() + offset + kEntryHead, length, entries.size(), offset);
        entries.push_back(e.json);
        if (!ctx.options.json) std::cout << e.line << '\n';  // texts escaped as JSON strings
        offset += kEntryHead + length;
    }
    int exit_code = !damage.is_null() ? kExitHard : entries.empty() ? kExitNonFatal : kExitOk;
    if (ctx.options.json) {
        print_json({{"schema", "vpdctl/1"}, {"file", path.string()}, {"count", entries.size()},
                    {"entries", entries}, {"damage", damage}, {"exit_code", exit_code}});
    } else {
        if (!damage.is_null())
            std::cout << "damaged entry at offset " << offset << ": " << damage["message"].get<std::string>() << '\n';
        std::cout << "log: " << entries.size() << (entries.size() == 1 ? " entry" : " entries") << '\n';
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

FamilyRegistrar registrar{add_log, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
