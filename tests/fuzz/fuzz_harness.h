// What the fuzz targets share: a scratch store of their own, the interface
// records of a chain, and the checks that hold after every call of xvpd_mgr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xvpd_struct.h"

namespace fuzz {

inline constexpr std::size_t kRecordSize = 129;
inline constexpr std::size_t kConfigSize = 77;
inline constexpr std::size_t kProfileSize = 611;

// Makes the scratch directories of this process (data directory, trace
// directory, an empty working directory that becomes the current one) and
// points the file service, trace and microcode log at them.  Once per
// process; the directories go when the process exits.
void set_up_scratch();

// Empties the data directory.
void clear_data_dir();

// Writes a whole file into the data directory.
void put_file(const std::string &name, const std::vector<uint8_t> &bytes);

// Turns tracing on (into the trace directory) or off for the next calls.
void set_tracing(bool on);

// A chain of interface records, linked in order, owned by the chain.
class Chain {
public:
    XVPD_STRUCT &add(int32_t command);
    XVPD_STRUCT *first() { return records_.empty() ? nullptr : records_.front(); }
    std::size_t size() const { return records_.size(); }
    XVPD_STRUCT &at(std::size_t i) { return *records_[i]; }
    Chain() = default;
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;
    ~Chain();

private:
    std::vector<XVPD_STRUCT *> records_;
};

// Copies a text into a fixed-width field (cut to width - 1, NUL-filled).
template <std::size_t N>
void set_text(char (&field)[N], const std::string &text) {
    for (std::size_t i = 0; i < N; ++i) field[i] = i < text.size() && i + 1 < N ? text[i] : '\0';
}

// Runs the chain through xvpd_mgr, gives back what the call hung on it
// (xvpd_free), and checks what must hold after every call: the result is
// 0, 1, 2 or 8; after 0 or 2 "ubnvpd.dat" holds whole records when the chain
// used it; every debug-allocator block is back and every stream closed.  A
// broken rule aborts with a message.
int32_t run_and_check(Chain &chain);

// What must hold once the calls of an input are done (a leak stays until
// then): no descriptor leads into the data directory; the lock is free;
// nothing was created outside the data directory, and nothing in it but the
// store's files and the files the input wrote or its chains named.
void check_after_input();

}  // namespace fuzz
