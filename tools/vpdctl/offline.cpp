#include "offline.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

#include "record_fields.h"

namespace fs = std::filesystem;

namespace vpdctl {

FileKind kind_of(const fs::path &file) {
    std::string name = file.filename().string();
    // Only the last path component is compared, so a copy in another directory keeps its kind.
    if (name == xvpd_store_file_name(XVPD_FILE_CONFIG)) return FileKind::Config;
    if (name == xvpd_store_file_name(XVPD_FILE_PROFILE)) return FileKind::Profile;
    return FileKind::Vpd;
}

FileKind kind_of_rules(int32_t rules) {
    return rules == XVPD_RULES_CONFIG ? FileKind::Config : rules == XVPD_RULES_PROFILE ? FileKind::Profile
                                                                                         : FileKind::Vpd;
}

const char *kind_name(FileKind kind) {
    switch (kind) {
    case FileKind::Config: return "config";
    case FileKind::Profile: return "profile";
    case FileKind::Vpd: break;
    }
    return "vpd";
}

fs::path store_file(const Options &options, const std::string &name) {
    if (name.find('/') != std::string::npos || !store_named(options)) return name;
    return fs::path(store_dir(options)) / name;
}

std::string unreadable(const fs::path &file) {
    // With the error code given, status does not throw. A missing file passes both tests below,
    // and the failed open supplies the cause.
    std::error_code ec;
    fs::file_status status = fs::status(file, ec);
    if (fs::is_directory(status)) return "is a directory";
    // Opening a FIFO waits for a writer, and a device may never end.
    if (fs::exists(status) && !fs::is_regular_file(status))
        return "is not a regular file (a FIFO, socket or device is not read)";
    std::ifstream in(file, std::ios::binary);
    return in ? "" : std::strerror(errno);
}

void require_readable(const fs::path &file, const std::string &command, bool regular) {
    std::error_code ec;
    std::string error;
    if (regular) error = unreadable(file);
    else if (fs::is_directory(file, ec)) error = "is a directory";
    else if (std::ifstream in(file, std::ios::binary); !in) error = std::strerror(errno);
    if (!error.empty()) throw StoreError(kExitHard, command + ": " + printable(file.string()) + ": " + error);
}

// An empty file is a success with no bytes; earlier contents of `bytes` are replaced.
bool read_bytes(const fs::path &file, std::vector<uint8_t> &bytes, std::string &error) {
    error = unreadable(file);
    if (!error.empty()) return false;
    std::ifstream in(file, std::ios::binary);
    // This is a second open, and the file may have changed since the first, so it is tested again.
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "read error";
        return false;
    }
    return true;
}

nlohmann::json to_json(const Problem &p) {
    nlohmann::json j = {{"file", p.file}, {"kind", p.kind}, {"message", p.message}};
    // A value that does not apply becomes null, so the key is there in every finding. Index 0 is a
    // real record; only negative numbers mean none.
    j["record"] = p.record < 0 ? nlohmann::json() : nlohmann::json(p.record);
    j["offset"] = p.offset < 0 ? nlohmann::json() : nlohmann::json(p.offset);
    j["field"] = p.field.empty() ? nlohmann::json() : nlohmann::json(p.field);
    return j;
}

void KeptProblems::add(Problem p) {
    auto [at, fresh] = seen_.emplace(std::make_pair(p.file, p.kind), more_.size());
    if (fresh) more_.push_back({p.file, p.kind, p.note, 0});
    More &m = more_[at->second];
    if (++m.count <= kKeptPerKind) kept_.push_back(std::move(p));
}

std::vector<std::string> KeptProblems::more_lines() const {
    std::vector<std::string> lines;
    for (const More &m : more_)
        if (m.count > kKeptPerKind)
            lines.push_back(std::string(m.note ? "note: " : "") + m.file + ": ... and " +
                            std::to_string(m.count - kKeptPerKind) + " more of this kind (" + m.kind + ")");
    return lines;
}

nlohmann::json KeptProblems::more_json() const {
    nlohmann::json out = nlohmann::json::array();
    for (const More &m : more_)
        if (m.count > kKeptPerKind)
            out.push_back({{"file", m.file}, {"kind", m.kind}, {"count", m.count - kKeptPerKind}});
    return out;
}

std::string line_of(const Problem &p) {
    std::string where = p.file + ": ";
    if (p.record >= 0) where += "record " + std::to_string(p.record) + " (offset " + std::to_string(p.offset) + "): ";
    else if (p.offset >= 0) where += "offset " + std::to_string(p.offset) + ": ";
    return where + printable(p.message);
}

std::string printable(const std::string &text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5c, so a stored text that reads \x0a stays distinct
        // from a newline byte, which is shown as \x0a.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kDigits[b >> 4];
            out += kDigits[b & 15];
        }
    }
    return out;
}

VpdView printable(VpdView v) {
    const RecordFields &fields = vpd_record_fields();
    // Fields and view_members() are paired by index, so both must keep the same order. Raw fields
    // stay as they are, and the caller's view is untouched because `v` is a copy.
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!fields[i].raw) v.*view_members()[i] = printable(v.*view_members()[i]);
    return v;
}


}  // namespace vpdctl
