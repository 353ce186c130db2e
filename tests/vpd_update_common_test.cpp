// XVPD_UPDATE_COMMON, XVPD_FIX_COMMON and XVPD_CLEANUP_VPD: the stamping rules
// of each command, the rebuild of "ubnvpd.dat" and every failure of it.
#include <cstring>
#include <string>
#include <vector>

#include "call_setup.h"
#include "module_state.h"
#include "store_fixture.h"
#include "xdfc.h"
#include "xplat_faults.h"
#include "xvpd_struct.h"

namespace {

using Texts = std::vector<std::string>;

// The third, fourth and fifth texts are the ones the commands copy into records: serial number
// "10ABCDE", machine type "9117" and model "570". None of them occurs in kRecords, so a copied
// field can be told from a kept one.
const ConfigFields kConfig{"V01", "F04", "10ABCDE", "9117", "570", "F30", "F43", "", "", "", ""};

// Records 2 and 3 have an empty and a blank location; record 1 has a machine
// type that begins with a blank, a model with text, no time stamp and no
// serial number.
const std::vector<VpdFields> kRecords{
    {"P1-C1", "12R3456", "RAW39", "F52", "F65", "28E5", "20200101000000", "1234", "ABC", "SN0", "R120"},
    {"P1-C2", "09P1234", "", "", "", "2849", "", " 12", "XYZ", "", "R2"},
    {"", "DELETED", "", "", "", "", "", "", "", "", ""},
    {" U0.1", "44V5678", "", "", "", "31A2", "20210101000000", "5678", "DEF", "SN3", ""},
};

// A leading blank alone makes a text count as empty, whatever follows it. The machine type " 12"
// of record 1 and the location " U0.1" of record 3 are both empty by this rule.
bool empty_text(const std::string &s) { return s.empty() || s[0] == ' '; }

// The records a command leaves, built from the rules of each command.
Bytes expected_file(int32_t command, const std::string &stamp, const ConfigFields &cfg) {
    // Works out the file apart from the handler, so that tests can compare whole files byte for
    // byte. Record 1 shows how the commands differ: fix and cleanup keep its model "XYZ" but
    // replace the machine type " 12" with "9117", while update replaces both.
    std::vector<VpdFields> out;
    // Taken by value: the fields are overwritten below, and kRecords must keep the first texts for
    // later comparisons.
    for (VpdFields r : kRecords) {
        bool blank_location = empty_text(r.loc);
        // Only cleanup drops records. Update and fix keep records 2 and 3 and stamp them too, so
        // their file stays at 4 * 129 = 516 bytes, while that of cleanup shrinks to 2 * 129 = 258.
        if (command == XVPD_CLEANUP_VPD && blank_location) continue;
        bool always = command == XVPD_UPDATE_COMMON;
        // For update the old value is not looked at, so even an empty configuration text
        // overwrites a filled field. The stamp is a parameter because the handler takes it from
        // the clock and a test learns it only afterwards.
        if (always || empty_text(r.ts)) r.ts = stamp;
        if (always || empty_text(r.mt)) r.mt = cfg.mt;
        if (always || empty_text(r.model)) r.model = cfg.model;
        if (always || empty_text(r.sn)) r.sn = cfg.sn;
        out.push_back(r);
    }
    return vpd_file(out);
}

// The index counts from 0. These are the bytes from before any stamping, which is what the log
// entry of a dropped record must hold.
Bytes record_bytes(size_t index) { return vpd_record(kRecords[index]); }

// The buffer starts zeroed and has room for the 14 digits and an end of string. Digit texts of
// equal length sort in time order, so callers can compare two stamps as plain strings.
std::string local_stamp() {
    char buffer[16] = {};
    get_current_tod(buffer);
    return buffer;
}

// The time stamp of record 1, which every command stamps.
std::string stamp_in(const Bytes &file) {
    // Record 1 starts at byte 129 and its stamp at 129 + 83 = 212. A file of less than two records
    // gives an empty text, which callers see as a wrong length instead of reading past the end.
    // Record 1 keeps this place after a cleanup, because records 0 and 1 both have a location.
    if (file.size() < 2 * 129) return {};
    return text_of(reinterpret_cast<const char *>(&file[129 + 83]), 15);
}

// `wanted` appears in `lines` in this order (other lines may lie between).
::testing::AssertionResult in_order(const Texts &lines, const Texts &wanted) {
    // The position only moves forward and a matched line is used up. A flow that lists "XVPD   F:
    // Close UBNVPD.DAT" twice therefore needs two such lines, with the steps listed between them
    // in between.
    size_t at = 0;
    for (const std::string &w : wanted) {
        while (at < lines.size() && lines[at] != w) ++at;
        if (at == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << w;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// Base of the tests that call the handler directly instead of through the dispatcher. That way the
// handler's own result can be checked apart from the code it leaves in the record and from the
// overall result in the shared state.
class UpdateCommonTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        write_file("ubnvpd.dat", vpd_file(kRecords));
        write_file("ubnvpdc.dat", config_record(kConfig));
        // The record starts with return code 0, no results and no count. run() itself sets only
        // the command and the location on top of this.
        std::memset(&rec_, 0, sizeof rec_);
    }

    // Runs the handler on rec_ with the files open as the dispatcher leaves
    // them, the faults set only around the handler, and closes what is open.
    int32_t run(int32_t command, const char *faults = nullptr) {
        rec_.command = command;
        // Any location but "*" will do: expect_record_left_searched() then proves that the handler
        // put the "*" there.
        set_text(rec_.fru_location, "P1-C1");
        call_setup::enter_command(rec_, false);
        EXPECT_TRUE(call_setup::open_vpd_file());
        EXPECT_TRUE(call_setup::open_config_file());
        xplat_faults_set(faults);
        int32_t result = xvpd_update_common();
        xplat_faults_set(nullptr);
        // Must be read before close_open_files(), which clears the flag.
        vpd_open_after_ = xvpd::state().vpd_file_open;
        close_open_files();
        return result;
    }

    void close_open_files() {
        int32_t rc = 0;
        // A stream is closed only while its flag is set, since the handler may have closed it
        // already. The flags are cleared whatever rc says, so a second run() in the same test
        // starts with nothing marked as open.
        if (xvpd::state().vpd_file_open) xdfc_close_file(xvpd::state().xvpd_stream, &rc);
        if (xvpd::state().vpdc_file_open) xdfc_close_file(xvpd::state().xvpd_config_stream, &rc);
        xvpd::state().vpd_file_open = 0;
        xvpd::state().vpdc_file_open = 0;
    }

    // What every rebuild leaves in the interface record.
    void expect_record_left_searched() const {
        // The handler searches for location "*" with the caller's own record and leaves it that
        // way, so the record no longer tells which command was asked for. The results pointer must
        // be null, since the handler releases what its search allocated.
        EXPECT_EQ(rec_.command, XVPD_SEARCH_LOCATION);
        EXPECT_EQ(text_of(rec_.fru_location), "*");
        EXPECT_EQ(rec_.search_results, nullptr);
    }

    XVPD_STRUCT rec_;
    int32_t vpd_open_after_ = 0;
};

// ---- the three commands ----------------------------------------------------

struct CommandCase {
    int32_t command;
    // Trace lines for the dropped records, in file order. Their number is also the number of log
    // entries expected.
    Texts discards;
};
// The test library finds this through the type of its argument. Without it a failing case would be
// shown as raw bytes.
void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.command; }

class CommandRules : public UpdateCommonTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandRules, StampsRecordsAndRebuildsTheFile) {
    const CommandCase &c = GetParam();
    // The handler reads the clock itself, so its stamp cannot be known beforehand. Reading the
    // clock before and after the call gives the range it must lie in.
    std::string before = local_stamp();
    int32_t result = run(c.command);
    std::string after = local_stamp();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(rec_.return_code, 0);
    EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 0);
    expect_record_left_searched();
    // This counts the records the search found, not those written: it is 4 for cleanup as well,
    // although only two records reach the new file.
    EXPECT_EQ(rec_.search_count, 4);
    EXPECT_EQ(vpd_open_after_, 1) << "the new file stays open for the rest of the call";
    EXPECT_EQ(text_of(rec_.out_config.machine_type), "9117");
    EXPECT_EQ(text_of(rec_.out_config.field_30), "F30");

    // Record 1 had no time stamp: every command stamps it.
    Bytes file = read_file("ubnvpd.dat");
    std::string stamp = stamp_in(file);
    ASSERT_EQ(stamp.size(), 14u);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // The stamp of record 1 is used for the whole expected file, so this also shows that one stamp
    // serves the whole call, even if the clock moves on between two records.
    EXPECT_EQ(file, expected_file(c.command, stamp, kConfig));
    EXPECT_FALSE(exists("tempvpd.dat"));

    // The old file is closed before it is copied, and the copy is made before the new image is
    // opened, so a second set of the records exists before any record is written.
    Texts flow{"XVPD   F: Got VPD Data", "XVPD   F: Get Mach Cfg Data", "XVPD   F: Close UBNVPD.DAT",
               "XVPD   F: Backup VPD to TEMPVPD.DAT"};
    if (c.command == XVPD_CLEANUP_VPD) flow.push_back("XVPD   F: Got memory to hold VPD data");
    flow.insert(flow.end(), {"XVPD   F: Re-open UBNVPD.DAT", "XVPD   F: Update 4 VPD records"});
    flow.insert(flow.end(), c.discards.begin(), c.discards.end());
    flow.insert(flow.end(), {"XVPD   F: Close UBNVPD.DAT", "XVPD   F: Delete VPD file",
                             "XVPD   F: Open new UBNVPD.DAT", "XVPD   F: UBNVPD.DAT updated OK",
                             "XVPD   F: Erase TEMPVPD.DAT"});
    EXPECT_TRUE(in_order(traces(), flow));
    EXPECT_FALSE(traced("XVPD   F: LOG the ERROR condition"));
    // Compared both ways: cleanup must trace its block of memory, update and fix must not.
    EXPECT_EQ(traced("XVPD   F: Got memory to hold VPD data"), c.command == XVPD_CLEANUP_VPD);

    // Each dropped record is logged with its bytes as they were read.
    auto log = log_entries();
    ASSERT_EQ(log.size(), c.discards.size());
    // Entry 0 belongs to record 2 and entry 1 to record 3, hence 2 + i. The bytes compared have
    // the fields unstamped, so a handler that stamped a record before logging it would fail here.
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].error_code(), 666);
        EXPECT_EQ(log[i].ret_code(), 0);
        EXPECT_EQ(log[i].flags(), 0u);
        EXPECT_EQ(log[i].data, record_bytes(2 + i));
    }
}

