// vpdctl for operators, run as the built binary: the store it works on and
// what stands in its way, the forms of its output, the lock and signals.
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "scratch_root.h"
#include "vpdctl_fixture.h"
#include "xsem.h"
#include "xvpd_store.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts the built tool as a child process and checks its exit code, its two output streams and
// the bytes of the store files. HeldLock takes the library's lock in the test process itself, so a
// child has to wait and must name this pid as the holder. The signal tests poll the child's
// stderr, the lock's holder or /proc to find the moment for their signal. MountedStore and
// ToolCopy provide a tiny or read-only file system and a tool another user can run; their tests
// skip where the machine does not allow this.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Has to be the key the tool itself locks: with another key HeldLock would hold up no child, and
// lock_held_by would not see the tool's own hold.
constexpr int32_t kLockKey = XVPD_LOCK_KEY;

// The exit codes expected in these tests: 0 done, 1 nothing found or changed or a problem
// reported, 2 refused before any change, 3 a failed write, 4 the lock not obtained in time, 5 no
// store there, 6 a read-only file system, 7 no permission on the files, 8 none on the lock, 9 a
// full disk.
class VpdctlOpsTest : public VpdctlTest {
protected:
    // vpdctl without --dir and without XDFC_DIR.
    ToolRun vpdctl_unnamed(std::vector<std::string> args) {
        // VPDCTL_SAMPLE_DIR points at the sample that the displaying commands fall back on; the
        // empty XDFC_DIR stands for no store being named.
        return run_tool(VPDCTL_PATH, args, {"XDFC_DIR=", "VPDCTL_SAMPLE_DIR=" + std::string(VPDCTL_SAMPLE)});
    }
    // A shell line run with VPDCTL standing for the tool on this test's store.
    ToolRun shell(const std::string &line) {
        // The lines use $VPDCTL without quotes, so that bash splits it into the program, --dir and
        // the directory. A blank or a single quote in either path would break the line.
        return run_tool("/bin/bash", {"-c", "VPDCTL='" + std::string(VPDCTL_PATH) + " --dir " + dir().string() +
                                                "'; " + line});
    }
};

// The library's lock, held by this process for a while.
class HeldLock {
public:
    // EXPECT and not ASSERT, since the ASSERT macros return from the function and cannot be used
    // in a constructor. A lock that was not obtained is thus recorded as a failure, and the test
    // goes on without the hold.
    HeldLock() {
        int32_t rc = 0;
        EXPECT_EQ(xsem_getSemaphoreHandle(&handle_, kLockKey, &rc), 0);
        EXPECT_EQ(xsem_lockSemaphore(handle_, 10000000, &rc), 0);
    }
    // Leaving the scope gives the lock back even when a failed ASSERT ends the test early, so the
    // tests after it do not find it held.
    ~HeldLock() { release(); }
    void release() {
        int32_t rc = 0;
        if (handle_ != nullptr) xsem_freeSemaphoreHandle(handle_, &rc);  // unlocks too
        // Makes a second call do nothing: the destructor calls release again after an explicit
        // one, and the handle must not be freed twice.
        handle_ = nullptr;
    }
private:
    // Null before the constructor has obtained a handle and again after release; release relies on
    // this to know whether there is anything to free.
    void *handle_ = nullptr;
};

// Polls what the child has written to stderr so far, every 20 ms, until the text shows up or the
// limit has passed. It does not notice a child that has ended: in that case it returns false only
// after the whole limit. The steady clock keeps the limit right when the system time is set
// meanwhile.
bool wait_for_text(const ToolChild &child, const std::string &text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (has(stderr_so_far(child), text)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// ---- the store it works on ------------------------------------------------

TEST_F(VpdctlOpsTest, ChangesNeedANamedStoreReadsMayUseTheSample) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"set", "U0.1-P1-C9", "--pn", "11X1111"}, {"rm", "U0.1-P1-C1"}, {"mv", "U0.1-P1", "U0.2-P1"},
             {"stamp"}, {"config", "set", "--serial", "X"}, {"profile", "set", "--field-0", "X"},
             {"profile", "set", "--null", "--field-0", "X"}}) {
        ToolRun run = vpdctl_unnamed(args);
        EXPECT_EQ(run.exit_code, 2) << args[0] << run.err;
        EXPECT_TRUE(has(run.err, "no store is named: give --dir DIR or set XDFC_DIR")) << run.err;
        EXPECT_TRUE(has(run.err, "cp -r data/sample DIR")) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // A result the user keeps or decides on is about a named store, never
    // the sample's scratch copy.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"check"}, {"check", "ubnvpd.dat"}, {"backup", (dir() / "b").string()}, {"export"}, {"repair"},
             {"rm", "U0.1-P1-C1", "--dry-run"}, {"stamp", "--dry-run"}, {"mv", "U0.1-P1", "U0.2-P1", "--dry-run"}}) {
        // export has no table form: its second form is CSV.
        for (const char *form : {"--json", args[0] == "export" ? "--format=csv" : "--format=table"}) {
            std::vector<std::string> with_form = args;
            with_form.insert(with_form.begin(), form);
            ToolRun run = vpdctl_unnamed(with_form);
            EXPECT_EQ(run.exit_code, 2) << args[0] << run.out << run.err;
            EXPECT_TRUE(has(run.err, "and no store is named: give --dir DIR or set XDFC_DIR")) << run.err;
            EXPECT_TRUE(has(run.err, "only the commands that display may use the sample store")) << run.err;
            EXPECT_FALSE(has(run.err, "scratch copy")) << run.err;
            EXPECT_EQ(run.out, "");
        }
    }
    EXPECT_FALSE(fs::exists(dir() / "b"));
    ToolRun show = vpdctl_unnamed({"show", "U0.1-P1-C1"});
    EXPECT_EQ(show.exit_code, 0) << show.err;
    EXPECT_TRUE(has(show.err, "scratch copy of the sample store")) << show.err;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"list"}, {"find", "--ccin", "28E5"}, {"config"}, {"profile"}}) {
        ToolRun run = vpdctl_unnamed(args);
        EXPECT_EQ(run.exit_code, 0) << args[0] << run.out << run.err;
        EXPECT_TRUE(has(run.err, "scratch copy of the sample store")) << args[0] << run.err;
    }
}

