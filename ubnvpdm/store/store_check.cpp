// The check of a store, or of one file, by the store's rules: nothing is
// changed.
#include "store_internal.h"
#include "vpd/vpd_record.h"

namespace xvpd::store {
namespace {

// Reads files whole, judges them by the rules of their kind and passes findings and file facts to
// callbacks, without writing to the store. A Teller goes through the run, keeping the summary and
// remembering a stop. A store check holds the lock from the first file to the search for
// leftovers, callbacks included, so a slow callback keeps others waiting. Checking a single path
// needs no handle and takes no lock.
int32_t rules_of(FileKind kind) {
    switch (kind) {
    case FileKind::Config: return XVPD_RULES_CONFIG;
    case FileKind::Profile: return XVPD_RULES_PROFILE;
    case FileKind::Vpd: break;
    }
    return XVPD_RULES_VPD;
}

struct Teller {
    XVPD_STORE_FINDING_FN each;
    XVPD_STORE_FILE_FN each_file;
    void *context;
    XVPD_STORE_SUMMARY summary{};
    bool stopped = false;

    // Counted before it is told, so the finding at which a callback stops is still in the summary;
    // later ones are not.
    void finding(const Finding &f) {
        if (stopped) return;
        count(summary, f);
        stopped = !tell(f, each, context);
    }
};

// Checks dir/name, told as `shown`; false when a callback stopped.
bool check_one(Teller &t, const std::string &dir, const std::string &name, const std::string &shown, bool live) {
    FileKind kind = kind_of_name(name);
    Bytes bytes;
    ReadResult read = read_whole(dir, name, bytes);
    XVPD_STORE_FILE file{shown.c_str(), 0, 0, rules_of(kind), read.state == Read::Ok ? 1 : 0, 0, 0};
    uint32_t findings = 0;
    auto take = [&](Finding &&f) {
        f.file = shown;
        t.finding(f);
        ++findings;
    };
    if (read.state != Read::Ok) {
        take({XVPD_FINDING_UNREADABLE, shown, -1, -1, "", "cannot be read: " + read.why});
    } else {
        // Told as found, none kept: a damaged file may hold a million.
        each_problem(name, kind, bytes, take);
        file.size = bytes.size();
        file.hash = fnv1a(bytes.data(), bytes.size());
        if (kind == FileKind::Vpd) file.records = static_cast<uint32_t>(bytes.size() / kVpdRecordSize);
    }
    ++t.summary.files;
    if (live) t.summary.records = file.records;
    file.findings = findings;
    if (!t.stopped && t.each_file != nullptr) t.stopped = t.each_file(&file, t.context) != 0;
    return !t.stopped;
}

// The data files in the order a check visits them: the VPD files first.
std::vector<int32_t> check_order() {
    std::vector<int32_t> ids;
    // Pass 0 takes the VPD files and pass 1 the others, each in id order.
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t id = 0; id < XVPD_FILE_COUNT; ++id)
            if (xvpd_store_file_role(id) == XVPD_ROLE_DATA &&
                (kind_of_name(name_of(id)) == FileKind::Vpd) == (pass == 0))
                ids.push_back(id);
    return ids;
}

}  // namespace
}  // namespace xvpd::store

using namespace xvpd::store;

extern "C" XVPD_API int32_t xvpd_store_check(XVPD_STORE *store, XVPD_STORE_FINDING_FN each,
                                             XVPD_STORE_FILE_FN each_file, void *context,
                                             XVPD_STORE_SUMMARY *summary) {
    if (store == nullptr) return XVPD_STORE_E_ARG;
    try {
        Teller t{each, each_file, context};
        {
            Lock lock(store);
            if (lock.result() != XVPD_STORE_OK) return lock.result();
            for (int32_t id : check_order())
                if (!check_one(t, store->dir, name_of(id), name_of(id), id == XVPD_FILE_VPD)) break;
            if (!t.stopped)
                for (const Finding &f : leftovers(store->dir)) t.finding(f);
        }
        // Filled after a stop too, with the counts up to there; a lock failure returns earlier and
        // leaves it unset.
        if (summary != nullptr) *summary = t.summary;
        return t.stopped ? fail(store, XVPD_STORE_E_STOPPED, "stopped by the caller") : succeed(store);
    } catch (const std::bad_alloc &) {
        return fail(store, XVPD_STORE_E_MEMORY, "no memory");
    }
}

// The last part of the path chooses the rules: a name that is neither the config nor the profile
// file's is checked as VPD. An unreadable file is a finding, and the result is still
// XVPD_STORE_OK.
extern "C" XVPD_API int32_t xvpd_store_check_file(const char *path, XVPD_STORE_FINDING_FN each,
                                                  XVPD_STORE_FILE_FN each_file, void *context,
                                                  XVPD_STORE_SUMMARY *summary) {
    if (path == nullptr || *path == '\0') return XVPD_STORE_E_ARG;
    try {
        Teller t{each, each_file, context};
        std::string dir, name;
        split_path(path, dir, name);
        check_one(t, dir, name, path, true);
        if (summary != nullptr) *summary = t.summary;
        return t.stopped ? XVPD_STORE_E_STOPPED : XVPD_STORE_OK;
    } catch (const std::bad_alloc &) {
        return XVPD_STORE_E_MEMORY;
    }
}
