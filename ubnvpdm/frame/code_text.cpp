// The texts a component shows for the library: the meaning of a return code
// and the library's version.  Both are static and need no lock.
#include "xvpd_struct.h"

extern "C" const char *ubnvpdm_rc_text(int32_t code) {
    switch (code) {
#define XVPD_RC_MEANING_CASE(name, value, meaning) \
    case name:                                     \
        return meaning;
        XVPD_RETURN_CODES(XVPD_RC_MEANING_CASE)
#undef XVPD_RC_MEANING_CASE
    }
    if (code > XVPD_RC_LAST_NON_FATAL) return "hard failure";
    if (code > 0) return "non-fatal condition";
    return "not a return code";
}

extern "C" const char *ubnvpdm_version(void) { return UBNVPDM_VERSION; }
