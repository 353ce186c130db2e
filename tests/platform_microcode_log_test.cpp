// Microcode log: an entry is the record followed by its attached data,
// appended whole.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "service_settings.h"
#include "store_fixture.h"
#include "xlog.h"
#include "xplat_faults.h"

namespace {

// These tests append entries through xlog_microcode_log and read them back with the fixture's
// log_entries and read_file. Each test builds its input with record(), which puts the error code,
// a pointer to the attached data and its length at fixed offsets in a zeroed record. The entries
// read back must then match the record and data byte for byte. The last test forks several writers
// on one log, and the error code in each entry tells which writer's bytes to expect.
class MicrocodeLogTest : public StoreTest {
protected:
    // The record carries the address of the data, not a copy, so the caller's buffer must stay
    // alive until the record has been logged. memcpy is used because the fields lie at plain byte
    // offsets in a byte array.
    static Bytes record(uint16_t error_code, const void *data, uint32_t length) {
        Bytes r(XLOG_RECORD_SIZE, 0);
        r[0] = '/';
        std::memcpy(r.data() + 20, &error_code, sizeof error_code);
        std::memcpy(r.data() + 32, &data, sizeof data);
        std::memcpy(r.data() + 40, &length, sizeof length);
        return r;
    }
};

TEST_F(MicrocodeLogTest, AppendsTheRecordAndItsData) {
    Bytes vpd = vpd_record({"P1-C1", "12R3456"});
    Bytes with_data = record(657, vpd.data(), 129);
    // A null pointer with length 0 is a valid record: it adds XLOG_RECORD_SIZE bytes and no data.
    Bytes plain = record(512, nullptr, 0);
    int32_t rc = -1;
    EXPECT_EQ(xlog_microcode_log(with_data.data(), &rc), 0);
    EXPECT_EQ(rc, XLOG_RC_OK);
    EXPECT_EQ(xlog_microcode_log(plain.data(), &rc), 0);
    // The exact size shows that nothing is written between or after the two entries.
    EXPECT_EQ(read_file("microcode.log").size(), 2u * XLOG_RECORD_SIZE + 129);
    auto entries = log_entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].record, with_data);
    EXPECT_EQ(entries[0].data, vpd);
    EXPECT_EQ(entries[0].error_code(), 657);
    EXPECT_EQ(entries[1].record, plain);
    EXPECT_TRUE(entries[1].data.empty());
}

TEST_F(MicrocodeLogTest, DefaultsToTheFileServiceDirectory) {
    set_service_setting("XLOG_FILE", nullptr);
    Bytes r = record(600, nullptr, 0);
    int32_t rc = -1;
    EXPECT_EQ(xlog_microcode_log(r.data(), &rc), 0);
    EXPECT_EQ(log_entries().size(), 1u);
}

TEST_F(MicrocodeLogTest, RefusesBadInputAndInjectedFaultsWithoutWriting) {
    SKIP_WITHOUT_FAULT_INJECTION();
    int32_t rc = 0;
    EXPECT_NE(xlog_microcode_log(nullptr, &rc), 0);
    EXPECT_EQ(rc, XLOG_RC_BAD_ARG);
    // Address 16 is not null but is not mapped either, so a null test alone would not catch it.
    Bytes dangling = record(1, reinterpret_cast<void *>(16), 129);
    EXPECT_NE(xlog_microcode_log(dangling.data(), &rc), 0);
    EXPECT_EQ(rc, XLOG_RC_BAD_ARG);
    // The setting names the function, the call that fails and the code it gives: call 1 fails with
    // 3001, seen below as XLOG_RC_IO.
    xplat_faults_set("xlog_microcode_log:1:3001");
    Bytes r = record(1, nullptr, 0);
    EXPECT_NE(xlog_microcode_log(r.data(), &rc), 0);
    EXPECT_EQ(rc, XLOG_RC_IO);
    // Looked at before the successful call, so this one check covers all three refusals.
    EXPECT_FALSE(exists("microcode.log"));
    EXPECT_EQ(xlog_microcode_log(r.data(), &rc), 0);  // only the first call fails
    EXPECT_EQ(log_entries().size(), 1u);
}

TEST_F(MicrocodeLogTest, EntriesOfConcurrentProcessesNeverInterleave) {
    constexpr int kProcesses = 4;
    constexpr int kEntries = 50;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Bytes data(4000, static_cast<uint8_t>('a' + p));
            Bytes r = record(static_cast<uint16_t>(p), data.data(), 4000);
            // Fills bytes 100 to 2099, well past the fields set by record(), so a mix of two
            // writers would show in the record as well as in the data.
            std::memset(r.data() + 100, 'a' + p, 2000);
            int32_t rc = 0;
            for (int i = 0; i < kEntries; ++i) xlog_microcode_log(r.data(), &rc);
            // _exit ends the child without running the test framework's own exit work a second
            // time. Results of the calls are not looked at here; a lost entry shows in the
            // parent's count of 200.
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t c : children) {
        int status = 0;
        waitpid(c, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
    }
    auto entries = log_entries();
    ASSERT_EQ(entries.size(), static_cast<size_t>(kProcesses * kEntries));
    for (const auto &e : entries) {
        // The error code is the writer's number, so an entry with code 2 must be filled with 'c'
        // throughout.
        uint8_t fill = static_cast<uint8_t>('a' + e.error_code());
        EXPECT_EQ(e.record[100], fill);
        EXPECT_EQ(e.record[2099], fill);
        EXPECT_EQ(e.data, Bytes(4000, fill));
    }
}

}  // namespace
