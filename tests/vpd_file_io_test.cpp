// Whole-file read and rewrite of VPD files.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "call_setup.h"
#include "module_state.h"
#include "store_fixture.h"
#include "tavnmemdebug.h"
#include "xdfc.h"
#include "xplat_faults.h"

namespace {

// Checks xvpd_read_file and xvpd_write_file by calling them directly. A read hands over the file
// as one block plus a count of 129-byte records. A rewrite goes through tempvpd.dat in a fixed
// order: write and close it, close the target, copy, re-open the target, delete tempvpd.dat. The
// tests set up the module state by hand, switch on one injected fault at a time and compare
// results, log entries, traces and file contents. The fixture closes the streams and frees the
// last block, so a test must keep to_close_ in step with what the rewrite has already closed.
constexpr int32_t kInjected = XPLAT_FAULT_DEFAULT_RC;

// Three records make 387 bytes against the 258 of two_new_records(), so old bytes left at the end
// of a rewritten target would show up in the comparison.
Bytes three_records() {
    return vpd_file({{"P1-C1", "11A1111"}, {"P1-C2", "22B2222"}, {"P1-C3", "33C3333"}});
}

Bytes two_new_records() { return vpd_file({{"U1-P1", "44D4444"}, {"U1-P2", "55E5555"}}); }

// Keeps the order and the duplicates of the log, so a comparison with {537, 580} also checks which
// report came first.
std::vector<uint16_t> codes_of(const std::vector<LogEntry> &entries) {
    std::vector<uint16_t> codes;
    for (const auto &e : entries) codes.push_back(e.error_code());
    return codes;
}

// Plays the caller of the two functions. It holds the record in which failures leave their
// return_code, the block and count that a read fills in, and the streams still to be closed. A
// stream may stay in to_close_ only while it is open, since closing a FILE twice is undefined.
class VpdFileIoTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        record_ = &add_record(XVPD_DELETE);
        // The read and the rewrite take no record as a parameter, so the record has to be made the
        // current command before either is called.
        call_setup::enter_command(*record_, false);
    }
    void TearDown() override {
        // Faults go off first; one left set by a test that ended early could otherwise strike the
        // closes below.
        xplat_faults_set(nullptr);
        for (FILE *s : to_close_) {
            int32_t rc = 0;
            xdfc_close_file(s, &rc);
        }
        if (block_ != nullptr) tavnmemdebug_free(block_, "test", 0);
        StoreTest::TearDown();
    }

    // Opens a file as the dispatcher does; the stream is closed at the end.
    FILE *open_file(const std::string &name) {
        FILE *s = nullptr;
        int32_t rc = 0;
        EXPECT_EQ(xdfc_search_file_open2(name.c_str(), "r+", &s, &rc), 0);
        to_close_.push_back(s);
        return s;
    }
    // Sets the stream and its open flag together, as the rewrite tests compare both. The stream
    // also lands in to_close_, so a test whose rewrite closes it has to take that entry out.
    void open_vpd_file() {
        xvpd::state().xvpd_stream = open_file("ubnvpd.dat");
        xvpd::state().vpd_file_open = 1;
    }
    // The block is handed out through block_, so a test that reads again after a success has to
    // free the old block and set block_ to null first.
    int32_t read(const std::string &name, FILE *stream) {
        return xvpd_read_file(&block_, &count_, stream, name.c_str());
    }
    Bytes block_bytes(size_t n) const { return Bytes(block_, block_ + n); }
    // A stream that the rewrite opened is closed at the end as well.
    void keep_for_close(FILE *s) {
        // Null is accepted because a rewrite that fails after giving up its stream leaves the
        // caller's variable null.
        if (s != nullptr) to_close_.push_back(s);
    }

    XVPD_STRUCT *record_ = nullptr;
    uint8_t *block_ = nullptr;
    // Starts at a value other than 0, so a test that expects 0 proves that the read wrote the
    // count.
    uint16_t count_ = 7;
    std::vector<FILE *> to_close_;
};

