// The change history "ubnvpdh.dat": the entries each command gives (the
// whole records before and after, byte for byte), nothing of it without the
// file, a history that cannot be written leaving the change standing, no
// entry for a change that failed or was killed before it was made, torn and
// damaged entries, the bound of the file and the reading filters.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "service_settings.h"
#include "history_fixture.h"
#include "xplat_faults.h"
#include "store/xvpd_store.h"
#include "xvpd_struct.h"

namespace {

// Checks the change history by driving the store as a caller would: a test writes a sample store,
// turns the history on with xvpd_history_enable, sends commands through xvpd_mgr and reads the
// entries back with xvpd_history_read. Enabling comes before the command, because without the
// history file nothing is recorded. Fault tests arm xplat_faults_set around the call under test,
// and crash tests run that call in a forked child so that the parent can inspect the files it
// leaves. What a test compares is mostly raw bytes, cut from the store files at multiples of the
// record size.
constexpr size_t kRec = 129;

class HistoryTest : public HistoryStoreTest {
protected:
    void SetUp() override {
        HistoryStoreTest::SetUp();
        write_sample_store();
        write_file("def.dat", vpd_file({{"D1-C1", "11D1111", "", "", "", "1AAA", "20260101120000", "9117", "570",
                                         "10ABCDE", ""}}));
    }

    // Leaves out the GAP entries, which stand for changes that could not be recorded. Tests that
    // loop over several faults count with this, so that a gap noted in one round does not shift
    // the numbers of the next.
    static std::vector<XVPD_HISTORY_ENTRY> changes() {
        std::vector<XVPD_HISTORY_ENTRY> out;
        for (const auto &e : entries()) {
            if (e.kind != XVPD_HISTORY_GAP) out.push_back(e);
        }
        return out;
    }

    // Gives back the result of the whole call, not the return code of the record, and frees what
    // the call hung on the chain. The fill argument is a plain function pointer, so a lambda
    // passed here cannot capture.
    int32_t run(int32_t command, void (*fill)(XVPD_STRUCT &)) {
        chain_.clear();
        XVPD_STRUCT &r = add_record(command);
        fill(r);
        int32_t rc = xvpd_mgr(chain_head());
        xvpd_free(chain_head());
        return rc;
    }

