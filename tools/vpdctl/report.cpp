#include <iostream>

#include "vpdctl.h"

namespace vpdctl {
namespace {

bool lock_failed(Chain &chain, int32_t call_result) {
    return call_result == XVPD_RC_SEM_SLOT ||
           (call_result == 8 && chain.at(0).return_code == kNotProcessed);
}

int exit_code_for(Chain &chain, int32_t call_result) {
    if (lock_failed(chain, call_result)) return kExitLocked;
    bool non_fatal = false;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        int32_t rc = chain.at(i).return_code;
        if (rc == kNotProcessed) continue;
        if (rc > 32) return kExitHard;
        if (rc > 0) non_fatal = true;
    }
    if (call_result != 0 && call_result != 1 && call_result != 2) return kExitHard;
    return non_fatal || call_result != 0 ? kExitNonFatal : kExitOk;
}

nlohmann::json entry_of(Chain &chain, std::size_t i, std::string &text) {
    XVPD_STRUCT &r = chain.at(i);
    int32_t code = chain.sent_command(i);
    nlohmann::json entry = {{"command", command_name(code)}, {"code", code}};
    if (r.return_code == kNotProcessed) {
        entry["processed"] = false;
        return entry;
    }
    entry["processed"] = true;
    entry["return_code"] = r.return_code;
    entry["meaning"] = return_code_meaning(r.return_code);
    if (chain.results(i) && r.return_code <= 0) chain.results(i)(r, entry, text);
    return entry;
}

void print_text(const nlohmann::json &entry, const std::string &text) {
    std::cout << entry["command"].get<std::string>() << ": ";
    if (!entry["processed"].get<bool>()) {
        std::cout << "not processed\n";
        return;
    }
    std::cout << entry["return_code"].get<int>() << " (" << entry["meaning"].get<std::string>()
              << ")\n" << text;
}

}  // namespace

void print_json(const nlohmann::json &doc) {
    std::cout << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

int run_chain(Context &ctx) {
    select_store(ctx.options);
    Chain &chain = ctx.chain;
    int32_t call_result = xvpd_mgr(chain.head());
    nlohmann::json out = {{"schema", "vpdctl/1"}, {"records", nlohmann::json::array()}};
    for (std::size_t i = 0; i < chain.size(); ++i) {
        std::string text;
        nlohmann::json entry = entry_of(chain, i, text);
        if (ctx.options.json) out["records"].push_back(entry);
        else print_text(entry, text);
    }
    int exit_code = exit_code_for(chain, call_result);
    if (exit_code == kExitLocked) std::cerr << "vpdctl: the store could not be locked\n";
    if (exit_code == kExitHard) std::cerr << "vpdctl: hard failure, call result " << call_result << '\n';
    if (ctx.options.json) {
        out["result"] = call_result;
        out["exit_code"] = exit_code;
        print_json(out);
    } else {
        std::cout << "call result: " << call_result << '\n';
    }
    xvpd_free(chain.head());
    return exit_code;
}

}  // namespace vpdctl
