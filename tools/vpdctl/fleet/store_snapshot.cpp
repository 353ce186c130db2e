#include "store_snapshot.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "store_io.h"

namespace fs = std::filesystem;

namespace vpdctl::fleet {
namespace {

int keep_record(uint32_t, const XVPD_VPD_RECORD *record, void *context) {
    if (xvpd_store_record_deleted(record) == 0) static_cast<StoreSnapshot *>(context)->records.push_back(*record);
    return 0;
}

int keep_entry(const XVPD_HISTORY_ENTRY *entry, void *context) {
    static_cast<StoreSnapshot *>(context)->entries.push_back(*entry);
    return 0;
}

std::optional<std::vector<uint8_t>> single_record(const fs::path &dir, int32_t id) {
    std::vector<uint8_t> bytes(XVPD_PROFILE_FILE_BYTES * 2);
    uint32_t length = 0;
    const fs::path path = dir / file_name(id);
    int32_t rc = xvpd_store_read_file(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), &length);
    if (rc == XVPD_STORE_E_IO && !fs::exists(path)) return std::nullopt;
    if (rc != XVPD_STORE_OK) throw file_error("cannot read " + file_name(id));
    bytes.resize(length);
    return bytes;
}

// The change history, read under the lock that the library takes for it, on
// the store's handle.
void read_history(StoreSnapshot &snapshot) {
    int32_t rc = xvpd_store_history_read(library_store(), nullptr, keep_entry, &snapshot, &snapshot.history);
    if (rc == XVPD_HISTORY_ABSENT) {
        snapshot.entries.clear();
        return;
    }
    if (rc == XVPD_HISTORY_LOCKED) throw StoreError(kExitLocked, "the lock could not be had to read the change history");
    if (rc != XVPD_HISTORY_OK)
        throw file_error("cannot read the change history " + file_name(XVPD_FILE_HISTORY) + " (result " +
                         std::to_string(rc) + "; 'vpdctl check' tells more)");
    snapshot.has_history = true;
}

// The records, the configuration and the profile, read under one hold of
// the lock: no call changes them meanwhile.
void read_records(const Options &options, const fs::path &dir, StoreSnapshot &snapshot) {
    Store store(options, dir);
    StoreLock hold(store, false);
    if (xvpd_store_rebuild_interrupted(store.get()) != 0)
        throw StoreError(kExitHard, file_name(XVPD_FILE_INTENT) + " records an interrupted rebuild: " +
                                        file_name(XVPD_FILE_VPD) +
                                        " may be half written, and nothing is shipped ('vpdctl repair' shows "
                                        "what to do)");
    const fs::path vpd = dir / file_name(XVPD_FILE_VPD);
    if (!fs::exists(vpd)) throw no_store(dir);
    snapshot.records.reserve(static_cast<std::size_t>(fs::file_size(vpd) / sizeof(XVPD_VPD_RECORD)));
    if (xvpd_store_each_record(vpd.c_str(), keep_record, &snapshot, nullptr) != XVPD_STORE_OK)
        throw file_error("cannot read " + file_name(XVPD_FILE_VPD), errno);
    snapshot.config = single_record(dir, XVPD_FILE_CONFIG);
    snapshot.profile = single_record(dir, XVPD_FILE_PROFILE);
}

}  // namespace

StoreSnapshot read_snapshot(const Options &options) {
    const fs::path dir = store_dir(options, StoreUse::Keep);
    StoreSnapshot snapshot;
    // The history first: a change between the two readings is then in the
    // records, and its entry, after the cursor, comes with the next ship,
    // which sends its location's records again.
    read_history(snapshot);
    read_records(options, dir, snapshot);
    return snapshot;
}

}  // namespace vpdctl::fleet