    // Cuts one record out of a file image by its index: with size 129, index 2 gives bytes 258 to
    // 386. The file must hold at least index + 1 records, so callers deal with -1 before they come
    // here.
    Bytes record(const Bytes &file, int index, size_t size = kRec) const {
        return Bytes(file.begin() + static_cast<long>(index * size), file.begin() + static_cast<long>((index + 1) * size));
    }
};

// A length of 0 gives an empty Bytes, which is what the comparison expects for the side of an
// entry that has no record, such as the one after a delete.
Bytes bytes_of(const uint8_t *b, size_t n) { return Bytes(b, b + n); }

// The entries but a rebuild's runs of the stamped bytes of before.
std::vector<XVPD_HISTORY_ENTRY> without_stamped(const std::vector<XVPD_HISTORY_ENTRY> &all) {
    std::vector<XVPD_HISTORY_ENTRY> out;
    for (const auto &e : all)
        if (e.kind != XVPD_HISTORY_STAMPED) out.push_back(e);
    return out;
}

// ---- one entry per change ---------------------------------------------------

// An expected entry: the record before is record `before_at` of the file as
// it was, the one after record `after_at` of the file as it is (-1: none).
struct Want {
    uint32_t kind;
    std::string location;
    // The two indices count in different files, the one read before the call and the one read
    // after it. A delete of record 1 is therefore 1 and -1, and an added fourth record is -1 and
    // 3.
    int before_at;
    int after_at;
};

// One row of the table: the command and its input, the file its entries must name, and the entries
// in the order they must come. The record size belongs to that file (129, 77 or 611 bytes) and is
// used to cut both the old and the new image.
struct CommandCase {
    const char *name;
    int32_t command;
    void (*fill)(XVPD_STRUCT &);
    const char *file;
    size_t record_size;
    std::vector<Want> want;
};

void alter_input(XVPD_STRUCT &r, const char *loc, const char *pn) {
    set_text(r.fru_location, loc);
    set_text(r.in_vpd1.part_number, pn);
    set_text(r.in_vpd1.time_stamp, "20261224000000");
}

const CommandCase kCommandCases[] = {
    {"Alter", XVPD_ALTER, [](XVPD_STRUCT &r) { alter_input(r, "P1-C2", "NEWPN"); }, "ubnvpd.dat", kRec,
     {{XVPD_HISTORY_RECORD, "P1-C2", 1, 1}}},
    {"AlterAdd", XVPD_ALTER,
     [](XVPD_STRUCT &r) {
         alter_input(r, "P9-C9", "NEWPN");
         set_text(r.in_vpd1.ccin, "77AB");
         set_text(r.in_vpd2.machine_type, "9117");
         set_text(r.in_vpd2.model, "570");
         set_text(r.in_vpd2.serial_number, "10ABCDE");
     },
     "ubnvpd.dat", kRec, {{XVPD_HISTORY_RECORD, "P9-C9", -1, 3}}},
    {"AlterNull", XVPD_ALTER_NULL, [](XVPD_STRUCT &r) { alter_input(r, "P1-C1", "NULLPN"); }, "ubnvpd.dat", kRec,
     {{XVPD_HISTORY_RECORD, "P1-C1", 0, 0}}},
    {"AlterDefault", XVPD_ALTER_DEFAULT,
     [](XVPD_STRUCT &r) {
         alter_input(r, "D1-C1", "DEFPN");
         set_text(r.default_file_name, "def.dat");
     },
     "def.dat", kRec, {{XVPD_HISTORY_RECORD, "D1-C1", 0, 0}}},
    {"Move", XVPD_MOVE,
     [](XVPD_STRUCT &r) {
         set_text(r.fru_location, "P1");
         set_text(r.new_fru_location, "P7");
     },
     "ubnvpd.dat", kRec,
     {{XVPD_HISTORY_RECORD, "P1-C1", 0, 0},
      {XVPD_HISTORY_RECORD, "P1-C2", 1, 1},
      {XVPD_HISTORY_RECORD, "U0.1-P1-M1", 2, 2}}},
    {"Delete", XVPD_DELETE, [](XVPD_STRUCT &r) { set_text(r.fru_location, "P1-C2"); }, "ubnvpd.dat", kRec,
     {{XVPD_HISTORY_RECORD, "P1-C2", 1, -1}}},
    {"DeleteAll", XVPD_DELETE_ALL, [](XVPD_STRUCT &r) { set_text(r.fru_location, "P1-C"); }, "ubnvpd.dat", kRec,
     {{XVPD_HISTORY_RECORD, "P1-C1", 0, -1}, {XVPD_HISTORY_RECORD, "P1-C2", 1, -1}}},
    {"UpdateCommon", XVPD_UPDATE_COMMON, [](XVPD_STRUCT &) {}, "ubnvpd.dat", kRec,
     {{XVPD_HISTORY_STAMPED, "P1-C1", 0, -1}, {XVPD_HISTORY_REBUILD, "", -1, -1}}},
    {"ConfigAlter", XVPD_CONFIG_ALTER, [](XVPD_STRUCT &r) { set_text(r.in_config.serial_number, "NEWSN"); },
     "ubnvpdc.dat", 77, {{XVPD_HISTORY_CONFIG, "", 0, 0}}},
    {"ProfileAlter", XVPD_PROFILE_ALTER, [](XVPD_STRUCT &r) { set_text(r.in_profile.field_36, "NEW OWNER"); },
     "ubnvpdp.dat", 611, {{XVPD_HISTORY_PROFILE, "", 0, 0}}},
};

class HistoryCommandTest : public HistoryTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(HistoryCommandTest, GivesItsEntriesWithTheWholeRecords) {
    const CommandCase &c = GetParam();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    const Bytes old_file = read_file(c.file);
    const int64_t before_call = std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    ASSERT_EQ(run(c.command, c.fill), 0);
    const Bytes new_file = exists(c.file) ? read_file(c.file) : Bytes{};
    XVPD_HISTORY_INFO info{};
    std::vector<XVPD_HISTORY_ENTRY> got = entries(nullptr, &info);
    ASSERT_EQ(got.size(), c.want.size());
    EXPECT_EQ(info.entries, c.want.size());
    EXPECT_EQ(info.torn_bytes, 0u);
    EXPECT_EQ(info.damaged_entries, 0u);
    EXPECT_EQ(info.unsettled_groups, 0u) << "the call settled its changes";
    for (size_t i = 0; i < got.size(); ++i) {
        const XVPD_HISTORY_ENTRY &e = got[i];
        const Want &w = c.want[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.kind, w.kind);
        EXPECT_EQ(e.command, c.command);
        EXPECT_STREQ(e.file, c.file);
        EXPECT_EQ(std::string(e.location), w.location);
        EXPECT_EQ(e.pid, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(e.uid, static_cast<uint32_t>(getuid()));
        EXPECT_STREQ(e.process, "history_test");
        EXPECT_GE(e.time_us, before_call);
        EXPECT_EQ(e.sequence, i + 1);
        Bytes before = w.before_at < 0 ? Bytes{} : record(old_file, w.before_at, c.record_size);
        Bytes after = w.after_at < 0 ? Bytes{} : record(new_file, w.after_at, c.record_size);
        if (w.kind == XVPD_HISTORY_STAMPED) {  // what the stamp writes over, as it was
            EXPECT_EQ(e.records_changed, old_file.size() / kRec) << "one run: the records held the same";
            before = Bytes(before.begin() + XVPD_HISTORY_STAMPED_AT, before.begin() + 107 + 13);  // to the serial number's end
        }
        EXPECT_EQ(bytes_of(e.before, e.before_length), before);
        EXPECT_EQ(bytes_of(e.after, e.after_length), after);
    }
    char name[32] = {};
    std::snprintf(name, sizeof name, "%s", got.empty() ? "" : got[0].command_name);
    EXPECT_EQ(std::string(name).rfind("XVPD_", 0), 0u) << name;
}

// The name of the row becomes the end of the test name, so it must be unique in the table and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Commands, HistoryCommandTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HistoryTest, RebuildGivesTheCountAndTheStampedValuesAndEachDroppedRecord) {
    Bytes vpd = read_file("ubnvpd.dat");
    Bytes blank = vpd_record({"", "LOST", "", "", "", "9999", "20260101120000", "", "", "", ""});
    vpd.insert(vpd.begin() + kRec, blank.begin(), blank.end());
    write_file("ubnvpd.dat", vpd);
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(run(XVPD_CLEANUP_VPD, [](XVPD_STRUCT &) {}), 0);
    std::vector<XVPD_HISTORY_ENTRY> got = without_stamped(changes());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, static_cast<uint32_t>(XVPD_HISTORY_DROPPED));
    EXPECT_EQ(bytes_of(got[0].before, got[0].before_length), blank);
    EXPECT_EQ(got[0].after_length, 0u);
    EXPECT_EQ(got[1].kind, static_cast<uint32_t>(XVPD_HISTORY_REBUILD));
    EXPECT_EQ(got[1].command, XVPD_CLEANUP_VPD);
    EXPECT_STREQ(got[1].command_name, "XVPD_CLEANUP_VPD");
    EXPECT_EQ(got[1].records_changed, 0u) << "every kept record already carries the values";
    EXPECT_STREQ(got[1].stamped_machine_type, "9117");
    EXPECT_STREQ(got[1].stamped_model, "570");
    EXPECT_STREQ(got[1].stamped_serial_number, "10ABCDE");
    EXPECT_EQ(std::strlen(got[1].stamped_time_stamp), 14u);

