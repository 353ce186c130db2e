// Recovery from an interrupted rebuild: the intent record "ubnvpdj.dat" says
// that "tempvpd.dat" is the whole backup of "ubnvpd.dat"; the file check
// restores it when "ubnvpd.dat" is unusable and removes the record otherwise.
#include <string>
#include <vector>

#include "module_state.h"
#include "store_fixture.h"
#include "xdfc.h"
#include "xplat_faults.h"

namespace {

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes intent_for(size_t bytes) {
    return text_bytes("UBNVPDJ 1 ubnvpd.dat tempvpd.dat " + std::to_string(bytes) + "\n");
}

const std::vector<VpdFields> kBackup{
    {"P1-C1", "BACKUP1", "", "", "", "28E5", "20260102000000", "9117", "570", "10ABCDE", ""},
    {"P1-C2", "BACKUP2", "", "", "", "2849", "20260102000000", "9117", "570", "10ABCDE", ""},
};
const std::vector<VpdFields> kReserve{
    {"P1-C1", "RESERVE", "", "", "", "28E5", "20250101000000", "9117", "570", "10ABCDE", ""},
};

class RecoveryTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        write_sample_store();
        write_file("ubnvpdf.dat", vpd_file(kReserve));
        backup_ = vpd_file(kBackup);
    }
    // An interrupted rebuild: the backup and its intent record.
    void leave_rebuild(const Bytes &vpd) {
        write_file("tempvpd.dat", backup_);
        write_file("ubnvpdj.dat", intent_for(backup_.size()));
        if (vpd.empty() && !keep_empty_) {
            fs::remove(path("ubnvpd.dat"));
        } else {
            write_file("ubnvpd.dat", vpd);
        }
    }
    // A lookup of P1-C1; its part number tells which records are in place.
    int32_t request(std::string *part_number) {
        chain_.clear();
        XVPD_STRUCT &r = add_record(XVPD_REQUEST);
        set_text(r.fru_location, "P1-C1");
        int32_t rc = xvpd_mgr(chain_head());
        *part_number = text_of(r.out_vpd1.part_number);
        last_code_ = r.return_code;
        return rc;
    }
    std::vector<uint16_t> logged() const {
        std::vector<uint16_t> codes;
        for (const LogEntry &e : log_entries()) codes.push_back(e.error_code());
        return codes;
    }
    Bytes backup_;
    bool keep_empty_ = false;
    int32_t last_code_ = 0;
};

// "ubnvpd.dat" absent, empty or cut inside a record: the backup comes back
// before the command runs, never the reserve copy.
TEST_F(RecoveryTest, UnusableFileIsRestoredFromTheBackupOfTheRebuild) {
    struct Case {
        const char *name;
        Bytes vpd;
        bool keep_empty;
    };
    Bytes cut = vpd_file(kBackup);
    cut.resize(129 + 50);
    const Case cases[] = {{"absent", {}, false}, {"empty", {}, true}, {"cut", cut, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("microcode.log"));
        keep_empty_ = c.keep_empty;
        leave_rebuild(c.vpd);
        std::string pn;
        EXPECT_EQ(request(&pn), 0);
        EXPECT_EQ(pn, "BACKUP1");
        EXPECT_EQ(read_file("ubnvpd.dat"), backup_);
        EXPECT_FALSE(exists("ubnvpdj.dat"));
        EXPECT_FALSE(exists("tempvpd.dat"));
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error_code(), XVPD_RC_RECOVERED);
        EXPECT_EQ(log[0].ret_code(), 2) << "the restored file's record count";
        EXPECT_TRUE(traced("XVPD   F: Restore ubnvpd.dat from the backup of an interrupted rebuild (258 bytes)"));
    }
}

// A whole "ubnvpd.dat" is the old or the new file of the rebuild: the record
// goes, the file stays.
TEST_F(RecoveryTest, WholeFileKeepsItsRecordsAndTheIntentRecordGoes) {
    Bytes whole = read_file("ubnvpd.dat");
    leave_rebuild(whole);
    std::string pn;
    EXPECT_EQ(request(&pn), 0);
    EXPECT_EQ(pn, "12R3456");
    EXPECT_EQ(read_file("ubnvpd.dat"), whole);
    EXPECT_FALSE(exists("ubnvpdj.dat"));
    EXPECT_TRUE(logged().empty());
    EXPECT_TRUE(traced("XVPD   F: Remove the intent record ubnvpdj.dat: ubnvpd.dat is whole"));
}

