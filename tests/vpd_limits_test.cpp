// Limits of a VPD file: a file of 65535 records, the most the 16-bit record
// count holds, takes no further record, and still serves every other command.
#include <string>

#include "module_state.h"
#include "store_fixture.h"

namespace {

constexpr size_t kMaxRecords = 65535;

class RecordLimitTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        write_sample_store();
        Bytes one = vpd_record({"P1-C1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "SN", ""});
        full_.reserve(one.size() * kMaxRecords);
        for (size_t i = 0; i < kMaxRecords; ++i) full_.insert(full_.end(), one.begin(), one.end());
    }
    XVPD_STRUCT &alter(int32_t command, const char *location, const char *file = nullptr) {
        XVPD_STRUCT &r = add_record(command);
        set_text(r.fru_location, location);
        set_text(r.in_vpd1.part_number, "NEWPN");
        set_text(r.in_vpd1.ccin, "ABCD");
        set_text(r.in_vpd2.machine_type, "9117");
        set_text(r.in_vpd2.model, "570");
        set_text(r.in_vpd2.serial_number, "SN");
        if (file != nullptr) set_text(r.default_file_name, file);
        return r;
    }
    Bytes full_;
};

TEST_F(RecordLimitTest, FullFileRefusesANewRecordAndWritesNothing) {
    struct Case {
        int32_t command;
        const char *file;
    };
    for (const Case &c : {Case{XVPD_ALTER, "ubnvpd.dat"}, Case{XVPD_ALTER_NULL, "ubnvpd.dat"},
                          Case{XVPD_ALTER_DEFAULT, "full.dat"}}) {
        SCOPED_TRACE(c.command);
        fs::remove(path("microcode.log"));
        write_file(c.file, full_);
        chain_.clear();
        XVPD_STRUCT &r = alter(c.command, "U0-NEW", c.command == XVPD_ALTER_DEFAULT ? c.file : nullptr);
        EXPECT_EQ(xvpd_mgr(chain_head()), 8);
        EXPECT_EQ(r.return_code, XVPD_RC_RECORD_LIMIT);
        EXPECT_EQ(read_file(c.file).size(), full_.size());
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error_code(), XVPD_RC_RECORD_LIMIT);
        EXPECT_EQ(log[0].ret_code(), 65535);
        EXPECT_TRUE(traced(std::string("XVPD   F: ") + c.file +
                           " already holds 65535 records: the record is not added"));
    }
}

TEST_F(RecordLimitTest, FullFileStillTakesChangesAndDeletes) {
    write_file("ubnvpd.dat", full_);
    XVPD_STRUCT &change = alter(XVPD_ALTER, "P1-C1");
    EXPECT_EQ(xvpd_mgr(chain_head()), 0);
    EXPECT_EQ(change.return_code, 0);
    Bytes file = read_file("ubnvpd.dat");
    ASSERT_EQ(file.size(), full_.size());
    EXPECT_EQ(text_of(reinterpret_cast<const char *>(&file[26]), 13), "NEWPN");

    chain_.clear();
    XVPD_STRUCT &del = add_record(XVPD_DELETE);
    set_text(del.fru_location, "P1-C1");
    EXPECT_EQ(xvpd_mgr(chain_head()), 0);
    EXPECT_EQ(del.return_code, 0);
    EXPECT_FALSE(exists("ubnvpd.dat")) << "every record had that location";
}

}  // namespace
