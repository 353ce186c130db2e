// The records of a VPD file read one by one, whole small files read, and the
// reserve copy refreshed from a sound "ubnvpd.dat".
#include <cerrno>
#include <cstring>

#include "store_change.h"
#include "store_internal.h"
#include "vpd/vpd_record.h"
#include "xdfc_dir.h"

namespace xvpd::store {
namespace {

// Records read at a time: the memory of a read whatever the file's size.
constexpr uint32_t kRecordsAtATime = 512;

}  // namespace
}  // namespace xvpd::store

using namespace xvpd::store;

// Reads the file in pieces of 512 records and numbers the records across pieces. The record
// pointer is good only during the callback, as the next read reuses the buffer. The tail is filled
// once the end is reached; after a stop or a failed read it stays zeroed.
extern "C" XVPD_API int32_t xvpd_store_each_record(const char *path, XVPD_STORE_RECORD_FN each, void *context,
                                                   XVPD_STORE_TAIL *tail) {
    if (path == nullptr || *path == '\0' || each == nullptr) return XVPD_STORE_E_ARG;
    try {
        std::string dir, name;
        split_path(path, dir, name);
        if (tail != nullptr) std::memset(tail, 0, sizeof *tail);
        Bytes piece(kRecordsAtATime * kVpdRecordSize);
        uint64_t at = 0;
        uint32_t index = 0;
        for (;;) {
            uint32_t got = 0;
            int32_t ret_code = 0;
            if (xdfc_dir_read_at(dir.c_str(), name.c_str(), at, piece.data(), static_cast<uint32_t>(piece.size()),
                                 &got, &ret_code) != 0)
                return XVPD_STORE_E_IO;
            // A remainder can occur only in a short piece, because the buffer is a multiple of the
            // record size.
            uint32_t whole = got / kVpdRecordSize;
            for (uint32_t i = 0; i < whole; ++i, ++index)
                if (each(index, reinterpret_cast<const XVPD_VPD_RECORD *>(piece.data() + i * kVpdRecordSize),
                         context) != 0)
                    return XVPD_STORE_E_STOPPED;
            at += uint64_t{whole} * kVpdRecordSize;
            // A full piece may have more behind it. A file of exactly 512 records takes a second
            // read that gets 0 bytes and ends with an empty tail; one of 1030 records and 10 bytes
            // takes three reads and ends with a tail of 10 bytes.
            if (got == piece.size()) continue;
            if (tail != nullptr) {
                tail->offset = at;
                // Less than one record, since the whole records were taken off.
                tail->length = got - whole * static_cast<uint32_t>(kVpdRecordSize);
                std::memcpy(tail->bytes, piece.data() + whole * kVpdRecordSize, tail->length);
            }
            return XVPD_STORE_OK;
        }
    } catch (const std::bad_alloc &) {
        return XVPD_STORE_E_MEMORY;
    }
}

// Reads the whole file or refuses: one larger than capacity gives XVPD_STORE_E_REFUSED with
// *length 0 and the buffer untouched. A null buffer with capacity 0 is accepted and suits an empty
// file.
extern "C" XVPD_API int32_t xvpd_store_read_file(const char *path, void *buffer, uint32_t capacity,
                                                 uint32_t *length) {
    if (path == nullptr || *path == '\0' || length == nullptr || (buffer == nullptr && capacity != 0))
        return XVPD_STORE_E_ARG;
    std::string dir, name;
    split_path(path, dir, name);
    uint64_t size = 0;
    int32_t ret_code = 0;
    *length = 0;
    if (xdfc_dir_size(dir.c_str(), name.c_str(), &size, &ret_code) != 0) return XVPD_STORE_E_IO;
    // Also makes the cast below lossless, as capacity has 32 bits.
    if (size > capacity) return XVPD_STORE_E_REFUSED;
    if (xdfc_dir_read_at(dir.c_str(), name.c_str(), 0, buffer, static_cast<uint32_t>(size), length, &ret_code) != 0)
        return XVPD_STORE_E_IO;
    return XVPD_STORE_OK;
}

