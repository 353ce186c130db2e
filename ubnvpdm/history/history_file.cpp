// The history replaced whole, in one rename.
#include "history/history_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "history/history_format.h"
#include "history/history_scan.h"
#include "xdfc.h"
#include "xplat_errno.h"

namespace xvpd::history {

bool read_store_file(const char *name, std::vector<uint8_t> *bytes) {
    uint8_t none[1];
    uint32_t got = 0;
    uint64_t size = 0;
    int32_t ret_code = 0;
    bytes->clear();
    if (xdfc_peek_file(name, 0, none, 0, &got, &size, &ret_code) != 0) return ret_code == XDFC_RC_NOT_FOUND;
    bytes->resize(static_cast<std::size_t>(size));
    if (size != 0 && xdfc_peek_file(name, 0, bytes->data(), static_cast<uint32_t>(size), &got, &size, &ret_code) != 0) {
        bytes->clear();
        return false;
    }
    bytes->resize(got);
    return true;
}

bool replace_history(const uint8_t *head, const uint8_t *body, std::size_t body_bytes, int32_t *ret_code) {
    FILE *stream = nullptr;
    if (xdfc_search_file_open2(kCompactFileName, "w+", &stream, ret_code) != 0) return false;
    uint32_t written = 0;
    bool ok = xdfc_write(head, 1, static_cast<uint32_t>(kHeaderBytes), stream, &written, ret_code) == 0 &&
              (body_bytes == 0 ||
               xdfc_write(body, 1, static_cast<uint32_t>(body_bytes), stream, &written, ret_code) == 0);
    int32_t close_rc = 0;
    if (xdfc_close_file(stream, &close_rc) != 0) {
        xdfc_close_file(stream, &close_rc);  // an injected failure leaves it open
        if (ok) *ret_code = close_rc;
        ok = false;
    }
    ok = ok && xdfc_rename_file(kCompactFileName, kFileName, ret_code) == 0;
    if (!ok) {
        int32_t ignored = 0;
        xdfc_delete_file(kCompactFileName, &ignored);
    }
    return ok;
}

bool cut_torn_end(const Scan &scan, int32_t *ret_code) {
    FILE *stream = nullptr;
    if (xdfc_search_file_open2(kFileName, "r+", &stream, ret_code) != 0) return false;
    bool ok = xdfc_truncate_file(stream, static_cast<uint32_t>(scan.valid_end), ret_code) == 0;
    if (xdfc_close_file(stream, ret_code) != 0) {
        xdfc_close_file(stream, ret_code);
        ok = false;
    }
    return ok;
}

bool write_header_in_place(const Header &header, int32_t *ret_code) {
    uint8_t head[kHeaderBytes];
    encode_header(header, head);
    FILE *stream = nullptr;
    if (xdfc_search_file_open2(kFileName, "r+", &stream, ret_code) != 0) return false;
    uint32_t written = 0;
    bool ok = xdfc_write(head, 1, sizeof head, stream, &written, ret_code) == 0;
    int32_t close_rc = 0;
    if (xdfc_close_file(stream, &close_rc) != 0) {
        if (xdfc_close_file(stream, &close_rc) != 0) ok = false;  // an injected failure leaves it open
        if (!ok && *ret_code == 0) *ret_code = close_rc;
    }
    return ok;
}

int32_t cause_of_failure(int32_t ret_code, int32_t *system_error) {
    *system_error = xplat_system_error(ret_code);
    if (*system_error == EACCES || *system_error == EPERM) return XVPD_HISTORY_CAUSE_ACCESS;
    if (ret_code == XDFC_RC_IO && (*system_error == 0 || *system_error == EISDIR)) return XVPD_HISTORY_CAUSE_NOT_REGULAR;
    return XVPD_HISTORY_CAUSE_SYSTEM;
}

namespace {
XVPD_HISTORY_CALL g_noted{};
}  // namespace

void start_noting() { std::memset(&g_noted, 0, sizeof g_noted); }

void note_failure(const char *what, int32_t ret_code, int32_t cause) {
    if (g_noted.failures++ != 0) return;
    int32_t system_error = 0;
    g_noted.cause = cause != kCauseOfCode ? cause : cause_of_failure(ret_code, &system_error);
    g_noted.ret_code = ret_code;
    g_noted.system_error = system_error;
    std::strncpy(g_noted.what, what, sizeof g_noted.what - 1);
}

void note_missed(uint64_t changes) { g_noted.missed_changes += changes; }
void note_dropped(uint64_t entries) { g_noted.dropped_entries += entries; }

}  // namespace xvpd::history

extern "C" int32_t xvpd_history_last_call(XVPD_HISTORY_CALL *call) {
    if (call == nullptr) return XVPD_HISTORY_BAD_ARGUMENT;
    *call = xvpd::history::g_noted;
    return XVPD_HISTORY_OK;
}