// The command's number becomes the end of the test name, which must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandRules,
    ::testing::Values(CommandCase{XVPD_UPDATE_COMMON, {}}, CommandCase{XVPD_FIX_COMMON, {}},
                      CommandCase{XVPD_CLEANUP_VPD,
                                  {"XVPD   F: Discard record 2 with BLANK or NULL location",
                                   "XVPD   F: Discard record 3 with BLANK or NULL location"}}),
    [](const auto &info) { return std::to_string(info.param.command); });

// With nothing in the configuration, update clears machine type, model and serial number in the
// four records. Fix writes only where a field counts as empty: record 1 loses its " 12" but keeps
// "XYZ".
TEST_F(UpdateCommonTest, EmptyConfigurationClearsOnUpdateAndLeavesEmptyFieldsOnFix) {
    const ConfigFields empty{};
    for (int32_t command : {XVPD_UPDATE_COMMON, XVPD_FIX_COMMON}) {
        SCOPED_TRACE(command);
        // Written anew for each pass. Otherwise fix would start from the stamps and cleared fields
        // that update left, and not from kRecords.
        write_file("ubnvpd.dat", vpd_file(kRecords));
        write_file("ubnvpdc.dat", {});
        // as after loading
        std::memset(xvpd::state().config_file_in, 0, sizeof xvpd::state().config_file_in);
        // Drops the count and command that the first pass left in the record.
        std::memset(&rec_, 0, sizeof rec_);
        ASSERT_EQ(run(command), 0);
        EXPECT_EQ(rec_.return_code, 0);
        Bytes file = read_file("ubnvpd.dat");
        std::string stamp = stamp_in(file);
        EXPECT_EQ(stamp.size(), 14u) << "the time stamp is written all the same";
        EXPECT_EQ(file, expected_file(command, stamp, empty));
    }
}

