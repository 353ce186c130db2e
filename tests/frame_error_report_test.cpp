// Reports to the microcode log and the time stamp of VPD records.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "store_fixture.h"
#include "xplat_faults.h"

namespace {

class ErrorReportTest : public StoreTest {};

TEST_F(ErrorReportTest, RecordLayoutOfAnErrorReport) {
    // The detail code comes first and the error code second, while the record stores them the
    // other way round: 512 in error_code, 7 in ret_code.
    xvpd_error(7, 512);
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    const Bytes &r = log[0].record;
    // Numbers are stored low byte first, so 256 reads 0, 1, 0, 0 and 512 reads 0, 2. The 44 bytes
    // are compared as a block, so a field that moves or changes width fails the test.
    const uint8_t expected[44] = {
        '/', 0, 1, 0,                                          // marker, reserved, record_type
        0, 1, 0, 0,                                            // flags 256
        'V', 'P', 'D', '_', 'M', 'A', 'N', 'A', 'G', 'E', 'R', 0,  // component
        0, 2, 0, 0,                                            // error_code 512, reserved
        7, 0, 0, 0,                                            // ret_code
        0, 0, 0, 0,                                            // reserved
        0, 0, 0, 0, 0, 0, 0, 0,                                // data: null
        0, 0, 0, 0,                                            // data_length
    };
    EXPECT_EQ(std::memcmp(r.data(), expected, sizeof expected), 0);
    // The rest of the record must be zero, so that no leftover memory contents reach the log.
    EXPECT_TRUE(std::all_of(r.begin() + 44, r.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(log[0].data.empty());
}

TEST_F(ErrorReportTest, ErrorCodeKeepsItsLowSixteenBits) {
    // The field holds 16 bits: 0x12345 loses its top digit and is logged as 0x2345, without
    // spilling into the reserved bytes behind it.
    xvpd_error(-1, 0x12345);
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error_code(), 0x2345);
    EXPECT_EQ(log[0].ret_code(), -1);
}

TEST_F(ErrorReportTest, AttachedDataAndCallFlag) {
    Bytes record = vpd_record({"P1-C1", "12R3456"});
    // The flag is compared with 1 and not merely tested for being nonzero: 2 gives flags 0, just
    // as 0 does.
    struct { int32_t flag; uint32_t flags; } cases[] = {{1, 256}, {0, 0}, {2, 0}};
    for (auto c : cases) xvpd_log_error(0, 657, record.data(), 129, c.flag);
    auto log = log_entries();
    ASSERT_EQ(log.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(log[i].flags(), cases[i].flags);
        EXPECT_EQ(log[i].error_code(), 657);
        EXPECT_EQ(log[i].data, record);
    }
}

TEST_F(ErrorReportTest, NoMemoryForTheRecordDropsTheReport) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // The first allocation is the one for the log record. With nothing logged, the returned code
    // is the caller's only sign that the report was lost.
    xplat_faults_set("tavnmemdebug_malloc:1");
    EXPECT_EQ(xvpd_error(1, 512), XVPD_RC_LOG_NO_MEMORY);
    xplat_faults_set(nullptr);
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(ErrorReportTest, LogServiceFailureIsPassedBack) {
    SKIP_WITHOUT_FAULT_INJECTION();
    xplat_faults_set("xlog_microcode_log:1:44");
    EXPECT_EQ(xvpd_error(1, 512), 44);
    xplat_faults_set(nullptr);
}

// A failure that a command reports is traced with its code, detail and the
// source place that found it; the log record stays as it is.  The customer
// profile's commands trace nothing, their failures included.
TEST_F(ErrorReportTest, ReportedFailureTracesItsSourcePlace) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // rfind with position 0 matches only at the start of a line, so it works as a prefix test. The
    // lambda reads the traces afresh at each call and can serve both halves of the test.
    auto failure_lines = [this] {
        std::vector<std::string> found;
        for (const std::string &line : traces()) {
            if (line.rfind("XVPD   D: error ", 0) == 0) found.push_back(line);
        }
        return found;
    };
    write_sample_store();
    add_record(XVPD_CONFIG_REQUEST);
    xplat_faults_set("xdfc_search_file_open2@ubnvpdc.dat:1:7");
    EXPECT_EQ(xvpd_mgr(chain_head()), 8);
    auto lines = failure_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The expected text stops at the colon, so code moving within dispatcher.cpp does not break
    // the test.
    EXPECT_EQ(lines[0].rfind("XVPD   D: error 513, detail 7, at dispatcher.cpp:", 0), 0u)
        << lines[0];
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error_code(), XVPD_RC_OPEN_CONFIG);
    EXPECT_EQ(log[0].ret_code(), 7);

