// XVPD_PROFILE_ALTER, XVPD_QUARVEN_ALTER and XVPD_PROFILE_ALTER_NULL: report
// the stored customer profile, apply the input profile image to it field by
// field and rewrite the whole record at the start of "ubnvpdp.dat".  Nothing
// is traced: the profile holds a customer's personal data.
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "field_text.h"
#include "history/journal.h"
#include "store/xvpd_store.h"
#include "module_state.h"
#include "profile/profile_record.h"
#include "write_in_place.h"
#include "xdfc.h"

namespace {

// What an input field that is all blanks, or empty, does to the stored one.
enum class ApplyRule : uint8_t {
    KeepBlankAndEmpty,   // alter: only fields carrying a value are applied
    StoreBlankClearEmpty // alter-null: blanks are stored, empty clears
};

// A field is blank when its first width - 1 bytes are blanks.
void apply_field(ApplyRule rule, char *stored, const char *input, std::size_t width) {
    bool blank = xvpd::is_blank(input, width - 1);
    bool empty = input[0] == '\0';
    if (rule == ApplyRule::KeepBlankAndEmpty && (blank || empty)) return;
    if (rule == ApplyRule::StoreBlankClearEmpty && empty) {
        std::memset(stored, 0, width);
        return;
    }
    xvpd::copy_text(stored, width, input, width);
}

// The trailer lies outside every field and is never touched.
void apply_input_image(ApplyRule rule, uint8_t *record, const XVPD_PROFILE_IMAGE &in) {
    char *fields = reinterpret_cast<char *>(record);
    const char *image = reinterpret_cast<const char *>(&in);
    for (const xvpd::ProfileField &f : xvpd::kProfileFieldsAlterOrder) {
        apply_field(rule, fields + f.offset, image + f.offset, f.width);
    }
}

// The record is flushed at once: a write that the system refuses only when
// the buffered bytes go out must fail here, not unseen at the close.  A
// failed write puts the record as it was read (`before`) back.
bool write_profile_record(const uint8_t *record, const uint8_t *before, int32_t *ret_code) {
    if (!xvpd::write_in_place(xvpd::state().xvpd_customer_stream, 0, record, before,
                              static_cast<uint32_t>(kProfileRecordSize), 1, ret_code))
        return false;
    if (std::fflush(xvpd::state().xvpd_customer_stream) != 0) {
        *ret_code = XDFC_RC_IO;
        return false;
    }
    return true;
}

// Both alter operations; the whole record is rewritten even when no field
// was applied.  The output image keeps the profile as it was read.
int32_t alter_profile(ApplyRule rule, int32_t write_failure_code) {
    if (xvpd_profile_request() != 0) return 8;  // 524 set and reported
    uint8_t before[kProfileRecordSize];
    std::memcpy(before, xvpd::state().xvpd_customer_file_in_ptr, sizeof before);
    apply_input_image(rule, xvpd::state().xvpd_customer_file_in_ptr,
                      xvpd::state().xvpd_input_ptr->in_profile);
    int32_t ret_code = 0;
    xvpd::history::record_whole_change(XVPD_HISTORY_PROFILE, xvpd::state().xvpd_input_ptr->command,
                                       kProfileFileName, before, xvpd::state().xvpd_customer_file_in_ptr,
                                       static_cast<uint16_t>(kProfileRecordSize));
    const bool written = write_profile_record(xvpd::state().xvpd_customer_file_in_ptr, before, &ret_code);
    xvpd::history::group_done(written);
    if (!written) {
        XVPD_FAIL_UNTRACED(write_failure_code, ret_code);
        return 8;
    }
    return 0;
}

}  // namespace

extern "C" int32_t xvpd_profile_alter(void) {
    return alter_profile(ApplyRule::KeepBlankAndEmpty, XVPD_RC_PROFILE_WRITE);
}

extern "C" int32_t xvpd_profile_alter_null(void) {
    return alter_profile(ApplyRule::StoreBlankClearEmpty, XVPD_RC_PROFILE_NULL_WRITE);
}
