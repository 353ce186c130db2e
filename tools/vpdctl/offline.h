// What the offline commands share: the kinds of the store's files, files
// given on the command line, and the findings of the library's check as
// the tool shows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vpd_fields.h"
#include "vpdctl.h"
#include "xvpd_store.h"

namespace vpdctl {

inline constexpr std::size_t kVpdRecordBytes = sizeof(XVPD_VPD_RECORD);

enum class FileKind { Vpd, Config, Profile };
// By the rules the library gives the name: the configuration and profile
// files; any other file is a VPD file.
FileKind kind_of(const std::filesystem::path &file);
FileKind kind_of_rules(int32_t rules);
const char *kind_name(FileKind kind);

// A file given on the command line: a name with a '/' is a path, a bare name
// is a file of the store directory when a store is named (--dir, XDFC_DIR),
// else a file of the current directory (never one of the sample store).
std::filesystem::path store_file(const Options &options, const std::string &name);

// Why a file cannot be opened for reading ("is a directory", the system's
// cause), or empty when it can.
std::string unreadable(const std::filesystem::path &file);
// Throws the error of an input file named on the command line that cannot
// be read: missing, a directory, no permission, or (`regular` true) no
// regular file: exit 3, "COMMAND: FILE: cause", whatever the command.  A
// stream read line by line (`regular` false) may be a pipe: run <(...).
void require_readable(const std::filesystem::path &file, const std::string &command, bool regular = true);
// The whole file; false with a message in `error` when it cannot be read.
bool read_bytes(const std::filesystem::path &file, std::vector<uint8_t> &bytes, std::string &error);

// One finding of the library's check in a store file.
struct Problem {
    std::string file;     // the name as given
    std::string kind;     // stable key: "unreadable", "partial_record", ...
    int64_t record = -1;  // record index, or -1
    int64_t offset = -1;  // byte offset in the file, or -1
    std::string field;    // field name, or empty
    std::string message;
    bool note = false;        // a leftover a sound store may carry
    std::string repair;       // repair: what it does, or why nothing
    bool repairable = false;  // repair: it mends the finding
    bool repaired = false;    // repair: it was mended
};
nlohmann::json to_json(const Problem &p);

// The findings a command keeps of what the library tells: the first
// kKeptPerKind of each file and kind, in the order found, and a count of the
// rest, so that a damaged file of a million findings takes the memory of a
// few hundred.
class KeptProblems {
public:
    static constexpr std::size_t kKeptPerKind = 20;
    void add(Problem p);
    const std::vector<Problem> &kept() const { return kept_; }
    // The findings of a file and kind beyond the kept ones.
    struct More {
        std::string file, kind;
        bool note = false;
        uint64_t count = 0;
    };
    // "FILE: ... and N more of this kind (KIND)" for each file and kind
    // with more, and their JSON ("more": file, kind, count).
    std::vector<std::string> more_lines() const;
    nlohmann::json more_json() const;
private:
    std::vector<Problem> kept_;
    std::map<std::pair<std::string, std::string>, std::size_t> seen_;  // (file, kind) -> index in more_
    std::vector<More> more_;
};
// "FILE: record 2 (offset 258): ..."
std::string line_of(const Problem &p);

// A text made safe for a terminal: bytes outside printable ASCII as \xNN.
std::string printable(const std::string &text);
// A record view whose texts are safe for a terminal.
VpdView printable(VpdView view);

}  // namespace vpdctl
