// The rules a store's files are checked by: whole records, the end-of-file
// mark, line ends, text fields that end within their width and hold no
// control byte, one live record a location, the sizes of the configuration
// and the profile; and the store's working files and leftovers.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>

#include "store_internal.h"
#include "vpd/intent_record.h"
#include "vpd/vpd_record.h"
#include "xdfc.h"
#include "xdfc_dir.h"

namespace xvpd::store {
namespace {

// Turns the bytes of a store file, or the state of a store directory, into findings. problems_of
// picks the rules by kind: check_vpd walks the records, which share one map of locations, while
// check_single treats a configuration or profile as one block; both run their text fields through
// check_texts with a table made from the public field lists. For the directory, read_intent tells
// whether the intent record names a backup that is there, interrupted_rebuild weighs that against
// ubnvpd.dat, and leftovers builds its findings on the two. fit_to_use reduces a list of findings
// to yes or no.
struct TextField {
    const char *name;
    std::size_t offset;
    std::size_t width;
};

// The text fields of the public lists (their RAW fields are left out); a
// VPD record's fru_loc is named "location" in findings.
constexpr const char *finding_name(std::string_view name) { return name == "fru_loc" ? "location" : name.data(); }
// The kind given in a field list is pasted onto TEXT_ROW_, so a TEXT field becomes a table row and
// a RAW field expands to nothing. finding_name can hand back data() as a C string because #name is
// a literal and so ends with a NUL.
#define TEXT_ROW_TEXT(name, offset, width) {finding_name(#name), offset, width},
#define TEXT_ROW_RAW(name, offset, width)
#define TEXT_ROW(name, offset, width, kind) TEXT_ROW_##kind(name, offset, width)
#define PROFILE_ROW(name, offset, width) {#name, offset, width},

const TextField kVpdTexts[] = {XVPD_VPD_FIELDS(TEXT_ROW)};
const TextField kConfigTexts[] = {XVPD_CONFIG_FIELDS(TEXT_ROW)};
// Every field of the profile but its trailer is a text; the entries of the
// two arrays are fields of their own.
const TextField kProfileTexts[] = {XVPD_PROFILE_FIELDS(PROFILE_ROW)};

#undef TEXT_ROW_TEXT
#undef TEXT_ROW_RAW
#undef TEXT_ROW
#undef PROFILE_ROW

// Stops at the first NUL or, without one, at the full width, so it never reads beyond the field.
// In a field of 8 bytes, "AB", a NUL and five more bytes give "AB".
std::string text_at(const uint8_t *at, std::size_t width) {
    const void *nul = std::memchr(at, 0, width);
    std::size_t n = nul == nullptr ? width : static_cast<std::size_t>(static_cast<const uint8_t *>(nul) - at);
    return std::string(reinterpret_cast<const char *>(at), n);
}

// Changes ASCII letters alone and does not depend on the locale, so other bytes of a location are
// compared as they are.
std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string hex_byte(uint8_t b) {
    static const char kDigits[] = "0123456789abcdef";
    return {kDigits[b >> 4], kDigits[b & 15]};
}

template <std::size_t N>
void check_texts(const FindingSink &out, const std::string &name, const uint8_t *rec, int64_t index, int64_t base,
                 const TextField (&fields)[N]) {
    for (const TextField &f : fields) {
        std::string text = text_at(rec + f.offset, f.width);
        for (std::size_t i = 0; i < text.size(); ++i) {
            auto b = static_cast<uint8_t>(text[i]);
            if (b >= 0x20 && b != 0x7F) continue;
            out({XVPD_FINDING_CONTROL_BYTE, name, index, base + static_cast<int64_t>(f.offset + i), f.name,
                           std::string(f.name) + " holds the control byte 0x" + hex_byte(b) +
                               " (shown escaped in tables)"});
            break;
        }
        if (std::memchr(rec + f.offset, 0, f.width) != nullptr) continue;
        out({XVPD_FINDING_NO_NUL, name, index, base + static_cast<int64_t>(f.offset), f.name,
                       f.name + std::string(" holds no NUL within its ") + std::to_string(f.width) + " bytes"});
    }
}

bool is_live_file(const std::string &name) { return name == name_of(XVPD_FILE_VPD); }

void check_trailing(const FindingSink &out, const std::string &name, const Bytes &bytes) {
    std::size_t extra = bytes.size() % kVpdRecordSize;
    if (extra == 0) return;
    auto at = static_cast<int64_t>(bytes.size() - extra);
    if (extra == 1 && bytes.back() == XVPD_END_MARK) {
        out({XVPD_FINDING_END_MARK, name, -1, at, "",
                       "an end-of-file mark 0x1A after the last record (the library removes it before use)"});
        if (bytes.size() == 1 && is_live_file(name))
            out({XVPD_FINDING_EMPTY, name, -1, -1, "",
                           "holds no record but the end-of-file mark (the library refuses it once the mark is "
                           "removed)"});
        return;
    }
    out({XVPD_FINDING_PARTIAL_RECORD, name, -1, at, "",
                   std::to_string(extra) + " bytes after the last whole record (a partial record)"});
}

void check_record(const FindingSink &out, const std::string &name, const uint8_t *rec, std::size_t i,
                  std::map<std::string, int64_t> &first_at) {
    auto index = static_cast<int64_t>(i);
    auto base = static_cast<int64_t>(i * kVpdRecordSize);
    constexpr std::size_t kLineEnd = offsetof(XVPD_VPD_RECORD, line_end);
    if (std::memcmp(rec + kLineEnd, XVPD_LINE_END, 2) != 0)
        out({XVPD_FINDING_LINE_END, name, index, base + static_cast<int64_t>(kLineEnd), "",
                       "does not end with a carriage return and line feed"});
    check_texts(out, name, rec, index, base, kVpdTexts);
    if (xvpd_store_record_deleted(reinterpret_cast<const XVPD_VPD_RECORD *>(rec)) != 0) {
        std::string pn = text_at(rec + offsetof(XVPD_VPD_RECORD, part_number), sizeof(XVPD_VPD_RECORD::part_number));
        out({XVPD_FINDING_DELETED, name, index, base, "part_number",
                       "marked " XVPD_DELETED_MARK " (part number " + pn + ")"});
        return;
    }
    std::string loc = text_at(rec, sizeof(XVPD_VPD_RECORD::fru_loc));
    if (loc.empty()) return;
    auto [it, fresh] = first_at.emplace(upper(loc), index);
    if (!fresh)
        out({XVPD_FINDING_DUPLICATE_LOCATION, name, index, base, "location",
                       "location " + loc + " is also at record " + std::to_string(it->second)});
}

void check_vpd(const FindingSink &out, const std::string &name, const Bytes &bytes) {
    if (bytes.empty() && is_live_file(name))
        out({XVPD_FINDING_EMPTY, name, -1, -1, "",
                       "holds no record (the library refuses it and puts the reserve copy in its place)"});
    std::size_t count = bytes.size() / kVpdRecordSize;
    if (count > kMaxVpdRecords)
        out({XVPD_FINDING_TOO_MANY_RECORDS, name, -1, -1, "",
                       "holds " + std::to_string(count) + " records; a VPD file holds at most " +
                           std::to_string(kMaxVpdRecords) + " (the library refuses to search it)"});
    std::map<std::string, int64_t> first_at;  // upper-case location -> record
    for (std::size_t i = 0; i < count; ++i) check_record(out, name, bytes.data() + i * kVpdRecordSize, i, first_at);
    check_trailing(out, name, bytes);
}

template <std::size_t N>
void check_single(const FindingSink &out, const std::string &name, const Bytes &bytes, std::size_t size,
                  const char *what, const TextField (&fields)[N]) {
    if (bytes.size() != size)
        out({XVPD_FINDING_WRONG_SIZE, name, -1, -1, "",
                       "is " + std::to_string(bytes.size()) + " bytes; " + what + " file holds " +
                           std::to_string(size)});
    if (bytes.size() >= size) check_texts(out, name, bytes.data(), 0, 0, fields);
}

std::optional<Bytes> sound_vpd_file(const std::string &dir, const std::string &name) {
    Bytes bytes;
    if (read_whole(dir, name, bytes).state != Read::Ok) return std::nullopt;
    if (has_problems(name, FileKind::Vpd, bytes)) return std::nullopt;  // none of its findings kept
    return bytes;
}

// The two files are compared only when both are sound; otherwise the findings on the files
// themselves have to do.
std::optional<Finding> reserve_difference(const std::string &dir) {
    auto live = sound_vpd_file(dir, name_of(XVPD_FILE_VPD));
    auto reserve = sound_vpd_file(dir, name_of(XVPD_FILE_RESERVE));
    if (!live || !reserve) return std::nullopt;
    return reserve_differs(*live, *reserve);
}

}  // namespace

std::optional<Finding> reserve_differs(const Bytes &live, const Bytes &reserve) {
    if (live == reserve) return std::nullopt;
    std::size_t at = 0;
    while (at < live.size() && at < reserve.size() && live[at] == reserve[at]) ++at;
    return Finding{XVPD_FINDING_RESERVE_DIFFERS, name_of(XVPD_FILE_RESERVE), -1, static_cast<int64_t>(at), "",
                   "the reserve copy (" + records_text(reserve.size()) + ") differs from ubnvpd.dat (" +
                       records_text(live.size()) + ") from this offset on; " XVPD_WORDS_RESERVE " refreshes it"};
}

std::vector<Finding> problems_of(const std::string &name, FileKind kind, const Bytes &bytes) {
    std::vector<Finding> found;
    each_problem(name, kind, bytes, [&found](Finding &&f) { found.push_back(std::move(f)); });
    return found;
}

void each_problem(const std::string &name, FileKind kind, const Bytes &bytes, const FindingSink &out) {
    switch (kind) {
    case FileKind::Vpd: check_vpd(out, name, bytes); break;
    case FileKind::Config:
        check_single(out, name, bytes, XVPD_CONFIG_FILE_BYTES, "a configuration", kConfigTexts);
        break;
    case FileKind::Profile:
        check_single(out, name, bytes, XVPD_PROFILE_FILE_BYTES, "a profile", kProfileTexts);
        break;
    }
}

IntentSeen read_intent(const std::string &dir) {
    IntentSeen seen;
    Bytes text;
    if (read_whole(dir, name_of(XVPD_FILE_INTENT), text).state != Read::Ok) return seen;
    uint32_t bytes = 0;
    // A text longer than an intent record can be is not parsed at all, which also keeps the size
    // passed on within 32 bits.
    IntentState state = text.size() > kLongestIntentRecord
                            ? IntentState::None
                            : parse_intent_text(reinterpret_cast<const char *>(text.data()),
                                                static_cast<uint32_t>(text.size()), &bytes);
    if (state == IntentState::None) return seen;  // a file no rebuild wrote
    seen.present = true;
    if (state != IntentState::Backup) {
        seen.why = "it names no backup";
        return seen;
    }
    seen.bytes = bytes;
    // The backup is judged by its size alone: a record naming 1280 bytes beside a tempvpd.dat of
    // 1152 is present but not valid, and why gives both numbers.
    uint64_t size = 0;
    int32_t ret_code = 0;
    if (xdfc_dir_size(dir.c_str(), name_of(XVPD_FILE_TEMP), &size, &ret_code) != 0) {
        // An error other than not found is noted apart, because it does not show that the file is
        // absent.
        if (ret_code != XDFC_RC_NOT_FOUND) note_failed_look(name_of(XVPD_FILE_TEMP), ret_code);
        seen.why = "tempvpd.dat does not exist";
    }
    else if (size != bytes)
        seen.why = "tempvpd.dat is " + std::to_string(size) + " bytes, not the " + std::to_string(bytes) +
                   " it names";
    else
        seen.valid = true;
    return seen;
}

// True needs both a valid intent record and a ubnvpd.dat that is missing or of an unusable size.
// When its size cannot be had for another reason, the failure is noted and the answer is still
// true.
bool interrupted_rebuild(const std::string &dir) {
    if (!read_intent(dir).valid) return false;
    uint64_t size = 0;
    int32_t ret_code = 0;
    if (xdfc_dir_size(dir.c_str(), name_of(XVPD_FILE_VPD), &size, &ret_code) == 0) return !vpd_size_usable(size);
    if (ret_code != XDFC_RC_NOT_FOUND) note_failed_look(name_of(XVPD_FILE_VPD), ret_code);
    return true;
}

namespace {

// The one pattern of a temporary, NAME.new, and the copy's of earlier
// versions.
constexpr char kOldCopyPrefix[] = ".xdfc-copy-";

// A temporary's place among the store's files (their table's order), the
// others after them.
int32_t file_order(const std::string &temp) {
    for (int32_t id = 0; id < XVPD_FILE_COUNT; ++id)
        if (temp == std::string(name_of(id)) + XDFC_TEMP_SUFFIX) return id;
    return XVPD_FILE_COUNT;
}

struct TempList {
    std::vector<std::string> names;
};

int note_temporary(const char *name, void *context) {
    const std::string n = name;
    if (is_temporary_name(n) || n.rfind(kOldCopyPrefix, 0) == 0) static_cast<TempList *>(context)->names.push_back(n);
    return 0;
}

// The temporaries of replaces and copies that did not finish, in name order.
std::vector<std::string> temporaries(const std::string &dir) {
    TempList list;
    int32_t ret_code = 0;
    if (xdfc_dir_list(dir.c_str(), note_temporary, &list, &ret_code) != 0) note_failed_look(dir, ret_code);
    std::sort(list.names.begin(), list.names.end(), [](const std::string &a, const std::string &b) {
        return file_order(a) != file_order(b) ? file_order(a) < file_order(b) : a < b;
    });
    return list.names;
}

}  // namespace

std::vector<Finding> leftovers(const std::string &dir) {
    std::vector<Finding> out;
    IntentSeen intent = read_intent(dir);
    bool restores = interrupted_rebuild(dir);
    if (restores)
        out.push_back({XVPD_FINDING_INTENT_RECORD, name_of(XVPD_FILE_INTENT), -1, -1, "",
                       "the intent record of an interrupted rebuild: ubnvpd.dat is not whole and tempvpd.dat "
                       "holds the whole backup of it (" + std::to_string(intent.bytes) + " bytes); " XVPD_WORDS_REPAIR
                       " restores it"});
    else if (intent.present)
        out.push_back({XVPD_FINDING_STALE_INTENT_RECORD, name_of(XVPD_FILE_INTENT), -1, -1, "",
                       "an intent record that does not hold (" + (intent.valid ? "ubnvpd.dat is whole" : intent.why) +
                           "): tempvpd.dat is no backup to restore from"});
    if (!restores && exists(dir, name_of(XVPD_FILE_TEMP)))
        out.push_back({XVPD_FINDING_LEFTOVER_TEMP, name_of(XVPD_FILE_TEMP), -1, -1, "",
                       "left by a rewrite that did not finish: scratch that no intent record names, never restored "
                       "from"});
    if (exists(dir, name_of(XVPD_FILE_NEW_IMAGE)))
        out.push_back({XVPD_FINDING_LEFTOVER_IMAGE, name_of(XVPD_FILE_NEW_IMAGE), -1, -1, "",
                       "the new image of a rebuild that did not finish: never used in place of ubnvpd.dat"});
    for (const std::string &temp : temporaries(dir))
        out.push_back({XVPD_FINDING_LEFTOVER_NEW, temp, -1, -1, "",
                       temp.rfind(kOldCopyPrefix, 0) == 0
                           ? "the temporary of a copy that did not finish: never used in place of any file"
                           : "the temporary of a replace that did not finish (a restore, an import, a repair, "
                             "the reserve's refresh, a copy): never used in place of " +
                                 temp.substr(0, temp.size() - 4)});
    if (auto differs = reserve_difference(dir)) out.push_back(*differs);
    return out;
}

}  // namespace xvpd::store

namespace xvpd::store {

bool has_problems(const std::string &name, FileKind kind, const Bytes &bytes) {
    bool any = false;
    each_problem(name, kind, bytes, [&any](Finding &&) { any = true; });
    return any;
}

bool is_temporary_name(const std::string &name) {
    constexpr std::size_t kSuffix = sizeof XDFC_TEMP_SUFFIX - 1;
    return name.size() > kSuffix && name.compare(name.size() - kSuffix, kSuffix, XDFC_TEMP_SUFFIX) == 0;
}

}  // namespace xvpd::store
