// Delete VPD records: the records that match the command's key are removed
// from "ubnvpd.dat" or from a DEFAULT VPD file; the others are kept in their
// order and the file is rewritten with them.  A file left without records is
// deleted.
#include <cstring>

#include "failure.h"
#include "history/journal.h"
#include "store/xvpd_store.h"
#include "field_text.h"
#include "memory.h"
#include "module_state.h"
#include "command_file.h"
#include "vpd/vpd_record.h"
#include "xdfc.h"
#include "xtr.h"
#include "xvpd_struct.h"

namespace {

using xvpd::CommandFile;

enum class DeleteKey { Location, LocationPart, Ccin, NotServed };

DeleteKey key_of(int32_t command) {
    switch (command) {
    case XVPD_DELETE:
    case XVPD_DELETE_DEFAULT: return DeleteKey::Location;
    case XVPD_DELETE_ALL:
    case XVPD_DELETE_ALL_DEFAULT: return DeleteKey::LocationPart;
    case XVPD_DELETE_CCIN:
    case XVPD_DELETE_CCIN_DEFAULT: return DeleteKey::Ccin;
    default: return DeleteKey::NotServed;
    }
}

// Whether the key of the command (its location cut at its first blank)
// takes the record.
bool key_matches(DeleteKey key, const XVPD_STRUCT &in, const VpdRecord &rec) {
    using namespace xvpd;
    switch (key) {
    case DeleteKey::Location:
        return text_equal_nocase(rec.fru_loc, sizeof rec.fru_loc, in.fru_location, sizeof in.fru_location);
    case DeleteKey::LocationPart:
        return text_contains(rec.fru_loc, sizeof rec.fru_loc, in.fru_location, sizeof in.fru_location) ||
               text_contains(rec.fru_loc, sizeof rec.fru_loc, kDeletedMark, sizeof kDeletedMark);
    case DeleteKey::Ccin: return text_equal_nocase(rec.ccin, sizeof rec.ccin, in.ccin, sizeof in.ccin);
    case DeleteKey::NotServed: break;
    }
    return false;
}

// Tests one record against the key; traces a match.
bool record_matches(DeleteKey key, const XVPD_STRUCT &in, const VpdRecord &rec,
                    const char *name) {
    using xvpd::shown;
    if (!key_matches(key, in, rec)) return false;
    if (key == DeleteKey::Ccin)
        xtr_trace("XVPD   D: Delete CCIN: %s from %s", shown(in.ccin).c_str(), name);
    else
        xtr_trace("XVPD   D: Delete location: %s from %s",
                  shown(key == DeleteKey::Location ? in.fru_location : rec.fru_loc).c_str(), name);
    return true;
}

struct DeleteWork {
    CommandFile target;
    uint8_t *image = nullptr;
    uint16_t count = 0;
    uint8_t *keep = nullptr;
    uint16_t kept = 0;
    uint16_t removed = 0;
};

constexpr xvpd::DefaultFileOpen kOpenDefault{
    "r+", "XVPD   D: Delete operation on Default VPD file: %s", nullptr, nullptr, true};

// Opens the file of the command; false when the delete cannot go on.
bool choose_file(DeleteWork &w) {
    int32_t ret_code = 0;
    xvpd::FileChoice choice = xvpd::choose_file(w.target, kOpenDefault, &ret_code);
    if (choice != xvpd::FileChoice::OpenFailed) return choice == xvpd::FileChoice::Ready;
    // Not logged, where the move and the alter log the same failure.
    XVPD_OUTCOME(XVPD_RC_DELETE_OPEN_DEFAULT);
    return false;
}

bool read_records(DeleteWork &w) {
    xtr_trace("XVPD   F: Deleting from %s via xvpd_delete()", w.target.name);
    int32_t rc = xvpd_read_file(&w.image, &w.count, w.target.stream, w.target.name);
    xvpd::trace_records_found(w.image, w.count, w.target.name);
    return rc == 0;
}

// The keep area.  A file without records needs none: the delete then ends
// as one that found nothing.
bool take_keep_area(DeleteWork &w) {
    if (w.count == 0) return true;
    w.keep = static_cast<uint8_t *>(XVPD_MALLOC(std::size_t{w.count} * kVpdRecordSize));
    if (w.keep != nullptr) return true;
    xtr_trace("XVPD   F: Could not allocate memory for %s in xvpd_delete()", w.target.name);
    // Not logged, as the failed open above.
    XVPD_OUTCOME(XVPD_RC_DELETE_NO_MEMORY);
    return false;
}

// A removed record's entry in the history.
void record_removal(const DeleteWork &w, const XVPD_STRUCT &in, const VpdRecord &rec, std::size_t index) {
    if (!xvpd::history::recording()) return;
    xvpd::history::add(xvpd::history::record_change(XVPD_HISTORY_RECORD, in.command, w.target.name, rec.fru_loc,
                                                    sizeof rec.fru_loc, &rec, nullptr, static_cast<uint16_t>(kVpdRecordSize),
                                                    static_cast<int32_t>(index)));
}

// Copies the records that do not match into the keep area, in file order.
// The removals are one group of the history, written before the file is.
void sort_records(DeleteWork &w, DeleteKey key, const XVPD_STRUCT &in) {
    xvpd::history::begin_group();
    for (std::size_t i = 0; i < w.count; ++i) {
        const VpdRecord *rec = record_at(w.image, i);
        if (record_matches(key, in, *rec, w.target.name)) {
            ++w.removed;
            record_removal(w, in, *rec, i);
        } else {
            std::memcpy(record_at(w.keep, w.kept), rec, kVpdRecordSize);
            ++w.kept;
        }
    }
    const std::size_t length = std::size_t{w.kept} * kVpdRecordSize;
    if (xvpd::history::recording())
        xvpd::history::end_group(xvpd::history::probe_of(w.target.name, length, 0, w.keep, length));
}

// A file left without records is deleted.  When the file service cannot
// delete it, the file still holds every record: the delete has failed (a
// hard failure, logged) and nothing else is done.
bool remove_emptied_file(DeleteWork &w) {
    if (w.target.default_stream_open) xvpd::close_default_stream(w.target);
    int32_t ret_code = 0;
    if (xdfc_delete_file(w.target.name, &ret_code) == 0) return true;
    xtr_trace("XVPD   F: Could not delete the emptied file %s", w.target.name);
    XVPD_FAIL(XVPD_RC_DELETE_EMPTIED_FILE, ret_code);
    return false;
}

void store_kept_records(DeleteWork &w) {
    if (w.removed == 0) {
        xtr_trace("XVPD   F: Nothing to Delete from:  %s", w.target.name);
        return;
    }
    if (w.kept == 0 && !remove_emptied_file(w)) return;
    int32_t length = static_cast<int32_t>(std::size_t{w.kept} * kVpdRecordSize);
    const bool written = xvpd_write_file(w.keep, w.target.name, &w.target.stream, length) == 0;
    xvpd::history::group_done(written);
    if (!written) xtr_trace("XVPD   F: Error writing to: %s", w.target.name);
}

}  // namespace

int32_t xvpd::delete_takes(const XVPD_STRUCT &request, const VpdRecord &record) {
    DeleteKey key = key_of(request.command);
    if (key == DeleteKey::NotServed) return -1;
    XVPD_STRUCT in = request;
    xvpd::cut_at_blank(in.fru_location, sizeof in.fru_location - 1);
    return key_matches(key, in, record) ? 1 : 0;
}

extern "C" int32_t xvpd_delete(void) {
    XVPD_STRUCT &in = *xvpd::state().xvpd_input_ptr;
    xvpd::cut_at_blank(in.fru_location, sizeof in.fru_location - 1);
    DeleteWork w;
    bool ok = choose_file(w) && read_records(w) && take_keep_area(w);
    DeleteKey key = key_of(in.command);
    if (ok && key == DeleteKey::NotServed && w.count != 0) {
        XVPD_OUTCOME(XVPD_RC_NOT_SERVED);
        xvpd::finish_command(w.target, {w.image, w.keep});
        return 2;
    }
    if (ok) sort_records(w, key, in);
    store_kept_records(w);
    xvpd::finish_command(w.target, {w.image, w.keep});
    return 0;
}
