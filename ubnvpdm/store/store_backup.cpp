// Backup and restore: the store's data files copied under the lock with a
// list of their sizes and hashes, and a backup checked against its list and
// the store's rules before its files are put in place.
#include <cstdio>
#include <map>
#include <sstream>

#include "store_change.h"
#include "store_internal.h"
#include "xdfc.h"
#include "xdfc_dir.h"

namespace xvpd::store {
namespace {

// Copies a store's data files and change history into another directory, and puts such a copy
// back. Backup refuses a destination that holds one of the names it writes, copies and hashes the
// files under the store lock, and writes the list last, so a copy broken off halfway has no list.
// Restore first reads and judges the whole source in memory, and one fault refuses it before the
// store is locked or changed. Otherwise the bytes judged are the bytes written, through
// temporaries and renames. Callbacks run outside the Lock objects taken here.
constexpr char kListHead[] = "VPDCTL-BACKUP 1";
constexpr uint32_t kPiece = 64 * 1024;

// The files a backup holds: the data files, then the change history.
std::vector<std::string> backup_files() {
    // The order is that of the file ids with the history last; copying, verifying and restoring
    // all follow it.
    std::vector<std::string> names;
    for (int32_t id = 0; id < XVPD_FILE_COUNT; ++id)
        if (xvpd_store_file_role(id) == XVPD_ROLE_DATA) names.emplace_back(name_of(id));
    names.emplace_back(name_of(XVPD_FILE_HISTORY));
    return names;
}

// kind_of_name() has no kind of its own for the history and answers FileKind::Vpd, so callers ask
// this to keep the record rules off it.
bool is_history(const std::string &name) { return name == name_of(XVPD_FILE_HISTORY); }

bool is_backup_file(const std::string &name) {
    for (const std::string &n : backup_files())
        if (n == name) return true;
    return false;
}

// Sixteen lowercase digits with leading zeros: 0xab becomes 00000000000000ab. verify() compares
// hashes as text, so another width or case would count as a difference.
std::string hash_text(uint64_t hash) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The size and hash of dir/name, read in pieces.
bool hash_of(const std::string &dir, const std::string &name, uint64_t &size, uint64_t &hash, int32_t &ret_code) {
    Bytes piece(kPiece);
    // The size read so far is also the offset of the next piece.
    size = 0;
    hash = kFnvStart;
    for (;;) {
        uint32_t got = 0;
        if (xdfc_dir_read_at(dir.c_str(), name.c_str(), size, piece.data(), kPiece, &got, &ret_code) != 0)
            return false;
        hash = fnv1a(piece.data(), got, hash);
        size += got;
        // A piece that is not full ends the file. A file of 131072 bytes fills two pieces and
        // needs a third read, which gets 0 bytes.
        if (got < kPiece) return true;
    }
}

// The list's name is tested along with the files. exists() also answers true when the look itself
// fails, so a destination that cannot be examined is refused too.
int32_t refuse_used_dest(XVPD_STORE *store, const std::string &dest) {
    std::vector<std::string> names = backup_files();
    names.emplace_back(XVPD_BACKUP_LIST);
    for (const std::string &name : names)
        if (exists(dest, name))
            return fail(store, XVPD_STORE_E_REFUSED, dest + " already holds " + name + "; a backup never overwrites files");
    return XVPD_STORE_OK;
}

struct Copied {
    std::string name;
    uint64_t size = 0, hash = 0;
};

int32_t copy_files(XVPD_STORE *store, const std::string &dest, bool durable, std::vector<Copied> &copied) {
    Lock lock(store, Entry::Look);
    if (lock.result() != XVPD_STORE_OK) return lock.result();
    // A store whose records were all deleted holds its configuration and no
    // ubnvpd.dat: it is backed up without it.
    if (!exists(store->dir, name_of(XVPD_FILE_VPD)) && !exists(store->dir, name_of(XVPD_FILE_CONFIG)))
        return fail(store, XVPD_STORE_E_NO_STORE, store->dir + " holds no ubnvpd.dat: not a store (a repair of " +
                                                      store->dir + " (xvpd_store_repair) shows what is there)");
    int32_t ret_code = 0;
    for (const std::string &name : backup_files()) {
        if (!exists(store->dir, name)) continue;
        char temp[XDFC_DIR_TEMP_NAME];
        if (xdfc_dir_copy_temp(store->dir.c_str(), name.c_str(), dest.c_str(), name.c_str(), durable ? 1 : 0, temp,
                               &ret_code) != 0)
            return fail_io(store, "cannot copy " + name + " to " + dest, ret_code);
        if (xdfc_dir_rename(dest.c_str(), temp, name.c_str(), &ret_code) != 0) {
            xdfc_dir_remove(dest.c_str(), temp, &ret_code);
            return fail_io(store, "cannot rename over " + dest + "/" + name, ret_code);
        }
        Copied c{name};
        if (!hash_of(dest, name, c.size, c.hash, ret_code)) return fail_io(store, "cannot read " + dest + "/" + name, ret_code);
        copied.push_back(c);
    }
    if (durable && xdfc_dir_sync(dest.c_str(), &ret_code) != 0) return fail_io(store, "cannot sync " + dest, ret_code);
    return XVPD_STORE_OK;
}

// One line for each file: name, decimal size and hash, parted by blanks. read_list() splits at
// white space, so a file name must not contain any.
int32_t write_list(XVPD_STORE *store, const std::string &dest, const std::vector<Copied> &copied) {
    std::string list = std::string(kListHead) + "\n";
    for (const Copied &c : copied) list += c.name + " " + std::to_string(c.size) + " " + hash_text(c.hash) + "\n";
    int32_t ret_code = 0;
    if (xdfc_dir_replace(dest.c_str(), XVPD_BACKUP_LIST, list.data(), static_cast<uint32_t>(list.size()), &ret_code) != 0)
        return fail_io(store, "cannot write " + dest + "/" XVPD_BACKUP_LIST, ret_code);
    return XVPD_STORE_OK;
}

// ---- restore

struct Listed {
    uint64_t size = 0;
    // Kept as the text that stood in the list; verify() formats its own hash to compare.
    std::string hash;
};

struct Incoming {
    std::string name;
    Bytes bytes;
};

// One fault forbids the restore. The notes are the rule findings that do not make a file unusable,
// whatever their severity. A file with a fault can still be in files, so look at faults before
// using them.
struct Verdict {
    std::vector<Finding> faults, notes;
    std::vector<Incoming> files;
};

// The two -1 and the empty text say that the finding concerns the whole file, not a record or a
// field.
Finding fault(const std::string &file, const std::string &message) {
    return {XVPD_FINDING_UNREADABLE, file, -1, -1, "", message};
}

std::map<std::string, Listed> read_list(const std::string &src, Verdict &v) {
    std::map<std::string, Listed> listed;
    Bytes bytes;
    ReadResult read = read_whole(src, XVPD_BACKUP_LIST, bytes);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    // The head line must match exactly. An absent, unreadable or empty list ends here with an
    // empty map, so verify() then also reports the required files as not in the backup.
    if (read.state != Read::Ok || !std::getline(in, line) || line != kListHead) {
        v.faults.push_back(fault(XVPD_BACKUP_LIST, std::string("does not begin with the line ") + kListHead));
        return listed;
    }
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        Listed l;
        // An empty line fails here as well, since no name can be read from it; text after the hash
        // is ignored. Reading goes on, so that one run tells every bad line.
        if (!(fields >> name >> l.size >> l.hash) || !is_backup_file(name)) {
            v.faults.push_back(fault(XVPD_BACKUP_LIST, "a line that names no data file: " + line));
            continue;
        }
        // When a name is listed twice, the later line counts.
        listed[name] = l;
    }
    return listed;
}

// `force`: a file that the store's rules find unfit is put in place as it
// is, its findings told as notes; a file that check calls sound (a note
// such as an end-of-file mark) is put in place either way.
Verdict verify(const std::string &src, bool has_list, bool force) {
    Verdict v;
    std::map<std::string, Listed> listed = has_list ? read_list(src, v) : std::map<std::string, Listed>{};
    auto in_backup = [&](const std::string &name) { return has_list ? listed.count(name) > 0 : exists(src, name); };
    // The backup of a store of 0 records: its configuration, no ubnvpd.dat.
    const bool no_records = !in_backup(name_of(XVPD_FILE_VPD)) && in_backup(name_of(XVPD_FILE_CONFIG));
    for (const std::string &name : backup_files()) {
        bool wanted = in_backup(name);
        if (!wanted) {
            bool optional = name == name_of(XVPD_FILE_RESERVE) || is_history(name) ||
                            (no_records && name == name_of(XVPD_FILE_VPD));
            if (!optional) v.faults.push_back(fault(name, "not in the backup"));
            continue;
        }
        Incoming f{name, {}};
        ReadResult read = read_whole(src, name, f.bytes);
        if (read.state != Read::Ok) {
            v.faults.push_back(fault(name, "cannot be read: " + read.why));
            continue;
        }
        if (has_list && (f.bytes.size() != listed[name].size ||
                         hash_text(fnv1a(f.bytes.data(), f.bytes.size())) != listed[name].hash))
            v.faults.push_back(fault(name, "differs from the size or hash that " XVPD_BACKUP_LIST " lists"));
        if (!is_history(name))
            for (const Finding &p : problems_of(name, kind_of_name(name), f.bytes))
                (makes_unusable(p) && !is_note(p) && !force ? v.faults : v.notes).push_back(p);
        v.files.push_back(std::move(f));
    }
    return v;
}

// The backup's data files in place of the store's, as one set.  The
// store's change history stays: the restore is its newest group, and the
// backup's own history stays readable in the backup.
int32_t put_in_place(XVPD_STORE *store, const std::vector<Incoming> &files) {
    std::vector<NewFile> set;
    for (const Incoming &f : files) {
        if (is_history(f.name)) continue;
        for (int32_t id = 0; id < XVPD_FILE_COUNT; ++id)
            if (f.name == name_of(id)) set.push_back({id, f.bytes});
    }
    // From the backup of a store of 0 records, the store keeps no ubnvpd.dat.
    bool vpd_file = false;
    for (const Incoming &f : files) vpd_file = vpd_file || f.name == name_of(XVPD_FILE_VPD);
    if (!vpd_file) set.push_back({XVPD_FILE_VPD, {}, true});
    return change_files(store, XVPD_STORE_OP_RESTORE, set);
}

// Called once the restored files are in place, so a restore that fails earlier leaves these two
// files alone.
int32_t remove_rebuild_leftovers(XVPD_STORE *store) {
    int32_t ret_code = 0;
    for (int32_t id : {XVPD_FILE_INTENT, XVPD_FILE_TEMP})
        if (xdfc_dir_remove(store->dir.c_str(), name_of(id), &ret_code) != 0)
            return fail_io(store, std::string("cannot remove ") + name_of(id), ret_code);
    return XVPD_STORE_OK;
}

// False means that the callback asked to stop. The name it receives points into the caller's
// string and must be copied to be kept.
bool tell_file(XVPD_STORE_FILE_FN each, void *context, const std::string &name, uint64_t size, uint64_t hash) {
    if (each == nullptr) return true;
    XVPD_STORE_FILE file{name.c_str(), size, hash, XVPD_RULES_VPD, 1, 0, 0};
    FileKind kind = kind_of_name(name);
    file.rules = kind == FileKind::Config ? XVPD_RULES_CONFIG : kind == FileKind::Profile ? XVPD_RULES_PROFILE
                                                                                          : XVPD_RULES_VPD;
    // Has to come before the record count: the history passes as VPD up to here and would be given
    // a number of records.
    if (is_history(name)) file.rules = XVPD_RULES_HISTORY;
    if (file.rules == XVPD_RULES_VPD) file.records = static_cast<uint32_t>(size / sizeof(XVPD_VPD_RECORD));
    return each(&file, context) == 0;
}

}  // namespace
}  // namespace xvpd::store

