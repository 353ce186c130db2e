#include "offline.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

struct TextField {
    const char *name;
    std::size_t offset;
    std::size_t width;
};

#define VPD_FIELD(f) {#f, offsetof(XVPD_VPD_RECORD, f), sizeof(XVPD_VPD_RECORD::f)}
#define CONFIG_FIELD(f) {#f, offsetof(XVPD_CONFIG_IMAGE, f), sizeof(XVPD_CONFIG_IMAGE::f)}
#define PROFILE_FIELD(f) {#f, offsetof(XVPD_PROFILE_IMAGE, f), sizeof(XVPD_PROFILE_IMAGE::f)}

// The text fields of a VPD record (field_39 and field_120 are raw bytes).
const std::vector<TextField> kVpdTexts = {
    {"location", offsetof(XVPD_VPD_RECORD, fru_loc), sizeof(XVPD_VPD_RECORD::fru_loc)},
    VPD_FIELD(part_number),  VPD_FIELD(field_52), VPD_FIELD(field_65),
    VPD_FIELD(ccin),         VPD_FIELD(time_stamp), VPD_FIELD(machine_type),
    VPD_FIELD(model),        VPD_FIELD(serial_number),
};

// The text fields of the configuration record (field_48 is a fixed block).
const std::vector<TextField> kConfigTexts = {
    CONFIG_FIELD(version),  CONFIG_FIELD(field_4),  CONFIG_FIELD(serial_number),
    CONFIG_FIELD(machine_type), CONFIG_FIELD(model), CONFIG_FIELD(field_30),
    CONFIG_FIELD(field_43), CONFIG_FIELD(field_65), CONFIG_FIELD(field_70),
};

// Every field of the profile but its trailer is a text; the entries of the
// two arrays are fields of their own.
const std::vector<TextField> kProfileTexts = {
    PROFILE_FIELD(field_0),   PROFILE_FIELD(field_4),   PROFILE_FIELD(field_8),
    PROFILE_FIELD(field_12),  PROFILE_FIELD(field_16),  PROFILE_FIELD(field_20),
    PROFILE_FIELD(field_24),  PROFILE_FIELD(field_28),  PROFILE_FIELD(field_36),
    {"lines_72[0]", 72, 36},  {"lines_72[1]", 108, 36}, {"lines_72[2]", 144, 36},
    {"lines_180[0]", 180, 36}, {"lines_180[1]", 216, 36},
    PROFILE_FIELD(field_252), PROFILE_FIELD(field_283), PROFILE_FIELD(field_318),
    PROFILE_FIELD(field_353), PROFILE_FIELD(field_388), PROFILE_FIELD(field_423),
    PROFILE_FIELD(field_458), PROFILE_FIELD(field_493), PROFILE_FIELD(field_528),
    PROFILE_FIELD(field_563), PROFILE_FIELD(field_598),
};

#undef VPD_FIELD
#undef CONFIG_FIELD
#undef PROFILE_FIELD

std::string text_at(const uint8_t *at, std::size_t width) {
    return field_text(reinterpret_cast<const char *>(at), width);
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

void check_texts(std::vector<Problem> &out, const std::string &name, const uint8_t *rec,
                 int64_t index, int64_t base, const std::vector<TextField> &fields) {
    for (const TextField &f : fields) {
        std::string text = text_at(rec + f.offset, f.width);
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto b = static_cast<unsigned char>(text[i]);
            if (b >= 0x20 && b != 0x7F) continue;
            out.push_back({name, "control_byte", index, base + static_cast<int64_t>(f.offset + i), f.name,
                           std::string(f.name) + " holds the control byte 0x" + hex_of(&text[i], 1) +
                               " (shown escaped in tables)"});
            break;
        }
        if (std::memchr(rec + f.offset, 0, f.width) != nullptr) continue;
        out.push_back({name, "no_nul", index, base + static_cast<int64_t>(f.offset), f.name,
                       f.name + std::string(" holds no NUL within its ") + std::to_string(f.width) +
                           " bytes"});
    }
}

void check_trailing(std::vector<Problem> &out, const std::string &name, const std::vector<uint8_t> &bytes) {
    std::size_t extra = bytes.size() % kVpdRecordBytes;
    if (extra == 0) return;
    int64_t at = static_cast<int64_t>(bytes.size() - extra);
    if (extra == 1 && bytes.back() == 0x1A) {
        out.push_back({name, "end_mark", -1, at, "",
                       "an end-of-file mark 0x1A after the last record (the library removes it before use)"});
        return;
    }
    out.push_back({name, "partial_record", -1, at, "",
                   std::to_string(extra) + " bytes after the last whole record (a partial record)"});
}