// The rebuild runs to its end with no record to write: the new image replaces the old file at 0
// bytes and the command succeeds. Cleanup does not delete the file for being empty.
TEST_F(UpdateCommonTest, CleanupOfOnlyBlankLocationsLeavesAnEmptyFile) {
    write_file("ubnvpd.dat", vpd_file({kRecords[2], kRecords[3]}));
    EXPECT_EQ(run(XVPD_CLEANUP_VPD), 0);
    EXPECT_EQ(rec_.return_code, 0);
    EXPECT_TRUE(exists("ubnvpd.dat"));
    EXPECT_TRUE(read_file("ubnvpd.dat").empty());
    EXPECT_FALSE(exists("tempvpd.dat"));
    EXPECT_EQ(rec_.search_count, 2);
    EXPECT_EQ(log_entries().size(), 2u);
    EXPECT_TRUE(traced("XVPD   F: UBNVPD.DAT updated OK"));
}

TEST_F(UpdateCommonTest, FileWithoutRecordsIsLeftAlone) {
    write_file("ubnvpd.dat", {});
    // This block is on the stack, so the handler must only drop the pointer. Passing it to a
    // release function would be an error even though the record held it on entry.
    uint8_t callers_block[4] = {};
    rec_.search_results = callers_block;  // not the handler's to release
    rec_.search_count = 7;
    EXPECT_EQ(run(XVPD_UPDATE_COMMON), 0);
    EXPECT_EQ(rec_.return_code, 0);
    expect_record_left_searched();
    EXPECT_TRUE(traced("XVPD   F: Nothing in UBNVPD.DAT"));
    // With no record found, the command ends before the configuration is asked for, so nothing is
    // stamped and no backup is made.
    EXPECT_FALSE(traced("XVPD   F: Get Mach Cfg Data"));
    EXPECT_FALSE(exists("tempvpd.dat"));
    EXPECT_TRUE(read_file("ubnvpd.dat").empty());
    EXPECT_EQ(vpd_open_after_, 1);
    EXPECT_TRUE(log_entries().empty());
}