// One stray byte after the whole records (a record's end-of-file mark) still
// makes a whole file of the rebuild: the backup does not come back over it.
TEST_F(RecoveryTest, OneStrayByteAfterTheWholeRecordsKeepsTheFile) {
    Bytes whole = read_file("ubnvpd.dat");
    Bytes stray = whole;
    stray.push_back(0x1A);
    leave_rebuild(stray);
    std::string pn;
    request(&pn);
    EXPECT_EQ(pn, "12R3456") << "the backup came back over the file";
    Bytes now = read_file("ubnvpd.dat");
    ASSERT_GE(now.size(), whole.size());
    EXPECT_EQ(Bytes(now.begin(), now.begin() + static_cast<std::ptrdiff_t>(whole.size())), whole);
    EXPECT_FALSE(exists("ubnvpdj.dat"));
    for (uint16_t code : logged()) EXPECT_NE(code, XVPD_RC_RECOVERED);
    EXPECT_TRUE(traced("XVPD   F: Remove the intent record ubnvpdj.dat: ubnvpd.dat is whole"));
}

// Without a record that names it, or with one whose size does not match,
// "tempvpd.dat" is scratch: the documented handling of an empty file stays.
TEST_F(RecoveryTest, ScratchTempFileIsNeverRestoredFrom) {
    struct Case {
        const char *name;
        Bytes intent;  // empty: no intent record
        size_t temp_size;
        const char *trace;
    };
    const Case cases[] = {
        {"no record", {}, 258, nullptr},
        {"size differs", intent_for(258), 129, "XVPD   F: Remove the intent record ubnvpdj.dat: tempvpd.dat is no backup"},
        {"record cut short", text_bytes("UBNVPDJ 1 ubnvpd.d"), 258,
         "XVPD   F: Remove the intent record ubnvpdj.dat: it names no backup"},
        {"record of no whole size", intent_for(250), 250,
         "XVPD   F: Remove the intent record ubnvpdj.dat: it names no backup"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path("microcode.log"));
        write_file("ubnvpdf.dat", vpd_file(kReserve));
        write_file("ubnvpd.dat", {});
        Bytes temp = backup_;
        temp.resize(c.temp_size);
        write_file("tempvpd.dat", temp);
        if (!c.intent.empty()) write_file("ubnvpdj.dat", c.intent);
        std::string pn;
        EXPECT_EQ(request(&pn), 8);
        EXPECT_EQ(last_code_, XVPD_RC_RESERVE_COPY);
        EXPECT_EQ(logged(), std::vector<uint16_t>{XVPD_RC_RESERVE_COPY});
        EXPECT_EQ(read_file("ubnvpd.dat"), vpd_file(kReserve)) << "the documented reserve copy";
        EXPECT_EQ(read_file("tempvpd.dat"), temp) << "scratch is left as it is";
        EXPECT_FALSE(exists("ubnvpdj.dat"));
        if (c.trace != nullptr) {
            EXPECT_TRUE(traced(c.trace));
        }
    }
}

// A file of that name that no rebuild wrote (a caller's DEFAULT file) is
// neither read as a record nor removed.
TEST_F(RecoveryTest, ForeignFileOfTheNameIsLeftAlone) {
    Bytes foreign = vpd_file(kBackup);
    write_file("ubnvpdj.dat", foreign);
    std::string pn;
    EXPECT_EQ(request(&pn), 0);
    EXPECT_EQ(read_file("ubnvpdj.dat"), foreign);
    write_file("ubnvpdj.dat", text_bytes("some notes\n"));
    EXPECT_EQ(request(&pn), 0);
    EXPECT_EQ(read_file("ubnvpdj.dat"), text_bytes("some notes\n"));
}

