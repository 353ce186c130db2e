// The customer profile commands through xvpd_mgr: XVPD_PROFILE_REQUEST and
// XVPD_QUARVEN_REQUEST report "ubnvpdp.dat" in the output profile image;
// XVPD_PROFILE_ALTER, XVPD_QUARVEN_ALTER and XVPD_PROFILE_ALTER_NULL apply
// the input image and rewrite the whole record.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module_state.h"
#include "store_fixture.h"
#include "xplat_faults.h"
#include "xvpd_struct.h"

namespace {

// 609 bytes of text fields followed by a two-byte trailer that belongs to no field.
constexpr size_t kRecord = 611;
constexpr size_t kTrailer = 609;

// The text fields of the record, by offset and width.
struct Field {
    size_t offset;
    size_t width;
};
// The fields lie end to end without gaps: each offset is the previous offset plus its width, and
// the last ends at 598 + 11 = 609, where the trailer begins. Tests use the index into this table
// to pick a letter, so the order matters too: index 8 is the field at 36, index 9 the one at 72.
const std::vector<Field> kFields = {
    {0, 4},    {4, 4},    {8, 4},    {12, 4},   {16, 4},   {20, 4},   {24, 4},
    {28, 8},   {36, 36},  {72, 36},  {108, 36}, {144, 36}, {180, 36}, {216, 36},
    {252, 31}, {283, 35}, {318, 35}, {353, 35}, {388, 35}, {423, 35}, {458, 35},
    {493, 35}, {528, 35}, {563, 35}, {598, 11},
};

// The offset must be one listed in kFields, since the search result is dereferenced without a
// check for a miss.
Field field_at(size_t offset) {
    return *std::find_if(kFields.begin(), kFields.end(),
                         [&](const Field &f) { return f.offset == offset; });
}

// A distinct lower-case text of `length` characters for field i, of a kind
// that no trace line of the library holds.
std::string text_for(size_t i, size_t length, char tag = 'q') {
    // The third character encodes the field, so the first three already identify tag and field:
    // text_for(8, 35, 'w') is "jwi" followed by 32 x. Building at least three characters before
    // the cut lets a shorter length work as well.
    std::string t = std::string("j") + tag + static_cast<char>('a' + i);
    t.resize(std::max<size_t>(length, 3), 'x');
    return t.substr(0, length);
}

// A record whose every field holds text_for(i, width - 1) and its NUL.
Bytes full_profile(char tag, uint8_t t0 = 0xA5, uint8_t t1 = 0x5A) {
    // Starting from zeros supplies the NUL in the last byte of each field, because the texts
    // copied in are one shorter than the width.
    Bytes b(kRecord, 0);
    for (size_t i = 0; i < kFields.size(); ++i) {
        std::string t = text_for(i, kFields[i].width - 1, tag);
        std::memcpy(b.data() + kFields[i].offset, t.data(), t.size());
    }
    b[kTrailer] = t0;
    b[kTrailer + 1] = t1;
    return b;
}

// Copies exactly the bytes given, embedded NULs included, and adds no terminator. What follows
// them in the field stays, so callers that need a clean field first write a run of NULs over its
// full width.
void put_field(Bytes &b, size_t offset, const std::string &bytes) {
    std::memcpy(b.data() + offset, bytes.data(), bytes.size());
}

uint8_t *bytes_of(XVPD_PROFILE_IMAGE &image) { return reinterpret_cast<uint8_t *>(&image); }
// Takes the 611 bytes of the record, trailer included, so that whole images can be compared with
// file contents.
Bytes image_bytes(const XVPD_PROFILE_IMAGE &image) {
    const auto *p = reinterpret_cast<const uint8_t *>(&image);
    return Bytes(p, p + kRecord);
}
void set_image(XVPD_PROFILE_IMAGE &image, const Bytes &b) { std::memcpy(&image, b.data(), kRecord); }

// The texts of every field, each up to its NUL or its width.
std::vector<std::string> texts(const uint8_t *record) {
    // Compares what a reader of the record would see. Two records with different leftovers behind
    // a NUL give equal lists.
    std::vector<std::string> out;
    for (const Field &f : kFields)
        out.push_back(text_of(reinterpret_cast<const char *>(record) + f.offset, f.width));
    return out;
}

// The image `fill` bytes everywhere, so that untouched bytes show.
Bytes filled(uint8_t fill) { return Bytes(kRecord, fill); }

// Commands queue up in chain_ through one(), and a single run() passes the whole chain to
// xvpd_mgr. A test that runs several independent commands has to clear chain_ between them, or the
// earlier records would run again. Tests hold on to the references that one() returns while adding
// further records.
class ProfileTest : public StoreTest {
protected:
    // One command on its own; the interface record stays in chain_ for
    // inspection.
    XVPD_STRUCT &one(int32_t command) { return add_record(command); }

