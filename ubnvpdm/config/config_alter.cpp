// XVPD_CONFIG_ALTER and XVPD_CONFIG_ALTER_NULL: change the configuration
// record from the input configuration image.  The record is read, compared
// with the input, reported as it was in the output image, changed field by
// field and written back whole at offset 0.  field_4, field_70 and the
// trailer are never changed: they go back as they were read.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "config/config_record.h"
#include "failure.h"
#include "history/journal.h"
#include "store/xvpd_store.h"
#include "field_text.h"
#include "module_state.h"
#include "xdfc.h"
#include "write_in_place.h"
#include "xtr.h"

namespace {

using xvpd::ConfigField;

// An alterable field (every one but field_4 and field_70) is compared and
// tested for blanks over all its bytes but the last, and copied whole into
// the record; the version only over its three characters, so that the
// record's terminator at byte 3 keeps its value.
std::size_t compared(const ConfigField &f) { return f.width - 1u; }
std::size_t copied(const ConfigField &f) {
    return f.offset == offsetof(XVPD_CONFIG_IMAGE, version) ? f.width - 1u : f.width;
}

// The version and field_65 are applied after the versions are traced.
bool applied_after_trace(const ConfigField &f) {
    return f.offset == offsetof(XVPD_CONFIG_IMAGE, version) || f.offset == offsetof(XVPD_CONFIG_IMAGE, field_65);
}

struct AlterCommand {
    bool applies_empty;  // an input field whose first byte is NUL is applied
    int32_t read_failed;
    int32_t write_failed;
};

constexpr AlterCommand kAlter{false, XVPD_RC_CONFIG_ALTER_READ, XVPD_RC_CONFIG_ALTER_WRITE};
constexpr AlterCommand kAlterNull{true, XVPD_RC_CONFIG_NULL_READ, XVPD_RC_CONFIG_NULL_WRITE};

// A failed write puts the record as it was read (`before`) back.
bool write_record(const uint8_t *before, int32_t *ret_code) {
    const xvpd::ModuleState &s = xvpd::state();
    return xvpd::write_in_place(s.xvpd_config_stream, 0, s.xvpd_config_file_in_ptr, before,
                                static_cast<uint32_t>(kConfigRecordSize), 1, ret_code);
}

// A block is compared byte for byte, NULs included; a text without regard
// to letter case.
bool field_equal(const XVPD_CONFIG_IMAGE &in, const XVPD_CONFIG_IMAGE &rec, const ConfigField &f) {
    const char *a = xvpd::config_field(in, f), *b = xvpd::config_field(rec, f);
    if (f.raw) return std::memcmp(a, b, compared(f)) == 0;
    return xvpd::text_equal_nocase(a, compared(f), b, compared(f));
}

bool input_equals_record(const XVPD_CONFIG_IMAGE &in, const XVPD_CONFIG_IMAGE &rec) {
    for (const ConfigField &f : xvpd::kConfigFields) {
        if (!xvpd::never_altered(f) && !field_equal(in, rec, f)) return false;
    }
    return true;
}

// The stored values of the alterable fields, as the command is about to
// replace them.
void report_record(const XVPD_CONFIG_IMAGE &rec, XVPD_CONFIG_IMAGE &out) {
    for (const ConfigField &f : xvpd::kConfigFields) {
        if (xvpd::never_altered(f)) continue;
        const char *src = xvpd::config_field(rec, f);
        char *dst = xvpd::config_field(out, f);
        if (f.raw) std::memcpy(dst, src, f.width);
        else xvpd::copy_text(dst, f.width, src, f.width);
    }
}

// The fields applied before the versions are traced (`after_trace` false)
// or after.
void apply_fields(const AlterCommand &cmd, const XVPD_CONFIG_IMAGE &in, XVPD_CONFIG_IMAGE &rec, bool after_trace) {
    for (const ConfigField &f : xvpd::kConfigFields) {
        if (xvpd::never_altered(f) || applied_after_trace(f) != after_trace) continue;
        const char *src = xvpd::config_field(in, f);
        if (xvpd::is_blank(src, compared(f))) continue;
        if (!cmd.applies_empty && src[0] == '\0') continue;
        std::memcpy(xvpd::config_field(rec, f), src, copied(f));
    }
}

void trace_versions(const XVPD_CONFIG_IMAGE &in, const XVPD_CONFIG_IMAGE &rec) {
    xtr_trace("XVPD   F: Input Version = %.*s",
              static_cast<int>(xvpd::field_length(in.version, sizeof in.version)),
              in.version);
    xtr_trace("XVPD   F: New Version   = %.*s",
              static_cast<int>(xvpd::field_length(rec.version, sizeof rec.version)),
              rec.version);
}

int32_t alter_config(const AlterCommand &cmd) {
    XVPD_STRUCT *io = xvpd::state().xvpd_input_ptr;
    int32_t ret_code = 0;
    if (!xvpd::read_config_record(&ret_code)) {
        XVPD_FAIL(cmd.read_failed, ret_code);
        return 8;
    }
    XVPD_CONFIG_IMAGE &rec = *config_fields();
    uint8_t before[kConfigRecordSize];
    std::memcpy(before, xvpd::state().xvpd_config_file_in_ptr, sizeof before);
    if (input_equals_record(io->in_config, rec)) {
        XVPD_OUTCOME(XVPD_RC_CONFIG_UNCHANGED);
        return 2;
    }
    report_record(rec, io->out_config);
    apply_fields(cmd, io->in_config, rec, false);
    trace_versions(io->in_config, rec);
    apply_fields(cmd, io->in_config, rec, true);
    xvpd::history::record_whole_change(XVPD_HISTORY_CONFIG, io->command, kConfigFileName, before,
                                       xvpd::state().xvpd_config_file_in_ptr, static_cast<uint16_t>(kConfigRecordSize));
    const bool written = write_record(before, &ret_code);
    xvpd::history::group_done(written);
    if (!written) {
        XVPD_FAIL(cmd.write_failed, ret_code);
        return 8;
    }
    return 0;
}

}  // namespace

extern "C" int32_t xvpd_config_alter(void) { return alter_config(kAlter); }

extern "C" int32_t xvpd_config_alter_null(void) { return alter_config(kAlterNull); }
