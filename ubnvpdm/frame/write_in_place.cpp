/*
 * Overwrites a record at its offset and, when that fails, makes one attempt to write the old bytes
 * back through the same seek-and-write helper.
 */
#include "write_in_place.h"

#include "xdfc.h"

namespace xvpd {

namespace {

bool write_at(FILE *stream, long offset, const void *bytes, uint32_t size, uint32_t count, int32_t *ret_code) {
    std::fseek(stream, offset, SEEK_SET);
    uint32_t written = 0;
    *ret_code = 0;
    return xdfc_write(bytes, size, count, stream, &written, ret_code) == 0 && written == count;
}

}  // namespace

bool write_in_place(FILE *stream, long offset, const void *bytes, const void *before, uint32_t size,
                    uint32_t count, int32_t *ret_code, bool *put_back) {
    if (write_at(stream, offset, bytes, size, count, ret_code)) return true;
    // Kept apart so that ret_code still tells why the first write failed, whatever the restore
    // gives.
    int32_t again = 0;
    bool restored = write_at(stream, offset, before, size, count, &again);
    if (put_back != nullptr) *put_back = restored;
    return false;
}

}  // namespace xvpd
