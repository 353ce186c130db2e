// vpdctl in an operator's hands, run as the built binary: a store left
// without records takes a new one, scratch copies are private and never
// left behind, signals, questions and previews, honest codes and messages.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "vpdctl_fixture.h"
#include "xsem.h"
#include "xvpd_store.h"

namespace {

using nlohmann::json;

// A plain, case-sensitive substring search. The expected texts below therefore have to match the
// tool's wording exactly, including runs of spaces and line breaks where a test spells them out.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Adds to VpdctlTest a scratch directory that sits beside the store directory rather than inside
// it, so leftovers of the tool can be told apart from files of the store. The tool is not pointed
// there by default: a test passes tmpdir_env() with each call whose scratch use it wants to watch.
class VpdctlOperatorTest : public VpdctlTest {
protected:
    // The base SetUp() comes first because tmp() is built from dir(): a store directory "x" gives
    // a sibling "x-tmp".
    void SetUp() override {
        VpdctlTest::SetUp();
        fs::create_directories(tmp());
    }
    // TMPDIR of the tool: a directory of the test's own, to see what is left in it.
    fs::path tmp() const { return dir().parent_path() / (dir().filename().string() + "-tmp"); }
    // The store directory holds the sample store again, and nothing else.
    void fresh_sample_store() const {
        // Removing the whole directory also drops any side files that an earlier round of the same
        // test left, which copying over the old store would keep. The copy is flat: fs::copy_file
        // throws on a directory, so VPDCTL_SAMPLE must hold plain files and no subdirectories.
        fs::remove_all(dir());
        fs::create_directories(dir());
        for (const auto &entry : fs::directory_iterator(VPDCTL_SAMPLE))
            fs::copy_file(entry.path(), dir() / entry.path().filename());
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure instead of throwing, so the base
        // TearDown() below still runs when the scratch directory cannot be removed.
        std::error_code ec;
        fs::remove_all(tmp(), ec);
        VpdctlTest::TearDown();
    }
    std::string tmpdir_env() const { return "TMPDIR=" + tmp().string(); }
    // fs::is_empty throws when the directory does not exist, so a test that removes tmp() must
    // create it again before calling this.
    bool tmp_empty() const { return fs::is_empty(tmp()); }
};

// ---- a store whose every record was deleted --------------------------------

TEST_F(VpdctlOperatorTest, SetAddsTheFirstRecordOfAStoreWhoseRecordsWereAllDeleted) {
    ToolRun rm = vpdctl({"rm", "--all", "U", "--yes"});
    ASSERT_EQ(rm.exit_code, 0) << rm.err;
    EXPECT_TRUE(has(rm.err, "exit 5 until 'vpdctl set LOCATION ...' adds a first record")) << rm.err;
    ASSERT_FALSE(exists("ubnvpd.dat"));
    // A store of 0 records: a search finds nothing, as in a file without records.
    ToolRun list = vpdctl({"list"});
    EXPECT_EQ(list.exit_code, 1) << list.err;
    EXPECT_EQ(list.out, "XVPD_SEARCH_LOCATION: 1 (no record found)\ncall result: 2\n");

    json j = vpdctl_json({"set", "U0.1-P1-C1", "--pn", "12R3456", "--ccin", "28E5"}, 0, {tmpdir_env()});
    EXPECT_EQ(j["records"][0]["added"], true);
    EXPECT_EQ(j["records"][0]["after"]["location"], "U0.1-P1-C1");
    EXPECT_EQ(j["records"][0]["after"]["machine_type"], "9117") << "taken from the configuration";
    Bytes file = read_file("ubnvpd.dat");
    ASSERT_EQ(file.size(), 129u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 10), "U0.1-P1-C1");
    EXPECT_EQ(file[127], '\r');
    EXPECT_EQ(file[128], '\n');
    EXPECT_TRUE(tmp_empty()) << "the scratch directory is gone";
    EXPECT_FALSE(exists("ubnvpdi.dat"));
    EXPECT_EQ(vpdctl_json({"list"})["records"][0]["records"].size(), 1u);

    // Table form: the record is told as added.
    fs::remove(path("ubnvpd.dat"));
    ToolRun text = vpdctl({"set", "U0.1-P1-C2", "--pn", "12R3456"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_TRUE(has(text.out, "XVPD_ALTER: 0 (success)\n  added:\n")) << text.out;
    EXPECT_TRUE(has(text.err, "held no ubnvpd.dat: made anew with the record added")) << text.err;
}

// Two leftovers of a rebuild each block the first record by themselves. With both files present
// the message names ubnvpdj.dat; once that one is removed, tempvpd.dat alone still leads to exit
// 3. In both states ubnvpd.dat must stay absent, because creating it would hide that a repair is
// still due.
TEST_F(VpdctlOperatorTest, NoFirstRecordWhileARepairIsDue) {
    ASSERT_EQ(vpdctl({"rm", "--all", "U", "--yes"}).exit_code, 0);
    std::string intent = "UBNVPDJ 1 ubnvpd.dat tempvpd.dat 129\n";
    write_file("ubnvpdj.dat", Bytes(intent.begin(), intent.end()));
    write_file("tempvpd.dat", vpd_file({{"A1", "11R1111"}}));
    for (const char *form : {"--json", "-q"}) {
        ToolRun run = vpdctl({form, "set", "U0.1-P1-C1", "--pn", "12R3456"}, {tmpdir_env()});
        EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
        EXPECT_TRUE(has(run.err, "ubnvpdj.dat of a rebuild that did not finish")) << run.err;
        EXPECT_TRUE(has(run.err, "repair' first; nothing was added")) << run.err;
        EXPECT_FALSE(exists("ubnvpd.dat"));
    }
    fs::remove(path("ubnvpdj.dat"));
    ToolRun temp = vpdctl({"set", "U0.1-P1-C1", "--pn", "12R3456"});
    EXPECT_EQ(temp.exit_code, 3);
    EXPECT_TRUE(has(temp.err, "tempvpd.dat of a rebuild")) << temp.err;
    EXPECT_FALSE(exists("ubnvpd.dat"));
    EXPECT_TRUE(tmp_empty());
}

// ---- honest codes ------------------------------------------------------------

TEST_F(VpdctlOperatorTest, NoStoreIsExitFiveForEveryCommand) {
    fs::path missing = dir() / "nowhere";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"check"}, {"list"}, {"export"}, {"backup", (tmp() / "b").string()}, {"show", "U0.1-P1"}, {"config"},
             {"dump", (missing / "ubnvpd.dat").string()}, {"log"}, {"repair"}}) {
        // export has no table form: its second form is CSV.
        for (const char *form : {"--json", args[0] == "export" ? "--format=csv" : "--format=table"}) {
            std::vector<std::string> full = {"--dir", missing.string(), form};
            full.insert(full.end(), args.begin(), args.end());
            ToolRun run = run_tool(VPDCTL_PATH, full, {"XLOG_FILE="});  // the log is the store's own
            EXPECT_EQ(run.exit_code, 5) << args[0] << run.out << run.err;
            EXPECT_TRUE(has(run.err, missing.string() + " does not exist") || has(run.err, missing.string() + " holds no ubnvpd.dat"))
                << run.err;
        }
    }
    // Without ubnvpd.dat and the configuration: no store (with the
    // configuration it is a store whose records were all deleted).
    fs::remove(path("ubnvpd.dat"));
    fs::remove(path("ubnvpdc.dat"));
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"check"}, {"list"}, {"export"}}) {
        ToolRun run = vpdctl(args);
        EXPECT_EQ(run.exit_code, 5) << args[0] << run.out << run.err;
        EXPECT_TRUE(has(run.err, dir().string() + " holds no ubnvpd.dat")) << run.err;
    }
}

