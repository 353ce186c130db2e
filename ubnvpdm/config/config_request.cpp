// XVPD_CONFIG_REQUEST: report the configuration record in the output
// configuration image.  The alter and rebuild commands call it as well, to
// obtain the machine type, model and serial number.
#include <cstdio>
#include <cstring>

#include "config/config_record.h"
#include "failure.h"
#include "field_text.h"
#include "module_state.h"
#include "xdfc.h"
#include "xtr.h"

namespace xvpd {

bool read_config_record(int32_t *ret_code) {
    std::fseek(xvpd::state().xvpd_config_stream, 0, SEEK_SET);
    uint32_t numread = 0;
    *ret_code = 0;
    int32_t rc = xdfc_read(xvpd::state().xvpd_config_file_in_ptr, 1,
                           static_cast<uint32_t>(kConfigRecordSize),
                           xvpd::state().xvpd_config_stream, &numread, ret_code);
    return rc == 0 || *ret_code == XDFC_RC_EOF;
}

}  // namespace xvpd

namespace {

// Copies a text with its NUL unless the stored text is empty, in which case
// the output field keeps what the caller left in it.
template <std::size_t N>
void copy_unless_empty(char (&dst)[N], const char (&src)[N]) {
    if (src[0] != '\0') xvpd::copy_text(dst, src);
}

void report_config(const XVPD_CONFIG_IMAGE &rec, XVPD_CONFIG_IMAGE &out) {
    xvpd::copy_text(out.version, rec.version);
    copy_unless_empty(out.field_4, rec.field_4);
    xvpd::copy_text(out.serial_number, rec.serial_number);
    xvpd::copy_text(out.machine_type, rec.machine_type);
    xvpd::copy_text(out.model, rec.model);
    xvpd::copy_text(out.field_30, rec.field_30);
    xvpd::copy_text(out.field_43, rec.field_43);
    std::memcpy(out.field_48, rec.field_48, sizeof out.field_48);
    copy_unless_empty(out.field_65, rec.field_65);
    copy_unless_empty(out.field_70, rec.field_70);
}

}  // namespace

extern "C" int32_t xvpd_config_request(void) {
    int32_t ret_code = 0;
    if (!xvpd::read_config_record(&ret_code)) {
        XVPD_FAIL(XVPD_RC_CONFIG_READ, ret_code);
        return 8;
    }
    std::fseek(xvpd::state().xvpd_config_stream, 0, SEEK_SET);
    xtr_dump_bytes("XVPD   F: Configuration Data: ", xvpd::state().xvpd_config_file_in_ptr,
                   static_cast<uint32_t>(kConfigRecordSize));
    report_config(*config_fields(), xvpd::state().xvpd_input_ptr->out_config);
    return 0;
}
