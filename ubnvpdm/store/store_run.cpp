// A chain run on a store handle's directory, its changes told to the
// caller as they are made; as a trial, on a scratch copy of the store.
#include <string>

#include "frame/held_call.h"
#include "history/change_feed.h"
#include "history/history_format.h"
#include "store_internal.h"
#include "xdfc_dir.h"
#include "xlog.h"
#include "xsem.h"

namespace xvpd::store {
namespace {

constexpr char kTrialPrefix[] = "ubnvpdm-trial";

// The feed listens for the length of the run.
class Listening {
public:
    Listening(XVPD_STORE_CHANGE_FN each, void *context) { history::feed::listen(each, context); }
    ~Listening() { history::feed::stop(); }
    Listening(const Listening &) = delete;
    Listening &operator=(const Listening &) = delete;
};

bool holds(const XVPD_STORE *store) {
    return store->held_lock != nullptr && xsem_holdsSemaphore(store->held_lock) != 0;
}

// A trial's copy: every regular file of the store but its change history,
// its microcode log and the temporaries of replaces (a trial keeps no
// history, what it would change is told through the feed, and what it logs
// goes with its copy).
struct CopyContext {
    const char *from;
    const char *to;
    int32_t ret_code = 0;
    std::string failed;
};

bool copied_into_trial(const char *name) {
    const std::string n = name;
    if (n == history::kFileName || n == history::kCompactFileName || n == XLOG_DEFAULT_FILE_NAME) return false;
    return !is_temporary_name(n);
}

int copy_one(const char *name, void *context) {
    auto *c = static_cast<CopyContext *>(context);
    if (!copied_into_trial(name)) return 0;
    char temp[XDFC_DIR_TEMP_NAME];
    if (xdfc_dir_copy_temp(c->from, name, c->to, name, 0, temp, &c->ret_code) != 0 ||
        xdfc_dir_rename(c->to, temp, name, &c->ret_code) != 0) {
        c->failed = name;
        return 1;
    }
    return 0;
}

int32_t run_trial(XVPD_STORE *store, XVPD_STRUCT *first) {
    const ScratchDir dir(kTrialPrefix);
    if (!dir.made()) {
        fail_io(store, "cannot make a scratch directory for the trial in TMPDIR", dir.ret_code());
        return 8;
    }
    const char *scratch = dir.path();
    int32_t ret_code = 0;
    CopyContext copy{store->dir.c_str(), scratch, 0, {}};
    int32_t rc = 8;
    if (xdfc_dir_list(store->dir.c_str(), copy_one, &copy, &ret_code) != 0)
        fail_io(store, "cannot list " + store->dir + " for the trial", ret_code);
    else if (!copy.failed.empty())
        fail_io(store, "cannot copy " + store->dir + "/" + copy.failed + " for the trial", copy.ret_code);
    else
        rc = run_chain_under_held_lock(scratch, first);
    return rc;
}

}  // namespace
}  // namespace xvpd::store

using namespace xvpd::store;

extern "C" XVPD_API int32_t xvpd_store_run(XVPD_STORE *store, XVPD_STRUCT *first, uint32_t flags,
                                           XVPD_STORE_CHANGE_FN on_change, void *context) {
    if (store == nullptr || (flags & ~uint32_t{XVPD_RUN_TRIAL}) != 0) return 8;
    try {
        Listening listening(on_change, context);
        if ((flags & XVPD_RUN_TRIAL) == 0)
            return holds(store) ? xvpd::run_chain_under_held_lock(store->dir.c_str(), first)
                                : xvpd::run_chain_in(store->dir.c_str(), first);
        Lock lock(store, Entry::Look);
        if (lock.result() != XVPD_STORE_OK) return 8;
        return run_trial(store, first);
    } catch (const std::bad_alloc &) {
        fail(store, XVPD_STORE_E_MEMORY, "no memory");
        return 8;
    }
}
