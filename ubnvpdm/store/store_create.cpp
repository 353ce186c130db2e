// A new store, made whole or not at all: its first chain runs on a scratch
// directory, and what it made is put in place as one set.
#include <string>

#include "frame/call_dir.h"
#include "frame/held_call.h"
#include "history/history_new.h"
#include "store_change.h"
#include "store_internal.h"
#include "vpd/vpd_record.h"
#include "xdfc_dir.h"
#include "xlog.h"

namespace xvpd::store {
namespace {

constexpr char kCreatePrefix[] = "ubnvpdm-create";

// A file of the store or the first record's file already there: no store is
// made over it.
int32_t refuse_used_dir(XVPD_STORE *store) {
    std::vector<std::string> names;
    for (int32_t id = 0; id < XVPD_FILE_COUNT; ++id)
        if (xvpd_store_file_role(id) != XVPD_ROLE_WORK) names.emplace_back(name_of(id));
    names.emplace_back(XVPD_FIRST_RECORD_FILE);
    for (const std::string &name : names)
        if (exists(store->dir, name))
            return fail(store, XVPD_STORE_E_REFUSED,
                        store->dir + " already holds " + name + "; a store is never made over one");
    return failed_look(store);
}

// The scratch directory's files, once the chain ran there.
int32_t new_files(XVPD_STORE *store, const std::string &scratch, uint32_t flags, int32_t call_result,
                  std::vector<NewFile> &files) {
    Bytes first, config, profile;
    if (call_result == 8 || read_whole(scratch, XVPD_FIRST_RECORD_FILE, first).state != Read::Ok ||
        first.size() < kVpdRecordSize || first.size() % kVpdRecordSize != 0)
        return fail(store, XVPD_STORE_E_REFUSED, "the chain made no first record; no store was made");
    ReadResult r = read_whole(scratch, name_of(XVPD_FILE_CONFIG), config);
    if (r.state == Read::Ok) r = read_whole(scratch, name_of(XVPD_FILE_PROFILE), profile);
    if (r.state != Read::Ok) return fail_io(store, "cannot read the new store's files: " + r.why, r.ret_code);
    files = {{XVPD_FILE_CONFIG, config}, {XVPD_FILE_PROFILE, profile}, {XVPD_FILE_RESERVE, first},
             {XVPD_FILE_VPD, first}};
    if ((flags & XVPD_CREATE_HISTORY) != 0) files.push_back({XVPD_FILE_HISTORY, history::new_history_bytes(0)});
    return XVPD_STORE_OK;
}

int32_t create_in(XVPD_STORE *store, XVPD_STRUCT *first, uint32_t flags, int32_t &call_result) {
    int32_t rc = refuse_used_dir(store);
    if (rc != XVPD_STORE_OK) return rc;
    const ScratchDir dir(kCreatePrefix);
    if (!dir.made()) return fail_io(store, "cannot make a scratch directory for the new store in TMPDIR", dir.ret_code());
    const char *scratch = dir.path();
    int32_t ret_code = 0;
    const Bytes config(XVPD_CONFIG_FILE_BYTES, 0), profile(XVPD_PROFILE_FILE_BYTES, 0);
    std::vector<NewFile> files;
    if (xdfc_dir_replace(scratch, name_of(XVPD_FILE_CONFIG), config.data(), static_cast<uint32_t>(config.size()),
                         &ret_code) != 0 ||
        xdfc_dir_replace(scratch, name_of(XVPD_FILE_PROFILE), profile.data(), static_cast<uint32_t>(profile.size()),
                         &ret_code) != 0) {
        rc = fail_io(store, "cannot write the new store's files in the scratch directory", ret_code);
    } else {
        // The chain works on the scratch directory on the new store's
        // behalf: its failures are logged in the store.
        xlog_bind_dir(store->dir.c_str());
        call_result = run_chain_under_held_lock(scratch, first);
        xlog_bind_dir(nullptr);
        rc = new_files(store, scratch, flags, call_result, files);
    }
    return rc == XVPD_STORE_OK ? change_files(store, XVPD_STORE_OP_CREATE, files) : rc;
}

}  // namespace
}  // namespace xvpd::store

using namespace xvpd::store;

extern "C" XVPD_API int32_t xvpd_store_create(XVPD_STORE *store, XVPD_STRUCT *first, uint32_t flags,
                                              int32_t *call_result) {
    if (call_result != nullptr) *call_result = 0;
    if (store == nullptr || first == nullptr || (flags & ~uint32_t{XVPD_CREATE_HISTORY}) != 0) return XVPD_STORE_E_ARG;
    try {
        int32_t ret_code = 0;
        if (xdfc_dir_make(store->dir.c_str(), &ret_code) != 0)
            return fail_io(store, "cannot make " + store->dir, ret_code);
        Lock lock(store);
        if (lock.result() != XVPD_STORE_OK) return lock.result();
        start_looks();
        int32_t result = 0;
        int32_t rc = create_in(store, first, flags, result);
        if (call_result != nullptr) *call_result = result;
        return rc == XVPD_STORE_OK ? succeed(store) : rc;
    } catch (const std::bad_alloc &) {
        return fail(store, XVPD_STORE_E_MEMORY, "no memory");
    }
}
