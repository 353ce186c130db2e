// The request frame: chain checks, classification, opening of the data
// files, upper-casing and the per-record loop.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "module_state.h"
#include "store_fixture.h"
#include "xplat_faults.h"

namespace {

// Open descriptors of the process, the trace file's own one included (the
// null call first makes sure the trace service holds it open).
int open_descriptors() {
    xvpd_mgr(nullptr);
    int n = 0;
    // The count also takes in ".", ".." and the descriptor that opendir itself holds. That surplus
    // is the same in each call, so the number means something only when compared with another
    // count from this function.
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n;
}

class DispatcherTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        write_sample_store();
    }
    // Gives the position of the first line equal to the text, or the number of lines when there is
    // none. A missing line therefore sorts after the found ones, and a chain of "less than" checks
    // needs its last index tested against the number of lines.
    size_t index_of(const std::string &text) {
        auto lines = traces();
        return static_cast<size_t>(std::find(lines.begin(), lines.end(), text) - lines.begin());
    }
};

TEST_F(DispatcherTest, NullChainReturnsOneAndReleasesTheLock) {
    EXPECT_EQ(xvpd_mgr(nullptr), 1);
    EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 1);
    // The lock is free again: a second call gets it.
    EXPECT_EQ(xvpd_mgr(nullptr), 1);
    EXPECT_TRUE(traced("XVPD   D: VPD semaphore key is 96728014"));
}

TEST_F(DispatcherTest, UnusableFirstRecordReturnsOne) {
    // A page without access rights gives a pointer that is not null but faults on the first read.
    // The call can return 1 here only if it probes the pointer before it touches the record.
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    EXPECT_EQ(xvpd_mgr(static_cast<XVPD_STRUCT *>(page)), 1);
    EXPECT_TRUE(traced("XVPD   F: INVALID XVPD_STRUCT PTR for Number 1 interface"));
    munmap(page, 4096);
}

TEST_F(DispatcherTest, UnusableThirdRecordRejectsTheChainUntouched) {
    void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The reference is used again after the next add_record, so chain_ has to be a container that
    // leaves its elements in place when it grows.
    XVPD_STRUCT &first = add_record(XVPD_MOVE);
    set_text(first.fru_location, "p1-c1");
    set_text(first.new_fru_location, "p1-c9");
    // The chain is two real records and then the bad page, linked by hand. The trace counts
    // records from 1 here, hence "Number 3".
    add_record(XVPD_REQUEST).next = static_cast<XVPD_STRUCT *>(page);

    // The code is reported in the first record, the one place known to be writable.
    // XVPD_RC_BAD_RECORD_PTR is one of the codes above 32 whose result is 2 and not 8.
    EXPECT_EQ(xvpd_mgr(chain_head()), 2);
    EXPECT_EQ(first.return_code, XVPD_RC_BAD_RECORD_PTR);
    EXPECT_EQ(text_of(first.fru_location), "p1-c1") << "no record is upper-cased";
    EXPECT_TRUE(traced("XVPD   F: INVALID XVPD_STRUCT PTR for Number 3 interface"));
    EXPECT_FALSE(traced("XVPD   F: Opening UBNVPD.DAT"));
    munmap(page, 4096);
}

TEST_F(DispatcherTest, InvalidCodeRejectsTheWholeChain) {
    for (int32_t bad : {0, 9, 15, 371, -10}) {
        chain_.clear();
        clear_traces();
        XVPD_STRUCT &first = add_record(XVPD_SEARCH_ALL_UNITS);
        // 77 and 55 are marks. The first must be overwritten, as the rejection is reported in the
        // head of the chain. The second must survive, which shows that the record with the bad
        // code was not written to.
        first.return_code = 77;
        XVPD_STRUCT &second = add_record(bad);
        second.return_code = 55;
        EXPECT_EQ(xvpd_mgr(chain_head()), 2) << bad;
        EXPECT_EQ(first.return_code, XVPD_RC_NOT_SERVED) << bad;
        EXPECT_EQ(second.return_code, 55) << bad;
        // The bad command sits in the second record, yet the trace says 1: this message counts
        // from 0, unlike the message for an unusable pointer, which counts from 1.
        EXPECT_TRUE(traced("XVPD   F: Invalid command found in VPD Interface Number: 1")) << bad;
        EXPECT_FALSE(traced("XVPD   F: Opening UBNVPDC.DAT")) << bad;
    }
}

