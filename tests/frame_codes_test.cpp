// The one list of commands and return codes, and what the library makes of
// it: the command table, the meanings of the codes, the version, the VPD
// record as a caller reads it from search_results.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "command_table.h"
#include "failure.h"
#include "module_state.h"
#include "store_fixture.h"
#include "tavnmemdebug.h"

namespace {

struct ListedCode {
    int32_t code;
    const char *meaning;
};
#define LISTED_CODE(name, code, meaning) {code, meaning},
const ListedCode kListedCodes[] = {XVPD_RETURN_CODES(LISTED_CODE)};
#undef LISTED_CODE

TEST(ReturnCodes, ListedInAscendingOrderEachWithItsOwnMeaning) {
    std::set<std::string> meanings;
    for (std::size_t i = 0; i < std::size(kListedCodes); ++i) {
        SCOPED_TRACE(kListedCodes[i].code);
        if (i > 0) {
            EXPECT_LT(kListedCodes[i - 1].code, kListedCodes[i].code);
        }
        EXPECT_STREQ(ubnvpdm_rc_text(kListedCodes[i].code), kListedCodes[i].meaning);
        EXPECT_TRUE(meanings.insert(kListedCodes[i].meaning).second) << "meaning given twice";
    }
}

struct CodeResult {
    int32_t code;
    int32_t result;
};
#define CODE_RESULT(name, code, result, meaning) {code, result},
const CodeResult kCodeResults[] = {XVPD_RETURN_CODE_RESULTS(CODE_RESULT)};
#undef CODE_RESULT

// The two lists are one table: the same codes in the same order.
TEST(ReturnCodes, EveryListedCodeHasOneResult) {
    ASSERT_EQ(std::size(kCodeResults), std::size(kListedCodes));
    for (std::size_t i = 0; i < std::size(kCodeResults); ++i) {
        SCOPED_TRACE(kCodeResults[i].code);
        EXPECT_EQ(kCodeResults[i].code, kListedCodes[i].code);
        const int32_t r = kCodeResults[i].result;
        EXPECT_TRUE(r == XVPD_RESULT_GOES_ON || r == XVPD_RESULT_2 || r == XVPD_RESULT_8);
        EXPECT_EQ(xvpd::result_of(kCodeResults[i].code), r);
    }
}

// Each result agrees with what the dispatcher makes of a record's
// return_code (above 32 ends the call with 8, 1 to 32 makes it 2), but for
// the codes named here; a new exception needs its place in this list.
TEST(ReturnCodes, ResultsAgreeWithTheDispatcherBarTheNamedExceptions) {
    const std::set<int32_t> two_above_32 = {
        XVPD_RC_BAD_NEXT, XVPD_RC_DELETE_OPEN_DEFAULT, XVPD_RC_DELETE_NO_MEMORY,
        XVPD_RC_BAD_RECORD_PTR, XVPD_RC_ALTER_OPEN_DEFAULT};
    const std::set<int32_t> goes_on_above_0 = {
        XVPD_RC_NOT_FOUND, XVPD_RC_LOG_NO_MEMORY, XVPD_RC_SEM_RELEASE, XVPD_RC_SEM_SLOT,
        XVPD_RC_ADDED_NO_PN, XVPD_RC_DROPPED_RECORD, XVPD_RC_RECOVERED, XVPD_RC_HISTORY};
    for (const CodeResult &c : kCodeResults) {
        SCOPED_TRACE(c.code);
        int32_t by_value = c.code > XVPD_RC_LAST_NON_FATAL ? XVPD_RESULT_8
                           : c.code > 0                    ? XVPD_RESULT_2
                                                           : XVPD_RESULT_GOES_ON;
        if (two_above_32.count(c.code) != 0) {
            EXPECT_EQ(c.result, XVPD_RESULT_2);
        } else if (goes_on_above_0.count(c.code) != 0) {
            EXPECT_EQ(c.result, XVPD_RESULT_GOES_ON);
        } else {
            EXPECT_EQ(c.result, by_value);
        }
    }
}

// A report gives the call the result of its code, whatever the site: an
// earlier result is kept only by a code that goes on.
TEST(ReturnCodes, AReportAppliesTheResultOfItsCode) {
    XVPD_STRUCT record{};
    for (const CodeResult &c : kCodeResults) {
        for (int32_t before : {0, 2, 8}) {
            SCOPED_TRACE(std::to_string(c.code) + " after " + std::to_string(before));
            xvpd::state().xvpd_mgr_rc = before;
            record.return_code = -7;
            int32_t after = xvpd::report_outcome(&record, c.code);
            int32_t expected = c.result == XVPD_RESULT_GOES_ON ? before : c.result;
            EXPECT_EQ(after, expected);
            EXPECT_EQ(xvpd::state().xvpd_mgr_rc, expected);
            EXPECT_EQ(record.return_code, c.code);
        }
    }
    // A code not in the table counts by its value.
    for (auto [code, result] : {std::pair{5, 2}, std::pair{33, 8}, std::pair{-1, 0}}) {
        EXPECT_EQ(xvpd::result_of(code), result) << code;
    }
    xvpd::state().xvpd_mgr_rc = 0;
}

TEST(ReturnCodes, TextOfListedAndUnlistedCodes) {
    const struct {
        int32_t code;
        const char *text;
    } cases[] = {
        {0, "success"},
        {1, "no record found"},
        {562, "the size query of the file to check failed"},
        {638, "rebuild: writing the new ubnvpd.dat failed"},
        {692, "the VPD file already holds 65535 records: the record is not added"},
        {693, "ubnvpd.dat was unusable and has been restored from the whole backup of an interrupted rebuild"},
        {696, "deleting the file that a delete left without records failed; it keeps its records"},
        {2, "non-fatal condition"},
        {32 + 1, "hard failure"},
        {INT32_MAX, "hard failure"},
        {-1, "not a return code"},
        {INT32_MIN, "not a return code"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        const char *text = ubnvpdm_rc_text(c.code);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(ubnvpdm_rc_text(c.code), text) << "the same static text on every call";
    }
}

TEST(Version, LibraryHeaderAndBuildAgree) {
    EXPECT_STREQ(ubnvpdm_version(), UBNVPDM_VERSION);
    EXPECT_STREQ(ubnvpdm_version(), UBNVPDM_PROJECT_VERSION);
    EXPECT_EQ(UBNVPDM_VERSION_NUMBER,
              UBNVPDM_VERSION_MAJOR * 10000 + UBNVPDM_VERSION_MINOR * 100 + UBNVPDM_VERSION_PATCH);
}

// Every row: the name padded with blanks to 24 characters (the row of
// XVPD_MOVE_DEFAULT with NULs), a NUL, three zero bytes, the code; codes
// ascending.
TEST(CommandTable, RowsNameEveryCommandInCodeOrder) {
    const char *names[] = {
#define COMMAND_NAME(name, code) #name,
        XVPD_COMMANDS(COMMAND_NAME)
#undef COMMAND_NAME
    };
    ASSERT_EQ(std::size(names), kCommandCount);
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        const CommandTableRow &row = command_tbl[i];
        SCOPED_TRACE(names[i]);
        std::string expected(names[i]);
        expected.resize(24, row.code == XVPD_MOVE_DEFAULT ? '\0' : ' ');
        EXPECT_EQ(std::string(row.name, 24), expected);
        EXPECT_EQ(row.name[24], '\0');
        EXPECT_EQ(row.reserved[0] | row.reserved[1] | row.reserved[2], 0);
        if (i > 0) {
            EXPECT_LT(command_tbl[i - 1].code, row.code);
        }
    }
}

class VpdRecordTest : public StoreTest {};

// The block of a search holds whole records in the file's layout.
TEST_F(VpdRecordTest, SearchResultsReadAsRecords) {
    const std::vector<VpdFields> store = {
        {"U0.1-P1-C1", "12R3456", "", "F52", "", "28E5", "20261201093000", "9117", "570", "10ABCDE", "\x01\x02"},
        {"U0.1-P1-C2", "99X0001", "", "", "F65", "28E5", "", "8203", "E4A", "SN2"},
    };
    write_file("ubnvpd.dat", vpd_file(store));
    XVPD_STRUCT &r = add_record(XVPD_SEARCH_CCIN);
    set_text(r.ccin, "28E5");
    ASSERT_EQ(xvpd_mgr(chain_head()), 0);
    ASSERT_EQ(r.search_count, 2);

    const auto *found = static_cast<const XVPD_VPD_RECORD *>(r.search_results);
    EXPECT_EQ(0, std::memcmp(found, read_file("ubnvpd.dat").data(), 2 * sizeof(XVPD_VPD_RECORD)));
    EXPECT_EQ(text_of(found[0].fru_loc), "U0.1-P1-C1");
    EXPECT_EQ(text_of(found[0].part_number), "12R3456");
    EXPECT_EQ(text_of(found[0].field_52), "F52");
    EXPECT_EQ(text_of(found[0].time_stamp), "20261201093000");
    EXPECT_EQ(found[0].field_120[1], 0x02);
    EXPECT_EQ(text_of(found[1].fru_loc), "U0.1-P1-C2");
    EXPECT_EQ(text_of(found[1].field_65), "F65");
    EXPECT_EQ(text_of(found[1].model), "E4A");
    EXPECT_EQ(text_of(found[1].serial_number), "SN2");
    EXPECT_EQ(found[1].line_end[0], '\r');
    EXPECT_EQ(found[1].line_end[1], '\n');
    tavnmemdebug_free(r.search_results, "test", 0);
    r.search_results = nullptr;
}

}  // namespace
