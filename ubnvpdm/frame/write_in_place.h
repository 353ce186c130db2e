// A record written over itself in a data file: the VPD alter's record, the
// configuration record, the customer profile record.
#pragma once

#include <cstdint>
#include <cstdio>

namespace xvpd {

// Writes `count` elements of `size` bytes from `bytes` at `offset` of the
// stream.  A write that fails may have put part of them: the bytes it was to
// replace (`before`, as many) are then written back, so that the file holds
// its old record.  Returns false with the failed write's ret_code; then
// `*put_back` (when given) says whether the old bytes went back.
bool write_in_place(FILE *stream, long offset, const void *bytes, const void *before, uint32_t size,
                    uint32_t count, int32_t *ret_code, bool *put_back = nullptr);

}  // namespace xvpd