// A wrong option must end with exit 2 before anything reaches standard output, so a script reading
// the output cannot take part of an answer for a whole one. The list mixes fields the command does
// not show, fields given to commands that take none, and output forms that clash or do not fit the
// command. Each entry has at least three words, which the failure text relies on.
TEST_F(VpdctlOperatorTest, UnknownFieldsAndClashingFormsAreRefused) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--field", "nosuch", "list"}, {"--field", "nosuch", "show", "U0.1-P1"}, {"--field", "ccin", "config"},
             {"--field", "serial_number", "profile"}, {"--field", "ccin", "check"}, {"--field", "ccin", "rm", "X", "--yes"},
             {"--json", "--format", "csv", "list"}, {"--format", "ndjson", "--json", "show", "U0.1-P1"},
             {"--format", "csv", "config"}, {"--format", "csv", "profile"}, {"--format", "csv", "check"},
             {"--format", "ndjson", "check"}, {"--format", "csv", "rm", "X", "--yes"}}) {
        ToolRun run = vpdctl(args);
        EXPECT_EQ(run.exit_code, 2) << args[1] << " " << args[2] << run.out << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_TRUE(has(vpdctl({"--field", "nosuch", "list"}).err, "'nosuch' is no field that 'list' shows"));
    EXPECT_TRUE(has(vpdctl({"--json", "--format", "csv", "list"}).err, "--json: clashes with --format csv"));
    // The accepted counterparts: a known field prints its bare value and a line feed, with no
    // heading or table. The last check shows that --json clashes only with a different form, since
    // it goes together with --format json.
    EXPECT_EQ(vpdctl({"--field", "serial_number", "config"}).out, "10ABCDE\n");
    EXPECT_EQ(vpdctl({"--field", "ccin", "show", "U0.1-P1"}).out, "28D7\n");
    EXPECT_EQ(vpdctl({"--json", "--format", "json", "show", "U0.1-P1"}).exit_code, 0);
}

// (export still writes the export: its output is its data.)
TEST_F(VpdctlOperatorTest, QuietPrintsNothingButErrorsForEveryCommand) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"check"}, {"list"}, {"config"}, {"dump", "ubnvpd.dat"},
             {"backup", (tmp() / "b").string()}, {"set", "U0.1-P1-C9", "--pn", "11X1111"}}) {
        std::vector<std::string> quiet = args;
        quiet.insert(quiet.begin(), "-q");
        ToolRun run = vpdctl(quiet);
        EXPECT_EQ(run.exit_code, 0) << args[0] << run.err;
        EXPECT_EQ(run.out, "") << args[0];
    }
    ToolRun failed = vpdctl({"-q", "check", "nosuch.dat"});
    EXPECT_EQ(failed.exit_code, 3);
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(has(failed.err, "a file cannot be read")) << failed.err;
}

TEST_F(VpdctlOperatorTest, AFailedSearchBeforeAChangeIsToldWithTheLibrarysCode) {
    Bytes sample = read_file("ubnvpd.dat");
    Bytes partial = sample;
    // Two bytes are appended because the message under test speaks of more than one byte beyond
    // the last record; a single extra byte would not be that case.
    partial.insert(partial.end(), {'x', 'y'});
    Bytes too_many;
    too_many.reserve(65536 * 129);
    // The sample holds 4 records, so 65536 / 4 = 16384 copies give 65536 records of 129 bytes,
    // exactly the size reserved above and one record more than the 65535 used as the largest store
    // elsewhere in these tests.
    for (int i = 0; i < 65536 / 4; ++i) too_many.insert(too_many.end(), sample.begin(), sample.end());
    struct Case {
        const Bytes *file;
        int code;
        const char *meaning;
    };
    for (const Case &c : {Case{&partial, 669, "more than one byte beyond its last record"},
                          Case{&too_many, 690, ""}}) {
        write_file("ubnvpd.dat", *c.file);
        // Both commands carry --yes, so no question for confirmation can stop them before the
        // search of the store fails. The failure then has to be told with the library's own code,
        // in the message as well as under "failure" in the JSON form.
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"rm", "U0.1-P1-C1", "--yes"}, {"mv", "U0.1-P1", "U0.2-P1", "--yes", "--force"}}) {
            ToolRun run = vpdctl(args, {"XTR_FILE="});
            EXPECT_EQ(run.exit_code, 3) << args[0];
            EXPECT_TRUE(has(run.err, "the call failed before the command ran: " + std::to_string(c.code) + " (")) << run.err;
            EXPECT_TRUE(has(run.err, c.meaning)) << run.err;
            EXPECT_TRUE(has(run.err, "repair' shows what to do")) << run.err;
            std::vector<std::string> json_args = args;
            json_args.insert(json_args.begin(), "--json");
            ToolRun js = vpdctl(json_args, {"XTR_FILE="});
            json j = json::parse(js.out);
            EXPECT_EQ(j["failure"]["return_code"], c.code) << js.out;
            EXPECT_EQ(j["exit_code"], 3);
        }
        // Compared after both commands have run in both forms, so a partial write by any of the
        // four calls would show here.
        EXPECT_EQ(read_file("ubnvpd.dat"), *c.file) << "nothing changed";
    }
}

// Each `set` uses a location that is not stored yet (C9, C8, C7), so it adds a record instead of
// altering one. With --serial alone the configuration's number 10ABCDE replaces the given 99QQQ
// and the tool says so. With --mt and --model given too, no such note may appear.
TEST_F(VpdctlOperatorTest, ASerialNumberTheAddReplacesIsTold) {
    json j = vpdctl_json({"set", "U0.1-P1-C9", "--pn", "11X1111", "--serial", "99QQQ"});
    EXPECT_EQ(j["records"][0]["after"]["serial_number"], "10ABCDE") << "the library takes the configuration's";
    EXPECT_EQ(j["records"][0]["serial_replaced"], true);
    ToolRun text = vpdctl({"set", "U0.1-P1-C8", "--pn", "11X1111", "--serial", "99QQQ"});
    EXPECT_TRUE(has(text.err, "added with the configuration's serial number 10ABCDE, not 99QQQ")) << text.err;
    EXPECT_TRUE(has(text.err, "give --mt and --model with --serial")) << text.err;
    ToolRun whole = vpdctl({"set", "U0.1-P1-C7", "--pn", "11X1111", "--serial", "99QQQ", "--mt", "9119", "--model", "595"});
    EXPECT_EQ(whole.exit_code, 0);
    EXPECT_FALSE(has(whole.err, "serial number")) << whole.err;
}

// ---- a chain of many show lines ---------------------------------------------

