// The configuration record: XVPD_CONFIG_REQUEST, XVPD_CONFIG_ALTER and
// XVPD_CONFIG_ALTER_NULL, run through xvpd_mgr on "ubnvpdc.dat".
#include <cstring>

#include "module_state.h"
#include "store_fixture.h"
#include "xplat_faults.h"

namespace {

// Writes a stored record to ubnvpdc.dat, runs one configuration command through xvpd_mgr, and
// compares the output image, the file, the log and the return codes with expected bytes. The
// record passes through a buffer in the library's state, config_file_in, which keeps its contents
// between commands; several tests depend on that, so the order of their runs matters. The helper
// run fills the output image with 'x' beforehand, and reported computes which of those bytes a
// command must replace. The record is 77 bytes long, two more than the 75-byte image.
constexpr size_t kRecord = 77;

// A full stored record with every text field in use.
const ConfigFields kStored{"V01", "F04", "10ABCDE", "9117", "570", "SYS30TEXT",
                           "F43",  "0123456789ABCDEF", "F65", "F70", "\x7e\x7f"};

class ConfigTest : public StoreTest {
protected:
    // The buffer outlives a single command, and a short or empty file overwrites only part of it
    // or nothing. Without the clearing, a record read by one test could show up in the next.
    void SetUp() override {
        StoreTest::SetUp();
        // The buffer as it is when the library has just been loaded.
        std::memset(xvpd::state().config_file_in, 0, sizeof xvpd::state().config_file_in);
    }

    // Runs one configuration command and gives back its record.
    XVPD_STRUCT &run(int32_t command, const ConfigFields *input, int32_t expect_mgr) {
        // The chain is rebuilt for each run, so a record reference from an earlier run must not be
        // used after this point.
        chain_.clear();
        XVPD_STRUCT &r = add_record(command);
        // The fill makes untouched output bytes visible: an 'x' that remains was not written by
        // the command.
        std::memset(&r.out_config, 'x', sizeof r.out_config);
        if (input) set_input(r, *input);
        // The result of the call is separate from the record's own return code: here 0 goes with
        // success, 2 with an unchanged record and 8 with a hard failure.
        EXPECT_EQ(xvpd_mgr(chain_head()), expect_mgr);
        return r;
    }

