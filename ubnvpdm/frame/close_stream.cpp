#include "close_stream.h"

#include "xdfc.h"

namespace xvpd {

int32_t close_stream(FILE *stream, int32_t *ret_code) {
    int32_t rc = xdfc_close_file(stream, ret_code);
    if (rc != 0) {
        int32_t again = 0;
        xdfc_close_file(stream, &again);  // refused when the first close let it go
    }
    return rc;
}

}  // namespace xvpd
