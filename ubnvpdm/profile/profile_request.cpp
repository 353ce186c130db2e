// XVPD_PROFILE_REQUEST and XVPD_QUARVEN_REQUEST: report the stored customer
// profile in the output profile image.  Nothing is traced: the profile holds
// a customer's personal data.
#include <cstdio>

#include "failure.h"
#include "field_text.h"
#include "module_state.h"
#include "profile/profile_record.h"
#include "xdfc.h"

namespace {

bool read_profile_record(uint8_t *buffer, int32_t *ret_code) {
    std::fseek(xvpd::state().xvpd_customer_stream, 0, SEEK_SET);
    uint32_t numread = 0;
    *ret_code = 0;
    int32_t rc = xdfc_read(buffer, static_cast<uint32_t>(kProfileRecordSize), 1,
                           xvpd::state().xvpd_customer_stream, &numread, ret_code);
    // A file shorter than the record is no failure: the bytes read replace the
    // start of the buffer, the rest keeps what the buffer held before.
    return rc == 0 || *ret_code == XDFC_RC_EOF;
}

void report_profile(const uint8_t *record, XVPD_PROFILE_IMAGE *out) {
    char *image = reinterpret_cast<char *>(out);
    const char *fields = reinterpret_cast<const char *>(record);
    for (const xvpd::ProfileField &f : xvpd::kProfileFieldsByOffset) {
        xvpd::copy_text(image + f.offset, f.width, fields + f.offset, f.width);
    }
}

}  // namespace

extern "C" int32_t xvpd_profile_request(void) {
    int32_t ret_code = 0;
    if (!read_profile_record(xvpd::state().xvpd_customer_file_in_ptr, &ret_code)) {
        XVPD_FAIL_UNTRACED(XVPD_RC_PROFILE_READ, ret_code);
        return 8;
    }
    report_profile(xvpd::state().xvpd_customer_file_in_ptr,
                   &xvpd::state().xvpd_input_ptr->out_profile);
    return 0;
}