// A failed search or configuration request ends the command before any file
// is touched: the VPD file stays open as the dispatcher opened it.
struct EarlyFailure {
    const char *name;
    const char *faults;
    int32_t code;
    // What the handler returns, while code is what it leaves in the record. It is 8 in both cases
    // here; after a failed rebuild the handler returns the log service's 0 instead.
    int32_t result;
    Texts flow;
};

void PrintTo(const EarlyFailure &c, std::ostream *os) { *os << c.name; }

class EarlyFailureTest : public UpdateCommonTest, public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(EarlyFailureTest, LeavesTheFileOpenAndUntouched) {
    const EarlyFailure &c = GetParam();
    EXPECT_EQ(run(XVPD_UPDATE_COMMON, c.faults), c.result);
    EXPECT_EQ(rec_.return_code, c.code);
    EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 8);  // the code's result
    expect_record_left_searched();
    EXPECT_TRUE(in_order(traces(), c.flow));
    EXPECT_FALSE(traced("XVPD   F: Close UBNVPD.DAT"));
    EXPECT_FALSE(traced("XVPD   F: LOG the ERROR condition"));
    EXPECT_EQ(vpd_open_after_, 1);
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd_file(kRecords));
    EXPECT_FALSE(exists("tempvpd.dat"));
    ASSERT_EQ(log_entries().size(), 1u) << "only the failing step's own report";
    EXPECT_EQ(log_entries()[0].error_code(), c.code);
}

