// Check of a VPD file before any command uses it: whole records only, one
// trailing end-of-file mark (0x1A) removed, an empty "ubnvpd.dat" replaced by
// the reserve copy.  Before that, an intent record left by an interrupted
// rebuild is settled: "ubnvpd.dat" restored from its backup when it is
// unusable, the record removed otherwise.
#include <cstdio>
#include <cstring>
#include <vector>

#include "history/journal.h"
#include "close_stream.h"
#include "history/journal.h"
#include "vpd/intent_record.h"
#include "failure.h"
#include "memory.h"
#include "module_state.h"
#include "vpd/vpd_file_support.h"
#include "vpd/vpd_record.h"
#include "xdfc.h"
#include "xtr.h"
#include "xvpd_struct.h"

namespace {

constexpr uint8_t kEndOfFileMark = 0x1A;

// What the removal of the end byte came to.
struct Removal {
    FILE *stream = nullptr;
    uint8_t *block = nullptr;
    uint32_t file_size = 0;
    int32_t ret_code = 0;
};

// Reads the whole file into the block; false after a failed open or read.
bool read_whole_file(Removal &rm, const char *name) {
    int32_t rc = xdfc_search_file_open2(name, "r+", &rm.stream, &rm.ret_code);
    if (rc != 0) {
        rm.stream = nullptr;
        xtr_trace("XVPD   F: Could not open:  %s", name);
        return false;
    }
    uint32_t numread = 0;
    std::fseek(rm.stream, 0, SEEK_SET);
    rc = xdfc_read(rm.block, 1, rm.file_size, rm.stream, &numread, &rm.ret_code);
    if (rc != 0) {
        if (rm.ret_code != XDFC_RC_EOF) xtr_trace("XVPD   F: Could not read: %s", name);
        return false;
    }
    return true;
}

// Writes the whole records back from the start and cuts the file after them.
bool rewrite_whole_records(Removal &rm, const char *name) {
    uint32_t keep = rm.file_size - 1;
    uint32_t written = 0;
    std::fseek(rm.stream, 0, SEEK_SET);
    int32_t rc = xdfc_write(rm.block, 1, keep, rm.stream, &written, &rm.ret_code);
    if (rc == 0 && written == keep) {
        rc = xdfc_truncate_file(rm.stream, keep, &rm.ret_code);
        if (rc == 0) return true;
    }
    xtr_trace("XVPD   F: Could not write to: %s", name);
    return false;
}

// The one extra byte must be the end-of-file mark.  It goes: the whole
// records are written back and the file is cut after them, so that it then
// holds whole records only.
bool remove_end_mark(Removal &rm, const char *name) {
    if (!read_whole_file(rm, name)) return false;
    uint8_t last = rm.block[rm.file_size - 1];
    if (last != kEndOfFileMark) {
        xtr_trace("XVPD   F: %s extra byte != 0x1A.  Extra byte = %x", name, last);
        xtr_trace("XVPD   F: %s is an INVALID file", name);
        return false;
    }
    xvpd::history::before_change();  // what a killed call left is settled against the file first
    if (!rewrite_whole_records(rm, name)) return false;
    xtr_trace("XVPD   F: Extra byte (%x) was deleted.", last);
    return true;
}

// A failure that ends the call: reported, and the code's result returned.
int32_t refuse(int32_t code, int32_t detail) {
    XVPD_FAIL(code, detail);
    return xvpd::result_of(code);
}

// The result of the failure that a helper has just reported; 8 should the
// code it stored leave the result as it is, so that the check never passes
// after a refusal.
int32_t reported_result() {
    int32_t result = xvpd::result_of(xvpd::state().xvpd_input_ptr->return_code);
    return result != XVPD_RESULT_GOES_ON ? result : XVPD_RESULT_8;
}

int32_t check_extra_byte(const char *name, uint32_t file_size, int32_t ret_code) {
    Removal rm;
    rm.file_size = file_size;
    rm.ret_code = ret_code;
    rm.block = static_cast<uint8_t *>(XVPD_MALLOC(file_size));
    if (rm.block == nullptr) {
        xtr_trace("XVPD   F: Could not allocate memory for %s in file_check()", name);
        // 2, where the read of a file ends the call with 8 after the same
        // 685: callers know a check that found no memory as 2.  The file is
        // untouched.
        XVPD_FAIL(XVPD_RC_READ_NO_MEMORY, rm.ret_code);
        return XVPD_RESULT_2;
    }
    std::memset(rm.block, 0, file_size);
    int32_t result = 0;
    if (!remove_end_mark(rm, name)) {
        xtr_trace("XVPD   F: ERROR deleting extra byte: (%x)", rm.block[file_size - 1]);
        result = refuse(XVPD_RC_TRUNCATE, rm.ret_code);
    }
    if (rm.stream != nullptr) {
        int32_t close_ret = 0;
        xvpd::close_stream(rm.stream, &close_ret);
    }
    XVPD_FREE(rm.block);
    return result;
}

// The file the check works on; false when the DEFAULT name is refused.
bool take_checked_name(char (&name)[xvpd::kFileNameSize]) {
    if (xvpd::state().alter_default == 0) {
        std::memset(name, 0, sizeof name);
        std::memcpy(name, kVpdFileName, sizeof kVpdFileName);
        return true;
    }
    return xvpd::take_default_file_name(name);
}

}  // namespace

extern "C" int32_t file_check(void) {
    char name[xvpd::kFileNameSize];
    if (!take_checked_name(name)) return reported_result();
    xtr_trace("XVPD   F: file_check -- %s", name);

    const bool on_default = xvpd::state().alter_default == 1;
    if (on_default && !xvpd::settle_intent_record_before_default()) return reported_result();
    uint32_t file_size = 0;
    int32_t ret_code = 0;
    int32_t rc = xdfc_query_file_size(name, &file_size, &ret_code);
    if (!on_default && !xvpd::settle_intent_record(&file_size, &rc, &ret_code))
        return reported_result();
    if (on_default && xvpd::default_file_is_empty(rc, file_size, ret_code)) {
        xtr_trace("XVPD   F: EMPTY DEFAULT file");
        xvpd::state().empty_default = 1;
        return 0;
    }
    xtr_trace("XVPD   F: xdfc_query_file_size RC = %d", rc);
    xtr_trace("XVPD   F: %s file_size = %d", name, static_cast<int>(file_size));
    if (rc != 0) return refuse(XVPD_RC_CHECK_SIZE, ret_code);
    if (file_size == 0) {
        // The call fails; the next call finds the reserve copy in place.
        int32_t result = refuse(XVPD_RC_RESERVE_COPY, ret_code);
        const XVPD_STRUCT *in = xvpd::state().xvpd_input_ptr;
        xvpd::history::record_file_from(in != nullptr ? in->command : 0, kVpdFileName, kReserveFileName,
                                        static_cast<uint16_t>(kVpdRecordSize));
        int32_t copy_ret = 0;
        xvpd::history::group_done(xdfc_file_copy(kReserveFileName, kVpdFileName, kReserveCopyFlags, &copy_ret) == 0);
        return result;
    }

    uint32_t extra = file_size % kVpdRecordSize;
    if (extra == 0) return 0;
    xtr_trace("XVPD   F: There are %d extra bytes in the file", static_cast<int>(extra));
    if (extra > 1) {
        xtr_trace("XVPD   F: ERROR -- More than 1 extra byte in %s", name);
        // The detail is the number of extra bytes; the file is left unchanged.
        return refuse(XVPD_RC_EXTRA_BYTES, static_cast<int32_t>(extra));
    }
    return check_extra_byte(name, file_size, ret_code);
}
