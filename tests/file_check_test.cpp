// Check of a VPD file before use.
#include <string>
#include <vector>

#include "call_setup.h"
#include "module_state.h"
#include "store_fixture.h"
#include "xplat_faults.h"

namespace {

// Joins n records end to end, each with its own index in the texts so that a lost or swapped
// record shows up in a byte comparison. Three records make the 387 bytes expected below, so one
// record is 129 bytes. With n = 0 the result is empty.
Bytes records(size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
        Bytes r = vpd_record({"U0-P" + std::to_string(i), "PN" + std::to_string(i)});
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Takes the bytes by value, so the caller's records stay as they were and the result is a separate
// copy with the tail added.
Bytes with_tail(Bytes b, std::initializer_list<uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
}

class FileCheckTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Keeps a pointer to the record that add_record returns by reference; the tests read the
        // reported code through it. The record has to exist before enter_command, which is given
        // it.
        record_ = &add_record(XVPD_SEARCH_LOC_DEFAULT);
        call_setup::enter_command(*record_, false);
    }
    // Checks a DEFAULT file of that name.
    int32_t check_default(const std::string &name) {
        // The flag stays set after the call, so a later plain file_check() in the same test still
        // looks at the DEFAULT name until the test sets it back to 0.
        xvpd::state().alter_default = 1;
        set_text(record_->default_file_name, name);
        return file_check();
    }
    XVPD_STRUCT *record_ = nullptr;
};

TEST_F(FileCheckTest, WholeRecordsPassWithOneSizeQuery) {
    write_file("ubnvpd.dat", records(3));
    EXPECT_EQ(file_check(), 0);
    // The whole trace list is compared, so a second size query or one extra message fails the
    // test, as does a change of order.
    EXPECT_EQ(traces(), (std::vector<std::string>{
                            "XVPD   F: file_check -- ubnvpd.dat",
                            "XVPD   F: xdfc_query_file_size RC = 0",
                            "XVPD   F: ubnvpd.dat file_size = 387",
                        }));
    EXPECT_EQ(record_->return_code, 0);
    EXPECT_EQ(read_file("ubnvpd.dat"), records(3));
}

TEST_F(FileCheckTest, TrailingEndOfFileMarkIsCutOff) {
    // Two records and the mark make 2 * 129 + 1 = 259 bytes, one more than whole records. With n =
    // 0 the file is the mark alone, 1 byte, and is cut down to nothing.
    for (size_t n : {size_t{2}, size_t{0}}) {
        SCOPED_TRACE(n);
        clear_traces();
        write_file("mine.dat", with_tail(records(n), {0x1A}));
        EXPECT_EQ(check_default("mine.dat"), 0);
        EXPECT_EQ(read_file("mine.dat"), records(n));
        EXPECT_TRUE(traced("XVPD   F: There are 1 extra bytes in the file"));
        EXPECT_TRUE(traced("XVPD   F: Extra byte (1a) was deleted."));
        EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 0);
        // Also holds for n = 0: a file that becomes empty only by the cut does not count as an
        // empty DEFAULT file.
        EXPECT_EQ(xvpd::state().empty_default, 0);
    }
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(FileCheckTest, EmptyOrAbsentDefaultFileIsAFileWithoutRecords) {
    write_file("empty.dat", {});
    for (const char *name : {"empty.dat", "absent.dat"}) {
        SCOPED_TRACE(name);
        // Cleared on each pass so that the second name has to set the flag itself.
        xvpd::state().empty_default = 0;
        EXPECT_EQ(check_default(name), 0);
        EXPECT_EQ(xvpd::state().empty_default, 1);
        EXPECT_TRUE(traced("XVPD   F: EMPTY DEFAULT file"));
    }
    // Checking an absent file must not create it.
    EXPECT_FALSE(exists("absent.dat"));
    EXPECT_TRUE(log_entries().empty());
}