TEST_F(VpdctlOpsTest, AMissingStoreIsNamedWithTheWayOut) {
    std::string missing = (dir() / "nowhere").string();
    ToolRun run = run_tool(VPDCTL_PATH, {"--dir", missing, "show", "U0.1-P1"});
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_TRUE(has(run.err, "the store directory " + missing + " does not exist")) << run.err;
    EXPECT_TRUE(has(run.err, "vpdctl init " + missing)) << run.err;
    EXPECT_TRUE(has(run.err, "cp -r data/sample")) << run.err;

    // Without ubnvpd.dat but with its configuration: a store whose records
    // were all deleted, or whose VPD file was lost; the way out of either.
    fs::remove(path("ubnvpd.dat"));
    run = vpdctl({"show", "U0.1-P1"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(has(run.err, dir().string() + " holds no ubnvpd.dat")) << run.err;
    EXPECT_TRUE(has(run.err, "'vpdctl --dir " + dir().string() + " repair'")) << run.err;
    EXPECT_TRUE(has(run.err, "'vpdctl set LOCATION ...' adds one")) << run.err;
    json j = vpdctl_json({"config"});  // the configuration needs no ubnvpd.dat
    EXPECT_EQ(j["records"][0]["config"]["machine_type"], "9117");
}

// A tmpfs of its own over the store, when this machine lets the test mount.
class MountedStore {
public:
    MountedStore(const fs::path &dir, const std::string &options) : dir_(dir) {
        // The uid is checked first, so mount is not even tried by an ordinary user. Root may be
        // refused too, for instance in a container without the capability to mount; mounted_ then
        // stays false and the test skips.
        mounted_ = getuid() == 0 && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~MountedStore() {
        // MNT_DETACH takes the mount out of the directory tree at once, even if something still
        // has a file open on it. Without the check of mounted_, a failed mount would lead to an
        // unmount of a directory that was never mounted on.
        if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // MS_REMOUNT changes the flags of the existing mount and keeps its files. A second plain mount
    // would lay a new, empty tmpfs over the store instead.
    bool remount(unsigned long flags, const std::string &options) {
        return mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str()) == 0;
    }
private:
    fs::path dir_;
    // Records that this object made the mount, and so whether the destructor has one to undo.
    bool mounted_ = false;
};

TEST_F(VpdctlOpsTest, AReadOnlyStoreAndAFullDiskAreNamed) {
    fs::path store = dir() / "mnt";
    fs::create_directory(store);
    MountedStore mnt(store, "size=64k");
    if (!mnt.mounted()) GTEST_SKIP() << "no tmpfs mount here";
    for (const auto &entry : fs::directory_iterator(VPDCTL_SAMPLE))
        fs::copy_file(entry.path(), store / entry.path().filename());
    // Fill the file system, then ask for a rewrite of ubnvpd.dat.
    {
        std::ofstream fill(store / "filler", std::ios::binary);
        std::string block(4096, 'x');
        while (fill.write(block.data(), block.size())) {}
    }
    ToolRun full = run_tool(VPDCTL_PATH, {"--dir", store.string(), "mv", "U0.1-P1", "U0.2-P1", "--yes"});
    EXPECT_EQ(full.exit_code, 9) << full.out << full.err;
    EXPECT_TRUE(has(full.err, "is full (No space left on device)")) << full.err;
    fs::remove(store / "filler");

    ASSERT_TRUE(mnt.remount(MS_RDONLY, "size=64k"));
    // A change is refused; a reading command reads (from a copy).
    ToolRun shown = run_tool(VPDCTL_PATH, {"--dir", store.string(), "show", "U0.1-P1"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_TRUE(has(shown.out, "  U0.1-P1   09P5678")) << shown.out;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"set", "U0.1-P1", "--pn", "X"}, {"rm", "U0.1-P1"}}) {
        std::vector<std::string> all = {"--dir", store.string()};
        all.insert(all.end(), args.begin(), args.end());
        ToolRun ro = run_tool(VPDCTL_PATH, all);
        EXPECT_EQ(ro.exit_code, 6) << ro.out << ro.err;
        EXPECT_TRUE(has(ro.err, "is on a read-only file system (Read-only file system)")) << ro.err;
    }
}

// The scratch copy of the sample store that a full TMPDIR cuts short is
// removed before the tool says so: nothing of it is left.
TEST_F(VpdctlOpsTest, ASampleCopyIntoAFullTmpdirLeavesNothing) {
    fs::path tmp = dir() / "fulltmp";
    fs::create_directory(tmp);
    MountedStore mnt(tmp, "size=16k");
    if (!mnt.mounted()) GTEST_SKIP() << "no tmpfs mount here";
    {
        std::ofstream fill(tmp / "filler", std::ios::binary);
        std::string block(1024, 'x');
        while (fill.write(block.data(), block.size())) {}
    }
    ToolRun run = run_tool(VPDCTL_PATH, {"show", "U0.1-P1"}, {"TMPDIR=" + tmp.string(), "XDFC_DIR="});
    EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "copying the sample store into")) << run.err;
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(tmp))
        if (e.path().filename() != "filler") left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
}

// The built tool and its two libraries, copied where another user can read
// them: the build tree may lie in a directory only its owner may enter.
class ToolCopy {
public:
    ToolCopy() {
        dir_ = make_scratch_dir("tool");
        if (dir_.empty()) return;
        for (const char *file : {VPDCTL_PATH, UBNVPDM_LIBRARY, XPLAT_LIBRARY}) {
            fs::path to = dir_ / fs::path(file).filename();
            fs::copy_file(file, to);
            fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        }
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    ~ToolCopy() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    std::string tool() const { return (dir_ / fs::path(VPDCTL_PATH).filename()).string(); }
    std::string library_path() const { return "LD_LIBRARY_PATH=" + dir_.string(); }

private:
    fs::path dir_;
};

TEST_F(VpdctlOpsTest, PermissionOnTheFilesAndOnTheLockAreNamed) {
    if (getuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    vpdctl({"show", "U0.1-P1"});  // the lock exists, made by root with mode 0660
    const ToolCopy copy;
    auto as_nobody = [&](const std::vector<std::string> &args) {
        std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", copy.tool()};
        all.insert(all.end(), args.begin(), args.end());
        return run_tool("/usr/bin/setpriv", all, {copy.library_path()});
    };
    ToolRun runs = as_nobody({"--version"});
    if (runs.exit_code != 0) {
        GTEST_SKIP() << "the user nobody cannot run a copy of vpdctl in the temporary directory: " << runs.err;
    }
    fs::permissions(dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    ToolRun files = as_nobody({"--dir", dir().string(), "set", "U0.1-P1", "--pn", "X"});
    EXPECT_EQ(files.exit_code, 7) << files.out << files.err;
    EXPECT_TRUE(has(files.err, "Permission denied")) << files.err;
    EXPECT_TRUE(has(files.err, "owner root (uid 0), mode 0")) << files.err;

    fs::permissions(dir(), fs::perms::all);
    for (const auto &entry : fs::directory_iterator(dir())) fs::permissions(entry.path(), fs::perms::all);
    // The store's check and export take the lock as a call does: denied, it
    // is exit 8 (access), not 4 (busy).
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"show", "U0.1-P1"}, {"check"}, {"export"}, {"backup", (dir() / "b").string()}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> all = {"--dir", dir().string()};
        all.insert(all.end(), args.begin(), args.end());
        ToolRun lock = as_nobody(all);
        EXPECT_EQ(lock.exit_code, 8) << lock.out << lock.err;
        EXPECT_TRUE(has(lock.err, "permission denied on the lock (semaphore key 0x96728014, owner root (uid 0), "
                                  "mode 0660)"))
            << lock.err;
    }
}

// ---- selection and form -----------------------------------------------------

TEST_F(VpdctlOpsTest, ListColumnsFieldAndForms) {
    // The whole text is compared, so this also fixes the layout: each column is as wide as its
    // longest cell, here the 10 characters of U0.1-P1-C1, with two blanks between columns and
    // before the first.
    ToolRun list = vpdctl({"list", "-o", "location,ccin"});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, "XVPD_SEARCH_LOCATION: 0 (success)\n"
                        "  LOCATION    CCIN\n"
                        "  U0.1-P1     28D7\n"
                        "  U0.1-P1-C1  28E5\n"
                        "  U0.1-P1-C2  28E5\n"
                        "  U0.1-P1-M1  31A2\n"
                        "call result: 0\n");
    json j = vpdctl_json({"list"});
    EXPECT_EQ(j["records"][0]["count"], 4);
    ASSERT_EQ(j["records"][0]["records"].size(), 4u);
    EXPECT_EQ(j["records"][0]["records"][3]["part_number"], "44V7890");
    // PART is accepted for part_number: a column may be given in another case and shortened, while
    // the JSON key is still the full name.
    json some = vpdctl_json({"list", "-o", "location,PART"});
    EXPECT_EQ(some["records"][0]["records"][0], json({{"location", "U0.1-P1"}, {"part_number", "09P5678"}}));

