// Common update and rebuild of "ubnvpd.dat": XVPD_UPDATE_COMMON,
// XVPD_FIX_COMMON and XVPD_CLEANUP_VPD stamp every record with the
// configuration's machine type, model and serial number and one time stamp,
// and write the file anew from the updated records.
//
// "ubnvpd.dat" is never emptied or cut: it is backed up whole to
// "tempvpd.dat", the intent record "ubnvpdj.dat" says so, the new image is
// made whole and synced in "ubnvpdn.dat" and renamed over "ubnvpd.dat" in one
// step.  At every moment "ubnvpd.dat" holds either the records it held before
// the command or all the updated ones.  A failed step after the backup puts
// the backup back, so that a failure report leaves the records as they were.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "failure.h"
#include "history/journal.h"
#include "store/xvpd_store.h"
#include "field_text.h"
#include "memory.h"
#include "module_state.h"
#include "vpd/intent_record.h"
#include "vpd/vpd_record.h"
#include "xdfc.h"
#include "xtr.h"
#include "xvpd_struct.h"

namespace {

constexpr char kWholeFileKey[] = "*";

// Working state of one rebuild.
struct Rebuild {
    XVPD_STRUCT *rec = nullptr;
    int32_t command = 0;        // the command as the caller gave it
    int32_t ret_code = 0;       // last detail code of the file service
    bool step_failed = false;      // a step stored its code
    bool backup_made = false;
    bool intent_written = false;   // "ubnvpdj.dat" names the backup
    bool image_created = false;    // "ubnvpdn.dat" was made
    FILE *image_stream = nullptr;  // "ubnvpdn.dat", while it is open
    bool image_renamed = false;    // "ubnvpdn.dat" is "ubnvpd.dat" now
    uint8_t *packed = nullptr;  // XVPD_CLEANUP_VPD only: the kept records
    uint32_t image_length = 0;
    char stamp[16] = {};        // one time stamp for every record
};

uint8_t *results_of(const Rebuild &rb) { return static_cast<uint8_t *>(rb.rec->search_results); }

uint32_t result_count(const Rebuild &rb) { return static_cast<uint32_t>(rb.rec->search_count); }

// A failed step stores its code (which makes the overall result 8); the
// rebuild logs the failure once, at its end (see xvpd_update_common).
void set_hard_failure(Rebuild &rb, int32_t code) {
    rb.step_failed = true;
    xvpd::report_outcome(rb.rec, code);
}

// Every record of the file is asked for through a location search
// for "*".  Neither the command nor the location is put back afterwards.
void ask_for_every_record(Rebuild &rb) {
    rb.rec->search_results = nullptr;
    rb.command = rb.rec->command;
    rb.rec->command = XVPD_SEARCH_LOCATION;
    std::memset(rb.rec->fru_location, 0, sizeof rb.rec->fru_location);
    std::memcpy(rb.rec->fru_location, kWholeFileKey, sizeof kWholeFileKey);
}

// The time stamp first, then the configuration record, so that every record
// of the command carries the same time.
int32_t get_stamp_and_config(Rebuild &rb) {
    xtr_trace("XVPD   F: Got VPD Data");
    std::memset(rb.stamp, 0, sizeof rb.stamp);
    get_current_tod(rb.stamp);
    xtr_trace("XVPD   F: Get Mach Cfg Data");
    int32_t status = xvpd_config_request();
    if (status != 0) xtr_trace("XVPD   F: Problem getting Mach Cfg Data");
    return status;
}

// Closes the file, copies it to the backup and writes the intent record
// that names the backup.
bool back_up_vpd_file(Rebuild &rb) {
    xtr_trace("XVPD   F: Close UBNVPD.DAT");
    if (xdfc_close_file(xvpd::state().xvpd_stream, &rb.ret_code) != 0) return false;
    xtr_trace("XVPD   F: Backup VPD to TEMPVPD.DAT");
    xvpd::state().vpd_file_open = 0;
    if (xdfc_file_copy(kVpdFileName, kTempFileName, kVpdCopyFlags, &rb.ret_code) != 0) return false;
    rb.backup_made = true;
    // The file held whole records, every one of them read by the search.
    uint32_t backup_bytes = result_count(rb) * static_cast<uint32_t>(kVpdRecordSize);
    xtr_trace("XVPD   F: Write intent record UBNVPDJ.DAT");
    if (!xvpd::write_intent_record(backup_bytes, &rb.ret_code)) return false;
    rb.intent_written = true;
    return true;
}

// The image length, and the packing block of XVPD_CLEANUP_VPD.
bool prepare_image(Rebuild &rb) {
    rb.image_length = result_count(rb) * static_cast<uint32_t>(kVpdRecordSize);
    if (rb.command != XVPD_CLEANUP_VPD) return true;
    rb.packed = static_cast<uint8_t *>(XVPD_MALLOC(rb.image_length));
    if (rb.packed == nullptr) {
        xtr_trace("XVPD   F: MALLOC ERROR in xvpd_update_common()");
        // Logged at once; the step's 635 then takes the place of 665.
        XVPD_FAIL(XVPD_RC_REBUILD_NO_MEMORY, 0);
        return false;
    }
    xtr_trace("XVPD   F: Got memory to hold VPD data");
    std::memset(rb.packed, 0, rb.image_length);
    return true;
}

// The new image is made in "ubnvpdn.dat", created empty beside the file.
bool open_new_image(Rebuild &rb) {
    xtr_trace("XVPD   F: Re-open UBNVPD.DAT");
    if (xdfc_search_file_open2(kNewImageFileName, "w+", &rb.image_stream, &rb.ret_code) != 0) {
        rb.image_stream = nullptr;
        return false;
    }
    rb.image_created = true;
    return true;
}

// Nothing has changed "ubnvpd.dat" yet.
void report_reopen_failure(Rebuild &rb) {
    xtr_trace("XVPD   F: Could not re-open VPD");
    xtr_trace("XVPD   F: DFC CRC = %d", rb.ret_code);
    set_hard_failure(rb, XVPD_RC_REBUILD_635);
}

void stamp_record(const Rebuild &rb, VpdRecord &r) {
    const XVPD_CONFIG_IMAGE &cfg = rb.rec->out_config;
    const bool always = rb.command == XVPD_UPDATE_COMMON;
    if (always || xvpd::is_unset(r.time_stamp)) std::memcpy(r.time_stamp, rb.stamp, sizeof r.time_stamp);
    if (always || xvpd::is_unset(r.machine_type)) {
        xvpd::copy_field(r.machine_type, sizeof r.machine_type, cfg.machine_type, sizeof cfg.machine_type);
    }
    if (always || xvpd::is_unset(r.model)) {
        xvpd::copy_field(r.model, sizeof r.model, cfg.model, sizeof cfg.model);
    }
    if (always || xvpd::is_unset(r.serial_number)) {
        xvpd::copy_field(r.serial_number, sizeof r.serial_number, cfg.serial_number,
                         sizeof cfg.serial_number);
    }
}

void drop_record(Rebuild &rb, uint32_t index, const VpdRecord &r) {
    xtr_trace("XVPD   F: Discard record %d with BLANK or NULL location", static_cast<int>(index));
    rb.image_length -= static_cast<uint32_t>(kVpdRecordSize);
    XVPD_REPORT_RECORD(XVPD_RC_DROPPED_RECORD, r);
}

// The history's entry of a record the cleanup drops.
void record_drop(const Rebuild &rb, const VpdRecord &r, uint32_t index) {
    xvpd::history::add(xvpd::history::record_change(XVPD_HISTORY_DROPPED, rb.command, kVpdFileName, r.fru_loc,
                                                    sizeof r.fru_loc, &r, nullptr, static_cast<uint16_t>(kVpdRecordSize),
                                                    static_cast<int32_t>(index)));
}

// The history's entry of the rebuild: how many records it changed and the
// values it stamped; the probe is the new image.
void record_rebuild(const Rebuild &rb, uint32_t changed) {
    const XVPD_CONFIG_IMAGE &cfg = rb.rec->out_config;
    xvpd::history::Change c;
    c.kind = XVPD_HISTORY_REBUILD;
    c.command = rb.command;
    c.file = kVpdFileName;
    c.records_changed = changed;
    c.stamp_time = rb.stamp;
    c.stamp_type = cfg.machine_type;
    c.stamp_model = cfg.model;
    c.stamp_serial = cfg.serial_number;
    xvpd::history::add(c);
    const uint8_t *image = rb.packed != nullptr ? rb.packed : results_of(rb);
    xvpd::history::end_group(
        xvpd::history::probe_of(kVpdFileName, rb.image_length, 0, image, rb.image_length));
}

// The bytes stamp_record may change: the time stamp through the serial
// number, which lie back to back.
constexpr std::size_t kStampedFrom = offsetof(VpdRecord, time_stamp);
constexpr std::size_t kStampedTo = offsetof(VpdRecord, serial_number) + sizeof(VpdRecord::serial_number);
static_assert(offsetof(VpdRecord, machine_type) >= kStampedFrom && offsetof(VpdRecord, model) >= kStampedFrom &&
              offsetof(VpdRecord, machine_type) + sizeof(VpdRecord::machine_type) <= kStampedTo &&
              offsetof(VpdRecord, model) + sizeof(VpdRecord::model) <= kStampedTo);

// Stamps one record; true when that changed it.
bool stamp_and_compare(const Rebuild &rb, VpdRecord &r, bool kept) {
    if (!kept) {
        stamp_record(rb, r);
        return false;
    }
    uint8_t before[kStampedTo - kStampedFrom];
    uint8_t *stamped = reinterpret_cast<uint8_t *>(&r) + kStampedFrom;
    std::memcpy(before, stamped, sizeof before);
    stamp_record(rb, r);
    return std::memcmp(before, stamped, sizeof before) != 0;
}

static_assert(kStampedFrom == XVPD_HISTORY_STAMPED_AT);

// The stamped bytes of the records before the stamp, for the history: runs
// of records that held the same, one entry a run (a store stamped before
// holds one run, or a few).
class StampedRuns {
public:
    explicit StampedRuns(const Rebuild &rb) : rb_(rb) {}
    void add(uint32_t index, const VpdRecord &r) {
        const uint8_t *span = reinterpret_cast<const uint8_t *>(&r) + kStampedFrom;
        if (count_ != 0 && std::memcmp(span, span_, sizeof span_) == 0) {
            ++count_;
            return;
        }
        flush();
        first_ = index;
        count_ = 1;
        std::memcpy(span_, span, sizeof span_);
        std::memcpy(location_, r.fru_loc, sizeof location_);
    }
    void flush() {
        if (count_ == 0) return;
        xvpd::history::Change c;
        c.kind = XVPD_HISTORY_STAMPED;
        c.command = rb_.command;
        c.file = kVpdFileName;
        c.location = location_;
        c.location_width = sizeof location_;
        c.before = span_;
        c.before_length = static_cast<uint16_t>(sizeof span_);
        c.records_changed = count_;
        c.index = static_cast<int32_t>(first_);
        xvpd::history::add(c);
        count_ = 0;
    }
private:
    const Rebuild &rb_;
    uint32_t first_ = 0;
    uint32_t count_ = 0;
    uint8_t span_[kStampedTo - kStampedFrom] = {};
    char location_[sizeof(VpdRecord::fru_loc)] = {};  // of the run's first record
};

// Stamps the records in place; XVPD_CLEANUP_VPD packs the ones it keeps.
// The rebuild is one group of the history, written before the new image:
// the stamped bytes of every record before it (in runs), the records the
// cleanup drops, and the rebuild itself.
void update_records(Rebuild &rb) {
    xtr_trace("XVPD   F: Update %d VPD records", rb.rec->search_count);
    const bool cleanup = rb.command == XVPD_CLEANUP_VPD;
    const bool history = xvpd::history::recording();
    xvpd::history::begin_group();
    uint32_t kept = 0;
    uint32_t changed = 0;
    StampedRuns runs(rb);
    for (uint32_t i = 0; i < result_count(rb); ++i) {
        VpdRecord &r = *record_at(results_of(rb), i);
        if (history) runs.add(i, r);
        if (!cleanup) {
            changed += stamp_and_compare(rb, r, history) ? 1 : 0;
        } else if (!xvpd::is_unset(r.fru_loc)) {
            changed += stamp_and_compare(rb, r, history) ? 1 : 0;
            std::memcpy(record_at(rb.packed, kept++), &r, kVpdRecordSize);
        } else {
            drop_record(rb, i, r);
            if (history) record_drop(rb, r, i);
        }
    }
    if (history) {
        runs.flush();
        record_rebuild(rb, changed);
    }
}

void report_recreate_failure(Rebuild &rb, const char *what, int32_t code) {
    xtr_trace("%s", what);
    xtr_trace("XVPD   F: DFC return code = %d", rb.ret_code);
    set_hard_failure(rb, code);
}

// One write of the whole image.  An image without records (a cleanup that
// dropped every record) leaves the new file empty: the service cannot write
// an element of 0 bytes, so nothing is written.
bool write_image(Rebuild &rb) {
    if (rb.image_length == 0) return true;
    const uint8_t *image = rb.packed != nullptr ? rb.packed : results_of(rb);
    uint32_t written = 0;
    return xdfc_write(image, rb.image_length, 1, rb.image_stream, &written, &rb.ret_code) == 0;
}

// The close syncs the new image to disk.
bool close_new_image(Rebuild &rb) {
    if (rb.image_stream == nullptr) return true;
    if (xdfc_close_file(rb.image_stream, &rb.ret_code) != 0) return false;
    rb.image_stream = nullptr;
    return true;
}

// Writes the image, syncs it, renames it over "ubnvpd.dat" and opens the new
// file for the rest of the call.
bool recreate_vpd_file(Rebuild &rb) {
    if (!write_image(rb)) {
        report_recreate_failure(rb, "XVPD   F: ERROR writing updated UBNVPD.DAT", XVPD_RC_REBUILD_638);
        return false;
    }
    xtr_trace("XVPD   F: Close UBNVPD.DAT");
    bool replaced = close_new_image(rb);
    if (replaced) {
        xtr_trace("XVPD   F: Delete VPD file");
        replaced = xdfc_rename_file(kNewImageFileName, kVpdFileName, &rb.ret_code) == 0;
        rb.image_renamed = replaced;
    }
    if (!replaced) {
        report_recreate_failure(rb, "XVPD   F: ERROR closing or deleting VPD file", XVPD_RC_REBUILD_636);
        return false;
    }
    xtr_trace("XVPD   F: Open new UBNVPD.DAT");
    if (xdfc_search_file_open2(kVpdFileName, "r+", &xvpd::state().xvpd_stream, &rb.ret_code) != 0) {
        report_recreate_failure(rb, "XVPD   F: ERROR opening updated UBNVPD.DAT", XVPD_RC_REBUILD_637);
        return false;
    }
    xvpd::state().vpd_file_open = 1;
    xtr_trace("XVPD   F: UBNVPD.DAT updated OK");
    return true;
}

// Copies the backup back over "ubnvpd.dat" after a failure.  "ubnvpd.dat"
// still holds the records from before unless the new image was renamed
// over it; either way the copy leaves the records as they were.
bool restore_from_backup(Rebuild &rb) {
    if (!rb.backup_made) return false;
    xtr_trace("XVPD   F: Restore VPD from TEMPVPD.DAT");
    close_new_image(rb);
    return xdfc_file_copy(kTempFileName, kVpdFileName, kVpdCopyFlags, &rb.ret_code) == 0;
}

// A new image that did not take the file's place goes.
void discard_new_image(Rebuild &rb) {
    close_new_image(rb);
    if (!rb.image_created || rb.image_renamed) return;
    int32_t ret_code = 0;
    xdfc_delete_file(kNewImageFileName, &ret_code);
}

// The intent record goes once "ubnvpd.dat" holds its new or its old records;
// then the backup is erased.
void erase_backup(Rebuild &rb) {
    if (rb.intent_written) {
        xtr_trace("XVPD   F: Erase UBNVPDJ.DAT");
        if (!xvpd::remove_intent_record(&rb.ret_code)) {
            xtr_trace("XVPD   F: ERROR erasing UBNVPDJ.DAT");
            xtr_trace("XVPD   F: DFC return code = %d", rb.ret_code);
            set_hard_failure(rb, XVPD_RC_REBUILD_639);
            return;  // the backup stays with it
        }
        rb.intent_written = false;
    }
    xtr_trace("XVPD   F: Erase TEMPVPD.DAT");
    if (xdfc_delete_file(kTempFileName, &rb.ret_code) != 0) {
        xtr_trace("XVPD   F: ERROR erasing TEMPVPD.DAT");
        xtr_trace("XVPD   F: DFC return code = %d", rb.ret_code);
        set_hard_failure(rb, XVPD_RC_REBUILD_639);
    }
}

// Backup, re-creation and, on failure, restore, once the records and the
// configuration are at hand.
void rebuild_vpd_file(Rebuild &rb) {
    bool done = false;
    if (!(back_up_vpd_file(rb) && prepare_image(rb) && open_new_image(rb))) {
        report_reopen_failure(rb);
    } else {
        update_records(rb);
        done = recreate_vpd_file(rb);
        xvpd::history::group_done(done);
    }
    if (done || restore_from_backup(rb)) {
        erase_backup(rb);
    } else if (rb.intent_written && !rb.image_renamed) {
        // "ubnvpd.dat" was never touched: the record names a backup that
        // is no longer needed.
        int32_t ret_code = 0;
        if (xvpd::remove_intent_record(&ret_code)) rb.intent_written = false;
    }
    discard_new_image(rb);
}

// The records read are released here, so that xvpd_free does not release
// them a second time; search_count keeps its value.
void release_blocks(Rebuild &rb) {
    if (rb.rec->search_results != nullptr) XVPD_FREE(rb.rec->search_results);
    rb.rec->search_results = nullptr;
    if (rb.packed != nullptr) XVPD_FREE(rb.packed);
    rb.packed = nullptr;
}

}  // namespace

extern "C" int32_t xvpd_update_common(void) {
    Rebuild rb;
    rb.rec = xvpd::state().xvpd_input_ptr;
    ask_for_every_record(rb);

    int32_t status = xvpd_search();
    if (rb.rec->return_code == XVPD_RC_NOT_FOUND) {
        xtr_trace("XVPD   F: Nothing in UBNVPD.DAT");
        xvpd::report_outcome(rb.rec, XVPD_RC_OK);
        return 0;
    }
    if (status == 0) status = get_stamp_and_config(rb);
    if (status == 0) rebuild_vpd_file(rb);
    release_blocks(rb);

    // One log entry for the rebuild: the code of the step that failed, with
    // the file service's last ret_code (a failed restore's, when the restore
    // failed as well).  A file that the search refused unread, as holding
    // more records than a count can tell, is logged here once more.
    if (rb.step_failed || rb.rec->return_code == XVPD_RC_TOO_MANY_RECORDS) {
        xtr_trace("XVPD   F: LOG the ERROR condition");
        status = XVPD_FAIL(rb.rec->return_code, rb.ret_code);
    }
    return status;
}
