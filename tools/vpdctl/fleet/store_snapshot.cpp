#include "store_snapshot.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "env_swap.h"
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

std::optional<std::vector<uint8_t>> single_record(const fs::path &copy, int32_t id) {
    std::vector<uint8_t> bytes(XVPD_PROFILE_FILE_BYTES * 2);
    uint32_t length = 0;
    const fs::path path = copy / file_name(id);
    int32_t rc = xvpd_store_read_file(path.c_str(), bytes.data(), static_cast<uint32_t>(bytes.size()), &length);
    if (rc == XVPD_STORE_E_IO && !fs::exists(path)) return std::nullopt;
    if (rc != XVPD_STORE_OK) throw file_error("cannot read the copy of " + file_name(id));
    bytes.resize(length);
    return bytes;
}

// The history of the copy, read as xvpd_mgr's directory (XDFC_DIR).
void read_history(const fs::path &copy, StoreSnapshot &snapshot) {
    EnvSwap dir("XDFC_DIR", copy.c_str());
    int32_t rc = xvpd_history_read(nullptr, keep_entry, &snapshot, &snapshot.history);
    if (rc == XVPD_HISTORY_ABSENT) {
        snapshot.entries.clear();
        return;
    }
    if (rc != XVPD_HISTORY_OK)
        throw file_error("cannot read the copy of the change history " + file_name(XVPD_FILE_HISTORY) +
                         " (result " + std::to_string(rc) + "; 'vpdctl check' tells more)");
    snapshot.has_history = true;
}

}  // namespace

StoreSnapshot read_snapshot(const Options &options) {
    fs::path store = store_dir(options, StoreUse::Keep);
    ScratchDir scratch("vpdctl-ship");
    fs::path copy = scratch.path() / "store";
    Store from(options, store);
    from.look([&](XVPD_STORE *s) { return xvpd_store_backup(s, copy.c_str(), XVPD_BACKUP_SCRATCH, nullptr, nullptr); });
    if (xvpd_store_rebuild_interrupted(from.get()) != 0)
        throw StoreError(kExitHard, file_name(XVPD_FILE_INTENT) + " records an interrupted rebuild: " +
                                        file_name(XVPD_FILE_VPD) +
                                        " may be half written, and nothing is shipped ('vpdctl repair' shows "
                                        "what to do)");
    StoreSnapshot snapshot;
    const fs::path vpd = copy / file_name(XVPD_FILE_VPD);
    if (xvpd_store_each_record(vpd.c_str(), keep_record, &snapshot, nullptr) != XVPD_STORE_OK)
        throw file_error("cannot read the copy of " + file_name(XVPD_FILE_VPD));
    snapshot.config = single_record(copy, XVPD_FILE_CONFIG);
    snapshot.profile = single_record(copy, XVPD_FILE_PROFILE);
    read_history(copy, snapshot);
    return snapshot;
}

std::string record_text(const char *field, std::size_t width) {
    return std::string(field, strnlen(field, width));
}

}  // namespace vpdctl::fleet