    // The forms for other programs hold the rows only, without the line of the call and its
    // result. CSV ends its lines with CR LF, and the rows follow the order of the columns asked
    // for.
    ToolRun csv = vpdctl({"--format", "csv", "find", "--ccin", "28E5", "-o", "location,part_number"});
    EXPECT_EQ(csv.out, "location,part_number\r\nU0.1-P1-C1,12R3456\r\nU0.1-P1-C2,12R3456\r\n");
    ToolRun nd = vpdctl({"--format", "ndjson", "list", "-o", "location"});
    EXPECT_EQ(nd.out, "{\"location\":\"U0.1-P1\"}\n{\"location\":\"U0.1-P1-C1\"}\n{\"location\":\"U0.1-P1-C2\"}\n"
                      "{\"location\":\"U0.1-P1-M1\"}\n");
    ToolRun dump = vpdctl({"--format", "csv", "dump", "ubnvpd.dat", "-o", "ccin"});
    EXPECT_EQ(dump.out, "ccin\r\n28D7\r\n28E5\r\n28E5\r\n31A2\r\n");

    // --field prints the bare value, one line for each record found, so a script can take it
    // without any parsing.
    EXPECT_EQ(vpdctl({"show", "U0.1-P1-M1", "--field", "part_number"}).out, "44V7890\n");
    EXPECT_EQ(vpdctl({"find", "--ccin", "28E5", "--field", "location"}).out, "U0.1-P1-C1\nU0.1-P1-C2\n");
    EXPECT_EQ(vpdctl({"config", "--field", "serial_number"}).out, "10ABCDE\n");
    // Under --quiet the exit code alone says that nothing was found.
    ToolRun quiet = vpdctl({"--quiet", "show", "NO-SUCH"});
    EXPECT_EQ(quiet.exit_code, 1);
    EXPECT_EQ(quiet.out, "");

    // A column that does not exist is refused as wrong input; it is not left out silently.
    ToolRun bad = vpdctl({"list", "-o", "location,colour"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_TRUE(has(bad.err, "no column 'colour'")) << bad.err;
    ToolRun version = run_tool(VPDCTL_PATH, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_TRUE(has(version.out, "vpdctl 1.")) << version.out;
}

// The records of find, list and dump are written as they are read: the
// tool's peak memory on 65535 records stays near what the library itself
// needs for one lookup (its image of the file), far below the output.
TEST_F(VpdctlOpsTest, LargeOutputIsStreamed) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own memory hides the tool's";
#endif
    const Bytes big = numbered_records(65535);
    write_file("ubnvpd.dat", big);
    write_file("ubnvpdf.dat", big);
    ToolRun single = vpdctl({"show", "U100000-P1"}, {"XTR_FILE="});
    ASSERT_EQ(single.exit_code, 0) << single.err;
    // Brings the store's size to the unit of max_rss_kb. Each run below may exceed the single
    // lookup's peak by twice this size; a tool that gathered all its output before writing, which
    // in JSON is several times the store, would go past that.
    const long big_kb = static_cast<long>(big.size() / 1024);
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--json", "list"}, {"--format", "ndjson", "list"}, {"--json", "find", "--pn", "09P5678"},
             {"--json", "dump", "ubnvpd.dat"}, {"list"}}) {
        ToolRun run = vpdctl(args, {"XTR_FILE="});
        ASSERT_EQ(run.exit_code, 0) << args[1] << run.err;
        EXPECT_GT(run.out.size(), big.size()) << "the output is larger than the store";
        EXPECT_LT(run.max_rss_kb, single.max_rss_kb + 2 * big_kb)
            << args[1] << ": at most the search block beside the lookup's memory";
    }
}

