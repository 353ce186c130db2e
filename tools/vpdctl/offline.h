// The offline commands (check, log, dump, init): they read the store's files
// directly, outside any call of the library, and never change them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vpd_fields.h"
#include "vpdctl.h"

namespace vpdctl {

inline constexpr std::size_t kVpdRecordBytes = sizeof(XVPD_VPD_RECORD);
// The configuration image and the record's two-byte trailer, which has no image.
inline constexpr std::size_t kConfigFileBytes = sizeof(XVPD_CONFIG_IMAGE) + 2;
// The profile image is the whole record.
inline constexpr std::size_t kProfileFileBytes = sizeof(XVPD_PROFILE_IMAGE);

// The store's four files, in the order check and init visit them.
inline const std::vector<std::string> kStoreFiles = {"ubnvpd.dat", "ubnvpdf.dat", "ubnvpdc.dat",
                                                     "ubnvpdp.dat"};

enum class FileKind { Vpd, Config, Profile };
// By name: "ubnvpdc.dat" and "ubnvpdp.dat"; any other file is a VPD file.
FileKind kind_of(const std::filesystem::path &file);
const char *kind_name(FileKind kind);

// A file given on the command line: a name with a '/' is a path, a bare name
// is a file of the store directory.
std::filesystem::path store_file(const Options &options, const std::string &name);

// The whole file; false with a message in `error` when it cannot be read.
bool read_bytes(const std::filesystem::path &file, std::vector<uint8_t> &bytes, std::string &error);

// One problem found in a store file.
struct Problem {
    std::string file;     // the name as given
    std::string kind;     // stable key: "unreadable", "partial_record", ...
    int64_t record = -1;  // record index, or -1
    int64_t offset = -1;  // byte offset in the file, or -1
    std::string field;    // field name, or empty
    std::string message;
};
// The problems of one file's bytes, by the rules of its kind.
std::vector<Problem> problems_of(const std::string &name, FileKind kind, const std::vector<uint8_t> &bytes);
nlohmann::json to_json(const Problem &p);
// "ubnvpd.dat: record 2 (offset 258): ..."
std::string line_of(const Problem &p);

// A text made safe for a terminal: bytes outside printable ASCII as \xNN.
std::string printable(const std::string &text);
// A record view whose texts are safe for a terminal.
VpdView printable(VpdView view);

}  // namespace vpdctl