// Files that fail the check: code, result, log report and what is left.
TEST_F(FileCheckTest, FilesThatFailTheCheck) {
    SKIP_WITHOUT_FAULT_INJECTION();
    struct Case {
        const char *name;
        Bytes contents;
        // Fault to inject during the check, or nullptr where the contents alone make it fail.
        const char *fault;
        int32_t return_code;
        // What file_check returns: 2 when memory runs out, 8 in the other cases. It differs from
        // return_code, which is the code left in the record and in the log.
        int32_t result;
        int32_t detail;  // logged with the code
        std::vector<std::string> texts;
    };
    // The length is right for a mark, 259 bytes, but the value is not. The byte is traced in hex
    // without a leading zero, hence "a" here and "1a" for the mark.
    const Bytes line_feed_tail = with_tail(records(2), {0x0A});
    const Bytes mark_tail = with_tail(records(2), {0x1A});
    // The first case has 129 + 2 = 131 bytes, and the 2 left over is also the logged detail. In
    // the texts, "(0)" means that the check failed before it had the byte, at the open or the
    // read; "(1a)" means that the byte was read and a later step failed.
    const std::vector<Case> cases = {
        {"two extra bytes", with_tail(records(1), {0x1A, 0x1A}), nullptr, 669, 8, 2,
         {"XVPD   F: There are 2 extra bytes in the file",
          "XVPD   F: ERROR -- More than 1 extra byte in mine.dat"}},
        {"extra byte not the mark", line_feed_tail, nullptr, 668, 8, 0,
         {"XVPD   F: mine.dat extra byte != 0x1A.  Extra byte = a",
          "XVPD   F: mine.dat is an INVALID file", "XVPD   F: ERROR deleting extra byte: (a)"}},
        {"no memory", mark_tail, "tavnmemdebug_malloc@file_check.cpp:1", 685, 2, 0,
         {"XVPD   F: Could not allocate memory for mine.dat in file_check()"}},
        {"open fails", mark_tail, "xdfc_search_file_open2@mine.dat:1", 668, 8, 1099,
         {"XVPD   F: Could not open:  mine.dat", "XVPD   F: ERROR deleting extra byte: (0)"}},
        {"read fails", mark_tail, "xdfc_read@mine.dat:1", 668, 8, 1099,
         {"XVPD   F: Could not read: mine.dat", "XVPD   F: ERROR deleting extra byte: (0)"}},
        {"write fails", mark_tail, "xdfc_write@mine.dat:1", 668, 8, 1099,
         {"XVPD   F: Could not write to: mine.dat", "XVPD   F: ERROR deleting extra byte: (1a)"}},
        {"cut fails", mark_tail, "xdfc_truncate_file@mine.dat:1", 668, 8, 1099,
         {"XVPD   F: Could not write to: mine.dat", "XVPD   F: ERROR deleting extra byte: (1a)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The log is removed so that the single entry expected below belongs to this case. The
        // error_code overload reports a failure in ec instead of throwing.
        fs::remove(path("microcode.log"), ec);
        clear_traces();
        // Several cases expect 668, so a code left by the case before would hide a missing one.
        record_->return_code = 0;
        write_file("mine.dat", c.contents);
        // Set after the file is written and cleared right after the check, so the fault can't
        // disturb the test's own file access.
        xplat_faults_set(c.fault);
        int32_t rc = check_default("mine.dat");
        xplat_faults_set(nullptr);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 8);  // the result of each of these codes
        EXPECT_EQ(record_->return_code, c.return_code);
        for (const auto &t : c.texts) {
            EXPECT_TRUE(traced(t)) << t;
        }
        auto log = log_entries();
        // Stops here on a wrong count, because log[0] must not be read from an empty list.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].error_code(), c.return_code);
        EXPECT_EQ(log[0].ret_code(), c.detail);
        // A failed check leaves the file byte for byte as it was, with its mark, even when the
        // write or the cut is what failed.
        EXPECT_EQ(read_file("mine.dat"), c.contents);
    }
}

// A DEFAULT file whose size cannot be had counts as absent; "ubnvpd.dat" fails.
TEST_F(FileCheckTest, FailedSizeQuery) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("ubnvpd.dat", records(1));
    // Both files hold one whole record, so only the size query can make the checks fail.
    write_file("mine.dat", records(1));
    // The fault stays on for both checks, and its 1043 is the ret_code expected in the log at the
    // end.
    xplat_faults_set("xdfc_query_file_size:*:1043");
    // Only ret_code 2 (no such file) makes a DEFAULT file empty: any other
    // failure of the query is a failure.
    EXPECT_EQ(check_default("mine.dat"), 8);
    EXPECT_EQ(xvpd::state().empty_default, 0);
    EXPECT_EQ(record_->return_code, XVPD_RC_CHECK_SIZE);
    EXPECT_TRUE(traced("XVPD   F: mine.dat file_size = 0"));
    fs::remove(path("microcode.log"));
    clear_traces();
    record_->return_code = 0;
    // check_default left this at 1; without the reset the second check would look at mine.dat
    // again.
    xvpd::state().alter_default = 0;
    EXPECT_EQ(file_check(), 8);
    EXPECT_EQ(record_->return_code, XVPD_RC_CHECK_SIZE);
    EXPECT_TRUE(traced("XVPD   F: xdfc_query_file_size RC = 1"));
    EXPECT_TRUE(traced("XVPD   F: ubnvpd.dat file_size = 0"));
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error_code(), XVPD_RC_CHECK_SIZE);
    EXPECT_EQ(log[0].ret_code(), 1043);
}

