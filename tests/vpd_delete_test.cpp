// Delete of VPD records: the match rules of each delete command, records
// kept in their order, a file left without records deleted, the failures of
// the DEFAULT open, of the keep area and of each step of the rewrite, and the
// streams left behind.
#include <gtest/gtest.h>

#include <cstring>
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

// The stored records; the CCIN makes each one distinct.
const std::vector<VpdFields> kStored = {
    {"A-B1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "10ABCDE", ""},
    {"A-B1-C2", "09P1234", "", "", "", "2849", "20260101120000", "9117", "570", "10ABCDE", ""},
    {"A-B10", "44V5678", "", "", "", "28e5", "20260101120000", "9117", "570", "10ABCDE", ""},
    {"X-DELETED-1", "11A1111", "", "", "", "1111", "", "", "", "", ""},
    {"Z*1", "22B2222", "", "", "", "2222", "", "", "", "", ""},
    {"a-b1", "DELETED", "", "", "", "3333", "", "", "", "", ""},
    {"Q-B1", "33C3333", "", "", "", "4444", "", "", "", "", ""},
};

// Despite the name, the argument lists the records that stay. One pass over kStored, with a cursor
// into that list, picks them out by exact comparison, so "A-B1" and "a-b1" remain distinct. For
// {"A-B10", "Q-B1"} the cursor waits at 0 until the third record, then at 1 until the last, and
// ends at 2. A location that is misspelled or out of order stops the cursor short, and the check
// below fails.
Bytes stored_without(const Locs &kept) {
    std::vector<VpdFields> out;
    size_t next = 0;
    for (const auto &r : kStored) {
        if (next < kept.size() && r.loc == kept[next]) {
            out.push_back(r);
            ++next;
        }
    }
    EXPECT_EQ(next, kept.size()) << "expected locations must follow the stored order";
    return vpd_file(out);
}

// How a delete selects its records; combined with the DEFAULT flag it picks one of six commands in
// command_of().
enum class Family { Location, All, Ccin };

int32_t command_of(Family f, bool is_default) {
    switch (f) {
    case Family::Location: return is_default ? XVPD_DELETE_DEFAULT : XVPD_DELETE;
    case Family::All: return is_default ? XVPD_DELETE_ALL_DEFAULT : XVPD_DELETE_ALL;
    case Family::Ccin: return is_default ? XVPD_DELETE_CCIN_DEFAULT : XVPD_DELETE_CCIN;
    }
    // Reached only by a value outside the three enumerators, since the switch returns for each of
    // those.
    return 0;
}

// Fixture for deletes that go through the whole call. The record chain survives from one
// run_delete() to the next within a test, so a test that loops has to clear chain_ itself before
// it looks at first().
class DeleteTest : public StoreTest {
protected:
    // One delete through xvpd_mgr on "ubnvpd.dat" or on the DEFAULT file
    // "dflt.dat".
    int32_t run_delete(Family f, bool is_default, const std::string &location,
                       const std::string &ccin = "") {
        // Appends to whatever the chain already holds, and the call below then gets the whole
        // chain, earlier records included.
        XVPD_STRUCT &r = add_record(command_of(f, is_default));
        set_text(r.fru_location, location);
        set_text(r.ccin, ccin);
        // Set for the plain commands too; the tests expect those to work on "ubnvpd.dat" all the
        // same.
        set_text(r.default_file_name, "dflt.dat");
        return xvpd_mgr(chain_head());
    }
    // The front of the chain, which is the record of the latest run_delete() only if the chain was
    // empty before it.
    XVPD_STRUCT &first() { return chain_.front(); }
    std::string file(bool is_default) const { return is_default ? "dflt.dat" : "ubnvpd.dat"; }
    // The sample store goes first because it brings its own "ubnvpd.dat", which would otherwise
    // replace the bytes under test. For a DEFAULT file the sample "ubnvpd.dat" stays in place
    // beside it, so a test can check that it was not touched.
    void store(bool is_default, const Bytes &bytes) const {
        write_sample_store();
        write_file(file(is_default), bytes);
    }
};

// One row of the match table: the key to delete by, the records that must survive and the traces
// that must appear.
struct MatchCase {
    const char *what;
    Family family;
    std::string location;
    std::string ccin;
    // An empty list stands for "nothing matched", not for "everything deleted"; the test then
    // expects the untouched file with all its records.
    Locs kept;                 // in file order
    std::vector<std::string> match_traces;  // "Delete ...: <text>" parts
};

// Location and CCIN deletes trace the key, so "A-B1" appears twice although the second record hit
// is stored as "a-b1"; an "all" delete traces the location of each record. With the "all" key
// "B1", four locations contain it and X-DELETED-1 goes because of its own text, which leaves Z*1
// and a-b1. The record a-b1 has DELETED in its second field and still stays, which shows that just
// the location is searched for that word.
const std::vector<MatchCase> kMatchCases = {
    {"location equal ignoring case, every record of it", Family::Location, "A-B1", "",
     {"A-B1-C2", "A-B10", "X-DELETED-1", "Z*1", "Q-B1"},
     {"location: A-B1", "location: A-B1"}},
    {"lower-case key", Family::Location, "a-b1", "",
     {"A-B1-C2", "A-B10", "X-DELETED-1", "Z*1", "Q-B1"},
     {"location: a-b1", "location: a-b1"}},
    {"key cut at its first blank", Family::Location, "A-B1 C2", "",
     {"A-B1-C2", "A-B10", "X-DELETED-1", "Z*1", "Q-B1"},
     {"location: A-B1", "location: A-B1"}},
    {"a location delete has no wildcard", Family::Location, "*", "", {}, {}},
    {"all: key occurs in the location, or DELETED does", Family::All, "A-B1", "",
     {"Z*1", "a-b1", "Q-B1"},
     {"location: A-B1", "location: A-B1-C2", "location: A-B10", "location: X-DELETED-1"}},
    {"all: case respected", Family::All, "a-b1", "",
     {"A-B1", "A-B1-C2", "A-B10", "Z*1", "Q-B1"},
     {"location: X-DELETED-1", "location: a-b1"}},
    {"all: a star is an ordinary character", Family::All, "*", "",
     {"A-B1", "A-B1-C2", "A-B10", "a-b1", "Q-B1"},
     {"location: X-DELETED-1", "location: Z*1"}},
    {"all: key inside the location", Family::All, "B1", "",
     {"Z*1", "a-b1"},
     {"location: A-B1", "location: A-B1-C2", "location: A-B10", "location: X-DELETED-1",
      "location: Q-B1"}},
    {"ccin equal ignoring case", Family::Ccin, "", "28e5",
     {"A-B1-C2", "X-DELETED-1", "Z*1", "a-b1", "Q-B1"},
     {"CCIN: 28e5", "CCIN: 28e5"}},
    {"ccin of a record marked DELETED", Family::Ccin, "", "3333",
     {"A-B1", "A-B1-C2", "A-B10", "X-DELETED-1", "Z*1", "Q-B1"},
     {"CCIN: 3333"}},
    {"ccin that no record has", Family::Ccin, "", "9999", {}, {}},
};

// Runs the whole table against both files, since a plain command and its DEFAULT twin must follow
// the same match rules.
TEST_F(DeleteTest, MatchRulesKeepTheOtherRecordsInOrder) {
    for (bool is_default : {false, true}) {
        for (const MatchCase &c : kMatchCases) {
            SCOPED_TRACE(std::string(c.what) + (is_default ? " (DEFAULT)" : ""));
            const std::string name = file(is_default);
            store(is_default, vpd_file(kStored));
            // Taken after the file is stored and before the delete. Equal bytes alone could not
            // tell an untouched file from one rewritten with the same contents.
            uint64_t before = file_id(path(name));
            // Traces and records of the previous row would otherwise be counted in this one.
            clear_traces();
            chain_.clear();

            EXPECT_EQ(run_delete(c.family, is_default, c.location, c.ccin), 0);
            EXPECT_EQ(first().return_code, 0);

            std::vector<std::string> expected;
            for (const auto &m : c.match_traces)
                expected.push_back("XVPD   D: Delete " + m + " from " + name);
            // Keeps just the per-record delete traces, found by their prefix at position 0.
            // Comparing the whole vectors then checks the number of deletes and their order as
            // well as the texts.
            std::vector<std::string> seen;
            for (const auto &t : traces())
                if (t.rfind("XVPD   D: Delete location:", 0) == 0 ||
                    t.rfind("XVPD   D: Delete CCIN:", 0) == 0)
                    seen.push_back(t);
            EXPECT_EQ(seen, expected);

            if (c.kept.empty()) {
                // Nothing matched: the file is left as it was, not rewritten.
                EXPECT_TRUE(traced("XVPD   F: Nothing to Delete from:  " + name));
                EXPECT_EQ(read_file(name), vpd_file(kStored));
                EXPECT_EQ(file_id(path(name)), before);
            } else {
                // The trace for an idle delete must not appear once a record was removed.
                EXPECT_FALSE(traced("XVPD   F: Nothing to Delete from:  " + name));
                EXPECT_EQ(read_file(name), stored_without(c.kept));
            }
            EXPECT_FALSE(exists("tempvpd.dat"));
            EXPECT_TRUE(log_entries().empty());
        }
    }
}

// The list names CCIN 2849, which A-B1-C2 has, while the single field names 1111, which
// X-DELETED-1 has. Only X-DELETED-1 may go; if the list were used, A-B1-C2 would be gone as well.
TEST_F(DeleteTest, CcinDeleteIgnoresTheListOfCcins) {
    store(false, vpd_file(kStored));
    char list[] = "2849";
    XVPD_STRUCT &r = add_record(XVPD_DELETE_CCIN);
    set_text(r.ccin, "1111");
    r.ccin_list_start = list;
    r.ccin_list_count = 1;
    EXPECT_EQ(xvpd_mgr(chain_head()), 0);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_EQ(locations(read_file("ubnvpd.dat")),
              (Locs{"A-B1", "A-B1-C2", "A-B10", "Z*1", "a-b1", "Q-B1"}));
}

// The opposite of the table rows with an empty kept list: here every record matches, and the
// outcome is no file at all instead of an empty one.
TEST_F(DeleteTest, FileLeftWithoutRecordsIsDeleted) {
    for (bool is_default : {false, true}) {
        SCOPED_TRACE(is_default ? "DEFAULT" : "ubnvpd.dat");
        store(is_default, vpd_file(kStored));
        chain_.clear();
        // A blank key occurs in every location.
        EXPECT_EQ(run_delete(Family::All, is_default, "   "), 0);
        EXPECT_EQ(first().return_code, 0);
        EXPECT_FALSE(exists(file(is_default)));
        EXPECT_FALSE(exists("tempvpd.dat"));
    }
}

// The file service cannot delete the file left without records: the delete
// fails (696, logged, the call ends with 8) and the file keeps every record;
// the same delete later, when the file can be deleted, goes through.
TEST_F(DeleteTest, FailedRemovalOfTheEmptiedFileFailsAndKeepsEveryRecord) {
    SKIP_WITHOUT_FAULT_INJECTION();
    for (bool is_default : {false, true}) {
        const std::string name = file(is_default);
        SCOPED_TRACE(name);
        store(is_default, vpd_file(kStored));
        std::error_code ec;
        // Drops the log of the pass before, so that the single entry expected below belongs to
        // this pass. The error_code overload keeps a failing removal from throwing.
        fs::remove(path("microcode.log"), ec);
        clear_traces();
        chain_.clear();
        // A setting names the service, the file after the "@" and which matching call is to fail;
        // here it is the first attempt to delete the target file.
        xplat_faults_set(("xdfc_delete_file@" + name + ":1").c_str());
        EXPECT_EQ(run_delete(Family::All, is_default, ""), 8);
        // Proves that the injected failure was really reached, so the 8 above does not come from
        // some other error. It is read before the setting is dropped.
        EXPECT_EQ(xplat_faults_fired(), 1u);
        xplat_faults_set(nullptr);
        EXPECT_EQ(first().return_code, XVPD_RC_DELETE_EMPTIED_FILE);
        EXPECT_TRUE(traced("XVPD   F: Could not delete the emptied file " + name));
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u);
        // The entry carries two codes: the module's own code for the failed step and the code that
        // the file service returned.
        EXPECT_EQ(log[0].error_code(), XVPD_RC_DELETE_EMPTIED_FILE);
        EXPECT_EQ(log[0].ret_code(), XPLAT_FAULT_DEFAULT_RC);
        EXPECT_EQ(read_file(name), vpd_file(kStored));
        EXPECT_FALSE(exists("tempvpd.dat"));

        // A fresh chain makes first() the record of the second attempt. The file still has its
        // records, so the same key matches them all again.
        chain_.clear();
        EXPECT_EQ(run_delete(Family::All, is_default, ""), 0);
        EXPECT_EQ(first().return_code, 0);
        EXPECT_FALSE(exists(name));
    }
}