    ASSERT_EQ(run(XVPD_UPDATE_COMMON, [](XVPD_STRUCT &) {}), 0);
    got = without_stamped(changes());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].records_changed, 3u) << "each record takes the new time stamp";
}

// ---- without the file -------------------------------------------------------

TEST_F(HistoryTest, WithoutTheFileNothingIsKept) {
    ASSERT_EQ(alter("P1-C1", "NEWPN"), 0);
    EXPECT_FALSE(exists("ubnvpdh.dat"));
    int32_t rc = 0;
    EXPECT_TRUE(entries(nullptr, nullptr, &rc).empty());
    EXPECT_EQ(rc, XVPD_HISTORY_ABSENT);
    EXPECT_EQ(xvpd_history_disable(), XVPD_HISTORY_ABSENT);
}

// The history's own calls touch only its file: a fault injected on another
// file's nth call, or on the nth block, hits the same step with the history
// as without it, with the same traces.  A call that goes well traces the
// same lines either way.
TEST_F(HistoryTest, OtherFilesCallsBlocksAndTracesAreTheSame) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // Runs the same alter and delete from an emptied directory and packs all that a caller can
    // observe into one string: the call's result, both return codes, the number of faults that
    // fired, and the trace lines. Two runs behaved alike exactly when their strings are equal.
    auto outcome = [&](bool history, const std::string &fault) {
        for (const auto &entry : fs::directory_iterator(dir())) fs::remove_all(entry.path());
        write_sample_store();
        if (history) {
            EXPECT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
        }
        // Cleared after the history is enabled, so that a line traced by enabling it cannot count
        // as a difference between the two runs.
        clear_traces();
        xplat_faults_set(fault.c_str());
        chain_.clear();
        XVPD_STRUCT &r = add_record(XVPD_ALTER);
        alter_input(r, "P1-C2", "NEWPN");
        XVPD_STRUCT &d = add_record(XVPD_DELETE);
        set_text(d.fru_location, "P1-C1");
        int32_t rc = xvpd_mgr(chain_head());
        uint64_t fired = xplat_faults_fired();
        xplat_faults_set(nullptr);
        std::string result = std::to_string(rc) + "/" + std::to_string(r.return_code) + "/" +
                             std::to_string(d.return_code) + "/" + std::to_string(fired);
        // Addresses differ from run to run, and a fault's trace counts every
        // call of the process, the history's too.
        static const std::regex kVaries("0x[0-9a-f]+|call [0-9]+");
        // Addresses and call counts are masked before the comparison: "call 17" in one run and
        // "call 21" in the other both become "#".
        for (const std::string &line : traces()) result += "\n" + std::regex_replace(line, kVaries, "#");
        return result;
    };
    EXPECT_EQ(outcome(true, ""), outcome(false, ""));
    for (const char *op : {"xdfc_write@ubnvpd.dat", "xdfc_search_file_open2@tempvpd.dat", "xdfc_file_copy",
                           "xdfc_close_file@ubnvpd.dat", "xdfc_query_file_size@ubnvpd.dat", "tavnmemdebug_malloc"}) {
        // Fails the first, second and third call of each operation in turn. Where an operation is
        // not called that often, the fault does not fire in either run and the strings must still
        // agree.
        for (int n = 1; n <= 3; ++n) {
            std::string fault = std::string(op) + ":" + std::to_string(n);
            EXPECT_EQ(outcome(true, fault), outcome(false, fault)) << fault;
        }
    }
}

// ---- failures ----------------------------------------------------------------

