/*
 * Settles which stream a rewriting command works through and releases it afterwards. The stream is
 * either borrowed from the module state or opened for the command; default_stream_open records
 * which, and close_default_stream acts on that flag alone.
 */
#include "rewrite_target.h"

#include "field_text.h"
#include "module_state.h"
#include "vpd/vpd_record.h"
#include "xdfc.h"
#include "xtr.h"

namespace xvpd {

void use_vpd_file(RewriteTarget &target) {
    copy_field(target.name, sizeof target.name, kVpdFileName, sizeof kVpdFileName);
    target.stream = xvpd_stream;
    target.default_stream_open = false;
}

namespace {

// The flag is tested besides the pointer because a close can leave the old pointer in xvpd_stream,
// as back_up_vpd_file does.
bool is_open_vpd_file(const char *name) {
    return vpd_file_open == 1 && xvpd_stream != nullptr && is_vpd_file_name(name);
}

}  // namespace

bool open_default_file(RewriteTarget &target, int32_t *ret_code) {
    if (is_open_vpd_file(target.name)) {
        // default_stream_open stays false here, so close_default_stream will not close this
        // borrowed stream.
        target.stream = xvpd_stream;
        return true;
    }
    FILE *stream = nullptr;
    if (xdfc_search_file_open2(target.name, "r+", &stream, ret_code) != 0 ||
        stream == nullptr)
        return false;
    target.stream = stream;
    target.default_stream_open = true;
    xtr_trace("XVPD   D: default_stream_open == TRUE");
    return true;
}

void close_default_stream(RewriteTarget &target) {
    if (!target.default_stream_open) return;
    // Cleared before the early returns, so a second call does nothing.
    target.default_stream_open = false;
    // xvpd_write_file nulls the caller's stream when its reopen fails.
    if (target.stream == nullptr) return;
    // Closing here would leave vpd_file_open at 1 over a dead xvpd_stream.
    if (vpd_file_open == 1 && target.stream == xvpd_stream) return;
    int32_t ret_code = 0;
    xdfc_close_file(target.stream, &ret_code);
    target.stream = nullptr;
}

void trace_records_found(const uint8_t *image, uint16_t count, const char *name) {
    xtr_trace("XVPD   D: %d records found in %s", count, name);
    if (count != 0 && image != nullptr) {
        const auto *first = reinterpret_cast<const VpdRecord *>(image);
        xtr_trace("XVPD   D: First location = %s", shown(first->fru_loc).c_str());
    }
}

}  // namespace xvpd
