// Whole-file I/O of VPD files: reading a file into one block, and replacing a
// file's contents by way of "tempvpd.dat".
//
// A rewrite writes the new contents whole to "tempvpd.dat", closes it and the
// target, copies "tempvpd.dat" over the target (the file service replaces the
// target in one rename), opens the target again on the caller's stream and
// erases "tempvpd.dat".  Until the copy the target holds its old contents,
// from the copy on the new ones; a failure reports its own code and stops.
#include <cstdio>
#include <cstring>

#include "close_stream.h"
#include "config/config_record.h"
#include "failure.h"
#include "history/history_format.h"
#include "field_text.h"
#include "memory.h"
#include "module_state.h"
#include "profile/profile_record.h"
#include "vpd/vpd_file_support.h"
#include "vpd/vpd_record.h"
#include "xdfc.h"
#include "xtr.h"
#include "xvpd_store.h"
#include "xvpd_struct.h"

namespace xvpd {

bool take_default_file_name(char (&name)[kFileNameSize]) {
    std::memset(name, 0, sizeof name);
    const char *given = xvpd::state().xvpd_input_ptr->default_file_name;
    if (std::memchr(given, '\0', kFileNameSize) == nullptr) {
        xtr_trace("XVPD   F: DEFAULT file name longer than 12 characters: %.*s",
                  shown_length(given, sizeof xvpd::state().xvpd_input_ptr->default_file_name),
                  given);
        XVPD_FAIL(XVPD_RC_DEFAULT_NAME_LENGTH, 0);
        return false;
    }
    copy_field(name, kFileNameSize, given, kFileNameSize);
    if (is_working_file_name(name)) {
        xtr_trace("XVPD   F: DEFAULT file name is a working file of the library: %s", name);
        XVPD_FAIL(XVPD_RC_DEFAULT_NAME_RESERVED, 0);
        std::memset(name, 0, sizeof name);
        return false;
    }
    return true;
}

bool is_working_file_name(const char *name) {
#define XVPD_RESERVED_NAME(own) own,
    for (const char *own : {XVPD_RESERVED_DEFAULT_NAMES(XVPD_RESERVED_NAME)})
        if (std::strcmp(name, own) == 0) return true;
#undef XVPD_RESERVED_NAME
    return false;
}

namespace {

constexpr bool same_text(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr bool reserved(const char *name) {
#define XVPD_RESERVED_NAME(own) || same_text(name, own)
    return false XVPD_RESERVED_DEFAULT_NAMES(XVPD_RESERVED_NAME);
#undef XVPD_RESERVED_NAME
}
// The public list names every working file the handlers use, and not the
// VPD files.
static_assert(reserved(kTempFileName) && reserved(kIntentFileName) && reserved(kNewImageFileName) &&
              reserved(kConfigFileName) && reserved(kProfileFileName) && reserved(history::kFileName) &&
              reserved(history::kCompactFileName));
static_assert(!reserved(kVpdFileName) && !reserved(kReserveFileName));

}  // namespace

bool default_file_is_empty(int32_t query_rc, uint32_t file_size, int32_t ret_code) {
    if (query_rc == 0) return file_size == 0;
    return ret_code == XDFC_RC_NOT_FOUND;
}

bool is_vpd_file_name(const char *name) {
    return std::strncmp(name, kVpdFileName, sizeof kVpdFileName) == 0;
}

int shown_length(const char *field, std::size_t width) {
    return static_cast<int>(field_length(field, width));
}

}  // namespace xvpd

namespace {

void *as_pointer(FILE *stream) { return static_cast<void *>(stream); }

// What one read of a file came to.
struct ReadState {
    int32_t rc = 0;
    int32_t ret_code = 0;
    uint32_t file_size = 0;
    uint32_t numread = 0;
};

// What the size query found: true when the read goes on to the block.  An
// empty or absent DEFAULT file sets empty_default and reads nothing.
bool size_is_usable(ReadState &st, const char *file_name) {
    const bool on_default = xvpd::state().alter_default == 1;
    if (on_default && xvpd::default_file_is_empty(st.rc, st.file_size, st.ret_code)) {
        xtr_trace("XVPD   F: Empty DEFAULT file %s", file_name);
        xvpd::state().empty_default = 1;
        return false;
    }
    xtr_trace("XVPD   F: xdfc_query_file_size rc = %d", st.rc);
    if (st.rc != 0) {
        xtr_trace("XVPD   F: %s file_size = %ld", file_name,
                  static_cast<long>(st.file_size));
        XVPD_FAIL(XVPD_RC_VPD_SIZE, st.ret_code);
        return false;
    }
    xtr_trace("XVPD   F: DFC return code = %d", st.ret_code);
    xtr_trace("XVPD   F: %s file_size = %d", file_name, static_cast<int>(st.file_size));
    return st.file_size != 0;
}

// A file of more records than the 16-bit count holds is not read: a count
// that wrapped would make a rewrite drop every record past it.
bool record_count_fits(ReadState &st, const char *file_name) {
    uint32_t records = st.file_size / kVpdRecordSize;
    if (records <= kMaxVpdRecords) return true;
    xtr_trace("XVPD   F: %s holds %u records, more than %u: not read", file_name,
              records, kMaxVpdRecords);
    st.rc = 8;
    XVPD_FAIL(XVPD_RC_TOO_MANY_RECORDS, static_cast<int32_t>(records));
    return false;
}

// The block (the caller's from the moment it is taken), the count of whole
// records, and the read of the whole file into the block.
void read_block(ReadState &st, uint8_t **block_out, uint16_t *count_out,
                FILE *stream, const char *file_name) {
    auto *block = static_cast<uint8_t *>(XVPD_MALLOC(st.file_size));
    *block_out = block;
    if (block == nullptr) {
        xtr_trace("XVPD   F: Could not allocate memory for %s in xvpd_read_file()",
                  file_name);
        st.rc = 8;
        XVPD_FAIL(XVPD_RC_READ_NO_MEMORY, st.ret_code);
        return;
    }
    xtr_trace("XVPD   F: Got Memory OK, determine number of records in %s", file_name);
    *count_out = static_cast<uint16_t>(st.file_size / kVpdRecordSize);
    xtr_trace("XVPD   F: %s contains %d records", file_name, *count_out);
    xtr_trace("XVPD   D: Read: %s", file_name);
    std::fseek(stream, 0, SEEK_SET);
    st.rc = xdfc_read(block, 1, st.file_size, stream, &st.numread, &st.ret_code);
    // The block reads as if cleared before the read: zeros where no byte came.
    uint32_t got = st.numread < st.file_size ? st.numread : st.file_size;
    std::memset(block + got, 0, st.file_size - got);
    xtr_trace("XVPD   F: DFC rc        = %d", st.rc);
    xtr_trace("XVPD   F: DFC ret_code  = %d", st.ret_code);
    xtr_trace("XVPD   F: DFC numread   = %d", static_cast<int>(st.numread));
    xtr_trace("XVPD   F: DFC file_size = %d", static_cast<int>(st.file_size));
    if (st.rc != 0 && st.ret_code != XDFC_RC_EOF) {
        xtr_trace("XVPD   F: Could not read: %s", file_name);
        xtr_trace("XVPD   F: DFC return code = %d", st.ret_code);
        XVPD_FAIL(XVPD_RC_VPD_READ, st.ret_code);
    } else if (st.ret_code == XDFC_RC_EOF) {
        xtr_trace("XVPD   F: EOF reached in xvpd_read_file");
        xtr_trace("XVPD   F: rc = %d", st.rc);
    }
}

}  // namespace

extern "C" int32_t xvpd_read_file(uint8_t **block_out, uint16_t *count_out,
                                  FILE *stream, const char *file_name) {
    *block_out = nullptr;
    *count_out = 0;
    xtr_trace("XVPD   D: stream passed into xvpd_read_file       = %p", as_pointer(stream));
    xtr_trace("XVPD   D: xvpd_stream at start of xvpd_read_file  = %p",
              as_pointer(xvpd::state().xvpd_stream));

    ReadState st;
    st.rc = xdfc_query_file_size(file_name, &st.file_size, &st.ret_code);
    if (size_is_usable(st, file_name) && record_count_fits(st, file_name)) {
        read_block(st, block_out, count_out, stream, file_name);
    }

    if (st.rc == 0 && st.file_size != 0 && st.numread == st.file_size) {
        xtr_trace("XVPD   F: Read: %s contents OK", file_name);
    } else {
        xtr_trace("XVPD   F: Didn't read anything in xvpd_read_file");
        *count_out = 0;
    }
    xtr_trace("XVPD   D: File pointer at exit of xvpd_read_file = %p", as_pointer(stream));
    return st.rc;
}

namespace {

// The new contents made whole in "tempvpd.dat"; the target is untouched.  Returns 0 with the open stream in *temp, or the failing
// call's result with "tempvpd.dat" closed again.
int32_t write_temp_file(const uint8_t *image, int32_t length, FILE **temp) {
    int32_t ret_code = 0;
    uint32_t written = 0;
    xtr_trace("XVPD   D: Write buffer data to tempvpd.dat");
    int32_t rc = xdfc_search_file_open2(kTempFileName, "w+", temp, &ret_code);
    bool opened = rc == 0;
    if (!opened) {
        *temp = nullptr;
        xtr_trace("XVPD   F: Could not open: tempvpd.dat");
        xtr_trace("XVPD   F: DFC return code = %d", ret_code);
        XVPD_FAIL(XVPD_RC_TEMP_OPEN, ret_code);
    } else {
        xtr_trace("XVPD   D: Writing tempvpd.dat");
        rc = xdfc_write(image, 1, static_cast<uint32_t>(length), *temp, &written, &ret_code);
    }
    if (opened && rc == 0 && written == static_cast<uint32_t>(length)) {
        // Out of the stream's buffer, should the file service hand out
        // buffered streams, so that a failed close loses none of it; the
        // service's own write already writes through.
        std::fflush(*temp);
        return 0;
    }

    xtr_trace("XVPD   F: Could not write to: tempvpd.dat");
    xtr_trace("XVPD   F: DFC return code = %d", ret_code);
    if (rc == 0) rc = 2;
    XVPD_FAIL(XVPD_RC_TEMP_WRITE, ret_code);
    if (opened) {
        int32_t close_ret = 0;
        xvpd::close_stream(*temp, &close_ret);
        *temp = nullptr;
    }
    return rc;
}

// "tempvpd.dat" closed, then the target's stream; the target still holds its
// old contents.
int32_t close_both(FILE *temp, const char *file_name, FILE **stream_var) {
    int32_t ret_code = 0;
    int32_t rc = xvpd::close_stream(temp, &ret_code);
    if (rc == 0) {
        rc = xvpd::close_stream(*stream_var, &ret_code);
        *stream_var = nullptr;
        if (xvpd::is_vpd_file_name(file_name)) xvpd::state().vpd_file_open = 0;
    }
    if (rc != 0) {
        xtr_trace("XVPD   F: Problem closing tempvpd.dat or %s", file_name);
        xtr_trace("XVPD   F: DFC return code = %d", ret_code);
        XVPD_FAIL(XVPD_RC_CLOSE, ret_code);
    }
    return rc;
}

// "tempvpd.dat" copied over the target, which then holds the new contents,
// and the target opened again on the caller's stream.
int32_t copy_and_reopen(const char *file_name, FILE **stream_var) {
    int32_t ret_code = 0;
    xtr_trace("XVPD   D: tempvpd.dat and %s are closed -- ready for copy operation",
              file_name);
    int32_t rc = xdfc_file_copy(kTempFileName, file_name, kVpdCopyFlags, &ret_code);
    if (rc != 0) {
        xtr_trace("XVPD   F: Could not copy tempvpd.dat to %s", file_name);
        xtr_trace("XVPD   F: DFC return code = %d", ret_code);
        XVPD_FAIL(XVPD_RC_COPY, ret_code);
        return rc;
    }
    xtr_trace("XVPD   D: tempvpd.dat has been copied to %s OK", file_name);
    rc = xdfc_search_file_open2(file_name, "r+", stream_var, &ret_code);
    if (rc != 0) {
        *stream_var = nullptr;
        xtr_trace("XVPD   F: Could not re-open: %s", file_name);
        xtr_trace("XVPD   F: DFC return code = %d", ret_code);
        XVPD_FAIL(XVPD_RC_REOPEN, ret_code);
    }
    return rc;
}

// "tempvpd.dat" erased; the target keeps its new contents either way.
int32_t erase_temp_file() {
    int32_t ret_code = 0;
    xtr_trace("XVPD   D: Erase tempvpd.dat");
    int32_t rc = xdfc_delete_file(kTempFileName, &ret_code);
    if (rc != 0) {
        xtr_trace("XVPD   F: ERROR deleting tempvpd.dat");
        xtr_trace("XVPD   F: DFC return code = %d", ret_code);
        XVPD_FAIL(XVPD_RC_TEMP_DELETE, ret_code);
    }
    return rc;
}

}  // namespace

extern "C" int32_t xvpd_write_file(uint8_t *image, const char *file_name,
                                   FILE **stream_var, int32_t length) {
    xtr_trace("XVPD   D: File pointer passed into xvpd_write_file = %p",
              as_pointer(*stream_var));
    xtr_trace("XVPD   D: xvpd_stream at start of xvpd_write_file  = %p",
              as_pointer(xvpd::state().xvpd_stream));
    if (length == 0) return 0;
    if (length < 0) {
        // No image has a negative length; nothing is written or touched.
        xtr_trace("XVPD   F: Could not write to: tempvpd.dat");
        XVPD_FAIL(XVPD_RC_TEMP_WRITE, 0);
        return 2;
    }

    FILE *temp = nullptr;
    int32_t rc = write_temp_file(image, length, &temp);
    if (rc != 0) return rc;
    xtr_trace("XVPD   D: Wrote to tempvpd.dat OK");
    xtr_trace("XVPD   D: Copy tempvpd.dat -->%s", file_name);

    rc = close_both(temp, file_name, stream_var);
    if (rc != 0) return rc;
    rc = copy_and_reopen(file_name, stream_var);
    if (rc != 0) return rc;

    xtr_trace("XVPD   D: Reset file pointer = %p", as_pointer(*stream_var));
    if (xvpd::is_vpd_file_name(file_name)) {
        xvpd::state().vpd_file_open = 1;
        xvpd::state().xvpd_stream = *stream_var;
        xtr_trace("XVPD   D: xvpd_stream = %p", as_pointer(xvpd::state().xvpd_stream));
    }
    return erase_temp_file();
}