TEST_F(HistoryTest, AHistoryThatCannotBeWrittenLeavesTheChangeStanding) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    // The history fails at its open, at its write, and at a write that stops part way. The last
    // one can leave part of a frame in the file, which is why the round ends by checking that no
    // torn bytes remain.
    for (const char *fault : {"xdfc_search_file_open2@ubnvpdh.dat:1", "xdfc_write@ubnvpdh.dat:1",
                              "xdfc_write@ubnvpdh.dat:1:short"}) {
        SCOPED_TRACE(fault);
        // The count also makes the part number differ in each round. The rounds write PN0, PN1 and
        // PN2, because each one ends with exactly one recorded change, the alter to NEXT.
        const size_t before = changes().size();
        clear_traces();
        xplat_faults_set(fault);
        ASSERT_EQ(alter("P1-C1", std::string("PN") + std::to_string(before)), 0);
        xplat_faults_set(nullptr);
        EXPECT_EQ(chain_.front().return_code, 0);
        // The part number is 13 bytes wide and starts at byte 26 of a record. P1-C1 is record 0,
        // so no record offset is added.
        EXPECT_EQ(text_of(reinterpret_cast<const char *>(read_file("ubnvpd.dat").data()) + 26, 13),
                  "PN" + std::to_string(before))
            << "the change stands";
        EXPECT_TRUE(traced("XVPD   F: History ubnvpdh.dat: a change could not be recorded"));
        std::vector<LogEntry> log = log_entries();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().error_code(), XVPD_RC_HISTORY);
        EXPECT_EQ(changes().size(), before) << "no entry for the change";
        // The next change that is recorded notes the one that is not.
        ASSERT_EQ(alter("P1-C2", "NEXT"), 0);
        XVPD_HISTORY_INFO info{};
        std::vector<XVPD_HISTORY_ENTRY> all = entries(nullptr, &info);
        ASSERT_GE(all.size(), 2u);
        // The gap is written just ahead of the change that could be recorded again, hence second
        // from the end. Its records_changed holds how many changes were missed, one here.
        EXPECT_EQ(all[all.size() - 2].kind, static_cast<uint32_t>(XVPD_HISTORY_GAP));
        EXPECT_EQ(all[all.size() - 2].records_changed, 1u);
        EXPECT_STREQ(all.back().location, "P1-C2");
        EXPECT_EQ(info.torn_bytes, 0u);
        EXPECT_EQ(info.damaged_entries, 0u);
    }
}

// A close of the history that fails and leaves the stream open is tried
// once more: the entry is recorded.
TEST_F(HistoryTest, AFailedCloseOfTheHistoryIsTriedAgain) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    xplat_faults_set("xdfc_close_file@ubnvpdh.dat:1");
    ASSERT_EQ(alter("P1-C1", "NEWPN"), 0);
    // Shows that the close was really made to fail; without this the test would also pass if the
    // fault never met a close of the history.
    EXPECT_EQ(xplat_faults_fired(), 1u);
    xplat_faults_set(nullptr);
    EXPECT_FALSE(traced("XVPD   F: History ubnvpdh.dat: a change could not be recorded"));
    EXPECT_EQ(changes().size(), 1u);
}

// A group that could not be written is cut off again; a cut that fails
// too leaves no stream of the history open, and the next change is
// recorded.
TEST_F(HistoryTest, AFailedCutOfAFailedGroupLeavesNoStreamOpen) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(alter("P1-C1", "FIRST"), 0);
    const auto open_files = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = open_files();
    xplat_faults_set("xdfc_write@ubnvpdh.dat:1,xdfc_truncate_file@ubnvpdh.dat:1");
    ASSERT_EQ(alter("P1-C1", "UNRECORDED"), 0) << "the change stands without its entry";
    EXPECT_EQ(xplat_faults_fired(), 2u);
    xplat_faults_set(nullptr);
    EXPECT_EQ(open_files(), before) << "a stream of the history was left open";
    EXPECT_TRUE(traced("XVPD   F: History ubnvpdh.dat: a change could not be recorded"));
    ASSERT_EQ(alter("P1-C1", "RECORDED"), 0);
    EXPECT_EQ(open_files(), before);
    const std::vector<XVPD_HISTORY_ENTRY> now = changes();
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(text_of(reinterpret_cast<const char *>(now.back().after) + 26, 13), "RECORDED");
}

// The check's look at whether the history can be written closes what it
// opened, even when the first close fails.
TEST_F(HistoryTest, AFailedCloseInTheCheckOfTheHistoryIsTriedAgain) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    const auto before = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    xplat_faults_set("xdfc_close_file_unsynced@ubnvpdh.dat:1");
    XVPD_HISTORY_HEALTH health{};
    EXPECT_EQ(xvpd_history_examine(&health), XVPD_HISTORY_OK);
    EXPECT_EQ(xplat_faults_fired(), 1u);
    xplat_faults_set(nullptr);
    EXPECT_EQ(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}), before)
        << "the stream of the look was left open";
}

TEST_F(HistoryTest, AChangeThatFailedHasNoEntry) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    // The three commands are stopped at different steps: the alter at its write into the store,
    // the rebuild at the write of its new file, and the delete at the copy of the store. Each must
    // report 8, and each must leave its group settled as a change that was not made.
    xplat_faults_set("xdfc_write@ubnvpd.dat:1");
    EXPECT_EQ(alter("P1-C1", "NEWPN"), 8);
    EXPECT_EQ(chain_.front().return_code, XVPD_RC_ALTER_WRITE);
    xplat_faults_set("xdfc_write@ubnvpdn.dat:1");
    EXPECT_EQ(run(XVPD_UPDATE_COMMON, [](XVPD_STRUCT &) {}), 8);
    xplat_faults_set("xdfc_file_copy@ubnvpd.dat:1");
    EXPECT_EQ(run(XVPD_DELETE, [](XVPD_STRUCT &r) { set_text(r.fru_location, "P1-C1"); }), 8);
    xplat_faults_set(nullptr);
    XVPD_HISTORY_INFO info{};
    EXPECT_TRUE(changes().empty());
    entries(nullptr, &info);
    EXPECT_EQ(info.unsettled_groups, 0u);
}

