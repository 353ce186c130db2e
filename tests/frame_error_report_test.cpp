// Reports to the microcode log and the time stamp of VPD records.
#include <cctype>
#include <cstring>

#include "store_fixture.h"
#include "xplat_faults.h"

namespace {

class ErrorReportTest : public StoreTest {};

TEST_F(ErrorReportTest, RecordLayoutOfAnErrorReport) {
    xvpd_error(7, 512);
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    const Bytes &r = log[0].record;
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
    EXPECT_TRUE(std::all_of(r.begin() + 44, r.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(log[0].data.empty());
}

TEST_F(ErrorReportTest, ErrorCodeKeepsItsLowSixteenBits) {
    xvpd_error(-1, 0x12345);
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error_code(), 0x2345);
    EXPECT_EQ(log[0].ret_code(), -1);
}

TEST_F(ErrorReportTest, AttachedDataAndCallFlag) {
    Bytes record = vpd_record({"P1-C1", "12R3456"});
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
    xplat_faults_set("tavnmemdebug_malloc:1");
    EXPECT_EQ(xvpd_error(1, 512), XVPD_RC_LOG_NO_MEMORY);
    xplat_faults_set(nullptr);
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(ErrorReportTest, LogServiceFailureIsPassedBack) {
    xplat_faults_set("xlog_microcode_log:1:44");
    EXPECT_EQ(xvpd_error(1, 512), 44);
    xplat_faults_set(nullptr);
}

TEST_F(ErrorReportTest, TimeStampIsFourteenDigitsYearFirst) {
    char buffer[15];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(get_current_tod(buffer), 0);
    ASSERT_EQ(std::strlen(buffer), 14u);
    for (char ch : std::string(buffer)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch)));
    EXPECT_EQ(std::string(buffer, 2), "20");
}

}  // namespace