TEST_F(DispatcherTest, CommandsWithoutHandlerAnswerSixteenAndTheChainGoesOn) {
    const int32_t codes[] = {XVPD_ALTER_UNIT, XVPD_SEARCH_ALL_UNITS, XVPD_DELETE_UNIT,
                             XVPD_SEARCH_UNIT_TYPE, XVPD_VPDC_CLEANUP};
    for (int32_t code : codes) add_record(code);
    // A return_code of 16 lies within 1 to 32, so it makes the result 2 and the loop carries on.
    // All five records get their answer, and the non-fatal line appears five times.
    EXPECT_EQ(xvpd_mgr(chain_head()), 2);
    for (const XVPD_STRUCT &r : chain_) EXPECT_EQ(r.return_code, XVPD_RC_NOT_SERVED) << r.command;
    EXPECT_TRUE(traced("XVPD   F: Opened UBNVPDC.DAT OK"));
    EXPECT_FALSE(traced("XVPD   F: Opening UBNVPD.DAT"));
    EXPECT_FALSE(traced("XVPD   F: Opening UBNVPDP.DAT"));
    // The name is printed at the full 24 characters of its table row: XVPD_ALTER_UNIT has 15, so 9
    // blanks stand before the comma.
    EXPECT_TRUE(traced("XVPD   F:           Command: XVPD_ALTER_UNIT         , 180"));
    EXPECT_TRUE(traced("XVPD   F:           Command: XVPD_VPDC_CLEANUP       , 250"));
    auto lines = traces();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "XVPD   F: Non-fatal error in VPD Manager"), 5);
}

TEST_F(DispatcherTest, DataFilesOpenInOrderProfileConfigurationVpd) {
    // The chain names the files in the reverse of the order in which they must open. An opening
    // driven by the order of the records would fail the comparisons below.
    add_record(XVPD_DELETE_CARD_TYPE);  // VPD
    add_record(XVPD_SEARCH_ALL_UNITS);  // configuration
    add_record(XVPD_PROFILE_REQUEST);   // profile
    int fds = open_descriptors();
    xvpd_mgr(chain_head());
    EXPECT_EQ(open_descriptors(), fds) << "every data file is closed at the end";
    size_t p = index_of("XVPD   F: Opened UBNVPDP.DAT OK");
    size_t c = index_of("XVPD   F: Opened UBNVPDC.DAT OK");
    size_t v = index_of("XVPD   F: Opened UBNVPD.DAT OK");
    size_t run = index_of("XVPD   F:           Command: XVPD_DELETE_CARD_TYPE   , 270");
    EXPECT_LT(p, c);
    EXPECT_LT(c, v);
    EXPECT_LT(v, run);
    // This closes the chain of comparisons. With run found, the three smaller indexes must be real
    // positions too; without this check a missing command line would pass as the largest index.
    EXPECT_LT(run, traces().size());
}

// One row for each data file: the fault that makes its open fail, the code expected in the first
// record, the trace that must appear, and the trace of the next step, which must not.
struct OpenFailure {
    const char *fault;
    int32_t code;
    const char *opening;
    const char *not_reached;
};