    static void set_input(XVPD_STRUCT &r, const ConfigFields &f) {
        Bytes b = config_record(f);
        // The size of in_config bounds the copy, so the longer record image does not run into the
        // members behind it.
        std::memcpy(&r.in_config, b.data(), sizeof r.in_config);
    }
    // Compares raw bytes, so that what lies behind a string's NUL is checked as well.
    static Bytes image(const XVPD_CONFIG_IMAGE &img) {
        const auto *p = reinterpret_cast<const uint8_t *>(&img);
        return Bytes(p, p + sizeof img);
    }
    // The output image expected after `rec` was reported over the caller's
    // 'x' bytes: each string with its NUL, field_48 whole.  The request keeps
    // the caller's field_4, field_65 and field_70 when they are empty in the
    // record; the alters never write field_4 and field_70.
    enum class Report { Request, Alter };
    static Bytes reported(const Bytes &rec, Report how) {
        Bytes out(75, 'x');
        // Pairs of offset and width. The 17 bytes at 48 are left out because they are no string
        // and are copied whole at the end.
        const size_t text_fields[][2] = {{0, 4},  {4, 4},  {8, 13}, {21, 5}, {26, 4},
                                         {30, 13}, {43, 5}, {65, 5}, {70, 5}};
        for (const auto &[off, width] : text_fields) {
            bool optional = off == 4 || off == 65 || off == 70;
            // An alter leaves out offsets 4 and 70 whatever they hold, but reports an empty field
            // at 65; a request leaves out all three only when they are empty.
            if (how == Report::Alter && (off == 4 || off == 70)) continue;
            if (how == Report::Request && optional && rec[off] == 0) continue;
            size_t n = 0;
            while (n < width && rec[off + n] != 0) ++n;
            std::memcpy(out.data() + off, rec.data() + off, n);
            // The NUL is written only if the text leaves room for it. For "10ABCDE" at offset 8, n
            // is 7: bytes 8 to 14 are copied, byte 15 becomes 0 and bytes 16 to 20 stay 'x'.
            if (n < width) out[off + n] = 0;
        }
        std::memcpy(out.data() + 48, rec.data() + 48, 17);
        return out;
    }
};

// ---- request ---------------------------------------------------------------

TEST_F(ConfigTest, RequestReportsEachStringWithItsNulAndTheBlockWhole) {
    Bytes rec = config_record(kStored);
    // The serial is 7 characters long, so its own NUL is at byte 15; this fills bytes 16 to 20,
    // the rest of the field, with content that must not reach the output.
    std::memcpy(rec.data() + 8 + 8, "\0JUNK", 5);  // text after the terminator
    rec[48 + 5] = 0;                               // a NUL inside field_48
    write_file("ubnvpdc.dat", rec);

    XVPD_STRUCT &r = run(XVPD_CONFIG_REQUEST, nullptr, 0);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_EQ(image(r.out_config), reported(rec, Report::Request));
    EXPECT_EQ(text_of(r.out_config.serial_number), "10ABCDE");
    EXPECT_EQ(r.out_config.serial_number[12], 'x') << "bytes after the string keep their contents";
    EXPECT_EQ(Bytes(r.out_config.field_48, r.out_config.field_48 + 17), Bytes(rec.begin() + 48, rec.begin() + 65));
    EXPECT_TRUE(traced("XVPD   F: Configuration Data: "));
}

TEST_F(ConfigTest, RequestOfEmptyFieldsClearsSomeOutputsAndKeepsOthers) {
    // Right after loading, an empty file reports empty strings and a zero block,
    // and leaves field_4, field_65 and field_70 as the caller filled them.
    write_file("ubnvpdc.dat", {});
    XVPD_STRUCT &r = run(XVPD_CONFIG_REQUEST, nullptr, 0);
    EXPECT_EQ(r.return_code, 0);
    // An all-zero record is what the cleared buffer holds, since the empty file puts nothing into
    // it.
    EXPECT_EQ(image(r.out_config), reported(Bytes(kRecord, 0), Report::Request));
    EXPECT_EQ(r.out_config.field_65[0], 'x');
    EXPECT_EQ(r.out_config.field_43[0], 0);
    EXPECT_EQ(Bytes(r.out_config.field_48, r.out_config.field_48 + 17), Bytes(17, 0));
}

TEST_F(ConfigTest, ShortFileReplacesOnlyTheStartOfTheBuffer) {
    Bytes full = config_record(kStored);
    write_file("ubnvpdc.dat", full);
    // This first request loads the buffer with the full record, whose tail the short file then
    // leaves in place.
    run(XVPD_CONFIG_REQUEST, nullptr, 0);

    Bytes other = config_record({"V77", "G04", "99ZZZZZZZZZZ", "7777", "777", "NEWTEXT1234"});
    // The cut at 40 falls inside the field of bytes 30 to 42, so ten bytes of that field are new
    // and the other three come from the earlier record.
    Bytes shorter(other.begin(), other.begin() + 40);
    write_file("ubnvpdc.dat", shorter);
    XVPD_STRUCT &r = run(XVPD_CONFIG_REQUEST, nullptr, 0);
    EXPECT_EQ(r.return_code, 0);

    Bytes expect = shorter;
    expect.insert(expect.end(), full.begin() + 40, full.end());
    EXPECT_EQ(Bytes(xvpd::state().config_file_in, xvpd::state().config_file_in + kRecord), expect);
    EXPECT_EQ(image(r.out_config), reported(expect, Report::Request));
}

TEST_F(ConfigTest, LongerFileIsReadOverItsFirstRecordOnly) {
    Bytes rec = config_record(kStored);
    Bytes file = rec;
    // The file is now 107 bytes long; only its first 77 may count.
    file.insert(file.end(), 30, 'Q');
    write_file("ubnvpdc.dat", file);
    XVPD_STRUCT &r = run(XVPD_CONFIG_REQUEST, nullptr, 0);
    EXPECT_EQ(Bytes(xvpd::state().config_file_in, xvpd::state().config_file_in + kRecord), rec);
    EXPECT_EQ(image(r.out_config), reported(rec, Report::Request));
}

TEST_F(ConfigTest, StoredTextWithoutNulStaysInItsField) {
    Bytes rec = config_record(kStored);
    // With no NUL in bytes 8 to 20, only the field width ends the text; reading on would join the
    // machine type at byte 21 to it.
    std::memcpy(rec.data() + 8, "ABCDEFGHIJKLM", 13);  // serial fills its width
    write_file("ubnvpdc.dat", rec);
    XVPD_STRUCT &r = run(XVPD_CONFIG_REQUEST, nullptr, 0);
    EXPECT_EQ(std::string(r.out_config.serial_number, 13), "ABCDEFGHIJKLM");
    EXPECT_EQ(text_of(r.out_config.machine_type), "9117");
}

TEST_F(ConfigTest, RequestReadFailureIsAHardFailure) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("ubnvpdc.dat", config_record(kStored));
    // The fault names the call and the file it strikes. It gives no return code of its own, so the
    // log entry must carry XPLAT_FAULT_DEFAULT_RC.
    xplat_faults_set("xdfc_read@ubnvpdc.dat:1");
    XVPD_STRUCT &r = run(XVPD_CONFIG_REQUEST, nullptr, 8);
    EXPECT_EQ(r.return_code, XVPD_RC_CONFIG_READ);
    // The read fails before anything is reported, so the caller's bytes stay as they were.
    EXPECT_EQ(image(r.out_config), Bytes(75, 'x'));
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error_code(), XVPD_RC_CONFIG_READ);
    EXPECT_EQ(log[0].ret_code(), XPLAT_FAULT_DEFAULT_RC);
}

