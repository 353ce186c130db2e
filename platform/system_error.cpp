// The system error behind the last failing service call of each thread.
#include <cstring>

#include "xplat_errno.h"
#include "xplat_internal.h"

namespace {

struct SystemError {
    int32_t ret_code = 0;  // the detail code the failure was reported with
    int32_t number = 0;    // errno, or 0 when the system did not refuse
    char text[128] = "";
};

thread_local SystemError last_failure;

// strerror_r comes in two forms: the GNU one returns the text, the POSIX one
// fills the buffer and returns 0.
[[maybe_unused]] const char *text_from(const char *text, const char *) { return text; }
[[maybe_unused]] const char *text_from(int rc, const char *buffer) { return rc == 0 ? buffer : ""; }

}  // namespace

namespace xplat {

void keep_failure(int32_t ret_code, int number) {
    SystemError &e = last_failure;
    e.ret_code = ret_code;
    e.number = number;
    e.text[0] = '\0';
    if (number == 0) return;
    char buffer[sizeof e.text] = "";
    const char *text = text_from(strerror_r(number, buffer, sizeof buffer), buffer);
    std::strncpy(e.text, text, sizeof e.text - 1);
    e.text[sizeof e.text - 1] = '\0';
}

}  // namespace xplat

extern "C" XPLAT_API int32_t xplat_system_error(int32_t ret_code) {
    const SystemError &e = last_failure;
    return e.ret_code == ret_code ? e.number : 0;
}

extern "C" XPLAT_API const char *xplat_system_error_text(void) { return last_failure.text; }