TEST_F(DispatcherTest, OpenFailureEndsTheCallWithTheCodeInTheFirstRecord) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // A fault reads service, file, which call fails, and the detail code it fails with, so ":1:7"
    // fails the first open with 7. In the second row the profile file is already open when the
    // configuration file fails, and the VPD file must not be tried. After the last file, the next
    // step is the first command.
    const OpenFailure cases[] = {
        {"xdfc_search_file_open2@ubnvpdp.dat:1:7", XVPD_RC_OPEN_PROFILE, "XVPD   F: Opening UBNVPDP.DAT",
         "XVPD   F: Opening UBNVPDC.DAT"},
        {"xdfc_search_file_open2@ubnvpdc.dat:1:7", XVPD_RC_OPEN_CONFIG, "XVPD   F: Opening UBNVPDC.DAT",
         "XVPD   F: Opening UBNVPD.DAT"},
        {"xdfc_search_file_open2@ubnvpd.dat:1:7", XVPD_RC_OPEN_VPD, "XVPD   F: Opening UBNVPD.DAT",
         "XVPD   F:           Command: XVPD_PROFILE_REQUEST    , 50"},
    };
    for (const OpenFailure &c : cases) {
        chain_.clear();
        clear_traces();
        // The log outlasts a round, so it is removed to let the check below find exactly one entry
        // for this failure.
        std::filesystem::remove(path("microcode.log"));
        XVPD_STRUCT &first = add_record(XVPD_PROFILE_REQUEST);
        add_record(XVPD_SEARCH_ALL_UNITS);
        XVPD_STRUCT &last = add_record(XVPD_DELETE_CARD_TYPE);
        // The mark 41 must stay. In the last case this record is the one that needs the VPD file,
        // and still the failure is reported in the first record.
        last.return_code = 41;
        int fds = open_descriptors();
        // The fault is armed around this one call. The null calls, inside open_descriptors and at
        // the end of the round, run without it.
        xplat_faults_set(c.fault);
        EXPECT_EQ(xvpd_mgr(chain_head()), 8) << c.fault;
        xplat_faults_set(nullptr);
        EXPECT_EQ(first.return_code, c.code) << c.fault;
        EXPECT_EQ(last.return_code, 41) << c.fault;
        EXPECT_EQ(open_descriptors(), fds) << c.fault << ": files opened before are closed";
        EXPECT_TRUE(traced(c.opening)) << c.fault;
        EXPECT_FALSE(traced(c.not_reached)) << c.fault;
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u) << c.fault;
        EXPECT_EQ(log[0].error_code(), c.code);
        EXPECT_EQ(log[0].ret_code(), 7);
        // The lock was released: the next call runs.
        EXPECT_EQ(xvpd_mgr(nullptr), 1);
    }
}

