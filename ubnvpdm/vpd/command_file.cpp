/*
 * Decides which stream a VPD command works on, lets the command rewrite its file through it and
 * releases it at the end. The module state's stream is only borrowed, while a DEFAULT file may get
 * a stream of its own; default_stream_open tells the two apart. Choosing, rewriting and closing
 * all go by that flag, so it has to change together with the stream.
 */
#include "close_stream.h"
#include "command_file.h"

#include "field_text.h"
#include "memory.h"
#include "module_state.h"
#include "vpd/vpd_record.h"
#include "xdfc.h"
#include "xtr.h"

namespace xvpd {

void use_vpd_file(CommandFile &file) {
    copy_field(file.name, sizeof file.name, kVpdFileName, sizeof kVpdFileName);
    file.stream = xvpd::state().xvpd_stream;
    file.default_stream_open = false;
}

namespace {

bool is_open_vpd_file(const char *name) {
    const ModuleState &s = state();
    return s.vpd_file_open == 1 && s.xvpd_stream != nullptr && is_vpd_file_name(name);
}

bool open_default_file(CommandFile &file, const DefaultFileOpen &how, int32_t *ret_code) {
    // The flag stays false on this path, so finish_command leaves the shared stream open.
    if (how.shares_open_vpd_file && is_open_vpd_file(file.name)) {
        file.stream = xvpd::state().xvpd_stream;
        return true;
    }
    FILE *stream = nullptr;
    int32_t rc = xdfc_search_file_open2(file.name, how.mode, &stream, ret_code);
    if (how.rc_trace != nullptr) xtr_trace(how.rc_trace, rc);
    if (how.ret_code_trace != nullptr) xtr_trace(how.ret_code_trace, *ret_code);
    if (rc != 0 || stream == nullptr) return false;
    file.stream = stream;
    file.default_stream_open = true;
    xtr_trace("XVPD   D: default_stream_open == TRUE");
    return true;
}

}  // namespace

FileChoice choose_file(CommandFile &file, const DefaultFileOpen &how, int32_t *ret_code) {
    *ret_code = 0;
    // Any value other than 1 selects the dispatcher's file, not just 0.
    if (xvpd::state().alter_default != 1) {
        use_vpd_file(file);
        return FileChoice::Ready;
    }
    if (!take_default_file_name(file.name)) return FileChoice::NameRefused;
    if (how.opening_trace != nullptr) xtr_trace(how.opening_trace, file.name);
    if (open_default_file(file, how, ret_code)) return FileChoice::Ready;
    file.stream = nullptr;
    xtr_trace("XVPD   F: Could not open:  %s", file.name);
    return FileChoice::OpenFailed;
}

void close_default_stream(CommandFile &file) {
    if (!file.default_stream_open) return;
    // Cleared before the checks below, so a second call returns at once and cannot close the
    // stream twice.
    file.default_stream_open = false;
    if (file.stream == nullptr) return;
    // The module state holds this same stream; closing it here would leave xvpd_stream dangling.
    if (xvpd::state().vpd_file_open == 1 && file.stream == xvpd::state().xvpd_stream) return;
    int32_t ret_code = 0;
    xvpd::close_stream(file.stream, &ret_code);
    file.stream = nullptr;
}

int32_t rewrite_command_file(CommandFile &file, uint8_t *image, int32_t length) {
    FILE *vpd_stream = xvpd::state().xvpd_stream;
    if (file.default_stream_open && is_open_vpd_file(file.name) && file.stream != vpd_stream) {
        close_default_stream(file);
    }
    // After the close above the flag is false, so a DEFAULT file of that name is written through
    // the module's stream too.
    FILE **stream_var = file.default_stream_open ? &file.stream : &xvpd::state().xvpd_stream;
    int32_t rc = xvpd_write_file(image, file.name, stream_var, length);
    // The write gets the variable's address and may change it, so the result is copied back.
    file.stream = *stream_var;
    return rc;
}

void finish_command(CommandFile &file, std::initializer_list<void *> blocks) {
    close_default_stream(file);
    // The caller's pointers are not cleared and must not be used afterwards.
    for (void *block : blocks) {
        if (block != nullptr) XVPD_FREE(block);
    }
}

void trace_records_found(const uint8_t *image, uint16_t count, const char *name) {
    xtr_trace("XVPD   D: %d records found in %s", count, name);
    if (count != 0 && image != nullptr) {
        const auto *first = reinterpret_cast<const VpdRecord *>(image);
        xtr_trace("XVPD   D: First location = %s", shown(first->fru_loc).c_str());
    }
}

}  // namespace xvpd