// Two commands in one chain: the first removes the DEFAULT file, so the second finds nothing to
// open. Each record keeps its own code, 0 and then the open failure, while the call as a whole
// ends with 8. The failed open is traced but not logged.
TEST_F(DeleteTest, DeletedDefaultFileCannotBeDeletedFromAgain) {
    store(true, vpd_file(kStored));
    XVPD_STRUCT &all = add_record(XVPD_DELETE_ALL_DEFAULT);
    set_text(all.default_file_name, "dflt.dat");
    XVPD_STRUCT &again = add_record(XVPD_DELETE_DEFAULT);
    set_text(again.fru_location, "A-B1");
    set_text(again.default_file_name, "dflt.dat");

    EXPECT_EQ(xvpd_mgr(chain_head()), 8);
    EXPECT_EQ(all.return_code, 0);
    EXPECT_EQ(again.return_code, XVPD_RC_DELETE_OPEN_DEFAULT);
    EXPECT_TRUE(traced("XVPD   F: Could not open:  dflt.dat"));
    EXPECT_TRUE(traced("XVPD   F: Nothing to Delete from:  dflt.dat"));
    EXPECT_TRUE(log_entries().empty());
    // These are the records of the sample store: a DEFAULT delete that cannot open its file must
    // not fall back to "ubnvpd.dat".
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd_file({
        {"P1-C1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "10ABCDE", ""},
        {"P1-C2", "09P1234", "", "", "", "2849", "20260101120000", "9117", "570", "10ABCDE", ""},
        {"U0.1-P1-M1", "44V5678", "", "", "", "31A2", "20260101120000", "9117", "570", "10ABCDE", ""},
    }));
}