TEST_F(DispatcherTest, EveryRecordIsUpperCasedBeforeTheFirstCommandRuns) {
    // The first record stops the call (a DEFAULT file with two stray bytes);
    // the later records were upper-cased all the same.
    write_file("bad.dat", Bytes(131, 'x'));
    // The 131 bytes are one record of 129 and two left over, so the file check fails and no later
    // command runs. Upper-case text in the later records can then come only from the pass before
    // the loop.
    XVPD_STRUCT &first = add_record(XVPD_SEARCH_CARD_TYPE_DF);
    set_text(first.default_file_name, "bad.dat");
    XVPD_STRUCT &unit = add_record(XVPD_ALTER_UNIT);
    set_text(unit.unit_data, "unit data abc");
    set_text(unit.in_vpd1.part_number, "pn-lower");
    set_text(unit.in_vpd1.time_stamp, "ts-z");
    XVPD_STRUCT &cfg = add_record(XVPD_CONFIG_ALTER);
    set_text(cfg.in_config.version, "v1a");
    set_text(cfg.in_config.field_70, "zz");
    XVPD_STRUCT &alter = add_record(XVPD_ALTER);
    set_text(alter.fru_location, "loc-a");
    set_text(alter.in_vpd2.machine_type, "abcd");
    set_text(alter.in_vpd2.serial_number, "sn-q");
    // Six bytes are copied, the NUL included. This field must come through unchanged, as it lies
    // outside the range of in_vpd2 that is upper-cased.
    std::memcpy(alter.in_vpd2.field_120, "raw-a", 6);
    XVPD_STRUCT &move = add_record(XVPD_MOVE_DEFAULT);
    set_text(move.fru_location, "old-x");
    set_text(move.new_fru_location, "new-y");
    set_text(move.default_file_name, "keep.dat");
    move.return_code = 123;

    EXPECT_NE(xvpd_mgr(chain_head()), 0);
    EXPECT_EQ(text_of(unit.unit_data), "UNIT DATA ABC");
    EXPECT_EQ(text_of(unit.in_vpd1.part_number), "PN-LOWER");
    EXPECT_EQ(text_of(unit.in_vpd1.time_stamp), "TS-Z");
    EXPECT_EQ(text_of(cfg.in_config.version), "V1A");
    EXPECT_EQ(text_of(cfg.in_config.field_70), "ZZ");
    EXPECT_EQ(text_of(alter.in_vpd2.machine_type), "ABCD");
    EXPECT_EQ(text_of(alter.in_vpd2.serial_number), "SN-Q");
    EXPECT_EQ(std::memcmp(alter.in_vpd2.field_120, "raw-a", 6), 0) << "only the 22 bytes from offset 264";
    EXPECT_EQ(text_of(alter.fru_location), "loc-a") << "the alter's location keeps its case";
    EXPECT_EQ(text_of(move.fru_location), "OLD-X");
    EXPECT_EQ(text_of(move.new_fru_location), "NEW-Y");
    // Names of DEFAULT files keep their case because they name real files, and Linux tells upper
    // from lower case in file names.
    EXPECT_EQ(text_of(move.default_file_name), "keep.dat");
    EXPECT_EQ(move.return_code, 123) << "records after the stop are not processed";
}

TEST_F(DispatcherTest, CommandNameTraceKeepsTheTablePadding) {
    add_record(XVPD_SEARCH_UNIT_TYPE);
    XVPD_STRUCT &r = add_record(XVPD_DELETE_CARD_TYPE_DF);
    set_text(r.default_file_name, "none.dat");
    add_record(XVPD_SEARCH_CARD_TYPE_DF);
    set_text(chain_.back().default_file_name, "none.dat");
    xvpd_mgr(chain_head());
    EXPECT_TRUE(traced("XVPD   F:           Command: XVPD_SEARCH_UNIT_TYPE   , 200"));
    // This name fills all 24 characters, so the comma follows at once; XVPD_SEARCH_UNIT_TYPE has
    // 21 and gets three blanks.
    EXPECT_TRUE(traced("XVPD   F:           Command: XVPD_DELETE_CARD_TYPE_DF, 340"));
    EXPECT_TRUE(traced("XVPD   F: DEFAULT command"));
    EXPECT_TRUE(traced("XVPD   F: Setting alter_default flag"));
    EXPECT_TRUE(traced("XVPD   F: Default File Name: none.dat"));
    EXPECT_TRUE(traced("XVPD   F: Check DEFAULT file none.dat for validity and EOF"));
}

TEST_F(DispatcherTest, MoveDefaultNameCarriesNoPadding) {
    XVPD_STRUCT &r = add_record(XVPD_MOVE_DEFAULT);
    set_text(r.default_file_name, "none.dat");
    set_text(r.fru_location, "A");
    set_text(r.new_fru_location, "B");
    xvpd_mgr(chain_head());
    // The row of this command is filled up with NULs instead of blanks, so printing it as a string
    // stops after its 17 characters.
    EXPECT_TRUE(traced("XVPD   F:           Command: XVPD_MOVE_DEFAULT, 360"));
    EXPECT_TRUE(traced("XVPD   F:      FRU location: A"));
    EXPECT_TRUE(traced("XVPD   F:  New FRU location: B"));
}

