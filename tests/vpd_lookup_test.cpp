// Lookup of a location and the record searches, through the entry point.
#include <cstring>
#include <string>
#include <vector>

#include "service_settings.h"
#include "call_setup.h"
#include "module_state.h"
#include "store_fixture.h"
#include "tavnmemdebug.h"
#include "xdfc.h"
#include "xplat_faults.h"

namespace {

// Runs location requests and record searches, mostly through xvpd_mgr, on a small store and on
// named DEFAULT files. A request copies fields of the first live match into the caller's record; a
// search hands over a block of whole 129-byte records, deleted ones included. The rows are chosen
// to tell the rules apart: a deleted A-B1, the same location in lower case, longer locations that
// begin with it, and CCINs that differ only in case. Each search starts with marks in its result
// fields, and blocks found must be released before the chain is cleared.
const std::vector<VpdFields> kStore = {
    {"A-B1", "DELETED", "", "", "", "28E5", "", "9117"},
    {"A-B1-C2", "11R1111", "", "", "", "28E5", "", "9117"},
    {"A-B10", "22R2222", "", "", "", "2849", "", "8203"},
    {"a-b1", "33r3333", "", "", "", "31a2", "", "9117"},
    {"X-Y9", "44R4444", "", "", "", "28e5", "", "9406"},
};

// Builds the expected result block in the order of the positions, which count from 0 and must lie
// within the list: {0, 1, 2} gives 3 * 129 = 387 bytes.
Bytes records_at(const std::vector<VpdFields> &all, std::initializer_list<size_t> at) {
    Bytes out;
    for (size_t i : at) {
        Bytes r = vpd_record(all[i]);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// A file as another program may leave it: the end-of-file mark after the
// last record.
Bytes with_mark(Bytes b) {
    // The extra byte makes the length uneven: three records and the mark are 3 * 129 + 1 = 388
    // bytes.
    b.push_back(0x1A);
    return b;
}

// Takes care of the result blocks that searches leave in the chain's records. The caller owns such
// a block, so the fixture frees it the way a caller would have to.
class LookupTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        write_file("ubnvpd.dat", vpd_file(kStore));
    }
    void TearDown() override {
        release_results();
        StoreTest::TearDown();
    }
    // Has to run before chain_.clear(), which would drop the only pointers to the blocks. The mark
    // is not allocated memory and must not be freed; setting the pointer to null makes a second
    // call harmless.
    void release_results() {
        for (auto &r : chain_) {
            if (r.search_results != nullptr && r.search_results != kUntouched) {
                tavnmemdebug_free(r.search_results, "test", 0);
            }
            r.search_results = nullptr;
        }
    }
    // A search record whose result fields carry marks that must survive a
    // search that finds nothing.
    XVPD_STRUCT &add_search(int32_t command) {
        XVPD_STRUCT &r = add_record(command);
        r.search_results = kUntouched;
        // No search can yield a negative count, so -5 still being there means that the field was
        // not written.
        r.search_count = -5;
        return r;
    }
    // The records of kStore at the positions given, back to back.
    static Bytes stored_records(const std::vector<size_t> &positions) {
        Bytes records;
        for (size_t i : positions) {
            Bytes one = vpd_record(kStore[i]);
            records.insert(records.end(), one.begin(), one.end());
        }
        return records;
    }
    Bytes results_of(const XVPD_STRUCT &r) const {
        auto *p = static_cast<const uint8_t *>(r.search_results);
        // The count must be checked first: with the mark of -5 the conversion to size_t would give
        // a huge length. That is why the tests assert the count before they compare results.
        return Bytes(p, p + static_cast<size_t>(r.search_count) * 129);
    }
    // Differs from null on purpose, so a search that clears the pointer can be told from one that
    // leaves it alone. It is only compared, not followed.
    static inline void *const kUntouched = reinterpret_cast<void *>(uintptr_t{0x5EA4C4});
};

// ---- XVPD_REQUEST --------------------------------------------------------------

TEST_F(LookupTest, RequestFindsTheFirstLiveRecordIgnoringCaseAndCutAtABlank) {
    // Positions count from 1, as in the trace, so position 4 is kStore[3]. The key A-B1 must pass
    // over A-B1-C2 and A-B10, which shows that a request compares the whole location and not just
    // its beginning.
    struct Case { const char *key; int position; };
    // The first A-B1 is marked deleted; the lookup ignores case, so a-b1 at
    // position 4 is the first live record of that location.
    for (Case c : {Case{"A-B1", 4}, Case{"a-b1   ", 4}, Case{"x-y9 trailing", 5},
                   Case{"A-B10", 3}}) {
        SCOPED_TRACE(c.key);
        chain_.clear();
        clear_traces();
        XVPD_STRUCT &r = add_record(XVPD_REQUEST);
        set_text(r.fru_location, c.key);
        ASSERT_EQ(xvpd_mgr(chain_head()), 0);
        EXPECT_EQ(r.return_code, 0);
        EXPECT_TRUE(traced("XVPD   F: XVPD_REQUEST match at record " +
                           std::to_string(c.position)));
        std::string key(c.key);
        // Without a blank find() returns npos and substr() keeps the whole key; "x-y9 trailing"
        // becomes "x-y9".
        std::string cut = key.substr(0, key.find(' '));
        // The cut is made in the caller's own record, which therefore comes back changed even
        // though the field is input.
        EXPECT_EQ(text_of(r.fru_location), cut);
        // Bytes 0..24 after the cut are NUL.
        for (size_t i = cut.size(); i < 25; ++i) EXPECT_EQ(r.fru_location[i], '\0');
        EXPECT_EQ(text_of(r.out_vpd1.part_number), kStore[c.position - 1].pn);
    }
    // Traces are cleared in each round, so these lines come from the last one, A-B10. It matches
    // at record 3 and so has passed A-B1-C2 at record 2.
    EXPECT_TRUE(traced("XVPD   D: vpd_ptr->fru_loc =================== A-B1-C2"));
    EXPECT_TRUE(traced("XVPD   D: xvpd_input_ptr->input.fru_location = A-B10"));
    EXPECT_TRUE(traced("XVPD   F: 5 records found in ubnvpd.dat"));
    EXPECT_TRUE(traced("XVPD   F: First location = A-B1"));
}

TEST_F(LookupTest, RequestCopiesTheTenFieldsAsTheRecordHoldsThem) {
    Bytes rec = vpd_record({"P1-C1", "PN", "", "F52", "F65", "CC", "TS", "MT", "M", "SERIAL", ""});
    for (int i = 0; i < 13; ++i) rec[39 + i] = static_cast<uint8_t>(0xA0 + i);  // raw
    // Gives B0 B1 00 B3 B4 B5 B6. The zero in the middle shows that these 7 bytes are copied by
    // length, whereas a text copy would stop there.
    for (int i = 0; i < 7; ++i) rec[120 + i] = static_cast<uint8_t>(i == 2 ? 0 : 0xB0 + i);
    std::memcpy(rec.data() + 26 + 4, "zzz", 3);    // bytes after a NUL: not copied
    std::memset(rec.data() + 107, 'S', 13);         // serial fills its field, no NUL
    write_file("ubnvpd.dat", rec);

    XVPD_STRUCT &r = add_record(XVPD_REQUEST);
    set_text(r.fru_location, "P1-C1");
    // The fill shows which output bytes were written: a text field is written up to its NUL, and
    // what follows keeps 0xEE.
    std::memset(&r.out_vpd1, 0xEE, sizeof r.out_vpd1);
    std::memset(&r.out_vpd2, 0xEE, sizeof r.out_vpd2);
    std::memset(&r.in_vpd1, 0x11, sizeof r.in_vpd1);
    ASSERT_EQ(xvpd_mgr(chain_head()), 0);

    auto *out1 = reinterpret_cast<const uint8_t *>(&r.out_vpd1);
    auto *out2 = reinterpret_cast<const uint8_t *>(&r.out_vpd2);
    // part_number "PN" and its NUL; the stored "zzz" after it stays behind.
    EXPECT_EQ(Bytes(out1, out1 + 4), (Bytes{'P', 'N', 0, 0xEE}));
    // The 13 bytes at offset 39 of the record land at offset 13 of the output, both being 13 bytes
    // after the part number.
    EXPECT_EQ(Bytes(out1 + 13, out1 + 26), Bytes(rec.begin() + 39, rec.begin() + 52));
    EXPECT_EQ(text_of(r.out_vpd1.field_52), "F52");
    EXPECT_EQ(text_of(r.out_vpd1.field_65), "F65");
    EXPECT_EQ(Bytes(out1 + 52, out1 + 57), (Bytes{'C', 'C', 0, 0xEE, 0xEE}));
    EXPECT_EQ(text_of(r.out_vpd1.time_stamp), "TS");
    EXPECT_EQ(text_of(r.out_vpd2.machine_type), "MT");
    EXPECT_EQ(text_of(r.out_vpd2.model), "M");
    EXPECT_EQ(text_of(r.out_vpd2.serial_number), std::string(13, 'S'));
    EXPECT_EQ(Bytes(out2 + 22, out2 + 29), Bytes(rec.begin() + 120, rec.begin() + 127));
    // The input image is the caller's.
    Bytes in1(sizeof r.in_vpd1, 0x11);
    EXPECT_EQ(std::memcmp(&r.in_vpd1, in1.data(), in1.size()), 0);
}

TEST_F(LookupTest, RequestWithoutMatchAndAfterAFailedReadIsNotFound) {
    SKIP_WITHOUT_FAULT_INJECTION();
    struct Case { const char *key; const char *fault; bool logged; };
    // The second case fails only the first read. Each request reads the file anew, so the next
    // record in the chain succeeds. The failed read is logged, but the record is reported as not
    // found, just like a location that does not exist.
    for (Case c : {Case{"NO-SUCH", nullptr, false}, Case{"A-B1", "xdfc_read@ubnvpd.dat:1", true}}) {
        SCOPED_TRACE(c.key);
        chain_.clear();
        std::error_code ec;
        fs::remove(path("microcode.log"), ec);
        XVPD_STRUCT &r = add_record(XVPD_REQUEST);
        XVPD_STRUCT &next = add_record(XVPD_REQUEST);
        set_text(r.fru_location, c.key);
        set_text(next.fru_location, "X-Y9");
        std::memset(&r.out_vpd1, 0xEE, sizeof r.out_vpd1);
        xplat_faults_set(c.fault);
        // The result stays 2 although the last record of the chain succeeded, so a caller has to
        // look at each return_code to see which one failed.
        EXPECT_EQ(xvpd_mgr(chain_head()), 2);
        xplat_faults_set(nullptr);
        EXPECT_EQ(r.return_code, XVPD_RC_NOT_FOUND);
        EXPECT_TRUE(traced(std::string("XVPD   F: Did not find FRU location: ") + c.key));
        EXPECT_EQ(static_cast<uint8_t>(r.out_vpd1.part_number[0]), 0xEE);
        // The chain goes on.
        EXPECT_EQ(next.return_code, 0);
        EXPECT_EQ(text_of(next.out_vpd1.part_number), "44R4444");
        EXPECT_EQ(log_entries().size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(log_entries()[0].error_code(), XVPD_RC_VPD_READ);
        }
    }
}

// Stored records that fill their fields without NUL, and a location key of
// 25 characters with a 26th byte: nothing is read past a field.
TEST_F(LookupTest, FieldsWithoutNulStayWithinTheirWidth) {
    Bytes rec(129, 'Q');
    rec[127] = 0x0D;
    rec[128] = 0x0A;
    write_file("ubnvpd.dat", rec);
    XVPD_STRUCT &r = add_record(XVPD_REQUEST);
    // Fills all 26 bytes, so the key has no NUL of its own to end it and only the field's width
    // can stop the comparison.
    std::memset(r.fru_location, 'Q', sizeof r.fru_location);
    ASSERT_EQ(xvpd_mgr(chain_head()), 0);
    // Built with an explicit length, because the field holds no NUL.
    EXPECT_EQ(std::string(r.out_vpd1.part_number, 13), std::string(13, 'Q'));

    chain_.clear();
    XVPD_STRUCT &s = add_search(XVPD_SEARCH_LOCATION);
    std::memset(s.fru_location, 'Q', sizeof s.fru_location);
    ASSERT_EQ(xvpd_mgr(chain_head()), 0);
    EXPECT_EQ(s.search_count, 1);
    EXPECT_EQ(results_of(s), rec);
}

TEST_F(LookupTest, FileBeyondTheRecordCountIsAHardFailure) {
    write_file("ubnvpd.dat", Bytes(size_t{65536} * 129, 0));
    for (int32_t command : {XVPD_REQUEST, XVPD_SEARCH_LOCATION}) {
        SCOPED_TRACE(command);
        chain_.clear();
        XVPD_STRUCT &r = add_search(command);
        // For the search "*" would match any record, so the failure cannot be mistaken for an
        // empty result. Unlike a failed read, too many records end the call with 8 and not as not
        // found.
        set_text(r.fru_location, "*");
        EXPECT_EQ(xvpd_mgr(chain_head()), 8);
        EXPECT_EQ(r.return_code, XVPD_RC_TOO_MANY_RECORDS);
        EXPECT_EQ(r.search_results, kUntouched);
    }
}

// ---- searches ------------------------------------------------------------------

TEST_F(LookupTest, SearchesMatchByTheirKey) {
    struct Case {
        const char *name;
        int32_t command;
        const char *location;
        const char *ccin;
        const char *part_number;
        std::vector<size_t> found;  // positions in kStore
    };
    // A leading star or a key that is empty after the cut selects all records, whatever follows.
    // Otherwise a location matches as a substring with case respected: "B1" finds A-B1, A-B1-C2
    // and A-B10 but not a-b1. CCIN and part number ignore case, and the part number "deleted"
    // finds a deleted record that a request would skip. The machine type search takes its key from
    // the ccin field, so 9117 finds rows 0, 1 and 3.
    const std::vector<Case> cases = {
        {"every record, deleted ones too", XVPD_SEARCH_LOCATION, "*", "", "", {0, 1, 2, 3, 4}},
        {"star and more", XVPD_SEARCH_LOCATION, "*B1", "", "", {0, 1, 2, 3, 4}},
        {"substring respects case", XVPD_SEARCH_LOCATION, "B1", "", "", {0, 1, 2}},
        {"lower-case substring", XVPD_SEARCH_LOCATION, "b1", "", "", {3}},
        {"cut at blank", XVPD_SEARCH_LOCATION, "B10 X", "", "", {2}},
        {"blank location", XVPD_SEARCH_LOCATION, "   ", "", "", {0, 1, 2, 3, 4}},
        {"empty location", XVPD_SEARCH_LOCATION, "", "", "", {0, 1, 2, 3, 4}},
        {"ccin ignores case", XVPD_SEARCH_CCIN, "", "28E5", "", {0, 1, 4}},
        {"part number ignores case", XVPD_SEARCH_PN, "", "", "33R3333", {3}},
        {"deleted part number", XVPD_SEARCH_PN, "", "", "deleted", {0}},
        {"machine type keyed by ccin", XVPD_SEARCH_MACHINE_TYPE, "", "9117", "", {0, 1, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        release_results();
        chain_.clear();
        XVPD_STRUCT &r = add_search(c.command);
        set_text(r.fru_location, c.location);
        set_text(r.ccin, c.ccin);
        set_text(r.part_number, c.part_number);
        ASSERT_EQ(xvpd_mgr(chain_head()), 0);
        EXPECT_EQ(r.return_code, 0);
        ASSERT_EQ(r.search_count, static_cast<int32_t>(c.found.size()));
        EXPECT_EQ(results_of(r), stored_records(c.found));
    }
}

// With tracing off a search for every record takes no look at the records,
// and the results are the same.
TEST_F(LookupTest, SearchesWithTracingOffFindTheSameRecords) {
    set_service_setting("XTR_FILE", nullptr);
    struct Case {
        int32_t command;
        const char *location;
        const char *ccin;
        std::vector<size_t> found;  // positions in kStore
    };
    const std::vector<Case> cases = {
        {XVPD_SEARCH_LOCATION, "*", "", {0, 1, 2, 3, 4}},
        {XVPD_SEARCH_LOCATION, "*B1", "", {0, 1, 2, 3, 4}},
        {XVPD_SEARCH_LOCATION, "B1", "", {0, 1, 2}},
        {XVPD_SEARCH_CCIN, "*", "28E5", {0, 1, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        release_results();
        chain_.clear();
        XVPD_STRUCT &r = add_search(c.command);
        set_text(r.fru_location, c.location);
        set_text(r.ccin, c.ccin);
        ASSERT_EQ(xvpd_mgr(chain_head()), 0);
        ASSERT_EQ(r.search_count, static_cast<int32_t>(c.found.size()));
        EXPECT_EQ(results_of(r), stored_records(c.found));
    }
    EXPECT_FALSE(exists("trace.log"));
}

TEST_F(LookupTest, SearchThatFindsNothingLeavesTheResultFieldsAlone) {
    for (int32_t command : {XVPD_SEARCH_CCIN, XVPD_SEARCH_LOCATION}) {
        SCOPED_TRACE(command);
        chain_.clear();
        clear_traces();
        XVPD_STRUCT &r = add_search(command);
        // Both keys are set so that each command finds its own; the other field does not matter to
        // it.
        set_text(r.ccin, "ZZZZ");
        set_text(r.fru_location, "ZZZZ");
        EXPECT_EQ(xvpd_mgr(chain_head()), 2);
        EXPECT_EQ(r.return_code, XVPD_RC_NOT_FOUND);
        EXPECT_EQ(r.search_results, kUntouched);
        // The count of 0 goes to the trace only. The caller's field keeps its old value, so
        // search_count means something only after a return code of 0.
        EXPECT_EQ(r.search_count, -5);
        EXPECT_TRUE(traced("XVPD   D: search_count = 0"));
    }
}

TEST_F(LookupTest, SearchFoundThreeHandsOverExactlyThreeRecords) {
    XVPD_STRUCT &r = add_search(XVPD_SEARCH_LOCATION);
    set_text(r.fru_location, "A-B1");
    ASSERT_EQ(xvpd_mgr(chain_head()), 0);
    EXPECT_EQ(r.search_count, 3);
    EXPECT_EQ(results_of(r), records_at(kStore, {0, 1, 2}));
    EXPECT_TRUE(traced("XVPD   D: Copy matching record at A-B10"));
    EXPECT_TRUE(traced("XVPD   D: Copying search records to interface"));
    // xvpd_free gives the 387-byte block back.
    EXPECT_EQ(xvpd_free(chain_head()), 0);
    // The block has already been given back; without this TearDown would free it a second time.
    r.search_results = nullptr;
}

TEST_F(LookupTest, CardTypeSearchIsNotServed) {
    XVPD_STRUCT &r = add_search(XVPD_SEARCH_CARD_TYPE);
    EXPECT_EQ(xvpd_mgr(chain_head()), 2);
    EXPECT_EQ(r.return_code, XVPD_RC_NOT_SERVED);
    EXPECT_EQ(r.search_results, kUntouched);

    // On a file without records no record is tested: nothing found.
    write_file("ubnvpd.dat", {});
    // xvpd_search is called on its own here, so the test has to do what the entry point otherwise
    // does: enter the command, open the file and leave the call at the end. The unserved command
    // is noticed only when a record is tested, hence the different code for an empty file.
    call_setup::enter_command(r, false);
    ASSERT_TRUE(call_setup::open_vpd_file());
    EXPECT_EQ(xvpd_search(), 2);
    EXPECT_EQ(r.return_code, XVPD_RC_NOT_FOUND);
    call_setup::leave_call();
}

TEST_F(LookupTest, OutOfMemory) {
    SKIP_WITHOUT_FAULT_INJECTION();
    struct Case { const char *fault; int32_t result; int32_t return_code; const char *text; };
    // The number after the colon picks the allocation within search.cpp. If the first one there or
    // the one for reading the file fails, the search ends as not found with 2. If the second one,
    // for the results, fails, matches are known but cannot be handed over, and the call ends with
    // 8.
    const std::vector<Case> cases = {
        {"tavnmemdebug_malloc@search.cpp:1", 2, XVPD_RC_NOT_FOUND,
         "XVPD   F: Could not allocate memory for ubnvpd.dat in xvpd_search()"},
        {"tavnmemdebug_malloc@search.cpp:2", 8, XVPD_RC_SEARCH_NO_MEMORY,
         "XVPD   F: Error allocating memory for search results"},
        {"tavnmemdebug_malloc@vpd_file_io.cpp:1", 2, XVPD_RC_NOT_FOUND,
         "XVPD   F: Could not allocate memory for ubnvpd.dat in xvpd_read_file()"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        chain_.clear();
        std::error_code ec;
        fs::remove(path("microcode.log"), ec);
        XVPD_STRUCT &r = add_search(XVPD_SEARCH_CCIN);
        set_text(r.ccin, "28E5");
        xplat_faults_set(c.fault);
        EXPECT_EQ(xvpd_mgr(chain_head()), c.result);
        xplat_faults_set(nullptr);
        EXPECT_EQ(r.return_code, c.return_code);
        EXPECT_TRUE(traced(c.text));
        EXPECT_EQ(r.search_count, -5);
        if (c.return_code == XVPD_RC_SEARCH_NO_MEMORY) {
            // Here the mark is gone: the pointer is null while the count still holds -5. Code that
            // uses the results must therefore go by the return code and not by the count.
            EXPECT_EQ(r.search_results, nullptr);
            ASSERT_EQ(log_entries().size(), 1u);
            EXPECT_EQ(log_entries()[0].error_code(), XVPD_RC_SEARCH_NO_MEMORY);
            EXPECT_EQ(log_entries()[0].ret_code(), 0);
        } else {
            EXPECT_EQ(r.search_results, kUntouched);
        }
    }
}

// ---- DEFAULT files ---------------------------------------------------------------

TEST_F(LookupTest, DefaultSearchesWorkOnTheNamedFile) {
    const std::vector<VpdFields> other = {{"D-1", "PN1", "", "", "", "AAAA"},
                                          {"D-2", "PN2", "", "", "", "BBBB"},
                                          {"D-12", "PN1", "", "", "", "aaaa"}};
    write_file("other.dat", with_mark(vpd_file(other)));
    struct Case { int32_t command; const char *key; std::vector<size_t> found; };
    // One key goes into all three key fields and each command picks its own. "AAAA" also finds
    // "aaaa", and "D-1" also finds D-12 because a location matches as a substring.
    for (Case c : {Case{XVPD_SEARCH_CCIN_DEFAULT, "AAAA", {0, 2}},
                   Case{XVPD_SEARCH_PN_DEFAULT, "pn2", {1}},
                   Case{XVPD_SEARCH_LOC_DEFAULT, "D-1", {0, 2}}}) {
        SCOPED_TRACE(c.command);
        release_results();
        chain_.clear();
        XVPD_STRUCT &r = add_search(c.command);
        set_text(r.default_file_name, "other.dat");
        set_text(r.ccin, c.key);
        set_text(r.part_number, c.key);
        set_text(r.fru_location, c.key);
        ASSERT_EQ(xvpd_mgr(chain_head()), 0);
        ASSERT_EQ(r.search_count, static_cast<int32_t>(c.found.size()));
        Bytes expected;
        for (size_t i : c.found) {
            Bytes one = vpd_record(other[i]);
            expected.insert(expected.end(), one.begin(), one.end());
        }
        EXPECT_EQ(results_of(r), expected);
        EXPECT_TRUE(traced("XVPD   F: Searching other.dat via xvpd_search()"));
    }
    // The end mark was cut off by the check before the first search.
    EXPECT_EQ(read_file("other.dat"), vpd_file(other));
    // The VPD file holds its own records throughout, so a DEFAULT command that strayed into it
    // would show up here.
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd_file(kStore));
}

TEST_F(LookupTest, DefaultSearchOfAnAbsentFileFindsNothing) {
    XVPD_STRUCT &r = add_search(XVPD_SEARCH_LOC_DEFAULT);
    set_text(r.default_file_name, "absent.dat");
    set_text(r.fru_location, "*");
    EXPECT_EQ(xvpd_mgr(chain_head()), 2);
    EXPECT_EQ(r.return_code, XVPD_RC_NOT_FOUND);
    EXPECT_TRUE(traced("XVPD   F: Could not open:  absent.dat"));
    EXPECT_EQ(r.search_results, kUntouched);
    // A search must not create the file it was asked to look in.
    EXPECT_FALSE(exists("absent.dat"));
}

TEST_F(LookupTest, DefaultSearchWithAnOverlongNameIsRefused) {
    // The file exists and holds matching records, so the refusal can only come from the length of
    // its name.
    write_file("abcdefghi.dat", vpd_file(kStore));
    XVPD_STRUCT &r = add_search(XVPD_SEARCH_LOC_DEFAULT);
    set_text(r.default_file_name, "abcdefghi.dat");
    set_text(r.fru_location, "*");
    EXPECT_EQ(xvpd_mgr(chain_head()), 8);
    EXPECT_EQ(r.return_code, XVPD_RC_DEFAULT_NAME_LENGTH);
    EXPECT_EQ(r.search_results, kUntouched);

    // Called on its own, the search refuses the name as well.
    call_setup::enter_command(r, true);
    EXPECT_EQ(xvpd_search(), 8);
    EXPECT_EQ(r.return_code, XVPD_RC_DEFAULT_NAME_LENGTH);
    EXPECT_EQ(r.search_results, kUntouched);
    call_setup::leave_call();
}

}  // namespace
