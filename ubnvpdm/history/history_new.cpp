// The bytes of a new, empty change history.
#include "history/history_new.h"

#include "history/history_format.h"
#include "xproc.h"

namespace xvpd::history {

std::vector<uint8_t> new_history_bytes(uint64_t max_bytes) {
    Header h;
    h.max_bytes = bound_of(max_bytes);
    h.created_us = xproc_time_us();
    h.complete_since_us = h.created_us;
    uint8_t head[kHeaderBytes];
    encode_header(h, head);
    return std::vector<uint8_t>(head, head + kHeaderBytes);
}

}  // namespace xvpd::history
