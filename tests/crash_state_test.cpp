// The crash-state check of vpdctl's own store operations (backup, restore,
// import, repair, reserve), and the check's self-tests: with syncing off, or
// with the syncs skipped by a "nosync" fault, the check and the power-cut
// ledger must find changes lost.  The library's commands are checked in
// crash_sweep_test (EveryCrashStateOfItsSystemCalls).
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "service_settings.h"
#include "crash_states.h"
#include "store_fixture.h"
#include "tool_runner.h"
#include "xdfc.h"
#include "xplat_faults.h"

namespace {

constexpr char kSkipSyncs[] = "xdfc_sync:*:nosync,xdfc_sync_dir:*:nosync";
const char *const kStoreFiles[] = {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat"};

// vpdctl on the case's store.
using Tool = std::function<ToolRun(std::vector<std::string>)>;

class CrashStateTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        set_service_setting("XTR_FILE", nullptr);
        log_ = dir().parent_path() / (dir().filename().string() + ".log");  // outside the root
        set_service_setting("XLOG_FILE", log_.c_str());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(log_, ec);
        StoreTest::TearDown();
    }

    Tool tool() const {
        return [this](std::vector<std::string> args) { return vpdctl(std::move(args)); };
    }

    // The store of vpdctl's cases: a copy of the sample store in store/.
    fs::path store() const { return dir() / "store"; }
    void copy_sample_store() const {
        fs::create_directories(store());
        fs::create_directories(dir() / "tmp");
        for (const auto &entry : fs::directory_iterator(VPDCTL_SAMPLE))
            fs::copy_file(entry.path(), store() / entry.path().filename());
    }
    ToolRun vpdctl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--dir", store().string()});
        return run_tool(VPDCTL_PATH, args, {"XDFC_SYNC=0"});
    }

    // vpdctl run under the recorder, syncing for real.
    crash_states::Record record_vpdctl(std::vector<std::string> args, const std::string &faults = "") const {
        args.insert(args.begin(), {"--dir", store().string()});
        const std::string tmp = (dir() / "tmp").string();
        return crash_states::record(dir(), [&] {
            set_service_setting("XDFC_SYNC", "1");
            setenv("TMPDIR", tmp.c_str(), 1);  // a scratch copy is under the root too
            // LeakSanitizer cannot run under ptrace: a sanitizer build's
            // vpdctl would end in its fatal error, not the command's status.
            const char *asan = getenv("ASAN_OPTIONS");
            std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
            asan_options += "detect_leaks=0";
            setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
            if (faults.empty()) {
                unsetenv("XPLAT_FAULTS");
            } else {
                setenv("XPLAT_FAULTS", faults.c_str(), 1);
            }
            std::vector<char *> argv{const_cast<char *>(VPDCTL_PATH)};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execv(VPDCTL_PATH, argv.data());
            _exit(127);
        });
    }

    // A library chain of one command on the store in dir(), recorded.
    crash_states::Record record_command(int32_t command, const std::string &location,
                                       const std::string &faults = "", const char *sync = "1") {
        return crash_states::record(dir(), [&] {
            set_service_setting("XDFC_SYNC", sync);
            xplat_faults_set(faults.empty() ? nullptr : faults.c_str());
            run_command(command, location);
        });
    }
    int32_t run_command(int32_t command, const std::string &location) {
        chain_.clear();
        XVPD_STRUCT &r = add_record(command);
        set_text(r.fru_location, location);
        int32_t rc = xvpd_mgr(chain_head());
        xvpd_free(chain_head());
        return rc;
    }

    crash_states::Outcome check(const crash_states::Record &r, const fs::path &store_dir,
                                const std::string &prefix, bool with_backup = false) const {
        const crash_states::Tree end = crash_states::read_tree(dir());
        std::vector<std::string> data;
        for (const char *name : kStoreFiles) data.push_back(prefix + name);
        if (with_backup) {
            for (const auto &[path, bytes] : end.files) {
                if (path.rfind("backup/", 0) == 0) data.push_back(path);
            }
        }
        return crash_states::check(dir(), r, end, data, {}, crash_states::probe_call(CRASH_STATE_PROBE, store_dir, log_));
    }

    static std::string first_violations(const crash_states::Outcome &o) {
        std::string report = std::to_string(o.violations.size()) + " violations:";
        for (size_t i = 0; i < o.violations.size() && i < 8; ++i) report += "\n  " + o.violations[i];
        return report;
    }

    fs::path log_;
};

// ---- vpdctl's store operations ---------------------------------------------------

struct ToolCase {
    const char *name;
    void (*prepare)(const Tool &vpdctl, const fs::path &root, const fs::path &store);
    std::vector<std::string> (*args)(const fs::path &root);
};

void cut_last_record(const fs::path &store) {
    fs::path vpd = store / "ubnvpd.dat";
    fs::resize_file(vpd, fs::file_size(vpd) - 129);
}

class VpdctlCrashStates : public CrashStateTest, public ::testing::WithParamInterface<ToolCase> {};

