// set on a store whose every record was deleted.  The library's file check
// refuses a missing ubnvpd.dat (and puts the reserve copy over an empty
// one), while its add path creates a DEFAULT file that does not exist.  So
// the chain runs in its DEFAULT form on a scratch directory of its own that
// holds copies of the configuration and the profile; the file it made is
// then put in place as ubnvpd.dat under the console's lock, whole or not at
// all (a synced temporary renamed over the name).  An intent record or the
// backup of a rebuild in the store says that a repair is due: refused.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "env_swap.h"
#include "store_io.h"
#include "xvpd_store.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

constexpr const char kMadeFile[] = XVPD_FIRST_RECORD_FILE;

bool serves_first_record(int32_t command) { return command == XVPD_SEARCH_LOCATION || command == XVPD_ALTER; }

int32_t default_form(int32_t command) {
    return command == XVPD_ALTER ? XVPD_ALTER_DEFAULT : XVPD_SEARCH_LOC_DEFAULT;
}

// A leftover of a rebuild in a store without its VPD file: a repair is due.
void refuse_pending_recovery(const Store &store) {
    std::vector<Problem> found;
    store.look([&](XVPD_STORE *s) { return xvpd_store_check(s, gather_problem, nullptr, &found, nullptr); });
    for (const Problem &p : found)
        if (p.kind == "intent_record" || p.kind == "stale_intent_record" || p.kind == "leftover_temp")
            throw StoreError(kExitHard, store.dir() + " holds no " + file_name(XVPD_FILE_VPD) + " but " + p.file +
                                            " of a rebuild that did not finish: 'vpdctl --dir " + store.dir() +
                                            " repair' first; nothing was added");
}

// Copies of the files the add path reads, taken under the lock.
void copy_inputs(const Store &store, const fs::path &scratch) {
    StoreLock lock(store, false);
    for (int32_t id : {XVPD_FILE_CONFIG, XVPD_FILE_PROFILE}) {
        std::vector<uint8_t> bytes(2 * XVPD_PROFILE_FILE_BYTES);
        uint32_t length = 0;
        fs::path from = fs::path(store.dir()) / file_name(id);
        if (xvpd_store_read_file(from.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), &length) !=
            XVPD_STORE_OK)
            continue;
        std::ofstream(scratch / file_name(id), std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), length);
    }
}

void put_in_place(const Store &store, const fs::path &made) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!read_bytes(made, bytes, error)) throw file_error("cannot read the record made: " + error);
    int32_t rc = store.run([&](XVPD_STORE *s) {
        return xvpd_store_put_file(s, XVPD_FILE_VPD, bytes.data(), static_cast<uint32_t>(bytes.size()), XVPD_PUT_NEW);
    });
    if (rc == XVPD_STORE_E_REFUSED)
        throw StoreError(kExitHard, library_message(store.get()) +
                                        "; nothing was added: run 'vpdctl --dir " + store.dir() +
                                        " repair' first, or the command again");
    if (rc != XVPD_STORE_OK) throw store.failure(rc);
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
    fs::path store = chosen_store();
    Store handle(ctx.options, store.string());
    refuse_pending_recovery(handle);
    ScratchDir scratch("vpdctl-first");
    copy_inputs(handle, scratch.path());
    act_on_deferred_signals();  // nothing in the store has changed yet
    Chain &chain = ctx.chain;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        chain.at(i).command = default_form(chain.sent_command(i));
        set_field(chain.at(i).default_file_name, kMadeFile, "a DEFAULT file name");
    }
    int32_t result = 0;
    {
        // The chain runs on the scratch directory; its failures are logged
        // in the store's log all the same.
        const std::string log = store_log_path(store.string());
        EnvSwap log_file("XLOG_FILE", log.c_str());
        Store on_scratch(ctx.options, scratch.path().string());
        result = call_library(chain.head(), ctx.options, on_scratch.get());
    }
    std::error_code ec;
    if (every_alter_done(chain) && fs::exists(scratch.path() / kMadeFile, ec)) {
        try {
            put_in_place(handle, scratch.path() / kMadeFile);
        } catch (const StoreError &) {
            xvpd_free(chain.head());
            throw;
        }
        if (!ctx.options.quiet)
            std::cerr << "vpdctl: " << store.string() << " held no " << file_name(XVPD_FILE_VPD)
                      << ": made anew with the record added\n";
    }
    return report_call(ctx, result, false);
}

}  // namespace vpdctl