TEST_F(FileCheckTest, ReadStoppedAtEndOfFileIsNotTracedAsAReadFailure) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("mine.dat", with_tail(records(1), {0x1A}));
    // Same failing read as in the table above but with code 1032: the result is still 668 with
    // byte 0, and only the "Could not read" message is missing.
    xplat_faults_set("xdfc_read@mine.dat:1:1032");
    EXPECT_EQ(check_default("mine.dat"), 8);
    EXPECT_EQ(record_->return_code, 668);
    EXPECT_FALSE(traced("XVPD   F: Could not read: mine.dat"));
    EXPECT_TRUE(traced("XVPD   F: ERROR deleting extra byte: (0)"));
}

TEST_F(FileCheckTest, EmptyVpdFileIsReplacedByTheReserveCopy) {
    write_file("ubnvpd.dat", {});
    write_file("ubnvpdf.dat", records(2));
    // The check returns 8 although the copy is now in place, so the caller still learns that the
    // file was empty. An empty DEFAULT file, by contrast, passes.
    EXPECT_EQ(file_check(), 8);
    EXPECT_EQ(record_->return_code, XVPD_RC_RESERVE_COPY);
    EXPECT_EQ(read_file("ubnvpd.dat"), records(2));
    ASSERT_EQ(log_entries().size(), 1u);
    EXPECT_EQ(log_entries()[0].error_code(), XVPD_RC_RESERVE_COPY);

    // Without a reserve copy: the same outcome, nothing more reported.
    fs::remove(path("microcode.log"));
    fs::remove(path("ubnvpdf.dat"));
    // The first check filled this file from the copy, so it has to be emptied again.
    write_file("ubnvpd.dat", {});
    EXPECT_EQ(file_check(), 8);
    EXPECT_EQ(record_->return_code, XVPD_RC_RESERVE_COPY);
    EXPECT_EQ(read_file("ubnvpd.dat"), Bytes{});
    EXPECT_EQ(log_entries().size(), 1u);
}

// Twelve characters and the NUL fill the thirteen bytes: "abcdefgh.dat" is 8 + 4 = 12 and passes,
// "abcdefghi.dat" is 13 and does not.
TEST_F(FileCheckTest, DefaultFileNameMustEndWithinThirteenBytes) {
    write_file("abcdefgh.dat", records(1));
    // This file exists and is whole, so its refusal can only come from the length of its name.
    write_file("abcdefghi.dat", records(1));
    // Twelve characters are used whole.
    xvpd::state().xvpd_mgr_rc = 2;
    EXPECT_EQ(check_default("abcdefgh.dat"), 0);
    EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 2);  // a passing check leaves an earlier result
    EXPECT_TRUE(traced("XVPD   F: file_check -- abcdefgh.dat"));

    // Thirteen characters, and sixteen without any NUL, are refused.
    for (const char *name : {"abcdefghi.dat", "abcdefghijkl.dat"}) {
        SCOPED_TRACE(name);
        fs::remove(path("microcode.log"));
        record_->return_code = 0;
        // No file has the sixteen-character name. An absent DEFAULT file would pass with 0, so the
        // 8 shows that the length decides first.
        EXPECT_EQ(check_default(name), 8);
        EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 8);
        EXPECT_EQ(record_->return_code, XVPD_RC_DEFAULT_NAME_LENGTH);
        EXPECT_TRUE(traced(std::string("XVPD   F: DEFAULT file name longer than 12 "
                                       "characters: ") + name));
        ASSERT_EQ(log_entries().size(), 1u);
        EXPECT_EQ(log_entries()[0].error_code(), XVPD_RC_DEFAULT_NAME_LENGTH);
    }
    // A refused name leaves the file itself untouched.
    EXPECT_EQ(read_file("abcdefghi.dat"), records(1));
}

}  // namespace