const ToolCase kToolCases[] = {
    {"Backup", [](const Tool &, const fs::path &, const fs::path &) {},
     [](const fs::path &root) -> std::vector<std::string> { return {"backup", (root / "backup").string()}; }},
    {"Restore",
     [](const Tool &vpdctl, const fs::path &root, const fs::path &store) {
         ToolRun made = vpdctl({"backup", (root / "src").string()});
         ASSERT_EQ(made.exit_code, 0) << made.err;
         cut_last_record(store);
         std::ofstream(store / "ubnvpdp.dat", std::ios::binary) << std::string(611, 'q');
     },
     [](const fs::path &root) -> std::vector<std::string> { return {"restore", "--yes", (root / "src").string()}; }},
    {"Import",
     [](const Tool &vpdctl, const fs::path &root, const fs::path &store) {
         ToolRun exported = vpdctl({"export"});
         ASSERT_EQ(exported.exit_code, 0) << exported.err;
         fs::create_directories(root / "src");
         std::ofstream(root / "src" / "export.json") << exported.out;
         cut_last_record(store);
     },
     [](const fs::path &root) -> std::vector<std::string> {
         return {"import", "--yes", (root / "src" / "export.json").string()};
     }},
    {"Repair",
     [](const Tool &, const fs::path &, const fs::path &store) {
         std::ofstream(store / "ubnvpd.dat", std::ios::binary | std::ios::app) << "XXXXX";
     },
     [](const fs::path &) -> std::vector<std::string> { return {"repair", "--yes"}; }},
    {"Reserve",
     [](const Tool &, const fs::path &, const fs::path &store) {
         std::string vpd;
         {
             std::ifstream in(store / "ubnvpd.dat", std::ios::binary);
             vpd.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
         }
         std::ofstream(store / "ubnvpdf.dat", std::ios::binary) << vpd.substr(0, 129);
     },
     [](const fs::path &) -> std::vector<std::string> { return {"reserve"}; }},
};

void PrintTo(const ToolCase &c, std::ostream *os) { *os << c.name; }

TEST_P(VpdctlCrashStates, EveryCrashStateOfItsSystemCalls) {
    const ToolCase &c = GetParam();
    copy_sample_store();
    c.prepare(tool(), dir(), store());
    if (HasFatalFailure()) return;
    crash_states::Record r = record_vpdctl(c.args(dir()));
    if (!r.traced) GTEST_SKIP() << "the system does not let a test trace its child";
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << c.name << ": vpdctl ended with status " << r.status;
    crash_states::Outcome outcome = check(r, store(), "store/", std::string(c.name) == "Backup");
    EXPECT_TRUE(outcome.violations.empty()) << first_violations(outcome);
    RecordProperty("crash_states", static_cast<int>(outcome.states.distinct.size()));
    std::cout << "crash states vpdctl " << c.name << ": " << outcome.states.distinct.size() << " distinct (strict "
              << outcome.states.strict << ", ext4 " << outcome.states.ext4 << ") from " << r.ops.size()
              << " system calls, " << outcome.seconds << " s\n";
}

INSTANTIATE_TEST_SUITE_P(Commands, VpdctlCrashStates, ::testing::ValuesIn(kToolCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the check's own tests: it must find what a missing sync loses -----------------

// With syncing off nothing reaches the disk: the check finds the rebuild's
// change lost, and so does the power-cut ledger's cut after the call.
TEST_F(CrashStateTest, SyncingOffLosesTheRebuild) {
    write_sample_store();
    crash_states::Record r = record_command(XVPD_UPDATE_COMMON, "", "", "0");
    if (!r.traced) GTEST_SKIP() << "the system does not let a test trace its child";
    crash_states::Outcome outcome = check(r, dir(), "");
    EXPECT_FALSE(outcome.violations.empty()) << "the check found nothing lost without a sync";

    // The ledger's half cuts the power through a fault.
    SKIP_WITHOUT_FAULT_INJECTION();
    write_sample_store();
    const Bytes old_vpd = read_file("ubnvpd.dat");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("XDFC_LEDGER", "1", 1);
        set_service_setting("XDFC_SYNC", "0");
        xplat_faults_set(nullptr);
        if (run_command(XVPD_UPDATE_COMMON, "") != 0) _exit(1);
        if (read_file("ubnvpd.dat") == old_vpd) _exit(2);  // the rebuild changed nothing
        xplat_faults_set("*:1:cut");
        uint32_t size = 0;
        int32_t rc = 0;
        xdfc_query_file_size("ubnvpd.dat", &size, &rc);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(read_file("ubnvpd.dat"), old_vpd) << "the ledger kept a change that no sync put on the disk";
}

// A sync skipped by "nosync" (the call reports success, nothing reaches the
// disk): the rebuild, the rewrite of a delete and vpdctl's replace of a file
// each lose their change in some crash state.
struct SkippedSyncCase {
    const char *name;
    bool tool;
    int32_t command;
};

class SkippedSyncs : public CrashStateTest, public ::testing::WithParamInterface<SkippedSyncCase> {};

TEST_P(SkippedSyncs, AreFoundByTheCheck) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const SkippedSyncCase &c = GetParam();
    crash_states::Record r;
    crash_states::Outcome outcome;
    if (c.tool) {
        copy_sample_store();
        kToolCases[4].prepare(tool(), dir(), store());  // the reserve copy made older
        r = record_vpdctl({"reserve"}, kSkipSyncs);
        if (!r.traced) GTEST_SKIP() << "the system does not let a test trace its child";
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
        outcome = check(r, store(), "store/");
    } else {
        write_sample_store();
        r = record_command(c.command, "P1-C2", kSkipSyncs);
        if (!r.traced) GTEST_SKIP() << "the system does not let a test trace its child";
        outcome = check(r, dir(), "");
    }
    EXPECT_FALSE(outcome.violations.empty()) << c.name << ": the check found nothing lost with the syncs skipped";
    if (!outcome.violations.empty()) std::cout << c.name << ", first loss found: " << outcome.violations[0] << "\n";
}

const SkippedSyncCase kSkippedSyncCases[] = {
    {"Rebuild", false, XVPD_UPDATE_COMMON},
    {"Rewrite", false, XVPD_DELETE},
    {"VpdctlReplace", true, 0},
};

void PrintTo(const SkippedSyncCase &c, std::ostream *os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Commands, SkippedSyncs, ::testing::ValuesIn(kSkippedSyncCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
