// Import: a new store holding exactly the records given, or the records
// merged by location into an existing store, under the lock.
#include <algorithm>
#include <cstring>
#include <map>

#include "store_change.h"
#include "store_internal.h"
#include "vpd/vpd_record.h"
#include "xdfc_dir.h"

namespace xvpd::store {
namespace {

// Reads a fixed-width field that may fill its whole width without a NUL. The text ends at the
// first NUL or at width, so nothing past the field is read and bytes after the NUL are dropped.
std::string text_of(const char *field, std::size_t width) {
    const void *nul = std::memchr(field, 0, width);
    return std::string(field, nul == nullptr ? width : static_cast<std::size_t>(static_cast<const char *>(nul) - field));
}

// The key merge_records() pairs records by. Case is folded, so "u1-p1" in an import meets "U1-P1"
// in the file; the key is used for comparing and the stored bytes keep their own case.
std::string location_key(const XVPD_VPD_RECORD &r) {
    std::string key = text_of(r.fru_loc, sizeof r.fru_loc);
    // Folds a to z by hand, so the key does not depend on the process locale.
    for (char &c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return key;
}

// A location an alter can store as it is: not empty, ended within its
// field, without a blank (an alter cuts the location at its first blank) or
// a control byte.
const char *location_fault(const XVPD_VPD_RECORD &r) {
    // Must come before text_of(), which would accept a full field without a NUL as a 26-byte text
    // and hide the fault.
    if (std::memchr(r.fru_loc, 0, sizeof r.fru_loc) == nullptr) return "the location holds no NUL within its 26 bytes";
    std::string loc = text_of(r.fru_loc, sizeof r.fru_loc);
    if (loc.empty()) return "the location is empty";
    for (char c : loc) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
        // below 0x20; as unsigned they are accepted.
        auto b = static_cast<unsigned char>(c);
        if (b == ' ') return "the location holds a blank";
        if (b < 0x20 || b == 0x7F) return "the location holds a control byte";
    }
    return nullptr;
}

bool refuse_half_store(XVPD_STORE *store, int32_t &rc) {
    for (int32_t id = 0; id < XVPD_FILE_COUNT; ++id) {
        if (id == XVPD_FILE_VPD || id == XVPD_FILE_NEW_IMAGE || id == XVPD_FILE_HISTORY || !exists(store->dir, name_of(id))) continue;
        rc = fail(store, XVPD_STORE_E_NO_STORE,
                  store->dir + " holds " + name_of(id) +
                      " but no ubnvpd.dat: neither a store to merge into nor a place for a new one (" XVPD_WORDS_REPAIR
                      " or " XVPD_WORDS_RESTORE " mend a store)");
        return true;
    }
    return false;
}

// A length of 0 in the import stands for the full size of a configuration file, so a caller with a
// whole file need not give it. profile_length() follows the same rule.
std::size_t config_length(const XVPD_STORE_IMPORT &in) {
    return in.config_length != 0 ? in.config_length : XVPD_CONFIG_FILE_BYTES;
}

std::size_t profile_length(const XVPD_STORE_IMPORT &in) {
    return in.profile_length != 0 ? in.profile_length : XVPD_PROFILE_FILE_BYTES;
}

// Builds the image of a new VPD file: the records back to back, then the trailing bytes exactly as
// given. The product is taken in 64 bits so that it cannot wrap.
Bytes joined(const XVPD_STORE_IMPORT &in) {
    Bytes out(uint64_t{in.count} * kVpdRecordSize + in.trailing_length);
    // With a count or length of 0 the pointer may be null, which memcpy must not be given even for
    // no bytes.
    if (in.count != 0) std::memcpy(out.data(), in.records, uint64_t{in.count} * kVpdRecordSize);
    if (in.trailing_length != 0) std::memcpy(out.data() + uint64_t{in.count} * kVpdRecordSize, in.trailing, in.trailing_length);
    return out;
}

Bytes bytes_of(const uint8_t *bytes, std::size_t length) { return Bytes(bytes, bytes + length); }

int32_t create_store(XVPD_STORE *store, const XVPD_STORE_IMPORT &in, bool dry_run, XVPD_STORE_IMPORTED &out) {
    out.created = 1;
    out.added = in.count;
    out.config = in.config != nullptr ? XVPD_IMPORT_ADDED : XVPD_IMPORT_ABSENT;
    out.profile = in.profile != nullptr ? XVPD_IMPORT_ADDED : XVPD_IMPORT_ABSENT;
    if (dry_run) return XVPD_STORE_OK;
    if (int32_t looked = failed_look(store); looked != XVPD_STORE_OK) return looked;
    Bytes vpd = joined(in);
    // One set: the store is there whole, or not at all.
    std::vector<NewFile> files;
    if (in.config != nullptr) files.push_back({XVPD_FILE_CONFIG, bytes_of(in.config, config_length(in))});
    if (in.profile != nullptr) files.push_back({XVPD_FILE_PROFILE, bytes_of(in.profile, profile_length(in))});
    files.push_back({XVPD_FILE_RESERVE, vpd});
    files.push_back({XVPD_FILE_VPD, std::move(vpd)});
    return change_files(store, XVPD_STORE_OP_IMPORT, files);
}

// Pairs records by location and by turn among equals. If the file holds "U1" at indexes 3 and 7
// and the import has three "U1" records, the first is compared with 3, the second with 7 and the
// third is appended. Records the import does not name stay as they are. Works in memory;
// merge_store() decides about writing.
void merge_records(Bytes &file, const XVPD_STORE_IMPORT &in, XVPD_STORE_IMPORTED &out) {
    std::map<std::string, std::vector<std::size_t>> at;  // location -> records not marked deleted
    for (std::size_t i = 0; (i + 1) * kVpdRecordSize <= file.size(); ++i) {
        const auto *rec = reinterpret_cast<const XVPD_VPD_RECORD *>(file.data() + i * kVpdRecordSize);
        // Keeps indexes and not pointers, because the insert below may move the buffer.
        if (xvpd_store_record_deleted(rec) == 0) at[location_key(*rec)].push_back(i);
    }
    std::map<std::string, std::size_t> seen;
    for (uint32_t k = 0; k < in.count; ++k) {
        const XVPD_VPD_RECORD &r = in.records[k];
        // A deleted record in the import is skipped and counted; it does not delete its
        // counterpart in the file.
        if (xvpd_store_record_deleted(&r) != 0) {
            ++out.skipped_deleted;
            continue;
        }
        std::string key = location_key(r);
        // Gives 0 for the first import record of a location, 1 for the second, and so on. Appended
        // records are not entered in `at`, so later ones cannot overwrite them.
        std::size_t nth = seen[key]++;
        const std::vector<std::size_t> &list = at[key];
        const auto *bytes = reinterpret_cast<const uint8_t *>(&r);
        if (nth >= list.size()) {
            file.insert(file.end(), bytes, bytes + kVpdRecordSize);
            ++out.added;
            continue;
        }
        uint8_t *pos = file.data() + list[nth] * kVpdRecordSize;
        if (std::memcmp(pos, bytes, kVpdRecordSize) == 0) {
            ++out.unchanged;
            continue;
        }
        std::memcpy(pos, bytes, kVpdRecordSize);
        ++out.changed;
    }
}

// The configuration or profile, to be replaced when the import's differs.
void merge_single(XVPD_STORE *store, int32_t id, const uint8_t *given, std::size_t length, int32_t &state,
                  std::vector<NewFile> &files) {
    if (given == nullptr) return;
    Bytes now;
    bool present = read_whole(store->dir, name_of(id), now).state == Read::Ok;
    if (present && now.size() == length && std::memcmp(now.data(), given, length) == 0) {
        state = XVPD_IMPORT_UNCHANGED;
        return;
    }
    state = present ? XVPD_IMPORT_CHANGED : XVPD_IMPORT_ADDED;
    files.push_back({id, bytes_of(given, length)});
}

int32_t merge_store(XVPD_STORE *store, const XVPD_STORE_IMPORT &in, bool dry_run, XVPD_STORE_IMPORTED &out) {
    if (read_intent(store->dir).present)
        return fail(store, XVPD_STORE_E_REFUSED,
                    "ubnvpdj.dat, the intent record of a rebuild, is present: run " XVPD_WORDS_REPAIR " first");
    for (uint32_t k = 0; k < in.count; ++k)
        if (xvpd_store_record_deleted(&in.records[k]) == 0)
            if (const char *why = location_fault(in.records[k])) {
                out.bad_record = k;
                return fail(store, XVPD_STORE_E_REFUSED, "record " + std::to_string(k) + ": " + why);
            }
    Bytes file;
    ReadResult read = read_whole(store->dir, name_of(XVPD_FILE_VPD), file);
    if (read.state != Read::Ok) return fail(store, XVPD_STORE_E_IO, "cannot read ubnvpd.dat: " + read.why);
    if (file.size() % kVpdRecordSize != 0)
        return fail(store, XVPD_STORE_E_REFUSED, "ubnvpd.dat holds a partial record: run " XVPD_WORDS_REPAIR " first");
    Bytes before = file;
    merge_records(file, in, out);
    if (file.size() / kVpdRecordSize > kMaxVpdRecords)
        return fail(store, XVPD_STORE_E_REFUSED,
                    "ubnvpd.dat would hold " + std::to_string(file.size() / kVpdRecordSize) +
                        " records; a VPD file holds at most 65535; nothing was imported");
    out.trailing_ignored = in.trailing_length != 0 ? 1 : 0;
    if (int32_t looked = failed_look(store); looked != XVPD_STORE_OK) return looked;
    std::vector<NewFile> files;
    merge_single(store, XVPD_FILE_CONFIG, in.config, config_length(in), out.config, files);
    merge_single(store, XVPD_FILE_PROFILE, in.profile, profile_length(in), out.profile, files);
    if (file != before) files.push_back({XVPD_FILE_VPD, std::move(file)});
    return dry_run ? XVPD_STORE_OK : change_files(store, XVPD_STORE_OP_IMPORT, files);
}

}  // namespace
}  // namespace xvpd::store

