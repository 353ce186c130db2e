// XVPD_REQUEST: the first record of a location in "ubnvpd.dat" that is not
// marked deleted, returned in the output VPD image.
#include <cstring>

#include "failure.h"
#include "field_text.h"
#include "memory.h"
#include "module_state.h"
#include "vpd/vpd_file_support.h"
#include "vpd/vpd_record.h"
#include "xtr.h"
#include "xvpd_struct.h"

namespace {

using xvpd::shown_length;

bool is_deleted(const VpdRecord &rec) {
    return xvpd::text_equal_nocase(rec.part_number, sizeof rec.part_number,
                                   kDeletedMark, sizeof kDeletedMark);
}

void trace_visit(const VpdRecord &rec, const XVPD_STRUCT &in) {
    xtr_trace("XVPD   D: xvpd_input_ptr->input.fru_location = %.*s",
              shown_length(in.fru_location, sizeof in.fru_location), in.fru_location);
    xtr_trace("XVPD   D: vpd_ptr->fru_loc =================== %.*s",
              shown_length(rec.fru_loc, sizeof rec.fru_loc), rec.fru_loc);
}

// The location looked for, prepared once for a pass over every record.
struct LocationKey {
    char folded[sizeof VpdRecord::fru_loc];  // upper-case letters
    std::size_t length;
};

LocationKey prepare_key(const XVPD_STRUCT &in) {
    LocationKey key{};
    key.length = xvpd::field_length(in.fru_location, sizeof in.fru_location);
    for (std::size_t i = 0; i < key.length; ++i) key.folded[i] = xvpd::ascii_upper(in.fru_location[i]);
    return key;
}

// The record's location equals the key, ASCII letters compared without regard
// to case; both texts end at their NUL or their field's end.
// Locations of one file mostly share their beginning, so the last character
// is looked at first.
bool same_location(const VpdRecord &rec, const LocationKey &key) {
    const char *loc = rec.fru_loc;
    if (key.length < sizeof rec.fru_loc && loc[key.length] != '\0') return false;
    if (key.length == 0) return true;
    if (xvpd::ascii_upper(loc[key.length - 1]) != key.folded[key.length - 1]) return false;
    for (std::size_t i = 0; i + 1 < key.length; ++i) {
        if (xvpd::ascii_upper(loc[i]) != key.folded[i]) return false;
    }
    return true;
}

bool matches_location(const VpdRecord &rec, const LocationKey &key) {
    return same_location(rec, key) && !is_deleted(rec);
}

// The ten fields of the record, from part_number to field_120: text as
// text, raw fields whole.
void copy_to_output(const VpdRecord &rec, XVPD_STRUCT &in) {
    const char *from = reinterpret_cast<const char *>(&rec);
    for (const xvpd::VpdField *f = xvpd::kImageFieldsBegin; f != xvpd::kImageFieldsEnd; ++f) {
        char *to = xvpd::image_field(in.out_vpd1, in.out_vpd2, f->offset);
        if (f->raw) {
            std::memcpy(to, from + f->offset, f->width);
        } else {
            xvpd::copy_text(to, f->width, from + f->offset, f->width);
        }
    }
}

bool find_and_copy(uint8_t *image, uint16_t count, XVPD_STRUCT &in) {
    // Asked once: with tracing off the visit costs no trace call per record.
    bool traced = xtr_enabled() != 0;
    LocationKey key = prepare_key(in);
    for (uint32_t i = 0; i < count; ++i) {
        const VpdRecord &rec = *record_at(image, i);
        if (traced) trace_visit(rec, in);
        if (!matches_location(rec, key)) continue;
        xtr_trace("XVPD   F: XVPD_REQUEST match at record %d", static_cast<int>(i + 1));
        copy_to_output(rec, in);
        return true;
    }
    return false;
}

}  // namespace

extern "C" int32_t xvpd_request(void) {
    XVPD_STRUCT &in = *xvpd::state().xvpd_input_ptr;
    xvpd::cut_at_blank(in.fru_location, sizeof in.fru_location - 1);

    uint8_t *image = nullptr;
    uint16_t count = 0;
    int32_t rc = xvpd_read_file(&image, &count, xvpd::state().xvpd_stream, kVpdFileName);
    xtr_trace("XVPD   F: %d records found in ubnvpd.dat", count);
    if (count != 0) {
        const VpdRecord &first = *record_at(image, 0);
        xtr_trace("XVPD   F: First location = %.*s",
                  shown_length(first.fru_loc, sizeof first.fru_loc), first.fru_loc);
    }

    bool found = rc == 0 && find_and_copy(image, count, in);
    // A file beyond the record count stays a hard failure; every other
    // outcome without a match is "not found".
    if (!found && in.return_code != XVPD_RC_TOO_MANY_RECORDS) {
        xtr_trace("XVPD   F: Did not find FRU location: %.*s",
                  shown_length(in.fru_location, sizeof in.fru_location), in.fru_location);
        XVPD_OUTCOME(XVPD_RC_NOT_FOUND);
    }
    if (image != nullptr) XVPD_FREE(image);
    return rc;
}
