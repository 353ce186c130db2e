// The close of a stream of the file service, on the paths where the stream is
// given up whatever the close reports.
#pragma once

#include <cstdint>
#include <cstdio>

namespace xvpd {

// Closes the stream.  A failed close may leave the stream open (the service
// then still knows it, and a failure injected into the close does nothing):
// it is closed once more, so that no stream outlives the call.  Returns the
// first close's result, with its ret_code.
int32_t close_stream(FILE *stream, int32_t *ret_code);

}  // namespace xvpd