// ---- alter -----------------------------------------------------------------

struct AlterCase {
    const char *name;
    int32_t command;
    ConfigFields input;
    // Changes to the stored record expected in the file: offset, bytes.
    std::vector<std::pair<size_t, std::string>> changes;
};

// Input fields that carry no value are blanks over the blank-test length.
ConfigFields blank_input() {
    // Each run of blanks is one shorter than its field, such as 12 for the 13-byte serial and 16
    // for the 17-byte block. The fields at 4 and 70 stay empty because the alters never write
    // them.
    return {"   ", "", std::string(12, ' '), "    ", "   ", std::string(12, ' '),
            "    ", std::string(16, ' '), "    ", "", ""};
}

std::string padded(std::string text, size_t width) {
    // Fills up with NULs to the width of the field, since an applied value replaces the whole
    // field and not just its text.
    text.resize(width, '\0');
    return text;
}

// Takes the fields by value, so each case changes one field of its own copy and the base stays as
// it was.
ConfigFields with(ConfigFields f, std::string ConfigFields::*field, std::string value) {
    f.*field = std::move(value);
    return f;
}

TEST_F(ConfigTest, AlterAppliesFieldsByTheRuleOfEachCommand) {
    using F = ConfigFields;
    // Five NULs cover the whole machine type field; the same input is ignored by the alter and
    // empties the field under alter-null, which is the difference between the two commands.
    const std::string nul5(5, '\0');
    const AlterCase cases[] = {
        {"every field blank: nothing applied, record written back", XVPD_CONFIG_ALTER,
         blank_input(), {}},
        {"alter: machine type of NULs is not applied", XVPD_CONFIG_ALTER,
         with(blank_input(), &F::mt, nul5), {}},
        {"alter-null: machine type of NULs empties it", XVPD_CONFIG_ALTER_NULL,
         with(blank_input(), &F::mt, nul5), {{21, nul5}}},
        {"alter-null: serial of 12 blanks is not applied", XVPD_CONFIG_ALTER_NULL,
         with(blank_input(), &F::sn, std::string(12, ' ')), {}},
        {"serial with trailing blanks is copied over 13 bytes", XVPD_CONFIG_ALTER,
         with(blank_input(), &F::sn, "AB" + std::string(10, ' ')),
         {{8, padded("AB" + std::string(10, ' '), 13)}}},
        {"version: three bytes, the stored terminator byte stays", XVPD_CONFIG_ALTER,
         with(blank_input(), &F::version, "V09"), {{0, "V09"}}},
        {"field_48 copied over 17 bytes", XVPD_CONFIG_ALTER,
         with(blank_input(), &F::f48, "FEDCBA9876543210Z"), {{48, "FEDCBA9876543210Z"}}},
        {"all alterable fields", XVPD_CONFIG_ALTER_NULL,
         {"V02", "NO4", "20XYZ", "8203", "E4A", "NEW30", "N43", "AAAABBBBCCCCDDDD", "N65", "NO7", "NO"},
         {{0, "V02"}, {8, padded("20XYZ", 13)}, {21, padded("8203", 5)}, {26, padded("E4A", 4)},
          {30, padded("NEW30", 13)}, {43, padded("N43", 5)}, {48, padded("AAAABBBBCCCCDDDD", 17)},
          {65, padded("N65", 5)}}},
    };
    for (const AlterCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stored = config_record(kStored);
        stored[3] = '#';  // the version's terminator byte, never written
        // Written anew for every case, because the case before may have altered the file.
        write_file("ubnvpdc.dat", stored);
        XVPD_STRUCT &r = run(c.command, &c.input, 0);
        EXPECT_EQ(r.return_code, 0);
        Bytes expect = stored;
        // Only the listed bytes differ from the stored record. In the last case the inputs "NO4",
        // "NO7" and "NO" are absent from the list, so the test fails if one of them reaches the
        // file.
        for (const auto &[off, bytes] : c.changes) std::memcpy(expect.data() + off, bytes.data(), bytes.size());
        EXPECT_EQ(read_file("ubnvpdc.dat"), expect);
        // The output image shows the values replaced; field_4 and field_70 are
        // never written and keep the caller's bytes.
        EXPECT_EQ(image(r.out_config), reported(stored, Report::Alter));
        // With '#' in place of the terminator, the text takes up all four bytes, so the length has
        // to be given.
        EXPECT_EQ(text_of(r.out_config.version, 4), "V01#") << "the stored version text fills its field";
    }
}

