// Helpers for the tests of the commands that rewrite a VPD file as a whole:
// the identity of a file on disk (a rewrite replaces it), the descriptors of
// this process still open on it, a handler run directly with the module state
// a call would give it, and the locations stored in a file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "call_setup.h"

namespace rewrite_helpers {

namespace fs = std::filesystem;

// Inode of the file, 0 when it does not exist.
inline uint64_t file_id(const fs::path &p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Descriptors of this process that refer to the file (by its path).
inline int open_descriptors(const fs::path &p) {
    int n = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ec2;
        fs::path target = fs::read_symlink(e.path(), ec2);
        if (!ec2 && target == p) ++n;
    }
    return n;
}

// Stored locations, in file order.
inline std::vector<std::string> locations(const std::vector<uint8_t> &file) {
    std::vector<std::string> out;
    for (size_t at = 0; at + 129 <= file.size(); at += 129) {
        const char *loc = reinterpret_cast<const char *>(file.data() + at);
        const void *nul = std::memchr(loc, 0, 26);
        out.emplace_back(loc, nul ? static_cast<size_t>(static_cast<const char *>(nul) - loc) : 26);
    }
    return out;
}

// Module state as the dispatcher leaves it before a handler runs, with
// "ubnvpd.dat" open as xvpd_stream when `open_vpd_file` is set.
inline void enter_command(XVPD_STRUCT &record, bool is_default, bool open_vpd_file) {
    call_setup::enter_command(record, is_default);
    if (open_vpd_file) call_setup::open_vpd_file();
}

using call_setup::leave_call;

}  // namespace rewrite_helpers
