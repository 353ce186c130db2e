// Which store vpdctl works on and how it tells the outcome, run as the built
// binary: a store directory given empty, a file named without a store, -q
// beside the data a command exists to write, a store whose records were all
// deleted, and the exit class of a file that cannot be read.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "vpdctl_fixture.h"
#include "xsem.h"
#include "xvpd_store.h"

namespace {

using nlohmann::json;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class VpdctlOutcomeTest : public VpdctlTest {
protected:
    // The tool run from `cwd`, with neither --dir nor XDFC_DIR.
    ToolRun tool_from(const fs::path &cwd, const std::vector<std::string> &args) {
        std::string line = "cd '" + cwd.string() + "' && exec env -u XDFC_DIR '" VPDCTL_PATH "'";
        for (const std::string &a : args) line += " '" + a + "'";
        return run_tool("/bin/sh", {"-c", line});
    }
};

// "--dir $STORE" with STORE unset is no store named: refused, not the sample.
TEST_F(VpdctlOutcomeTest, AnEmptyStoreDirectoryIsRefused) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--dir", "", "list"}, {"list", "--dir", ""}, {"--dir", "", "show", "U0.1-P1"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ToolRun run = run_tool(VPDCTL_PATH, args);
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(has(run.err, "--dir: is empty")) << run.err;
        EXPECT_FALSE(has(run.err, "sample")) << run.err;
    }
}

// A bare file name without a store named is a file of the current directory.
TEST_F(VpdctlOutcomeTest, AFileNamedWithoutAStoreIsReadFromTheCurrentDirectory) {
    fs::path cwd = dir() / "here";
    fs::create_directory(cwd);
    Bytes two = numbered_records(2);
    std::ofstream(cwd / "ubnvpd.dat", std::ios::binary).write(reinterpret_cast<const char *>(two.data()), 258);

    ToolRun dump = tool_from(cwd, {"--json", "dump", "ubnvpd.dat"});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    json j = json::parse(dump.out);
    EXPECT_EQ(j["count"], 2) << "the sample store holds 4";
    EXPECT_EQ(j["records"][1]["location"], "U100001-P1");
    EXPECT_FALSE(has(dump.err, "scratch copy")) << dump.err;

    ToolRun log = tool_from(cwd, {"log", "microcode.log"});
    EXPECT_EQ(log.exit_code, 3) << log.err;
    EXPECT_TRUE(has(log.err, "log: microcode.log: No such file")) << log.err;
    EXPECT_FALSE(has(log.err, "scratch copy")) << log.err;

    // With a store named, a bare name is still the store's file.
    json store = vpdctl_json({"dump", "ubnvpd.dat"});
    EXPECT_EQ(store["count"], 4);
}

// -q quiets the messages; export's output is the export itself.
TEST_F(VpdctlOutcomeTest, QuietExportStillWritesTheExport) {
    ToolRun loud = vpdctl({"export"});
    ASSERT_EQ(loud.exit_code, 0) << loud.err;
    for (const std::vector<std::string> &args : {std::vector<std::string>{"-q", "export"}, {"export", "--quiet"}}) {
        SCOPED_TRACE(args[0]);
        ToolRun quiet = vpdctl(args);
        EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
        EXPECT_EQ(quiet.out, loud.out);
    }
    ToolRun ndjson = vpdctl({"-q", "--format", "ndjson", "export"});
    EXPECT_EQ(std::count(ndjson.out.begin(), ndjson.out.end(), '\n'), 6) << ndjson.out;
    // A display command stays quiet: its exit code tells.
    ToolRun list = vpdctl({"-q", "list"});
    EXPECT_EQ(list.exit_code, 0);
    EXPECT_EQ(list.out, "");
}