    int32_t run() { return xvpd_mgr(chain_head()); }

    // Runs a request alone and gives its output image.
    Bytes request_now() {
        // Uses a local record instead of chain_, so a request can be made in the middle of a test
        // without adding to the chain that run() will pass on later.
        XVPD_STRUCT r{};
        r.command = XVPD_PROFILE_REQUEST;
        EXPECT_EQ(xvpd_mgr(&r), 0);
        EXPECT_EQ(r.return_code, 0);
        return image_bytes(r.out_profile);
    }

    // Puts the module buffer into the state it has when the library is
    // loaded (each test executable may run several tests in one process).
    void buffer_as_loaded() {
        // The buffer outlives a command, so without this a test that reads an empty file would see
        // the record left by whichever test ran before it.
        std::memset(xvpd::state().customer_file_in, 0, sizeof xvpd::state().customer_file_in);
    }

    // Searches the trace line by line, and both the fixed record and the attached data of each log
    // entry, as raw bytes, so a text is also found between binary values.
    bool anywhere_in_trace_or_log(const std::string &text) const {
        for (const std::string &line : traces()) {
            if (line.find(text) != std::string::npos) return true;
        }
        for (const LogEntry &e : log_entries()) {
            for (const Bytes *b : {&e.record, &e.data}) {
                if (std::search(b->begin(), b->end(), text.begin(), text.end()) != b->end())
                    return true;
            }
        }
        return false;
    }
};

// ---- request ----------------------------------------------------------------

TEST_F(ProfileTest, BothRequestsReportEveryFieldAndLeaveTheOutputTrailer) {
    Bytes stored = full_profile('q');
    put_field(stored, 36, std::string(35, 'L') + '\0');  // 35 characters, NUL at 71
    write_file("ubnvpdp.dat", stored);
    for (int32_t command : {XVPD_PROFILE_REQUEST, XVPD_QUARVEN_REQUEST}) {
        XVPD_STRUCT &r = one(command);
        // 0xEE occurs nowhere in the stored record, so bytes the request does not write can be
        // told apart from copied ones.
        set_image(r.out_profile, filled(0xEE));
    }
    EXPECT_EQ(run(), 0);
    for (const XVPD_STRUCT &r : chain_) {
        EXPECT_EQ(r.return_code, 0) << r.command;
        Bytes out = image_bytes(r.out_profile);
        // Every field here fills its width with text and a NUL, so copying up to the NUL covers
        // all 609 bytes and a plain byte comparison works. Tests with shorter texts cannot compare
        // this way.
        EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + kTrailer, out.begin()))
            << r.command;
        EXPECT_EQ(out[kTrailer], 0xEE) << "output trailer is the caller's";
        EXPECT_EQ(out[kTrailer + 1], 0xEE);
    }
    EXPECT_EQ(image_bytes(chain_[0].out_profile), image_bytes(chain_[1].out_profile));
    // field_36 ends at interface offset 1154, lines_72 starts at 1155.
    const auto *raw = reinterpret_cast<const uint8_t *>(&chain_[0]);
    EXPECT_EQ(raw[1154], 0);
    EXPECT_EQ(text_of(chain_[0].out_profile.field_36), std::string(35, 'L'));
    EXPECT_EQ(text_of(chain_[0].out_profile.lines_72[0]), text_for(9, 35));
    EXPECT_EQ(read_file("ubnvpdp.dat"), stored) << "a request never writes";
}