// A chain's memory stays near one lookup's whatever its length: the show
// lines share one search of the stored locations.
TEST_F(VpdctlOperatorTest, RunOfManyShowLinesKeepsMemoryNearOneLookup) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own memory hides the tool's";
#endif
    // The fullest store is used so that a search held once per show line would dominate the memory
    // figure. Its locations run upward from U100000-P1, which the commands below rely on.
    write_file("ubnvpd.dat", numbered_records(65535));
    // The yardstick: the peak memory of a single lookup on this same store.
    ToolRun single = vpdctl({"show", "U100000-P1"}, {"XTR_FILE="});
    ASSERT_EQ(single.exit_code, 0) << single.err;
    // For each chain length this keeps the higher peak of the JSON run and the table run, so the
    // bounds at the end hold for both forms.
    long peak[2] = {0, 0};
    const int lines[2] = {300, 2000};
    for (int k = 0; k < 2; ++k) {
        std::ofstream cmds(tmp() / "cmds.txt");
        for (int i = 0; i < lines[k]; ++i) cmds << "show u" << 100000 + (i * 7919) % 65535 << "-p1\n";
        // Closing flushes the buffered lines to disk. Without it the tool, a separate process,
        // could read a shortened command file.
        cmds.close();
        for (const char *form : {"--json", "--format=table"}) {
            ToolRun run = vpdctl({form, "run", (tmp() / "cmds.txt").string()}, {"XTR_FILE="});
            ASSERT_EQ(run.exit_code, 0) << run.err;
            EXPECT_TRUE(has(run.out, "U100000-P1")) << "shown as stored";
            // The third character tells the two forms apart: 'j' in --json, 'f' in --format=table.
            if (form[2] == 'j') {
                json j = json::parse(run.out);
                EXPECT_EQ(j["records"].size(), static_cast<std::size_t>(lines[k]));
                EXPECT_EQ(j["records"][1]["record"]["location"], "U107919-P1");
            }
            peak[k] = std::max(peak[k], run.max_rss_kb);
        }
        std::cout << "[ peak RSS ] run of " << lines[k] << " show lines on 65535 records: " << peak[k]
                  << " KiB (one show: " << single.max_rss_kb << " KiB)\n";
    }
    // The figures are in KiB, so the margins are 24 MiB over a single lookup and 16 MiB between
    // the chains. The second check is the one that catches growth with length: 2000 lines are more
    // than six times 300, yet may cost just 16 MiB more.
    EXPECT_LT(peak[0], single.max_rss_kb + 24 * 1024) << "near one lookup's";
    EXPECT_LT(peak[1], peak[0] + 16 * 1024) << "whatever the chain's length";
}

// The show lines of a run share one search of the locations, so a change in between must make that
// search out of date. Entry 1 of the output belongs to the mv; entry 2 must find the record under
// its new location, and entry 3 shows that a record the move did not touch is still found.
TEST_F(VpdctlOperatorTest, AShowAfterAChangeInTheSameRunSeesTheChange) {
    std::ofstream(tmp() / "cmds.txt") << "show u0.1-p1-c1\nmv U0.1-P1-C1 U0.1-P1-C7\nshow u0.1-p1-c7\nshow u0.1-p1-m1\n";
    json j = vpdctl_json({"run", (tmp() / "cmds.txt").string(), "--yes"});
    ASSERT_EQ(j["records"].size(), 4u) << j.dump(2);
    EXPECT_EQ(j["records"][0]["record"]["location"], "U0.1-P1-C1");
    EXPECT_EQ(j["records"][2]["record"]["location"], "U0.1-P1-C7") << "the stored location after the move";
    EXPECT_EQ(j["records"][3]["record"]["location"], "U0.1-P1-M1");
}

// ---- scratch copies -------------------------------------------------------

TEST_F(VpdctlOperatorTest, AStoreIsCopiedOnlyForAPreviewAndTheCopyIsPrivate) {
    // The killed run further down needs the fault hook, so without it the whole test is skipped,
    // including the steps that would work.
    SKIP_WITHOUT_FAULT_INJECTION();
    // No preview needed: no copy, whatever TMPDIR is.
    for (const char *form : {"--json", "--format=table"}) {
        ToolRun rm = vpdctl({form, "rm", "U0.1-P1-C1", "--yes"}, {"TMPDIR=/nonexistent"});
        // The order of the two forms decides the codes. The JSON round comes first, finds
        // U0.1-P1-C1 and deletes it, giving 0; the table round then matches nothing, giving 1.
        // Neither is a complaint about TMPDIR.
        EXPECT_EQ(rm.exit_code, form[2] == 'j' ? 0 : 1) << rm.out << rm.err;
    }
    ToolRun mv = vpdctl({"mv", "U0.1-P1-M", "U0.1-P1-N", "--force", "--yes"}, {"TMPDIR=/nonexistent"});
    EXPECT_EQ(mv.exit_code, 0) << mv.err;
    ToolRun stamp = vpdctl({"stamp", "--yes"}, {"TMPDIR=/nonexistent"});
    EXPECT_EQ(stamp.exit_code, 0) << stamp.err;

    // A preview is shown (--dry-run): the message names TMPDIR and the
    // system's cause, and nothing changes.
    Bytes vpd = read_file("ubnvpd.dat");
    // --dry-run works on a copy of the store, so here an unusable TMPDIR does matter, and the
    // command stops with exit 3 instead of trying the change on the real files.
    ToolRun refused = vpdctl({"rm", "U0.1-P1-C2", "--dry-run"}, {"TMPDIR=/nonexistent"});
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_TRUE(has(refused.err, "cannot make a scratch directory in /nonexistent (TMPDIR): No such file or directory"))
        << refused.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);

    // A copy left by a kill (which no tool can clean up after) shows what the
    // copy is like: a directory and files for their owner only.
    ToolRun killed = vpdctl({"rm", "U0.1-P1-C2", "--dry-run"},
                            {tmpdir_env(), "XPLAT_FAULTS=xdfc_query_file_size@ubnvpd.dat:1:crash"});
    EXPECT_EQ(killed.signal, 9) << killed.err;
    int dirs = 0;
    for (const auto &entry : fs::directory_iterator(tmp())) {
        ++dirs;
        // Masking with perms::all leaves just the nine read, write and execute bits, so a
        // set-group-ID bit inherited from the parent directory does not disturb the comparison.
        // The directory must be 0700 and the files in it 0600.
        EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_all) << entry.path();
        for (const auto &file : fs::directory_iterator(entry.path())) {
            EXPECT_EQ(file.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
                << file.path();
        }
    }
    // This count also keeps the loop honest: had the killed run left nothing, the permission
    // checks above would have passed without looking at anything.
    EXPECT_EQ(dirs, 1);
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
    // The killed run's copy has to go before the last step, or tmp_empty() would fail because of
    // it and not because of the delete being tested.
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    EXPECT_EQ(vpdctl({"rm", "U0.1-P1-C2"}, {tmpdir_env()}).exit_code, 0);
    EXPECT_TRUE(tmp_empty());
}

