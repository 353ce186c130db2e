// The one way a store operation changes the store's data files.
#include "store_change.h"

#include <algorithm>
#include <cstring>

#include "frame/file_set.h"
#include "history/journal.h"
#include "vpd/vpd_record.h"

namespace xvpd::store {
namespace {

const uint8_t *record_in(const Bytes &file, std::size_t i) {
    return (i + 1) * kVpdRecordSize <= file.size() ? file.data() + i * kVpdRecordSize : nullptr;
}

// The entry of the record at index `i`, before and after (either may be
// null).
void add_vpd_entry(int32_t command, const char *file, const uint8_t *old, const uint8_t *now, std::size_t i) {
    const char *location = reinterpret_cast<const char *>(now != nullptr ? now : old);
    history::add(history::record_change(XVPD_HISTORY_RECORD, command, file, location, sizeof(VpdRecord::fru_loc), old,
                                        now, static_cast<uint16_t>(kVpdRecordSize), static_cast<int32_t>(i)));
}

// The entries of a VPD file replaced whole, position by position: a record
// changed in place, then the records new past the old end in order, or the
// records gone past the new end from the last one back, so that each entry,
// applied in order to the file before, gives the file after, and undone in
// the reverse order gives it back.
void add_vpd_entries(int32_t command, const char *file, const Bytes &before, const Bytes &after) {
    const std::size_t old_count = before.size() / kVpdRecordSize, new_count = after.size() / kVpdRecordSize;
    for (std::size_t i = 0; i < std::min(old_count, new_count); ++i)
        if (std::memcmp(record_in(before, i), record_in(after, i), kVpdRecordSize) != 0)
            add_vpd_entry(command, file, record_in(before, i), record_in(after, i), i);
    for (std::size_t i = old_count; i < new_count; ++i) add_vpd_entry(command, file, nullptr, record_in(after, i), i);
    for (std::size_t i = old_count; i-- > new_count;) add_vpd_entry(command, file, record_in(before, i), nullptr, i);
}

// The entry of the configuration or the profile replaced whole.
void add_whole_entry(int32_t command, int32_t id, const Bytes &before, bool had_before, const Bytes &after) {
    const uint8_t kind = id == XVPD_FILE_CONFIG ? XVPD_HISTORY_CONFIG : XVPD_HISTORY_PROFILE;
    history::Change c;
    c.kind = kind;
    c.command = command;
    c.file = name_of(id);
    c.before = had_before ? before.data() : nullptr;
    c.before_length = had_before ? static_cast<uint16_t>(std::min<std::size_t>(before.size(), XVPD_HISTORY_RECORD_BYTES)) : 0;
    c.after = after.data();
    c.after_length = static_cast<uint16_t>(std::min<std::size_t>(after.size(), XVPD_HISTORY_RECORD_BYTES));
    history::add(c);
}

struct Old {
    Bytes bytes;
    bool present = false;
};

// The group of the set's entries; its probe is the whole new contents of
// the first file that changes, which the set makes new together with the
// rest or not at all.
void record_set(int32_t command, const std::vector<NewFile> &files, const std::vector<Old> &old) {
    history::begin_group();
    const NewFile *probe_file = nullptr;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const NewFile &f = files[i];
        if (f.removed ? !old[i].present : old[i].present && old[i].bytes == f.bytes) continue;
        if (probe_file == nullptr && !f.removed) probe_file = &f;
        if (f.id == XVPD_FILE_VPD) add_vpd_entries(command, name_of(f.id), old[i].bytes, f.bytes);
        else if (f.id == XVPD_FILE_CONFIG || f.id == XVPD_FILE_PROFILE)
            add_whole_entry(command, f.id, old[i].bytes, old[i].present, f.bytes);
    }
    if (probe_file == nullptr) probe_file = &files.front();  // a removal alone: told by the file's absence
    history::end_group(history::probe_of(name_of(probe_file->id), probe_file->bytes.size(), 0,
                                         probe_file->bytes.data(), probe_file->bytes.size()));
}

}  // namespace

int32_t change_files(XVPD_STORE *store, int32_t command, const std::vector<NewFile> &files) {
    if (files.empty()) return XVPD_STORE_OK;
    if (history::recording()) {
        std::vector<Old> old(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            ReadResult r = read_whole(store->dir, name_of(files[i].id), old[i].bytes);
            if (r.state == Read::Failed) return fail_io(store, "cannot read " + std::string(name_of(files[i].id)), r.ret_code);
            old[i].present = r.state == Read::Ok;
        }
        record_set(command, files, old);
    }
    std::vector<fileset::File> set;
    for (const NewFile &f : files) set.push_back({name_of(f.id), f.bytes.data(), f.bytes.size(), f.removed});
    fileset::Result r = fileset::replace(store->dir, set);
    // A set that failed once committed is finished at once (the next entry
    // into the store would finish it otherwise): it is the new store.
    if (!r.ok && r.committed && fileset::finish_interrupted_set().state != fileset::Finished::Failed) r.ok = true;
    history::group_done(r.ok);
    if (!r.ok) return fail_io(store, r.what, r.ret_code);
    return XVPD_STORE_OK;
}

}  // namespace xvpd::store