void check_vpd(std::vector<Problem> &out, const std::string &name, const std::vector<uint8_t> &bytes) {
    if (bytes.empty() && fs::path(name).filename() == "ubnvpd.dat")
        out.push_back({name, "empty", -1, -1, "",
                       "holds no record (the library refuses it and puts the reserve copy in its place)"});
    std::map<std::string, int64_t> first_at;  // upper-case location -> record
    std::size_t count = bytes.size() / kVpdRecordBytes;
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t *rec = bytes.data() + i * kVpdRecordBytes;
        auto index = static_cast<int64_t>(i);
        auto base = static_cast<int64_t>(i * kVpdRecordBytes);
        constexpr std::size_t kLineEnd = offsetof(XVPD_VPD_RECORD, line_end);
        if (rec[kLineEnd] != 0x0D || rec[kLineEnd + 1] != 0x0A)
            out.push_back({name, "line_end", index, base + static_cast<int64_t>(kLineEnd), "",
                           "does not end with a carriage return and line feed"});
        check_texts(out, name, rec, index, base, kVpdTexts);
        std::string pn = text_at(rec + offsetof(XVPD_VPD_RECORD, part_number),
                                 sizeof(XVPD_VPD_RECORD::part_number));
        if (upper(pn) == "DELETED") {
            out.push_back({name, "deleted", index, base, "part_number", "marked DELETED (part number " + pn + ")"});
            continue;
        }
        std::string loc = text_at(rec, sizeof(XVPD_VPD_RECORD::fru_loc));
        if (loc.empty()) continue;
        auto [it, fresh] = first_at.emplace(upper(loc), index);
        if (!fresh)
            out.push_back({name, "duplicate_location", index, base, "location",
                           "location " + loc + " is also at record " + std::to_string(it->second)});
    }
    check_trailing(out, name, bytes);
}

void check_single(std::vector<Problem> &out, const std::string &name, const std::vector<uint8_t> &bytes,
                  std::size_t size, const char *what, const std::vector<TextField> &fields) {
    if (bytes.size() != size)
        out.push_back({name, "wrong_size", -1, -1, "",
                       "is " + std::to_string(bytes.size()) + " bytes; " + what + " file holds " +
                           std::to_string(size)});
    if (bytes.size() >= size) check_texts(out, name, bytes.data(), 0, 0, fields);
}

}  // namespace

FileKind kind_of(const fs::path &file) {
    std::string name = file.filename().string();
    if (name == "ubnvpdc.dat") return FileKind::Config;
    if (name == "ubnvpdp.dat") return FileKind::Profile;
    return FileKind::Vpd;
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
    if (name.find('/') != std::string::npos) return name;
    return fs::path(store_dir(options)) / name;
}

bool read_bytes(const fs::path &file, std::vector<uint8_t> &bytes, std::string &error) {
    std::error_code ec;
    if (fs::is_directory(file, ec)) {
        error = "is a directory";
        return false;
    }
    std::ifstream in(file, std::ios::binary);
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

std::vector<Problem> problems_of(const std::string &name, FileKind kind, const std::vector<uint8_t> &bytes) {
    std::vector<Problem> out;
    switch (kind) {
    case FileKind::Vpd: check_vpd(out, name, bytes); break;
    case FileKind::Config: check_single(out, name, bytes, kConfigFileBytes, "a configuration", kConfigTexts); break;
    case FileKind::Profile: check_single(out, name, bytes, kProfileFileBytes, "a profile", kProfileTexts); break;
    }
    return out;
}

nlohmann::json to_json(const Problem &p) {
    nlohmann::json j = {{"file", p.file}, {"kind", p.kind}, {"message", p.message}};
    j["record"] = p.record < 0 ? nlohmann::json() : nlohmann::json(p.record);
    j["offset"] = p.offset < 0 ? nlohmann::json() : nlohmann::json(p.offset);
    j["field"] = p.field.empty() ? nlohmann::json() : nlohmann::json(p.field);
    return j;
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
    for (std::string *s : {&v.location, &v.part_number, &v.field_52, &v.field_65, &v.ccin,
                           &v.time_stamp, &v.machine_type, &v.model, &v.serial_number})
        *s = printable(*s);
    return v;
}


}  // namespace vpdctl