// A delete that shows no preview tells from the store itself whether it
// would leave ubnvpd.dat without records: it needs no TMPDIR at all, and
// the last record still needs --yes.
TEST_F(VpdctlOperatorTest, ADeleteWithoutAPreviewMakesNoCopy) {
    fs::path file = tmp() / "a-file";
    std::ofstream(file) << "x";
    // Two ways for TMPDIR to be unusable: a path that is not there, and a path that is a regular
    // file. The deletes below alternate between them.
    const std::string unusable[] = {"TMPDIR=/nonexistent", "TMPDIR=" + file.string()};
    for (int records : {3, 65535}) {
        const Bytes store = numbered_records(records);
        write_file("ubnvpd.dat", store);
        // Two deletes in both rounds, i = 0 and i = 1. The store of 3 is left with one record, the
        // store of 65535 with 65533. The file must shrink by one record size each time.
        for (int i = 0; i + 1 < std::min(records, 3); ++i) {
            ToolRun rm = vpdctl({"rm", "u" + std::to_string(100000 + i) + "-p1"}, {unusable[i % 2]});
            EXPECT_EQ(rm.exit_code, 0) << records << rm.out << rm.err;
            EXPECT_TRUE(has(rm.out, "matched 1 record, deleted 1")) << rm.out;
            EXPECT_EQ(read_file("ubnvpd.dat").size(), store.size() - (i + 1) * sizeof(XVPD_VPD_RECORD));
        }
        if (records != 3) continue;
        // The CCIN is read from the first record, which has been deleted by now, and is used to
        // match the surviving third one, so this relies on numbered_records giving both the same
        // value. strnlen is needed because a value that fills the field has no terminating zero.
        XVPD_VPD_RECORD head{};
        std::memcpy(&head, store.data(), sizeof head);
        const std::string ccin(head.ccin, strnlen(head.ccin, sizeof head.ccin));
        ASSERT_FALSE(ccin.empty());
        Bytes last = read_file("ubnvpd.dat");
        // Fixes the starting point: exactly one record is left, so each of the three deletes below
        // would empty the store.
        ASSERT_EQ(last.size(), sizeof(XVPD_VPD_RECORD));
        // By exact location, by pattern and by CCIN: the demand for --yes depends on what the
        // delete would leave, not on how the record was named. Each refusal leaves the file as it
        // was, so the next form meets the same single record.
        for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
                 {"rm", "U100002-P1"}, {"rm", "--all", "-P1"}, {"rm", "--ccin", ccin}}) {
            ToolRun refused = vpdctl(args, {unusable[0]});
            EXPECT_EQ(refused.exit_code, 2) << args[1] << refused.err;
            EXPECT_TRUE(has(refused.err, "nothing was deleted: give --yes to delete every record")) << refused.err;
            EXPECT_EQ(read_file("ubnvpd.dat"), last) << "nothing deleted";
        }
        EXPECT_EQ(vpdctl({"rm", "U100002-P1", "--yes"}, {unusable[1]}).exit_code, 0);
        EXPECT_FALSE(fs::exists(dir() / "ubnvpd.dat"));
    }
    // The tool must not have replaced the file standing at TMPDIR by a directory of its own.
    EXPECT_TRUE(fs::is_regular_file(file));
}

// A record of `file` (numbered_records) at another location, or marked
// deleted.
void put_record(Bytes &file, std::size_t index, const std::string &location, bool deleted = false) {
    XVPD_VPD_RECORD record;
    std::memcpy(&record, file.data(), sizeof record);
    std::memset(record.fru_loc, 0, sizeof record.fru_loc);
    std::memcpy(record.fru_loc, location.data(), location.size());
    if (deleted) {
        // The part number is cleared before the mark goes in, so no tail of the old number follows
        // it. The subtracted 1 leaves out the terminating zero of the XVPD_DELETED_MARK literal.
        std::memset(record.part_number, 0, sizeof record.part_number);
        std::memcpy(record.part_number, XVPD_DELETED_MARK, sizeof XVPD_DELETED_MARK - 1);
    }
    std::memcpy(file.data() + index * sizeof record, &record, sizeof record);
}