TEST_F(VpdctlOpsTest, UnknownCommandNamesTheNearest) {
    ToolRun run = vpdctl({"shwo", "U0.1-P1"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(has(run.err, "unknown command 'shwo' (did you mean 'show'?)")) << run.err;
    // Nothing is near enough to this word, and the semicolon straight after it in the expected
    // text shows that no suggestion is made.
    run = vpdctl({"frobnicate"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(has(run.err, "unknown command 'frobnicate';")) << run.err;
}

// An option that no command of the line takes is named, with the command
// and the nearest option it does take; a value that begins with '-' is no
// option.
TEST_F(VpdctlOpsTest, UnknownOptionNamesTheCommandAndTheNearest) {
    // The cases cover a near miss under a two-word command, an option given as --bad=3 that is
    // named without its value, and --yes, which other commands take but list does not. In the
    // second case -5X is the value of --pn and must not be reported in place of --bad.
    const struct {
        std::vector<std::string> args;
        const char *told;
    } cases[] = {
        {{"config", "set", "--seriall", "X"},
         "vpdctl: config set: unknown option '--seriall' (did you mean '--serial'?); 'vpdctl config set --help'"},
        {{"set", "U0.1-P1-C1", "--pn", "-5X", "--bad=3"}, "vpdctl: set: unknown option '--bad';"},
        {{"list", "--yes"}, "vpdctl: list: unknown option '--yes';"},
    };
    for (const auto &c : cases) {
        ToolRun run = vpdctl(c.args);
        EXPECT_EQ(run.exit_code, 2) << c.args[0];
        EXPECT_TRUE(has(run.err, c.told)) << run.err;
    }
    // Here -abc is again a value, so the line fails for the surplus word at its end; a message
    // about an unknown option would mean that the value had been misread.
    ToolRun extra = vpdctl({"set", "U0.1-P1-C1", "--pn", "-abc", "extra"});
    EXPECT_EQ(extra.exit_code, 2);
    EXPECT_FALSE(has(extra.err, "unknown option")) << extra.err;
}

TEST_F(VpdctlOpsTest, AFailedWriteOfTheOutputIsAFailure) {
    // Each write to /dev/full fails with ENOSPC, so the tool meets the error without a disk being
    // filled. The shell prints the exit code to stderr, since stdout is not where the message is
    // looked for.
    ToolRun full = shell("$VPDCTL list > /dev/full; echo \"exit $?\" >&2");
    EXPECT_TRUE(has(full.err, "vpdctl: writing the output failed: No space left on device")) << full.err;
    EXPECT_TRUE(has(full.err, "exit 3")) << full.err;
    ToolRun big = shell("$VPDCTL --json export > /dev/full; echo \"exit $?\" >&2");
    EXPECT_TRUE(has(big.err, "vpdctl: writing the output failed: No space left on device")) << big.err;
    // A closed pipe ends the tool quietly by SIGPIPE, as ls | head does.
    for (const char *form : {"--json", "--format=table"}) {
        // The pause lets true end first, so the pipe has no reader by the time the tool writes. A
        // shell reports a death by signal as 128 plus its number; SIGPIPE is 13, which gives 141.
        // The code goes to stderr because stdout is the broken pipe.
        ToolRun pipe = shell(std::string("{ sleep 0.2; $VPDCTL ") + form + " list; echo \"exit $?\" >&2; } | true");
        EXPECT_FALSE(has(pipe.err, "vpdctl:")) << pipe.err;
        EXPECT_TRUE(has(pipe.err, "exit 141")) << pipe.err;
    }
}

// ---- the lock and signals -----------------------------------------------------

TEST_F(VpdctlOpsTest, TimeoutCapsTheWaitAndNamesTheHolder) {
    // Held to the end of the test by this process, so getpid() is the pid each message has to
    // name.
    HeldLock lock;
    // The failure is told once, with its cause.
    auto told_once = [](const std::string &err) {
        // Counts the places where the phrase stands; each search starts one character after the
        // last hit, or it would find the same one for ever.
        std::size_t times = 0;
        for (std::size_t at = err.find("could not be locked"); at != std::string::npos;
             at = err.find("could not be locked", at + 1))
            ++times;
        return times == 1;
    };
    auto start = std::chrono::steady_clock::now();
    ToolRun run = vpdctl({"--timeout", "0", "show", "U0.1-P1"});
    // A timeout of 0 means one try and no waiting; the second allowed is for starting the process.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(run.exit_code, 4) << run.out << run.err;
    EXPECT_TRUE(has(run.err, "is held by pid " + std::to_string(getpid()))) << run.err;
    EXPECT_TRUE(told_once(run.err)) << run.err;
    // The last argument is the exit code expected. Even when the lock is not obtained, the JSON
    // output is complete, with a record that says the call was not processed.
    json j = vpdctl_json({"--timeout", "0.2", "show", "U0.1-P1"}, 4);
    EXPECT_FALSE(j["records"][0]["processed"].get<bool>());
    // The commands that change the store wait for their own hold with the
    // same cap and say the same.
    Bytes vpd = read_file("ubnvpd.dat");
    // The commands without --yes belong here too: changing a single record needs no confirmation,
    // so they go as far as the lock and end with 4, not 2.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"set", "U0.1-P1-C9", "--pn", "11X1111"}, {"rm", "U0.1-P1-C1", "--yes"}, {"rm", "U0.1-P1-C1"},
             {"stamp", "--yes"}, {"config", "set", "--serial", "X"}, {"mv", "U0.1-P1-C1", "U0.1-P1-C8"},
             {"mv", "U0.1-P1", "U0.2-P1", "--force"}}) {
        std::vector<std::string> timed = args;
        timed.insert(timed.begin(), {"--timeout", "0.2"});
        ToolRun changing = vpdctl(timed);
        EXPECT_EQ(changing.exit_code, 4) << args[0] << changing.out << changing.err;
        EXPECT_TRUE(has(changing.err, "is held by pid " + std::to_string(getpid()))) << changing.err;
        EXPECT_TRUE(has(changing.err, "vpdctl: the store could not be locked")) << changing.err;
        EXPECT_TRUE(told_once(changing.err)) << changing.err;
        // Compares the bytes after each command, so a change made without the lock would be traced
        // to the command that made it.
        EXPECT_EQ(read_file("ubnvpd.dat"), vpd) << args[0];
    }
    json set = vpdctl_json({"--timeout", "0", "set", "U0.1-P1-C9", "--pn", "11X1111"}, 4);
    EXPECT_FALSE(set["records"][0]["processed"].get<bool>()) << set.dump();
}

// Before the call that changes the store has begun, a signal ends the tool
// at once, by that signal, with nothing changed and no scratch copy left.
TEST_F(VpdctlOpsTest, ASignalWhileWaitingForTheLockEndsTheToolAtOnce) {
    // Given to each child as TMPDIR, so its scratch copies land in a directory of their own, and
    // an empty directory afterwards proves they were removed.
    fs::path tmp = dir() / "tmp";
    fs::create_directories(tmp);
    fs::path backup = dir() / "backup";
    // The order counts: the backup and the export are taken from the full store and the record is
    // removed after that, so restore and import have something to change. All of it comes before
    // HeldLock below, since these runs need the lock themselves.
    ASSERT_EQ(vpdctl({"backup", backup.string()}).exit_code, 0);
    ToolRun exported = vpdctl({"--json", "export"});
    std::ofstream(dir() / "export.json") << exported.out;
    ASSERT_EQ(vpdctl({"rm", "U0.1-P1-C1", "--yes"}).exit_code, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"set", "U0.1-P1-C9", "--pn", "11X1111"}, {"rm", "U0.1-P1-C2", "--yes"}, {"rm", "U0.1-P1-C2"},
        {"mv", "U0.1-P1-C2", "U0.1-P1-C8", "--yes"}, {"stamp", "--yes"},
        {"restore", backup.string(), "--yes"}, {"import", (dir() / "export.json").string(), "--yes"},
        {"--json", "backup", (dir() / "b2").string()}};
    // The signals take turns over the commands by i % 3: set gets SIGINT, the first rm SIGTERM,
    // the second SIGHUP, mv SIGINT again, and so on, so all three are used without running each
    // command three times.
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    // Held through the whole loop, so no command can get the lock and finish; its only way to end
    // is the signal.
    HeldLock lock;
    Bytes vpd = read_file("ubnvpd.dat");
    for (std::size_t i = 0; i < commands.size(); ++i) {
        std::vector<std::string> args = commands[i];
        args.insert(args.begin(), {"--dir", dir().string()});
        ToolChild child = start_tool(VPDCTL_PATH, args, {"TMPDIR=" + tmp.string()});
        // The signal has to wait for this message. Sent earlier, it could strike before the tool
        // had begun to wait, and the test would show nothing about the waiting.
        ASSERT_TRUE(wait_for_text(child, "waiting for the lock (held by pid " + std::to_string(getpid()) + ")", 5s))
            << commands[i][0] << stderr_so_far(child);
        auto sent = std::chrono::steady_clock::now();
        kill(child.pid, signals[i % 3]);
        ToolRun run = finish_tool(child);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << commands[i][0] << ": at once";
        EXPECT_EQ(run.signal, signals[i % 3]) << commands[i][0] << run.err;
        EXPECT_EQ(run.out, "") << commands[i][0];
        // That word belongs to the notice of a signal that comes during a call; while the tool
        // waits for the lock there is no call to finish.
        EXPECT_FALSE(has(run.err, "interrupt")) << run.err;
        EXPECT_EQ(read_file("ubnvpd.dat"), vpd) << commands[i][0] << ": nothing changed";
        EXPECT_TRUE(fs::is_empty(tmp)) << commands[i][0] << ": no scratch copy left";
    }
    // The interrupted backup must not leave this file behind, whether or not it had created the
    // directory.
    EXPECT_FALSE(fs::exists(dir() / "b2" / "vpdctl-backup.txt"));
}

// A store of `count` records at distinct locations.
Bytes big_store(const Bytes &first, int count) {
    // Takes the first record as the pattern and writes only the location anew, with its closing
    // zero byte, at the start of the record. For i = 0 this is U100000-P1 and for i = 65534
    // U165534-P1: counting from 100000 keeps all of them 10 characters long, so each one covers
    // the last completely.
    Bytes one = first;
    one.resize(sizeof(XVPD_VPD_RECORD));
    Bytes big;
    big.reserve(static_cast<std::size_t>(count) * one.size());
    for (int i = 0; i < count; ++i) {
        std::string loc = "U" + std::to_string(100000 + i) + "-P1";
        std::copy(loc.begin(), loc.end(), one.begin());
        one[loc.size()] = 0;
        big.insert(big.end(), one.begin(), one.end());
    }
    return big;
}

bool lock_held_by(pid_t pid) {
    // Asks for the state without taking the lock, so the question does not get in the tool's way.
    // The pid has to match, since another process may be the holder, and a failed query counts as
    // not held.
    XSEM_LOCK_STATE state{};
    int32_t rc = 0;
    return xsem_queryLock(kLockKey, &state, &rc) == 0 && state.held && state.holder_pid == pid;
}

// Once the call (or the tool's own hold of the lock) has begun, a signal is
// acknowledged, the outcome is told, and then the signal ends the tool.
TEST_F(VpdctlOpsTest, ASignalDuringTheCallIsToldAndActsAfterTheOutcome) {
    // The size gives the tool enough work under the lock for the polling below to find it there
    // and for the signal to arrive before it is done.
    write_file("ubnvpd.dat", big_store(read_file("ubnvpd.dat"), 65535));
    fs::path backup = dir() / "backup";
    ASSERT_EQ(vpdctl({"backup", backup.string()}).exit_code, 0);
    ToolRun exported = vpdctl({"--json", "export"});
    std::ofstream(dir() / "export.json") << exported.out;
    exported = ToolRun{};
    struct Case {
        std::vector<std::string> args;
        std::string outcome;
    };
    // Each case pairs a command with the text that shows its outcome was told. They run in this
    // order on the same store, so a case meets what the ones before it left.
    const Case cases[] = {
        {{"stamp", "--yes"}, "call result: 0"},
        {{"restore", backup.string(), "--yes", "--force"}, "restore: 4 files of"},
        {{"import", (dir() / "export.json").string(), "--yes"}, "import: merged into"},
    };
    for (const Case &c : cases) {
        if (c.args[0] == "import") {
            ASSERT_EQ(vpdctl({"stamp", "--yes"}).exit_code, 0);  // something to import
        }
        if (c.args[0] == "restore") write_file("ubnvpdc.dat", Bytes(77, 0));
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--dir", dir().string()});
        ToolChild child = start_tool(VPDCTL_PATH, args, {"XTR_FILE="});
        auto end = std::chrono::steady_clock::now() + 90s;  // a sanitizer build reads the export slowly
        bool held = false;
        // Polls each millisecond, since the hold may be short. The assignment inside the condition
        // keeps the last answer: held is still false if the time ran out.
        while (!(held = lock_held_by(child.pid)) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        kill(child.pid, SIGINT);
        // The signal is sent and the child collected even if the lock was never seen held; an
        // ASSERT would leave the test with the child still running.
        EXPECT_TRUE(held) << c.args[0] << ": the signal came once the tool held the lock";
        ToolRun run = finish_tool(child);
        // Although the command succeeded, the tool ends by SIGINT and not with exit code 0, so a
        // calling shell sees that it was interrupted.
        EXPECT_EQ(run.signal, SIGINT) << c.args[0] << run.err;
        EXPECT_TRUE(has(run.err, "vpdctl: interrupt: finishing the current call")) << c.args[0] << run.err;
        EXPECT_TRUE(has(run.out, c.outcome)) << c.args[0] << ": the outcome is told first: " << run.out << run.err;
    }
}

// True once the main thread of process `pid` waits in the kernel for the
// semaphore (else false after `limit`).
bool waits_for_semaphore(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // The first word of this file is the number of the system call the process is blocked in.
        // While it runs, the file says so in a word, the reading of a number fails and the loop
        // goes on; the same happens when the process has gone. The numbers differ between
        // architectures, hence the SYS_ names.
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        if (in >> number && (number == SYS_semtimedop || number == SYS_semop)) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// A signal sent as the tool takes the lock, round after round, with a second
// process taking the lock right after it: either the tool changed nothing
// and died by the signal, or it changed the store and told the outcome;
// never a change and a silent death.
TEST_F(VpdctlOpsTest, ASignalAsTheToolTakesTheLockNeverEndsItSilentlyAfterAChange) {
    // Each round deletes a record of its own, U100000-P1 in round 0 to U100039-P1 in round 39, so
    // a record kept or removed in one round does not affect the next.
    constexpr int kRounds = 40;
    write_file("ubnvpd.dat", big_store(read_file("ubnvpd.dat"), 2000));
    const std::size_t record = sizeof(XVPD_VPD_RECORD);
    int died_unchanged = 0, told = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Read anew each time, because every round that changed the store has left it one record
        // shorter.
        const std::size_t size = read_file("ubnvpd.dat").size();
        // An optional lets the lock be given up and taken again at chosen points within the round.
        // It is taken before the tool starts, so the tool is sure to find it held.
        std::optional<HeldLock> lock(std::in_place);
        ToolChild child = start_tool(VPDCTL_PATH, {"--dir", dir().string(), "rm",
                                                   "U" + std::to_string(100000 + round) + "-P1", "--yes"});
        // The lock is freed only when the child is blocked on the semaphore itself, so the signal
        // that follows meets it just as it obtains the lock.
        EXPECT_TRUE(waits_for_semaphore(child.pid, 30s)) << round;
        // True for rounds 4, 9, 14 and so on to 39, eight of the 40. The pause gives the tool time
        // to die before the lock is freed; otherwise it might still obtain the lock and make the
        // change.
        if (round % 5 == 4) {  // while it waits: it ends, unchanged, before the lock is free
            kill(child.pid, SIGINT);
            std::this_thread::sleep_for(100ms);
        }
        lock.reset();
        // Spreads the signal over the moments after the release. Rounds divisible by 4 send it at
        // once, round 1 after 400 microseconds, round 15 after 6000 and round 33, where 33 % 17 is
        // 16, after 6400, the longest.
        if (round % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(400 * (round % 17)));
        kill(child.pid, SIGINT);
        // Waits until the tool has let go if it had the lock. If the tool had not obtained it yet,
        // this hold keeps it waiting, and the signal has to end it there.
        lock.emplace();  // another process has the lock next
        ToolRun run = finish_tool(child);
        lock.reset();
        // Only a store shorter by exactly one record counts as changed. Any other size falls to
        // the other branch, where the comparison with the old size fails.
        const bool changed = read_file("ubnvpd.dat").size() == size - record;
        if (changed) {  // done and told, then ended by the signal (unless it had ended before it came)
            ++told;
            EXPECT_NE(round % 5, 4) << round << ": the signal came while it waited";
            EXPECT_TRUE(has(run.out, "matched 1 record, deleted 1")) << round << ": the change is told: " << run.err;
            EXPECT_TRUE(has(run.out, "call result: 0")) << round << run.out;
            // Exit code 0 is right as well: with a long delay the tool may have finished before
            // the signal was sent.
            EXPECT_TRUE(run.signal == SIGINT || run.exit_code == 0) << round << run.err;
        } else {
            ++died_unchanged;
            EXPECT_EQ(run.signal, SIGINT) << round << run.err;
            EXPECT_EQ(read_file("ubnvpd.dat").size(), size) << round;
            EXPECT_EQ(run.out, "") << round;
        }
    }
    // How the rounds divide depends on the timing of the machine, so the figures are printed for
    // the reader and not checked.
    std::cout << "[ rounds ] " << told << " changed and told, " << died_unchanged << " ended unchanged\n";
}

// ---- input checked before any call -------------------------------------------

struct RefusedCase {
    std::vector<std::string> args;
    // Two pieces of text that the message must hold: the name of the argument at fault and the
    // reason for the refusal.
    std::string option, why;
};

TEST_F(VpdctlOpsTest, InputIsCheckedBeforeAnyCall) {
    // Several values lie just past a limit: 26 bytes of location where 25 fit, 28 hexadecimal
    // digits, which are 14 bytes, where 13 fit, and 36 digits, 18 bytes, where 17 fit. The name
    // thirteen.dat1 has 13 characters for 12 places. The last time stamp has its 14 digits, but 13
    // for the month.
    const RefusedCase cases[] = {
        {{"show", "U0.1 P1"}, "LOCATION", "holds a blank; the library cuts a location at its first blank"},
        {{"show", ""}, "LOCATION", "is empty"},
        {{"show", "U0.1\x01P1"}, "LOCATION", "holds a control byte"},
        {{"show", std::string(26, 'L')}, "LOCATION", "holds at most 25 bytes (its field is 26 bytes"},
        {{"find", "--ccin", ""}, "--ccin", "is empty"},
        {{"find", "--pn", " A B"}, "--pn", "begins with a blank"},
        {{"find", "--pn", "A B "}, "--pn", "ends with a blank"},
        {{"rm", "--all", "", "--yes"}, "--all", "is empty"},
        {{"mv", "U0.1-P1", "U0.2 P1"}, "NEW", "holds a blank"},
        {{"set", "P1", "--pn", "1234567890123"}, "--pn", "holds at most 12 bytes (its field is 13 bytes"},
        {{"set", "P1", "--ccin", "ABCDE"}, "--ccin", "holds at most 4 bytes"},
        {{"set", "P1", "--serial", "A\tB"}, "--serial", "holds a control byte"},
        {{"set", "P1", "--field-39", "zz"}, "--field-39", "takes hexadecimal digits only"},
        {{"set", "P1", "--field-120", "abc"}, "--field-120", "odd count"},
        {{"set", "P1", "--field-39", std::string(28, 'a')}, "--field-39", "holds at most 13 bytes (26 hexadecimal digits)"},
        {{"config", "set", "--field-48", std::string(36, '0')}, "--field-48", "holds at most 17 bytes"},
        {{"set", "P1", "--pn", "X", "--default", "thirteen.dat1"}, "--default", "at most 12 bytes"},
        {{"set", "P1", "--pn", "X", "--default", "../x.dat"}, "--default", "without a '/'"},
        {{"set", "P1", "--time-stamp", "2026"}, "--time-stamp", "14 digits, YYYYMMDDhhmmss"},
        {{"set", "P1", "--time-stamp", "20261301093000"}, "--time-stamp", "14 digits, YYYYMMDDhhmmss"},
    };
    for (const RefusedCase &c : cases) {
        ToolRun run = vpdctl(c.args);
        EXPECT_EQ(run.exit_code, 2) << c.args[0] << " " << c.option << run.out << run.err;
        EXPECT_TRUE(has(run.err, c.option)) << run.err;
        EXPECT_TRUE(has(run.err, c.why)) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // The proof for the whole loop: the cases share one store, so a single call by one of them
    // would have left a trace here.
    EXPECT_TRUE(traces().empty()) << "no call was made";
}

TEST_F(VpdctlOpsTest, KeysAreNormalisedAsTheLibraryComparesThem) {
    // Typed in lower case, both locations are found and stored in upper case, and the output shows
    // them that way.
    ToolRun moved = vpdctl({"mv", "u0.1-p1-c2", "u0.1-p1-c7"});
    EXPECT_EQ(moved.exit_code, 0) << moved.err;
    EXPECT_TRUE(has(moved.out, "  U0.1-P1-C2 -> U0.1-P1-C7\n")) << moved.out;
    json shown = vpdctl_json({"show", "u0.1-p1-m1"});
    EXPECT_EQ(shown["records"][0]["record"]["location"], "U0.1-P1-M1") << "the stored location, not the typed";
    EXPECT_TRUE(has(vpdctl({"show", "u0.1-p1-m1"}).out, "  U0.1-P1-M1  44V7890"));
    json set = vpdctl_json({"set", "U0.1-P1-C9", "--pn", "11x1111", "--mt", "abc", "--model", "m1", "--serial", "s1"});
    EXPECT_EQ(set["records"][0]["after"]["machine_type"], "ABC") << "shown as stored";
    EXPECT_EQ(set["records"][0]["after"]["model"], "M1");
    EXPECT_EQ(set["records"][0]["after"]["serial_number"], "S1");
    // The part number keeps the lower-case x, unlike the machine type, the model and the serial
    // number set in the same call: not every field is put in upper case.
    EXPECT_EQ(set["records"][0]["after"]["part_number"], "11x1111");
}

// ---- outcomes told as they are ------------------------------------------------

TEST_F(VpdctlOpsTest, RmAndMvTellWhatMatchedAndChanged) {
    // No match is exit code 1, but still a complete result with both counts at 0, so a script can
    // tell it from a refusal.
    json none = vpdctl_json({"rm", "NO-SUCH"}, 1);
    EXPECT_EQ(none["records"][0]["matched"], 0);
    EXPECT_EQ(none["records"][0]["changed"], 0);
    EXPECT_EQ(vpdctl({"rm", "NO-SUCH"}).exit_code, 1);
    EXPECT_EQ(vpdctl({"mv", "NOWHERE", "NOWHERX"}).exit_code, 1);

    // Given in lower case, the ccin still matches U0.1-P1-C1 and U0.1-P1-C2. This leaves two
    // records, on which the count of the move below depends.
    json gone = vpdctl_json({"rm", "--ccin", "28e5", "--yes"});
    EXPECT_EQ(gone["records"][0]["matched"], 2);
    ASSERT_EQ(gone["records"][0]["deleted"].size(), 2u);
    EXPECT_EQ(gone["records"][0]["deleted"][1]["location"], "U0.1-P1-C2");

    json moved = vpdctl_json({"mv", "U0.1-P1", "U0.2-P1", "--yes"});
    EXPECT_EQ(moved["records"][0]["changed"], 2) << "U0.1-P1 and U0.1-P1-M1";
    // A move takes the records below the location along: the old beginning is replaced and the
    // rest, here -M1, is kept.
    EXPECT_EQ(moved["records"][0]["moved"][1], json({{"before", "U0.1-P1-M1"}, {"after", "U0.2-P1-M1"}}));
}

TEST_F(VpdctlOpsTest, MvOntoAnExistingLocationNeedsForce) {
    Bytes before = read_file("ubnvpd.dat");
    ToolRun refused = vpdctl({"mv", "U0.1-P1-C1", "U0.1-P1-C2"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_TRUE(has(refused.err, "a duplicate location")) << refused.err;
    EXPECT_TRUE(has(refused.err, "--force")) << refused.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), before);
    // A move among other changes is judged on a copy of the store, and
    // refused the same way.  Without --yes the chain's two changed records
    // are asked for first, told as the chain's, not as the move's.
    const std::string lines = "set U0.1-P1-C9 --pn 11X1111\nmv U0.1-P1-C1 U0.1-P1-C2\n";
    // The last argument is the child's standard input, which run reads for the name -. Both runs
    // of the chain end with 2, so only the message shows whether the question or the duplicate
    // stopped it.
    ToolRun unasked = vpdctl({"run", "-"}, {}, lines);
    EXPECT_EQ(unasked.exit_code, 2) << unasked.out << unasked.err;
    EXPECT_TRUE(has(unasked.err, "this chain, a move among its changes, changes 2 records")) << unasked.err;
    ToolRun in_run = vpdctl({"run", "-", "--yes"}, {}, lines);
    EXPECT_EQ(in_run.exit_code, 2) << in_run.out << in_run.err;
    EXPECT_TRUE(has(in_run.err, "a duplicate location")) << in_run.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), before);
    // --force really does make the duplicate, so the check that follows finds it and ends with 1.
    json forced = vpdctl_json({"mv", "U0.1-P1-C1", "U0.1-P1-C2", "--force"});
    EXPECT_EQ(forced["records"][0]["changed"], 1);
    json check = vpdctl_json({"check", "ubnvpd.dat"}, 1);
    EXPECT_EQ(check["problems"][0]["kind"], "duplicate_location");
}

TEST_F(VpdctlOpsTest, SetSaysWhetherItAddedOrChanged) {
    json added = vpdctl_json({"set", "U0.1-P1-C9", "--pn", "11X1111"});
    json r = added["records"][0];
    EXPECT_EQ(r["added"], true);
    // Null, and not an empty record, is how an added record is told from one whose fields were
    // blank.
    EXPECT_TRUE(r["before"].is_null());
    EXPECT_EQ(r["after"]["part_number"], "11X1111");
    // Only field_52 is named, so the call finds the record added above and changes it; before and
    // after then show the old and the new value.
    json changed = vpdctl_json({"set", "U0.1-P1-C9", "--field-52", "NOTE"});
    r = changed["records"][0];
    EXPECT_EQ(r["added"], false);
    EXPECT_EQ(r["changed"], true);
    EXPECT_EQ(r["before"]["field_52"], "");
    EXPECT_EQ(r["after"]["field_52"], "NOTE");
    // The same values with the same time stamp: nothing new.
    ToolRun text = vpdctl({"set", "U0.1-P1-C9", "--field-52", "NOTE2", "--time-stamp", "20261224000000"});
    EXPECT_TRUE(has(text.out, "  changed:\n  before:\n")) << text.out;
    EXPECT_TRUE(has(text.out, "  after:\n")) << text.out;
    // The time stamp is given in both calls, so it cannot be what differs. With nothing else new
    // either, the tool reports no change and ends with 1.
    json same = vpdctl_json({"set", "U0.1-P1-C9", "--field-52", "NOTE2", "--time-stamp", "20261224000000"}, 1);
    EXPECT_EQ(same["records"][0]["changed"], false) << "nothing new: exit 1";
}

TEST_F(VpdctlOpsTest, RunEndsWithASummaryAndReadsStandardInput) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const std::string chain = "show U0.1-P1-C1\nshow NO-SUCH\nset U0.1-P1-C9 --pn 11X1111\n";
    ToolRun run = vpdctl({"run", "-"}, {}, chain);
    // A record that is not found does not stop the chain: the set after it is still applied, which
    // makes 2 applied and 1 failed. The exit code reports the failure.
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(has(run.out, "call result: 2\nrun: 2 applied, 1 failed, 0 not processed\n")) << run.out;
    json j = vpdctl_json({"run", "-"}, 1, {}, chain);
    EXPECT_EQ(j["summary"], json({{"applied", 2}, {"failed", 1}, {"not_processed", 0}}));
    // The injected fault makes the write of ubnvpd.dat fail, and unlike a missing record this does
    // stop the chain: the first show counts as applied, the set as failed and the last show as not
    // processed.
    ToolRun stopped = vpdctl({"run", "-"}, {"XPLAT_FAULTS=xdfc_write@ubnvpd.dat:1"},
                             "show U0.1-P1-C1\nset U0.1-P1-C9 --pn 11X1111\nshow U0.1-P1\n");
    EXPECT_EQ(stopped.exit_code, 3);
    EXPECT_TRUE(has(stopped.out, "run: 1 applied, 1 failed, 1 not processed\n")) << stopped.out;
}