// Killed after the entry was written and before the change, the change has
// no entry; killed after the change and before the call ends, it has.  The
// next call settles the file.
TEST_F(HistoryTest, AKilledCallIsSettledByTheStore) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    struct Kill {
        const char *fault;
        size_t entries;
    };
    // The number is how many entries the killed call must leave. A crash at the write to the store
    // comes before the change, so 0; a crash at the close that follows, or at the second write to
    // the history, finds the change already in the store, so 1.
    for (const Kill &k : {Kill{"xdfc_write@ubnvpd.dat:1:crash", 0}, Kill{"xdfc_close_file@ubnvpd.dat:1:crash", 1},
                          Kill{"xdfc_write@ubnvpdh.dat:2:crash", 1}}) {
        SCOPED_TRACE(k.fault);
        const size_t before = changes().size();
        // The fault ends the process with a signal, so the call runs in a child. If the fault does
        // not fire, the child reaches _exit(0) and the WIFSIGNALED check fails. _exit also keeps
        // the child from running the parent's exit handlers and flushing its buffered output a
        // second time.
        pid_t child = fork();
        if (child == 0) {
            xplat_faults_set(k.fault);
            alter("P1-C1", "KILLED");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        XVPD_HISTORY_INFO info{};
        entries(nullptr, &info);
        // Reading does not settle anything: the group still counts as unsettled, yet the reader
        // already compares it with the store and shows the entry only if the change was made. The
        // request below changes no record but does settle the group, and the number of changes
        // must stay the same.
        EXPECT_EQ(info.unsettled_groups, 1u);
        EXPECT_EQ(changes().size(), before + k.entries) << "read from the store";
        chain_.clear();
        XVPD_STRUCT &r = add_record(XVPD_REQUEST);
        set_text(r.fru_location, "P1-C1");
        ASSERT_EQ(xvpd_mgr(chain_head()), 0);
        entries(nullptr, &info);
        EXPECT_EQ(info.unsettled_groups, 0u) << "the next call settled it";
        EXPECT_EQ(changes().size(), before + k.entries);
        // Puts another part number in place so that KILLED is a real change again in the next
        // round. This adds an entry of its own: the rounds start with 0, 1 and 3 changes.
        ASSERT_EQ(alter("P1-C1", "AGAIN" + std::to_string(before)), 0);  // and the record back as it was
    }
}

