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

// An alterable field; the input image and the record share its offset.
struct AlterField {
    std::size_t offset;
    std::size_t compared;  // characters (text) or bytes (block) compared
    std::size_t blank;     // length of the blank test
    std::size_t copied;    // bytes copied into the record when applied
    bool block;            // compared byte for byte, NULs included
};

constexpr AlterField kField30{offsetof(XVPD_CONFIG_IMAGE, field_30), 12, 12, 13, false};
constexpr AlterField kField43{offsetof(XVPD_CONFIG_IMAGE, field_43), 4, 4, 5, false};
constexpr AlterField kMachineType{offsetof(XVPD_CONFIG_IMAGE, machine_type), 4, 4, 5, false};
constexpr AlterField kModel{offsetof(XVPD_CONFIG_IMAGE, model), 3, 3, 4, false};
constexpr AlterField kSerial{offsetof(XVPD_CONFIG_IMAGE, serial_number), 12, 12, 13, false};
constexpr AlterField kField65{offsetof(XVPD_CONFIG_IMAGE, field_65), 4, 4, 5, false};
// Only three bytes: the record's terminator at byte 3 keeps its value.
constexpr AlterField kVersion{offsetof(XVPD_CONFIG_IMAGE, version), 3, 3, 3, false};
constexpr AlterField kField48{offsetof(XVPD_CONFIG_IMAGE, field_48), 16, 16, 17, true};

constexpr AlterField kCompareOrder[] = {kField30, kField43, kMachineType, kModel,
                                        kSerial,  kField65, kVersion,     kField48};
constexpr AlterField kApplyBeforeVersion[] = {kField30, kField43, kMachineType,
                                              kModel,   kSerial,  kField48};
constexpr AlterField kApplyAfterVersion[] = {kVersion, kField65};

struct AlterCommand {
    bool applies_empty;  // an input field whose first byte is NUL is applied
    int32_t read_failed;
    int32_t write_failed;
};

constexpr AlterCommand kAlter{false, XVPD_RC_CONFIG_ALTER_READ, XVPD_RC_CONFIG_ALTER_WRITE};
constexpr AlterCommand kAlterNull{true, XVPD_RC_CONFIG_NULL_READ, XVPD_RC_CONFIG_NULL_WRITE};

const char *at(const XVPD_CONFIG_IMAGE &image, const AlterField &f) {
    return reinterpret_cast<const char *>(&image) + f.offset;
}
char *at(XVPD_CONFIG_IMAGE &rec, const AlterField &f) {
    return reinterpret_cast<char *>(&rec) + f.offset;
}

// A failed write puts the record as it was read (`before`) back.
bool write_record(const uint8_t *before, int32_t *ret_code) {
    const xvpd::ModuleState &s = xvpd::state();
    return xvpd::write_in_place(s.xvpd_config_stream, 0, s.xvpd_config_file_in_ptr, before,
                                static_cast<uint32_t>(kConfigRecordSize), 1, ret_code);
}

bool field_equal(const XVPD_CONFIG_IMAGE &in, XVPD_CONFIG_IMAGE &rec, const AlterField &f) {
    if (f.block) return std::memcmp(at(in, f), at(rec, f), f.compared) == 0;
    return xvpd::text_equal_nocase(at(in, f), f.compared, at(rec, f), f.compared);
}

bool input_equals_record(const XVPD_CONFIG_IMAGE &in, XVPD_CONFIG_IMAGE &rec) {
    for (const AlterField &f : kCompareOrder) {
        if (!field_equal(in, rec, f)) return false;
    }
    return true;
}

// The stored values, as the command is about to replace them.
void report_record(const XVPD_CONFIG_IMAGE &rec, XVPD_CONFIG_IMAGE &out) {
    xvpd::copy_text(out.version, sizeof out.version, rec.version, sizeof rec.version);
    xvpd::copy_text(out.field_30, sizeof out.field_30, rec.field_30, sizeof rec.field_30);
    xvpd::copy_text(out.field_43, sizeof out.field_43, rec.field_43, sizeof rec.field_43);
    xvpd::copy_text(out.machine_type, sizeof out.machine_type, rec.machine_type,
                    sizeof rec.machine_type);
    xvpd::copy_text(out.model, sizeof out.model, rec.model, sizeof rec.model);
    xvpd::copy_text(out.serial_number, sizeof out.serial_number, rec.serial_number,
                    sizeof rec.serial_number);
    std::memcpy(out.field_48, rec.field_48, sizeof out.field_48);
    xvpd::copy_text(out.field_65, sizeof out.field_65, rec.field_65, sizeof rec.field_65);
}

template <std::size_t N>
void apply_fields(const AlterCommand &cmd, const XVPD_CONFIG_IMAGE &in,
                  XVPD_CONFIG_IMAGE &rec, const AlterField (&fields)[N]) {
    for (const AlterField &f : fields) {
        const char *src = at(in, f);
        if (xvpd::is_blank(src, f.blank)) continue;
        if (!cmd.applies_empty && src[0] == '\0') continue;
        std::memcpy(at(rec, f), src, f.copied);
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
    apply_fields(cmd, io->in_config, rec, kApplyBeforeVersion);
    trace_versions(io->in_config, rec);
    apply_fields(cmd, io->in_config, rec, kApplyAfterVersion);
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