// ---- reading -----------------------------------------------------------------

TEST_F(VpdFileIoTest, ReadsWholeRecordsAndKeepsATrailingPartialOneInTheBlock) {
    struct Case { size_t records; size_t extra; };
    // The case {2, 128} gives 2 * 129 + 128 = 386 bytes, one short of a third record: the count is
    // 2, yet the block holds all 386 bytes.
    for (Case c : {Case{1, 0}, Case{3, 0}, Case{3, 1}, Case{2, 128}}) {
        SCOPED_TRACE(std::to_string(c.records) + " records + " + std::to_string(c.extra));
        Bytes file;
        for (size_t i = 0; i < c.records; ++i) {
            Bytes r = vpd_record({"LOC" + std::to_string(i), "PN"});
            file.insert(file.end(), r.begin(), r.end());
        }
        file.insert(file.end(), c.extra, 0x1A);
        write_file("ubnvpd.dat", file);
        clear_traces();
        FILE *s = open_file("ubnvpd.dat");
        ASSERT_EQ(read("ubnvpd.dat", s), 0);
        EXPECT_EQ(count_, c.records);
        EXPECT_EQ(block_bytes(file.size()), file);
        EXPECT_TRUE(traced("XVPD   F: ubnvpd.dat contains " + std::to_string(c.records) +
                           " records"));
        EXPECT_TRUE(traced("XVPD   F: Read: ubnvpd.dat contents OK"));
        EXPECT_EQ(record_->return_code, 0);
        tavnmemdebug_free(block_, "test", 0);
        block_ = nullptr;
    }
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(VpdFileIoTest, EmptyVpdFileReadsAsNothingOutsideADefaultCommand) {
    write_file("ubnvpd.dat", {});
    FILE *s = open_file("ubnvpd.dat");
    EXPECT_EQ(read("ubnvpd.dat", s), 0);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(block_, nullptr);
    EXPECT_EQ(xvpd::state().empty_default, 0);
    EXPECT_TRUE(traced("XVPD   F: Didn't read anything in xvpd_read_file"));
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(VpdFileIoTest, EmptyOrAbsentDefaultFileSetsEmptyDefault) {
    // This flag is what turns an empty file from "nothing read" into an empty DEFAULT file; the
    // command entered in SetUp stays the same.
    xvpd::state().alter_default = 1;
    write_file("empty.dat", {});
    FILE *s = open_file("empty.dat");
    EXPECT_EQ(read("empty.dat", s), 0);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(block_, nullptr);
    EXPECT_EQ(xvpd::state().empty_default, 1);
    EXPECT_TRUE(traced("XVPD   F: Empty DEFAULT file empty.dat"));

    xvpd::state().empty_default = 0;
    // The stream still belongs to empty.dat. Only the name has changed, and that is enough to make
    // the size query fail, because the query goes by name. For a DEFAULT command this failure is
    // neither logged nor put into the record.
    EXPECT_NE(read("absent.dat", s), 0);  // the size query's result
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(block_, nullptr);
    EXPECT_EQ(xvpd::state().empty_default, 1);
    EXPECT_TRUE(traced("XVPD   F: Empty DEFAULT file absent.dat"));
    EXPECT_EQ(record_->return_code, 0);
    EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 0);
    EXPECT_TRUE(log_entries().empty());
}

TEST_F(VpdFileIoTest, FailuresOfTheReadSetTheirCodeAndReport) {
    SKIP_WITHOUT_FAULT_INJECTION();
    struct Case {
        const char *fault;
        int32_t return_code;  // 0: unchanged
        // Whether the caller gets a block in spite of the failure. A read that fails after the
        // allocation leaves the block with the caller, with a count of 0.
        bool block;
        bool logged;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"xdfc_query_file_size@ubnvpd.dat:1", 576, false, true,
         {"XVPD   F: xdfc_query_file_size rc = 1", "XVPD   F: ubnvpd.dat file_size = 0"}},
        {"tavnmemdebug_malloc@vpd_file_io.cpp:1", 685, false, true,
         {"XVPD   F: Could not allocate memory for ubnvpd.dat in xvpd_read_file()"}},
        {"xdfc_read@ubnvpd.dat:1", 687, true, true,
         {"XVPD   F: Could not read: ubnvpd.dat", "XVPD   F: DFC return code = 1099"}},
        {"xdfc_read@ubnvpd.dat:1:1032", 0, true, false,
         {"XVPD   F: EOF reached in xvpd_read_file", "XVPD   F: rc = 1"}},
    };
    write_file("ubnvpd.dat", three_records());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // The end-of-file case expects both codes to be 0, so the 687 and the 8 left by the round
        // before it must be cleared.
        record_->return_code = 0;
        xvpd::state().xvpd_mgr_rc = 0;
        clear_traces();
        // The log grows over the rounds, so each round compares against the length it started
        // with.
        size_t logged_before = log_entries().size();
        FILE *s = open_file("ubnvpd.dat");
        xplat_faults_set(c.fault);
        int32_t rc = read("ubnvpd.dat", s);
        xplat_faults_set(nullptr);
        // Only the failed allocation returns 8. The other failures return 1, and so does the
        // end-of-file case, although it sets no code in the record.
        EXPECT_EQ(rc, c.return_code == 685 ? 8 : 1);
        EXPECT_EQ(count_, 0);
        EXPECT_EQ(block_ != nullptr, c.block);
        EXPECT_EQ(record_->return_code, c.return_code);
        EXPECT_EQ(xvpd::state().xvpd_mgr_rc, c.return_code == 0 ? 0 : 8);
        for (const auto &t : c.texts) EXPECT_TRUE(traced(t)) << t;
        EXPECT_TRUE(traced("XVPD   F: Didn't read anything in xvpd_read_file"));
        auto log = log_entries();
        ASSERT_EQ(log.size(), logged_before + (c.logged ? 1 : 0));
        if (c.logged) {
            EXPECT_EQ(log.back().error_code(), c.return_code);
            // A failed allocation has no DFC code to pass on, so its entry carries 0.
            EXPECT_EQ(log.back().ret_code(), c.return_code == 685 ? 0 : kInjected);
        }
        if (block_ != nullptr) tavnmemdebug_free(block_, "test", 0);
        block_ = nullptr;
    }
}