using namespace xvpd::store;

extern "C" XVPD_API int32_t xvpd_store_backup(XVPD_STORE *store, const char *dest, uint32_t flags,
                                              XVPD_STORE_FILE_FN each, void *context) {
    if (store == nullptr || dest == nullptr || *dest == '\0' || (flags & ~uint32_t{XVPD_BACKUP_SCRATCH}) != 0)
        return XVPD_STORE_E_ARG;
    try {
        int32_t ret_code = 0;
        if (xdfc_dir_make(dest, &ret_code) != 0) return fail_io(store, std::string("cannot make ") + dest, ret_code);
        int32_t rc = refuse_used_dest(store, dest);
        if (rc != XVPD_STORE_OK) return rc;
        // A scratch backup gets no directory sync and no list, so restoring it takes
        // XVPD_RESTORE_FORCE.
        bool durable = (flags & XVPD_BACKUP_SCRATCH) == 0;
        std::vector<Copied> copied;
        rc = copy_files(store, dest, durable, copied);
        if (rc != XVPD_STORE_OK) return rc;
        if (durable && (rc = write_list(store, dest, copied)) != XVPD_STORE_OK) return rc;
        // The backup is complete by now: a callback that stops changes the result, not the files.
        for (const Copied &c : copied)
            if (!tell_file(each, context, c.name, c.size, c.hash))
                return fail(store, XVPD_STORE_E_STOPPED, "stopped by the caller");
        return succeed(store);
    } catch (const std::bad_alloc &) {
        return fail(store, XVPD_STORE_E_MEMORY, "no memory");
    }
}