// The empty key would match any record, but there is none to match. The file therefore counts as
// having nothing to delete and stays, unlike a file whose last record was just deleted.
TEST_F(DeleteTest, EmptyDefaultFileHasNothingToDelete) {
    store(true, Bytes{});
    EXPECT_EQ(run_delete(Family::All, true, ""), 0);
    EXPECT_EQ(first().return_code, 0);
    EXPECT_TRUE(traced("XVPD   F: Nothing to Delete from:  dflt.dat"));
    EXPECT_TRUE(exists("dflt.dat"));
    EXPECT_FALSE(exists("tempvpd.dat"));
}

TEST_F(DeleteTest, NoMemoryForTheKeepArea) {
    SKIP_WITHOUT_FAULT_INJECTION();
    store(false, vpd_file(kStored));
    // For an allocation the part after the "@" is a source file, so the first allocation made in
    // delete.cpp fails.
    xplat_faults_set("tavnmemdebug_malloc@delete.cpp:1");
    EXPECT_EQ(run_delete(Family::Location, false, "A-B1"), 8);
    EXPECT_EQ(first().return_code, XVPD_RC_DELETE_NO_MEMORY);
    EXPECT_TRUE(traced("XVPD   F: Could not allocate memory for ubnvpd.dat in xvpd_delete()"));
    // The failure also ends with the trace of an idle delete, because no record was removed.
    EXPECT_TRUE(traced("XVPD   F: Nothing to Delete from:  ubnvpd.dat"));
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd_file(kStored));
}

