// Move of VPD locations: every occurrence of the existing location text
// overwritten by the new one, the file rewritten only when a location
// changed, the length check, the DEFAULT file, failing rewrite steps, and the
// streams left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_state.h"
#include "rewrite_helpers.h"
#include "store_fixture.h"
#include "xplat_faults.h"
#include "xvpd_struct.h"

namespace {

using rewrite_helpers::file_id;
using rewrite_helpers::locations;
using rewrite_helpers::open_descriptors;
using Locs = std::vector<std::string>;

// Records that differ only in their locations from one another's fields.
std::vector<VpdFields> records_at(const Locs &locs) {
    // The number that fills the part number and the "1000 + n" field comes from the position
    // alone, not from the location. Two calls with lists of equal length therefore give files that
    // differ in their locations and nowhere else, and comparing whole files also shows that a move
    // leaves the other fields alone, including the bytes that are not text.
    std::vector<VpdFields> out;
    int n = 0;
    for (const auto &loc : locs) {
        // Counted from 1, so the second location of a list gets the part number "DELETED": a table
        // row with two or more locations also covers a deleted record.
        ++n;
        out.push_back({loc, n == 2 ? "DELETED" : "PN" + std::to_string(n), "\x01\x02", "F52",
                       "F65", std::to_string(1000 + n), "20260101120000", "9117", "570",
                       "10ABCDE", "\xff\x7f"});
    }
    return out;
}

// Runs moves through xvpd_mgr(), so the checks see the state after the whole call, with its
// streams closed and its log written.
class MoveTest : public StoreTest {
protected:
    // Appends to the chain and runs all of it. A test that calls this in a loop has to clear
    // chain_ first, or the earlier moves run again and first() still refers to the oldest record.
    // The DEFAULT file name is filled in for a plain move too, which works on "ubnvpd.dat" all the
    // same.
    int32_t run_move(const std::string &from, const std::string &to, bool is_default = false) {
        XVPD_STRUCT &r = add_record(is_default ? XVPD_MOVE_DEFAULT : XVPD_MOVE);
        set_text(r.fru_location, from);
        set_text(r.new_fru_location, to);
        set_text(r.default_file_name, "dflt.dat");
        return xvpd_mgr(chain_head());
    }
    XVPD_STRUCT &first() { return chain_.front(); }
    // Looks for the trace line of the write to the scratch file, which is the same for both kinds
    // of move. Traces of an earlier case would count as well, so loops call clear_traces() before
    // each run.
    bool rewritten() const { return traced("XVPD   D: Write buffer data to tempvpd.dat"); }
};

// One row of the table: the two keys as the caller passes them, and the locations before and after
// the move.
struct MoveCase {
    const char *what;
    std::string from, to;
    Locs stored, after;  // after == stored: nothing written
};

// Each row runs against both files. In "P2 x" the new location ends at its first blank, so it has
// the same length as "P1" and P1-C1 becomes P2-C1. With AB to BA, AAB turns into ABA and then BAA;
// with AA to AB, AAAA turns into ABAA and then ABAB. A single pass that went on after each
// replacement would stop at ABA in the first of these. The key "p1" is turned into upper case but
// the stored text is not, so p1-c1 stays.
const std::vector<MoveCase> kMoveCases = {
    {"leading part of several locations, DELETED record too", "U0.1-P1", "U0.2-P3",
     {"U0.1-P1-C1", "U0.1-P1-C2", "U0.1-P1", "U0.1-P2-C1"},
     {"U0.2-P3-C1", "U0.2-P3-C2", "U0.2-P3", "U0.1-P2-C1"}},
    {"every occurrence, apart, in one location", "C1", "C9",
     {"P1-C1-X-C1", "C1", "P1-C2"}, {"P1-C9-X-C9", "C9", "P1-C2"}},
    {"inside a longer token", "P1", "P7", {"P10-C1", "AP1"}, {"P70-C1", "AP7"}},
    {"trailing blanks ignored", "P1   ", "P2 x", {"P1-C1"}, {"P2-C1"}},
    {"lower-case stored location does not match", "p1", "P2", {"p1-c1"}, {"p1-c1"}},
    {"no occurrence", "Q9", "Q8", {"P1-C1", "P1-C2"}, {"P1-C1", "P1-C2"}},
    // After each replacement the search starts again from the start of the
    // location, so a replacement that forms a new occurrence is replaced too.
    {"replacement forms a new occurrence before it", "AB", "BA", {"AAB", "AB-AB"},
     {"BAA", "BA-BA"}},
    {"replacement forms a new occurrence after it", "AA", "AB", {"AAAA"}, {"ABAB"}},
    {"single characters, repeatedly", "A", "B", {"AAA-A", "XAX"}, {"BBB-B", "XBX"}},
    {"a location of 25 characters", "ABCDEFGHIJKLMNOPQRSTUVWXY", "ZBCDEFGHIJKLMNOPQRSTUVWXY",
     {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWX"},
     {"ZBCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTUVWX"}},
    // Inputs whose search would never end: nothing changes.
    {"existing equal to new", "P1", "P1", {"P1-C1"}, {"P1-C1"}},
    {"both empty", "", "", {"P1-C1"}, {"P1-C1"}},
    {"both blank", "  ", " ", {"P1-C1"}, {"P1-C1"}},
};

TEST_F(MoveTest, EveryOccurrenceIsReplaced) {
    for (bool is_default : {false, true}) {
        for (const MoveCase &c : kMoveCases) {
            SCOPED_TRACE(std::string(c.what) + (is_default ? " (DEFAULT)" : ""));
            const std::string name = is_default ? "dflt.dat" : "ubnvpd.dat";
            write_sample_store();
            write_file(name, vpd_file(records_at(c.stored)));
            // Taken after the file is written and compared when nothing should change: a rewrite
            // with the same bytes would pass the check of the contents, but not this one.
            uint64_t before = file_id(path(name));
            clear_traces();
            chain_.clear();

            EXPECT_EQ(run_move(c.from, c.to, is_default), 0);
            EXPECT_EQ(first().return_code, 0);
            EXPECT_EQ(read_file(name), vpd_file(records_at(c.after)));
            bool changed = c.after != c.stored;
            EXPECT_EQ(rewritten(), changed);
            if (!changed) {
                EXPECT_EQ(file_id(path(name)), before);
            }
            EXPECT_FALSE(exists("tempvpd.dat"));
            EXPECT_TRUE(log_entries().empty());
        }
    }
}

// A stored location that fills its 26 bytes without a NUL is searched within
// them; a key of 26 characters (no NUL, no blank) is taken whole.
TEST_F(MoveTest, LocationsWithoutNulStayWithinTheirField) {
    // Both keys fill the 26 bytes of their field, so their end has to come from the field size and
    // not from a NUL. They differ in the last character, at index 25, which shows that the whole
    // key is compared and written. The second location, "K", is shorter than the key and stays.
    const std::string full(26, 'K');
    std::string moved = full;
    moved[25] = 'M';
    write_sample_store();
    write_file("ubnvpd.dat", vpd_file(records_at({full, "K"})));
    EXPECT_EQ(run_move(full, std::string(25, 'K') + "M"), 0);
    EXPECT_EQ(first().return_code, 0);
    EXPECT_EQ(locations(read_file("ubnvpd.dat")), (Locs{moved, "K"}));
}

TEST_F(MoveTest, LocationLengthsMustMatch) {
    write_sample_store();
    Bytes before = read_file("ubnvpd.dat");
    // Lengths are compared without the trailing blanks: "P1-C1  " counts as 5 and "P1-C10" as 6,
    // although the first string is the longer one. The result is 2 with no log entry, unlike the
    // file failures below, which give 8 and one entry.
    EXPECT_EQ(run_move("P1-C1  ", "P1-C10"), 2);
    EXPECT_EQ(first().return_code, XVPD_RC_MOVE_LENGTH);
    EXPECT_TRUE(traced("XVPD   F: XVPD_MOVE Loc lengths do not match"));
    EXPECT_TRUE(traced("XVPD   F: Existing Loc = P1-C1"));
    EXPECT_TRUE(traced("XVPD   F: New Loc      = P1-C10"));
    EXPECT_FALSE(traced("XVPD   F: Altering ubnvpd.dat via xvpd_alter()"));
    EXPECT_EQ(read_file("ubnvpd.dat"), before);
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(MoveTest, MissingDefaultFileIsAHardFailure) {
    write_sample_store();
    EXPECT_EQ(run_move("P1", "P2", true), 8);
    EXPECT_EQ(first().return_code, XVPD_RC_MOVE_OPEN_DEFAULT);
    EXPECT_TRUE(traced("XVPD   F: Open DEFAULT file:  dflt.dat"));
    EXPECT_TRUE(traced("XVPD   F: Could not open:  dflt.dat"));
    ASSERT_EQ(log_entries().size(), 1u);
    EXPECT_EQ(log_entries()[0].error_code(), XVPD_RC_MOVE_OPEN_DEFAULT);
    // The failed open must not create the file as a side effect.
    EXPECT_FALSE(exists("dflt.dat"));
}

TEST_F(MoveTest, EmptyDefaultFileIsNotWritten) {
    write_sample_store();
    write_file("dflt.dat", Bytes{});
    EXPECT_EQ(run_move("P1", "P2", true), 0);
    EXPECT_EQ(first().return_code, 0);
    EXPECT_TRUE(traced("XVPD   D: 0 records found in dflt.dat"));
    EXPECT_FALSE(rewritten());
    EXPECT_TRUE(read_file("dflt.dat").empty());
    EXPECT_EQ(open_descriptors(path("dflt.dat")), 0);
}

TEST_F(MoveTest, LaterCommandsOfTheCallSeeTheMovedLocations) {
    // The sample store holds P1-C1, P1-C2 and U0.1-P1-M1. The first move makes them P5-C1, P5-C2
    // and U0.1-P5-M1, the lookup then finds P5-C2, and the last move turns that into P6-C2. Both
    // later commands would miss if they read the records as they were before the first move.
    write_sample_store();
    add_record(XVPD_MOVE);
    set_text(chain_.back().fru_location, "p1");  // turned into upper case
    set_text(chain_.back().new_fru_location, "p5");
    // This reference is used after another record is added, so chain_ has to keep its elements in
    // place as it grows.
    XVPD_STRUCT &lookup = add_record(XVPD_REQUEST);
    set_text(lookup.fru_location, "P5-C2");
    XVPD_STRUCT &again = add_record(XVPD_MOVE);
    set_text(again.fru_location, "P5-C2");
    set_text(again.new_fru_location, "P6-C2");

    EXPECT_EQ(xvpd_mgr(chain_head()), 0);
    EXPECT_EQ(first().return_code, 0);
    EXPECT_EQ(lookup.return_code, 0);
    EXPECT_EQ(text_of(lookup.out_vpd1.part_number), "09P1234");
    EXPECT_EQ(again.return_code, 0);
    EXPECT_EQ(locations(read_file("ubnvpd.dat")), (Locs{"P5-C1", "P6-C2", "U0.1-P5-M1"}));
    EXPECT_EQ(open_descriptors(path("ubnvpd.dat")), 0);
}

// A fault setting, the code it must produce, and whether the file then holds the moved locations
// or still the old ones.
struct RewriteFault {
    std::string setting;
    int32_t return_code;
    bool new_contents;
};

TEST_F(MoveTest, FailingRewriteStepsLeaveOldOrNewContents) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const Locs stored = {"P1-C1", "P1-C2"}, moved = {"P2-C1", "P2-C2"};
    for (bool is_default : {false, true}) {
        const std::string name = is_default ? "dflt.dat" : "ubnvpd.dat";
        // Listed in the order of the rewrite. The first three strike before the new file has taken
        // the place of the old one, so the old contents remain; the last two strike afterwards.
        // The ":2" picks the second open of the file, the one after the copy, since the first open
        // is for reading.
        const std::vector<RewriteFault> faults = {
            {"xdfc_write@tempvpd.dat:1", 580, false},
            {"xdfc_close_file@" + name + ":1", 582, false},
            {"xdfc_file_copy.rename:1", 632, false},
            {"xdfc_search_file_open2@" + name + ":2", 620, true},
            {"xdfc_delete_file@tempvpd.dat:1", 631, true},
        };
        for (const RewriteFault &f : faults) {
            SCOPED_TRACE(f.setting);
            write_sample_store();
            write_file(name, vpd_file(records_at(stored)));
            // Leftovers of the previous case would spoil this one: a failed delete can leave the
            // scratch file, and the log must hold exactly one entry per case.
            std::error_code ec;
            fs::remove(path("tempvpd.dat"), ec);
            fs::remove(path("microcode.log"), ec);
            clear_traces();
            chain_.clear();
            // Set once the files are in place and cleared right after the call, so that it hits
            // the move and not the setup or the checks.
            xplat_faults_set(f.setting.c_str());

            EXPECT_EQ(run_move("P1", "P2", is_default), 8);
            xplat_faults_set(nullptr);
            EXPECT_EQ(first().return_code, f.return_code);
            EXPECT_TRUE(traced("XVPD   F: Error writing to: " + name));
            ASSERT_EQ(log_entries().size(), 1u);
            EXPECT_EQ(log_entries()[0].error_code(), f.return_code);
            EXPECT_EQ(read_file(name), vpd_file(records_at(f.new_contents ? moved : stored)));
        }
    }
}

// Calls xvpd_move() itself between enter_command() and leave_call(), without xvpd_mgr(). The
// stream state can thus be looked at as the move leaves it, before the end of the call closes
// anything.
class MoveStreamTest : public MoveTest {
protected:
    // Has to run before xvpd_move(), which takes no arguments and finds its record through the
    // state set up here. The record is returned because first() refers to the oldest one when a
    // test prepares several.
    XVPD_STRUCT &prepare(bool is_default, const std::string &from, const std::string &to) {
        XVPD_STRUCT &r = add_record(is_default ? XVPD_MOVE_DEFAULT : XVPD_MOVE);
        set_text(r.fru_location, from);
        set_text(r.new_fru_location, to);
        set_text(r.default_file_name, "dflt.dat");
        rewrite_helpers::enter_command(r, is_default, !is_default);
        return r;
    }
    void TearDown() override {
        // Done here and not in the tests, so that the call is also left when a failed ASSERT ends
        // a test early.
        rewrite_helpers::leave_call();
        MoveTest::TearDown();
    }
};

TEST_F(MoveStreamTest, RewrittenVpdFileIsOpenAgainAsTheCallsStream) {
    write_sample_store();
    XVPD_STRUCT &r = prepare(false, "P1", "P4");
    EXPECT_EQ(xvpd_move(), 0);
    EXPECT_EQ(r.return_code, 0);
    ASSERT_EQ(xvpd::state().vpd_file_open, 1);
    ASSERT_NE(xvpd::state().xvpd_stream, nullptr);
    char loc[26] = {};
    // Records are 129 bytes long and begin with the 26-byte location, so this offset is the
    // location of the second record, P1-C2 before the move.
    std::fseek(xvpd::state().xvpd_stream, 129, SEEK_SET);
    ASSERT_EQ(std::fread(loc, 1, sizeof loc, xvpd::state().xvpd_stream), sizeof loc);
    EXPECT_EQ(text_of(loc), "P4-C2");
    // One descriptor, not two: the stream used for reading was closed before the file was opened
    // again.
    EXPECT_EQ(open_descriptors(path("ubnvpd.dat")), 1);
}

TEST_F(MoveStreamTest, VpdFileLeftClosedAfterARewriteFailedBeforeTheReopen) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_sample_store();
    XVPD_STRUCT &r = prepare(false, "P1", "P4");
    xplat_faults_set("xdfc_file_copy:1");
    // The return value is 0 although the copy fails. The failure is reported through the record's
    // return_code and through xvpd_mgr_rc.
    EXPECT_EQ(xvpd_move(), 0);
    EXPECT_EQ(r.return_code, XVPD_RC_COPY);
    EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 8);
    EXPECT_EQ(xvpd::state().vpd_file_open, 0);  // the end of the call closes nothing
    EXPECT_EQ(open_descriptors(path("ubnvpd.dat")), 0);
}