TEST_F(DispatcherTest, InputTracesNeverReadPastAField) {
    XVPD_STRUCT &r = add_record(XVPD_SEARCH_UNIT_TYPE);
    // Without a NUL in the field, a plain string print would run on into the bytes behind it. The
    // expected line ends after four T. The command has no handler, so these values are used for
    // tracing and not for a search.
    std::memset(r.unit_type, 'T', sizeof r.unit_type);  // no NUL within the field
    std::memset(r.default_file_name, 'D', sizeof r.default_file_name);
    xvpd_mgr(chain_head());
    EXPECT_TRUE(traced("XVPD   F:         UNIT Type: TTTT"));
}

TEST_F(DispatcherTest, OnlyDefaultCommandsOpenNoDataFile) {
    XVPD_STRUCT &a = add_record(XVPD_SEARCH_CARD_TYPE_DF);
    set_text(a.default_file_name, "one.dat");
    XVPD_STRUCT &b = add_record(XVPD_DELETE_CARD_TYPE_DF);
    set_text(b.default_file_name, "two.dat");
    // Both file checks are traced below, so the outcome of the first record was non-fatal and the
    // loop reached the second.
    EXPECT_EQ(xvpd_mgr(chain_head()), 2);
    for (const char *f : {"UBNVPD", "UBNVPDC", "UBNVPDP"})
        EXPECT_FALSE(traced(std::string("XVPD   F: Opening ") + f + ".DAT"));
    EXPECT_TRUE(traced("XVPD   F: Check DEFAULT file one.dat for validity and EOF"));
    EXPECT_TRUE(traced("XVPD   F: Check DEFAULT file two.dat for validity and EOF"));
}

TEST_F(DispatcherTest, UnusableNextRecordDuringProcessingGivesNinetySix) {
    SKIP_WITHOUT_FAULT_INJECTION();
    XVPD_STRUCT &first = add_record(XVPD_SEARCH_ALL_UNITS);
    XVPD_STRUCT &second = add_record(XVPD_SEARCH_ALL_UNITS);
    // Pass 1 sees a sound chain; the pointer check then fails on its second
    // call during processing (passes count 2 checks, then the lock's slot
    // check comes first: 1 slot + 2 records + 1 next).
    xplat_faults_set("xpce_ckptr:4");
    EXPECT_EQ(xvpd_mgr(chain_head()), 2);
    xplat_faults_set(nullptr);
    // The code for the bad link replaces the 16 that this command leaves in its record. The second
    // record still holds 0; had it run, it would hold 16 as well.
    EXPECT_EQ(first.return_code, XVPD_RC_BAD_NEXT);
    EXPECT_EQ(second.return_code, 0);
    EXPECT_TRUE(traced("XVPD   F: xvpd_next_ptr failed in xpce_ckptr"));
    EXPECT_EQ(xvpd_mgr(nullptr), 1) << "the lock was released";
}

// The file check of a DEFAULT command and the rebuild leave the overall
// result as they find it: an earlier record's non-fatal outcome still shows
// in the call's result.
TEST_F(DispatcherTest, EarlierNonFatalOutcomeSurvivesALaterCheckOrRebuild) {
    // One record with the part number searched for below, so that the later search succeeds and
    // the 2 can come only from the earlier record.
    write_file("spare.dat", vpd_file({{"P9", "12R3456"}}));
    const int32_t later[] = {XVPD_SEARCH_PN_DEFAULT, XVPD_UPDATE_COMMON};
    for (int32_t code : later) {
        chain_.clear();
        XVPD_STRUCT &missing = add_record(XVPD_REQUEST);
        set_text(missing.fru_location, "NO-SUCH");
        XVPD_STRUCT &r = add_record(code);
        set_text(r.default_file_name, "spare.dat");
        set_text(r.part_number, "12R3456");
        // As a reported code XVPD_RC_NOT_FOUND leaves the result alone. The 2 arises in the
        // dispatcher, which finds the value 1 in the record's return_code.
        EXPECT_EQ(xvpd_mgr(chain_head()), 2) << code;
        EXPECT_EQ(missing.return_code, XVPD_RC_NOT_FOUND);
        EXPECT_EQ(r.return_code, 0) << code;
        // The records are handed over here, so this has to come before the next round clears
        // chain_.
        xvpd_free(chain_head());
    }
}