TEST_F(VpdFileIoTest, FileBeyondTheRecordCountIsRefusedUnread) {
    // 65535 records are the most a file can hold; one more is refused.
    Bytes file(size_t{65536} * 129, 0);
    // The file has 65536 * 129 = 8454144 bytes. Held in 16 bits its record count would wrap to 0
    // and look like an empty file, which is why the check must come before the count is narrowed.
    write_file("ubnvpd.dat", file);
    FILE *s = open_file("ubnvpd.dat");
    EXPECT_EQ(read("ubnvpd.dat", s), 8);
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(block_, nullptr);
    EXPECT_EQ(record_->return_code, XVPD_RC_TOO_MANY_RECORDS);
    EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 8);
    EXPECT_TRUE(traced("XVPD   F: ubnvpd.dat holds 65536 records, more than 65535: not read"));
    auto log = log_entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].error_code(), XVPD_RC_TOO_MANY_RECORDS);
    EXPECT_EQ(log[0].ret_code(), 65536);

    file.resize(size_t{65535} * 129);
    // The rest of the file is zero, so this one byte at the very end shows that the block was
    // filled up to its last position.
    file.back() = 0x0A;
    write_file("ubnvpd.dat", file);
    record_->return_code = 0;
    EXPECT_EQ(read("ubnvpd.dat", s), 0);
    EXPECT_EQ(count_, 65535);
    EXPECT_EQ(block_[file.size() - 1], 0x0A);
    EXPECT_EQ(record_->return_code, 0);
}