// The delete of the last record removes ubnvpd.dat: what is left is a store
// of 0 records, which the reading commands and export take as one.
TEST_F(VpdctlOutcomeTest, AStoreWhoseRecordsWereAllDeletedIsAStoreOfNoRecords) {
    ASSERT_EQ(vpdctl({"rm", "--all", "U", "--yes"}).exit_code, 0);
    ASSERT_FALSE(exists("ubnvpd.dat"));
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Case &c : std::vector<Case>{
             {{"list"}, "XVPD_SEARCH_LOCATION: 1 (no record found)\ncall result: 2\n"},
             {{"find", "--ccin", "28E5"}, "XVPD_SEARCH_CCIN: 1 (no record found)\ncall result: 2\n"},
             {{"show", "U0.1-P1"}, "XVPD_REQUEST: 1 (no record found)\ncall result: 2\n"},
             {{"--format", "csv", "list"}, "location,part_number,field_39,field_52,field_65,ccin,time_stamp,"
                                           "machine_type,model,serial_number,field_120\r\n"}}) {
        SCOPED_TRACE(c.args[0]);
        ToolRun run = vpdctl(c.args);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_TRUE(has(run.err, "a store of 0 records")) << run.err;
    }
    json list = vpdctl_json({"list"}, 1);
    EXPECT_EQ(list["records"][0]["return_code"], 1);

    json exported = json::parse(vpdctl({"export"}).out);
    EXPECT_EQ(exported["vpd"]["count"], 0);
    EXPECT_TRUE(exported["vpd"]["records"].empty());
    EXPECT_EQ(exported["config"]["machine_type"], "9117");
    EXPECT_EQ(exported["profile"]["field_36"], "Example Corp.");

    // Its backup holds no ubnvpd.dat, and its restore takes the store back
    // to 0 records.
    fs::path backup = dir().string() + "-backup";
    ToolRun made = vpdctl({"backup", backup.string()});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_FALSE(fs::exists(backup / "ubnvpd.dat"));
    EXPECT_TRUE(fs::exists(backup / "ubnvpdc.dat"));
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "12R3456"}).exit_code, 0);
    ToolRun preview = vpdctl({"restore", backup.string(), "--dry-run"});
    EXPECT_TRUE(has(preview.out, "  ubnvpd.dat: removed: 1 records (129 bytes) now, not in the backup")) << preview.out;
    ToolRun back = vpdctl({"restore", backup.string(), "--yes"});
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_FALSE(exists("ubnvpd.dat"));
    EXPECT_EQ(vpdctl({"list"}).exit_code, 1);
    fs::remove_all(backup);

    // A directory without the configuration either is no store.
    fs::remove(path("ubnvpdc.dat"));
    EXPECT_EQ(vpdctl({"list"}).exit_code, 5);
    EXPECT_EQ(vpdctl({"backup", backup.string()}).exit_code, 5);
}

// An add without ubnvpdc.dat appends the record with empty machine type,
// model and serial number and ends the call with 656: the tool tells the
// add as what happened and keeps the call's result.
TEST_F(VpdctlOutcomeTest, AnAddWithoutTheConfigurationIsToldAsAnAdd) {
    fs::remove(path("ubnvpdc.dat"));
    ToolRun text = vpdctl({"set", "U0.1-P1-C7", "--pn", "11X1111"});
    EXPECT_EQ(text.exit_code, 3) << text.err;
    EXPECT_TRUE(has(text.out, "XVPD_ALTER: 656 (")) << text.out;
    EXPECT_TRUE(has(text.out, "  added without the configuration's machine type, model and serial number")) << text.out;
    EXPECT_TRUE(has(text.out, "  U0.1-P1-C7  11X1111")) << text.out;
    EXPECT_TRUE(has(text.err, "the record at U0.1-P1-C7 was added, but without the configuration's")) << text.err;
    EXPECT_EQ(read_file("ubnvpd.dat").size(), 5u * 129);

    json j = vpdctl_json({"set", "U0.1-P1-C8", "--pn", "11X1111"}, 3);
    EXPECT_EQ(j["result"], 8);
    const json &entry = j["records"][0];
    EXPECT_EQ(entry["return_code"], 656);
    EXPECT_EQ(entry["added"], true);
    EXPECT_EQ(entry["without_config"], true);
    EXPECT_EQ(entry["after"]["location"], "U0.1-P1-C8");
    EXPECT_EQ(entry["after"]["machine_type"], "");
    EXPECT_EQ(entry["after"]["serial_number"], "");
}

