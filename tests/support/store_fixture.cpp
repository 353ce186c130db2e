#include "service_settings.h"
#include "store_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "scratch_root.h"
#include "tavnmemdebug.h"
#include "xplat_faults.h"

namespace {

template <typename T>
T load(const Bytes &b, size_t off) {
    T v{};
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

}  // namespace

uint16_t LogEntry::error_code() const { return load<uint16_t>(record, 20); }
int32_t LogEntry::ret_code() const { return load<int32_t>(record, 24); }
uint32_t LogEntry::flags() const { return load<uint32_t>(record, 4); }

void set_text(char *field, size_t width, const std::string &text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

std::string text_of(const char *field, size_t width) {
    const void *nul = std::memchr(field, 0, width);
    size_t n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : width;
    return std::string(field, n);
}

void StoreTest::SetUp() {
    dir_ = make_scratch_dir("store");
    ASSERT_FALSE(dir_.empty()) << "no scratch directory in " << fs::temp_directory_path();
    setenv("XDFC_DIR", dir_.c_str(), 1);
    set_service_setting("XTR_FILE", (dir_ / "trace.log").c_str());
    set_service_setting("XLOG_FILE", (dir_ / "microcode.log").c_str());
    set_service_setting("XDFC_SYNC", "0");
    xplat_faults_set(nullptr);
    blocks_at_start_ = tavnmemdebug_outstanding();
}

void StoreTest::TearDown() {
    xplat_faults_set(nullptr);
    EXPECT_EQ(tavnmemdebug_outstanding(), blocks_at_start_)
        << "a call did not give back every block it took";
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void StoreTest::write_file(const std::string &name, const Bytes &bytes) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

Bytes StoreTest::read_file(const std::string &name) const {
    std::ifstream in(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool StoreTest::exists(const std::string &name) const { return fs::exists(path(name)); }

std::vector<std::string> StoreTest::traces() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "trace.log");
    std::string line;
    while (std::getline(in, line)) {
        // "<date> <time> [<pid>] <text>"
        size_t at = line.find("] ");
        lines.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return lines;
}

bool StoreTest::traced(const std::string &text) const {
    auto lines = traces();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

void StoreTest::clear_traces() const { std::ofstream(dir_ / "trace.log", std::ios::trunc); }

std::vector<LogEntry> StoreTest::log_entries() const { return log_entries_in(path("microcode.log")); }

std::vector<LogEntry> StoreTest::log_entries_in(const fs::path &file) {
    Bytes all;
    if (fs::exists(file)) {
        std::ifstream in(file, std::ios::binary);
        all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<LogEntry> out;
    size_t at = 0;
    while (at + 2112 <= all.size()) {
        LogEntry e;
        e.record.assign(all.begin() + at, all.begin() + at + 2112);
        uint32_t len = load<uint32_t>(e.record, 40);
        at += 2112;
        size_t take = std::min<size_t>(len, all.size() - at);
        e.data.assign(all.begin() + at, all.begin() + at + take);
        at += take;
        out.push_back(std::move(e));
    }
    return out;
}

XVPD_STRUCT &StoreTest::add_record(int32_t command) {
    XVPD_STRUCT &r = chain_.emplace_back();
    std::memset(&r, 0, sizeof r);
    r.command = command;
    if (chain_.size() > 1) chain_[chain_.size() - 2].next = &r;
    return r;
}

XVPD_STRUCT *StoreTest::chain_head() { return chain_.empty() ? nullptr : &chain_.front(); }

void StoreTest::write_sample_store() const {
    Bytes vpd = vpd_file({
        {"P1-C1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "10ABCDE", ""},
        {"P1-C2", "09P1234", "", "", "", "2849", "20260101120000", "9117", "570", "10ABCDE", ""},
        {"U0.1-P1-M1", "44V5678", "", "", "", "31A2", "20260101120000", "9117", "570", "10ABCDE", ""},
    });
    write_file("ubnvpd.dat", vpd);
    write_file("ubnvpdf.dat", vpd);
    write_file("ubnvpdc.dat", config_record({"V01", "F04", "10ABCDE", "9117", "570", "", "", "", "", "", ""}));
    write_file("ubnvpdp.dat", Bytes(611, 0));
}
