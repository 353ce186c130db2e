// XVPD_CONFIG_REQUEST: report the configuration record in the output
// configuration image.  The alter and rebuild commands call it as well, to
// obtain the machine type, model and serial number.
#include <cstddef>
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

// field_4, field_65 and field_70 are copied only when the stored text is not
// empty: an empty one leaves the output field as the caller left it.
bool kept_when_empty(const xvpd::ConfigField &f) {
    return xvpd::never_altered(f) || f.offset == offsetof(XVPD_CONFIG_IMAGE, field_65);
}

// Texts are copied with their NUL, the fixed block whole.
void report_config(const XVPD_CONFIG_IMAGE &rec, XVPD_CONFIG_IMAGE &out) {
    for (const xvpd::ConfigField &f : xvpd::kConfigFields) {
        const char *src = xvpd::config_field(rec, f);
        char *dst = xvpd::config_field(out, f);
        if (f.raw) std::memcpy(dst, src, f.width);
        else if (src[0] != '\0' || !kept_when_empty(f)) xvpd::copy_text(dst, f.width, src, f.width);
    }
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