// ---- safety rails -----------------------------------------------------------------

TEST_F(VpdctlOpsTest, DryRunShowsWhatWouldChangeAndTouchesNothing) {
    const std::vector<std::string> cases[] = {
        {"rm", "U0.1-P1-C1"}, {"rm", "--all", "P1-C"}, {"rm", "--ccin", "28E5"}, {"mv", "U0.1-P1", "U0.2-P1"},
        {"stamp"}, {"stamp", "--fix"}, {"stamp", "--cleanup"}, {"rm", "U0.1-P1", "--default", "spare.dat"}};
    // For the last case, which works on a file other than ubnvpd.dat; both files are compared
    // after each command.
    write_file("spare.dat", read_file("ubnvpd.dat"));
    Bytes vpd = read_file("ubnvpd.dat"), spare = read_file("spare.dat");
    for (std::vector<std::string> args : cases) {
        args.push_back("--dry-run");
        ToolRun run = vpdctl(args);
        // 0 or 1, since a dry run may find that there is nothing to change. The JSON form of the
        // same command must then end with the same code.
        EXPECT_LE(run.exit_code, 1) << args[0] << run.err;
        EXPECT_TRUE(has(run.out, "dry run: nothing was changed\n")) << run.out;
        json j = vpdctl_json(args, run.exit_code);
        EXPECT_EQ(j["dry_run"], true);
        EXPECT_EQ(read_file("ubnvpd.dat"), vpd) << args[0];
        EXPECT_EQ(read_file("spare.dat"), spare) << args[0];
    }
    // P1-C stands in the middle of the locations, not at their start, and still matches U0.1-P1-C1
    // and U0.1-P1-C2. The same count here and in the other tests' real deletions is what makes the
    // preview dependable.
    EXPECT_TRUE(has(vpdctl({"rm", "--all", "P1-C", "--dry-run"}).out, "matched 2 records, deleted 2\n"));
    json moved = vpdctl_json({"mv", "U0.1-P1", "U0.2-P1", "--dry-run"});
    // All four records of the sample lie at or below U0.1-P1; the same move in
    // RmAndMvTellWhatMatchedAndChanged changes 2 because two were deleted before it.
    EXPECT_EQ(moved["records"][0]["changed"], 4);
    // A real change may go through a working file; a dry run must not leave one in the store.
    EXPECT_FALSE(exists("tempvpd.dat"));
}