// A restore that fails stops the call with 694 and leaves everything for the
// next call, which restores; the reserve copy never comes in between.
TEST_F(RecoveryTest, FailedRestoreStopsTheCallAndTheNextCallRestores) {
    SKIP_WITHOUT_FAULT_INJECTION();
    leave_rebuild({});
    xplat_faults_set("xdfc_file_copy@tempvpd.dat:1");
    std::string pn;
    EXPECT_EQ(request(&pn), 8);
    xplat_faults_set(nullptr);
    EXPECT_EQ(last_code_, XVPD_RC_INTENT_RECORD);
    EXPECT_EQ(logged(), std::vector<uint16_t>{XVPD_RC_INTENT_RECORD});
    EXPECT_FALSE(exists("ubnvpd.dat"));
    EXPECT_EQ(read_file("ubnvpdj.dat"), intent_for(258));
    EXPECT_EQ(read_file("tempvpd.dat"), backup_);

    EXPECT_EQ(request(&pn), 0);
    EXPECT_EQ(pn, "BACKUP1");
    EXPECT_EQ(logged(), (std::vector<uint16_t>{XVPD_RC_INTENT_RECORD, XVPD_RC_RECOVERED}));
}

// The look and the removal of the record: a failure stops the call, since a
// record left behind could later name a backup that is no longer one.
TEST_F(RecoveryTest, FailedLookOrRemovalStopsTheCall) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Bytes whole = read_file("ubnvpd.dat");
    for (const char *fault : {"xdfc_query_file_size@ubnvpdj.dat:1", "xdfc_delete_file@ubnvpdj.dat:1"}) {
        SCOPED_TRACE(fault);
        fs::remove(path("microcode.log"));
        leave_rebuild(whole);
        xplat_faults_set(fault);
        std::string pn;
        EXPECT_EQ(request(&pn), 8);
        xplat_faults_set(nullptr);
        EXPECT_EQ(last_code_, XVPD_RC_INTENT_RECORD);
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].ret_code(), XDFC_RC_INJECTED);
        EXPECT_EQ(read_file("ubnvpd.dat"), whole);
        EXPECT_TRUE(exists("ubnvpdj.dat"));
    }
    xplat_faults_set("xdfc_query_file_size@ubnvpdj.dat:1");
    fs::remove(path("ubnvpdj.dat"));
    std::string pn;
    EXPECT_EQ(request(&pn), 8) << "the look fails also when there is no record";
}

// A DEFAULT command restores "ubnvpd.dat" before it runs as well.
TEST_F(RecoveryTest, DefaultCommandRestoresFirst) {
    leave_rebuild({});
    write_file("mine.dat", vpd_file(kReserve));
    XVPD_STRUCT &r = add_record(XVPD_SEARCH_LOC_DEFAULT);
    set_text(r.fru_location, "P1-C1");
    set_text(r.default_file_name, "mine.dat");
    EXPECT_EQ(xvpd_mgr(chain_head()), 0);
    xvpd_free(chain_head());
    EXPECT_EQ(read_file("ubnvpd.dat"), backup_);
    EXPECT_EQ(logged(), std::vector<uint16_t>{XVPD_RC_RECOVERED});
    EXPECT_FALSE(exists("ubnvpdj.dat"));
}

// A record beside a "ubnvpd.dat" whose size cannot be had: a DEFAULT
// rewrite would put its scratch in "tempvpd.dat", where the record says the
// backup is.  The call stops with 694 and the backup stays for the next call.
TEST_F(RecoveryTest, DefaultRewriteStopsWhileTheBackupMayBeNeeded) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Bytes whole = read_file("ubnvpd.dat");
    leave_rebuild(whole);
    write_file("mine.dat", vpd_file(kReserve));
    XVPD_STRUCT &r = add_record(XVPD_DELETE_DEFAULT);
    set_text(r.fru_location, "P1-C1");
    set_text(r.default_file_name, "mine.dat");
    xplat_faults_set("xdfc_query_file_size@ubnvpd.dat:1");
    EXPECT_EQ(xvpd_mgr(chain_head()), 8);
    xplat_faults_set(nullptr);
    EXPECT_EQ(r.return_code, XVPD_RC_INTENT_RECORD);
    xvpd_free(chain_head());
    EXPECT_EQ(read_file("tempvpd.dat"), backup_);
    EXPECT_EQ(read_file("mine.dat"), vpd_file(kReserve));
    EXPECT_EQ(read_file("ubnvpdj.dat"), intent_for(backup_.size()));

    std::string pn;
    EXPECT_EQ(request(&pn), 0) << "the next call finds ubnvpd.dat whole and removes the record";
    EXPECT_FALSE(exists("ubnvpdj.dat"));
}

}  // namespace