// The key would hit two records, yet after a failed read the file must keep its full contents. The
// record gets the read error, the call ends with 8 and the error is logged once.
TEST_F(DeleteTest, FailedReadDeletesNothing) {
    SKIP_WITHOUT_FAULT_INJECTION();
    store(false, vpd_file(kStored));
    xplat_faults_set("xdfc_read@ubnvpd.dat:1:1043");
    EXPECT_EQ(run_delete(Family::Location, false, "A-B1"), 8);
    EXPECT_EQ(first().return_code, XVPD_RC_VPD_READ);
    EXPECT_TRUE(traced("XVPD   F: Nothing to Delete from:  ubnvpd.dat"));
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd_file(kStored));
    ASSERT_EQ(log_entries().size(), 1u);
    EXPECT_EQ(log_entries()[0].error_code(), XVPD_RC_VPD_READ);
}

// A failing step of the rewrite: the code it leaves, what it logs, and
// whether the file then holds its new contents (else the old ones).
struct RewriteFault {
    std::string setting;
    int32_t return_code;
    // Codes in the order they are logged; a failed open of the temporary file logs two, 537 and
    // then 580, and the record ends with the second.
    std::vector<uint16_t> logged;
    bool new_contents;
    bool temp_left;
    bool temp_complete;  // "tempvpd.dat" holds all the new contents
};