TEST_F(ConfigTest, AlterTracesTheVersionBeforeItIsApplied) {
    write_file("ubnvpdc.dat", config_record(kStored));
    ConfigFields input = with(blank_input(), &ConfigFields::version, "V02");
    run(XVPD_CONFIG_ALTER, &input, 0);
    EXPECT_TRUE(traced("XVPD   F: Input Version = V02"));
    // The input is V02, yet this line must show V01: the trace is made while the record still
    // holds its old version.
    EXPECT_TRUE(traced("XVPD   F: New Version   = V01"));
}

TEST_F(ConfigTest, InputEqualToTheRecordChangesNothing) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // Stored in lower case; the dispatcher turns the input into upper case and
    // the comparison ignores case.  field_48 is compared over 16 bytes only.
    ConfigFields lower = kStored;
    lower.mt = "abcd";
    lower.sn = "10abcde";
    write_file("ubnvpdc.dat", config_record(lower));
    ConfigFields input = kStored;
    input.mt = "ABCD";
    input.sn = "10ABCDE";
    input.f48 = "0123456789ABCDEF#";  // differs in the 17th byte only
    // This field and the one at 70 differ from the record, and the result is still "unchanged", so
    // neither takes part in the comparison.
    input.f4 = "ZZZ";
    input.f70 = "ZZZZ";
    for (int32_t command : {XVPD_CONFIG_ALTER, XVPD_CONFIG_ALTER_NULL}) {
        SCOPED_TRACE(command);
        xplat_faults_set("xdfc_write@ubnvpdc.dat:*");  // any write would fail the command
        // A write attempted here would hit the fault and give a hard failure instead of the 2
        // expected.
        XVPD_STRUCT &r = run(command, &input, 2);
        EXPECT_EQ(r.return_code, XVPD_RC_CONFIG_UNCHANGED);
        EXPECT_EQ(image(r.out_config), Bytes(75, 'x'));
        EXPECT_EQ(read_file("ubnvpdc.dat"), config_record(lower));
        // An unchanged record is an answer and not a failure, so nothing is logged.
        EXPECT_TRUE(log_entries().empty());
    }
}

TEST_F(ConfigTest, BlankOrEmptyInputDiffersFromAStoredValue) {
    write_file("ubnvpdc.dat", config_record(kStored));
    ConfigFields input = kStored;
    // Comparing and applying follow different rules: the empty input counts as a difference, so
    // the command succeeds with 0, but it is then passed over and the file ends up with the same
    // bytes.
    input.f43 = "";  // empty differs from "F43", and is not applied by the alter
    XVPD_STRUCT &r = run(XVPD_CONFIG_ALTER, &input, 0);
    EXPECT_EQ(r.return_code, 0);
    EXPECT_EQ(read_file("ubnvpdc.dat"), config_record(kStored));
    EXPECT_EQ(text_of(r.out_config.field_43), "F43");
}