using namespace xvpd::store;

extern "C" XVPD_API int32_t xvpd_store_import(XVPD_STORE *store, const XVPD_STORE_IMPORT *import, uint32_t flags,
                                              XVPD_STORE_IMPORTED *imported) {
    // A null array is accepted only with a count of 0, which joined() relies on. Unknown flag bits
    // are refused.
    if (store == nullptr || import == nullptr || (import->count != 0 && import->records == nullptr) ||
        (import->trailing_length != 0 && import->trailing == nullptr) ||
        (flags & ~uint32_t{XVPD_IMPORT_DRY_RUN}) != 0)
        return XVPD_STORE_E_ARG;
    XVPD_STORE_IMPORTED out{};
    out.bad_record = -1;
    int32_t rc = XVPD_STORE_OK;
    try {
        if (import->count > kMaxVpdRecords) {
            rc = fail(store, XVPD_STORE_E_REFUSED, "the import holds more than 65535 records");
        } else {
            int32_t ret_code = 0;
            if (xdfc_dir_make(store->dir.c_str(), &ret_code) != 0) {
                rc = fail_io(store, "cannot make " + store->dir, ret_code);
            } else {
                // Held to the end of this block, so the choice between merge and create, the reads
                // and the writes all happen under one hold.
                Lock lock(store);
                // Forgets earlier failures of this thread; must come before the exists() below,
                // whose failure has to count.
                start_looks();
                bool dry_run = (flags & XVPD_IMPORT_DRY_RUN) != 0;
                if (lock.result() != XVPD_STORE_OK) rc = lock.result();
                else if (exists(store->dir, name_of(XVPD_FILE_VPD))) rc = merge_store(store, *import, dry_run, out);
                else if (!refuse_half_store(store, rc)) rc = create_store(store, *import, dry_run, out);
            }
        }
    } catch (const std::bad_alloc &) {
        rc = fail(store, XVPD_STORE_E_MEMORY, "no memory");
    }
    // Filled on failure too, because bad_record matters just then; it is -1 when no record is at
    // fault.
    if (imported != nullptr) *imported = out;
    return rc == XVPD_STORE_OK ? succeed(store) : rc;
}