// A rebuild's probe is the hash of its whole new image, taken at once when
// the group is written and in pieces of the file when a killed call is
// settled: on a store of more than a mebibyte, whose image is no whole
// number of the pieces, the two agree exactly when the image is in place.
TEST_F(HistoryTest, AKilledRebuildOfALargeStoreIsSettledByItsWholeImage) {
    SKIP_WITHOUT_FAULT_INJECTION();
    std::vector<VpdFields> many;
    for (int i = 0; i < 10001; ++i) {
        char loc[16];
        std::snprintf(loc, sizeof loc, "P1-C%05d", i);
        many.push_back({loc, "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "10ABCDE", ""});
    }
    write_file("ubnvpd.dat", vpd_file(many));
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    struct Kill {
        const char *fault;
        size_t entries;
    };
    for (const Kill &k : {Kill{"xdfc_rename_file:1:crash", 0}, Kill{"xdfc_delete_file@tempvpd.dat:1:crash", 1}}) {
        SCOPED_TRACE(k.fault);
        const size_t before = without_stamped(changes()).size();
        pid_t child = fork();
        if (child == 0) {
            xplat_faults_set(k.fault);
            run(XVPD_UPDATE_COMMON, [](XVPD_STRUCT &) {});
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        chain_.clear();
        XVPD_STRUCT &r = add_record(XVPD_REQUEST);
        set_text(r.fru_location, "P1-C00001");
        ASSERT_EQ(xvpd_mgr(chain_head()), 0);
        XVPD_HISTORY_INFO info{};
        entries(nullptr, &info);
        EXPECT_EQ(info.unsettled_groups, 0u) << "the request settled it";
        std::vector<XVPD_HISTORY_ENTRY> now = without_stamped(changes());
        ASSERT_EQ(now.size(), before + k.entries);
        if (k.entries == 1) {
            EXPECT_EQ(now.back().kind, static_cast<uint32_t>(XVPD_HISTORY_REBUILD));
            EXPECT_EQ(now.back().records_changed, 10001u);
        }
    }
}

// The SETTLE frame at the end of a call is not synced: a power cut right
// after the call takes it away, the call's group is pending again, and the
// next call settles it by the store, to an entry exactly when the change
// was made.
TEST_F(HistoryTest, ASettleLostInAPowerCutIsMadeAgainFromTheStore) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    struct Cut {
        const char *fault;  // on the change, before the power cut
        int32_t rc;
        size_t entries;
    };
    for (const Cut &c : {Cut{"", 0, 1}, Cut{"xdfc_write@ubnvpd.dat:1", 8, 0}}) {
        SCOPED_TRACE(c.fault);
        const size_t before = changes().size();
        const Bytes store_before = read_file("ubnvpd.dat");
        pid_t child = fork();
        if (child == 0) {
            setenv("XDFC_LEDGER", "1", 1);
            set_service_setting("XDFC_SYNC", "1");  // the ledger hears of the syncs the system made
            xplat_faults_set(c.fault);
            int32_t rc = alter("P1-C1", "CUT" + std::to_string(before));
            xplat_faults_set("*:1:cut");  // the first call of the next command
            if (rc == c.rc) alter("P1-C2", "NEVER");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the change did not end as expected";
        EXPECT_EQ(read_file("ubnvpd.dat") != store_before, c.entries == 1) << "the store as synced";
        XVPD_HISTORY_INFO info{};
        entries(nullptr, &info);
        EXPECT_EQ(info.unsettled_groups, 1u) << "the settle did not reach the disk";
        chain_.clear();
        XVPD_STRUCT &r = add_record(XVPD_REQUEST);
        set_text(r.fru_location, "P1-C1");
        ASSERT_EQ(xvpd_mgr(chain_head()), 0);
        std::vector<XVPD_HISTORY_ENTRY> now = changes();
        entries(nullptr, &info);
        EXPECT_EQ(info.unsettled_groups, 0u) << "the next call settled it";
        ASSERT_EQ(now.size(), before + c.entries);
        if (c.entries == 1) {
            EXPECT_STREQ(now.back().location, "P1-C1");
        }
    }
}

// The file grows ahead in steps of 16 KiB of zero bytes, so that the
// group of a change is written into room that is there already and its
// sync changes no size; the zero bytes are no entry, torn or damaged.
TEST_F(HistoryTest, TheFileGrowsAheadInStepsSoThatAGroupChangesNoSize) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    EXPECT_EQ(read_file("ubnvpdh.dat").size(), 64u);
    size_t grown = 0;
    for (int i = 0; i < 40; ++i) {
        const size_t before = read_file("ubnvpdh.dat").size();
        ASSERT_EQ(alter(i % 2 ? "P1-C1" : "P1-C2", "PN" + std::to_string(i)), 0);
        const Bytes now = read_file("ubnvpdh.dat");
        EXPECT_EQ(now.size() % 16384, 0u) << i;
        if (now.size() != before) ++grown;
        // The part of the file up to the end of its last frame; what lies behind it is the room
        // grown ahead and must be all zero.
        const Bytes frames = history_frames(now);
        EXPECT_TRUE(std::all_of(now.begin() + static_cast<long>(frames.size()), now.end(), [](uint8_t b) { return b == 0; }));
        XVPD_HISTORY_INFO info{};
        ASSERT_EQ(entries(nullptr, &info).size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(info.file_bytes, now.size());
        EXPECT_EQ(info.torn_bytes, 0u);
        EXPECT_EQ(info.damaged_entries, 0u);
        EXPECT_EQ(info.unsettled_groups, 0u);
    }
    // The first alter takes the file from 64 to 16384 bytes, which is room for about 28 alters.
    // Forty need about 23200 bytes, so the file grows once more, to 32768. An entry that changes
    // much in size changes this count.
    EXPECT_EQ(grown, 2u) << "40 alters of about 580 bytes each fill one step and begin the next";
}

// ---- torn and damaged entries -----------------------------------------------

TEST_F(HistoryTest, ATornEndIsLeftOutAndCutAndADamagedEntryIsNeverShown) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    for (const char *loc : {"P1-C1", "P1-C2", "U0.1-P1-M1"}) ASSERT_EQ(alter(loc, "NEWPN"), 0);
    // Its frames alone, as a writer that never grew the file ahead leaves it.
    Bytes journal = history_frames(read_file("ubnvpdh.dat"));
    ASSERT_LT(journal.size(), read_file("ubnvpdh.dat").size()) << "the file is grown ahead with zero bytes";
    write_file("ubnvpdh.dat", journal);
    EXPECT_EQ(changes().size(), 3u);
    // A frame cut short at the end: the start of its header and length.
    Bytes torn = journal;
    // Repeats the first 40 bytes of the first frame, which starts right after the 64-byte header.
    // The frame's own length promises more than is there, so exactly these 40 bytes are torn and
    // must be cut.
    torn.insert(torn.end(), journal.begin() + 64, journal.begin() + 64 + 40);
    write_file("ubnvpdh.dat", torn);
    XVPD_HISTORY_INFO info{};
    EXPECT_EQ(changes().size(), 3u);
    entries(nullptr, &info);
    EXPECT_EQ(info.torn_bytes, 40u);
    EXPECT_EQ(info.damaged_entries, 0u);
    uint64_t cut = 0;
    EXPECT_EQ(xvpd_history_cut_torn_tail(&cut), XVPD_HISTORY_OK);
    EXPECT_EQ(cut, 40u);
    EXPECT_EQ(read_file("ubnvpdh.dat"), journal);
    // A call cuts a torn end itself before it writes.
    write_file("ubnvpdh.dat", torn);
    ASSERT_EQ(alter("P1-C1", "FOURTH"), 0);
    entries(nullptr, &info);
    EXPECT_EQ(info.torn_bytes, 0u);
    EXPECT_EQ(changes().size(), 4u);

    // One byte changed inside the second entry's record: it is left out.
    Bytes damaged = read_file("ubnvpdh.dat");
    std::vector<XVPD_HISTORY_ENTRY> all = changes();
    // Frames follow the 64-byte header without gaps, and each holds its full length as 4 bytes at
    // offset 4. Three steps pass the frames of the first alter and land on the CHANGE frame of the
    // second.
    size_t at = 64;
    for (int frame = 0; frame < 3; ++frame) {  // CHANGE, END, SETTLE of the first alter
        uint32_t n = 0;
        std::memcpy(&n, damaged.data() + at + 4, 4);
        at += n;
    }
    // XOR with a value other than zero is certain to change the byte. The length at offset 4 stays
    // intact, so the reader can step over the damaged frame: of the four entries, the first, third
    // and fourth remain.
    damaged[at + 200] ^= 0x5A;
    write_file("ubnvpdh.dat", damaged);
    std::vector<XVPD_HISTORY_ENTRY> left = entries(nullptr, &info);
    EXPECT_EQ(info.damaged_entries, 1u);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].sequence, all[0].sequence);
    EXPECT_EQ(left[1].sequence, all[2].sequence);
    EXPECT_EQ(left[2].sequence, all[3].sequence);
}