TEST_F(VpdctlOpsTest, DestructiveCommandsNeedYesWithoutATerminal) {
    Bytes vpd = read_file("ubnvpd.dat");
    // The commands here either select records by a pattern or go over the whole store. The child
    // has no terminal to be asked on, so it refuses instead of going ahead.
    const std::vector<std::string> cases[] = {
        {"rm", "--all", "P1-C"}, {"rm", "--ccin", "28E5"}, {"stamp"}, {"stamp", "--cleanup"}};
    for (std::vector<std::string> args : cases) {
        ToolRun run = vpdctl(args);
        EXPECT_EQ(run.exit_code, 2) << args[0] << run.out;
        EXPECT_TRUE(has(run.err, "give --yes")) << run.err;
        EXPECT_EQ(read_file("ubnvpd.dat"), vpd) << args[0];
    }
    EXPECT_EQ(vpdctl({"stamp", "--fix"}).exit_code, 0) << "fills only what is empty";
    EXPECT_EQ(vpdctl({"rm", "--ccin", "28E5", "--yes"}).exit_code, 0);
    // Two of the four sample records have the ccin 28E5, so two remain.
    EXPECT_EQ(read_file("ubnvpd.dat").size(), 2u * sizeof(XVPD_VPD_RECORD));
}

// The end of the input at the question (the terminal closed, ^D) is no.
TEST_F(VpdctlOpsTest, EndOfInputAtTheQuestionIsNo) {
    // script runs the line on a terminal of its own, which is what makes the tool ask. Its option
    // e passes on the exit code of the command, and everything shown on the terminal, the question
    // included, arrives in run.out.
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give the tool a terminal";
    std::string line = std::string(VPDCTL_PATH) + " --dir " + dir().string() + " rm --ccin 28E5";
    Bytes vpd = read_file("ubnvpd.dat");
    // Once the input simply ends, once it sends the byte that ^D produces on a terminal.
    for (const char *input : {"", "\x04"}) {
        ToolRun run = run_tool("/usr/bin/script", {"-qec", line, "/dev/null"}, {}, input);
        EXPECT_TRUE(has(run.out, "make these changes in " + dir().string() + "? [y/N]")) << run.out;
        EXPECT_TRUE(has(run.out, "nothing was changed")) << run.out;
        EXPECT_EQ(run.exit_code, 1) << run.out;
        EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
    }
}