// A read-only store (here a read-only bind mount of the store, in a mount
// namespace of the tool's own) is read by the reading commands; a change is
// refused as before (exit 6).
TEST_F(VpdctlOutcomeTest, AReadOnlyStoreIsReadByTheReadingCommands) {
    fs::path ro = dir().string() + "-ro";
    fs::create_directory(ro);
    auto on_read_only = [&](const std::vector<std::string> &args) {
        std::string line = "mount --bind '" + dir().string() + "' '" + ro.string() + "' && mount -o remount,bind,ro '" +
                           ro.string() + "' && exec '" VPDCTL_PATH "' --dir '" + ro.string() + "'";
        for (const std::string &a : args) line += " '" + a + "'";
        return run_tool("/usr/bin/unshare", {"-m", "/bin/sh", "-c", line});
    };
    ToolRun probe = on_read_only({"--version"});
    if (probe.exit_code != 0) {
        fs::remove(ro);
        GTEST_SKIP() << "no read-only bind mount can be made here: " << probe.err;
    }
    ToolRun expected = vpdctl({"list"});
    Bytes before = read_file("ubnvpd.dat");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list"}, {"show", "U0.1-P1-C1"}, {"find", "--ccin", "28E5"}, {"config"}, {"profile"}}) {
        SCOPED_TRACE(args[0]);
        ToolRun run = on_read_only(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out, vpdctl(args).out);
    }
    EXPECT_EQ(on_read_only({"--field", "serial_number", "config"}).out, "10ABCDE\n");
    ToolRun change = on_read_only({"set", "U0.1-P1-C1", "--pn", "11X1111"});
    EXPECT_EQ(change.exit_code, 6) << change.err;
    EXPECT_TRUE(has(change.err, "is on a read-only file system")) << change.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), before);
    fs::remove(ro);
}

// check and repair keep the first 20 findings of each file and kind and
// count the rest, in text and JSON; the totals are every finding's.
TEST_F(VpdctlOutcomeTest, CheckAndRepairKeepABoundedNumberOfFindingsOfAKind) {
    Bytes file = numbered_records(30);
    for (std::size_t i = 0; i < 30; ++i) file[i * 129 + 127] = 'x';  // no line end
    write_file("ubnvpd.dat", file);
    struct Case {
        std::vector<std::string> args;
        const char *summary;
    };
    for (const Case &c : {Case{{"check"}, "check: 4 files, 30 records, 30 problems\n"},
                          Case{{"repair"}, "repair: 30 problems, 0 to repair with --yes, 30 without a repair\n"}}) {
        SCOPED_TRACE(c.args[0]);
        ToolRun run = vpdctl(c.args);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        std::size_t told = 0;
        for (std::size_t at = 0; (at = run.out.find("does not end", at)) != std::string::npos; ++at) ++told;
        EXPECT_EQ(told, 20u) << run.out;
        EXPECT_TRUE(has(run.out, "ubnvpd.dat: record 19 (offset 2578): does not end")) << run.out;
        EXPECT_FALSE(has(run.out, "record 20 (")) << run.out;
        EXPECT_TRUE(has(run.out, "ubnvpd.dat: ... and 10 more of this kind (line_end)\n")) << run.out;
        EXPECT_TRUE(has(run.out, c.summary)) << run.out;
        std::vector<std::string> json_args = c.args;
        json j = vpdctl_json(json_args, 1);
        EXPECT_EQ(j["problems"].size(), 20u);
        EXPECT_EQ(j["more"], json::parse(R"([{"file": "ubnvpd.dat", "kind": "line_end", "count": 10}])"));
        EXPECT_EQ(j["summary"]["problems"], 30);
    }
}

