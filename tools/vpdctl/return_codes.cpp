// Return codes and commands in words, from the library's one list of them.
#include "vpdctl.h"

namespace vpdctl {

std::string return_code_meaning(int32_t code) { return ubnvpdm_rc_text(code); }

std::string command_name(int32_t code) {
    switch (code) {
#define VPDCTL_COMMAND_NAME_CASE(name, value) \
    case name:                                \
        return #name;
        XVPD_COMMANDS(VPDCTL_COMMAND_NAME_CASE)
#undef VPDCTL_COMMAND_NAME_CASE
    }
    return "code " + std::to_string(code);
}

}  // namespace vpdctl