// The number at the end of a fault text picks which matching call fails: the first read of the
// configuration file, or the second allocation made from search.cpp. Both come before the backup
// step.
INSTANTIATE_TEST_SUITE_P(
    BeforeRebuild, EarlyFailureTest,
    ::testing::Values(EarlyFailure{"ConfigRead", "xdfc_read@ubnvpdc.dat:1", XVPD_RC_CONFIG_READ, 8,
                                   {"XVPD   F: Got VPD Data", "XVPD   F: Get Mach Cfg Data",
                                    "XVPD   F: Problem getting Mach Cfg Data"}},
                      EarlyFailure{"SearchResultsMemory", "tavnmemdebug_malloc@search.cpp:2",
                                   XVPD_RC_SEARCH_NO_MEMORY, 8,
                                   {"XVPD   F: Error allocating memory for search results"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- failures of the rebuild -------------------------------------------------

enum class Left { Before, Updated };

// One way for the rebuild to fail and what it must leave behind. In each row the old records
// survive in at least one place: where vpd_file is Updated, backup_kept is true.
struct FailureCase {
    const char *name;
    int32_t command;
    const char *faults;
    int32_t code;
    // Before means the four records byte for byte as SetUp() wrote them. Updated means the stamped
    // image has taken their place, as after a success.
    Left vpd_file;
    bool backup_kept;      // "tempvpd.dat" still holds the records from before
    Texts flow;            // in this order
    Texts absent;          // never traced
    // The detail code in the last log entry follows the last file step, not the first failure. A
    // restore and erase that both work leave 0, although 1099 was traced earlier; it stays 1099
    // when one of them fails or no restore runs.
    int32_t report_ret_code;
    std::vector<uint16_t> reports;  // error codes of the log entries, in order
    bool intent_kept = false;       // "ubnvpdj.dat" still names the backup
};

const Texts kFailed{"XVPD   F: Could not re-open VPD"};
// These lines tell the paths apart. Restore needs a finished backup and an update that did not
// complete, and a failed copy back stops the erase, so that the backup remains. The report is made
// in each failing row.
const char kRestore[] = "XVPD   F: Restore VPD from TEMPVPD.DAT";
const char kErase[] = "XVPD   F: Erase TEMPVPD.DAT";
const char kReport[] = "XVPD   F: LOG the ERROR condition";

// The new image is made in "ubnvpdn.dat" and renamed over "ubnvpd.dat":
// "ubnvpd.dat" is never emptied, so every failure leaves it whole.
const FailureCase kFailures[] = {
    {"CloseBeforeBackup", XVPD_UPDATE_COMMON, "xdfc_close_file@ubnvpd.dat:1", 635, Left::Before, false,
     {"XVPD   F: Close UBNVPD.DAT", "XVPD   F: Could not re-open VPD", "XVPD   F: DFC CRC = 1099", kReport},
     {"XVPD   F: Backup VPD to TEMPVPD.DAT", kRestore, kErase}, 1099, {635}},
    {"BackupCopy", XVPD_UPDATE_COMMON, "xdfc_file_copy:1", 635, Left::Before, false,
     {"XVPD   F: Backup VPD to TEMPVPD.DAT", "XVPD   F: Could not re-open VPD", "XVPD   F: DFC CRC = 1099",
      kReport},
     {"XVPD   F: Write intent record UBNVPDJ.DAT", "XVPD   F: Re-open UBNVPD.DAT", kRestore, kErase}, 1099,
     {635}},
    {"IntentRecord", XVPD_UPDATE_COMMON, "xdfc_write@ubnvpdj.dat:1", 635, Left::Before, false,
     {"XVPD   F: Write intent record UBNVPDJ.DAT", "XVPD   F: Could not re-open VPD",
      "XVPD   F: DFC CRC = 1099", kRestore, kErase, kReport},
     {"XVPD   F: Re-open UBNVPD.DAT"}, 0, {635}},
    {"OpenNewImage", XVPD_UPDATE_COMMON, "xdfc_search_file_open2@ubnvpdn.dat:1", 635, Left::Before, false,
     {"XVPD   F: Re-open UBNVPD.DAT", "XVPD   F: Could not re-open VPD", "XVPD   F: DFC CRC = 1099", kRestore,
      kErase, kReport},
     {"XVPD   F: Update 4 VPD records"}, 0, {635}},
    {"CloseNewImage", XVPD_UPDATE_COMMON, "xdfc_close_file@ubnvpdn.dat:1", 636, Left::Before, false,
     {"XVPD   F: Update 4 VPD records", "XVPD   F: ERROR closing or deleting VPD file",
      "XVPD   F: DFC return code = 1099", kRestore, kErase, kReport},
     {"XVPD   F: Delete VPD file"}, 0, {636}},
    {"RenameNewImage", XVPD_FIX_COMMON, "xdfc_rename_file:1", 636, Left::Before, false,
     {"XVPD   F: Delete VPD file", "XVPD   F: ERROR closing or deleting VPD file",
      "XVPD   F: DFC return code = 1099", kRestore, kErase, kReport},
     {"XVPD   F: Open new UBNVPD.DAT"}, 0, {636}},
    {"OpenRenamed", XVPD_CLEANUP_VPD, "xdfc_search_file_open2@ubnvpd.dat:1", 637, Left::Before, false,
     {"XVPD   F: Open new UBNVPD.DAT", "XVPD   F: ERROR opening updated UBNVPD.DAT",
      "XVPD   F: DFC return code = 1099", kRestore, kErase, kReport},
     {"XVPD   F: UBNVPD.DAT updated OK"}, 0, {666, 666, 637}},
    {"Write", XVPD_UPDATE_COMMON, "xdfc_write@ubnvpdn.dat:1", 638, Left::Before, false,
     {"XVPD   F: ERROR writing updated UBNVPD.DAT", "XVPD   F: DFC return code = 1099", kRestore, kErase,
      kReport},
     {"XVPD   F: UBNVPD.DAT updated OK"}, 0, {638}},
    {"EraseIntentRecord", XVPD_UPDATE_COMMON, "xdfc_delete_file@ubnvpdj.dat:1", 639, Left::Updated, true,
     {"XVPD   F: UBNVPD.DAT updated OK", "XVPD   F: Erase UBNVPDJ.DAT", "XVPD   F: ERROR erasing UBNVPDJ.DAT",
      "XVPD   F: DFC return code = 1099", kReport},
     {kRestore, kErase}, 1099, {639}, true},
    {"EraseBackup", XVPD_UPDATE_COMMON, "xdfc_delete_file@tempvpd.dat:1", 639, Left::Updated, true,
     {"XVPD   F: UBNVPD.DAT updated OK", kErase, "XVPD   F: ERROR erasing TEMPVPD.DAT",
      "XVPD   F: DFC return code = 1099", kReport},
     {kRestore}, 1099, {639}},
    // The restore's own failures: the records stay in the backup, and in
    // "ubnvpd.dat" as well unless the new image had taken its place.
    {"WriteThenRestoreCopy", XVPD_UPDATE_COMMON, "xdfc_write@ubnvpdn.dat:1,xdfc_file_copy:2", 638, Left::Before,
     true, {"XVPD   F: ERROR writing updated UBNVPD.DAT", kRestore, kReport}, {kErase}, 1099, {638}},
    {"WriteThenRestoreClose", XVPD_UPDATE_COMMON, "xdfc_write@ubnvpdn.dat:1,xdfc_close_file@ubnvpdn.dat:1", 638,
     Left::Before, false, {"XVPD   F: ERROR writing updated UBNVPD.DAT", kRestore, kErase, kReport}, {}, 0,
     {638}},
    {"WriteThenEraseAfterRestore", XVPD_UPDATE_COMMON, "xdfc_write@ubnvpdn.dat:1,xdfc_delete_file@tempvpd.dat:1",
     639, Left::Before, true, {kRestore, kErase, "XVPD   F: ERROR erasing TEMPVPD.DAT", kReport}, {}, 1099, {639}},
    {"CloseNewImageThenRestoreCopy", XVPD_UPDATE_COMMON, "xdfc_close_file@ubnvpdn.dat:1,xdfc_file_copy:2", 636,
     Left::Before, true, {"XVPD   F: ERROR closing or deleting VPD file", kRestore, kReport}, {kErase}, 1099,
     {636}},
    {"RenameThenRestoreCopy", XVPD_UPDATE_COMMON, "xdfc_rename_file:1,xdfc_file_copy:2", 636, Left::Before, true,
     {"XVPD   F: ERROR closing or deleting VPD file", kRestore, kReport}, {kErase}, 1099, {636}},
    {"OpenRenamedThenRestoreCopy", XVPD_UPDATE_COMMON, "xdfc_search_file_open2@ubnvpd.dat:1,xdfc_file_copy:2",
     637, Left::Updated, true, {"XVPD   F: ERROR opening updated UBNVPD.DAT", kRestore, kReport}, {kErase}, 1099,
     {637}, true},
    {"OpenNewImageThenRestoreCopy", XVPD_UPDATE_COMMON, "xdfc_search_file_open2@ubnvpdn.dat:1,xdfc_file_copy:2",
     635, Left::Before, true, {"XVPD   F: Could not re-open VPD", kRestore, kReport}, {kErase}, 1099, {635}},
    {"CleanupBlockMemory", XVPD_CLEANUP_VPD, "tavnmemdebug_malloc@update_common.cpp:1", 635, Left::Before,
     false,
     {"XVPD   F: Backup VPD to TEMPVPD.DAT", "XVPD   F: MALLOC ERROR in xvpd_update_common()",
      "XVPD   F: Could not re-open VPD", "XVPD   F: DFC CRC = 0", kRestore, kErase, kReport},
     {"XVPD   F: Got memory to hold VPD data", "XVPD   F: Re-open UBNVPD.DAT"}, 0, {665, 635}},
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

// Rows with two faults aim the second at the recovery from the first: xdfc_file_copy:1 is the
// backup and xdfc_file_copy:2 the copy back. A failed copy back leaves the first code in the
// record, such as 638 for the write, but a failed erase of the backup replaces it with 639.
class RebuildFailure : public UpdateCommonTest, public ::testing::WithParamInterface<FailureCase> {};

// The rows also fix the order of erasing. The intent record goes before the backup, so one that is
// left over still names a backup that exists. If erasing the intent record fails, the backup is
// not touched; if erasing the backup fails, the intent record is already gone.
TEST_P(RebuildFailure, KeepsEveryRecordAndReportsTheStep) {
    const FailureCase &c = GetParam();
    const Bytes before = vpd_file(kRecords);
    int32_t result = run(c.command, c.faults);

    EXPECT_EQ(rec_.return_code, c.code);
    EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 8);
    expect_record_left_searched();
    EXPECT_EQ(rec_.search_count, 4);

    switch (c.vpd_file) {
    case Left::Before: EXPECT_EQ(read_file("ubnvpd.dat"), before) << "records lost"; break;
    case Left::Updated: {
        Bytes file = read_file("ubnvpd.dat");
        EXPECT_EQ(file, expected_file(c.command, stamp_in(file), kConfig));
        break;
    }
    }
    if (c.backup_kept) {
        EXPECT_EQ(read_file("tempvpd.dat"), before) << "records lost";
    } else {
        EXPECT_FALSE(exists("tempvpd.dat"));
    }
    // It is kept in two rows: when its own erase fails, and when the renamed image cannot be
    // opened and the copy back fails too. In the second the old records are in the backup alone.
    EXPECT_EQ(exists("ubnvpdj.dat"), c.intent_kept);
    if (c.intent_kept) {
        Bytes intent = read_file("ubnvpdj.dat");
        // The last number equals the size of the four records, 4 * 129 = 516 bytes.
        EXPECT_EQ(std::string(intent.begin(), intent.end()), "UBNVPDJ 1 ubnvpd.dat tempvpd.dat 516\n");
    }
    EXPECT_FALSE(exists("ubnvpdn.dat")) << "the new image is renamed or removed";
    // run() has closed what the state marks as open, so a stream counted here is one the handler
    // opened and lost track of.
    EXPECT_EQ(xdfc_open_streams(), 0u) << "a stream of the rebuild was left open";

    EXPECT_TRUE(in_order(traces(), c.flow));
    for (const std::string &t : c.absent) EXPECT_FALSE(traced(t)) << t;

    // The final report carries the record's code and the last detail code;
    // its result is the handler's.
    auto log = log_entries();
    std::vector<uint16_t> reports;
    for (const LogEntry &e : log) reports.push_back(e.error_code());
    // Earlier entries count too: cleanup logs 666 for each of two dropped records before its 637,
    // and the failed allocation logs 665 before 635.
    EXPECT_EQ(reports, c.reports);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().error_code(), c.code);
    EXPECT_EQ(log.back().ret_code(), c.report_ret_code);
    // Zero in spite of the failure, so the result alone does not tell that the rebuild failed. The
    // record's return_code and the shared xvpd_mgr_rc do.
    EXPECT_EQ(result, 0) << "the log service's result";
}

INSTANTIATE_TEST_SUITE_P(Steps, RebuildFailure, ::testing::ValuesIn(kFailures),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- through the dispatcher ------------------------------------------------

class ThroughManager : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        write_sample_store();
        // Written after the sample store, so that this is the configuration the command reads.
        write_file("ubnvpdc.dat", config_record({"V02", "F04", "SN99", "9406", "520", "", "", "", "", "", ""}));
        before_ = read_file("ubnvpd.dat");
    }
    Bytes before_;
};

TEST_F(ThroughManager, UpdateCommonStampsEveryRecordOfTheStore) {
    XVPD_STRUCT &r = add_record(XVPD_UPDATE_COMMON);
    EXPECT_EQ(xvpd_mgr(chain_head()), 0);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_EQ(r.command, XVPD_SEARCH_LOCATION);
    EXPECT_EQ(r.search_results, nullptr);
    EXPECT_EQ(r.search_count, 3);
    Bytes file = read_file("ubnvpd.dat");
    ASSERT_EQ(file.size(), before_.size());
    // The stamp takes 15 bytes from 83, the machine type 5 from 98, the model 4 from 103 and the
    // serial number 13 from 107, each starting where the one before ends. The stamp of record 0 is
    // the measure for the others.
    const std::string stamp = text_of(reinterpret_cast<const char *>(&file[83]), 15);
    for (size_t i = 0; i < 3; ++i) {
        const char *rec = reinterpret_cast<const char *>(&file[i * 129]);
        EXPECT_EQ(text_of(rec + 83, 15), stamp);
        EXPECT_EQ(text_of(rec + 98, 5), "9406");
        EXPECT_EQ(text_of(rec + 103, 4), "520");
        EXPECT_EQ(text_of(rec + 107, 13), "SN99");
        EXPECT_EQ(std::memcmp(rec, &before_[i * 129], 83), 0) << "fields before the stamp kept";
    }
    EXPECT_FALSE(exists("tempvpd.dat"));
}

// The rebuild leaves the overall result as an earlier record left it: the
// call still reports that record's non-fatal outcome.
TEST_F(ThroughManager, EarlierNonFatalResultSurvivesTheRebuild) {
    XVPD_STRUCT &search = add_record(XVPD_SEARCH_PN);
    set_text(search.part_number, "NOSUCHPN");
    XVPD_STRUCT &fix = add_record(XVPD_FIX_COMMON);
    // A search that finds nothing gives 1 in its record but 2 for the call, and 2 does not stop
    // the chain, so the fix still runs. Had the fix reset the shared result, the call would return
    // 0.
    EXPECT_EQ(xvpd_mgr(chain_head()), 2);
    EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 2);
    EXPECT_EQ(search.return_code, 1);
    EXPECT_EQ(fix.return_code, 0);
    EXPECT_EQ(read_file("ubnvpd.dat"), before_) << "every field was filled already";
}

TEST_F(ThroughManager, FailedWriteEndsTheCallWithTheStoreRestored) {
    // Ends the test in a build that cannot inject faults, where the write below would succeed.
    SKIP_WITHOUT_FAULT_INJECTION();
    XVPD_STRUCT &cleanup = add_record(XVPD_CLEANUP_VPD);
    XVPD_STRUCT &after = add_record(XVPD_REQUEST);
    // A mark that processing this record would overwrite. Result 8 ends the chain, unlike the 2 of
    // the test before, so the 77 must still be there.
    after.return_code = 77;
    // The fault can span the whole call, because it names the new image's file and so leaves other
    // writes alone.
    xplat_faults_set("xdfc_write@ubnvpdn.dat:1");
    EXPECT_EQ(xvpd_mgr(chain_head()), 8);
    xplat_faults_set(nullptr);
    EXPECT_EQ(cleanup.return_code, XVPD_RC_REBUILD_638);
    EXPECT_EQ(after.return_code, 77) << "the chain stopped";
    EXPECT_EQ(read_file("ubnvpd.dat"), before_);
    EXPECT_FALSE(exists("tempvpd.dat"));
    EXPECT_EQ(log_entries().back().error_code(), XVPD_RC_REBUILD_638);
}

}  // namespace
