// Move VPD records: wherever the existing location text occurs in a stored
// location it is overwritten by the new location text of the same length.
// The file is rewritten as a whole, and only when some location changed.
#include <cstring>

#include "command_routes.h"
#include "failure.h"
#include "history/journal.h"
#include "store/xvpd_store.h"
#include "field_text.h"
#include "memory.h"
#include "module_state.h"
#include "command_file.h"
#include "vpd/vpd_record.h"
#include "xvpd_struct.h"
#include "xtr.h"

namespace {

using xvpd::CommandFile;

constexpr std::size_t kLocationWidth = sizeof(VpdRecord{}.fru_loc);

// Position of the first occurrence of `text` (length n, n > 0) within the
// first `length` bytes of `loc`, or -1.
int32_t find_text(const char *loc, std::size_t length, const char *text, std::size_t n) {
    for (std::size_t i = 0; i + n <= length; ++i) {
        if (std::memcmp(loc + i, text, n) == 0) return static_cast<int32_t>(i);
    }
    return -1;
}

// Overwrites the first occurrence of `from` by `to` and searches again from
// the start, until none is left.  `from` and `to` differ and have the same
// length n > 0, so each replacement makes the location greater (or smaller)
// in byte order at its first changed byte and the loop ends.  Returns whether
// the location changed.
bool replace_occurrences(char *loc, const char *from, const char *to, std::size_t n) {
    std::size_t length = xvpd::field_length(loc, kLocationWidth);
    bool changed = false;
    for (int32_t at = find_text(loc, length, from, n); at >= 0;
         at = find_text(loc, length, from, n)) {
        std::memcpy(loc + at, to, n);
        changed = true;
    }
    return changed;
}

// The locations of a request cut at their first blank, as the move takes
// them.
void cut_locations(XVPD_STRUCT &in) {
    xvpd::cut_at_blank(in.fru_location, sizeof in.fru_location - 1);
    xvpd::cut_at_blank(in.new_fru_location, sizeof in.new_fru_location - 1);
}

bool lengths_equal(const XVPD_STRUCT &in) {
    return xvpd::length_of(in.fru_location) == xvpd::length_of(in.new_fru_location);
}

// Whether the request (cut, of equal lengths) can change a location: an
// empty existing location, or one equal to the new location, changes none.
bool renames_any(const XVPD_STRUCT &in) {
    std::size_t n = xvpd::length_of(in.fru_location);
    return n != 0 && std::memcmp(in.fru_location, in.new_fru_location, n) != 0;
}

// The move's rule for one record, under a request that renames_any: every
// occurrence of the existing location text in its location overwritten.
// Returns whether the location changed.
bool rename_record(VpdRecord &rec, const XVPD_STRUCT &in) {
    return replace_occurrences(rec.fru_loc, in.fru_location, in.new_fru_location, xvpd::length_of(in.fru_location));
}

bool lengths_match(const XVPD_STRUCT &in) {
    using namespace xvpd;
    if (lengths_equal(in)) return true;
    xtr_trace("XVPD   F: XVPD_MOVE Loc lengths do not match");
    xtr_trace("XVPD   F: Existing Loc = %s", shown(in.fru_location).c_str());
    xtr_trace("XVPD   F: New Loc      = %s", shown(in.new_fru_location).c_str());
    return false;
}

constexpr xvpd::DefaultFileOpen kOpenDefault{"r+", "XVPD   F: Open DEFAULT file:  %s", nullptr,
                                             nullptr, true};

bool choose_file(CommandFile &target) {
    int32_t ret_code = 0;
    xvpd::FileChoice choice = xvpd::choose_file(target, kOpenDefault, &ret_code);
    if (choice != xvpd::FileChoice::OpenFailed) return choice == xvpd::FileChoice::Ready;
    XVPD_FAIL(XVPD_RC_MOVE_OPEN_DEFAULT, ret_code);
    return false;
}

// A moved record's entry in the history, under its old location.
void record_move(const char *file, const XVPD_STRUCT &in, const VpdRecord &before, const VpdRecord &after,
                 std::size_t index) {
    xvpd::history::add(xvpd::history::record_change(XVPD_HISTORY_RECORD, in.command, file, before.fru_loc,
                                                    sizeof before.fru_loc, &before, &after, static_cast<uint16_t>(kVpdRecordSize),
                                                    static_cast<int32_t>(index)));
}

// Rewrites every stored location.  An empty existing location, or one equal
// to the new location, changes nothing.  The moved records are one group of
// the history, written before the file is.
bool move_locations(const char *file, uint8_t *image, uint16_t count, const XVPD_STRUCT &in) {
    if (!renames_any(in)) return false;
    const bool kept = xvpd::history::recording();
    xvpd::history::begin_group();
    bool changed = false;
    for (std::size_t i = 0; i < count; ++i) {
        VpdRecord *rec = record_at(image, i);
        if (!kept) {
            changed = rename_record(*rec, in) || changed;
            continue;
        }
        const VpdRecord before = *rec;
        if (rename_record(*rec, in)) {
            changed = true;
            record_move(file, in, before, *rec, i);
        }
    }
    const std::size_t length = std::size_t{count} * kVpdRecordSize;
    if (kept) xvpd::history::end_group(xvpd::history::probe_of(file, length, 0, image, length));
    return changed;
}

void move_in_file(CommandFile &target, const XVPD_STRUCT &in) {
    xtr_trace("XVPD   F: Altering %s via xvpd_alter()", target.name);
    uint8_t *image = nullptr;
    uint16_t count = 0;
    int32_t rc = xvpd_read_file(&image, &count, target.stream, target.name);
    xvpd::trace_records_found(image, count, target.name);
    if (rc == 0 && move_locations(target.name, image, count, in)) {
        int32_t length = static_cast<int32_t>(std::size_t{count} * kVpdRecordSize);
        const bool written = xvpd_write_file(image, target.name, &target.stream, length) == 0;
        xvpd::history::group_done(written);
        if (!written) xtr_trace("XVPD   F: Error writing to: %s", target.name);
    }
    if (image != nullptr) XVPD_FREE(image);
}

}  // namespace

int32_t xvpd::move_renames(const XVPD_STRUCT &request, VpdRecord &record) {
    if (request.command != XVPD_MOVE && request.command != XVPD_MOVE_DEFAULT) return -1;
    XVPD_STRUCT in = request;
    xvpd::upper_case_inputs(in);
    cut_locations(in);
    if (!lengths_equal(in) || !renames_any(in)) return 0;
    return rename_record(record, in) ? 1 : 0;
}

extern "C" int32_t xvpd_move(void) {
    XVPD_STRUCT &in = *xvpd::state().xvpd_input_ptr;
    cut_locations(in);
    if (!lengths_match(in)) {
        XVPD_OUTCOME(XVPD_RC_MOVE_LENGTH);
        return 0;
    }
    CommandFile target;
    if (choose_file(target)) move_in_file(target, in);
    xvpd::finish_command(target, {});
    return 0;
}