// The lock held past --timeout 1.5: the tool waits the whole 1.5 seconds
// (not 1.5 milliseconds), ends in exit 4, and tells the wait once, after
// its first second, however many times it looks at the lock.
TEST_F(VpdctlOutcomeTest, ALockHeldPastTheTimeoutIsWaitedForInSecondsAndToldOnce) {
    void *handle = nullptr;
    int32_t rc = 0;
    ASSERT_EQ(xsem_getSemaphoreHandle(&handle, XVPD_LOCK_KEY, &rc), 0);
    ASSERT_EQ(xsem_lockSemaphore(handle, 300000000, &rc), 0);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"show", "U0.1-P1"}, {"check"}, {"reserve"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> all = {"--timeout", "1.5"};
        all.insert(all.end(), args.begin(), args.end());
        auto start = std::chrono::steady_clock::now();
        ToolRun run = vpdctl(all);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.exit_code, 4) << run.err;
        EXPECT_GE(seconds, 1.5);
        std::string notice = "vpdctl: waiting for the lock (held by pid " + std::to_string(getpid()) + ")\n";
        std::size_t told = 0;
        for (std::size_t at = 0; (at = run.err.find(notice, at)) != std::string::npos; at += notice.size()) ++told;
        EXPECT_EQ(told, 1u) << run.err;
    }
    xsem_unlockSemaphore(handle, &rc);
    xsem_freeSemaphoreHandle(handle, &rc);
}

// A backup reported made restores: what check calls sound (an end-of-file
// mark is a note) without a word; what it calls a problem (a partial record,
// more records than a VPD file holds) is named by backup, and restored by
// restore --force, which says what it overrides.
TEST_F(VpdctlOutcomeTest, ABackupReportedMadeRestores) {
    const Bytes sample = read_file("ubnvpd.dat");
    Bytes marked = sample, partial = sample;
    marked.push_back(0x1A);
    partial.insert(partial.end(), 97, 'p');
    const struct {
        const char *what;
        Bytes file;
        bool needs_force;
        const char *told;
    } cases[] = {
        {"an end-of-file mark", marked, false, ""},
        {"a partial record", partial, true, "97 bytes after the last whole record (a partial record)"},
        {"65,536 records", numbered_records(65536), true, "holds 65536 records; a VPD file holds at most 65535 (the library refuses to search it)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path backup = dir().string() + "-backup";
        write_file("ubnvpd.dat", c.file);
        json made = vpdctl_json({"backup", backup.string()});
        EXPECT_EQ(made["restore_needs_force"], c.needs_force);
        ToolRun again = vpdctl({"backup", (backup.string() + "2")});
        EXPECT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(has(again.err, "'vpdctl restore --force "), c.needs_force) << again.err;
        write_file("ubnvpd.dat", sample);

        ToolRun plain = vpdctl({"restore", backup.string(), "--yes"});
        EXPECT_EQ(plain.exit_code, c.needs_force ? 3 : 0) << plain.err;
        if (c.needs_force) {
            EXPECT_TRUE(has(plain.err, std::string(c.told) + " (--force puts it in place as it is)")) << plain.err;
            EXPECT_EQ(read_file("ubnvpd.dat"), sample);
            ToolRun forced = vpdctl({"restore", backup.string(), "--yes", "--force"});
            EXPECT_EQ(forced.exit_code, 0) << forced.err;
            EXPECT_TRUE(has(forced.err, std::string("--force puts in place what the check calls a problem: "
                                                    "ubnvpd.dat: ") ))
                << forced.err;
            EXPECT_TRUE(has(forced.err, c.told)) << forced.err;
        }
        EXPECT_EQ(read_file("ubnvpd.dat"), c.file);
        fs::remove_all(backup);
        fs::remove_all(backup.string() + "2");
        write_file("ubnvpd.dat", sample);
    }
}

// repair --from-reserve tells both counts before it replaces ubnvpd.dat,
// and keeps the replaced files as a backup that restore takes back.
TEST_F(VpdctlOutcomeTest, RepairFromTheReserveTellsTheCountsAndKeepsWhatItReplaces) {
    Bytes five = numbered_records(5);
    write_file("ubnvpd.dat", five);
    ToolRun preview = vpdctl({"repair", "--from-reserve"});
    EXPECT_EQ(preview.exit_code, 1) << preview.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), five) << "without --yes nothing is replaced";

    ToolRun made = vpdctl({"repair", "--from-reserve", "--yes"});
    EXPECT_EQ(made.exit_code, 0) << made.err;
    EXPECT_TRUE(has(made.err, "ubnvpd.dat (5 records) is replaced by the reserve copy ubnvpdf.dat (4 records)"))
        << made.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), read_file("ubnvpdf.dat"));
    std::vector<fs::path> kept;
    for (const auto &entry : fs::directory_iterator(dir()))
        if (entry.path().filename().string().rfind("vpdctl-replaced-", 0) == 0) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(has(made.err, "the files replaced are kept in " + kept[0].string())) << made.err;
    EXPECT_EQ(vpdctl({"check"}).exit_code, 0) << "the kept files are no leftover";

    ToolRun back = vpdctl({"restore", kept[0].string(), "--yes"});
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), five);
}

