// Helpers shared by the commands that work on VPD files: the file name a
// command works on.  Failures are reported through failure.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xvpd {

// Name buffers hold at most 12 characters and their NUL.
inline constexpr std::size_t kFileNameSize = 13;

// Fills `name` (cleared first) with at most the first 13 bytes of the
// record's default_file_name.  A name that does not end within them (more
// than 12 characters) is refused: traced, return_code 691, result 8, logged;
// so is a working file of the library (is_working_file_name), with 695.
// `name` is then left empty and the function returns false.
bool take_default_file_name(char (&name)[kFileNameSize]);

// The name is one of the library's own files that no DEFAULT command may
// work on: "tempvpd.dat" (the scratch of every rewrite and the rebuild's
// backup), "ubnvpdj.dat", "ubnvpdn.dat", "ubnvpdc.dat", "ubnvpdp.dat" and
// the change history's "ubnvpdh.dat" and "ubnvpdh.tmp".
// "ubnvpd.dat" and the reserve copy "ubnvpdf.dat" are VPD files and stay
// allowed.
bool is_working_file_name(const char *name);

// What a size query of a DEFAULT file says: empty or absent (a query that
// gives 0 bytes, or ret_code 2, no such file).  Any other failed query is a
// failure, not an empty file.
bool default_file_is_empty(int32_t query_rc, uint32_t file_size, int32_t ret_code);

// The name is exactly "ubnvpd.dat" (letter case significant).
bool is_vpd_file_name(const char *name);

// Length of a text within `width` bytes, as an int for "%.*s" in traces.
int shown_length(const char *field, std::size_t width);

}  // namespace xvpd