TEST_F(ProfileTest, RequestCopiesEachTextWithItsNulOnly) {
    Bytes stored = full_profile('q');
    // The stored field has text left over behind its NUL. Three bytes are copied, 252 to 254, and
    // the other 28 of the 31 keep the '#' fill, so old text in the file does not reach the caller.
    put_field(stored, 252, std::string("AB") + '\0' + "OLDERTEXT");
    put_field(stored, 0, std::string(4, '\0'));  // an empty field
    write_file("ubnvpdp.dat", stored);
    XVPD_STRUCT &r = one(XVPD_PROFILE_REQUEST);
    set_image(r.out_profile, filled('#'));
    EXPECT_EQ(run(), 0);
    Bytes out = image_bytes(r.out_profile);
    EXPECT_EQ(Bytes(out.begin() + 252, out.begin() + 255), (Bytes{'A', 'B', 0}));
    EXPECT_EQ(Bytes(out.begin() + 255, out.begin() + 283), Bytes(28, '#'))
        << "bytes after the copied NUL keep the caller's contents";
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 4), Bytes(3, '#'));
}

TEST_F(ProfileTest, EmptyFileRightAfterLoadingGivesEmptyFields) {
    buffer_as_loaded();
    write_file("ubnvpdp.dat", {});
    XVPD_STRUCT &r = one(XVPD_QUARVEN_REQUEST);
    set_image(r.out_profile, filled('#'));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(r.return_code, 0);
    for (const Field &f : kFields) {
        // An empty field is reported by writing one NUL: the first byte changes and the next still
        // holds the fill.
        EXPECT_EQ(bytes_of(r.out_profile)[f.offset], 0) << f.offset;
        EXPECT_EQ(bytes_of(r.out_profile)[f.offset + 1], '#') << f.offset;
    }
    EXPECT_EQ(bytes_of(r.out_profile)[kTrailer], '#');
    EXPECT_EQ(bytes_of(r.out_profile)[kTrailer + 1], '#');
    EXPECT_TRUE(read_file("ubnvpdp.dat").empty());
}

// The buffer is never cleared: a short file replaces only its start, in this
// call and in the next one.
TEST_F(ProfileTest, ShortFileReplacesOnlyTheStartOfTheKeptBuffer) {
    Bytes first = full_profile('q');
    write_file("ubnvpdp.dat", first);
    request_now();
    Bytes second = full_profile('w');
    constexpr size_t kCut = 50;  // inside field_36
    write_file("ubnvpdp.dat", Bytes(second.begin(), second.begin() + kCut));
    // What the buffer should hold after the short read: the first 50 bytes from the second record,
    // everything from there on from the first.
    Bytes expected = first;
    std::copy(second.begin(), second.begin() + kCut, expected.begin());
    Bytes out = request_now();
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + kTrailer, out.begin()));
    // The cut at 50 falls 14 characters into the field at 36, so the text is made of 14 characters
    // from the new record and 21 from the old one.
    EXPECT_EQ(text_of(reinterpret_cast<const char *>(out.data()) + 36, 36),
              text_for(8, 35, 'w').substr(0, kCut - 36) + text_for(8, 35, 'q').substr(kCut - 36));
    // An alter of the short file writes the complete record from the buffer.
    XVPD_STRUCT &a = one(XVPD_PROFILE_ALTER);
    // The other inputs are left empty, which a plain alter takes as no change. The file then grows
    // from 50 bytes to the full 611, with the part beyond the cut supplied by the buffer.
    set_text(a.in_profile.field_4, "NEW");
    EXPECT_EQ(run(), 0);
    put_field(expected, 4, std::string("NEW") + '\0');
    EXPECT_EQ(read_file("ubnvpdp.dat"), expected);
}

// A read that reports the end of the file before the record (1032) is no
// failure, even when nothing was read.
TEST_F(ProfileTest, ReadEndingEarlyIsNoFailure) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Bytes stored = full_profile('q');
    write_file("ubnvpdp.dat", stored);
    // Loads the buffer with the 'q' record before the file is replaced by the 'w' one. Since the
    // injected 1032 delivers no data, seeing 'q' in the output proves that the report came from
    // the kept buffer.
    request_now();
    write_file("ubnvpdp.dat", full_profile('w'));
    xplat_faults_set("xdfc_read@ubnvpdp.dat:1:1032");
    XVPD_STRUCT &r = one(XVPD_PROFILE_REQUEST);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + kTrailer,
                           bytes_of(r.out_profile)));
    // An early end of file is not logged either, unlike the 1043 read failure tested further down.
    EXPECT_TRUE(log_entries().empty());
}