// Gives 0 for a null handle and when memory runs out, so 0 does not prove that no rebuild was
// interrupted.
extern "C" XVPD_API int32_t xvpd_store_rebuild_interrupted(XVPD_STORE *store) {
    if (store == nullptr) return 0;
    try {
        return interrupted_rebuild(store->dir) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

extern "C" XVPD_API int32_t xvpd_store_refresh_reserve(XVPD_STORE *store, int32_t *changed, uint32_t *records) {
    if (store == nullptr) return XVPD_STORE_E_ARG;
    try {
        Lock lock(store);
        if (lock.result() != XVPD_STORE_OK) return lock.result();
        start_looks();
        if (interrupted_rebuild(store->dir) && failed_look(store) == XVPD_STORE_OK)
            return fail(store, XVPD_STORE_E_REFUSED,
                        "ubnvpdj.dat records an interrupted rebuild: run " XVPD_WORDS_REPAIR " first");
        const std::string live_name = name_of(XVPD_FILE_VPD), reserve_name = name_of(XVPD_FILE_RESERVE);
        Bytes live, reserve;
        ReadResult read = read_whole(store->dir, live_name, live);
        if (read.state == Read::Absent)
            return fail(store, XVPD_STORE_E_NO_STORE, "cannot read ubnvpd.dat: " + read.why, ENOENT);
        if (read.state != Read::Ok) return fail(store, XVPD_STORE_E_IO, "cannot read ubnvpd.dat: " + read.why);
        for (const Finding &f : problems_of(live_name, FileKind::Vpd, live))
            if (makes_unusable(f))
                return fail(store, XVPD_STORE_E_REFUSED,
                            live_name + ": " + (f.offset >= 0 ? "offset " + std::to_string(f.offset) + ": " : "") +
                                f.message + "; the reserve copy is left as it was (" XVPD_WORDS_REPAIR " first)");
        bool same = read_whole(store->dir, reserve_name, reserve).state == Read::Ok && reserve == live;
        if (int32_t looked = failed_look(store); looked != XVPD_STORE_OK) return looked;
        if (!same) {
            int32_t rc = change_files(store, XVPD_STORE_OP_PUT_FILE, {{XVPD_FILE_RESERVE, live}});
            if (rc != XVPD_STORE_OK) return rc;
        }
        if (changed != nullptr) *changed = same ? 0 : 1;
        if (records != nullptr) *records = static_cast<uint32_t>(live.size() / kVpdRecordSize);
        return succeed(store);
    } catch (const std::bad_alloc &) {
        return fail(store, XVPD_STORE_E_MEMORY, "no memory");
    }
}

extern "C" XVPD_API int32_t xvpd_store_put_file(XVPD_STORE *store, int32_t id, const void *bytes, uint32_t length,
                                                uint32_t flags) {
    if (store == nullptr || xvpd_store_file_role(id) != XVPD_ROLE_DATA || (bytes == nullptr && length != 0) ||
        (flags & ~uint32_t{XVPD_PUT_NEW}) != 0)
        return XVPD_STORE_E_ARG;
    try {
        Lock lock(store);
        if (lock.result() != XVPD_STORE_OK) return lock.result();
        const std::string name = name_of(id);
        start_looks();
        if ((flags & XVPD_PUT_NEW) != 0) {
            if (exists(store->dir, name))
                return fail(store, XVPD_STORE_E_REFUSED, name + " appeared in " + store->dir + " meanwhile");
            for (int32_t work : {XVPD_FILE_INTENT, XVPD_FILE_TEMP})
                if (exists(store->dir, name_of(work)))
                    return fail(store, XVPD_STORE_E_REFUSED,
                                store->dir + " holds no " + name + " but " + name_of(work) +
                                    " of a rebuild that did not finish");
        }
        if (int32_t looked = failed_look(store); looked != XVPD_STORE_OK) return looked;
        const auto *from = static_cast<const uint8_t *>(bytes);
        int32_t rc = change_files(store, XVPD_STORE_OP_PUT_FILE, {{id, Bytes(from, from + length)}});
        return rc != XVPD_STORE_OK ? rc : succeed(store);
    } catch (const std::bad_alloc &) {
        return fail(store, XVPD_STORE_E_MEMORY, "no memory");
    }
}
