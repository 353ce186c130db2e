// The one list of commands and return codes, and what the library makes of
// it: the command table, the meanings of the codes, the version, the VPD
// record as a caller reads it from search_results.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "command_table.h"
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