// ---- alter ------------------------------------------------------------------

struct AlterCase {
    const char *name;
    size_t field;          // offset of the field altered
    std::string input;     // input bytes at the start of the field (rest NUL)
    std::string stored;    // stored bytes at the start of the field
    std::string expected;  // expected field bytes after the command (padded
                           // with the remaining stored bytes)
};

TEST_F(ProfileTest, AlterRulesPerField) {
    // One less than the width of the 36-byte field. The blank test looks at that many bytes, so
    // whatever stands in the last byte does not count.
    const std::string blanks35(35, ' ');
    const std::string old20 = "ABCDEFGHIJKLMNOPQRST";
    struct Rule {
        int32_t command;
        std::vector<AlterCase> cases;
    };
    // Runs the same table under both plain alter commands, which must behave alike.
    auto both_alters = [&](std::vector<AlterCase> cases) {
        return std::vector<Rule>{{XVPD_PROFILE_ALTER, cases}, {XVPD_QUARVEN_ALTER, cases}};
    };
    // Plain alter: a field that is empty or blank over width less one is left as stored, even with
    // 'Z' in its last byte or text behind its NUL. One other character is enough to apply the
    // whole text, leading blanks included. A shorter text is copied up to its NUL and the old tail
    // stays: "vwxyz" over the 20 letters writes six bytes, and the field goes on with
    // "GHIJKLMNOPQRST".
    std::vector<Rule> rules = both_alters({
        {"blank over width less one", 36, blanks35 + '\0', old20, old20},
        {"blank over width less one, last byte set", 36, blanks35 + 'Z', old20, old20},
        {"blank in a short field", 0, std::string("   ") + 'Z', "abc", "abc"},
        {"empty input with bytes after the NUL", 36, std::string(1, '\0') + "XYZ", old20, old20},
        {"blank but one byte", 36, std::string(34, ' ') + "x", old20,
         std::string(34, ' ') + "x" + '\0'},
        {"shorter text over a longer one", 36, "vwxyz", old20,
         std::string("vwxyz") + '\0' + old20.substr(6)},
        {"text of full length", 598, "0123456789", "abc", std::string("0123456789") + '\0'},
        {"second entry of lines_180", 216, "line two", old20,
         std::string("line two") + '\0' + old20.substr(9)},
        {"field_252", 252, "twenty", old20, std::string("twenty") + '\0' + old20.substr(7)},
    });
    // Alter-null has no "leave as is" value: blanks are stored like other text, and an empty input
    // sets the full width to NULs, ignoring "XYZ" behind its NUL. A shorter text that is not empty
    // still keeps the old tail, just as under the plain alter.
    rules.push_back({XVPD_PROFILE_ALTER_NULL, {
        {"blanks are stored", 36, blanks35 + '\0', old20, blanks35 + '\0'},
        {"blanks without NUL stay in the width", 36, blanks35 + 'Z', old20, blanks35 + 'Z'},
        {"empty input clears the whole width", 36, std::string(1, '\0') + "XYZ", old20,
         std::string(36, '\0')},
        {"empty short field", 4, "", "abc", std::string(4, '\0')},
        {"shorter text over a longer one", 36, "vwxyz", old20,
         std::string("vwxyz") + '\0' + old20.substr(6)},
        {"field_283", 283, "dept", old20, std::string("dept") + '\0' + old20.substr(5)},
    }});
    for (const Rule &rule : rules) {
        for (const AlterCase &c : rule.cases) {
            SCOPED_TRACE(std::to_string(rule.command) + ": " + c.name);
            Field f = field_at(c.field);
            Bytes stored = full_profile('q');
            // Clears the field first so that no part of the 'q' text remains behind c.stored; the
            // expected bytes rely on NULs there.
            put_field(stored, f.offset, std::string(f.width, '\0'));
            put_field(stored, f.offset, c.stored);
            write_file("ubnvpdp.dat", stored);
            // The input leaves every other field blank or empty, so that only
            // this one applies under the plain alter; under alter-null every
            // other field is given its stored text.
            Bytes input = rule.command == XVPD_PROFILE_ALTER_NULL ? stored : filled(' ');
            // A trailer different from the stored one. The expected file keeps the stored pair, so
            // taking the trailer from the input would fail the comparison.
            input[kTrailer] = 0x11;
            input[kTrailer + 1] = 0x22;
            put_field(input, f.offset, std::string(f.width, '\0'));
            put_field(input, f.offset, c.input);
            chain_.clear();
            XVPD_STRUCT &r = one(rule.command);
            set_image(r.in_profile, input);
            set_image(r.out_profile, filled('#'));
            EXPECT_EQ(run(), 0);
            EXPECT_EQ(r.return_code, 0);
            Bytes expected = stored;
            put_field(expected, f.offset, c.expected);
            EXPECT_EQ(read_file("ubnvpdp.dat"), expected);
            // Compared as texts, not bytes: behind each copied NUL the output keeps its '#' fill
            // while the stored record has other bytes.
            EXPECT_EQ(texts(bytes_of(r.out_profile)), texts(stored.data()))
                << "the output image shows the profile as it was";
        }
    }
}