// The DEFAULT file's own stream is closed once on every path, also when the
// rewrite closed it and failed before opening it again.
TEST_F(MoveStreamTest, DefaultStreamClosedOnceOnEveryPath) {
    SKIP_WITHOUT_FAULT_INJECTION();
    struct Case {
        const char *what;
        const char *from;
        const char *fault;
        int32_t return_code;
    };
    // Each row leaves the move at a different point: after a full rewrite, without any rewrite,
    // while reading, with the file closed, and after it was opened again. A null fault means that
    // the row runs undisturbed.
    const Case cases[] = {
        {"rewritten", "P1", nullptr, 0},
        {"nothing matched", "Q1", nullptr, 0},
        {"read failed", "P1", "xdfc_read@dflt.dat:1:1043", XVPD_RC_VPD_READ},
        {"copy failed", "P1", "xdfc_file_copy:1", XVPD_RC_COPY},
        {"re-open failed", "P1", "xdfc_search_file_open2@dflt.dat:2", XVPD_RC_REOPEN},
        {"temp delete failed", "P1", "xdfc_delete_file@tempvpd.dat:1", XVPD_RC_TEMP_DELETE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file("dflt.dat", vpd_file(records_at({"P1-C1", "P1-C2"})));
        XVPD_STRUCT &r = prepare(true, c.from, "P2");
        xplat_faults_set(c.fault);
        EXPECT_EQ(xvpd_move(), 0);
        xplat_faults_set(nullptr);
        EXPECT_EQ(r.return_code, c.return_code);
        EXPECT_EQ(open_descriptors(path("dflt.dat")), 0);
        // A DEFAULT move works on a stream of its own here, so the call's shared stream stays
        // unset and its flag stays 0.
        EXPECT_EQ(xvpd::state().xvpd_stream, nullptr);
        EXPECT_EQ(xvpd::state().vpd_file_open, 0);
    }
}

// A DEFAULT file named "ubnvpd.dat" shares the call's stream of that file:
// one stream, closed once, at the end of the call.
TEST_F(MoveTest, DefaultFileNamedLikeTheVpdFile) {
    for (bool opened_before : {true, false}) {
        SCOPED_TRACE(opened_before ? "opened by an earlier command" : "not open before");
        write_sample_store();
        chain_.clear();
        if (opened_before) {
            XVPD_STRUCT &q = add_record(XVPD_REQUEST);
            set_text(q.fru_location, "P1-C1");
        }
        XVPD_STRUCT &m = add_record(XVPD_MOVE_DEFAULT);
        set_text(m.fru_location, "P1");
        set_text(m.new_fru_location, "P3");
        set_text(m.default_file_name, "ubnvpd.dat");
        // Matches only what the previous move wrote: P1-C2 became P3-C2 and now becomes P4-C2. It
        // therefore also shows that the shared stream reads the new file after the first rewrite,
        // not the replaced one.
        XVPD_STRUCT &m2 = add_record(XVPD_MOVE_DEFAULT);
        set_text(m2.fru_location, "P3-C2");
        set_text(m2.new_fru_location, "P4-C2");
        set_text(m2.default_file_name, "ubnvpd.dat");

        EXPECT_EQ(xvpd_mgr(chain_head()), 0);
        EXPECT_EQ(m.return_code, 0);
        EXPECT_EQ(m2.return_code, 0);
        EXPECT_EQ(locations(read_file("ubnvpd.dat")), (Locs{"P3-C1", "P4-C2", "U0.1-P3-M1"}));
        EXPECT_EQ(open_descriptors(path("ubnvpd.dat")), 0);
    }
}

}  // namespace
