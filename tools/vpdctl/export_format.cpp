/*
 * Turns VPD records, configuration files and profile files into JSON objects and back. Both
 * directions walk the same layout, a table of fields with offset, width, kind and mask:
 * record_json reads by it and record_bytes writes by it, so a change to a table reaches both. The
 * single_ functions add what a one-record file needs when its length is not that of the record,
 * and the VPD functions add the line end. Each layout is built on first use and stays as it is.
 * Sanitized output does not lead back to the original bytes, since masked texts are stars.
 */
#include "export_format.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "json_bytes.h"
#include "offline.h"
#include "record_fields.h"
#include "vpdctl.h"

namespace vpdctl {

// Adds an error text to the one-argument form, which returns nothing for bad input. Empty input is
// valid and gives no bytes.
std::vector<uint8_t> bytes_of_hex(const std::string &hex, const std::string &what) {
    std::optional<std::string> bytes = bytes_of_hex(hex);
    if (!bytes) throw std::invalid_argument(what + ": not hexadecimal");
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

namespace {

using nlohmann::json;

// Text is read up to its first NUL; Raw is hexadecimal over the full width, zeros included.
enum class Kind { Text, Raw };
enum Mask : bool { Keep = false, Masked = true };

struct Field {
    std::string name;
    std::size_t offset;
    std::size_t width;
    Kind kind = Kind::Text;
    // Looked at for Text fields only.
    Mask mask = Keep;  // hidden by --sanitize
};

using Layout = std::vector<Field>;

// The fields of a record's list; `masked` tells those --sanitize hides.
template <class Hidden>
Layout layout_of(const RecordFields &fields, Hidden masked) {
    Layout l;
    for (const RecordField &f : fields)
        l.push_back({f.name, f.offset, f.width, f.raw ? Kind::Raw : Kind::Text, masked(f) ? Masked : Keep});
    return l;
}

// Goes by the name in the field lists, so renaming the field there would end its masking without
// an error.
bool is_serial(const RecordField &f) { return f.name == "serial_number"; }

// A VPD record in file order but its line end.
const Layout &vpd_layout() {
    static const Layout layout = layout_of(vpd_record_fields(), is_serial);
    return layout;
}

// The configuration's fields, then its trailer.
const Layout &config_layout() {
    static const Layout layout = [] {
        Layout l = layout_of(config_record_fields(), is_serial);
        // Runs from the end of the image struct to the end of the file, so that bytes without a
        // named field survive the trip too.
        l.push_back({"trailer", sizeof(XVPD_CONFIG_IMAGE), XVPD_CONFIG_FILE_BYTES - sizeof(XVPD_CONFIG_IMAGE),
                     Kind::Raw});
        return l;
    }();
    return layout;
}

// The profile's texts under the names that 'profile' shows, then its trailer.
const Layout &profile_layout() {
    static const Layout layout = [] {
        // Every profile text is masked, whatever its name.
        Layout l = layout_of(profile_record_fields(), [](const RecordField &) { return true; });
        l.push_back({"trailer", offsetof(XVPD_PROFILE_IMAGE, trailer), sizeof(XVPD_PROFILE_IMAGE::trailer),
                     Kind::Raw});
        return l;
    }();
    return layout;
}

bool all_zero(const uint8_t *at, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (at[i] != 0) return false;
    return true;
}

// The fields of `layout` read from `record`.
json record_json(const uint8_t *record, const Layout &layout, bool sanitize) {
    json j = json::object(), padding = json::object();
    for (const Field &f : layout) {
        const uint8_t *at = record + f.offset;
        if (f.kind == Kind::Raw) {
            j[f.name] = hex_of(at, f.width);
            continue;
        }
        std::string text = field_text(reinterpret_cast<const char *>(at), f.width);
        bool masked = sanitize && f.mask == Masked;
        // The stars keep the length of the text.
        j[f.name] = json_text_of_bytes(masked ? std::string(text.size(), '*') : text);
        // The bytes after the NUL: a width of 8 with the text "ab" leaves 8 - 2 - 1 = 5. A text
        // that fills the field has no NUL, and the test keeps the unsigned subtraction from
        // wrapping round.
        std::size_t rest = text.size() < f.width ? f.width - text.size() - 1 : 0;
        // Padding of zeros is left out because record_bytes starts from zeros anyway.
        if (!masked && rest > 0 && !all_zero(at + text.size() + 1, rest))
            padding[f.name] = hex_of(at + text.size() + 1, rest);
    }
    if (!padding.empty()) j["padding"] = padding;
    return j;
}

std::string string_of(const json &j, const std::string &key, const std::string &what) {
    // The key is looked for first because operator[] on a const object must not be given a missing
    // key.
    if (!j.contains(key) || !j[key].is_string()) throw std::invalid_argument(what + ": no text \"" + key + "\"");
    return j[key].get<std::string>();
}

// Expects `at` to point at zeroed bytes: the NUL after the text is never written, only left there.
void put_text(uint8_t *at, const Field &f, const json &record, const json &padding) {
    std::string what = std::string("field ") + f.name;
    std::string text = bytes_of_json_text(string_of(record, f.name, what));
    // A text of exactly the field's width is fine and has no NUL. A NUL inside is refused because
    // reading back would stop at it.
    if (text.size() > f.width || std::memchr(text.data(), 0, text.size()) != nullptr)
        throw std::invalid_argument(what + ": more than " + std::to_string(f.width) + " bytes, or a NUL");
    std::memcpy(at, text.data(), text.size());
    if (!padding.contains(f.name)) return;
    std::vector<uint8_t> rest = bytes_of_hex(string_of(padding, f.name, what + " padding"), what + " padding");
    // Text, NUL and padding must fill the field exactly: "ab" in a width of 8 takes 5 bytes, or 10
    // digits. Whoever changes the length of a text must therefore adjust its padding or remove it.
    if (text.size() + 1 + rest.size() != f.width)
        throw std::invalid_argument(what + ": padding of " + std::to_string(rest.size()) + " bytes does not fit");
    std::memcpy(at + text.size() + 1, rest.data(), rest.size());
}

std::vector<uint8_t> record_bytes(const json &record, const Layout &layout, std::size_t size) {
    // Must come before value() below, which throws an error of another type on anything but an
    // object.
    if (!record.is_object()) throw std::invalid_argument("a record is not a JSON object");
    std::vector<uint8_t> out(size, 0);
    json padding = record.value("padding", json::object());
    for (const Field &f : layout) {
        if (f.kind == Kind::Text) {
            put_text(out.data() + f.offset, f, record, padding);
            continue;
        }
        std::string what = std::string("field ") + f.name;
        std::vector<uint8_t> raw = bytes_of_hex(string_of(record, f.name, what), what);
        if (raw.size() != f.width) throw std::invalid_argument(what + ": takes " + std::to_string(f.width) + " bytes");
        std::memcpy(out.data() + f.offset, raw.data(), raw.size());
    }
    return out;
}

// A configuration or profile file: its record, and when the file is not
// exactly one record long, its size and the bytes after the record.
json single_json(const std::vector<uint8_t> &file, const Layout &layout, std::size_t size, bool sanitize) {
    // A file shorter than the record is filled up with zeros so that every field can be read;
    // "size" keeps its true length.
    std::vector<uint8_t> record(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min(size, file.size())));
    record.resize(size, 0);
    json j = record_json(record.data(), layout, sanitize);
    // With a record of 100 bytes, a file of 90 gives size 90 and no extra, one of 110 gives size
    // 110 and 10 extra bytes.
    if (file.size() != size) j["size"] = file.size();
    if (file.size() > size) j["extra"] = hex_of(file.data() + size, file.size() - size);
    return j;
}

std::vector<uint8_t> single_bytes(const json &j, const Layout &layout, std::size_t size) {
    std::vector<uint8_t> out = record_bytes(j, layout, size);
    if (j.contains("extra")) {
        std::vector<uint8_t> extra = bytes_of_hex(string_of(j, "extra", "extra"), "extra");
        out.insert(out.end(), extra.begin(), extra.end());
    }
    // Comes after the extra bytes, as the size counts them. It can only cut: a short file of 90 is
    // built as 100 bytes and cut back to 90.
    if (j.contains("size")) {
        if (!j["size"].is_number_unsigned()) throw std::invalid_argument("size: not a number of bytes");
        std::size_t given = j["size"].get<std::size_t>();
        if (given > out.size()) throw std::invalid_argument("size: larger than the record and its extra bytes");
        out.resize(given);
    }
    return out;
}

}  // namespace

json vpd_record_json(const uint8_t *record, bool sanitize) {
    json j = record_json(record, vpd_layout(), sanitize);
    const uint8_t *end = record + offsetof(XVPD_VPD_RECORD, line_end);
    // Kept only when unusual; vpd_record_bytes puts the usual line end back when the key is
    // missing.
    if (std::memcmp(end, XVPD_LINE_END, sizeof(XVPD_VPD_RECORD::line_end)) != 0)
        j["line_end"] = hex_of(end, sizeof(XVPD_VPD_RECORD::line_end));
    return j;
}

json config_json(const std::vector<uint8_t> &file, bool sanitize) {
    return single_json(file, config_layout(), XVPD_CONFIG_FILE_BYTES, sanitize);
}

json profile_json(const std::vector<uint8_t> &file, bool sanitize) {
    return single_json(file, profile_layout(), XVPD_PROFILE_FILE_BYTES, sanitize);
}

std::vector<uint8_t> vpd_record_bytes(const json &record) {
    std::vector<uint8_t> out = record_bytes(record, vpd_layout(), kVpdRecordBytes);
    std::vector<uint8_t> end(sizeof(XVPD_VPD_RECORD::line_end));
    std::memcpy(end.data(), XVPD_LINE_END, end.size());
    if (record.contains("line_end")) end = bytes_of_hex(string_of(record, "line_end", "line_end"), "line_end");
    // The copy below writes all of `end`, so a longer one would run past the field.
    if (end.size() != sizeof(XVPD_VPD_RECORD::line_end))
        throw std::invalid_argument("line_end: takes " + std::to_string(sizeof(XVPD_VPD_RECORD::line_end)) + " bytes");
    std::copy(end.begin(), end.end(), out.begin() + offsetof(XVPD_VPD_RECORD, line_end));
    return out;
}

std::vector<uint8_t> config_bytes(const json &config) { return single_bytes(config, config_layout(), XVPD_CONFIG_FILE_BYTES); }

std::vector<uint8_t> profile_bytes(const json &profile) { return single_bytes(profile, profile_layout(), XVPD_PROFILE_FILE_BYTES); }

std::vector<std::pair<std::string, std::string>> fields_of(const json &record) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &[key, value] : record.items()) {
        // get() gives the bare text, where dump() would add quotes. Numbers such as "size" take
        // the dump() branch, and the values of a nested object must be texts, or get() throws.
        if (value.is_string()) out.emplace_back(key, value.get<std::string>());
        else if (value.is_object())
            for (const auto &[sub, text] : value.items()) out.emplace_back(key + "." + sub, text.get<std::string>());
        else out.emplace_back(key, value.dump());
    }
    return out;
}

}  // namespace vpdctl
