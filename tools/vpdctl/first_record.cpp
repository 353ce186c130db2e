// set on a store whose every record was deleted.  The library's file check
// refuses a missing ubnvpd.dat (and puts the reserve copy over an empty
// one), while its add path creates a DEFAULT file that does not exist.  So
// the chain runs in its DEFAULT form on a scratch directory of its own that
// holds copies of the configuration and the profile; the file it made is
// then put in place as ubnvpd.dat under the console's lock, whole or not at
// all (a synced temporary renamed over the name).  An intent record or the
// backup of a rebuild in the store says that a repair is due: refused.
#include <filesystem>
#include <iostream>

#include "env_swap.h"
#include "store_io.h"
#include "xvpd_store.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

constexpr const char kMadeFile[] = "ubnvpdi.dat";

bool serves_first_record(int32_t command) { return command == XVPD_SEARCH_LOCATION || command == XVPD_ALTER; }

int32_t default_form(int32_t command) {
    return command == XVPD_ALTER ? XVPD_ALTER_DEFAULT : XVPD_SEARCH_LOC_DEFAULT;
}

void refuse_pending_recovery(const fs::path &store) {
    std::error_code ec;
    if (read_intent(store).present || fs::exists(store / kTempFile, ec))
        throw StoreError(kExitHard, store.string() + " holds no ubnvpd.dat but " +
                                        (read_intent(store).present ? std::string(kIntentFile) : kTempFile) +
                                        " of a rebuild that did not finish: 'vpdctl --dir " + store.string() +
                                        " repair' first; nothing was added");
}

// Copies of the files the add path reads, taken under the lock.
void copy_inputs(const Options &options, const fs::path &store, const fs::path &scratch) {
    StoreLock lock(options);
    std::error_code ec;
    for (const char *name : {xvpd_store_file_name(XVPD_FILE_CONFIG), xvpd_store_file_name(XVPD_FILE_PROFILE)})
        if (fs::exists(store / name, ec)) copy_into(store / name, scratch, name, false);
}

void put_in_place(const Options &options, const fs::path &store, const fs::path &made) {
    StoreLock lock(options);
    std::error_code ec;
    if (fs::exists(store / xvpd_store_file_name(XVPD_FILE_VPD), ec))
        throw StoreError(kExitHard, "ubnvpd.dat appeared in " + store.string() +
                                        " while the record was made; nothing was added: run the command again");
    refuse_pending_recovery(store);
    copy_into(made, store, xvpd_store_file_name(XVPD_FILE_VPD));
}

bool every_alter_done(Chain &chain) {
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (chain.sent_command(i) == XVPD_ALTER && chain.at(i).return_code != 0) return false;
    return true;
}

}  // namespace

bool adds_first_record(const Chain &chain) {
    bool alters = false;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (!serves_first_record(chain.sent_command(i))) return false;
        alters = alters || chain.sent_command(i) == XVPD_ALTER;
    }
    return alters;
}

int run_first_record(Context &ctx) {
    fs::path store = std::getenv("XDFC_DIR");
    refuse_pending_recovery(store);
    ScratchDir scratch("vpdctl-first");
    copy_inputs(ctx.options, store, scratch.path());
    act_on_deferred_signals();  // nothing in the store has changed yet
    Chain &chain = ctx.chain;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        chain.at(i).command = default_form(chain.sent_command(i));
        set_field(chain.at(i).default_file_name, kMadeFile, "a DEFAULT file name");
    }
    int32_t result = 0;
    {
        std::string log = std::getenv("XLOG_FILE") != nullptr ? std::getenv("XLOG_FILE") : "";
        EnvSwap dir("XDFC_DIR", scratch.path().c_str());
        EnvSwap log_file("XLOG_FILE", log.empty() ? (store / "microcode.log").c_str() : log.c_str());
        result = call_library(chain.head(), ctx.options);
    }
    std::error_code ec;
    if (every_alter_done(chain) && fs::exists(scratch.path() / kMadeFile, ec)) {
        try {
            put_in_place(ctx.options, store, scratch.path() / kMadeFile);
        } catch (const StoreError &) {
            xvpd_free(chain.head());
            throw;
        }
        if (!ctx.options.quiet)
            std::cerr << "vpdctl: " << store.string() << " held no ubnvpd.dat: made anew with the record added\n";
    }
    return report_call(ctx, result, false);
}

}  // namespace vpdctl