TEST_F(ConfigTest, EmptyFileComparesAgainstTheBuffer) {
    // All zeros after loading: an all-empty input brings no change.
    write_file("ubnvpdc.dat", {});
    ConfigFields nothing{};
    XVPD_STRUCT &r = run(XVPD_CONFIG_ALTER, &nothing, 2);
    EXPECT_EQ(r.return_code, XVPD_RC_CONFIG_UNCHANGED);
    // The file stays empty, which shows that an unchanged record is not written back.
    EXPECT_EQ(read_file("ubnvpdc.dat").size(), 0u);

    // Any other input writes a whole record at offset 0.
    ConfigFields serial{"", "", "55SERIAL"};
    XVPD_STRUCT &r2 = run(XVPD_CONFIG_ALTER, &serial, 0);
    EXPECT_EQ(r2.return_code, 0);
    // The file grows from 0 to 77 bytes; everything but the serial comes from the zeroed buffer.
    EXPECT_EQ(read_file("ubnvpdc.dat"), config_record({"", "", "55SERIAL"}));
}

TEST_F(ConfigTest, ShortFileAlterKeepsTheRestOfTheBufferFromTheLastRead) {
    Bytes full = config_record(kStored);
    write_file("ubnvpdc.dat", full);
    run(XVPD_CONFIG_REQUEST, nullptr, 0);

    Bytes start(kRecord, 0);
    std::memcpy(start.data(), "V05", 3);
    // Twenty bytes reach only into the serial field (bytes 8 to 20), so byte 20 and all that
    // follows remain from the request above.
    write_file("ubnvpdc.dat", Bytes(start.begin(), start.begin() + 20));
    ConfigFields input = with(blank_input(), &ConfigFields::mt, "1234");
    XVPD_STRUCT &r = run(XVPD_CONFIG_ALTER, &input, 0);
    EXPECT_EQ(r.return_code, 0);

    Bytes expect = full;
    std::memcpy(expect.data(), start.data(), 20);
    // Five bytes take in the literal's NUL and so fill the whole machine type field.
    std::memcpy(expect.data() + 21, "1234", 5);
    // The alter writes the whole buffer, so the 20-byte file becomes a full record that includes
    // the bytes kept from the earlier read.
    EXPECT_EQ(read_file("ubnvpdc.dat"), expect);
    EXPECT_EQ(text_of(r.out_config.version), "V05");
    EXPECT_EQ(text_of(r.out_config.machine_type), "9117") << "from the earlier read";
}

TEST_F(ConfigTest, AlterFailuresAreHardFailures) {
    SKIP_WITHOUT_FAULT_INJECTION();
    struct Case {
        int32_t command;
        const char *fault;
        int32_t code;
        // True for the write failures: the old values are put in the output image before the write
        // is tried, whereas a failed read leaves the image untouched.
        bool reported;  // the output image holds the replaced values
    };
    const Case cases[] = {
        {XVPD_CONFIG_ALTER, "xdfc_read@ubnvpdc.dat:1", XVPD_RC_CONFIG_ALTER_READ, false},
        {XVPD_CONFIG_ALTER_NULL, "xdfc_read@ubnvpdc.dat:1", XVPD_RC_CONFIG_NULL_READ, false},
        {XVPD_CONFIG_ALTER, "xdfc_write@ubnvpdc.dat:1:1043", XVPD_RC_CONFIG_ALTER_WRITE, true},
        {XVPD_CONFIG_ALTER_NULL, "xdfc_write@ubnvpdc.dat:1:1043", XVPD_RC_CONFIG_NULL_WRITE, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Bytes stored = config_record(kStored);
        write_file("ubnvpdc.dat", stored);
        // Emptied for each case, so that exactly one log entry belongs to the command under test.
        write_file("microcode.log", {});
        clear_traces();
        xplat_faults_set(c.fault);
        ConfigFields input = with(blank_input(), &ConfigFields::sn, "NEWSERIAL");
        XVPD_STRUCT &r = run(c.command, &input, 8);
        // Ends the fault before the results are examined, so it cannot carry over into the next
        // case.
        xplat_faults_set(nullptr);
        EXPECT_EQ(r.return_code, c.code);
        EXPECT_EQ(read_file("ubnvpdc.dat"), stored);
        EXPECT_EQ(image(r.out_config), c.reported ? reported(stored, Report::Alter) : Bytes(75, 'x'));
        auto log = log_entries();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error_code(), c.code);
        // The write faults name 1043 as their return code and it must arrive in the log; the read
        // faults name none and fall back to the default.
        EXPECT_EQ(log[0].ret_code(), c.reported ? 1043 : XPLAT_FAULT_DEFAULT_RC);
    }
}

}  // namespace
