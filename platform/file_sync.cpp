// The file service's sync policy: a written file's data is synced before its
// stream is closed, and the directory after a create, rename or delete, so
// that what a call reports done survives a power cut.  XDFC_SYNC=0 turns
// every sync off (for fast tests only): then nothing is on disk, and the
// power-cut ledger knows it.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fault_points.h"
#include "file_service_internal.h"
#include "service_settings.h"
#include "xplat_internal.h"

namespace {

bool sync_enabled() { return xplat::sync_setting(); }

}  // namespace

namespace xplat {

namespace {

bool sync_file_by(int (*sync_call)(int), int fd, const char *const *names, size_t nfiles) {
    if (!sync_enabled()) return true;
    int32_t rc = 0;
    SyncFault fault = sync_fault_hit("xdfc_sync", names, nfiles, &rc);
    if (fault != SyncFault::None) return fault == SyncFault::Skip;
    if (sync_call(fd) != 0) return false;
    ledger_file_synced(fd);
    return true;
}

}  // namespace

bool sync_file(int fd, const char *const *names, size_t nfiles) { return sync_file_by(fsync, fd, names, nfiles); }

bool sync_file_data(int fd, const char *const *names, size_t nfiles) {
    return sync_file_by(fdatasync, fd, names, nfiles);
}

namespace {

bool fsync_directory(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool sync_directory(const char *const *names, size_t nfiles) {
    if (!sync_enabled()) return true;
    int32_t rc = 0;
    SyncFault fault = sync_fault_hit("xdfc_sync_dir", names, nfiles, &rc);
    if (fault != SyncFault::None) return fault == SyncFault::Skip;
    if (!fsync_directory(service_dir())) return false;
    ledger_directory_synced();
    return true;
}

bool sync_file_in(const std::string &dir, int fd, const char *name) {
    if (!sync_enabled()) return true;
    int32_t rc = 0;
    const char *names[1] = {name};
    SyncFault fault = sync_fault_hit("xdfc_sync", names, 1, &rc);
    if (fault != SyncFault::None) return fault == SyncFault::Skip;
    if (fsync(fd) != 0) return false;
    ledger_file_synced_in(dir, fd);
    return true;
}

bool sync_directory_in(const std::string &dir, const char *name) {
    if (!sync_enabled()) return true;
    int32_t rc = 0;
    const char *names[1] = {name};
    SyncFault fault = sync_fault_hit("xdfc_sync_dir", names, 1, &rc);
    if (fault != SyncFault::None) return fault == SyncFault::Skip;
    if (!fsync_directory(dir)) return false;
    ledger_directory_synced_in(dir);
    return true;
}

}  // namespace xplat