// A move that shows no preview counts the records it renames and looks for
// a duplicate location it would make in the store itself: it needs no
// TMPDIR at all, and refuses as it always did.
TEST_F(VpdctlOperatorTest, AMoveWithoutAPreviewMakesNoCopy) {
    fs::path file = tmp() / "a-file";
    std::ofstream(file) << "x";
    // The five records start as U100000-P1 to U100004-P1, and slots 3 and 4 are then overwritten
    // with a lower-case location and a deleted record. That leaves slots 0 to 2 for the pattern
    // "P1" to match.
    Bytes store = numbered_records(5);
    put_record(store, 3, "u100009-p9");             // stored in lower case
    put_record(store, 4, "U100008-P8", true);       // marked deleted
    const std::string renames_two = "this move renames 2 records, and standard input is no terminal to ask on: "
                                    "give --yes to do it";
    const std::string duplicate = "the move would give a location that is stored already (a duplicate location); "
                                  "nothing was moved: give --force to move anyway";
    // The steps build on each other, each starting from the locations the previous one left. The
    // first move takes slot 0 to P7, so "P1" then matches slots 1 and 2, hence "renames 2
    // records". --force lifts the objection to duplicates but not the question, and --yes answers
    // the question but does not allow a duplicate; a refused step repeats the locations of the
    // step before it.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string told;                    // on standard error (refused) or output (done)
        std::vector<std::string> locations;  // of the five records afterwards
    } steps[] = {
        {{"mv", "U100000-P1", "U100000-P7"}, 0, "U100000-P1 -> U100000-P7",
         {"U100000-P7", "U100001-P1", "U100002-P1", "u100009-p9", "U100008-P8"}},
        {{"mv", "P1", "P2"}, 2, renames_two,
         {"U100000-P7", "U100001-P1", "U100002-P1", "u100009-p9", "U100008-P8"}},
        {{"mv", "P1", "P2", "--force"}, 2, renames_two,
         {"U100000-P7", "U100001-P1", "U100002-P1", "u100009-p9", "U100008-P8"}},
        {{"mv", "P1", "P2", "--yes"}, 0, "U100002-P1 -> U100002-P2",
         {"U100000-P7", "U100001-P2", "U100002-P2", "u100009-p9", "U100008-P8"}},
        {{"mv", "U100001-P2", "U100000-P7"}, 2, duplicate,
         {"U100000-P7", "U100001-P2", "U100002-P2", "u100009-p9", "U100008-P8"}},
        {{"mv", "U100001-P2", "U100009-P9", "--yes"}, 2, duplicate,  // case ignored
         {"U100000-P7", "U100001-P2", "U100002-P2", "u100009-p9", "U100008-P8"}},
        {{"mv", "U100001-P2", "U100008-P8"}, 0, "U100001-P2 -> U100008-P8",  // a deleted record is no duplicate
         {"U100000-P7", "U100008-P8", "U100002-P2", "u100009-p9", "U100008-P8"}},
        {{"mv", "U100002-P2", "U100000-P7", "--force"}, 0, "U100002-P2 -> U100000-P7",
         {"U100000-P7", "U100008-P8", "U100000-P7", "u100009-p9", "U100008-P8"}},
    };
    for (const std::string &unusable : {std::string("TMPDIR=/nonexistent"), "TMPDIR=" + file.string()}) {
        // Written anew for each TMPDIR value, since the steps expect the starting locations and
        // the previous round has moved them.
        write_file("ubnvpd.dat", store);
        for (const auto &step : steps) {
            SCOPED_TRACE(unusable + ": " + step.args[1] + " " + step.args[2] + " " +
                         (step.args.size() > 3 ? step.args[3] : ""));
            ToolRun run = vpdctl(step.args, {unusable});
            EXPECT_EQ(run.exit_code, step.exit_code) << run.out << run.err;
            EXPECT_TRUE(has(step.exit_code == 0 ? run.out : run.err, step.told)) << run.out << run.err;
            // Even a run that succeeds must not mention TMPDIR, which would show that a copy had
            // been tried and given up.
            EXPECT_FALSE(has(run.err, "TMPDIR")) << run.err;
            Bytes now = read_file("ubnvpd.dat");
            // A move renames records in place, so the file keeps its length. ASSERT stops here if
            // it does not, because reading whole records off a file of another length would be
            // misleading.
            ASSERT_EQ(now.size(), store.size());
            std::vector<std::string> locations;
            for (std::size_t at = 0; at < now.size(); at += sizeof(XVPD_VPD_RECORD))
                locations.push_back(text_of(reinterpret_cast<const XVPD_VPD_RECORD *>(now.data() + at)->fru_loc));
            EXPECT_EQ(locations, step.locations);
        }
    }
    EXPECT_TRUE(fs::is_regular_file(file));
    // Removed so that the tmp_empty() check further down looks at the tool's leftovers alone.
    fs::remove(file);

    // A DEFAULT file is judged from itself.
    const Bytes three = numbered_records(3);
    write_file("dflt.dat", three);
    // The pattern matches all three records of dflt.dat, while ubnvpd.dat still holds the result
    // of the steps above. The count of 3 therefore shows that the named file was examined and not
    // the store's main file.
    ToolRun many = vpdctl({"mv", "P1", "P2", "--default", "dflt.dat"}, {"TMPDIR=/nonexistent"});
    EXPECT_EQ(many.exit_code, 2) << many.err;
    EXPECT_TRUE(has(many.err, "this move renames 3 records")) << many.err;
    ToolRun twice = vpdctl({"mv", "U100000-P1", "U100001-P1", "--default", "dflt.dat"}, {"TMPDIR=/nonexistent"});
    EXPECT_EQ(twice.exit_code, 2) << twice.err;
    EXPECT_TRUE(has(twice.err, duplicate)) << twice.err;
    EXPECT_EQ(read_file("dflt.dat"), three);
    EXPECT_EQ(vpdctl({"mv", "P1", "P2", "--default", "dflt.dat", "--yes"}, {"TMPDIR=/nonexistent"}).exit_code, 0);
    EXPECT_EQ(text_of(reinterpret_cast<const XVPD_VPD_RECORD *>(read_file("dflt.dat").data())->fru_loc), "U100000-P2");

    // An empty ubnvpd.dat, which the call replaces by its reserve copy before
    // the move, is judged on a copy, where the call does so.
    write_file("ubnvpd.dat", {});
    write_file("ubnvpdf.dat", three);
    ToolRun from_reserve = vpdctl({"mv", "P1", "P2"}, {tmpdir_env()});
    EXPECT_EQ(from_reserve.exit_code, 2) << from_reserve.out << from_reserve.err;
    EXPECT_TRUE(has(from_reserve.err, "this move renames 3 records")) << from_reserve.err;
    EXPECT_TRUE(read_file("ubnvpd.dat").empty());
    EXPECT_TRUE(tmp_empty()) << "the copy is gone";

    // The largest store: judged in about the time of the move itself, in
    // memory of the order of the file, and with no copy.
    write_file("ubnvpd.dat", numbered_records(65535));
    // Measures wall time around the whole process, start-up included, and hands it back through
    // `seconds`. The times are printed for a reader and not asserted, as they depend on the
    // machine.
    auto timed = [this](const std::vector<std::string> &args, double &seconds) {
        auto start = std::chrono::steady_clock::now();
        ToolRun run = vpdctl(args, {"TMPDIR=/nonexistent"});
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return run;
    };
    double judged_s = 0, direct_s = 0;
    ToolRun judged = timed({"mv", "U100000-P1", "U100000-P7"}, judged_s);
    EXPECT_EQ(judged.exit_code, 0) << judged.err;
    // The comparison run: --yes and --force answer beforehand what the judged move has to find
    // out, so the difference between the two runs is the cost of judging. It uses another record
    // because the first has moved already.
    ToolRun direct = timed({"mv", "U100001-P1", "U100001-P7", "--yes", "--force"}, direct_s);
    EXPECT_EQ(direct.exit_code, 0) << direct.err;
    ToolRun refused = vpdctl({"mv", "P1", "P2"}, {"TMPDIR=/nonexistent"});
    EXPECT_EQ(refused.exit_code, 2) << refused.err;
    // 65535 records less the two just moved to P7 leaves 65533 that still match "P1".
    EXPECT_TRUE(has(refused.err, "this move renames 65533 records")) << refused.err;
    Bytes moved = read_file("ubnvpd.dat");
    EXPECT_EQ(text_of(reinterpret_cast<const XVPD_VPD_RECORD *>(moved.data())->fru_loc), "U100000-P7");
    EXPECT_EQ(text_of(reinterpret_cast<const XVPD_VPD_RECORD *>(moved.data() + sizeof(XVPD_VPD_RECORD))->fru_loc),
              "U100001-P7");
    // Judging may take up to 32 MiB more than the direct move. Under the address sanitizer the
    // comparison is skipped, since its own memory is counted in the peak as well.
    if (!kUnderAddressSanitizer) {
        EXPECT_LT(judged.max_rss_kb, direct.max_rss_kb + 32 * 1024)
            << "judged " << judged.max_rss_kb << " KiB, sent directly " << direct.max_rss_kb << " KiB";
    }
    std::cout << "[ mv 65535 ] judged from the store: " << judged_s << " s, peak " << judged.max_rss_kb
              << " KiB; --yes --force: " << direct_s << " s, peak " << direct.max_rss_kb << " KiB\n";
}

// ---- restore and import replace what they show, when asked to ------------

// The tool run at a terminal (script(1)), with `answer` typed.
ToolRun at_terminal(const std::string &line, const std::string &answer) {
    // script -c hands `line` to a shell, so redirections in it work and paths in it must not need
    // quoting. -q drops script's own messages, -e passes on the exit code of the command, and
    // /dev/null takes the typescript. Standard output and standard error both arrive through the
    // terminal, so the caller finds them together in `out`.
    return run_tool("/usr/bin/script", {"-qec", line, "/dev/null"}, {}, answer);
}