TEST_F(ProfileTest, ShorterTextLeavesOldCharactersButRequestShowsOnlyTheNewText) {
    Bytes stored = full_profile('q');
    put_field(stored, 36, std::string("ABCDEFGHIJKLMNOPQRST") + '\0');
    write_file("ubnvpdp.dat", stored);
    XVPD_STRUCT &a = one(XVPD_PROFILE_ALTER);
    set_image(a.in_profile, filled(' '));
    set_text(a.in_profile.field_36, "vwxyz");
    // Queued behind the alter in the same chain, so it reports the state the alter leaves, while
    // the alter's own output still shows the 20 letters.
    XVPD_STRUCT &r = one(XVPD_PROFILE_REQUEST);
    set_image(r.out_profile, filled('#'));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(text_of(a.out_profile.field_36), "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(text_of(r.out_profile.field_36), "vwxyz");
    // The new text takes positions 0 to 4 and its NUL position 5, so position 6 is the first one
    // the request leaves alone.
    EXPECT_EQ(r.out_profile.field_36[6], '#');
    Bytes file = read_file("ubnvpdp.dat");
    // These 21 bytes are the new text with its NUL (6), the rest of the old letters (14) and the
    // old NUL (1). The leftovers stay in the file even though a request no longer shows them.
    EXPECT_EQ(std::string(file.begin() + 36, file.begin() + 57),
              std::string("vwxyz") + '\0' + "GHIJKLMNOPQRST" + '\0');
}

TEST_F(ProfileTest, AlterWithEveryInputBlankRewritesTheStoredRecord) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Bytes stored = full_profile('q');
    write_file("ubnvpdp.dat", stored);
    Bytes blank(kRecord, 0);
    // Blanks up to width less one, with the NUL from the zeroed record in the last byte: the form
    // a caller sends to leave a field unchanged.
    for (const Field &f : kFields) put_field(blank, f.offset, std::string(f.width - 1, ' '));
    blank[kTrailer] = 0x11;
    blank[kTrailer + 1] = 0x22;
    XVPD_STRUCT &r = one(XVPD_PROFILE_ALTER);
    set_image(r.in_profile, blank);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_EQ(read_file("ubnvpdp.dat"), stored);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + kTrailer, bytes_of(r.out_profile)));
    // The record is written even so: a failing write shows the attempt.
    chain_.clear();
    XVPD_STRUCT &again = one(XVPD_PROFILE_ALTER);
    set_image(again.in_profile, blank);
    // Rewriting identical bytes cannot be seen in the file, so the write is made to fail: the
    // error code can only come from an attempt to write.
    xplat_faults_set("xdfc_write@ubnvpdp.dat:1");
    EXPECT_EQ(run(), 8);
    EXPECT_EQ(again.return_code, XVPD_RC_PROFILE_WRITE);
}

