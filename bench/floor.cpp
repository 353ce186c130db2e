/*
 * Does each command's job with plain system calls, as the yardstick for the timings. Nearly all of
 * it goes through with_vpd_image(), which loads the VPD file into one kept buffer and passes it to
 * a callback that searches, counts, writes or rewrites. Lookups and counts return -1 on an input
 * or output failure, the others false. The traced floor repeats the lookup and then writes lines
 * gathered earlier by trace_texts().
 */
#include "floor.h"

#include <fcntl.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "posix_file.h"

namespace bench {

namespace {

using ImageUse = std::function<bool(PosixFile &file, uint8_t *image, std::size_t length)>;

// The floors read into memory that the process keeps, so that they pay for
// no fresh pages: the cost left is that of the reading itself.
AlignedBuffer &image_buffer() {
    // One buffer serves all floors: an image is valid only until the next read, and calls must not
    // be nested or run in parallel.
    static AlignedBuffer buffer;
    return buffer;
}

// Opens the VPD file, reads it whole into the aligned buffer, hands the
// image to `use` with the file still open, and closes the file.
bool with_vpd_image(const Store &store, int flags, const ImageUse &use) {
    PosixFile file(store.path(kVpdFile), flags);
    off_t size = file.ok() ? file.size() : -1;
    if (size < 0) return false;
    auto length = static_cast<std::size_t>(size);
    uint8_t *image = image_buffer().reserve(length);
    // The order matters: use sees the image only after a complete read, and a failed close fails
    // the whole floor even if use succeeded.
    return image != nullptr && file.read_all(image, length) && use(file, image, length) && file.close();
}

const XVPD_VPD_RECORD *records(const uint8_t *image) { return reinterpret_cast<const XVPD_VPD_RECORD *>(image); }

bool same_text_nocase(const char *field, std::size_t width, const std::string &key) {
    // Comparing size() + 1 characters includes the terminator, so the key "C1" does not match a
    // field "C12". The size test keeps the comparison inside the field; a key as long as the field
    // never matches.
    return key.size() < width && strncasecmp(field, key.c_str(), key.size() + 1) == 0;
}

long find_location(const uint8_t *image, std::size_t length, const std::string &location) {
    const XVPD_VPD_RECORD *rec = records(image);
    // The division drops an incomplete record at the end of the file.
    for (std::size_t i = 0; i < length / kRecordSize; ++i) {
        if (same_text_nocase(rec[i].fru_loc, sizeof rec[i].fru_loc, location)) return static_cast<long>(i);
    }
    return -1;
}

// With syncing off there is nothing to do, and that counts as success.
bool sync_if_on(const Store &store, PosixFile &file) { return !store.sync() || file.sync_data(); }

}  // namespace

long floor_find_location(const Store &store, const std::string &location) {
    long found = -1;
    bool ok = with_vpd_image(store, O_RDONLY, [&](PosixFile &, uint8_t *image, std::size_t length) {
        found = find_location(image, length, location);
        // A miss is not a failure of the read, so the callback returns true and found stays -1.
        return true;
    });
    return ok ? found : -1;
}

long floor_count_all(const Store &store) {
    long count = 0;
    bool ok = with_vpd_image(store, O_RDONLY, [&](PosixFile &, uint8_t *image, std::size_t length) {
        const XVPD_VPD_RECORD *rec = records(image);
        for (std::size_t i = 0; i < length / kRecordSize; ++i) count += rec[i].fru_loc[0] != '\0';
        return true;
    });
    return ok ? count : -1;
}

long floor_count_ccin(const Store &store, const char *ccin) {
    long count = 0;
    const std::string key = ccin;
    bool ok = with_vpd_image(store, O_RDONLY, [&](PosixFile &, uint8_t *image, std::size_t length) {
        const XVPD_VPD_RECORD *rec = records(image);
        for (std::size_t i = 0; i < length / kRecordSize; ++i)
            count += same_text_nocase(rec[i].ccin, sizeof rec[i].ccin, key);
        return true;
    });
    return ok ? count : -1;
}

bool floor_read_record(const Store &store, const char *name, std::size_t length) {
    PosixFile file(store.path(name), O_RDONLY);
    uint8_t record[1024];
    // The length is checked before the read, so the buffer cannot overflow.
    return file.ok() && length <= sizeof record && file.read_all(record, length) && file.close();
}

bool floor_write_in_place(const Store &store, const XVPD_VPD_RECORD &record) {
    return with_vpd_image(store, O_RDWR, [&](PosixFile &file, uint8_t *image, std::size_t length) {
        // The location becomes a std::string here, so the record's field must be zero-terminated.
        long at = find_location(image, length, record.fru_loc);
        // The index is widened before the multiplication: record 65534 starts at 65534 * 129 =
        // 8453886.
        return at >= 0 && file.write_at(&record, kRecordSize, static_cast<off_t>(at) * kRecordSize) &&
               sync_if_on(store, file);
    });
}

bool floor_append(const Store &store, const XVPD_VPD_RECORD &record) {
    return with_vpd_image(store, O_RDWR, [&](PosixFile &file, uint8_t *image, std::size_t length) {
        return find_location(image, length, record.fru_loc) < 0 &&
               file.write_at(&record, kRecordSize, static_cast<off_t>(length)) && sync_if_on(store, file);
    });
}

bool floor_rewrite(const Store &store, const ImageChange &change) {
    const std::string temp = store.path("floor.tmp");
    bool ok = with_vpd_image(store, O_RDONLY, [&](PosixFile &, uint8_t *image, std::size_t length) {
        std::size_t new_length = change(image, length);
        PosixFile out(temp, O_WRONLY | O_CREAT | O_TRUNC);
        // Data is synced before the close and thus before the rename, so the file's name never
        // moves to contents not yet synced.
        return out.ok() && out.write_all(image, new_length) && sync_if_on(store, out) && out.close();
    });
    // The temporary file lies in the store directory, so the rename stays within one file system
    // and replaces the old file in one step.
    ok = ok && std::rename(temp.c_str(), store.path(kVpdFile).c_str()) == 0;
    return ok && (!store.sync() || sync_directory(store.path(".")));
}

std::vector<std::string> trace_texts(const std::string &trace_file) {
    std::vector<std::string> texts;
    // The ".1" file is read first, so its lines come before those of the current file; one that
    // cannot be opened adds none.
    for (const std::string &name : {trace_file + ".1", trace_file}) {
        std::ifstream in(name);
        std::string line;
        while (std::getline(in, line)) {
            std::size_t stamp_end = line.find("] ");
            // Cuts after the first "] ": "... [42] text" leaves "text". A line without that mark
            // is kept whole.
            texts.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
        }
    }
    return texts;
}

namespace {

// "YYYY-MM-DD hh:mm:ss.uuuuuu [<pid>] ", the calendar part made once a second.
class Stamper {
public:
    std::size_t stamp(char *out, std::size_t room) {
        timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        // second_ starts at -1, so the first call fills in the calendar text; lines within the
        // same second reuse it.
        if (now.tv_sec != second_) {
            second_ = now.tv_sec;
            tm local {};
            localtime_r(&now.tv_sec, &local);
            strftime(calendar_, sizeof calendar_, "%Y-%m-%d %H:%M:%S", &local);
        }
        int n = std::snprintf(out, room, "%s.%06ld [%ld] ", calendar_, now.tv_nsec / 1000L, pid_);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    time_t second_ = -1;
    char calendar_[32] = {};
    long pid_ = static_cast<long>(getpid());
};

}  // namespace

bool floor_traced_find(const Store &store, const std::string &location, const std::vector<std::string> &texts,
                       int trace_fd) {
    if (floor_find_location(store, location) < 0) return false;
    constexpr std::size_t kStampRoom = 64;
    std::size_t room = 0;
    // The 64 spare bytes per line hold the stamp, about 37 characters with a seven-digit process
    // number, and the newline.
    for (const std::string &t : texts) room += t.size() + kStampRoom;
    static AlignedBuffer buffer;  // kept, like the image buffer
    char *lines = reinterpret_cast<char *>(buffer.reserve(room));
    if (lines == nullptr) return false;
    std::size_t at = 0;
    Stamper stamper;
    for (const std::string &t : texts) {
        // The copy that follows starts on the stamp's terminating zero, so none ends up between
        // stamp and text.
        at += stamper.stamp(lines + at, kStampRoom);
        std::memcpy(lines + at, t.data(), t.size());
        at += t.size();
        lines[at++] = '\n';
    }
    // A short write counts as failure, since the floor stands for exactly one write.
    return ::write(trace_fd, lines, at) == static_cast<ssize_t>(at);
}

}  // namespace bench
