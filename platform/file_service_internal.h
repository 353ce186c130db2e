// What the parts of the file service share: the stream table, names and
// paths, failures of the system, and the sync policy.  The service is split
// by concern:
//   file_streams.cpp     open and close, the streams handed out
//   file_read_write.cpp  read, write (through to the file, tears and short
//                        writes of fault injection), truncate
//   file_copy.cpp        the copy that replaces a file atomically
//   file_names.cpp       size, delete and rename by name
//   file_sync.cpp        syncing file data and the directory
//   dir_service.cpp      files of a directory named in each call, and the
//                        one way a file is replaced (xdfc_dir.h)
//   faults/ledger.cpp    the power-cut ledger (fault injection only)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace xplat {

// What the service remembers about each stream it handed out.
struct StreamInfo {
    std::string name;
    bool written = false;   // needs a sync before the close
    bool created = false;   // the open may have made a new directory entry
};

void remember_stream(FILE *stream, const std::string &name, bool created);
// The name the stream was opened with ("" for a stream of unknown origin).
std::string stream_name(FILE *stream);
bool known_stream(FILE *stream);
void mark_written(FILE *stream);
StreamInfo forget_stream(FILE *stream);

// A name without a folder: not empty, ".", ".." or too long, and no '/'.
bool bare_name(const char *name);
// The path of a bare name in the service's directory.
std::string path_of(const char *name);

// A call the operating system refused.  Its error number is folded into one
// detail code, XDFC_RC_NOT_FOUND for a file that does not exist and
// XDFC_RC_IO for anything else, and kept with its text for
// xplat_system_error.  errno is read first, before anything can change it.
int32_t fail_errno(int32_t *ret_code);
// The same where every refusal is XDFC_RC_IO.
int32_t fail_io(int32_t *ret_code);

bool write_all(int fd, const char *data, size_t length);

// The ledger's start and the fault check of an operation on a named file,
// or on a stream (by the name it was opened with).
bool injected(const char *op, const char *name, int32_t *ret_code);
bool injected_on_stream(const char *op, FILE *stream, int32_t *ret_code);

// Syncs a file's data to disk ("xdfc_sync" step; `names` are the names a
// fault entry may give); nothing with XDFC_SYNC=0.  The ledger hears of it
// only when the system call returned 0.  False when the sync failed.
bool sync_file(int fd, const char *const *names, size_t nfiles);
// The same with fdatasync: the file's bytes and length, not its times (what
// reading it back needs).
bool sync_file_data(int fd, const char *const *names, size_t nfiles);
// The same for the service's directory, after a create, rename or delete of
// `names` ("xdfc_sync_dir" step).
bool sync_directory(const char *const *names, size_t nfiles);
// The same for a file of, and for, a directory named by the caller
// (xdfc_dir.h).
bool sync_file_in(const std::string &dir, int fd, const char *name);
bool sync_directory_in(const std::string &dir, const char *name);

}  // namespace xplat