TEST_F(ProfileTest, AlterOfAnEmptyFileWritesTheWholeRecord) {
    // With a zeroed buffer and nothing read, the expected record is all NULs, trailer included,
    // apart from the one altered field. The file still goes from empty to the full 611 bytes.
    buffer_as_loaded();
    write_file("ubnvpdp.dat", {});
    XVPD_STRUCT &r = one(XVPD_QUARVEN_ALTER);
    set_image(r.in_profile, filled(' '));
    set_text(r.in_profile.field_283, "only this");
    EXPECT_EQ(run(), 0);
    Bytes expected(kRecord, 0);
    put_field(expected, 283, "only this");
    EXPECT_EQ(read_file("ubnvpdp.dat"), expected);
}

TEST_F(ProfileTest, AlterNullStoresBlanksAndClearsEmptyFieldsKeepingTheTrailer) {
    struct Whole {
        const char *name;
        char input_fill;    // every input field: width - 1 of these and a NUL
        char stored_fill;   // expected: width - 1 of these and a NUL
        uint8_t stored_last;
    };
    // Both turns cover all 25 fields at once: blanks must arrive in the file as blanks, and empty
    // inputs must leave nothing but NULs.
    for (const Whole &w : {Whole{"all blank", ' ', ' ', 0}, Whole{"all empty", '\0', '\0', 0}}) {
        SCOPED_TRACE(w.name);
        Bytes stored = full_profile('q', 0xC3, 0x3C);
        write_file("ubnvpdp.dat", stored);
        Bytes input(kRecord, 0);
        for (const Field &f : kFields) put_field(input, f.offset, std::string(f.width - 1, w.input_fill));
        if (w.input_fill == '\0') {  // empty fields with bytes after the NUL
            // Puts a character right behind the leading NUL. The expected fields are all NULs, so
            // a copy of the full input width would be caught.
            for (const Field &f : kFields) input[f.offset + 1] = 'r';
        }
        input[kTrailer] = 0x11;
        input[kTrailer + 1] = 0x22;
        chain_.clear();
        XVPD_STRUCT &r = one(XVPD_PROFILE_ALTER_NULL);
        set_image(r.in_profile, input);
        EXPECT_EQ(run(), 0);
        Bytes expected(kRecord, 0);
        for (const Field &f : kFields) put_field(expected, f.offset, std::string(f.width - 1, w.stored_fill));
        // The trailer comes from the stored file, not from the 0x11 and 0x22 of the input, even
        // when every text field is replaced.
        expected[kTrailer] = 0xC3;
        expected[kTrailer + 1] = 0x3C;
        EXPECT_EQ(read_file("ubnvpdp.dat"), expected);
        EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + kTrailer, bytes_of(r.out_profile)));
    }
}

TEST_F(ProfileTest, OutputImageHoldsTheProfileAsItWasAndTheFileTheNewOne) {
    Bytes before = full_profile('q');
    write_file("ubnvpdp.dat", before);
    Bytes after = full_profile('w');
    XVPD_STRUCT &a = one(XVPD_PROFILE_ALTER);
    set_image(a.in_profile, after);
    EXPECT_EQ(run(), 0);
    // The output image is filled before the input is applied: one command hands back the 'q' texts
    // and leaves the 'w' texts in the file.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kTrailer, bytes_of(a.out_profile)));
    Bytes expected = after;
    expected[kTrailer] = before[kTrailer];
    expected[kTrailer + 1] = before[kTrailer + 1];
    EXPECT_EQ(read_file("ubnvpdp.dat"), expected);
    // Reading back through a second call confirms that a later request reports the altered texts.
    Bytes now = request_now();
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + kTrailer, now.begin()));
}

// ---- fields without a NUL ---------------------------------------------------

// Every field filled to its width without a NUL, each with its own letter: a
// copy that left its field would show in the next field or the trailer.
Bytes unterminated_profile(char first_letter) {
    // With 25 fields the letters run from first_letter to the 24th after it, 'A' to 'Y' or 'a' to
    // 'y'. The trailer values 0x7E and 0x7F lie beyond both ranges, so an overrun into the trailer
    // shows as a letter.
    Bytes b(kRecord, 0);
    for (size_t i = 0; i < kFields.size(); ++i) {
        put_field(b, kFields[i].offset,
                  std::string(kFields[i].width, static_cast<char>(first_letter + i)));
    }
    b[kTrailer] = 0x7E;
    b[kTrailer + 1] = 0x7F;
    return b;
}

