// The microcode log read back: its entries, each the log record of a
// failure report and the bytes attached to it, handed out one by one with
// the attachment decoded as a VPD record when it is one.
#include <cstdio>
#include <cstring>
#include <string>

#include "microcode_log_record.h"
#include "store_internal.h"
#include "vpd/vpd_record.h"

namespace xvpd::store {
namespace {

// An entry is this head followed directly by data_length bytes, with no padding, so the next entry
// starts at offset + kEntryHead + data_length.
constexpr std::size_t kEntryHead = sizeof(MicrocodeLogRecord);
constexpr char kEntryMarker = '/';

// Copies the field out instead of casting the pointer: attachments may have any length, so a head
// can lie at an address not aligned for its fields.
template <typename T>
T load(const uint8_t *at, std::size_t offset) {
    T v{};
    std::memcpy(&v, at + offset, sizeof v);
    return v;
}

// Needs a whole head at offset; damage_at() checks that before it calls this.
uint32_t data_length_at(const Bytes &bytes, std::size_t offset) {
    return load<uint32_t>(bytes.data() + offset, offsetof(MicrocodeLogRecord, data_length));
}

// The damage that stops the reading at `offset`, or empty when the entry
// there is whole.
std::string damage_at(const Bytes &bytes, std::size_t offset) {
    // The caller keeps offset below the file size, so this cannot wrap.
    std::size_t left = bytes.size() - offset;
    if (left < kEntryHead) return std::to_string(left) + " bytes, less than an entry's record";
    if (bytes[offset] != static_cast<uint8_t>(kEntryMarker)) return "no '/' marker at the start of an entry";
    uint32_t length = data_length_at(bytes, offset);
    // Compared by subtraction, which the head check above keeps from wrapping. With 10 bytes after
    // the head, a length of 10 is whole and 11 is damage.
    if (left - kEntryHead < length)
        return "the entry's " + std::to_string(length) + " bytes of data run past the end of the file";
    return "";
}

// To be called only where damage_at() found nothing. data and record point into `bytes` and are
// not copies, so they last as long as that buffer.
XVPD_LOG_ENTRY entry_at(const Bytes &bytes, std::size_t offset) {
    const uint8_t *head = bytes.data() + offset;
    XVPD_LOG_ENTRY e{};
    e.offset = offset;
    e.error_code = load<uint16_t>(head, offsetof(MicrocodeLogRecord, error_code));
    e.ret_code = load<int32_t>(head, offsetof(MicrocodeLogRecord, ret_code));
    e.flags = load<uint32_t>(head, offsetof(MicrocodeLogRecord, flags));
    e.record_type = load<uint16_t>(head, offsetof(MicrocodeLogRecord, record_type));
    const char *component = reinterpret_cast<const char *>(head) + offsetof(MicrocodeLogRecord, component);
    std::size_t n = strnlen(component, sizeof(MicrocodeLogRecord::component));
    // Since e starts zeroed and its field is the larger one, the copied name ends in a NUL even
    // when the log's field has none.
    std::memcpy(e.component, component, n < sizeof e.component ? n : sizeof e.component - 1);
    e.data_length = data_length_at(bytes, offset);
    if (e.data_length > 0) e.data = head + kEntryHead;
    // The size alone decides that an attachment is handed out as a VPD record; its content is not
    // looked at here.
    if (e.data_length == kVpdRecordSize) e.record = reinterpret_cast<const XVPD_VPD_RECORD *>(e.data);
    return e;
}

void set_damage(XVPD_LOG_DAMAGE *damage, std::size_t offset, const std::string &what) {
    if (damage == nullptr) return;
    damage->offset = static_cast<int64_t>(offset);
    // A text too long for the field is cut and still ends in a NUL.
    std::snprintf(damage->message, sizeof damage->message, "%s", what.c_str());
}

}  // namespace
}  // namespace xvpd::store

using namespace xvpd::store;

static_assert(sizeof(XVPD_LOG_ENTRY::component) > sizeof(MicrocodeLogRecord::component));

// Damage is not a failure: the entries before it are handed out, the result is XVPD_STORE_OK and
// damage->offset tells where reading stopped, or stays -1. A null `each` just counts the entries
// and looks for damage.
extern "C" XVPD_API int32_t xvpd_store_each_log_entry(const char *path, XVPD_LOG_ENTRY_FN each, void *context,
                                                      XVPD_LOG_DAMAGE *damage, uint32_t *entries) {
    // The outputs are reset before the path is checked, so they are defined on every return.
    if (damage != nullptr) {
        std::memset(damage, 0, sizeof *damage);
        damage->offset = -1;
    }
    if (entries != nullptr) *entries = 0;
    if (path == nullptr || *path == '\0') return XVPD_STORE_E_ARG;
    try {
        std::string dir, name;
        split_path(path, dir, name);
        Bytes bytes;
        if (read_whole(dir, name, bytes).state != Read::Ok) return XVPD_STORE_E_IO;
        for (std::size_t offset = 0; offset < bytes.size();) {
            if (std::string what = damage_at(bytes, offset); !what.empty()) {
                set_damage(damage, offset, what);
                break;
            }
            XVPD_LOG_ENTRY e = entry_at(bytes, offset);
            // Counted before the callback runs, so an entry at which the caller stops is included.
            if (entries != nullptr) ++*entries;
            if (each != nullptr && each(&e, context) != 0) return XVPD_STORE_E_STOPPED;
            offset += kEntryHead + e.data_length;
        }
        return XVPD_STORE_OK;
    } catch (const std::bad_alloc &) {
        return XVPD_STORE_E_MEMORY;
    }
}