// SIGINT and SIGHUP that the parent ignored (trap '' INT HUP, nohup) stay
// ignored: the tool waiting for the lock goes on waiting, and shows the
// record once it has the lock.
TEST_F(VpdctlOutcomeTest, ASignalTheParentIgnoredStaysIgnored) {
    void *handle = nullptr;
    int32_t rc = 0;
    ASSERT_EQ(xsem_getSemaphoreHandle(&handle, XVPD_LOCK_KEY, &rc), 0);
    ASSERT_EQ(xsem_lockSemaphore(handle, 300000000, &rc), 0);
    ToolChild child = start_tool("/bin/sh", {"-c", "trap '' INT HUP; exec '" VPDCTL_PATH "' --dir '" +
                                                       dir().string() + "' show U0.1-P1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child.pid, SIGINT);
    kill(child.pid, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "the tool ended by a signal its parent ignored";
    xsem_unlockSemaphore(handle, &rc);
    xsem_freeSemaphoreHandle(handle, &rc);
    ToolRun run = finish_tool(child);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(has(run.out, "  U0.1-P1   09P5678")) << run.out;
}

// An emptied ubnvpd.dat: the library puts the reserve copy in its place and
// fails the call (618).  A reading command tells what was put back and from
// where and shows the record from it; a change is told as not made.
TEST_F(VpdctlOutcomeTest, AnEmptiedVpdFileIsToldAsTheReserveCopyPutBack) {
    const Bytes reserve = read_file("ubnvpdf.dat");
    const std::string told = "ubnvpd.dat was empty: the library put the reserve copy ubnvpdf.dat in its place (4 "
                             "records, as of the last 'vpdctl reserve'";
    write_file("ubnvpd.dat", {});
    ToolRun show = vpdctl({"show", "U0.1-P1-C1"});
    EXPECT_EQ(show.exit_code, 0) << show.err;
    EXPECT_TRUE(has(show.out, "  U0.1-P1-C1  12R3456")) << show.out;
    EXPECT_TRUE(has(show.err, told)) << show.err;
    EXPECT_TRUE(has(show.err, "; shown from it")) << show.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), reserve);

    write_file("ubnvpd.dat", {});
    json j = vpdctl_json({"list"}, 0);
    EXPECT_EQ(j["records"][0]["records"].size(), 4u);

    write_file("ubnvpd.dat", {});
    ToolRun set = vpdctl({"set", "U0.1-P1-C1", "--pn", "11X1111", "--force"});
    EXPECT_EQ(set.exit_code, 3) << set.err;
    EXPECT_TRUE(has(set.err, told)) << set.err;
    EXPECT_TRUE(has(set.err, "the change was not made: run the command again")) << set.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), reserve);

    // The case check's own search meets the emptied file first: told, and
    // the check is made on the reserve copy.
    write_file("ubnvpd.dat", {});
    ToolRun twin = vpdctl({"set", "u0.1-p1-c1", "--pn", "11X1111"});
    EXPECT_EQ(twin.exit_code, 2) << twin.err;
    EXPECT_TRUE(has(twin.err, told)) << twin.err;
    EXPECT_TRUE(has(twin.err, "differs only in letter case from the stored location U0.1-P1-C1")) << twin.err;
}