TEST_F(ProfileTest, FieldsWithoutNulStayWithinTheirWidth) {
    Bytes stored = unterminated_profile('A');
    write_file("ubnvpdp.dat", stored);
    XVPD_STRUCT &r = one(XVPD_PROFILE_REQUEST);
    set_image(r.out_profile, filled('#'));
    // Marks the unit data as well, so the check after the run can show that the request left its
    // first byte alone.
    std::memset(r.unit_data, '#', sizeof r.unit_data);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + kTrailer, bytes_of(r.out_profile)));
    EXPECT_EQ(bytes_of(r.out_profile)[kTrailer], '#');
    EXPECT_EQ(bytes_of(r.out_profile)[kTrailer + 1], '#');
    EXPECT_EQ(r.unit_data[0], '#');

    // Input fields without a NUL, field_283 applied before field_252: each
    // lands in its own field only, under both alter rules.
    for (int32_t command : {XVPD_PROFILE_ALTER, XVPD_PROFILE_ALTER_NULL}) {
        SCOPED_TRACE(command);
        write_file("ubnvpdp.dat", full_profile('q', 0x01, 0x02));
        Bytes input = unterminated_profile('a');
        chain_.clear();
        XVPD_STRUCT &a = one(command);
        set_image(a.in_profile, input);
        EXPECT_EQ(run(), 0);
        // With no NUL to stop at, each copy ends at the field width, and the last byte is stored
        // like the others. The file therefore equals the input in all 609 text bytes, with only
        // the trailer kept from the stored record.
        Bytes expected = input;
        expected[kTrailer] = 0x01;
        expected[kTrailer + 1] = 0x02;
        EXPECT_EQ(read_file("ubnvpdp.dat"), expected);
    }
}

// ---- failures -----------------------------------------------------------------

TEST_F(ProfileTest, ReadFailureIs524AndNothingIsReportedOrWritten) {
    SKIP_WITHOUT_FAULT_INJECTION();
    for (int32_t command : {XVPD_PROFILE_REQUEST, XVPD_QUARVEN_REQUEST, XVPD_PROFILE_ALTER,
                            XVPD_QUARVEN_ALTER, XVPD_PROFILE_ALTER_NULL}) {
        SCOPED_TRACE(command);
        // Starts each turn without a log, so the later check for exactly one entry counts this
        // command's failure alone.
        std::remove(path("microcode.log").c_str());
        Bytes stored = full_profile('q');
        write_file("ubnvpdp.dat", stored);
        xplat_faults_set("xdfc_read@ubnvpdp.dat:1:1043");
        chain_.clear();
        XVPD_STRUCT &r = one(command);
        set_image(r.in_profile, full_profile('w'));
        set_image(r.out_profile, filled('#'));
        EXPECT_EQ(run(), 8);
        EXPECT_EQ(r.return_code, XVPD_RC_PROFILE_READ);
        // The read comes before any copying, so the caller's image is untouched to the last byte,
        // and the alters stop before they reach the write.
        EXPECT_EQ(image_bytes(r.out_profile), filled('#'));
        EXPECT_EQ(read_file("ubnvpdp.dat"), stored);
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u);
        // The entry carries two codes: the one returned to the caller and the 1043 reported by the
        // failed read.
        EXPECT_EQ(log[0].error_code(), XVPD_RC_PROFILE_READ);
        EXPECT_EQ(log[0].ret_code(), 1043);
        xplat_faults_set(nullptr);
    }
}

