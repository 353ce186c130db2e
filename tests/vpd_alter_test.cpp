// XVPD_ALTER, XVPD_ALTER_NULL and XVPD_ALTER_DEFAULT through xvpd_mgr: the
// no-new-data test, the change of a record in place, the added record with
// its defaults and configuration values, and the failure paths.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <cstring>
#include <utility>

#include "module_state.h"
#include "store_fixture.h"
#include "xdfc.h"
#include "xplat_faults.h"

namespace {

// Record offsets and widths of the image fields.
struct Field { size_t off, width; };
// The fields lie back to back: 26 + 13 = 39, and so on to 120 + 7 = 127. The 26 bytes before them
// hold the location, and the two after them end the record. A changed width shifts the offsets
// that follow it, and the literal 26, 98, 101 and 127 used below depend on them too.
constexpr Field kPn{26, 13}, k39{39, 13}, k52{52, 13}, k65{65, 13}, kCcin{78, 5}, kTs{83, 15},
    kMt{98, 5}, kModel{103, 4}, kSn{107, 13}, k120{120, 7};
constexpr Field kAllFields[] = {kPn, k39, k52, k65, kCcin, kTs, kMt, kModel, kSn, k120};
// 26 bytes of location, 101 of fields and 2 that end the record.
constexpr size_t kRec = 129;

using Changes = std::vector<std::pair<Field, std::string>>;

// The bytes of a field value, NUL-padded (or cut) to the field's width.
std::string padded(std::string text, size_t width) {
    text.resize(width, '\0');
    return text;
}

// Writes the whole width, so a short value also clears what stood behind it. A test that expects
// old bytes to survive has to spell them out, as "10XYZ\0E" does for a string copy over "10ABCDE".
void put(Bytes &rec, Field f, const std::string &value) {
    std::string v = padded(value, f.width);
    std::memcpy(rec.data() + f.off, v.data(), f.width);
}

// Changes are applied in list order, so the last one wins where a field is named twice.
void apply(Bytes &rec, const Changes &changes) {
    for (const auto &[f, v] : changes) put(rec, f, v);
}

// An input image that carries no value: every field blank over the length
// of its no-new-data test, NUL after; field_120 blank over all 7 bytes, since
// six blanks and a NUL count as no new data but are still merged.
Bytes blank_input() {
    Bytes b(kRec, 0);
    const std::pair<Field, size_t> blanks[] = {{kPn, 12}, {k39, 13}, {k52, 12}, {k65, 12},
                                               {kCcin, 4}, {kTs, 14}, {kMt, 4}, {kModel, 4},
                                               {kSn, 12}, {k120, 7}};
    for (const auto &[f, n] : blanks) std::memset(b.data() + f.off, ' ', n);
    return b;
}

// Starts from the blank image, so a field that is not named carries no new data. Naming a field
// with an empty string is different: it turns the blanks into NULs, which XVPD_ALTER_NULL takes as
// an order to clear the field.
Bytes input_with(const Changes &changes, Bytes base = blank_input()) {
    apply(base, changes);
    return base;
}

// Bytes 26 to 126, without the location and the two end bytes, to compare with output_image.
Bytes image_part(const Bytes &rec) { return Bytes(rec.begin() + 26, rec.begin() + 127); }

// The request holds the image in two parts, the second beginning with the machine type at record
// byte 98. They are joined in record order, which gives the same 101 bytes as image_part.
Bytes output_image(const XVPD_STRUCT &r) {
    Bytes out(reinterpret_cast<const uint8_t *>(&r.out_vpd1),
              reinterpret_cast<const uint8_t *>(&r.out_vpd1) + sizeof r.out_vpd1);
    const auto *b = reinterpret_cast<const uint8_t *>(&r.out_vpd2);
    out.insert(out.end(), b, b + sizeof r.out_vpd2);
    return out;
}

// The output image of an added record: each field blanks and a NUL.
Bytes blank_output() {
    Bytes rec(kRec, 0);
    // One byte less than the width is blanked, so the last stays NUL: a 13-byte field gets 12
    // blanks, the 4-byte model gets 3. The raw fields are no exception here.
    for (Field f : kAllFields) std::memset(rec.data() + f.off, ' ', f.width - 1);
    return image_part(rec);
}

// The output image after a change of `rec`: raw fields whole, texts as
// strings with their NUL over the caller's 'x' bytes.
Bytes reported_output(const Bytes &rec) {
    // make fills the output with 'x' before the call, so an 'x' that survives shows a byte the
    // library did not write. The stored part number "09P1234" takes 8 bytes with its NUL, and the
    // other 5 of its 13 stay 'x'; the JUNK behind it in the record must not appear.
    Bytes out(101, 'x');
    for (Field f : kAllFields) {
        const uint8_t *src = rec.data() + f.off;
        size_t n = f.width;
        // The two raw fields are told apart by offset. Their bytes behind a NUL count as data, so
        // the length is not cut at the NUL.
        bool raw = f.off == k39.off || f.off == k120.off;
        if (!raw) {
            n = 0;
            while (n < f.width && src[n] != 0) ++n;
            // A text that fills its field has no NUL to copy; stepping on regardless would take
            // the first byte of the next field.
            if (n < f.width) ++n;  // the NUL
        }
        std::memcpy(out.data() + (f.off - 26), src, n);
    }
    return out;
}

// The buffer has one byte more than the 14 that are used, for the terminator. Tests take one stamp
// before the call, and expect_stamped takes another after it to bound the time of the change.
std::string now_stamp() {
    char buf[15] = {};
    get_current_tod(buf);
    return std::string(buf, 14);
}

// Records count from 0, so record 1 is bytes 129 to 257. The range is not checked here: the file
// must hold at least (i + 1) * 129 bytes, which is why many tests assert its size first.
Bytes record_of(const Bytes &file, size_t i) {
    return Bytes(file.begin() + static_cast<long>(i * kRec), file.begin() + static_cast<long>((i + 1) * kRec));
}

// Gives each test a store of three records and a configuration, and the means to run one request
// on it. The middle record, at P1-C2, is the usual target, and its neighbours show whether a write
// went to the wrong place. Tests derive the expected bytes from stored_ and file_, which keep the
// state before the call, and compare them with the file read back.
class AlterTest : public StoreTest {
protected:
    void SetUp() override {
        // The base has to go first, since it prepares the directory that the files below are
        // written to.
        StoreTest::SetUp();
        // This state is not part of the fixture object, so it is zeroed here to keep what an
        // earlier test left from reaching this one.
        std::memset(xvpd::state().config_file_in, 0, sizeof xvpd::state().config_file_in);
        stored_ = vpd_record({"P1-C2", "09P1234", "F39", "F52TEXT", "F65TEXT", "2849",
                              "20260101120000", "9117", "570", "10ABCDE", "R120"});
        // Bytes after the terminators, and raw bytes past a NUL.
        std::memcpy(stored_.data() + kPn.off + 8, "JUNK", 4);
        // The field holds "F39", two NULs and then these two bytes, so a copy that stops at the
        // first NUL would lose them and fail the comparison.
        std::memcpy(stored_.data() + k39.off + 5, "\x01\x02", 2);
        // With 14 digits and this byte the stamp fills its 15 bytes and has no NUL. A new stamp
        // replaces just the digits, so the '@' must survive it.
        stored_[kTs.off + 14] = '@';
        stored_[k120.off + 6] = '!';
        // The record under test goes second, at byte 129, so a write at the start of the file or
        // at its end would show.
        file_ = vpd_file({{"P1-C1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "10ABCDE", ""}});
        file_.insert(file_.end(), stored_.begin(), stored_.end());
        Bytes third = vpd_record({"U0.1-P1-M1", "44V5678", "", "", "", "31A2", "20260101120000", "9117", "570", "10ABCDE", ""});
        file_.insert(file_.end(), third.begin(), third.end());
        write_file("ubnvpd.dat", file_);
        // The serial number, type and model differ from those in the records and inputs, so a
        // stored value shows where it came from.
        write_file("ubnvpdc.dat", config_record({"V01", "F04", "77CFGSERIAL", "8286", "42A"}));
    }

    // Adds a request to the chain without running it, so a test can chain several or edit the
    // location first. The reference stays valid while the chain grows, because a deque does not
    // move its elements when it grows at the end.
    XVPD_STRUCT &make(int32_t command, const std::string &loc, const Bytes &input,
                      const char *default_name = nullptr) {
        XVPD_STRUCT &r = add_record(command);
        set_text(r.fru_location, loc);
        // The input image is split at byte 98 like the output: up to the time stamp in the first
        // part, from the machine type on in the second. The location and end bytes of `input` are
        // not used.
        std::memcpy(&r.in_vpd1, input.data() + 26, sizeof r.in_vpd1);
        std::memcpy(&r.in_vpd2, input.data() + 98, sizeof r.in_vpd2);
        std::memset(&r.out_vpd1, 'x', sizeof r.out_vpd1);
        std::memset(&r.out_vpd2, 'x', sizeof r.out_vpd2);
        if (default_name) set_text(r.default_file_name, default_name);
        return r;
    }

    // Runs a chain of one request and checks the result of the manager, which is coarser than the
    // request's return_code: 2 goes with no new data, 8 with the failures tested here. The
    // returned reference dies at the next call, since that clears the chain.
    XVPD_STRUCT &alter(int32_t command, const std::string &loc, const Bytes &input,
                       int32_t expect_mgr, const char *default_name = nullptr) {
        chain_.clear();
        XVPD_STRUCT &r = make(command, loc, input, default_name);
        EXPECT_EQ(xvpd_mgr(chain_head()), expect_mgr);
        return r;
    }

    // Takes the time stamp of `actual` into `expect` after checking that it is
    // the time of the change.
    void expect_stamped(Bytes &expect, const Bytes &actual, const std::string &before) {
        // Only the 14 digits are moved into `expect`, so the comparison of whole records that
        // follows still covers the byte behind them.
        std::string ts(reinterpret_cast<const char *>(actual.data()) + kTs.off, 14);
        EXPECT_TRUE(std::all_of(ts.begin(), ts.end(), ::isdigit)) << ts;
        // Digits at fixed places, largest unit first, compare as text in order of time. Both
        // bounds are inclusive because the change can fall into the same second as either of them.
        EXPECT_GE(ts, before);
        EXPECT_LE(ts, now_stamp());
        std::memcpy(expect.data() + kTs.off, ts.data(), 14);
    }

    Bytes stored_;
    Bytes file_;
};

// ---- no new data -----------------------------------------------------------

TEST_F(AlterTest, InputWithoutNewDataLeavesTheFileUnread) {
    Bytes f120_blank_over_6 = blank_input();
    // The test for new data looks at six of the seven bytes, so an 'X' in the seventh must not
    // count as a value.
    f120_blank_over_6[k120.off + 6] = 'X';
    const struct {
        const char *name;
        int32_t command;
        Bytes input;
    } cases[] = {
        {"alter, blank over the tested lengths", XVPD_ALTER, blank_input()},
        {"alter, NULs throughout", XVPD_ALTER, Bytes(kRec, 0)},
        {"alter-null, blank throughout", XVPD_ALTER_NULL, blank_input()},
        {"alter, field_120 blank over its first 6 bytes", XVPD_ALTER, f120_blank_over_6},
        {"alter-default, NULs throughout", XVPD_ALTER_DEFAULT, Bytes(kRec, 0)},
    };
    // The default file exists and has records, so the absent trace of its opening comes from the
    // early return and not from an absent file.
    write_file("DEF1.DAT", file_);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        clear_traces();
        // The default name is given in each case, though XVPD_ALTER_DEFAULT is the command whose
        // traces name that file.
        XVPD_STRUCT &r = alter(c.command, "P1-C2", c.input, 2, "DEF1.DAT");
        EXPECT_EQ(r.return_code, XVPD_RC_NO_NEW_DATA);
        EXPECT_TRUE(traced("XVPD   F: No new data for ALTER operation"));
        EXPECT_TRUE(traced("XVPD   D: Working on ubnvpd.dat"));
        EXPECT_FALSE(traced("XVPD   F: Altering ubnvpd.dat via xvpd_alter()"));
        EXPECT_FALSE(traced("XVPD   D: XVPD_ALTER_DEFAULT: Opening DEF1.DAT"));
        // The output still holds the fill of make: the request is turned down before the output is
        // prepared, unlike an added record, which gets blanks.
        EXPECT_EQ(output_image(r), Bytes(101, 'x'));
    }
    EXPECT_EQ(read_file("ubnvpd.dat"), file_);
    EXPECT_EQ(read_file("DEF1.DAT"), file_);
    EXPECT_TRUE(log_entries().empty());
}

// ---- change in place -------------------------------------------------------

TEST_F(AlterTest, ChangeInPlaceMergesByTheRuleOfEachCommand) {
    // The length is given because the text has NULs inside; built from the pointer alone the
    // string would end after "A".
    const std::string raw39("A\0B\0C\0D\0E\0F\0G", 13);
    // XVPD_ALTER copies a text up to its NUL: "10XYZ" over "10ABCDE" leaves "10XYZ", a NUL and the
    // old 'E'. XVPD_ALTER_NULL copies the whole width, so "NEWPN" also wipes the JUNK behind the
    // old part number. Blank fields leave the record alone under both commands, while NULs clear a
    // field under XVPD_ALTER_NULL. A stamp in the input is stored as given; without one the time
    // of the change is taken.
    const struct {
        const char *name;
        int32_t command;
        Bytes input;
        Changes changes;  // applied to the stored record
        bool stamped;     // the time stamp becomes the time of the change
    } cases[] = {
        {"alter, serial number only: string copy over the stored bytes", XVPD_ALTER,
         input_with({{kSn, "10XYZ"}}), {{kSn, std::string("10XYZ\0E", 7)}}, true},
        {"alter-null, NULs throughout: every field but the stamp cleared", XVPD_ALTER_NULL,
         Bytes(kRec, 0),
         {{kPn, ""}, {k39, ""}, {k52, ""}, {k65, ""}, {kCcin, ""}, {kMt, ""}, {kModel, ""},
          {kSn, ""}, {k120, ""}},
         true},
        {"alter-null, part number copied over its whole width", XVPD_ALTER_NULL,
         input_with({{kPn, "NEWPN"}}), {{kPn, "NEWPN"}}, true},
        {"alter, model of three blanks is new data but not merged", XVPD_ALTER,
         input_with({{kModel, "   "}}), {}, true},
        {"alter, time stamp given", XVPD_ALTER, input_with({{kTs, "20250505050505"}}),
         {{kTs, "20250505050505"}}, false},
        {"alter, raw fields copied whole", XVPD_ALTER,
         input_with({{k39, raw39}, {k120, std::string("Z\0Y\0X\0W", 7)}}),
         {{k39, raw39}, {k120, std::string("Z\0Y\0X\0W", 7)}}, true},
        {"alter, field_120 of six blanks and a NUL is merged", XVPD_ALTER,
         input_with({{kSn, "S2"}, {k120, "      "}}), {{kSn, std::string("S2\0BCDE", 7)}, {k120, "      "}},
         true},
        {"alter, text filling its width without NUL is cut at the width", XVPD_ALTER,
         input_with({{kPn, "ABCDEFGHIJKLM"}, {kCcin, "WXYZQ"}}),
         {{kPn, "ABCDEFGHIJKLM"}, {kCcin, "WXYZQ"}}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same file, so the changes of one do not add up with those of
        // the next.
        write_file("ubnvpd.dat", file_);
        std::string before = now_stamp();
        XVPD_STRUCT &r = alter(c.command, "P1-C2", c.input, 0);
        EXPECT_EQ(r.return_code, 0);
        // The output reports the record as it was before the change, hence stored_ and not
        // `expect`.
        EXPECT_EQ(output_image(r), reported_output(stored_));
        Bytes actual = read_file("ubnvpd.dat");
        // A change in place keeps the length. This has to stop the case on failure, since
        // record_of below relies on three whole records.
        ASSERT_EQ(actual.size(), file_.size());
        Bytes expect = stored_;
        // The changes come first and the stamp second: the stamp is read from the file, and the
        // rest of the record must then match byte for byte, JUNK and '@' included where no change
        // covers them.
        apply(expect, c.changes);
        if (c.stamped) expect_stamped(expect, record_of(actual, 1), before);
        EXPECT_EQ(record_of(actual, 1), expect);
        EXPECT_EQ(record_of(actual, 0), record_of(file_, 0));
        EXPECT_EQ(record_of(actual, 2), record_of(file_, 2));
    }
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(AlterTest, InputEqualToTheRecordWritesNothing) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // Letter case aside, all ten compared fields equal the stored ones.
    Bytes input = input_with({{kPn, "09p1234"}, {k39, std::string("F39\0\0\x01\x02", 7)},
                              {k52, "f52text"}, {k65, "F65TEXT"}, {kCcin, "2849"},
                              {kTs, "20260101120000"}, {kMt, "9117"}, {kModel, "570"},
                              {kSn, "10abcde"}, {k120, std::string("R120\0\0!", 7)}});
    // The star makes each write to the file fail, so a result of 0 shows that none was tried;
    // comparing the file alone could not tell that from writing the same bytes again.
    xplat_faults_set("xdfc_write@ubnvpd.dat:*");
    // Bytes behind the end of a text do not make a difference: the record has JUNK after its part
    // number and '@' after its stamp, the input has NULs there, and the two still count as equal.
    XVPD_STRUCT &r = alter(XVPD_ALTER, "P1-C2", input, 0);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_TRUE(traced("XVPD   F: Altering an existing location"));
    EXPECT_FALSE(traced("XVPD   F: No location match so add a record to ubnvpd.dat"));
    // A matched record that needs no change is not reported either, so the output keeps its fill.
    EXPECT_EQ(output_image(r), Bytes(101, 'x'));
    EXPECT_EQ(read_file("ubnvpd.dat"), file_);
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(AlterTest, TheFirstDifferingRecordOfALocationIsChanged) {
    // Three records of P1-C2: the first equals the input, the two others do
    // not; only the first of those is changed.
    Bytes same = vpd_record({"P1-C2", "SAMEPN", "", "", "", "ABCD", "20260101120000", "1111", "222", "SN", ""});
    // The copies differ from the first record in the serial number alone, so that one field
    // decides which of them is changed.
    Bytes differs = same;
    put(differs, kSn, "OTHER");
    Bytes also_differs = same;
    put(also_differs, kSn, "THIRD");
    Bytes file = same;
    file.insert(file.end(), differs.begin(), differs.end());
    file.insert(file.end(), also_differs.begin(), also_differs.end());
    write_file("ubnvpd.dat", file);
    Bytes input = input_with({{kPn, "SAMEPN"}, {k39, ""}, {kCcin, "ABCD"}, {kTs, "20260101120000"},
                              {kMt, "1111"}, {kModel, "222"}, {kSn, "SN"}, {k120, ""}});
    // The fields that are empty in the records are made NUL in the input too, in place of the
    // blanks of input_with, so that the input holds the same values as the first record.
    put(input, k52, "");
    put(input, k65, "");
    XVPD_STRUCT &r = alter(XVPD_ALTER, "P1-C2", input, 0);
    EXPECT_EQ(r.return_code, 0);
    Bytes actual = read_file("ubnvpd.dat");
    EXPECT_EQ(record_of(actual, 0), same);
    Bytes expect = differs;
    put(expect, kSn, std::string("SN\0ER", 5));  // string copy over "OTHER"
    EXPECT_EQ(record_of(actual, 1), expect);
    EXPECT_EQ(record_of(actual, 2), also_differs);
    // The old serial number in the output confirms that the second record was the one taken.
    EXPECT_EQ(text_of(r.out_vpd2.serial_number), "OTHER");
}

// Only the whole location matches: not a longer one that begins with it,
// nor one that shares all but its last character, nor one of other case.
TEST_F(AlterTest, OnlyARecordOfTheWholeLocationIsChanged) {
    Bytes file;
    // The exact match comes last, so the search has to pass the four near misses to reach it;
    // taking one of them would change a record that is compared below.
    for (const char *loc : {"P1-C10", "P1-C", "P1-C3", "p1-c1", "P1-C1"}) {
        Bytes one = vpd_record({loc, "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "SN", ""});
        file.insert(file.end(), one.begin(), one.end());
    }
    write_file("ubnvpd.dat", file);
    XVPD_STRUCT &r = alter(XVPD_ALTER, "P1-C1", input_with({{kCcin, "9999"}}), 0);
    EXPECT_EQ(r.return_code, 0);
    Bytes actual = read_file("ubnvpd.dat");
    ASSERT_EQ(actual.size(), file.size());
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(record_of(actual, i), record_of(file, i)) << i;
    Bytes changed = record_of(actual, 4);
    EXPECT_EQ(text_of(reinterpret_cast<char *>(changed.data()) + kCcin.off, 5), "9999");
}

TEST_F(AlterTest, DeletedRecordIsChangedInPlaceAndStaysDeleted) {
    // The text DELETED in the part number is the mark that the test looks for afterwards. The
    // request names just the CCIN, so the mark has to survive the merge.
    Bytes deleted = vpd_record({"P3-C1", "DELETED", "", "", "", "28E5", "", "9117", "570", "SN", ""});
    Bytes file = file_;
    file.insert(file.end(), deleted.begin(), deleted.end());
    write_file("ubnvpd.dat", file);
    XVPD_STRUCT &r = alter(XVPD_ALTER, "P3-C1", input_with({{kCcin, "9999"}}), 0);
    EXPECT_EQ(r.return_code, 0);
    Bytes actual = read_file("ubnvpd.dat");
    // An equal length shows that the deleted record was matched; had it been passed over, a new
    // one of 129 bytes would have been added.
    ASSERT_EQ(actual.size(), file.size());
    Bytes changed = record_of(actual, 3);
    EXPECT_EQ(text_of(reinterpret_cast<char *>(changed.data()) + kPn.off, 13), "DELETED");
    EXPECT_EQ(text_of(reinterpret_cast<char *>(changed.data()) + kCcin.off, 5), "9999");
}

TEST_F(AlterTest, LocationIsCutAtItsFirstBlankBeforeTheFileIsRead) {
    chain_.clear();
    XVPD_STRUCT &r = make(XVPD_ALTER, "", input_with({{kCcin, "7777"}}));
    // Nine bytes go into a zeroed field, so the 17 behind them are NUL already.
    std::memcpy(r.fru_location, "P1-C2   Q", 9);
    EXPECT_EQ(xvpd_mgr(chain_head()), 0);
    EXPECT_EQ(r.return_code, 0);
    // All 26 bytes are compared, because the 'Q' behind the blanks must be cleared as well. A NUL
    // put over the first blank alone would leave it in the field.
    EXPECT_EQ(Bytes(r.fru_location, r.fru_location + 26), [] {
        Bytes b(26, 0);
        std::memcpy(b.data(), "P1-C2", 5);
        return b;
    }());
    Bytes actual = read_file("ubnvpd.dat");
    ASSERT_EQ(actual.size(), file_.size()) << "matched, nothing added";
    // Byte 129 + 78 = 207 of the file is the CCIN of the second record.
    EXPECT_EQ(text_of(reinterpret_cast<char *>(actual.data()) + kRec + kCcin.off, 5), "7777");
}

TEST_F(AlterTest, MissingLocationIsReportedWithTheInputAsARecord) {
    // A location that begins with a blank counts as missing even though text follows. That error
    // is logged in both cases, but without new data the later code replaces it in the request, and
    // the manager's result falls from 8 to 2.
    const struct {
        const char *name;
        Bytes input;
        int32_t code;
        int32_t mgr;
    } cases[] = {
        {"with new data", input_with({{kSn, "NEWSN"}}), XVPD_RC_NO_LOCATION, 8},
        {"without new data: 32 replaces 655", blank_input(), XVPD_RC_NO_NEW_DATA, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is emptied for each case, so the count of one below belongs to this call.
        write_file("microcode.log", {});
        XVPD_STRUCT &r = alter(XVPD_ALTER, " P1-C2", c.input, c.mgr);
        EXPECT_EQ(r.return_code, c.code);
        EXPECT_TRUE(traced("XVPD   F: Invalid LOCATION detected"));
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error_code(), XVPD_RC_NO_LOCATION);
        // No file operation failed here, so the entry carries no code from one.
        EXPECT_EQ(log[0].ret_code(), 0);
        // The logged data is laid out like a record, with the location as given, its leading blank
        // included, and the 101 input bytes at their own offsets. The last two bytes stay 0,
        // unlike those of a record in the file.
        Bytes expect(kRec, 0);
        std::memcpy(expect.data(), " P1-C2", 6);
        std::memcpy(expect.data() + 26, c.input.data() + 26, 101);
        EXPECT_EQ(log[0].data, expect);
        EXPECT_EQ(read_file("ubnvpd.dat"), file_);
    }
}

// ---- added records -----------------------------------------------------------

TEST_F(AlterTest, AddedRecordTakesTheConfigurationWhenAValueIsMissing) {
    // Only the machine type is missing, yet model and serial number are replaced too: the
    // configuration's three values are taken together, so "999" and "GIVENSN" must not reach the
    // file.
    Bytes input = input_with({{kPn, "11A2233"}, {kCcin, "ABCD"}, {kMt, ""}, {kModel, "999"},
                              {kSn, "GIVENSN"}, {k120, "RAW"}});
    std::string before = now_stamp();
    XVPD_STRUCT &r = alter(XVPD_ALTER, "P2-C1", input, 0);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_EQ(output_image(r), blank_output());
    Bytes actual = read_file("ubnvpd.dat");
    ASSERT_EQ(actual.size(), file_.size() + kRec);
    // An add leaves the old bytes alone; the new record begins where the file used to end.
    EXPECT_EQ(Bytes(actual.begin(), actual.begin() + static_cast<long>(file_.size())), file_);

    Bytes expect(kRec, 0);
    put(expect, {0, 26}, "P2-C1");
    put(expect, kPn, "11A2233");
    std::memset(expect.data() + k39.off, ' ', 13);  // the input's 13 bytes
    put(expect, k52, std::string(12, ' '));  // the input strings
    put(expect, k65, std::string(12, ' '));
    put(expect, kCcin, "ABCD");
    put(expect, kMt, "8286");
    put(expect, kModel, "42A");
    put(expect, kSn, "77CFGSERIAL");
    put(expect, k120, "RAW");
    // A record in the file ends with a carriage return and a line feed.
    expect[127] = 13;
    expect[128] = 10;
    Bytes added = record_of(actual, 3);
    // The input's stamp is blank, so the record gets the time of the call, which is checked and
    // then moved into the expected bytes.
    expect_stamped(expect, added, before);
    EXPECT_EQ(added, expect);
    EXPECT_TRUE(traced("XVPD   F: No location match so add a record to ubnvpd.dat"));
    EXPECT_TRUE(traced("XVPD   D: Use vpd_ptr since this is NOT an EMPTY file"));
    EXPECT_TRUE(traced("XVPD   F: Update MT, MODEL, SN"));
    EXPECT_TRUE(traced("XVPD   F: UBNVPDC.DAT OPEN"));
    EXPECT_TRUE(traced("XVPD   F: Update Cfg Data fields"));
    EXPECT_TRUE(traced("XVPD   F: Writing a record at the end of ubnvpd.dat"));
    EXPECT_TRUE(traced("XVPD   F: XVPD_ALTER bytes: "));
    EXPECT_TRUE(traced("XVPD   D: numwritten = 129"));
    EXPECT_EQ(text_of(r.out_config.serial_number), "77CFGSERIAL") << "the request's side effect";
}

TEST_F(AlterTest, AddedRecordWithoutPartNumberOrCcinGetsDefaults) {
    // A part number that is empty or begins with a blank is stored as DEFAULT, and such a CCIN as
    // NONE. An entry is logged when the part number is missing but the CCIN is there; with the
    // CCIN missing there is none, whatever the part number is.
    const struct {
        const char *name;
        std::string pn, ccin;
        std::string stored_pn, stored_ccin;
        bool logged;
    } cases[] = {
        {"no part number, CCIN given", "", "ABCD", "DEFAULT", "ABCD", true},
        {"part number beginning with a blank", " X1", "ABCD", "DEFAULT", "ABCD", true},
        {"neither", "", "", "DEFAULT", "NONE", false},
        {"CCIN beginning with a blank", "11A2233", " AB", "11A2233", "NONE", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file("ubnvpd.dat", file_);
        write_file("microcode.log", {});
        // Type, model, serial number and stamp are all given, so neither the configuration nor the
        // clock supplies a value and the checks below see the defaults alone.
        Bytes input = input_with({{kPn, c.pn}, {k52, "F52"}, {kCcin, c.ccin}, {kTs, "20240101000000"},
                                  {kMt, "1234"}, {kModel, "567"}, {kSn, "SN1"}, {k120, "R"}});
        XVPD_STRUCT &r = alter(XVPD_ALTER, "P2-C1", input, 0);
        EXPECT_EQ(r.return_code, 0);
        EXPECT_TRUE(traced("XVPD   F: Invalid PN or CCIN detected"));
        Bytes added = record_of(read_file("ubnvpd.dat"), 3);
        EXPECT_EQ(text_of(reinterpret_cast<char *>(added.data()) + kPn.off, 13), c.stored_pn);
        EXPECT_EQ(text_of(reinterpret_cast<char *>(added.data()) + kCcin.off, 5), c.stored_ccin);
        EXPECT_EQ(text_of(reinterpret_cast<char *>(added.data()) + kSn.off, 13), "SN1");
        EXPECT_EQ(text_of(reinterpret_cast<char *>(added.data()) + kTs.off, 15), "20240101000000");
        EXPECT_EQ(added[127], 13);
        EXPECT_EQ(added[128], 10);
        auto log = log_entries();
        // The count must hold before the first entry is looked at.
        ASSERT_EQ(log.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(log[0].error_code(), XVPD_RC_ADDED_NO_PN);
            Bytes expect(kRec, 0);
            put(expect, {0, 26}, "P2-C1");
            put(expect, kPn, "DEFAULT");
            // From byte 39 on the log has the 88 bytes of the input as they came, blanks included,
            // while the part number before them is already the default.
            std::memcpy(expect.data() + k39.off, input.data() + k39.off, 127 - k39.off);
            EXPECT_EQ(log[0].data, expect);
        }
    }
}

TEST_F(AlterTest, AddedRecordCreatesAnEmptyOrAbsentDefaultFile) {
    for (bool absent : {false, true}) {
        SCOPED_TRACE(absent ? "absent" : "empty");
        clear_traces();
        if (absent) {
            // The first pass left a record in this file, so it has to go before the absent case
            // can be tested.
            fs::remove(path("DEF1.DAT"));
        } else {
            write_file("DEF1.DAT", {});
        }
        Bytes input = input_with({{kPn, "PN1"}, {kCcin, "CC1"}, {kMt, "1111"}, {kModel, "222"}, {kSn, "SN"}});
        XVPD_STRUCT &r = alter(XVPD_ALTER_DEFAULT, "P9-C9", input, 0, "DEF1.DAT");
        EXPECT_EQ(r.return_code, 0);
        EXPECT_EQ(output_image(r), blank_output());
        // A file without records is opened in the append mode, absent or empty alike; one that has
        // records is opened in the RW mode, as the next test checks.
        EXPECT_TRUE(traced("XVPD   D: XDFC_OPEN_APPRD rc       = 0"));
        EXPECT_TRUE(traced("XVPD   D: Use vpd_record since this IS an EMPTY file"));
        Bytes def = read_file("DEF1.DAT");
        // The file holds the new record and nothing else, so record offsets serve as file offsets
        // below.
        ASSERT_EQ(def.size(), kRec);
        EXPECT_EQ(text_of(reinterpret_cast<char *>(def.data()), 26), "P9-C9");
        EXPECT_EQ(text_of(reinterpret_cast<char *>(def.data()) + kMt.off, 5), "1111");
        EXPECT_EQ(def[127], 13);
        EXPECT_EQ(def[128], 10);
        EXPECT_EQ(read_file("ubnvpd.dat"), file_);
    }
}

TEST_F(AlterTest, DefaultFileIsChangedInPlaceOnItsOwnStream) {
    write_file("DEF1.DAT", file_);
    XVPD_STRUCT &r = alter(XVPD_ALTER_DEFAULT, "P1-C2", input_with({{kCcin, "D1D1"}}), 0, "DEF1.DAT");
    EXPECT_EQ(r.return_code, 0);
    EXPECT_TRUE(traced("XVPD   D: XDFC_OPEN_RW  rc       = 0"));
    EXPECT_TRUE(traced("XVPD   F: Altering DEF1.DAT via xvpd_alter()"));
    Bytes def = read_file("DEF1.DAT");
    ASSERT_EQ(def.size(), file_.size());
    EXPECT_EQ(text_of(reinterpret_cast<char *>(def.data()) + kRec + kCcin.off, 5), "D1D1");
    EXPECT_EQ(read_file("ubnvpd.dat"), file_);
}

// A record that lies across a 4096-byte block of its file (record 31 starts
// at byte 3999) is written by rewriting the file whole: the file ends up
// byte for byte as the same change gives where the record lies within a
// block, the stream is handed on to the rest of the chain, and no stream or
// scratch file is left.
TEST_F(AlterTest, RecordAcrossABlockIsWrittenByRewritingTheFile) {
    std::vector<Bytes> records;
    // Record 31 covers bytes 3999 to 4127 and so lies across byte 4096. Each record has its own
    // number in several fields, so a swapped or doubled record would show.
    for (int i = 0; i < 34; ++i) {
        std::string n = std::to_string(i);
        records.push_back(vpd_record({"P5-C" + n, "55P" + n, "F39", "", "", "5" + n, "20260101120000", "9117",
                                      "570", "10ABCDE", "F120-" + n}));
    }
    // The range is half open: file_of(31, 34) gives records 31, 32 and 33.
    auto file_of = [&](size_t from, size_t to) {
        Bytes f;
        for (size_t i = from; i < to; ++i) f.insert(f.end(), records[i].begin(), records[i].end());
        return f;
    };
    // The stamp is fixed because the same change runs twice, in a short file and in the long one,
    // and the clock could give the two runs different bytes.
    const Bytes change = input_with({{kCcin, "D1D1"}, {kTs, "20261224000000"}, {k120, "NEW-120"}});
    // Type, model and serial number are given as well, so the result does not depend on the
    // configuration.
    const Bytes add = input_with({{kPn, "PN"}, {kCcin, "CCCC"}, {kTs, "20261224000000"}, {kMt, "1234"},
                                  {kModel, "M"}, {kSn, "INSN"}});
    // For the change, the short file holds records 31 to 33, whose first lies at byte 0 and
    // crosses nothing. For the add it holds record 30, so the file is not empty and the add takes
    // the same path as in the long one.
    const struct {
        const char *name;
        const char *location;
        const Bytes &input;
        size_t records;  // in the file
        size_t from;     // the same change on records [from, records) is in place
    } cases[] = {
        {"change of record 31 of 34", "P5-C31", change, 34, 31},
        {"add to a file of 31 records", "P9-C9", add, 31, 30},
    };
    for (const auto &c : cases) {
        for (const char *file : {"ubnvpd.dat", "DEF1.DAT", "ubnvpd.dat as DEFAULT name"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + file);
            const bool plain = std::string(file) == "ubnvpd.dat";
            // The text behind the first blank is just a label for the trace. Where there is no
            // blank, find gives npos and substr returns the whole name.
            const std::string name = plain ? "ubnvpd.dat" : std::string(file).substr(0, std::string(file).find(' '));
            const int32_t command = plain ? XVPD_ALTER : XVPD_ALTER_DEFAULT;
            // What the change gives in place, on the records from `from` on.
            write_file(name, file_of(c.from, c.records));
            alter(command, c.location, c.input, 0, name.c_str());
            Bytes tail = read_file(name);
            // The expected file is the untouched records before `from`, followed by what the short
            // run produced.
            Bytes want = file_of(0, c.from);
            want.insert(want.end(), tail.begin(), tail.end());

            write_file(name, file_of(0, c.records));
            clear_traces();
            chain_.clear();
            add_record(XVPD_REQUEST).fru_location[0] = 'X';  // the dispatcher opens ubnvpd.dat
            make(command, c.location, c.input, name.c_str());
            // This request runs after the rewrite in the same call, so it shows whether the stream
            // handed on reads the new file.
            XVPD_STRUCT &after = add_record(plain ? XVPD_REQUEST : XVPD_SEARCH_LOC_DEFAULT);
            set_text(after.fru_location, c.location);
            set_text(after.default_file_name, name);
            int32_t rc = xvpd_mgr(chain_head());
            // The leading request is there for its side effect and its own result is not under
            // test, so 2 is accepted along with 0.
            EXPECT_TRUE(rc == 0 || rc == 2) << rc;
            EXPECT_EQ(read_file(name), want);
            EXPECT_TRUE(traced("XVPD   F: The record lies across a 4096-byte block of " + name +
                               ": the file is rewritten"));
            EXPECT_EQ(after.return_code, 0) << "the next record of the chain finds the new record";
            EXPECT_FALSE(exists("tempvpd.dat"));
            EXPECT_EQ(xdfc_open_streams(), 0u);
            // The requests of the chain can own blocks, and the fixture counts blocks at the end
            // of the test, so they are given back before the next pass clears the chain.
            xvpd_free(chain_head());
        }
    }
}

TEST_F(AlterTest, FieldsFillingTheirWidthStayInTheirFields) {
    // A location of 26 characters and a part number of 13, without NUL.
    const std::string loc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    chain_.clear();
    XVPD_STRUCT &r = make(XVPD_ALTER, "", input_with({{kPn, "PPPPPPPPPPPPP"}, {k52, "F52"}, {kCcin, "CCCCC"},
                                                      {kMt, "1111"}, {kModel, "222"}, {kSn, "SN"}}));
    // The copy fills all 26 bytes and leaves no NUL, so code that read the location as a plain
    // string would run on into the next field.
    std::memcpy(r.fru_location, loc.data(), 26);
    EXPECT_EQ(xvpd_mgr(chain_head()), 0);
    Bytes added = record_of(read_file("ubnvpd.dat"), 3);
    EXPECT_EQ(std::string(added.begin(), added.begin() + 26), loc);
    EXPECT_EQ(std::string(added.begin() + 26, added.begin() + 39), "PPPPPPPPPPPPP");
    // The raw field keeps its 13 blanks, which shows that the part number before it did not spill
    // a NUL into it.
    EXPECT_EQ(std::string(added.begin() + 39, added.begin() + 52), std::string(13, ' '));
    EXPECT_EQ(text_of(reinterpret_cast<char *>(added.data()) + k52.off, 13), "F52");
    EXPECT_EQ(std::string(added.begin() + 78, added.begin() + 83), "CCCCC");
    // The CCIN before the stamp has no NUL, so a copy with a terminator would have hit this byte,
    // the first digit of the year.
    EXPECT_EQ(added[kTs.off], '2') << "the time stamp follows intact";

    // The same location is found again and changed in place.
    chain_.clear();
    XVPD_STRUCT &again = make(XVPD_ALTER, "", input_with({{kSn, "SN2"}}));
    std::memcpy(again.fru_location, loc.data(), 26);
    EXPECT_EQ(xvpd_mgr(chain_head()), 0);
    Bytes file = read_file("ubnvpd.dat");
    ASSERT_EQ(file.size(), file_.size() + kRec);
    // The added record is number 3, so its serial number is at 3 * 129 + 107 = 494.
    EXPECT_EQ(text_of(reinterpret_cast<char *>(file.data()) + 3 * kRec + kSn.off, 13), "SN2");
    // The length is given because the reported part number has no NUL within its 13 bytes.
    EXPECT_EQ(std::string(again.out_vpd1.part_number, 13), "PPPPPPPPPPPPP");
}

TEST_F(AlterTest, ConfigurationStreamOpenedByAlterServesTheRestOfTheCall) {
    SKIP_WITHOUT_FAULT_INJECTION();
    chain_.clear();
    // Both requests leave type, model and serial number blank, so each add needs the
    // configuration.
    make(XVPD_ALTER, "P5-C1", input_with({{kPn, "PN"}, {kCcin, "CC"}}));
    make(XVPD_ALTER, "P5-C2", input_with({{kPn, "PN"}, {kCcin, "CC"}}));
    xplat_faults_set("xdfc_search_file_open2@ubnvpdc.dat:2");  // a second open would fail
    EXPECT_EQ(xvpd_mgr(chain_head()), 0);
    Bytes file = read_file("ubnvpd.dat");
    ASSERT_EQ(file.size(), file_.size() + 2 * kRec);
    // Records 3 and 4 are the added ones; both must have the configuration's serial number, which
    // shows that the second add could still read it.
    for (size_t i : {3u, 4u}) {
        EXPECT_EQ(text_of(reinterpret_cast<char *>(file.data()) + i * kRec + kSn.off, 13), "77CFGSERIAL");
    }
    auto lines = traces();
    // The line is traced for each record that takes the configuration, so two lines do not mean
    // two opens.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "XVPD   F: UBNVPDC.DAT OPEN"), 2);
    EXPECT_TRUE(log_entries().empty());
}

// ---- failures ------------------------------------------------------------------

TEST_F(AlterTest, FailuresAreReportedAndLeaveTheFileAsItWasOrWithTheOneRecord) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const Bytes change = input_with({{kCcin, "FFFF"}});
    // The missing model sends the add to the configuration, while type and serial number are
    // given; that makes it visible whether the input's values are kept when the configuration
    // fails.
    const Bytes add = input_with({{kPn, "PN"}, {kCcin, "CCCC"}, {kMt, "1234"}, {kModel, ""}, {kSn, "INSN"}});
    // A failed write leaves the file as it was, while a failed configuration still leaves the new
    // record in it. When both fail the request ends with the write's code, but the log keeps both
    // entries in the order they happened.
    const struct {
        const char *name;
        const char *fault;
        bool remove_config;
        const char *loc;
        const Bytes &input;
        int32_t code;
        std::vector<uint16_t> logged;
        const char *trace;
        bool added;
    } cases[] = {
        {"write of the changed record", "xdfc_write@ubnvpd.dat:1", false, "P1-C2", change,
         XVPD_RC_ALTER_WRITE, {XVPD_RC_ALTER_WRITE}, "XVPD   F: Error writing to file in xvpd_alter", false},
        {"write of the added record", "xdfc_write@ubnvpd.dat:1", false, "P2-C1", add,
         XVPD_RC_ALTER_WRITE, {XVPD_RC_ALTER_WRITE}, "XVPD   F: Error writing P2-C1 to ubnvpd.dat", false},
        // Without the configuration's values the record is still added, with
        // the input's values, and the call fails.
        {"open of ubnvpdc.dat", "xdfc_search_file_open2@ubnvpdc.dat:1", false, "P2-C1", add,
         XVPD_RC_ALTER_OPEN_CONFIG, {XVPD_RC_ALTER_OPEN_CONFIG}, "XVPD   F: Update MT, MODEL, SN", true},
        {"ubnvpdc.dat missing", "", true, "P2-C1", add, XVPD_RC_ALTER_OPEN_CONFIG,
         {XVPD_RC_ALTER_OPEN_CONFIG}, "XVPD   F: Update MT, MODEL, SN", true},
        {"read of ubnvpdc.dat", "xdfc_read@ubnvpdc.dat:1", false, "P2-C1", add, XVPD_RC_CONFIG_READ,
         {XVPD_RC_CONFIG_READ}, "XVPD   F: UBNVPDC.DAT OPEN", true},
        {"open of ubnvpdc.dat, then the write", "xdfc_search_file_open2@ubnvpdc.dat:1,xdfc_write@ubnvpd.dat:1",
         false, "P2-C1", add, XVPD_RC_ALTER_WRITE, {XVPD_RC_ALTER_OPEN_CONFIG, XVPD_RC_ALTER_WRITE},
         "XVPD   F: Error writing P2-C1 to ubnvpd.dat", false},
        {"write of the record taking the configuration", "xdfc_write@ubnvpd.dat:1", false, "P2-C1", add,
         XVPD_RC_ALTER_WRITE, {XVPD_RC_ALTER_WRITE}, "XVPD   F: Error writing P2-C1 to ubnvpd.dat", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file("ubnvpd.dat", file_);
        write_file("ubnvpdc.dat", config_record({"V01", "F04", "77CFGSERIAL", "8286", "42A"}));
        // This follows the write above, which restores the file for each case, so one removal does
        // not carry over to the next.
        if (c.remove_config) fs::remove(path("ubnvpdc.dat"));
        write_file("microcode.log", {});
        clear_traces();
        xplat_faults_set(c.fault);
        XVPD_STRUCT &r = alter(XVPD_ALTER, c.loc, c.input, 8);
        // The faults are cleared before the results are looked at, so they cannot touch anything
        // the checks do.
        xplat_faults_set(nullptr);
        EXPECT_EQ(r.return_code, c.code);
        EXPECT_TRUE(traced(c.trace));
        auto log = log_entries();
        ASSERT_EQ(log.size(), c.logged.size());
        for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].error_code(), c.logged[i]);
        // The case without a fault fails by the absence of the file, so the injected code is not
        // expected there.
        if (std::strlen(c.fault) != 0) {
            EXPECT_EQ(log[0].ret_code(), XPLAT_FAULT_DEFAULT_RC);
        }
        Bytes actual = read_file("ubnvpd.dat");
        // The cases hold references, so the address tells which of the two inputs was used. The
        // output is filled even though the call fails: blanks for an add, the old record for a
        // change.
        EXPECT_EQ(output_image(r), &c.input == &add ? blank_output() : reported_output(stored_));
        if (!c.added) {
            EXPECT_EQ(actual, file_);
            continue;
        }
        // The one record, whole, at the end, with the input's values.
        ASSERT_EQ(actual.size(), file_.size() + kRec);
        EXPECT_EQ(Bytes(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(file_.size())), file_);
        Bytes rec = record_of(actual, 3);
        EXPECT_EQ(text_of(reinterpret_cast<char *>(rec.data()), 26), "P2-C1");
        EXPECT_EQ(text_of(reinterpret_cast<char *>(rec.data()) + kPn.off, 13), "PN");
        EXPECT_EQ(text_of(reinterpret_cast<char *>(rec.data()) + kMt.off, 5), "1234") << "the input's values";
        // The model was empty in the input and stays empty, since no value came from the
        // configuration.
        EXPECT_EQ(text_of(reinterpret_cast<char *>(rec.data()) + kModel.off, 4), "");
        EXPECT_EQ(text_of(reinterpret_cast<char *>(rec.data()) + kSn.off, 13), "INSN");
        EXPECT_EQ(rec[127], 13);
        EXPECT_EQ(rec[128], 10);
        // The trace is ruled out where the open failed; when the read fails the file has been
        // opened already and the line is expected.
        EXPECT_FALSE(c.code == XVPD_RC_ALTER_OPEN_CONFIG && traced("XVPD   F: UBNVPDC.DAT OPEN"));
    }
}

// An add on a full disk: the system takes part of the record (here the file
// size limit stops it, as a full disk would).  The file is cut back to its
// old length, so later calls find whole records; the call fails with 518.
TEST_F(AlterTest, AddThatTheDiskTakesOnlyInPartIsCutBack) {
    const Bytes add = input_with({{kPn, "PN"}, {kCcin, "CCCC"}, {kMt, "1234"}, {kModel, "M"}, {kSn, "INSN"}});
    // The limit is set in a child because a lowered hard limit cannot be raised again by an
    // ordinary process, and it would hold for the tests that follow.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Going over the limit raises this signal, whose default action ends the process; with it
        // ignored, the write reports the failure to the library.
        std::signal(SIGXFSZ, SIG_IGN);
        // There is room for 60 of the 129 bytes of the record, so the write stops in its middle.
        const rlim_t limit = file_.size() + 60;
        rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        chain_.clear();
        XVPD_STRUCT &rec = make(XVPD_ALTER, "P2-C1", add);
        int32_t rc = xvpd_mgr(chain_head());
        // The exit status is what the parent gets to see of the checks here. _exit also keeps the
        // child from running the parent's exit handlers and the rest of the test.
        _exit(rc == 8 && rec.return_code == XVPD_RC_ALTER_WRITE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal fails here, before its exit status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the add fails with 518";
    EXPECT_EQ(read_file("ubnvpd.dat"), file_) << "the file as before";

    // Space again: the next add goes through.
    alter(XVPD_ALTER, "P2-C1", add, 0);
    EXPECT_EQ(read_file("ubnvpd.dat").size(), file_.size() + kRec);
}

// Only a size query that gives 0 bytes, or ret_code 2, makes a DEFAULT file
// empty; any other failed query fails the command, which then adds no
// second copy of a record the file already holds.
TEST_F(AlterTest, FailedSizeQueryOfADefaultFileIsNoEmptyFile) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("mine.dat", file_);
    const Bytes change = input_with({{kCcin, "FFFF"}});
    // The file's size is asked for twice in a call, and each row fails one of the queries. The
    // codes differ, so they tell which of the two steps gave up.
    const struct {
        const char *fault;
        int32_t code;
    } cases[] = {{"xdfc_query_file_size@mine.dat:1:1043", XVPD_RC_CHECK_SIZE},   // the file check
                 {"xdfc_query_file_size@mine.dat:2:1043", XVPD_RC_VPD_SIZE}};    // the read
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        xplat_faults_set(c.fault);
        XVPD_STRUCT &r = alter(XVPD_ALTER_DEFAULT, "P1-C2", change, 8, "mine.dat");
        xplat_faults_set(nullptr);
        EXPECT_EQ(r.return_code, c.code);
        EXPECT_EQ(read_file("mine.dat"), file_);
        // Neither trace for an empty file may appear; taking that path would add a second P1-C2
        // record to a file that has one.
        EXPECT_FALSE(traced("XVPD   F: EMPTY DEFAULT file"));
        EXPECT_FALSE(traced("XVPD   F: Empty DEFAULT file mine.dat"));
    }
    // ret_code 2, no such file: the file is one without records.
    fs::remove(path("mine.dat"));
    alter(XVPD_ALTER_DEFAULT, "P1-C2", change, 0, "mine.dat");
    // The location was in the removed file, but now there is nothing to match, so the change
    // becomes an add and the file is one record long.
    EXPECT_EQ(read_file("mine.dat").size(), kRec);
}

TEST_F(AlterTest, DefaultFileThatCannotBeOpenedIsLeftAlone) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("DEF1.DAT", file_);
    // The size queries still work, so the file is known to have records and the command fails at
    // the open itself.
    xplat_faults_set("xdfc_search_file_open2@DEF1.DAT:1");
    XVPD_STRUCT &r = alter(XVPD_ALTER_DEFAULT, "P1-C2", input_with({{kCcin, "FFFF"}}), 8, "DEF1.DAT");
    EXPECT_EQ(r.return_code, XVPD_RC_ALTER_OPEN_DEFAULT);
    EXPECT_TRUE(traced("XVPD   F: Could not open:  DEF1.DAT"));
    EXPECT_FALSE(traced("XVPD   F: Altering DEF1.DAT via xvpd_alter()"));
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error_code(), XVPD_RC_ALTER_OPEN_DEFAULT);
    EXPECT_EQ(log[0].ret_code(), XPLAT_FAULT_DEFAULT_RC);
    EXPECT_EQ(read_file("DEF1.DAT"), file_);
    // The open comes before any record is matched, so there is nothing to report and the fill
    // remains.
    EXPECT_EQ(output_image(r), Bytes(101, 'x'));
}

}  // namespace
