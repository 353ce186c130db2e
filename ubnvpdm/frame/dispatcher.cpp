// xvpd_mgr: takes the lock, checks and classifies the chain, opens the data
// files the chain needs, upper-cases the input areas and runs each record's
// handler in chain order.
#include <cstring>

#include "command_routes.h"
#include "command_table.h"
#include "failure.h"
#include "file_set.h"
#include "field_text.h"
#include "call_dir.h"
#include "held_call.h"
#include "history/journal.h"
#include "module_state.h"
#include "xdfc.h"
#include "xpce.h"
#include "xtr.h"
#include "xvpd_struct.h"

namespace {

using xvpd::CommandRoute;
using xvpd::FileGroup;

bool record_unusable(const XVPD_STRUCT *record) {
    int32_t rc = 0;
    return xpce_ckptr(record, sizeof(XVPD_STRUCT), &rc) != 0;
}

// Pass 1: every record must be usable.  Returns 0, or the call's result.
int32_t check_chain(XVPD_STRUCT *first) {
    int32_t number = 0;
    for (XVPD_STRUCT *temp_ptr = first; temp_ptr != nullptr; temp_ptr = temp_ptr->next) {
        ++number;
        if (record_unusable(temp_ptr)) {
            xtr_trace("XVPD   F: INVALID XVPD_STRUCT PTR for Number %d interface", number);
            if (temp_ptr != first) return xvpd::report_outcome(first, XVPD_RC_BAD_RECORD_PTR);
            xvpd::state().xvpd_mgr_rc = 1;
            return 1;
        }
    }
    xtr_trace("XVPD   F: Found %d interface structures", number);
    return 0;
}

// Which data files the chain needs: "ubnvpd.dat", "ubnvpdc.dat",
// "ubnvpdp.dat".  Found by the classification of the chain, read by the
// opening of the files.
struct FileNeeds {
    bool need_vpd_file = false;
    bool need_vpdc_file = false;
    bool need_vpdp_file = false;
};

// Pass 2: which data files the chain needs.  Returns 0, or the call's result
// (2) for a chain holding a code that is not a command.
int32_t classify_chain(XVPD_STRUCT *first, FileNeeds &needs) {
    int32_t number = 0;
    for (XVPD_STRUCT *temp_ptr = first; temp_ptr != nullptr; temp_ptr = temp_ptr->next, ++number) {
        const CommandRoute *route = xvpd::find_route(static_cast<uint32_t>(temp_ptr->command));
        if (route == nullptr) {
            xtr_trace("XVPD   F: Invalid command found in VPD Interface Number: %d", number);
            return xvpd::report_outcome(first, XVPD_RC_NOT_SERVED);
        }
        switch (route->files) {
        case FileGroup::Vpd: needs.need_vpd_file = true; break;
        case FileGroup::VpdAndConfig: needs.need_vpd_file = needs.need_vpdc_file = true; break;
        case FileGroup::Config: needs.need_vpdc_file = true; break;
        case FileGroup::Profile: needs.need_vpdp_file = true; break;
        case FileGroup::Default: xtr_trace("XVPD   F: DEFAULT command"); break;
        }
    }
    return 0;
}

struct DataFile {
    const char *name;
    const char *opening_trace;
    const char *opened_trace;
    FILE **stream;
    int32_t *open_flag;
    int32_t error_code;
};

// Opens one data file for the whole chain.  Returns 0, or the call's result
// (8) when the file cannot be opened: the first record carries the code and
// the call ends.
int32_t open_data_file(const DataFile &file, int32_t *ret_code) {
    xtr_trace("%s", file.opening_trace);
    if (xdfc_search_file_open2(file.name, "r+", file.stream, ret_code) != 0) {
        XVPD_FAIL(file.error_code, *ret_code);
        return xvpd::state().xvpd_mgr_rc;
    }
    *file.open_flag = 1;
    xtr_trace("%s", file.opened_trace);
    return 0;
}

// The ret_code of each file's open, one slot a file.  Only the open of
// "ubnvpd.dat" is shown again later, in the "ret_code" trace line of the
// first record.
struct OpenCodes {
    int32_t profile = 0;
    int32_t config = 0;
    int32_t vpd = 0;
};

// Opens the data files in the order profile, configuration, VPD.  Returns
// 0, or the call's result (the files opened so far are still open).
int32_t open_data_files(const FileNeeds &needs, OpenCodes &codes) {
    xvpd::ModuleState &s = xvpd::state();
    static const DataFile kProfile{"ubnvpdp.dat", "XVPD   F: Opening UBNVPDP.DAT",
                                   "XVPD   F: Opened UBNVPDP.DAT OK", &s.xvpd_customer_stream,
                                   &s.vpdp_file_open, XVPD_RC_OPEN_PROFILE};
    static const DataFile kConfig{"ubnvpdc.dat", "XVPD   F: Opening UBNVPDC.DAT",
                                  "XVPD   F: Opened UBNVPDC.DAT OK", &s.xvpd_config_stream,
                                  &s.vpdc_file_open, XVPD_RC_OPEN_CONFIG};
    static const DataFile kVpd{"ubnvpd.dat", "XVPD   F: Opening UBNVPD.DAT",
                               "XVPD   F: Opened UBNVPD.DAT OK", &s.xvpd_stream,
                               &s.vpd_file_open, XVPD_RC_OPEN_VPD};
    int32_t rc = 0;
    if (needs.need_vpdp_file) rc = open_data_file(kProfile, &codes.profile);
    if (rc == 0 && needs.need_vpdc_file) rc = open_data_file(kConfig, &codes.config);
    if (rc == 0 && needs.need_vpd_file) {
        rc = file_check();
        if (rc == 0) rc = open_data_file(kVpd, &codes.vpd);
    }
    return rc;
}

// Pass 3: the upper-case areas of every record, in place.
void upper_case_chain(XVPD_STRUCT *first) {
    for (XVPD_STRUCT *temp_ptr = first; temp_ptr != nullptr; temp_ptr = temp_ptr->next)
        xvpd::upper_case_inputs(*temp_ptr);
}

void trace_inputs(const XVPD_STRUCT &r, uint8_t traced) {
    using namespace xvpd;
    if (traced & kTraceLocation)
        xtr_trace("XVPD   F:      FRU location: %s", shown(r.fru_location).c_str());
    if (traced & kTraceNewLocation)
        xtr_trace("XVPD   F:  New FRU location: %s", shown(r.new_fru_location).c_str());
    if (traced & kTraceCcin) xtr_trace("XVPD   F:              CCIN: %s", shown(r.ccin).c_str());
    if (traced & kTraceCcinList) {
        const char *list = static_cast<const char *>(r.ccin_list_start);
        xtr_trace("XVPD   F:   CCIN List Start: %s", list ? list : "(null)");
        xtr_trace("XVPD   F:   CCIN List Count: %d", r.ccin_list_count);
    }
    if (traced & kTracePartNumber)
        xtr_trace("XVPD   F:       Part number: %s", shown(r.part_number).c_str());
    if (traced & kTraceUnitLocation)
        xtr_trace("XVPD   F:     UNIT Location: %s", shown(r.unit_location).c_str());
    if (traced & kTraceUnitType)
        xtr_trace("XVPD   F:         UNIT Type: %s", shown(r.unit_type).c_str());
}

void name_and_trace(const XVPD_STRUCT &r, const CommandRoute &route) {
    char name[25];
    name_command(static_cast<uint32_t>(r.command), name);
    xtr_trace("XVPD   F:           Command: %s, %d", name, r.command);
    trace_inputs(r, route.traced);
}

// Runs one record.  Returns 0 to go on with the next record, or the
// result with which the call ends (the caller then closes shop).
// `traced_ret_code` is what the record's "ret_code" trace line shows: the
// ret_code of the open of "ubnvpd.dat" for the first record, then the
// result of the pointer check of the next record (0, since the chain goes
// on only when it passes).
int32_t process_record(const CommandRoute &route, int32_t &traced_ret_code) {
    XVPD_STRUCT &r = *xvpd::state().xvpd_input_ptr;
    const bool is_default = route.files == FileGroup::Default;
    if (is_default) xtr_trace("XVPD   F: Setting alter_default flag");
    xvpd::start_record(r, is_default);
    name_and_trace(r, route);
    if (xvpd::state().alter_default == 1) {
        xtr_trace("XVPD   F: Default File Name: %s", xvpd::shown(r.default_file_name).c_str());
        xtr_trace("XVPD   F: Check DEFAULT file %s for validity and EOF",
                  xvpd::shown(r.default_file_name).c_str());
        int32_t check = file_check();
        if (check != 0) return check;
    }
    int32_t rc;
    if (route.handler != nullptr) {
        rc = route.handler();
    } else {
        xvpd::report_outcome(&r, XVPD_RC_NOT_SERVED);
        rc = XVPD_RC_NOT_SERVED;
    }
    xtr_trace("XVPD   F: rc = %d", rc);
    xtr_trace("XVPD   F: ret_code = %d", traced_ret_code);
    xtr_trace("XVPD   F: xvpd_input_ptr->return_code = %d", r.return_code);
    if (r.return_code > XVPD_RC_LAST_NON_FATAL) {
        xtr_trace("XVPD   F: Hard failure in VPD Manager");
        xtr_trace("XVPD   F: Calling xvpd_close_shop");
        xtr_flush();
        return 8;
    }
    if (r.return_code > 0) {
        xtr_trace("XVPD   F: Non-fatal error in VPD Manager");
        xvpd::set_call_result(XVPD_RESULT_2);
    }
    if (r.next != nullptr) {
        xtr_trace("XVPD   F: Found a valid xvpd_next_ptr");
        if (record_unusable(r.next)) {
            xtr_trace("XVPD   F: xvpd_next_ptr failed in xpce_ckptr");
            int32_t result = xvpd::report_outcome(&r, XVPD_RC_BAD_NEXT);
            xtr_trace("XVPD   F: Calling xvpd_close_shop");
            return result;
        }
        traced_ret_code = 0;
    }
    return 0;
}

int32_t run_records(XVPD_STRUCT *first, int32_t traced_ret_code) {
    xvpd::ModuleState &s = xvpd::state();
    for (s.xvpd_input_ptr = first; s.xvpd_input_ptr != nullptr;
         s.xvpd_input_ptr = s.xvpd_input_ptr->next) {
        uint32_t code = static_cast<uint32_t>(s.xvpd_input_ptr->command);
        const CommandRoute *route = xvpd::find_route(code);
        int32_t stop = process_record(*route, traced_ret_code);
        if (stop != 0) return stop;
    }
    return s.xvpd_mgr_rc;
}

// How the call holds the console lock: taken by xvpd_mgr itself, with the
// handle to give back at the end, or held by the caller through a store
// handle (xvpd_store_mgr), which keeps it after the call.
struct CallLock {
    void *handle = nullptr;
    bool taken_here = true;
};

// Before anything reads the store: a replace of several files that a kill
// interrupted is finished, so that the call sees every file old or every
// file new.
int32_t finish_interrupted_set() {
    const xvpd::fileset::FinishResult r = xvpd::fileset::finish_interrupted_set();
    if (r.state != xvpd::fileset::Finished::Failed) return 0;
    xtr_trace("XVPD   F: ERROR finishing the intent %s: %s", xvpd::fileset::kIntentName, r.why.c_str());
    XVPD_FAIL(XVPD_RC_SET_INTENT, r.ret_code);
    return 8;
}

void end_call(const CallLock &lock) {
    if (lock.taken_here) xvpd_end_semaphore(lock.handle);
    else xvpd::settle_call_under_lock();
}

void close_shop(const CallLock &lock) {
    int32_t close_rc = 0;
    if (lock.taken_here) {
        xvpd_close_shop(lock.handle, &close_rc);
        return;
    }
    xvpd::close_data_files(&close_rc);
    xvpd::settle_call_under_lock();
}

int32_t run_chain(XVPD_STRUCT *first, const CallLock &lock) {
    if (first == nullptr) {
        xvpd::state().xvpd_mgr_rc = 1;
        end_call(lock);
        return 1;
    }
    FileNeeds needs;
    int32_t rc = check_chain(first);
    if (rc == 0) {
        xvpd::start_call(first);
        rc = finish_interrupted_set();
    }
    if (rc == 0) {
        xvpd::history::call_start();
        rc = classify_chain(first, needs);
    }
    if (rc != 0) {
        end_call(lock);
        return rc;
    }
    OpenCodes codes;
    rc = open_data_files(needs, codes);
    if (rc != 0) {
        close_shop(lock);
        return rc;
    }
    upper_case_chain(first);
    rc = run_records(first, codes.vpd);
    close_shop(lock);
    return rc;
}

// Nothing the handlers do should throw; should it happen, the files are
// closed and the lock released (or left to its holder) rather than the
// error crossing the C interface.
int32_t run_guarded(XVPD_STRUCT *first, const CallLock &lock) {
    try {
        return run_chain(first, lock);
    } catch (...) {
        close_shop(lock);
        return 8;
    }
}

// The trace lines of a call are held in memory and appended together: at a
// hard failure, before the lock is given back, and when the call returns.
struct HeldTrace {
    HeldTrace() { xtr_hold(); }
    ~HeldTrace() { xtr_release(); }
    HeldTrace(const HeldTrace &) = delete;
    HeldTrace &operator=(const HeldTrace &) = delete;
};

}  // namespace

extern "C" int32_t xvpd_mgr(XVPD_STRUCT *first) { return xvpd::run_chain_in(nullptr, first); }

int32_t xvpd::run_chain_in(const char *dir, XVPD_STRUCT *first) {
    xvpd::forget_system_error();
    xvpd::CallDir call_dir(dir);
    HeldTrace held;
    void *handle = nullptr;
    int32_t rc = xvpd_get_semaphore(&handle);
    if (rc != 0) return rc;
    return run_guarded(first, CallLock{handle, true});
}

int32_t xvpd::run_chain_under_held_lock(const char *dir, XVPD_STRUCT *first) {
    xvpd::forget_system_error();
    xvpd::CallDir call_dir(dir);
    HeldTrace held;
    return run_guarded(first, CallLock{nullptr, false});
}