TEST_F(ProfileTest, WriteFailureIs526ForAlterAnd525ForAlterNull) {
    SKIP_WITHOUT_FAULT_INJECTION();
    struct Case {
        int32_t command;
        int32_t code;
    };
    for (Case c : {Case{XVPD_PROFILE_ALTER, XVPD_RC_PROFILE_WRITE},
                   Case{XVPD_QUARVEN_ALTER, XVPD_RC_PROFILE_WRITE},
                   Case{XVPD_PROFILE_ALTER_NULL, XVPD_RC_PROFILE_NULL_WRITE}}) {
        SCOPED_TRACE(c.command);
        std::remove(path("microcode.log").c_str());
        Bytes stored = full_profile('q');
        write_file("ubnvpdp.dat", stored);
        xplat_faults_set("xdfc_write@ubnvpdp.dat:1");
        chain_.clear();
        XVPD_STRUCT &r = one(c.command);
        set_image(r.in_profile, full_profile('w'));
        XVPD_STRUCT &later = one(XVPD_PROFILE_REQUEST);
        // A marker value: had the chain gone on to this request, its return code would have been
        // replaced.
        later.return_code = 77;
        EXPECT_EQ(run(), 8);
        EXPECT_EQ(r.return_code, c.code);
        EXPECT_EQ(later.return_code, 77) << "the chain stops at a hard failure";
        // By the time the write fails the old profile has already been reported, so the output is
        // filled although the command returns an error. After a read failure it is not.
        EXPECT_TRUE(std::equal(stored.begin(), stored.begin() + kTrailer, bytes_of(r.out_profile)));
        EXPECT_EQ(read_file("ubnvpdp.dat"), stored);
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error_code(), c.code);
        // The fault string names no return code this time, unlike the read faults above, so the
        // default one is logged.
        EXPECT_EQ(log[0].ret_code(), XPLAT_FAULT_DEFAULT_RC);
        xplat_faults_set(nullptr);
    }
}

// A write that the system refuses only when the bytes leave the stream
// buffer (a full device) fails the command, not unseen at the close.
TEST_F(ProfileTest, WriteRefusedByTheDeviceFailsTheCommand) {
    std::error_code ec;
    // On Linux, /dev/full reads as zero bytes and refuses writes for lack of space. The read half
    // of the alter succeeds and the write meets a real error, so this test runs without fault
    // injection.
    fs::create_symlink("/dev/full", path("ubnvpdp.dat"), ec);
    if (ec) GTEST_SKIP() << "no full device: " << ec.message();
    for (auto [command, code] : {std::pair{XVPD_PROFILE_ALTER, XVPD_RC_PROFILE_WRITE},
                                 std::pair{XVPD_PROFILE_ALTER_NULL, XVPD_RC_PROFILE_NULL_WRITE}}) {
        SCOPED_TRACE(command);
        std::remove(path("microcode.log").c_str());
        chain_.clear();
        XVPD_STRUCT &r = one(command);
        set_image(r.in_profile, full_profile('w'));
        EXPECT_EQ(run(), 8);
        EXPECT_EQ(r.return_code, code);
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error_code(), code);
        // The refusal by the device is logged with return code 1043, the value the read test
        // injects.
        EXPECT_EQ(log[0].ret_code(), 1043);
    }
}

// ---- personal data ----------------------------------------------------------------

TEST_F(ProfileTest, NoProfileTextReachesTraceOrLog) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Bytes stored = full_profile('q');
    Bytes input = full_profile('w');
    write_file("ubnvpdp.dat", stored);
    for (int32_t command : {XVPD_PROFILE_REQUEST, XVPD_QUARVEN_REQUEST, XVPD_PROFILE_ALTER,
                            XVPD_PROFILE_ALTER_NULL, XVPD_QUARVEN_ALTER}) {
        // The stored texts carry tag 'q' and the inputs 'w', so a leak can be traced to the file
        // or to the caller.
        set_image(one(command).in_profile, input);
    }
    EXPECT_EQ(run(), 0);
    // And a failing write, which logs.
    chain_.clear();
    // A third tag for the failing command, whose log entry is the likeliest place for record bytes
    // to be attached.
    set_image(one(XVPD_PROFILE_ALTER).in_profile, full_profile('e'));
    xplat_faults_set("xdfc_write@ubnvpdp.dat:1");
    EXPECT_EQ(run(), 8);
    // Without any trace lines and the one log entry, the searches below would pass while examining
    // nothing.
    ASSERT_FALSE(traces().empty());
    ASSERT_EQ(log_entries().size(), 1u);
    for (char tag : {'q', 'w', 'e'}) {
        for (size_t i = 0; i < kFields.size(); ++i) {
            // Searches for the three leading characters, such as "jqa" for the first field, so
            // that even a shortened piece of a text is found as long as it includes the start.
            std::string text = text_for(i, 3, tag);
            EXPECT_FALSE(anywhere_in_trace_or_log(text)) << text;
        }
    }
}

}  // namespace
