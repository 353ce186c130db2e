// Floors: the least work that each command's job needs, with the plain
// system calls on the same files.  A command is measured as a ratio to its
// floor, timed in the same process and run.
//
//   read floor     open, read the whole file into a page-aligned buffer
//                  that the process keeps (no fresh pages to fault in; huge
//                  pages from 2 MiB on), scan the records, close
//   small read     open, read the one record (77 or 611 bytes), close
//   in place       the read floor, then one 129-byte write at the record
//   append         the read floor, then one 129-byte write at the end
//   rewrite        the read floor, the change in memory, one write of the
//                  new contents to a temporary file, a rename over the file
//   traced read    the read floor, then the same trace lines formatted into
//                  memory and written with one write
//
// When syncing is on, a written file's data is synced before it is closed
// (fdatasync: the least that makes it durable) and the directory after a
// rename.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store.h"

namespace bench {

// The index of the first record at `location` (letters compared without
// regard to case), or -1.
long floor_find_location(const Store &store, const std::string &location);
// The number of records at all ("*"), or with this CCIN.
long floor_count_all(const Store &store);
long floor_count_ccin(const Store &store, const char *ccin);

bool floor_read_record(const Store &store, const char *name, std::size_t length);

// Writes `record` over the first record at its location.
bool floor_write_in_place(const Store &store, const XVPD_VPD_RECORD &record);
// Appends `record`, having checked that its location is not in the file.
bool floor_append(const Store &store, const XVPD_VPD_RECORD &record);

// Changes the image in memory, in place, and returns its new length in
// bytes (never more than `length`).
using ImageChange = std::function<std::size_t(uint8_t *image, std::size_t length)>;
bool floor_rewrite(const Store &store, const ImageChange &change);

// Trace lines without their time and process stamp, as one call wrote them.
std::vector<std::string> trace_texts(const std::string &trace_file);
// The lookup floor, then the lines stamped and appended with one write.
bool floor_traced_find(const Store &store, const std::string &location,
                       const std::vector<std::string> &texts, int trace_fd);

}  // namespace bench