// The rows follow the rewrite from the temporary file to its removal. Up to and including the
// copy, a failure leaves the old contents; after it, the new ones are in place. target_opens says
// how often the target was opened before the rewrite, so with 1 the re-open is the second open and
// the setting ends in ":2".
std::vector<RewriteFault> rewrite_faults(const std::string &name, int target_opens) {
    const std::string reopen = std::to_string(target_opens + 1);
    return {
        {"xdfc_search_file_open2@tempvpd.dat:1", 580, {537, 580}, false, false, false},
        {"xdfc_write@tempvpd.dat:1", 580, {580}, false, true, false},
        // An injected close leaves the stream unflushed and open.
        {"xdfc_close_file@tempvpd.dat:1", 582, {582}, false, true, false},
        {"xdfc_close_file@" + name + ":1", 582, {582}, false, true, true},
        {"xdfc_file_copy:1", 632, {632}, false, true, true},
        {"xdfc_file_copy.write:1", 632, {632}, false, true, true},
        {"xdfc_file_copy.rename:1", 632, {632}, false, true, true},
        {"xdfc_search_file_open2@" + name + ":" + reopen, 620, {620}, true, true, true},
        {"xdfc_delete_file@tempvpd.dat:1", 631, {631}, true, true, true},
    };
}

TEST_F(DeleteTest, EachFailingRewriteStepLeavesOldOrNewContents) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // Key "A-B1" takes A-B1 and a-b1, as in the first row of the match table.
    const Locs kept = {"A-B1-C2", "A-B10", "X-DELETED-1", "Z*1", "Q-B1"};
    for (bool is_default : {false, true}) {
        const std::string name = file(is_default);
        // "ubnvpd.dat" is opened once by the call, a DEFAULT file once by
        // the delete.
        for (const RewriteFault &f : rewrite_faults(name, 1)) {
            SCOPED_TRACE(f.setting);
            store(is_default, vpd_file(kStored));
            std::error_code ec;
            // The last fault for "ubnvpd.dat" leaves a temporary file behind, while the first one
            // for the DEFAULT file expects none, so leftovers have to go before each pass.
            fs::remove(path("tempvpd.dat"), ec);
            fs::remove(path("microcode.log"), ec);
            clear_traces();
            chain_.clear();
            xplat_faults_set(f.setting.c_str());

            EXPECT_EQ(run_delete(Family::Location, is_default, "A-B1"), 8);
            // Dropped at once, so that it cannot hit the preparation of the next pass.
            xplat_faults_set(nullptr);
            EXPECT_EQ(first().return_code, f.return_code);
            EXPECT_TRUE(traced("XVPD   F: Error writing to: " + name));
            std::vector<uint16_t> logged;
            for (const auto &e : log_entries()) logged.push_back(e.error_code());
            EXPECT_EQ(logged, f.logged);
            // The file must equal one of the two complete versions byte for byte; a mixture or a
            // truncated file fails in either case.
            EXPECT_EQ(read_file(name), f.new_contents ? stored_without(kept) : vpd_file(kStored));
            EXPECT_EQ(exists("tempvpd.dat"), f.temp_left);
            // Where the temporary file may be partial, just its presence is checked, not its
            // contents.
            if (f.temp_complete) {
                EXPECT_EQ(read_file("tempvpd.dat"), stored_without(kept));
            }
        }
    }
}

