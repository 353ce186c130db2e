#include "close_stream.h"
#include "history/journal.h"
#include "intent_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "module_state.h"
#include "vpd/vpd_file_support.h"
#include "vpd/vpd_record.h"
#include "xdfc.h"
#include "xtr.h"
#include "xvpd_struct.h"

namespace xvpd {

namespace {

// "UBNVPDJ 1 ubnvpd.dat tempvpd.dat " and at most ten digits and a newline.
constexpr uint32_t kLongestRecord = kLongestIntentRecord;

int format_record(char (&line)[kLongestRecord + 1], uint32_t backup_bytes) {
    return std::snprintf(line, sizeof line, "UBNVPDJ 1 %s %s %" PRIu32 "\n", kVpdFileName,
                         kTempFileName, backup_bytes);
}

constexpr char kPrefix[] = "UBNVPDJ 1 ubnvpd.dat tempvpd.dat ";
constexpr uint32_t kPrefixLength = sizeof kPrefix - 1;

// The record's text names a backup: exactly the line write_intent_record
// makes, for a size of whole records.
bool parse_record(const char *text, uint32_t length, uint32_t *backup_bytes) {
    if (length <= kPrefixLength + 1 || std::memcmp(text, kPrefix, kPrefixLength) != 0) return false;
    if (text[length - 1] != '\n') return false;
    uint64_t value = 0;
    for (uint32_t i = kPrefixLength; i + 1 < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        if (value > UINT32_MAX) return false;
    }
    if (value == 0 || value % kVpdRecordSize != 0) return false;
    *backup_bytes = static_cast<uint32_t>(value);
    return true;
}

// A text that the rebuild may have left while it wrote the record: the
// start of a record line, or a record of no use.
bool record_of_a_rebuild(const char *text, uint32_t length) {
    uint32_t prefix = length < kPrefixLength ? length : kPrefixLength;
    if (std::memcmp(text, kPrefix, prefix) != 0) return false;
    for (uint32_t i = prefix; i < length; ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if (!digit && !(text[i] == '\n' && i + 1 == length)) return false;
    }
    return true;
}

}  // namespace

IntentState parse_intent_text(const char *text, uint32_t length, uint32_t *backup_bytes) {
    if (length > kLongestRecord) return IntentState::None;
    if (parse_record(text, length, backup_bytes)) return IntentState::Backup;
    return record_of_a_rebuild(text, length) ? IntentState::Invalid : IntentState::None;
}

namespace {

// A file of that name that no rebuild wrote is left alone.
IntentLook read_record(uint32_t size) {
    IntentLook look;
    look.state = IntentState::Invalid;
    if (size == 0) return look;
    if (size > kLongestRecord) {
        look.state = IntentState::None;
        return look;
    }
    FILE *stream = nullptr;
    if (xdfc_search_file_open2(kIntentFileName, "r+", &stream, &look.ret_code) != 0) {
        look.state = IntentState::LookFailed;
        return look;
    }
    char text[kLongestRecord] = {};
    uint32_t numread = 0;
    int32_t rc = xdfc_read(text, 1, size, stream, &numread, &look.ret_code);
    int32_t close_ret = 0;
    close_stream(stream, &close_ret);
    look.state = rc != 0 || numread != size ? IntentState::LookFailed
                                             : parse_intent_text(text, size, &look.backup_bytes);
    return look;
}

bool refuse(int32_t ret_code) {
    xtr_trace("XVPD   F: ERROR with the intent record %s, DFC return code = %d", kIntentFileName,
              ret_code);
    XVPD_FAIL(XVPD_RC_INTENT_RECORD, ret_code);
    return false;
}

// What the size query of "ubnvpd.dat" tells of the file.
enum class VpdState { Whole, Unusable, Unknown };

VpdState vpd_state(uint32_t size, int32_t rc, int32_t ret_code) {
    if (rc != 0) return ret_code == XDFC_RC_NOT_FOUND ? VpdState::Unusable : VpdState::Unknown;
    if (!vpd_size_usable(size)) return VpdState::Unusable;
    return VpdState::Whole;
}

bool backup_matches(uint32_t backup_bytes) {
    uint32_t size = 0;
    int32_t ret_code = 0;
    return xdfc_query_file_size(kTempFileName, &size, &ret_code) == 0 && size == backup_bytes;
}

// The backup goes back in place of the unusable file; the record and the
// backup then go.
bool restore_backup(uint32_t backup_bytes) {
    int32_t ret_code = 0;
    xtr_trace("XVPD   F: Restore %s from the backup of an interrupted rebuild (%u bytes)",
              kVpdFileName, static_cast<unsigned>(backup_bytes));
    xvpd::history::before_change();  // what a killed call left is settled against the store before this
    if (xdfc_file_copy(kTempFileName, kVpdFileName, kVpdCopyFlags, &ret_code) != 0) return refuse(ret_code);
    XVPD_LOG_FAILURE(XVPD_RC_RECOVERED, static_cast<int32_t>(backup_bytes / kVpdRecordSize));
    if (!remove_intent_record(&ret_code)) return refuse(ret_code);
    xdfc_delete_file(kTempFileName, &ret_code);
    return true;
}

bool remove_stale_record(const char *why) {
    int32_t ret_code = 0;
    xtr_trace("XVPD   F: Remove the intent record %s: %s", kIntentFileName, why);
    return remove_intent_record(&ret_code) || refuse(ret_code);
}

}  // namespace

bool write_intent_record(uint32_t backup_bytes, int32_t *ret_code) {
    char line[kLongestRecord + 1] = {};
    uint32_t length = static_cast<uint32_t>(format_record(line, backup_bytes));
    FILE *stream = nullptr;
    if (xdfc_search_file_open2(kIntentFileName, "w+", &stream, ret_code) != 0) return false;
    uint32_t written = 0;
    bool ok = xdfc_write(line, 1, length, stream, &written, ret_code) == 0 && written == length;
    int32_t close_ret = 0;
    bool closed = close_stream(stream, &close_ret) == 0;
    if (ok && !closed) *ret_code = close_ret;
    if (ok && closed) return true;
    int32_t delete_ret = 0;
    xdfc_delete_file(kIntentFileName, &delete_ret);
    return false;
}

bool remove_intent_record(int32_t *ret_code) {
    return xdfc_delete_file(kIntentFileName, ret_code) == 0;
}

IntentLook look_for_intent_record() {
    IntentLook look;
    uint32_t size = 0;
    if (xdfc_query_file_size(kIntentFileName, &size, &look.ret_code) == 0) return read_record(size);
    look.state = look.ret_code == XDFC_RC_NOT_FOUND ? IntentState::None : IntentState::LookFailed;
    return look;
}

namespace {

bool settle(const IntentLook &look, VpdState state, uint32_t *vpd_size, int32_t *vpd_query_rc,
            int32_t *vpd_query_ret) {
    switch (look.state) {
    case IntentState::None: return true;
    case IntentState::LookFailed: return refuse(look.ret_code);
    case IntentState::Invalid: return remove_stale_record("it names no backup");
    case IntentState::Backup: break;
    }
    if (state == VpdState::Whole) return remove_stale_record("ubnvpd.dat is whole");
    if (!backup_matches(look.backup_bytes)) return remove_stale_record("tempvpd.dat is no backup");
    if (!restore_backup(look.backup_bytes)) return false;
    *vpd_size = look.backup_bytes;
    *vpd_query_rc = 0;
    *vpd_query_ret = 0;
    return true;
}

}  // namespace

bool settle_intent_record(uint32_t *vpd_size, int32_t *vpd_query_rc, int32_t *vpd_query_ret) {
    VpdState state = vpd_state(*vpd_size, *vpd_query_rc, *vpd_query_ret);
    if (state == VpdState::Unknown) return true;  // the check refuses the file
    return settle(look_for_intent_record(), state, vpd_size, vpd_query_rc, vpd_query_ret);
}

bool settle_intent_record_before_default() {
    IntentLook look = look_for_intent_record();
    // Only a record seen is acted on here: a DEFAULT command needs none.
    if (look.state == IntentState::None || look.state == IntentState::LookFailed) return true;
    uint32_t size = 0;
    int32_t ret_code = 0;
    int32_t rc = xdfc_query_file_size(kVpdFileName, &size, &ret_code);
    VpdState state = vpd_state(size, rc, ret_code);
    // Without knowing whether "ubnvpd.dat" needs its backup, the record is
    // neither acted on nor left to a DEFAULT rewrite, whose scratch would
    // take the backup's place in "tempvpd.dat".
    if (state == VpdState::Unknown) return refuse(ret_code);
    return settle(look, state, &size, &rc, &ret_code);
}

}  // namespace xvpd
