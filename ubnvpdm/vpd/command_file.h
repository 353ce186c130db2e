// The VPD file that a command works on, its name and the stream through which
// it is read and written: "ubnvpd.dat" comes open from the dispatcher, a
// DEFAULT file (alter_default 1) is opened by the command itself.  Every VPD
// command chooses its file with choose_file and lets go of it with
// finish_command.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "vpd_file_support.h"
#include "xvpd_struct.h"

namespace xvpd {

struct CommandFile {
    char name[kFileNameSize] = {};       // at most 12 characters and a NUL
    FILE *stream = nullptr;
    bool default_stream_open = false;    // the command opened `stream` itself
};

// How a command opens its DEFAULT file, and what it traces on the way.
struct DefaultFileOpen {
    const char *mode;            // "r+", or "a+" to append to an empty file
    const char *opening_trace;   // before the open, with the name; or null
    const char *rc_trace;        // after the open, with its result; or null
    const char *ret_code_trace;  // after the open, with its ret_code; or null
    // A DEFAULT file named exactly "ubnvpd.dat" while the dispatcher holds
    // that file open is worked on through the dispatcher's stream, so that a
    // rewrite never leaves the file with two streams.
    bool shares_open_vpd_file;
};

enum class FileChoice {
    Ready,        // file.stream is the file to work on
    NameRefused,  // the DEFAULT name is too long: reported as a hard failure
    OpenFailed,   // traced "Could not open"; the command reports the failure
};

// "ubnvpd.dat" on the dispatcher's stream while alter_default is 0;
// otherwise the record's DEFAULT file, opened as `how` says.  `ret_code` is
// the open's detail code after OpenFailed.
FileChoice choose_file(CommandFile &file, const DefaultFileOpen &how, int32_t *ret_code);

// "ubnvpd.dat" on the dispatcher's stream.
void use_vpd_file(CommandFile &file);

// Closes the command's own stream, if it still holds one.  A rewrite of a
// file named "ubnvpd.dat" hands the new stream to the module state (the end
// of the call closes it), so that stream is left alone here.
void close_default_stream(CommandFile &file);

// Replaces the command's file by `image` (`length` bytes) through
// xvpd_write_file, which reports its own failures.  "ubnvpd.dat" is rewritten
// on the dispatcher's stream; so is a DEFAULT file of that name while the
// dispatcher holds it open, the command's own stream being closed first, so
// that the file never has two streams.  Afterwards `file.stream` is the
// stream of the rewritten file (null when the rewrite lost it).
int32_t rewrite_command_file(CommandFile &file, uint8_t *image, int32_t length);

// The end of every VPD command: its own stream closed, then the blocks it
// took (null ones skipped) given back.
void finish_command(CommandFile &file, std::initializer_list<void *> blocks);

// "%d records found in %s" and, when there are records, the first location.
void trace_records_found(const uint8_t *image, uint16_t count, const char *name);

}  // namespace xvpd