// Handlers run directly, to see the streams they leave in the module state.
class DeleteStreamTest : public DeleteTest {
protected:
    // Adds a record and enters it as the current command without running it, so the test can call
    // xvpd_delete() itself. The last flag decides whether the call's own stream of "ubnvpd.dat" is
    // opened, which the DEFAULT tests leave out.
    XVPD_STRUCT &prepare(int32_t command, const std::string &location, bool is_default,
                         bool open_vpd_file) {
        XVPD_STRUCT &r = add_record(command);
        set_text(r.fru_location, location);
        set_text(r.default_file_name, "dflt.dat");
        rewrite_helpers::enter_command(r, is_default, open_vpd_file);
        return r;
    }
    // Ends the entered call first, while the fixture is still intact; some tests finish with the
    // module's stream still open.
    void TearDown() override {
        rewrite_helpers::leave_call();
        DeleteTest::TearDown();
    }
};

// The rewrite closes the old stream and opens the file anew. Later commands of the same call use
// the stream in the module state, so it must be valid and show the new records.
TEST_F(DeleteStreamTest, RewrittenVpdFileStaysOpenOnTheNewStream) {
    store(false, vpd_file(kStored));
    XVPD_STRUCT &r = prepare(XVPD_DELETE, "A-B1", false, true);

    EXPECT_EQ(xvpd_delete(), 0);
    EXPECT_EQ(r.return_code, 0);
    ASSERT_EQ(xvpd::state().vpd_file_open, 1);
    ASSERT_NE(xvpd::state().xvpd_stream, nullptr);
    // The new stream reads the new contents from the start.
    Bytes expected = stored_without({"A-B1-C2", "A-B10", "X-DELETED-1", "Z*1", "Q-B1"});
    // One byte more than expected, so that a file which is too long makes fread() return a larger
    // count instead of passing unnoticed.
    Bytes through_stream(expected.size() + 1);
    // The test does not depend on where the rewrite left the file position.
    std::fseek(xvpd::state().xvpd_stream, 0, SEEK_SET);
    FILE *module_stream = xvpd::state().xvpd_stream;
    EXPECT_EQ(std::fread(through_stream.data(), 1, through_stream.size(), module_stream),
              expected.size());
    through_stream.resize(expected.size());
    EXPECT_EQ(through_stream, expected);
    // Exactly one descriptor: the stream from before the rewrite must be closed, not merely
    // replaced in the module state.
    EXPECT_EQ(open_descriptors(path("ubnvpd.dat")), 1);
}

TEST_F(DeleteStreamTest, DeletedVpdFileStaysOpenUntilTheEndOfTheCall) {
    store(false, vpd_file(kStored));
    XVPD_STRUCT &r = prepare(XVPD_DELETE_ALL, "", false, true);
    // Remembered before the delete, to show that no new stream takes its place when the file is
    // removed.
    FILE *stream = xvpd::state().xvpd_stream;
    EXPECT_EQ(xvpd_delete(), 0);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_FALSE(exists("ubnvpd.dat"));
    EXPECT_EQ(xvpd::state().vpd_file_open, 1);
    EXPECT_EQ(xvpd::state().xvpd_stream, stream);
}

// The handler looks at the command only when it has a record to test. With records in the file, a
// request command yields 2 and the not-served code, and nothing changes; with an empty DEFAULT
// file, the same command passes with 0.
TEST_F(DeleteStreamTest, CommandNotServedWhenARecordIsTested) {
    store(false, vpd_file(kStored));
    XVPD_STRUCT &r = prepare(XVPD_REQUEST, "A-B1", false, true);
    EXPECT_EQ(xvpd_delete(), 2);
    EXPECT_EQ(r.return_code, XVPD_RC_NOT_SERVED);
    EXPECT_FALSE(traced("XVPD   F: Nothing to Delete from:  ubnvpd.dat"));
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd_file(kStored));

    // Without a record to test, the command is never looked at.
    write_file("dflt.dat", Bytes{});
    XVPD_STRUCT &d = prepare(XVPD_REQUEST, "A-B1", true, false);
    EXPECT_EQ(xvpd_delete(), 0);
    EXPECT_EQ(d.return_code, 0);
    EXPECT_EQ(open_descriptors(path("dflt.dat")), 0);
}