TEST_F(VpdctlOperatorTest, RestoreIsConfirmedShownAndTakesOnlyABackup) {
    fs::path backup = tmp() / "backup";
    ASSERT_EQ(vpdctl({"backup", backup.string()}).exit_code, 0);
    // The backup holds 4 records and the store now 3, so a restore has something to change and its
    // effect is visible in the file size.
    ASSERT_EQ(vpdctl({"rm", "U0.1-P1-C1", "--yes"}).exit_code, 0);
    Bytes changed = read_file("ubnvpd.dat");

    for (const char *form : {"--json", "--format=table"}) {
        ToolRun asked = vpdctl({form, "restore", backup.string()});
        EXPECT_EQ(asked.exit_code, 2) << asked.out << asked.err;
        EXPECT_EQ(asked.out, "");
        EXPECT_TRUE(has(asked.err, "standard input is no terminal to ask on: give --yes")) << asked.err;
        EXPECT_EQ(read_file("ubnvpd.dat"), changed);
    }
    ToolRun dry = vpdctl({"restore", backup.string(), "--dry-run"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_TRUE(has(dry.out, "  ubnvpd.dat: replaced: 3 records (387 bytes) now, 4 records (516 bytes) in the backup\n"))
        << dry.out;
    EXPECT_TRUE(has(dry.out, "  ubnvpdc.dat: unchanged: 77 bytes now, 77 bytes in the backup\n")) << dry.out;
    EXPECT_TRUE(has(dry.out, "dry run: nothing was changed")) << dry.out;
    json j = vpdctl_json({"restore", backup.string(), "--dry-run"});
    EXPECT_EQ(j["dry_run"], true);
    // The whole object is compared, so a missing key, an extra key or a different type fails the
    // test as much as a wrong number does.
    EXPECT_EQ(j["changes"][0], json({{"file", "ubnvpd.dat"}, {"change", "replaced"}, {"size", 387}, {"backup_size", 516},
                                     {"records", 3}, {"backup_records", 4}}));
    EXPECT_EQ(read_file("ubnvpd.dat"), changed);

    // The terminal part runs only where script(1) is installed; the rest of the test does not
    // depend on it.
    if (access("/usr/bin/script", X_OK) == 0) {
        std::string line = std::string(VPDCTL_PATH) + " --dir " + dir().string() + " restore " + backup.string();
        // Standard output is thrown away, so what is found in `no.out` must have been written to
        // the terminal by way of standard error.
        ToolRun no = at_terminal(line + " >/dev/null", "n\n");
        EXPECT_TRUE(has(no.out, "ubnvpd.dat: replaced: 3 records (387 bytes) now")) << "shown on the terminal: " << no.out;
        EXPECT_TRUE(has(no.out, "replace them? [y/N]")) << no.out;
        EXPECT_TRUE(has(no.out, "nothing was changed")) << no.out;
        EXPECT_EQ(read_file("ubnvpd.dat"), changed);
    }
    j = vpdctl_json({"restore", backup.string(), "--yes"});
    EXPECT_EQ(read_file("ubnvpd.dat").size(), 516u);

    // A directory that holds store files but no backup list: another store.
    fs::path other = tmp() / "other";
    fs::create_directories(other);
    for (const auto &entry : fs::directory_iterator(VPDCTL_SAMPLE)) fs::copy_file(entry.path(), other / entry.path().filename());
    // The record is deleted again because the restore above brought it back. Without this, the
    // refused restore and the forced one would both leave 516 bytes and could not be told apart.
    ASSERT_EQ(vpdctl({"rm", "U0.1-P1-C1", "--yes"}).exit_code, 0);
    changed = read_file("ubnvpd.dat");
    ToolRun stray = vpdctl({"restore", other.string(), "--yes"});
    EXPECT_EQ(stray.exit_code, 3);
    EXPECT_TRUE(has(stray.err, "vpdctl-backup.txt: not there, so this is no backup made by 'vpdctl backup'")) << stray.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), changed);
    // --yes alone was refused above: it confirms the replacement but does not vouch for the
    // source. --force is needed as well to accept a directory without a backup list.
    EXPECT_EQ(vpdctl({"restore", other.string(), "--yes", "--force"}).exit_code, 0);
    EXPECT_EQ(read_file("ubnvpd.dat").size(), 516u);
}