// ---- rewriting ---------------------------------------------------------------

TEST_F(VpdFileIoTest, RewriteReplacesTheVpdFileAndReopensItOnTheModuleStream) {
    write_file("ubnvpd.dat", three_records());
    open_vpd_file();
    to_close_.clear();  // the rewrite closes it
    Bytes image = two_new_records();
    // A copy of the module's stream pointer, as a caller holds it. The rewrite has to update both
    // the copy and the module state, or one of them would go on pointing to a closed stream.
    FILE *var = xvpd::state().xvpd_stream;
    EXPECT_EQ(xvpd_write_file(image.data(), "ubnvpd.dat", &var,
                              static_cast<int32_t>(image.size())),
              0);
    keep_for_close(var);
    EXPECT_NE(var, nullptr);
    EXPECT_EQ(xvpd::state().xvpd_stream, var);
    EXPECT_EQ(xvpd::state().vpd_file_open, 1);
    EXPECT_EQ(read_file("ubnvpd.dat"), image);
    EXPECT_FALSE(exists("tempvpd.dat"));
    EXPECT_EQ(record_->return_code, 0);
    EXPECT_TRUE(log_entries().empty());
    EXPECT_TRUE(traced("XVPD   D: Copy tempvpd.dat -->ubnvpd.dat"));
    EXPECT_TRUE(traced("XVPD   D: tempvpd.dat has been copied to ubnvpd.dat OK"));

    // The new stream reads the new contents.
    ASSERT_EQ(read("ubnvpd.dat", var), 0);
    EXPECT_EQ(block_bytes(image.size()), image);
}

TEST_F(VpdFileIoTest, RewriteOfADefaultFileLeavesTheModuleStreamAlone) {
    // The name test respects case: "UBNVPD.DAT" is a DEFAULT file.
    write_file("UBNVPD.DAT", three_records());
    // Both names exist side by side, which needs a file system that respects case. The check at
    // the end then shows that the rewrite did not reach the VPD file.
    write_file("ubnvpd.dat", three_records());
    open_vpd_file();
    FILE *module_stream = xvpd::state().xvpd_stream;
    FILE *var = open_file("UBNVPD.DAT");
    // Takes out the stream just opened, because the rewrite closes it. The module's stream stays
    // in the list, since this rewrite leaves it open.
    to_close_.pop_back();
    Bytes image = two_new_records();
    EXPECT_EQ(xvpd_write_file(image.data(), "UBNVPD.DAT", &var,
                              static_cast<int32_t>(image.size())),
              0);
    keep_for_close(var);
    EXPECT_EQ(xvpd::state().xvpd_stream, module_stream);
    EXPECT_EQ(xvpd::state().vpd_file_open, 1);
    EXPECT_EQ(read_file("UBNVPD.DAT"), image);
    EXPECT_EQ(read_file("ubnvpd.dat"), three_records());
}

TEST_F(VpdFileIoTest, RewriteOfNothingTouchesNothing) {
    write_file("ubnvpd.dat", three_records());
    open_vpd_file();
    FILE *var = xvpd::state().xvpd_stream;
    clear_traces();
    // A valid address, so the length of 0 alone decides that nothing is done.
    uint8_t byte = 0;
    EXPECT_EQ(xvpd_write_file(&byte, "ubnvpd.dat", &var, 0), 0);
    EXPECT_EQ(var, xvpd::state().xvpd_stream);
    EXPECT_EQ(xvpd::state().vpd_file_open, 1);
    EXPECT_FALSE(exists("tempvpd.dat"));
    EXPECT_EQ(traces().size(), 2u);
}