TEST_F(HistoryTest, ADamagedHeaderIsReportedAndNeverWritten) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    Bytes journal = read_file("ubnvpdh.dat");
    // Byte 20 lies within the first 60 bytes of the header, which the CRC at byte 60 covers, so a
    // single flipped bit is enough to make the header damaged.
    journal[20] ^= 1;
    write_file("ubnvpdh.dat", journal);
    ASSERT_EQ(alter("P1-C1", "NEWPN"), 0);
    EXPECT_EQ(read_file("ubnvpdh.dat"), journal);
    EXPECT_TRUE(traced("XVPD   F: History ubnvpdh.dat: its header is damaged; changes are not recorded"));
    int32_t rc = 0;
    entries(nullptr, nullptr, &rc);
    EXPECT_EQ(rc, XVPD_HISTORY_UNREADABLE);
}

// A history of another format version (its header sound, CRC and all) is
// neither read nor written: its groups' probes mean something else there.
TEST_F(HistoryTest, AHistoryOfAnotherFormatVersionIsRefusedAndNeverWritten) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(alter("P1-C1", "NEWPN"), 0);
    Bytes journal = read_file("ubnvpdh.dat");
    // The common reflected CRC-32, worked out bit by bit here so that the test does not lean on
    // the library's own. The check against the untouched header shows that the two agree before
    // the test forges one.
    auto crc32 = [](const uint8_t *b, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= b[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    uint32_t crc = 0;
    std::memcpy(&crc, journal.data() + 60, 4);
    ASSERT_EQ(crc, crc32(journal.data(), 60)) << "the header's CRC as the test computes it";
    for (uint32_t version : {1u, 3u}) {
        SCOPED_TRACE(version);
        std::memcpy(journal.data() + 8, &version, 4);
        // The CRC must be made anew after the version is changed. Otherwise the header would count
        // as damaged and the test would see that trace instead of the one about the version.
        crc = crc32(journal.data(), 60);
        std::memcpy(journal.data() + 60, &crc, 4);
        write_file("ubnvpdh.dat", journal);
        clear_traces();
        ASSERT_EQ(alter("P1-C1", "PN" + std::to_string(version)), 0);
        EXPECT_EQ(chain_.front().return_code, 0) << "the change stands";
        EXPECT_EQ(read_file("ubnvpdh.dat"), journal);
        EXPECT_TRUE(traced("XVPD   F: History ubnvpdh.dat: its format version is not known; changes are not recorded"));
        int32_t rc = 0;
        entries(nullptr, nullptr, &rc);
        EXPECT_EQ(rc, XVPD_HISTORY_UNREADABLE);
    }
}

// ---- the bound ---------------------------------------------------------------

TEST_F(HistoryTest, TheOldestEntriesGoWhenTheBoundIsReached) {
    ASSERT_EQ(xvpd_history_enable(XVPD_HISTORY_MIN_BYTES), XVPD_HISTORY_OK);
    XVPD_HISTORY_INFO first{};
    entries(nullptr, &first);
    int64_t dropped_seen = 0;
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(alter(i % 2 ? "P1-C1" : "P1-C2", "PN" + std::to_string(i)), 0);
        EXPECT_LE(read_file("ubnvpdh.dat").size(), XVPD_HISTORY_MIN_BYTES) << i;
        std::vector<XVPD_HISTORY_ENTRY> got = changes();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().sequence, static_cast<uint64_t>(i + 1)) << "the newest stays";
        EXPECT_EQ(text_of(reinterpret_cast<const char *>(got.back().after) + 26, 13), "PN" + std::to_string(i));
        // Sequence numbers without a hole show that entries go only from the old end. Together
        // with the count below, where dropped and kept entries add up to i + 1, no entry can
        // vanish unnoticed.
        for (size_t k = 1; k < got.size(); ++k) EXPECT_EQ(got[k].sequence, got[k - 1].sequence + 1);
        XVPD_HISTORY_INFO info{};
        entries(nullptr, &info);
        EXPECT_EQ(info.dropped_entries + got.size(), static_cast<uint64_t>(i + 1)) << i;
        if (info.dropped_entries != 0) {
            // Once entries are dropped, the history is complete only from a later moment: after
            // its creation, but before the oldest entry still kept.
            EXPECT_GT(info.complete_since_us, first.complete_since_us);
            EXPECT_LT(info.complete_since_us, got.front().time_us);
            dropped_seen = 1;
        }
    }
    // Without this the test would pass even if the bound were never reached and nothing had to be
    // dropped.
    EXPECT_TRUE(dropped_seen);
    EXPECT_EQ(xvpd_history_enable(100), XVPD_HISTORY_BAD_ARGUMENT);
}

