// Limits of a VPD file: a file of 65535 records, the most the 16-bit record
// count holds, takes no further record, and still serves every other command;
// a DEFAULT command never works on one of the library's own files.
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

// A DEFAULT command on "tempvpd.dat" would rewrite the file through itself
// and erase it; on the intent record, the rebuild's new image, the
// configuration or the profile it would write VPD records into them.  Each
// such name is refused before the file is touched.
TEST_F(RecordLimitTest, DefaultCommandsRefuseTheLibrarysOwnFiles) {
    const Bytes contents = vpd_record({"A-B1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "SN", ""});
    for (const char *name : {"tempvpd.dat", "ubnvpdj.dat", "ubnvpdn.dat", "ubnvpdc.dat", "ubnvpdp.dat"}) {
        for (int32_t command : {XVPD_DELETE_DEFAULT, XVPD_ALTER_DEFAULT, XVPD_SEARCH_LOC_DEFAULT, XVPD_MOVE_DEFAULT}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(command));
            write_sample_store();
            Bytes before = exists(name) ? read_file(name) : contents;
            write_file(name, before);
            fs::remove(path("microcode.log"));
            chain_.clear();
            XVPD_STRUCT &r = alter(command, "A-B1", name);
            set_text(r.new_fru_location, "A-B2");
            EXPECT_EQ(xvpd_mgr(chain_head()), 8);
            EXPECT_EQ(r.return_code, XVPD_RC_DEFAULT_NAME_RESERVED);
            EXPECT_EQ(read_file(name), before);
            auto log = log_entries();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].error_code(), XVPD_RC_DEFAULT_NAME_RESERVED);
            EXPECT_TRUE(traced(std::string("XVPD   F: DEFAULT file name is a working file of the library: ") + name));
            xvpd_free(chain_head());
        }
    }
    // The reserve copy is a VPD file and may be worked on by name.
    chain_.clear();
    XVPD_STRUCT &r = alter(XVPD_SEARCH_LOC_DEFAULT, "U0.1-P1-C1", "ubnvpdf.dat");
    EXPECT_NE(r.return_code, XVPD_RC_DEFAULT_NAME_RESERVED);
    xvpd_mgr(chain_head());
    EXPECT_NE(r.return_code, XVPD_RC_DEFAULT_NAME_RESERVED);
    xvpd_free(chain_head());
}

}  // namespace
