// The VPD file that a rewriting command (move, delete) works on: its name and
// the stream through which it is read and rewritten.  "ubnvpd.dat" comes open
// from the dispatcher; a DEFAULT file is opened by the command itself.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vpd_file_support.h"
#include "xvpd_struct.h"

namespace xvpd {

struct RewriteTarget {
    char name[kFileNameSize] = {};       // at most 12 characters and a NUL
    FILE *stream = nullptr;
    bool default_stream_open = false;    // the command opened `stream` itself
};

// "ubnvpd.dat" on the dispatcher's stream.
void use_vpd_file(RewriteTarget &target);

// Opens the DEFAULT file with mode "r+" and marks the stream as the command's
// own.  A DEFAULT file named exactly "ubnvpd.dat" while the dispatcher holds
// that file open is worked on through the dispatcher's stream instead, so the
// file never has two streams at once.  Returns false with the file service's
// ret_code when the file cannot be opened.
bool open_default_file(RewriteTarget &target, int32_t *ret_code);

// Closes the command's own stream, if it still holds one.  A rewrite of a
// file named "ubnvpd.dat" hands the new stream to the module state (the end
// of the call closes it), so that stream is left alone here.
void close_default_stream(RewriteTarget &target);

// "%d records found in %s" and, when there are records, the first location.
void trace_records_found(const uint8_t *image, uint16_t count, const char *name);

}  // namespace xvpd