TEST_F(VpdctlOpsTest, DeletingEveryRecordWarnsAndNeedsYes) {
    Bytes vpd = read_file("ubnvpd.dat");
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"rm", "--all", "U0"}, {"rm", "--all", "U0", "--yes", "--dry-run"}}) {
        ToolRun run = vpdctl(args);
        // The form with three words is the one without --yes, which has to be refused with the
        // warning. The other is a dry run, where --yes must not lead to a change either; for both
        // the file is compared.
        if (args.size() == 3) {
            EXPECT_EQ(run.exit_code, 2);
            EXPECT_TRUE(has(run.err, "deletes every record of ubnvpd.dat: the store then has no VPD file")) << run.err;
        }
        EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
    }
    // Cuts the store down to its first record, U0.1-P1. The plain rm of one location, which
    // otherwise needs no confirmation, now removes the last record and so has to ask.
    write_file("ubnvpd.dat", Bytes(vpd.begin(), vpd.begin() + sizeof(XVPD_VPD_RECORD)));
    ToolRun last = vpdctl({"rm", "U0.1-P1"});
    EXPECT_EQ(last.exit_code, 2) << "even the plain form, without a terminal";
    EXPECT_TRUE(has(last.err, "give --yes")) << last.err;
    EXPECT_TRUE(exists("ubnvpd.dat"));
    ToolRun done = vpdctl({"rm", "U0.1-P1", "--yes"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_TRUE(has(done.err, "the store then has no VPD file")) << done.err;
    // With its last record deleted the file itself is gone; it is not left behind with no bytes in
    // it.
    EXPECT_FALSE(exists("ubnvpd.dat"));
}

TEST_F(VpdctlOpsTest, ATerminalIsAsked) {
    if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "no script(1) to give the tool a terminal";
    std::string line = std::string(VPDCTL_PATH) + " --dir " + dir().string() + " rm --ccin 28E5";
    Bytes vpd = read_file("ubnvpd.dat");
    ToolRun no = run_tool("/usr/bin/script", {"-qec", line, "/dev/null"}, {}, "n\n");
    EXPECT_TRUE(has(no.out, "make these changes in " + dir().string() + "? [y/N]")) << no.out;
    // The preview is worded like the result of a real deletion, so it is the line about nothing
    // being changed and the comparison of the bytes that show the answer was heeded.
    EXPECT_TRUE(has(no.out, "matched 2 records, deleted 2")) << "what would change is shown first: " << no.out;
    EXPECT_TRUE(has(no.out, "nothing was changed")) << no.out;
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
    // The same line on the unchanged store, with only the answer different, now goes through and
    // leaves two of the four records.
    ToolRun yes = run_tool("/usr/bin/script", {"-qec", line, "/dev/null"}, {}, "y\n");
    EXPECT_TRUE(has(yes.out, "XVPD_DELETE_CCIN: 0 (success)")) << yes.out;
    EXPECT_EQ(read_file("ubnvpd.dat").size(), 2u * sizeof(XVPD_VPD_RECORD));
}

}  // namespace