// The DEFAULT file's own stream is closed once: after a rewrite, after a
// deleted file, and after a rewrite that failed between closing and
// re-opening the file (a second close would be a use after free).
TEST_F(DeleteStreamTest, DefaultStreamClosedOnceOnEveryPath) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // A null fault means that the row runs without an injected failure.
    struct Case {
        const char *what;
        int32_t command;
        const char *location;
        const char *fault;
        int32_t return_code;
    };
    // The setting ending in ":2" fails the second open of "dflt.dat", that is the one after the
    // copy; the first open belongs to the delete itself.
    const Case cases[] = {
        {"rewritten", XVPD_DELETE_DEFAULT, "A-B1", nullptr, 0},
        {"nothing to delete", XVPD_DELETE_DEFAULT, "NONE", nullptr, 0},
        {"emptied and deleted", XVPD_DELETE_ALL_DEFAULT, "", nullptr, 0},
        {"copy failed", XVPD_DELETE_DEFAULT, "A-B1", "xdfc_file_copy:1", 632},
        {"re-open failed", XVPD_DELETE_DEFAULT, "A-B1", "xdfc_search_file_open2@dflt.dat:2", 620},
        {"temp delete failed", XVPD_DELETE_DEFAULT, "A-B1", "xdfc_delete_file@tempvpd.dat:1", 631},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store(true, vpd_file(kStored));
        // The chain is not cleared between passes, so the checks use the returned record and not
        // first().
        XVPD_STRUCT &r = prepare(c.command, c.location, true, false);
        xplat_faults_set(c.fault);
        // The handler returns 0 even when the record gets 632, 620 or 631. The failure is carried
        // by the record, and in a call through xvpd_mgr() it becomes the 8 seen in the tests
        // above.
        EXPECT_EQ(xvpd_delete(), 0);
        xplat_faults_set(nullptr);
        EXPECT_EQ(r.return_code, c.return_code);
        // No descriptor may be left on the file, whichever way the delete ended.
        EXPECT_EQ(open_descriptors(path("dflt.dat")), 0);
        // The DEFAULT stream must not end up in the module state, where it would be taken for the
        // stream of "ubnvpd.dat".
        EXPECT_EQ(xvpd::state().xvpd_stream, nullptr);
        EXPECT_EQ(xvpd::state().vpd_file_open, 0);
    }
}

// A DEFAULT file named "ubnvpd.dat" is worked on through the call's stream of
// that file, so the file never has two streams and the end of the call closes
// the one left.
TEST_F(DeleteTest, DefaultFileNamedLikeTheVpdFile) {
    for (bool opened_before : {true, false}) {
        SCOPED_TRACE(opened_before ? "opened by an earlier command" : "not open before");
        store(false, vpd_file(kStored));
        chain_.clear();
        // The request makes the call open the file before the deletes; without it, the first
        // delete has to open it. Both ways must give the same result.
        if (opened_before) {
            XVPD_STRUCT &q = add_record(XVPD_REQUEST);
            set_text(q.fru_location, "Q-B1");
        }
        XVPD_STRUCT &d = add_record(XVPD_DELETE_DEFAULT);
        set_text(d.fru_location, "A-B1");
        set_text(d.default_file_name, "ubnvpd.dat");
        // The second delete works on the file as the first one rewrote it, so it relies on the
        // stream that the first one left.
        XVPD_STRUCT &q2 = add_record(XVPD_DELETE_DEFAULT);
        set_text(q2.fru_location, "Z*1");
        set_text(q2.default_file_name, "ubnvpd.dat");

        EXPECT_EQ(xvpd_mgr(chain_head()), 0);
        EXPECT_EQ(d.return_code, 0);
        EXPECT_EQ(q2.return_code, 0);
        // The first delete takes A-B1 and a-b1, the second takes Z*1, and the other four stay in
        // their order.
        EXPECT_EQ(read_file("ubnvpd.dat"), stored_without({"A-B1-C2", "A-B10", "X-DELETED-1", "Q-B1"}));
        EXPECT_EQ(open_descriptors(path("ubnvpd.dat")), 0);
    }
}

}  // namespace