// help [COMMAND], a bare vpdctl, and an unknown option before its value.
TEST_F(VpdctlOutcomeTest, HelpListsTheCommandsAndAnUnknownOptionIsNamedAsOne) {
    ToolRun bare = run_tool(VPDCTL_PATH, {});
    EXPECT_EQ(bare.exit_code, 2);
    ToolRun help = run_tool(VPDCTL_PATH, {"help"});
    EXPECT_EQ(help.exit_code, 0) << help.err;
    for (const ToolRun *run : {&bare, &help}) {
        EXPECT_TRUE(has(run->out, "Usage: vpdctl [OPTIONS] SUBCOMMAND")) << run->out;
        for (const char *command : {"  show", "  export", "  restore", "  help"})
            EXPECT_TRUE(has(run->out, command)) << command << run->out;
    }
    ToolRun sub = run_tool(VPDCTL_PATH, {"help", "config", "set"});
    EXPECT_EQ(sub.exit_code, 0) << sub.err;
    EXPECT_TRUE(has(sub.out, "Usage: vpdctl config set [OPTIONS]")) << sub.out;
    EXPECT_TRUE(has(sub.out, "--serial")) << sub.out;
    ToolRun unknown = run_tool(VPDCTL_PATH, {"help", "nosuch"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_TRUE(has(unknown.err, "help: unknown command 'nosuch'")) << unknown.err;

    for (const std::vector<std::string> &args : {std::vector<std::string>{"--dri", "s", "list"}, {"--dri", "s"}}) {
        ToolRun typo = run_tool(VPDCTL_PATH, args);
        EXPECT_EQ(typo.exit_code, 2);
        EXPECT_TRUE(has(typo.err, "unknown option '--dri' (did you mean '--dir'?)")) << typo.err;
        EXPECT_FALSE(has(typo.err, "unknown command")) << typo.err;
    }
}

// --no-headers leaves out the header line of tables and CSV; -o and
// --no-headers are refused where no record columns are shown, and a table
// form where export has none.
TEST_F(VpdctlOutcomeTest, ColumnsAndHeadersAreHonouredOrRefused) {
    EXPECT_EQ(vpdctl({"--no-headers", "list", "-o", "location,ccin"}).out,
              "XVPD_SEARCH_LOCATION: 0 (success)\n  U0.1-P1     28D7\n  U0.1-P1-C1  28E5\n  U0.1-P1-C2  28E5\n"
              "  U0.1-P1-M1  31A2\ncall result: 0\n");
    EXPECT_EQ(vpdctl({"--format", "csv", "--no-headers", "find", "--ccin", "31A2", "-o", "location"}).out,
              "U0.1-P1-M1\r\n");
    EXPECT_EQ(vpdctl({"--no-headers", "dump", "ubnvpd.dat", "-o", "ccin"}).out,
              "ubnvpd.dat: 4 records, 516 bytes\n  28D7\n  28E5\n  28E5\n  31A2\n");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"config", "-o", "location"}, {"profile", "-o", "location"},
          {"export", "-o", "location"}, {"--no-headers", "config"}, {"--format", "table", "export"},
          {"check", "-o", "ccin"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ToolRun run = vpdctl(args);
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

// The previews of restore and import name the locations added, changed and
// removed (the first 20 of each, and how many more) and the fields of the
// configuration that change.
TEST_F(VpdctlOutcomeTest, PreviewsNameTheLocationsAndFieldsThatChange) {
    fs::path backup = dir().string() + "-backup";
    ASSERT_EQ(vpdctl({"backup", backup.string()}).exit_code, 0);
    std::string exported = vpdctl({"export"}).out;
    // Now: the sample's records less U0.1-P1-C1, U0.1-P1 changed, 25 new
    // ones, another serial number.
    Bytes file = read_file("ubnvpd.dat");
    file.erase(file.begin() + 129, file.begin() + 258);
    file[26] = 'X';
    Bytes more = numbered_records(25);
    file.insert(file.end(), more.begin(), more.end());
    write_file("ubnvpd.dat", file);
    ASSERT_EQ(vpdctl({"config", "set", "--serial", "99XYZ"}).exit_code, 0);

    ToolRun restore = vpdctl({"restore", backup.string(), "--dry-run"});
    EXPECT_EQ(restore.exit_code, 0) << restore.err;
    EXPECT_TRUE(has(restore.out, "  ubnvpd.dat: 1 added, 1 changed, 25 removed\n"
                                 "    added: U0.1-P1-C1\n    changed: U0.1-P1\n    removed: U100000-P1 U100001-P1"))
        << restore.out;
    EXPECT_TRUE(has(restore.out, " U100019-P1 ... and 5 more\n  ubnvpdc.dat:\n    serial_number: 99XYZ -> 10ABCDE\n"))
        << restore.out;
    json j = vpdctl_json({"restore", backup.string(), "--dry-run"});
    EXPECT_EQ(j["diff"]["removed"]["count"], 25);
    EXPECT_EQ(j["diff"]["removed"]["locations"].size(), 20u);
    EXPECT_EQ(j["diff"]["removed"]["more"], 5);
    EXPECT_EQ(j["diff"]["config_fields"],
              json::parse(R"([{"field": "serial_number", "before": "99XYZ", "after": "10ABCDE"}])"));

    std::string name = (dir() / "export.json").string();
    std::ofstream(name) << exported;
    ToolRun import = vpdctl({"import", name, "--dry-run"});
    EXPECT_EQ(import.exit_code, 0) << import.err;
    EXPECT_TRUE(has(import.out, "  ubnvpd.dat: 1 added, 1 changed, 0 removed\n    added: U0.1-P1-C1\n"
                                "    changed: U0.1-P1\n  ubnvpdc.dat:\n    serial_number: 99XYZ -> 10ABCDE\n"))
        << import.out;
    EXPECT_EQ(read_file("ubnvpd.dat"), file) << "a preview changes nothing";
    fs::remove_all(backup);
}

// A file named on the command line that cannot be read is a hard failure
// (exit 3) told as the command's own, whatever the command.
TEST_F(VpdctlOutcomeTest, AFileThatCannotBeReadIsAHardFailureInEveryCommand) {
    fs::create_directory(dir() / "adir");
    for (const std::string &file : {(dir() / "nosuch").string(), (dir() / "adir").string()}) {
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"run", file}, {"import", file, "--dry-run"}, {"dump", file}, {"log", file},
              {"check", file}}) {
            SCOPED_TRACE(args[0] + " " + file);
            ToolRun run = vpdctl(args);
            EXPECT_EQ(run.exit_code, 3) << run.err;
            EXPECT_TRUE(has(run.out + run.err, file + ": ")) << run.out << run.err;
            EXPECT_FALSE(has(run.err, "basic_filebuf")) << run.err;
        }
    }
}

}  // namespace
