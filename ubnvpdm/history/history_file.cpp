// The history replaced whole, in one rename.
#include "history/history_file.h"

#include <cstdio>

#include "history/history_format.h"
#include "xdfc.h"

namespace xvpd::history {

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

}  // namespace xvpd::history