TEST_F(VpdctlOperatorTest, ImportIntoAStoreIsConfirmedAndANewStoreNeedsConfigurationAndProfile) {
    fs::path file = tmp() / "export.json";
    ToolRun exported = vpdctl({"--json", "export"});
    ASSERT_EQ(exported.exit_code, 0);
    std::ofstream(file) << exported.out;
    // The export was taken with 4 records and the store now holds 3, which gives the "1 added, 0
    // changed, 3 unchanged" checked in each form below.
    ASSERT_EQ(vpdctl({"rm", "U0.1-P1-C1", "--yes"}).exit_code, 0);
    Bytes changed = read_file("ubnvpd.dat");

    ToolRun asked = vpdctl({"import", file.string()});
    EXPECT_EQ(asked.exit_code, 2);
    EXPECT_TRUE(has(asked.err, "merges the export into the store")) << asked.err;
    EXPECT_TRUE(has(asked.err, "give --yes")) << asked.err;
    ToolRun dry = vpdctl({"import", file.string(), "--dry-run"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_TRUE(has(dry.out, "would merge into " + dir().string() + ": 4 records: 1 added, 0 changed, 3 unchanged"))
        << dry.out;
    EXPECT_TRUE(has(dry.out, "dry run: nothing was changed")) << dry.out;
    json j = vpdctl_json({"import", file.string(), "--dry-run"});
    EXPECT_EQ(j["dry_run"], true);
    EXPECT_EQ(j["records"]["added"], 1);
    EXPECT_EQ(read_file("ubnvpd.dat"), changed);
    if (access("/usr/bin/script", X_OK) == 0) {
        // -q is given on purpose: when a question is asked, the summary it refers to must still be
        // shown, or the operator would be confirming something unseen.
        ToolRun no = at_terminal(std::string(VPDCTL_PATH) + " --dir " + dir().string() + " -q import " + file.string(),
                                 "n\n");
        EXPECT_TRUE(has(no.out, "1 added, 0 changed, 3 unchanged")) << no.out;
        EXPECT_TRUE(has(no.out, "import it? [y/N]")) << no.out;
        EXPECT_EQ(read_file("ubnvpd.dat"), changed);
    }
    j = vpdctl_json({"import", file.string(), "--yes"});
    EXPECT_EQ(j["records"]["added"], 1);
    EXPECT_EQ(read_file("ubnvpd.dat").size(), 516u);

    // A new store from an export without the profile: refused, nothing made.
    json doc = json::parse(exported.out);
    doc.erase("profile");
    std::ofstream(tmp() / "noprofile.json") << doc.dump();
    fs::path fresh = tmp() / "fresh";
    // A question without a terminal would end with exit 2 as well, so the message about the
    // profile is what shows that the refusal came from the incomplete export.
    ToolRun none = run_tool(VPDCTL_PATH, {"--dir", fresh.string(), "import", (tmp() / "noprofile.json").string()});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_TRUE(has(none.err, "the export holds no profile: a new store needs it")) << none.err;
    EXPECT_FALSE(fs::exists(fresh / "ubnvpd.dat"));
}

// ---- rm, mv and stamp show on the terminal and change what they showed --

// The tool run with a terminal of its own as standard input and standard
// error (standard output to `out_file`): `at_question` runs when the
// question was asked, then `answer` is typed.  Returns what the terminal
// showed and the exit code.
ToolRun asked_on_pty(const std::vector<std::string> &args, const std::string &out_file,
                     const std::function<void()> &at_question, const std::string &answer) {
    ToolRun run;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    // When no terminal can be had, the caller gets a ToolRun as it is after construction, with no
    // terminal text and without the tool having been started.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    // ptsname returns storage that a later call may overwrite, so the name is copied, and this
    // happens before the fork so the child has it ready.
    std::string slave = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, and on Linux the first terminal that a
        // session leader opens without O_NOCTTY becomes it. The setsid() therefore has to come
        // before the open of the slave side.
        setsid();
        int tty = open(slave.c_str(), O_RDWR);
        // O_TRUNC makes each run start with an empty output file, so a caller may reuse one path
        // and still trust that an empty file means the tool wrote nothing.
        int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(tty, 0);
        dup2(out, 1);
        dup2(tty, 2);
        std::vector<char *> argv{const_cast<char *>(VPDCTL_PATH)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(VPDCTL_PATH, argv.data());
        // Reached only if execv fails. _exit leaves without running exit handlers or flushing
        // buffers copied from the parent, which would otherwise print pending test output twice.
        _exit(127);
    }
    bool asked = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Ends the loop when the terminal has been silent for 60 seconds or poll fails.
        if (poll(&p, 1, 60000) <= 0) break;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        // The normal end: once the child has exited and the slave side is closed, a read from the
        // master fails on Linux instead of returning 0, so both results are taken as the end of
        // the output.
        if (n <= 0) break;
        run.out.append(buf, static_cast<std::size_t>(n));
        // The search runs over all the text so far, so a prompt split between two reads is still
        // found. `asked` keeps the answer from being sent again, because the prompt stays in the
        // collected text.
        if (!asked && has(run.out, "[y/N] ")) {
            asked = true;
            // The tool is waiting for its answer at this moment, so whatever the callback does
            // falls between the preview and the confirmation. The answer is typed only after the
            // callback returns, so a callback that waits for the tool to go on would block both.
            at_question();
            (void)!write(master, answer.data(), answer.size());
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    // A process ended by a signal has no exit code and is reported as -1, which the signal test
    // below checks for.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string file_text(const fs::path &file) {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Asked {
    std::vector<std::string> args;  // the command after --dir
    const char *shown;              // a line of the preview
};

// Commands that ask before they change the sample store, with the counts for its 4 records: both
// rm forms hit 2 of them, stamp hits all 4. The tests that loop over this table start each round
// from the untouched sample.
const Asked kAsked[] = {
    {{"rm", "--ccin", "28E5"}, "matched 2 records, deleted 2"},
    {{"rm", "--all", "P1-C"}, "matched 2 records, deleted 2"},
    {{"stamp"}, "stamped 4 records"},
};

TEST_F(VpdctlOperatorTest, ThePreviewOfTheQuestionIsOnTheTerminalAndTheOutputOneDocument) {
    fs::path out = tmp() / "out";
    Bytes vpd = read_file("ubnvpd.dat");
    // Three commands in three forms. Each is answered with "n" and checked to leave the file
    // alone, so the rounds can share one store without a reset.
    for (const Asked &c : kAsked)
        for (std::vector<std::string> form : {std::vector<std::string>{}, {"-q"}, {"--json"}}) {
            std::vector<std::string> args{"--dir", dir().string()};
            args.insert(args.end(), form.begin(), form.end());
            args.insert(args.end(), c.args.begin(), c.args.end());
            std::string what = c.args[0] + " " + (form.empty() ? "" : form[0]);
            ToolRun no = asked_on_pty(args, out.string(), [] {}, "n\n");
            // Declining gives exit 1, distinct from 2, which the tool uses when it has no terminal
            // to ask on.
            EXPECT_EQ(no.exit_code, 1) << what << no.out;
            EXPECT_TRUE(has(no.out, c.shown)) << what << ": shown on the terminal: " << no.out;
            EXPECT_TRUE(has(no.out, "make these changes in " + dir().string() + "? [y/N]")) << what << no.out;
            EXPECT_EQ(file_text(out), "") << what << ": nothing on standard output";
            EXPECT_EQ(read_file("ubnvpd.dat"), vpd) << what;
        }
    std::vector<std::string> args{"--dir", dir().string(), "--json", "rm", "--ccin", "28E5"};
    ToolRun yes = asked_on_pty(args, out.string(), [] {}, "y\n");
    EXPECT_EQ(yes.exit_code, 0) << yes.out;
    EXPECT_TRUE(has(yes.out, "matched 2 records, deleted 2")) << yes.out;
    // With exceptions switched off, parse returns a discarded value for bad input, and text after
    // the first document counts as bad input. A preview printed as a second JSON document would
    // therefore fail here, and so would an empty file.
    json j = json::parse(file_text(out), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "one JSON document: " << file_text(out);
    EXPECT_EQ(j["exit_code"], 0);
    // The output must be the result of the real change, not the document of the preview that was
    // shown on the terminal.
    EXPECT_FALSE(j.contains("dry_run")) << j.dump();
    EXPECT_EQ(read_file("ubnvpd.dat").size(), 2u * sizeof(XVPD_VPD_RECORD));
}

TEST_F(VpdctlOperatorTest, AStoreChangedBeforeTheAnswerIsLeftAsItIs) {
    fs::path out = tmp() / "out";
    for (const Asked &c : kAsked) {
        // The previous round left a fifth record behind, and the expected message counts from 4 to
        // 5, so each command needs the sample back.
        fresh_sample_store();
        Bytes added;
        std::vector<std::string> args{"--dir", dir().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = asked_on_pty(args, out.string(), [&] {
            // This second process must succeed while the first one waits at its question, which
            // shows that the store is not locked while the operator thinks. The new record has
            // CCIN 28E5, so the rm by CCIN would have deleted 3 records after showing 2.
            ToolRun set = vpdctl({"set", "U0.1-P1-C9", "--ccin", "28E5", "--pn", "12R3456"});
            EXPECT_EQ(set.exit_code, 0) << set.out << set.err;
            added = read_file("ubnvpd.dat");
        }, "y\n");
        EXPECT_EQ(run.exit_code, 3) << c.args[0] << run.out;
        EXPECT_TRUE(has(run.out, "the store changed after what would change was shown; nothing was changed: "
                                 "ubnvpd.dat held 4 records, now 5; new or changed at U0.1-P1-C9; run the command again"))
            << run.out;
        EXPECT_EQ(read_file("ubnvpd.dat"), added) << c.args[0] << ": nothing but the added record changed";
    }
}

// A move of more than one record is confirmed as rm --all is; one of a
// single record is not.
TEST_F(VpdctlOperatorTest, AMoveOfManyRecordsIsConfirmed) {
    Bytes vpd = read_file("ubnvpd.dat");
    for (const char *form : {"--json", "--format=table"}) {
        ToolRun refused = vpdctl({form, "mv", "U0.1-P1", "U0.2-P1"});
        EXPECT_EQ(refused.exit_code, 2) << form << refused.out << refused.err;
        EXPECT_TRUE(has(refused.err, "this move renames 4 records, and standard input is no terminal to ask on: "
                                     "give --yes to do it"))
            << refused.err;
        EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
    }
    // A dry run changes nothing, so it needs no --yes even for four records and without a
    // terminal.
    json dry = vpdctl_json({"mv", "U0.1-P1", "U0.2-P1", "--dry-run"});
    EXPECT_EQ(dry["records"][0]["changed"], 4) << dry.dump();
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);

    fs::path out = tmp() / "out";
    std::vector<std::string> args{"--dir", dir().string(), "mv", "U0.1-P1", "U0.2-P1"};
    ToolRun no = asked_on_pty(args, out.string(), [] {}, "n\n");
    EXPECT_EQ(no.exit_code, 1) << no.out;
    EXPECT_TRUE(has(no.out, "matched 4 records, moved 4")) << "the preview on the terminal: " << no.out;
    EXPECT_TRUE(has(no.out, "make these changes in " + dir().string() + "? [y/N]")) << no.out;
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
    // This move goes through, so the single-record moves below start from U0.2 locations.
    ToolRun yes = asked_on_pty(args, out.string(), [] {}, "y\n");
    EXPECT_EQ(yes.exit_code, 0) << yes.out;
    EXPECT_TRUE(has(file_text(out), "U0.1-P1-M1 -> U0.2-P1-M1")) << file_text(out);

    // One record: no question, --yes or not.
    json one = vpdctl_json({"mv", "U0.2-P1-M1", "U0.2-P1-M2"});
    EXPECT_EQ(one["records"][0]["changed"], 1) << one.dump();
    ToolRun table = vpdctl({"mv", "U0.2-P1-M2", "U0.2-P1-M3"});
    EXPECT_EQ(table.exit_code, 0) << table.err;
    EXPECT_TRUE(has(table.out, "U0.2-P1-M2 -> U0.2-P1-M3")) << table.out;
}

// The lock taken for the comparison after the answer is held through the
// call that changes the store: the change is sent under it, and its trace
// holds no taking or giving back of the semaphore of a call of its own.
TEST_F(VpdctlOperatorTest, TheConfirmedChangeRunsUnderTheLockOfTheComparison) {
    fs::path out = tmp() / "out";
    for (const Asked &c : kAsked) {
        fresh_sample_store();
        std::vector<std::string> args{"--dir", dir().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Clearing the traces at the question drops what the preview recorded, so the lines
        // checked below come from after the answer.
        ToolRun run = asked_on_pty(args, out.string(), [&] { clear_traces(); }, "y\n");
        EXPECT_EQ(run.exit_code, 0) << c.args[0] << run.out;
        // Without this check the test could pass on an empty trace, since none_of is true for an
        // empty list.
        EXPECT_TRUE(traced("XVPD   F: Found 3 interface structures")) << c.args[0] << ": the change's call ran";
        for (const char *lock_line : {"XVPD   D: VPD semaphore key is 96728014", "XVPD   F: Address of Sem Handle"}) {
            std::vector<std::string> lines = traces();
            EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                     [&](const std::string &l) { return l.rfind(lock_line, 0) == 0; }))
                << c.args[0] << ": " << lock_line;
        }
    }
}

// A signal that comes once the answer is given and the lock is held for the
// change waits until the outcome is told, and is acknowledged.
TEST_F(VpdctlOperatorTest, ASignalDuringTheConfirmedChangeIsToldAndActsAfterTheOutcome) {
    Bytes first = read_file("ubnvpd.dat");
    Bytes big;
    // 65535 copies of the first record make the stamp take long enough for the polling thread to
    // catch the lock being held.
    for (int i = 0; i < 65535; ++i) big.insert(big.end(), first.begin(), first.begin() + sizeof(XVPD_VPD_RECORD));
    write_file("ubnvpd.dat", big);
    fs::path out = tmp() / "out";
    std::thread killer;
    // Written by the polling thread and read by the test, hence atomic. It tells a signal that was
    // really sent from a wait that ran out.
    std::atomic<bool> sent{false};
    std::vector<std::string> args{"--dir", dir().string(), "stamp"};
    ToolRun run = asked_on_pty(args, out.string(), [&] {
        // The polling needs a thread of its own: the answer is typed only after this callback
        // returns, and the tool takes the lock for the change only after the answer.
        killer = std::thread([&] {
            // The deadline makes sure that the join below returns even if the lock is never seen
            // as held.
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < end) {
                XSEM_LOCK_STATE state{};
                int32_t rc = 0;
                // The signal goes to the process recorded as the holder of the lock, so the tool's
                // pid need not be known here. The comparison with getpid() keeps the test from
                // interrupting itself.
                if (xsem_queryLock(XVPD_LOCK_KEY, &state, &rc) == 0 && state.held != 0 && state.holder_pid != getpid()) {
                    kill(state.holder_pid, SIGINT);
                    sent = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }, "y\n");
    // Joined before the results are judged, so `sent` has its final value and the thread no longer
    // uses variables of this function.
    killer.join();
    EXPECT_TRUE(sent) << "the signal came while the tool held the lock";
    // The tool holds the signal back until the result is written and then still ends by it, so
    // whoever started it sees an interrupted process, not a plain exit code. The checks below show
    // that the stamp had completed by then.
    EXPECT_EQ(run.exit_code, -1) << "ended by the signal: " << run.out;
    EXPECT_TRUE(has(run.out, "vpdctl: interrupt: finishing the current call")) << run.out;
    EXPECT_TRUE(has(file_text(out), "stamped 65535 records")) << "the outcome is told first: " << file_text(out);
    EXPECT_TRUE(has(file_text(out), "call result: 0")) << file_text(out);
}

}  // namespace

namespace {

// ---- an alter of the configuration or the profile that changes nothing ---

TEST_F(VpdctlOperatorTest, AConfigOrProfileSetThatChangesNothingIsExitOne) {
    struct Case {
        std::vector<std::string> set;
        const char *file, *unchanged;
    };
    // The first `set` of each case must differ from the sample, or nothing would change in the
    // first round either: the sample configuration has machine type 9117, so 9118 is a real change
    // once and no change when repeated.
    const Case cases[] = {
        {{"config", "set", "--mt", "9118"}, "ubnvpdc.dat", "unchanged: the record holds these values already"},
        {{"profile", "set", "--field-0", "AB"}, "ubnvpdp.dat", "unchanged: the profile holds these values already"},
    };
    for (const Case &c : cases) {
        const std::vector<std::string> &other = c.set;
        json first = vpdctl_json(other);
        EXPECT_EQ(first["records"][0]["changed"], true) << first.dump();
        Bytes stored = read_file(c.file);
        // The same command again: exit 1 tells a script that nothing was altered, which is neither
        // success with a change nor a failure. The JSON repeat below must agree, and the file has
        // to stay byte for byte what the first `set` stored.
        ToolRun again = vpdctl(other);
        EXPECT_EQ(again.exit_code, 1) << c.file << again.out << again.err;
        EXPECT_TRUE(has(again.out, c.unchanged)) << again.out;
        json j = vpdctl_json(other, 1);
        EXPECT_EQ(j["records"][0]["changed"], false) << j.dump();
        EXPECT_EQ(read_file(c.file), stored);
    }
}

}  // namespace