// ---- filters -------------------------------------------------------------------

TEST_F(HistoryTest, FiltersByLocationTimeAndCommand) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(alter("P1-C1", "A"), 0);
    ASSERT_EQ(alter("P1-C2", "B"), 0);
    ASSERT_EQ(run(XVPD_MOVE, [](XVPD_STRUCT &r) {
                  set_text(r.fru_location, "U0.1");
                  set_text(r.new_fru_location, "U0.9");
              }),
              0);
    ASSERT_EQ(run(XVPD_DELETE, [](XVPD_STRUCT &r) { set_text(r.fru_location, "P1-C1"); }), 0);
    std::vector<XVPD_HISTORY_ENTRY> all = changes();
    ASSERT_EQ(all.size(), 4u);

    // Given in lower case on purpose: the filter must still find P1-C1, in its alter and in its
    // delete.
    const char *locs[] = {"p1-c1"};
    XVPD_HISTORY_FILTER f{};
    f.locations = locs;
    f.location_count = 1;
    std::vector<XVPD_HISTORY_ENTRY> got = entries(&f);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, XVPD_ALTER);
    EXPECT_EQ(got[1].command, XVPD_DELETE);

    // The entry's own location is the one from before the move, so the filter also has to look at
    // the record after it. Otherwise a moved part could not be found under its present location.
    const char *moved[] = {"U0.9-P1-M1"};  // the location after the move
    f.locations = moved;
    got = entries(&f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].command, XVPD_MOVE);

    XVPD_HISTORY_FILTER by_command{};
    // A command may be named without its prefix and in lower case, or by its full name as below.
    by_command.command = "alter";
    EXPECT_EQ(entries(&by_command).size(), 2u);
    by_command.command = "XVPD_DELETE";
    EXPECT_EQ(entries(&by_command).size(), 1u);

    XVPD_HISTORY_FILTER by_time{};
    // The flags say which of the two times apply. Both ends are included: with the times of
    // entries 1 and 2 as bounds, both of these come back.
    by_time.flags = XVPD_HISTORY_SINCE | XVPD_HISTORY_UNTIL;
    by_time.since_us = all[1].time_us;
    by_time.until_us = all[2].time_us;
    got = entries(&by_time);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sequence, all[1].sequence);
    EXPECT_EQ(got[1].sequence, all[2].sequence);
}

TEST_F(HistoryTest, EnableAndDisable) {
    SKIP_WITHOUT_FAULT_INJECTION();
    EXPECT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    Bytes made = read_file("ubnvpdh.dat");
    EXPECT_EQ(made.size(), 64u);
    EXPECT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK) << "an existing history is kept";
    EXPECT_EQ(read_file("ubnvpdh.dat"), made);
    XVPD_HISTORY_INFO info{};
    int32_t rc = 0;
    entries(nullptr, &info, &rc);
    EXPECT_EQ(rc, XVPD_HISTORY_OK);
    EXPECT_EQ(info.max_bytes, XVPD_HISTORY_DEFAULT_BYTES);
    EXPECT_EQ(info.created_us, info.complete_since_us);
    EXPECT_EQ(xvpd_history_disable(), XVPD_HISTORY_OK);
    EXPECT_FALSE(exists("ubnvpdh.dat"));
    xplat_faults_set("xdfc_rename_file@ubnvpdh.dat:1");
    EXPECT_EQ(xvpd_history_enable(0), XVPD_HISTORY_FAILED);
    xplat_faults_set(nullptr);
    EXPECT_FALSE(exists("ubnvpdh.dat"));
    EXPECT_FALSE(exists("ubnvpdh.tmp"));
}

}  // namespace

namespace {

// The reserve copy the library puts in place of an emptied ubnvpd.dat
// (618) is a change of the store: one add entry for each of its records,
// settled by the file it made; without the reserve nothing is recorded.
TEST_F(HistoryTest, TheReserveCopyPutInPlaceOfAnEmptiedFileLeavesEntries) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    const Bytes reserve = read_file("ubnvpd.dat");
    ASSERT_EQ(reserve.size() % kRec, 0u);
    write_file("ubnvpdf.dat", reserve);
    write_file("ubnvpd.dat", {});
    chain_.clear();
    XVPD_STRUCT &r = add_record(XVPD_REQUEST);
    set_text(r.fru_location, "P1-C1");
    EXPECT_EQ(xvpd_mgr(chain_head()), 8);
    EXPECT_EQ(r.return_code, XVPD_RC_RESERVE_COPY);
    ASSERT_EQ(read_file("ubnvpd.dat"), reserve);
    const std::vector<XVPD_HISTORY_ENTRY> got = changes();
    ASSERT_EQ(got.size(), reserve.size() / kRec);
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].kind, static_cast<uint32_t>(XVPD_HISTORY_RECORD));
        EXPECT_EQ(got[i].command, XVPD_REQUEST);
        EXPECT_EQ(got[i].before_length, 0u);
        EXPECT_EQ(bytes_of(got[i].after, got[i].after_length), record(reserve, static_cast<int>(i)));
    }
    XVPD_HISTORY_INFO info{};
    entries(nullptr, &info);
    EXPECT_EQ(info.unsettled_groups, 0u);
}

}  // namespace