extern "C" XVPD_API int32_t xvpd_store_restore(XVPD_STORE *store, const char *src, uint32_t flags,
                                               XVPD_STORE_FILE_FN each, XVPD_STORE_FINDING_FN faults,
                                               void *context, int32_t *intent_removed) {
    if (store == nullptr || src == nullptr || *src == '\0' ||
        (flags & ~uint32_t{XVPD_RESTORE_DRY_RUN | XVPD_RESTORE_FORCE}) != 0)
        return XVPD_STORE_E_ARG;
    try {
        bool has_list = exists(src, XVPD_BACKUP_LIST);
        const bool force = (flags & XVPD_RESTORE_FORCE) != 0;
        Verdict v = verify(src, has_list, force);
        if (!has_list && (flags & XVPD_RESTORE_FORCE) == 0)
            v.faults.insert(v.faults.begin(), fault(XVPD_BACKUP_LIST, "not there, so this is no backup made by " XVPD_WORDS_BACKUP ""));
        bool stopped = false;
        for (const Finding &f : v.faults) stopped = stopped || !tell(f, faults, context);
        if (!v.faults.empty())
            return fail(store, XVPD_STORE_E_REFUSED, std::string(src) + " is not a sound backup; nothing was restored");
        int32_t rc = XVPD_STORE_OK;
        if (intent_removed != nullptr) *intent_removed = 0;
        if ((flags & XVPD_RESTORE_DRY_RUN) == 0) {
            Lock lock(store);
            if (lock.result() != XVPD_STORE_OK) return lock.result();
            start_looks();
            verify(src, has_list, force);  // again under the lock: a look that fails stops it
            rc = failed_look(store);
            if (rc == XVPD_STORE_OK) rc = put_in_place(store, v.files);
            if (rc == XVPD_STORE_OK && intent_removed != nullptr) *intent_removed = read_intent(store->dir).present;
            if (rc == XVPD_STORE_OK) rc = remove_rebuild_leftovers(store);
        }
        if (rc != XVPD_STORE_OK) return rc;
        // The files put in place (or, on a dry run, to be): the backup's
        // history stays in the backup.
        for (const Incoming &f : v.files)
            if (!is_history(f.name))
                stopped = stopped ||
                          !tell_file(each, context, f.name, f.bytes.size(), fnv1a(f.bytes.data(), f.bytes.size()));
        for (const Finding &f : v.notes) stopped = stopped || !tell(f, faults, context);
        return stopped ? fail(store, XVPD_STORE_E_STOPPED, "stopped by the caller") : succeed(store);
    } catch (const std::bad_alloc &) {
        return fail(store, XVPD_STORE_E_MEMORY, "no memory");
    }
}
