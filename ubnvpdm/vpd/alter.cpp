// XVPD_ALTER, XVPD_ALTER_NULL and XVPD_ALTER_DEFAULT: change the VPD record of
// one location in place, or add a record for a location the file does not
// hold yet.  One 129-byte record is written, in place or at the end; a record
// that lies across a 4096-byte block of the file is written by rewriting the
// file whole instead (see lies_across_a_block).
//
// The input and output VPD images of the interface record carry the record's
// fields from part_number to field_120 byte for byte, in two runs: record
// bytes 26 to 97 and 98 to 126.  The field tables below address every field
// by its record offset and find it in either image from there.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "config/config_record.h"
#include "failure.h"
#include "history/journal.h"
#include "store/xvpd_store.h"
#include "field_text.h"
#include "memory.h"
#include "module_state.h"
#include "vpd/command_file.h"
#include "vpd/vpd_file_support.h"
#include "vpd/vpd_record.h"
#include "write_in_place.h"
#include "xdfc.h"
#include "xtr.h"
#include "xvpd_struct.h"

namespace {

constexpr const char *kConfigFile = kConfigFileName;
constexpr char kDefaultPartNumber[] = XVPD_NO_PART_NUMBER_MARK;
constexpr char kNoCcin[] = XVPD_NO_CCIN_MARK;

// One field of the VPD images: its place from the record's field list, and
// the alter's rules for it.
struct ImageField {
    std::size_t offset;      // in the record
    std::size_t width;
    std::size_t unset_blank; // blank test of the no-new-data test
    std::size_t compared;    // change test, and blank test of the merge
    bool raw;                // bytes compared and copied whole, never as text
    bool empty_is_all_nul;   // "empty" means all bytes NUL, not the first
    bool merged;             // taken by the merge (the time stamp has its own rule)
};

constexpr ImageField rules_of(std::string_view name, std::size_t unset_blank,
                              std::size_t compared, bool empty_is_all_nul, bool merged) {
    for (const xvpd::VpdField *f = xvpd::kImageFieldsBegin; f != xvpd::kImageFieldsEnd; ++f) {
        if (name == f->name)
            return {f->offset, f->width, unset_blank, compared, f->raw, empty_is_all_nul, merged};
    }
    throw "not a field of the VPD images";  // fails the build
}

constexpr ImageField kFields[] = {
    rules_of("part_number", 12, 12, false, true),
    rules_of("field_39", 13, 13, true, true),
    rules_of("field_52", 12, 12, false, true),
    rules_of("field_65", 12, 12, false, true),
    rules_of("ccin", 4, 4, false, true),
    rules_of("time_stamp", 14, 14, false, false),
    rules_of("machine_type", 4, 4, false, true),
    rules_of("model", 4, 3, false, true),
    rules_of("serial_number", 12, 12, false, true),
    rules_of("field_120", 6, 7, false, true),
};

// Every field of the images has its rules, in record order.
constexpr bool rules_follow_field_list() {
    const xvpd::VpdField *f = xvpd::kImageFieldsBegin;
    for (const ImageField &rule : kFields) {
        if (f == xvpd::kImageFieldsEnd || rule.offset != f->offset) return false;
        ++f;
    }
    return f == xvpd::kImageFieldsEnd;
}
static_assert(rules_follow_field_list());

char *input_at(XVPD_STRUCT &io, const ImageField &f) {
    return xvpd::image_field(io.in_vpd1, io.in_vpd2, f.offset);
}
char *output_at(XVPD_STRUCT &io, const ImageField &f) {
    return xvpd::image_field(io.out_vpd1, io.out_vpd2, f.offset);
}
char *record_at_field(VpdRecord &rec, const ImageField &f) {
    return reinterpret_cast<char *>(&rec) + f.offset;
}

bool is_empty(const char *field, const ImageField &f) {
    if (!f.empty_is_all_nul) return field[0] == '\0';
    for (std::size_t i = 0; i < f.width; ++i) {
        if (field[i] != '\0') return false;
    }
    return true;
}

// Copies a field of one record image to another: raw fields whole, texts as
// a string with its NUL (bytes after it keep their contents).
void copy_value(char *dst, const char *src, const ImageField &f) {
    if (f.raw) {
        std::memcpy(dst, src, f.width);
    } else {
        xvpd::copy_text(dst, f.width, src, f.width);
    }
}

int shown_len(const char *field, std::size_t width) { return xvpd::shown_length(field, width); }

// Working state of one command.
struct AlterCommand {
    XVPD_STRUCT &io;
    bool null_rule;  // XVPD_ALTER_NULL: an empty input field clears the stored one
    bool failed = false;
    xvpd::CommandFile file{};  // "ubnvpd.dat", or the DEFAULT file on a stream of its own
    uint8_t *block = nullptr;
    uint16_t count = 0;
    bool location_met = false;
    VpdRecord vpd_record{};
};

// The input as a record: the location, then the input VPD image.
void fill_input_record(VpdRecord &rec, const XVPD_STRUCT &io) {
    std::memcpy(rec.fru_loc, io.fru_location, sizeof rec.fru_loc);
    std::memcpy(rec.part_number, &io.in_vpd1, sizeof io.in_vpd1);
    std::memcpy(rec.machine_type, &io.in_vpd2, sizeof io.in_vpd2);
}

// A location is needed; the one given is cut at its first blank.
void check_location(AlterCommand &cmd) {
    char *loc = cmd.io.fru_location;
    if (!xvpd::is_unset(loc)) {
        xvpd::cut_at_blank(loc, sizeof cmd.io.fru_location - 1);
        return;
    }
    xtr_trace("XVPD   F: Invalid LOCATION detected");
    fill_input_record(cmd.vpd_record, cmd.io);
    XVPD_FAIL_WITH_RECORD(XVPD_RC_NO_LOCATION, cmd.vpd_record);
    cmd.failed = true;
}

// Nothing to change: every input field blank (or, for the plain alters,
// empty).
void check_new_data(AlterCommand &cmd) {
    if (cmd.null_rule) {
        xtr_trace("XVPD   D: XVPD_ALTER_NULL Command");
    } else {
        xtr_trace("XVPD   D: XVPD_ALTER or XVPD_ALTER_DEFAULT Command");
    }
    for (const ImageField &f : kFields) {
        const char *in = input_at(cmd.io, f);
        bool unset = xvpd::is_blank(in, f.unset_blank) || (!cmd.null_rule && is_empty(in, f));
        if (!unset) return;
    }
    xtr_trace("XVPD   F: No new data for ALTER operation");
    XVPD_OUTCOME(XVPD_RC_NO_NEW_DATA);
    cmd.failed = true;
}

// A DEFAULT file is opened on a stream of the command's own: to append when
// the file check found it empty or absent, to change in place otherwise.
constexpr xvpd::DefaultFileOpen kAppendToDefault{
    "a+", "XVPD   D: XVPD_ALTER_DEFAULT: Opening %s", "XVPD   D: XDFC_OPEN_APPRD rc       = %d",
    "XVPD   D: XDFC_OPEN_APPRD ret_code = %d", false};
constexpr xvpd::DefaultFileOpen kChangeDefault{
    "r+", "XVPD   D: XVPD_ALTER_DEFAULT: Opening %s", "XVPD   D: XDFC_OPEN_RW  rc       = %d",
    "XVPD   D: XDFC_OPEN_RW  ret_code = %d", false};

// "ubnvpd.dat" also after a failed check of the input (nothing is read then).
void choose_file(AlterCommand &cmd) {
    if (cmd.failed || xvpd::state().alter_default == 0) {
        xtr_trace("XVPD   D: Working on ubnvpd.dat");
        xvpd::use_vpd_file(cmd.file);
        return;
    }
    const xvpd::DefaultFileOpen &how =
        xvpd::state().empty_default == 1 ? kAppendToDefault : kChangeDefault;
    int32_t ret_code = 0;
    switch (xvpd::choose_file(cmd.file, how, &ret_code)) {
    case xvpd::FileChoice::Ready: std::fseek(cmd.file.stream, 0, SEEK_SET); return;
    case xvpd::FileChoice::NameRefused: cmd.failed = true; return;
    case xvpd::FileChoice::OpenFailed: break;
    }
    XVPD_FAIL(XVPD_RC_ALTER_OPEN_DEFAULT, ret_code);
    cmd.failed = true;
}

// The whole file in one block; the first location is traced.
void read_records(AlterCommand &cmd) {
    xtr_trace("XVPD   F: Altering %s via xvpd_alter()", cmd.file.name);
    int32_t rc = xvpd_read_file(&cmd.block, &cmd.count, cmd.file.stream, cmd.file.name);
    xtr_trace("XVPD   F: %d records found in %s", static_cast<int>(cmd.count), cmd.file.name);
    if (cmd.count != 0) {
        const VpdRecord *first = record_at(cmd.block, 0);
        xtr_trace("XVPD   F: First location = %.*s", shown_len(first->fru_loc, sizeof first->fru_loc),
                  first->fru_loc);
    }
    if (rc != 0) cmd.failed = true;
}

// The time of the change, or the caller's time stamp when one is given.
void stamp_record(VpdRecord &rec, const char *input_stamp) {
    if (!xvpd::is_blank(input_stamp, 14) && input_stamp[0] != '\0') {
        xvpd::copy_text(rec.time_stamp, sizeof rec.time_stamp, input_stamp, sizeof rec.time_stamp);
        return;
    }
    char now[15] = {};
    get_current_tod(now);
    std::memcpy(rec.time_stamp, now, 14);  // the fifteenth byte keeps its value
}

bool write_record(FILE *stream, const VpdRecord &rec, uint32_t *written, int32_t *ret_code) {
    *written = 0;
    *ret_code = 0;
    int32_t rc = xdfc_write(&rec, 1, static_cast<uint32_t>(kVpdRecordSize), stream, written,
                            ret_code);
    return rc == 0 && *written == kVpdRecordSize;
}

// A write of a record across a 4096-byte block boundary of the file can reach
// the file in part: the kernel stops a write between pages when the process
// is killed.  Such a record is not written in place; the file is rewritten
// whole by way of "tempvpd.dat" and replaced in one step, so that it holds
// its old or its new records at every moment.
constexpr std::size_t kFileBlock = 4096;

bool lies_across_a_block(std::size_t offset) {
    return offset / kFileBlock != (offset + kVpdRecordSize - 1) / kFileBlock;
}

// True when the rewrite succeeded.
bool rewrite_whole_file(AlterCommand &cmd, uint8_t *image, std::size_t records) {
    xtr_trace("XVPD   F: The record lies across a 4096-byte block of %s: the file is rewritten",
              cmd.file.name);
    return xvpd::rewrite_command_file(cmd.file, image, static_cast<int32_t>(records * kVpdRecordSize)) == 0;
}

// The record already holds what the input gives.
bool record_equals_input(XVPD_STRUCT &io, VpdRecord &rec) {
    for (const ImageField &f : kFields) {
        const char *in = input_at(io, f);
        const char *stored = record_at_field(rec, f);
        bool equal = f.raw ? std::memcmp(in, stored, f.compared) == 0
                           : xvpd::text_equal_nocase(in, f.compared, stored, f.compared);
        if (!equal) return false;
    }
    return true;
}

// The input fields that carry a value replace the stored ones.
void merge_input(AlterCommand &cmd, VpdRecord &rec) {
    for (const ImageField &f : kFields) {
        if (!f.merged) continue;
        const char *in = input_at(cmd.io, f);
        if (xvpd::is_blank(in, f.compared)) continue;
        if (cmd.null_rule) {
            std::memcpy(record_at_field(rec, f), in, f.width);
        } else if (!is_empty(in, f)) {
            copy_value(record_at_field(rec, f), in, f);
        }
    }
}

// The change's entry in the history, written before the record is: the
// record at byte `offset` of the file becomes `after` (`before` null: it is
// added there).
void record_in_history(const AlterCommand &cmd, const VpdRecord *before, const VpdRecord &after,
                       uint64_t offset) {
    if (!xvpd::history::recording()) return;
    xvpd::history::begin_group();
    xvpd::history::add(xvpd::history::record_change(XVPD_HISTORY_RECORD, cmd.io.command, cmd.file.name,
                                                    after.fru_loc, sizeof after.fru_loc, before, &after, static_cast<uint16_t>(kVpdRecordSize),
                                                    static_cast<int32_t>(offset / kVpdRecordSize)));
    xvpd::history::end_group(
        xvpd::history::probe_of(cmd.file.name, xvpd::history::kAnySize, offset, &after, kVpdRecordSize));
}

void change_record(AlterCommand &cmd, std::size_t index) {
    VpdRecord &rec = *record_at(cmd.block, index);
    const VpdRecord before = rec;
    for (const ImageField &f : kFields) copy_value(output_at(cmd.io, f), record_at_field(rec, f), f);
    merge_input(cmd, rec);
    stamp_record(rec, cmd.io.in_vpd1.time_stamp);
    const long offset = static_cast<long>(index * kVpdRecordSize);
    record_in_history(cmd, &before, rec, index * kVpdRecordSize);
    if (lies_across_a_block(index * kVpdRecordSize)) {
        // the block holds the changed record
        xvpd::history::group_done(rewrite_whole_file(cmd, cmd.block, cmd.count));
        return;
    }
    int32_t ret_code = 0;
    bool put_back = false;
    if (!xvpd::write_in_place(cmd.file.stream, offset, &rec, &before, 1, kVpdRecordSize, &ret_code,
                              &put_back)) {
        xvpd::history::group_done(false);
        XVPD_FAIL(XVPD_RC_ALTER_WRITE, ret_code);
        xtr_trace("XVPD   F: Error writing to file in xvpd_alter");
        if (!put_back) xtr_trace("XVPD   F: Could not write the record back in %s", cmd.file.name);
        return;
    }
    xvpd::history::group_done(true);
}

// The first record of the location that differs from the input is changed;
// records equal to the input are passed over.  After it the file holds the
// changed record in place of the old one, and nothing else has moved.
void change_in_place(AlterCommand &cmd) {
    const xvpd::TextKey loc = xvpd::text_key(cmd.io.fru_location, sizeof cmd.io.fru_location);
    for (std::size_t i = 0; i < cmd.count && !cmd.failed; ++i) {
        const VpdRecord *rec = record_at(cmd.block, i);
        if (!xvpd::equals_key(rec->fru_loc, sizeof rec->fru_loc, loc)) continue;
        xtr_trace("XVPD   F: Altering an existing location");
        cmd.location_met = true;
        if (record_equals_input(cmd.io, *record_at(cmd.block, i))) continue;
        change_record(cmd, i);
        return;
    }
}

void blank_output_image(XVPD_STRUCT &io) {
    for (const ImageField &f : kFields) {
        char *out = output_at(io, f);
        std::memset(out, ' ', f.width - 1);
        out[f.width - 1] = '\0';
    }
}

// The marks an added record stores in place of a part number or a CCIN that
// the input leaves unset.
template <std::size_t N>
void put_mark(char *field, const char (&mark)[N]) { std::memcpy(field, mark, N); }
bool takes_mark(const ImageField &f, const char *input) {
    return (f.offset == offsetof(VpdRecord, part_number) || f.offset == offsetof(VpdRecord, ccin)) &&
           xvpd::is_unset(input);
}
void put_unset_mark(char *field, const ImageField &f) {
    if (f.offset == offsetof(VpdRecord, part_number)) put_mark(field, kDefaultPartNumber);
    else put_mark(field, kNoCcin);
}

// A new record without part number or CCIN.  The input's fields are put in
// the record byte for byte, in record order, the part number "DEFAULT"
// where it is unset; an unset CCIN becomes "NONE" and ends it there.  With a
// CCIN the record is reported.  The record is then built over what is put
// here.
void report_missing_part_number(AlterCommand &cmd, VpdRecord &rec) {
    XVPD_STRUCT &io = cmd.io;
    xtr_trace("XVPD   F: Invalid PN or CCIN detected");
    std::memcpy(rec.fru_loc, io.fru_location, sizeof rec.fru_loc);
    for (const ImageField &f : kFields) {
        const char *input = input_at(io, f);
        char *field = record_at_field(rec, f);
        if (!takes_mark(f, input)) {
            std::memcpy(field, input, f.width);
            continue;
        }
        put_unset_mark(field, f);
        if (f.offset == offsetof(VpdRecord, ccin)) return;
    }
    XVPD_REPORT_RECORD(XVPD_RC_ADDED_NO_PN, rec);
}

// The new record from the location and the input images: part number
// "DEFAULT" and CCIN "NONE" where the input leaves them out, the time of the
// change unless the input gives a time stamp.
void build_record(XVPD_STRUCT &io, VpdRecord &rec) {
    xvpd::copy_text(rec.fru_loc, sizeof rec.fru_loc, io.fru_location, sizeof io.fru_location);
    for (const ImageField &f : kFields) {
        if (f.offset == offsetof(VpdRecord, time_stamp)) continue;
        const char *input = input_at(io, f);
        if (takes_mark(f, input)) put_unset_mark(record_at_field(rec, f), f);
        else copy_value(record_at_field(rec, f), input, f);
    }
    stamp_record(rec, io.in_vpd1.time_stamp);
}

// Machine type, model and serial number from the configuration record, all
// three, when the caller left any of them out.  Without them (the
// configuration cannot be opened or read: 656 or 519, a hard failure) the
// record keeps the input's values and is still added, so that the part's
// data is not lost with the configuration.
void take_configuration(XVPD_STRUCT &io, VpdRecord &rec) {
    xtr_trace("XVPD   F: Update MT, MODEL, SN");
    if (xvpd::state().vpdc_file_open == 0) {
        int32_t ret_code = 0;
        FILE **stream = &xvpd::state().xvpd_config_stream;
        if (xdfc_search_file_open2(kConfigFile, "r+", stream, &ret_code) != 0) {
            xvpd::state().xvpd_config_stream = nullptr;
            XVPD_FAIL(XVPD_RC_ALTER_OPEN_CONFIG, ret_code);
            return;
        }
    }
    xtr_trace("XVPD   F: UBNVPDC.DAT OPEN");
    xvpd::state().vpdc_file_open = 1;
    if (xvpd_config_request() != 0) return;
    xtr_trace("XVPD   F: Update Cfg Data fields");
    const XVPD_CONFIG_IMAGE &cfg = io.out_config;
    xvpd::copy_field(rec.machine_type, sizeof rec.machine_type, cfg.machine_type,
                     sizeof cfg.machine_type);
    xvpd::copy_field(rec.model, sizeof rec.model, cfg.model, sizeof cfg.model);
    xvpd::copy_field(rec.serial_number, sizeof rec.serial_number, cfg.serial_number,
                     sizeof cfg.serial_number);
}

// A failed append may have left part of the record at the end of the file:
// the file is cut back to its old length.
void cut_back(AlterCommand &cmd, long old_length) {
    int32_t ret_code = 0;
    if (old_length < 0 ||
        xdfc_truncate_file(cmd.file.stream, static_cast<uint32_t>(old_length), &ret_code) != 0) {
        xtr_trace("XVPD   F: Could not cut %s back to %ld bytes", cmd.file.name, old_length);
    }
}

// The file's records and the new one, rewritten whole.
void rewrite_with_record(AlterCommand &cmd, const VpdRecord &rec) {
    const std::size_t old_length = std::size_t{cmd.count} * kVpdRecordSize;
    auto *image = static_cast<uint8_t *>(XVPD_MALLOC(old_length + kVpdRecordSize));
    if (image == nullptr) {
        xtr_trace("XVPD   F: Could not allocate memory to add a record to %s", cmd.file.name);
        XVPD_FAIL(XVPD_RC_ALTER_WRITE, 0);
        return;
    }
    std::memcpy(image, cmd.block, old_length);
    std::memcpy(image + old_length, &rec, kVpdRecordSize);
    record_in_history(cmd, nullptr, rec, old_length);
    xvpd::history::group_done(rewrite_whole_file(cmd, image, std::size_t{cmd.count} + 1));
    XVPD_FREE(image);
}

void append_record(AlterCommand &cmd, VpdRecord &rec) {
    if (lies_across_a_block(std::size_t{cmd.count} * kVpdRecordSize)) {
        rewrite_with_record(cmd, rec);
        return;
    }
    std::fseek(cmd.file.stream, 0, SEEK_END);
    const long old_length = std::ftell(cmd.file.stream);
    xtr_trace("XVPD   F: Writing a record at the end of %s", cmd.file.name);
    xtr_dump_bytes("XVPD   F: XVPD_ALTER bytes: ", &rec, static_cast<uint32_t>(kVpdRecordSize));
    uint32_t written = 0;
    int32_t ret_code = 0;
    record_in_history(cmd, nullptr, rec, old_length < 0 ? 0 : static_cast<uint64_t>(old_length));
    const bool made = write_record(cmd.file.stream, rec, &written, &ret_code);
    xvpd::history::group_done(made);
    if (!made) {
        xtr_trace("XVPD   F: Error writing %.*s to %s", shown_len(rec.fru_loc, sizeof rec.fru_loc),
                  rec.fru_loc, cmd.file.name);
        XVPD_FAIL(XVPD_RC_ALTER_WRITE, ret_code);
        cut_back(cmd, old_length);
        return;
    }
    std::fflush(cmd.file.stream);
    xtr_trace("XVPD   D: numwritten = %d", static_cast<int>(written));
    xtr_trace("XVPD   D: ret_code   = %d", ret_code);
}

// A file of 65535 records takes no more: the 16-bit record count would
// leave the 65536th unread, and the file unusable.
bool record_limit_reached(AlterCommand &cmd) {
    if (cmd.count < kMaxVpdRecords) return false;
    xtr_trace("XVPD   F: %s already holds %u records: the record is not added", cmd.file.name,
              static_cast<unsigned>(cmd.count));
    XVPD_FAIL(XVPD_RC_RECORD_LIMIT, cmd.count);
    return true;
}

// The file holds no record of the location: one is added at its end.
void add_record(AlterCommand &cmd) {
    XVPD_STRUCT &io = cmd.io;
    xtr_trace("XVPD   F: No location match so add a record to %s", cmd.file.name);
    if (record_limit_reached(cmd)) return;
    blank_output_image(io);
    // The record is built apart from the block, which a rewrite of the file
    // still needs.
    VpdRecord *rec = &cmd.vpd_record;
    if (cmd.count == 0) {
        xtr_trace("XVPD   D: Use vpd_record since this IS an EMPTY file");
    } else {
        xtr_trace("XVPD   D: Use vpd_ptr since this is NOT an EMPTY file");
    }
    std::memset(rec, 0, sizeof *rec);
    if (xvpd::is_unset(io.in_vpd1.part_number) || xvpd::is_unset(io.in_vpd1.ccin)) {
        report_missing_part_number(cmd, *rec);
    }
    build_record(io, *rec);
    if (xvpd::is_unset(io.in_vpd2.machine_type) || xvpd::is_unset(io.in_vpd2.model) ||
        xvpd::is_unset(io.in_vpd2.serial_number)) {
        take_configuration(io, *rec);
    }
    rec->line_end[0] = 13;
    rec->line_end[1] = 10;
    append_record(cmd, *rec);
}

}  // namespace

extern "C" int32_t xvpd_alter(void) {
    XVPD_STRUCT &in = *xvpd::state().xvpd_input_ptr;
    AlterCommand cmd{in, in.command == XVPD_ALTER_NULL};
    check_location(cmd);
    check_new_data(cmd);
    choose_file(cmd);
    if (!cmd.failed) read_records(cmd);
    if (!cmd.failed) change_in_place(cmd);
    if (!cmd.failed && !cmd.location_met) add_record(cmd);
    xvpd::finish_command(cmd.file, {cmd.block});
    return 0;
}