// Each failing step of the rewrite: result, codes logged, what the two files
// hold afterwards, and whether the caller's stream is still open.
TEST_F(VpdFileIoTest, EveryFailingStepOfTheRewrite) {
    SKIP_WITHOUT_FAULT_INJECTION();
    enum class Temp { Absent, Empty, NewContents };
    enum class Target { Old, New };
    struct Case {
        const char *name;
        const char *fault;
        int32_t result;
        // In order of logging. Where a step reports twice, as with {537, 580}, the record keeps
        // the last code.
        std::vector<uint16_t> logged;
        int32_t ret_code;  // logged with every report
        Temp temp;
        Target target;
        bool stream_open;  // the caller's variable holds a stream
        const char *trace;
    };
    // The cases follow the order of the steps. The target stays old up to and including the copy,
    // even when the copy breaks off while writing, and is new from the re-open on. The caller
    // keeps its old stream until the target's close is tried, then holds none until the re-open
    // succeeds.
    const std::vector<Case> cases = {
        {"open temp", "xdfc_search_file_open2@tempvpd.dat:1", 1, {537, 580}, kInjected,
         Temp::Absent, Target::Old, true, "XVPD   F: Could not open: tempvpd.dat"},
        {"write", "xdfc_write@tempvpd.dat:1", 1, {580}, kInjected, Temp::Empty, Target::Old,
         true, "XVPD   F: Could not write to: tempvpd.dat"},
        {"short write", "xdfc_write@tempvpd.dat:1:1044", 1, {580}, XDFC_RC_SHORT_WRITE,
         Temp::Empty, Target::Old, true, "XVPD   F: DFC return code = 1044"},
        {"close temp", "xdfc_close_file@tempvpd.dat:1", 1, {582}, kInjected, Temp::NewContents,
         Target::Old, true, "XVPD   F: Problem closing tempvpd.dat or ubnvpd.dat"},
        {"close target", "xdfc_close_file@ubnvpd.dat:1", 1, {582}, kInjected,
         Temp::NewContents, Target::Old, false,
         "XVPD   F: Problem closing tempvpd.dat or ubnvpd.dat"},
        {"copy", "xdfc_file_copy@ubnvpd.dat:1", 1, {632}, kInjected, Temp::NewContents,
         Target::Old, false, "XVPD   F: Could not copy tempvpd.dat to ubnvpd.dat"},
        {"copy half way", "xdfc_file_copy.write@ubnvpd.dat:1", 1, {632}, kInjected,
         Temp::NewContents, Target::Old, false,
         "XVPD   F: Could not copy tempvpd.dat to ubnvpd.dat"},
        {"re-open", "xdfc_search_file_open2@ubnvpd.dat:1", 1, {620}, kInjected,
         Temp::NewContents, Target::New, false, "XVPD   F: Could not re-open: ubnvpd.dat"},
        {"delete temp", "xdfc_delete_file@tempvpd.dat:1", 1, {631}, kInjected,
         Temp::NewContents, Target::New, true, "XVPD   F: ERROR deleting tempvpd.dat"},
    };
    const Bytes old_contents = three_records();
    const Bytes image = two_new_records();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Most failures leave tempvpd.dat behind, and the log would carry over as well; either
        // would spoil the checks of the next round.
        fs::remove(path("tempvpd.dat"), ec);
        fs::remove(path("microcode.log"), ec);
        write_file("ubnvpd.dat", old_contents);
        clear_traces();
        record_->return_code = 0;
        xvpd::state().xvpd_mgr_rc = 0;
        open_vpd_file();
        FILE *original = xvpd::state().xvpd_stream;
        FILE *var = xvpd::state().xvpd_stream;

        xplat_faults_set(c.fault);
        // The rewrite takes a pointer to writable bytes, so it gets a copy and image stays fit for
        // the comparisons below.
        Bytes work = image;
        int32_t rc = xvpd_write_file(work.data(), "ubnvpd.dat", &var,
                                     static_cast<int32_t>(work.size()));
        xplat_faults_set(nullptr);

        EXPECT_EQ(rc, c.result);
        int32_t last = c.logged.back();
        EXPECT_EQ(record_->return_code, last);
        EXPECT_EQ(xvpd::state().xvpd_mgr_rc, 8);
        EXPECT_TRUE(traced(c.trace)) << c.trace;
        auto log = log_entries();
        EXPECT_EQ(codes_of(log), c.logged);
        for (const auto &e : log) EXPECT_EQ(e.ret_code(), c.ret_code);

        EXPECT_EQ(read_file("ubnvpd.dat"), c.target == Target::Old ? old_contents : image);
        switch (c.temp) {
        case Temp::Absent: EXPECT_FALSE(exists("tempvpd.dat")); break;
        case Temp::Empty: EXPECT_EQ(read_file("tempvpd.dat"), Bytes{}); break;
        case Temp::NewContents: EXPECT_EQ(read_file("tempvpd.dat"), image); break;
        }
        EXPECT_EQ(var != nullptr, c.stream_open);
        EXPECT_EQ(xvpd::state().vpd_file_open, c.stream_open ? 1 : 0);
        // Still the old stream before the target was closed, the new one after.
        if (c.stream_open && c.target == Target::Old) {
            EXPECT_EQ(var, original);
        }
        if (c.stream_open) {
            EXPECT_EQ(xvpd::state().xvpd_stream, var);
        }
        // The rewrite closed the original stream unless it failed before, or
        // the injected failure of its close left it open.
        bool original_closed = var != original && std::string(c.name) != "close target";
        // For "copy" var is null and the original really closed, so its entry goes. For "close
        // target" var is null too, but the stream is still open and must stay listed.
        if (original_closed) {
            to_close_.erase(std::remove(to_close_.begin(), to_close_.end(), original),
                            to_close_.end());
        }
        // Should the re-opened stream get the same address as the original, neither step runs and
        // the entry already in the list serves for the new stream.
        if (var != original) keep_for_close(var);
    }
}

