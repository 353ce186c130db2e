// The searches by CCIN, part number, location and machine type, on
// "ubnvpd.dat" or a DEFAULT file: every matching record, copied in file order
// into a block hung on the interface record.
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "field_text.h"
#include "memory.h"
#include "module_state.h"
#include "vpd/command_file.h"
#include "vpd/vpd_file_support.h"
#include "vpd/vpd_record.h"
#include "xtr.h"
#include "xvpd_struct.h"

namespace {

using xvpd::shown_length;

enum class Match { Yes, No, NotServed };

bool is_location_search(int32_t command) {
    return command == XVPD_SEARCH_LOCATION || command == XVPD_SEARCH_LOC_DEFAULT;
}

Match test_record(const VpdRecord &rec, const XVPD_STRUCT &in) {
    bool hit = false;
    switch (in.command) {
    case XVPD_SEARCH_CCIN:
    case XVPD_SEARCH_CCIN_DEFAULT:
        hit = xvpd::text_equal_nocase(rec.ccin, sizeof rec.ccin, in.ccin, sizeof in.ccin);
        break;
    case XVPD_SEARCH_PN:
    case XVPD_SEARCH_PN_DEFAULT:
        hit = xvpd::text_equal_nocase(rec.part_number, sizeof rec.part_number,
                                      in.part_number, sizeof in.part_number);
        break;
    case XVPD_SEARCH_LOCATION:
    case XVPD_SEARCH_LOC_DEFAULT:
        hit = in.fru_location[0] == '*' ||
              xvpd::text_contains(rec.fru_loc, sizeof rec.fru_loc, in.fru_location,
                                  sizeof in.fru_location);
        break;
    case XVPD_SEARCH_MACHINE_TYPE:
        hit = xvpd::text_equal_nocase(rec.machine_type, sizeof rec.machine_type,
                                      in.ccin, sizeof in.ccin);
        break;
    default:
        return Match::NotServed;
    }
    return hit ? Match::Yes : Match::No;
}

// One search's working state.
struct Search {
    xvpd::CommandFile file{};  // "ubnvpd.dat", or the DEFAULT file on a stream of its own
    bool failed = false;
    uint8_t *image = nullptr;
    uint16_t count = 0;
    uint8_t *scratch = nullptr;  // the position of each match in the image
    uint16_t found = 0;
};

// The scratch area, sized for a copy of every record, holds the position of
// each match in the image, so that the matches are copied once, straight
// into the result block.
uint16_t *match_positions(const Search &s) { return reinterpret_cast<uint16_t *>(s.scratch); }

constexpr xvpd::DefaultFileOpen kReadDefault{"r+", nullptr, nullptr, nullptr, false};

// The DEFAULT file opened on the search's own stream, or "ubnvpd.dat" on the
// module's.  False when the name was refused (a hard failure already
// reported).
bool choose_file(Search &s) {
    int32_t ret_code = 0;
    xvpd::FileChoice choice = xvpd::choose_file(s.file, kReadDefault, &ret_code);
    if (choice != xvpd::FileChoice::OpenFailed) return choice == xvpd::FileChoice::Ready;
    // Not logged and no return_code of its own: the search ends as one that
    // found nothing (1), with the overall result 2.
    xvpd::set_call_result(XVPD_RESULT_2);
    s.failed = true;
    return true;
}

// The file image and the scratch area for the matches.
void read_records(Search &s) {
    xtr_trace("XVPD   F: Searching %s via xvpd_search()", s.file.name);
    int32_t rc = xvpd_read_file(&s.image, &s.count, s.file.stream, s.file.name);
    xtr_trace("XVPD   D: %d records found in %s", s.count, s.file.name);
    if (s.count != 0) {
        const VpdRecord &first = *record_at(s.image, 0);
        xtr_trace("XVPD   D: First location = %.*s",
                  shown_length(first.fru_loc, sizeof first.fru_loc), first.fru_loc);
    }
    if (rc != 0) {
        s.failed = true;
        return;
    }
    s.scratch = static_cast<uint8_t *>(XVPD_MALLOC(std::size_t{s.count} * kVpdRecordSize));
    if (s.scratch == nullptr) {
        xtr_trace("XVPD   F: Could not allocate memory for %s in xvpd_search()", s.file.name);
        // As for a DEFAULT file that cannot be opened: "not found", result 2.
        xvpd::set_call_result(XVPD_RESULT_2);
        s.failed = true;
    }
}

bool matches_everything(const XVPD_STRUCT &in) {
    return is_location_search(in.command) && in.fru_location[0] == '*';
}

// The position of every matching record in the scratch area, in file order;
// false when the command is not a search that this serves.
bool collect_matches(Search &s, const XVPD_STRUCT &in) {
    // Asked once: with tracing off a match costs no trace call.
    bool traced = xtr_enabled() != 0;
    if (!traced && matches_everything(in)) {
        s.found = s.count;  // every record, in file order: no positions needed
        tavnmemdebug_unwritten(s.scratch, 0);
        return true;
    }
    for (uint32_t i = 0; i < s.count; ++i) {
        const VpdRecord &rec = *record_at(s.image, i);
        Match m = test_record(rec, in);
        if (m == Match::NotServed) return false;
        if (m == Match::No) continue;
        if (traced) {
            xtr_trace("XVPD   D: Copy matching record at %.*s",
                      shown_length(rec.fru_loc, sizeof rec.fru_loc), rec.fru_loc);
        }
        auto position = static_cast<uint16_t>(i);
        std::memcpy(match_positions(s) + s.found, &position, sizeof position);
        ++s.found;
        if (traced) xtr_trace("XVPD   D: search_count = %d", s.found);
    }
    tavnmemdebug_unwritten(s.scratch, std::size_t{s.found} * sizeof(uint16_t));
    return true;
}

// The found records into the result block, in file order.  When every
// record matched, the result is the image itself: the image and the result
// block (of the same size) trade their contents without a copy, since the
// image is given back right after.
void copy_matches(Search &s, XVPD_STRUCT &in) {
    std::size_t bytes = std::size_t{s.found} * kVpdRecordSize;
    if (s.found == s.count && tavnmemdebug_swap(&in.search_results, reinterpret_cast<void **>(&s.image)) == 0) {
        tavnmemdebug_unwritten(s.image, 0);  // the result block's memory, never written
        return;
    }
    auto *out = static_cast<uint8_t *>(in.search_results);
    if (s.found == s.count) {
        std::memcpy(out, s.image, bytes);
        return;
    }
    const uint16_t *at = match_positions(s);
    for (uint32_t k = 0; k < s.found; ++k) {
        uint16_t i = 0;
        std::memcpy(&i, at + k, sizeof i);
        std::memcpy(out + std::size_t{k} * kVpdRecordSize, record_at(s.image, i), kVpdRecordSize);
    }
}

// The result block of exactly the matches, hung on the record.
int32_t hand_over_results(Search &s, XVPD_STRUCT &in) {
    if (s.found == 0) {
        xtr_trace("XVPD   D: search_count = 0");
        // A refused file or name stays a hard failure.
        if (in.return_code == XVPD_RC_TOO_MANY_RECORDS ||
            in.return_code == XVPD_RC_DEFAULT_NAME_LENGTH ||
            in.return_code == XVPD_RC_DEFAULT_NAME_RESERVED)
            return 8;
        XVPD_OUTCOME(XVPD_RC_NOT_FOUND);
        return 2;
    }
    xtr_trace("XVPD   D: search_count = %d", s.found);
    std::size_t bytes = std::size_t{s.found} * kVpdRecordSize;
    in.search_results = XVPD_MALLOC(bytes);
    if (in.search_results == nullptr) {
        xtr_trace("XVPD   F: Error allocating memory for search results");
        XVPD_FAIL(XVPD_RC_SEARCH_NO_MEMORY, 0);
        return 8;
    }
    xtr_trace("XVPD   D: Copying search records to interface");
    in.search_count = s.found;
    copy_matches(s, in);
    return 0;
}

}  // namespace

extern "C" int32_t xvpd_search(void) {
    XVPD_STRUCT &in = *xvpd::state().xvpd_input_ptr;
    if (is_location_search(in.command))
        xvpd::cut_at_blank(in.fru_location, sizeof in.fru_location - 1);

    Search s;
    if (!choose_file(s)) return 8;
    if (!s.failed) read_records(s);

    int32_t result = 0;
    if (!s.failed && !collect_matches(s, in)) {
        XVPD_OUTCOME(XVPD_RC_NOT_SERVED);
        result = 2;
    } else {
        result = hand_over_results(s, in);
    }
    xvpd::finish_command(s.file, {s.image, s.scratch});
    return result;
}
