// Test fixture: a fresh store directory per test, with trace and microcode log
// files of its own, fault injection cleared, and a check that every block
// taken from the debug allocator was given back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "record_bytes.h"
#include "xvpd_struct.h"

namespace fs = std::filesystem;

// One microcode log entry: the 2112-byte record and the data attached to it.
struct LogEntry {
    Bytes record;
    Bytes data;
    uint16_t error_code() const;
    int32_t ret_code() const;
    uint32_t flags() const;
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    fs::path dir() const { return dir_; }
    fs::path path(const std::string &name) const { return dir_ / name; }
    void write_file(const std::string &name, const Bytes &bytes) const;
    Bytes read_file(const std::string &name) const;
    bool exists(const std::string &name) const;

    // Trace texts as the library formatted them (the stamp cut off).
    std::vector<std::string> traces() const;
    bool traced(const std::string &text) const;
    void clear_traces() const;
    std::vector<LogEntry> log_entries() const;
    static std::vector<LogEntry> log_entries_in(const fs::path &file);

    // A chain of interface records, linked in order, zero-filled.
    XVPD_STRUCT &add_record(int32_t command);
    XVPD_STRUCT *chain_head();
    std::deque<XVPD_STRUCT> chain_;

    // A store with a few records, a configuration and a profile.
    void write_sample_store() const;

private:
    fs::path dir_;
    size_t blocks_at_start_ = 0;
};

void set_text(char *field, size_t width, const std::string &text);
template <size_t N>
void set_text(char (&field)[N], const std::string &text) { set_text(field, N, text); }
std::string text_of(const char *field, size_t width);
template <size_t N>
std::string text_of(const char (&field)[N]) { return text_of(field, N); }