    chain_.clear();
    clear_traces();
    add_record(XVPD_PROFILE_REQUEST);
    xplat_faults_set("xdfc_read@ubnvpdp.dat:1");
    EXPECT_EQ(xvpd_mgr(chain_head()), 8);
    xplat_faults_set(nullptr);
    EXPECT_EQ(chain_.front().return_code, XVPD_RC_PROFILE_READ);
    EXPECT_TRUE(failure_lines().empty());
    // The log was not cleared between the halves, so the second entry is the profile failure: it
    // is logged although no trace line tells of it.
    EXPECT_EQ(log_entries().size(), 2u);
}

// Where the operating system refused, the trace line of the failure gives
// its error number and text; the log record keeps the service's detail code.
TEST_F(ErrorReportTest, ReportedFailureTracesTheSystemError) {
    write_sample_store();
    fs::remove(path("ubnvpdc.dat"));
    // A directory in place of the file makes the open fail with errno 21 whatever rights the test
    // runs with. The file has to be removed first, as its name must be free.
    fs::create_directory(path("ubnvpdc.dat"));
    add_record(XVPD_CONFIG_REQUEST);
    EXPECT_EQ(xvpd_mgr(chain_head()), 8);
    EXPECT_EQ(chain_.front().return_code, XVPD_RC_OPEN_CONFIG);
    bool found = false;
    for (const std::string &line : traces()) {
        found = found ||
                line.rfind("XVPD   D: error 513, detail 1043, errno 21 (Is a directory), at "
                           "dispatcher.cpp:", 0) == 0;
    }
    EXPECT_TRUE(found);
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    // The log gets the service's own code 1043, and the errno appears in the trace alone.
    EXPECT_EQ(log[0].ret_code(), 1043);
}

// The caller learns the system error of a call's failure from
// xvpd_last_errno: the first one the system caused, on the caller's thread,
// until its next call; 0 for a failure the system did not cause and for a
// call that did not fail.
TEST_F(ErrorReportTest, TheLastCallsSystemErrorIsTheCallersToAsk) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_sample_store();
    const struct {
        const char *what;
        bool config_a_directory;
        const char *faults;
        int32_t result;
        int32_t last_errno;
    } cases[] = {
        {"the system refused the open", true, nullptr, 8, EISDIR},
        {"a failure the system did not cause", false, "xdfc_search_file_open2@ubnvpdc.dat:1", 8, 0},
        {"no failure", false, nullptr, 0, 0},
        {"the system refused, then a later failure of the service's own", true, "xdfc_close_file:*", 8, EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path("ubnvpdc.dat"));
        write_sample_store();
        if (c.config_a_directory) {
            fs::remove(path("ubnvpdc.dat"));
            fs::create_directory(path("ubnvpdc.dat"));
        }
        chain_.clear();
        add_record(XVPD_CONFIG_REQUEST);
        add_record(XVPD_REQUEST);
        set_text(chain_.back().fru_location, "P1-C1");
        xplat_faults_set(c.faults);
        EXPECT_EQ(xvpd_mgr(chain_head()), c.result);
        xplat_faults_set(nullptr);
        EXPECT_EQ(xvpd_last_errno(), c.last_errno);
        int32_t on_another_thread = -1;
        std::thread([&] { on_another_thread = xvpd_last_errno(); }).join();
        EXPECT_EQ(on_another_thread, 0);
        xvpd_free(chain_head());
    }
    fs::remove_all(path("ubnvpdc.dat"));
}

TEST_F(ErrorReportTest, TimeStampIsFourteenDigitsYearFirst) {
    char buffer[15];
    // The buffer takes 14 digits and a NUL. Filling it with x first means that a missing digit or
    // terminator cannot be hidden by zeros that were already there.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(get_current_tod(buffer), 0);
    ASSERT_EQ(std::strlen(buffer), 14u);
    for (char ch : std::string(buffer)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)));
    EXPECT_EQ(std::string(buffer, 2), "20");
}

}  // namespace
