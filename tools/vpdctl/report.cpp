#include <iomanip>
#include <iostream>

#include "vpdctl.h"

namespace vpdctl {

int exit_code_for(int32_t call_result, Chain &chain) {
    if (call_result == 654) return kExitLocked;
    bool non_fatal = false;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        int32_t rc = chain.at(i).return_code;
        if (rc == 602 || rc == 600) return kExitLocked;
        if (rc > 32) return kExitHard;
        if (rc > 0) non_fatal = true;
    }
    if (call_result == 8) return kExitHard;
    if (call_result != 0 && call_result != 1 && call_result != 2) return kExitHard;
    return non_fatal || call_result != 0 ? kExitNonFatal : kExitOk;
}

int Report::finish(Chain &chain, int32_t call_result, const Results &results) {
    nlohmann::json out = {{"schema", "vpdctl/1"}, {"records", nlohmann::json::array()}};
    for (std::size_t i = 0; i < chain.size(); ++i) {
        XVPD_STRUCT &r = chain.at(i);
        nlohmann::json entry = {{"command", command_name(r.command)},
                                {"code", r.command},
                                {"return_code", r.return_code},
                                {"meaning", return_code_meaning(r.return_code)}};
        std::string text;
        if (results && r.return_code <= 0) results(r, entry, text);
        if (options_.json) {
            out["records"].push_back(entry);
        } else {
            std::cout << command_name(r.command) << ": " << r.return_code << " ("
                      << return_code_meaning(r.return_code) << ")\n" << text;
        }
    }
    if (options_.json) {
        out["result"] = call_result;
        std::cout << out.dump(2) << '\n';
    } else {
        std::cout << "call result: " << call_result << '\n';
    }
    int exit_code = exit_code_for(call_result, chain);
    xvpd_free(chain.head());
    return exit_code;
}

}  // namespace vpdctl