// A rebuild whose read of "ubnvpd.dat" fails finds no record and reports
// success in its record, with the call's result 8; a later record's file
// check or rebuild does not turn that result back into success.
TEST_F(DispatcherTest, FailedReadOfARebuildStaysTheCallsResultAfterLaterCommands) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("spare.dat", vpd_file({{"P9", "12R3456"}}));
    const int32_t later[] = {XVPD_SEARCH_PN_DEFAULT, XVPD_UPDATE_COMMON};
    for (int32_t code : later) {
        SCOPED_TRACE(code);
        chain_.clear();
        XVPD_STRUCT &rebuild = add_record(XVPD_UPDATE_COMMON);
        XVPD_STRUCT &r = add_record(code);
        set_text(r.default_file_name, "spare.dat");
        set_text(r.part_number, "12R3456");
        // Only the first read of the file fails. The rebuild at the head of the chain takes that
        // fault, and the later command reads normally.
        xplat_faults_set("xdfc_read@ubnvpd.dat:1");
        EXPECT_EQ(xvpd_mgr(chain_head()), 8);
        xplat_faults_set(nullptr);
        EXPECT_EQ(rebuild.return_code, 0);
        EXPECT_EQ(r.return_code, 0);
        xvpd_free(chain_head());
    }
}

TEST_F(DispatcherTest, VpdOpenRetCodeIsTracedForTheFirstRecordOnly) {
    add_record(XVPD_DELETE_CARD_TYPE);
    add_record(XVPD_DELETE_CARD_TYPE);
    xvpd_mgr(chain_head());
    auto lines = traces();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "XVPD   F: ret_code = 0"), 2);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "XVPD   F: xvpd_input_ptr->return_code = 16"), 2);
}

// The lines of a call are held in memory, yet a process killed at the unlock,
// or right after a hard failure, has left every line of its call so far.
TEST_F(DispatcherTest, TheCallsLinesAreInTheFileBeforeTheUnlockAndAtAHardFailure) {
    SKIP_WITHOUT_FAULT_INJECTION();  // its child sets the fault
    // Each case names a fault that kills the process at a chosen point and two lines that must be
    // on disk by then.
    struct Case {
        const char *fault;
        int32_t command;
        const char *traced;     // a line of the work
        const char *last_line;  // the last line written before the kill
    };
    // "crash" kills the process at the given call. The second case joins two faults with a comma:
    // the read fails first, which is the hard failure, and the kill follows when the file is
    // closed.
    const Case cases[] = {
        {"xsem_unlockSemaphore:1:crash", XVPD_REQUEST, "XVPD   F: XVPD_REQUEST match at record 1",
         "XVPD   F: Address of sem_handle = "},
        {"xdfc_read@ubnvpd.dat:1,xdfc_close_file@ubnvpd.dat:1:crash", XVPD_DELETE,
         "XVPD   F: Could not read: ubnvpd.dat", "XVPD   F: Calling xvpd_close_shop"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        clear_traces();
        // The body runs in a child process, so its record never reaches this chain_ and the parent
        // sees just what was written to the trace file. SIGKILL cannot be caught, which rules out
        // a flush at exit. If the fault does not strike, _Exit(0) ends the child normally and the
        // check fails.
        EXPECT_EXIT(
            {
                xplat_faults_set(c.fault);
                XVPD_STRUCT &r = add_record(c.command);
                set_text(r.fru_location, "P1-C1");
                xvpd_mgr(chain_head());
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        auto lines = traces();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.traced), lines.end());
        // A prefix is compared because the semaphore line goes on with an address that differs
        // from run to run.
        EXPECT_TRUE(lines.back().starts_with(c.last_line)) << lines.back();
    }
}

}  // namespace