// A crash at any step leaves the target whole: old contents before the
// copy's rename, new contents after it.
TEST_F(VpdFileIoTest, CrashAtAnyStepLeavesTheTargetWhole) {
    SKIP_WITHOUT_FAULT_INJECTION();  // its child sets the fault
    struct Case { const char *fault; bool new_contents; };
    // The copy's rename is the dividing line: a crash at that step still leaves the old contents,
    // and a crash at the re-open right after it finds the new ones.
    const std::vector<Case> cases = {
        {"xdfc_write@tempvpd.dat:1:crash", false},
        {"xdfc_close_file@tempvpd.dat:1:crash", false},
        {"xdfc_close_file@ubnvpd.dat:1:crash", false},
        {"xdfc_file_copy.write@ubnvpd.dat:1:crash", false},
        {"xdfc_file_copy.rename@ubnvpd.dat:1:crash", false},
        {"xdfc_search_file_open2@ubnvpd.dat:1:crash", true},
        {"xdfc_delete_file@tempvpd.dat:1:crash", true},
    };
    const Bytes old_contents = three_records();
    const Bytes image = two_new_records();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // Needed in each round, since a crash after the rename leaves the new contents in place.
        write_file("ubnvpd.dat", old_contents);
        open_vpd_file();
        FILE *var = xvpd::state().xvpd_stream;
        // The block runs in a child process, so the fault and the closed streams do not affect
        // this process, while changes to the files do. Reaching _Exit(0) means that the fault did
        // not strike; the exit status then differs from SIGKILL and the test fails.
        EXPECT_EXIT(
            {
                xplat_faults_set(c.fault);
                Bytes work = image;
                xvpd_write_file(work.data(), "ubnvpd.dat", &var,
                                static_cast<int32_t>(work.size()));
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_EQ(read_file("ubnvpd.dat"), c.new_contents ? image : old_contents);
    }
}

}  // namespace
