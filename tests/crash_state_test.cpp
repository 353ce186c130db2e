// The crash-state check of the store operations (backup, restore, import,
// repair, the reserve's refresh, init, the history's start and stop, the
// first record of an emptied store) and of the recoveries a call makes, with
// and without the change history, at 4096- and 512-byte sectors; and the
// check's self-tests: with syncing off, with the syncs skipped by a "nosync"
// fault, or with an in-place write torn at a sector, the check and the
// power-cut ledger must find changes lost.  The library's commands are
// checked in crash_sweep_test (EveryCrashStateOfItsSystemCalls).
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <iostream>
#include <string>
#include <vector>

#include "service_settings.h"
#include "crash_states.h"
#include "store_fixture.h"
#include "tool_runner.h"
#include "xdfc.h"
#include "xplat_faults.h"
#include "xvpd_store.h"

namespace {

// Each rule names a service call, which of its calls to hit and the action, and the comma joins
// two rules. With "*" in the middle, every file sync and every directory sync is skipped, not just
// one.
constexpr char kSkipSyncs[] = "xdfc_sync:*:nosync,xdfc_sync_dir:*:nosync";
// Bare names: check() puts "store/" before them for vpdctl's cases and nothing for the library's,
// whose store is dir() itself.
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

    // The returned function holds this fixture's pointer, so it must not outlive the test. It runs
    // vpdctl unrecorded, for preparing a store.
    Tool tool() const {
        return [this](std::vector<std::string> args) { return vpdctl(std::move(args)); };
    }

    // The store of vpdctl's cases: a copy of the sample store in store/.
    fs::path store() const { return dir() / "store"; }
    void copy_sample_store() const {
        fs::create_directories(store());
        // record_vpdctl points TMPDIR here. The directory is made before the recording, so its
        // creation is not among the recorded calls.
        fs::create_directories(dir() / "tmp");
        for (const auto &entry : fs::directory_iterator(VPDCTL_SAMPLE))
            fs::copy_file(entry.path(), store() / entry.path().filename());
    }
    ToolRun vpdctl(std::vector<std::string> args) const {
        // The option goes before the command: {"backup", "/x/backup"} becomes {"--dir",
        // "/x/store", "backup", "/x/backup"}.
        args.insert(args.begin(), {"--dir", store().string()});
        return run_tool(VPDCTL_PATH, args, {"XDFC_SYNC=0"});
    }

    // vpdctl run under the recorder, syncing for real.
    crash_states::Record record_vpdctl(std::vector<std::string> args, const std::string &faults = "") const {
        args.insert(args.begin(), {"--dir", store().string()});
        return record_program(VPDCTL_PATH, args, {}, faults);
    }
    // A program run under the recorder, syncing for real; `store` (when given)
    // is its XDFC_DIR.
    crash_states::Record record_program(const char *program, const std::vector<std::string> &args,
                                        const fs::path &store_dir, const std::string &faults = "") const {
        const std::string tmp = (dir() / "tmp").string();
        return crash_states::record(dir(), [&] {
            set_service_setting("XDFC_SYNC", "1");
            setenv("TMPDIR", tmp.c_str(), 1);  // a scratch copy is under the root too
            if (!store_dir.empty()) setenv("XDFC_DIR", store_dir.c_str(), 1);
            // LeakSanitizer cannot run under ptrace: a sanitizer build's
            // program would end in its fatal error, not the command's status.
            const char *asan = getenv("ASAN_OPTIONS");
            std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
            asan_options += "detect_leaks=0";
            setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
            if (faults.empty()) {
                unsetenv("XPLAT_FAULTS");
            } else {
                setenv("XPLAT_FAULTS", faults.c_str(), 1);
            }
            std::vector<char *> argv{const_cast<char *>(program)};
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execv(program, argv.data());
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
        // The tree as the finished command left it, so check() must run after the recording and
        // before anything else changes dir().
        const crash_states::Tree end = crash_states::read_tree(dir());
        std::vector<std::string> data;
        for (const char *name : kStoreFiles) data.push_back(prefix + name);
        if (with_backup) {
            for (const auto &[path, bytes] : end.files) {
                // The names in a backup are taken from the finished tree, not from a fixed list.
                // rfind with position 0 is a prefix test, and "backup/" matches the directory that
                // the Backup case passes.
                if (path.rfind("backup/", 0) == 0) data.push_back(path);
            }
        }
        return crash_states::check(dir(), r, end, data, {}, crash_states::probe_call(CRASH_STATE_PROBE, store_dir, log_));
    }

    static std::string first_violations(const std::vector<std::string> &lines) {
        std::string report = std::to_string(lines.size()) + " violations:";
        for (size_t i = 0; i < lines.size() && i < 8; ++i) report += "\n  " + lines[i];
        return report;
    }

    fs::path log_;
};

// ---- the store operations and the recoveries ---------------------------------------
//
// Each operation of vpdctl, or the library's recovery in the next call, run
// once under the recorder on a copy of the sample store, without and with
// its change history, on a disk of 4096-byte and of 512-byte sectors.  Every
// crash state must hold each file old or new, and after the next call every
// file of the store old or every file new: the history belongs to the set.

struct ToolCase {
    const char *name;
    void (*prepare)(const Tool &vpdctl, const fs::path &root, const fs::path &store);
    std::vector<std::string> (*args)(const fs::path &root);  // vpdctl's; none when `in_call`
    bool in_call = false;  // the operation is the recovery of a call of the probe's
    enum { Either, Off, On } history = Either;  // the history the store starts with
    // The store the operation makes or changes, and the next call opens.
    const char *target = "store";
};

std::string bytes_of(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_bytes(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A change of a record through the library (an entry in the history, when
// it is kept), a profile of other bytes and a configuration of another
// serial number: an operation that puts the earlier files back replaces
// three files and the history.
void change_three_files(const Tool &vpdctl, const fs::path &store) {
    ToolRun set = vpdctl({"set", "U0.1-P1-C1", "--pn", "77Q7777"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    put_bytes(store / "ubnvpdp.dat", std::string(611, 'q'));
    std::string config = bytes_of(store / "ubnvpdc.dat");
    ASSERT_EQ(config.substr(8, 7), "10ABCDE");
    config[14] = 'F';
    put_bytes(store / "ubnvpdc.dat", config);
}

// A rebuild killed while it rewrote ubnvpd.dat: its intent record and its
// backup beside a partial file.
void interrupt_rebuild(const Tool &, const fs::path &, const fs::path &store) {
    std::string whole = bytes_of(store / "ubnvpd.dat");
    put_bytes(store / "tempvpd.dat", whole);
    put_bytes(store / "ubnvpd.dat", whole.substr(0, 200));
    put_bytes(store / "ubnvpdj.dat", "UBNVPDJ 1 ubnvpd.dat tempvpd.dat " + std::to_string(whole.size()) + "\n");
}

std::vector<std::string> no_args(const fs::path &) { return {}; }

const ToolCase kToolCases[] = {
    {"Backup", [](const Tool &, const fs::path &, const fs::path &) {},
     [](const fs::path &root) -> std::vector<std::string> { return {"backup", (root / "backup").string()}; }},
    {"Restore",
     [](const Tool &vpdctl, const fs::path &root, const fs::path &store) {
         ToolRun made = vpdctl({"backup", (root / "src").string()});
         ASSERT_EQ(made.exit_code, 0) << made.err;
         change_three_files(vpdctl, store);
     },
     [](const fs::path &root) -> std::vector<std::string> { return {"restore", "--yes", (root / "src").string()}; }},
    // From a backup without a history into a store that keeps one: the
    // store keeps its history, and the restore is its newest group.
    {"RestoreIntoAStoreWithAHistory",
     [](const Tool &vpdctl, const fs::path &root, const fs::path &store) {
         ToolRun made = vpdctl({"backup", (root / "src").string()});
         ASSERT_EQ(made.exit_code, 0) << made.err;
         ToolRun enabled = vpdctl({"history", "--enable"});
         ASSERT_EQ(enabled.exit_code, 0) << enabled.err;
         change_three_files(vpdctl, store);
     },
     [](const fs::path &root) -> std::vector<std::string> { return {"restore", "--yes", (root / "src").string()}; },
     false, ToolCase::Off},
    {"Import",
     [](const Tool &vpdctl, const fs::path &root, const fs::path &store) {
         ToolRun exported = vpdctl({"export"});
         ASSERT_EQ(exported.exit_code, 0) << exported.err;
         fs::create_directories(root / "src");
         std::ofstream(root / "src" / "export.json") << exported.out;
         change_three_files(vpdctl, store);
     },
     [](const fs::path &root) -> std::vector<std::string> {
         return {"import", "--yes", (root / "src" / "export.json").string()};
     }},
    {"RepairTornTail",
     [](const Tool &, const fs::path &, const fs::path &store) {
         std::ofstream(store / "ubnvpd.dat", std::ios::binary | std::ios::app) << "XXXXX";
     },
     [](const fs::path &) -> std::vector<std::string> { return {"repair", "--yes"}; }},
    {"RepairFromReserve",
     [](const Tool &, const fs::path &, const fs::path &store) {
         std::string vpd = bytes_of(store / "ubnvpd.dat");
         put_bytes(store / "ubnvpd.dat", vpd.substr(0, 200));  // a partial record
     },
     [](const fs::path &) -> std::vector<std::string> { return {"repair", "--yes", "--from-reserve"}; }},
    {"RepairInterruptedRebuild", interrupt_rebuild,
     [](const fs::path &) -> std::vector<std::string> { return {"repair", "--yes"}; }},
    {"RepairTornHistory",
     [](const Tool &, const fs::path &, const fs::path &store) {
         std::ofstream(store / "ubnvpdh.dat", std::ios::binary | std::ios::app) << std::string(40, 'h');
     },
     [](const fs::path &) -> std::vector<std::string> { return {"repair", "--yes"}; }, false, ToolCase::On},
    {"Reserve",
     [](const Tool &, const fs::path &, const fs::path &store) {
         put_bytes(store / "ubnvpdf.dat", bytes_of(store / "ubnvpd.dat").substr(0, 129));
     },
     [](const fs::path &) -> std::vector<std::string> { return {"reserve"}; }},
    {"Init", [](const Tool &, const fs::path &, const fs::path &) {},
     [](const fs::path &root) -> std::vector<std::string> {
         return {"init", (root / "new").string(), "--location", "U0.1-P1-C1", "--serial", "10ABCDE"};
     },
     false, ToolCase::On, "new"},
    {"InitWithoutHistory", [](const Tool &, const fs::path &, const fs::path &) {},
     [](const fs::path &root) -> std::vector<std::string> {
         return {"init", (root / "new").string(), "--location", "U0.1-P1-C1", "--serial", "10ABCDE", "--no-history"};
     },
     false, ToolCase::Off, "new"},
    {"HistoryEnable", [](const Tool &, const fs::path &, const fs::path &) {},
     [](const fs::path &) -> std::vector<std::string> { return {"history", "--enable"}; }, false, ToolCase::Off},
    {"HistoryDisable", [](const Tool &, const fs::path &, const fs::path &) {},
     [](const fs::path &) -> std::vector<std::string> { return {"history", "--disable", "--yes"}; }, false, ToolCase::On},
    // A set on a store whose records were all deleted: the record made
    // anew is put in place as ubnvpd.dat.
    {"FirstRecord",
     [](const Tool &, const fs::path &, const fs::path &store) { fs::remove(store / "ubnvpd.dat"); },
     [](const fs::path &) -> std::vector<std::string> {
         return {"set", "U0.1-P1-C9", "--pn", "12R3456", "--ccin", "28E5"};
     }},
    // The recoveries of a call: an emptied ubnvpd.dat replaced by the
    // reserve copy; ubnvpd.dat restored from the backup of an interrupted
    // rebuild.
    {"EmptiedVpdFile",
     [](const Tool &, const fs::path &, const fs::path &store) { put_bytes(store / "ubnvpd.dat", ""); }, no_args,
     true},
    {"InterruptedRebuild", interrupt_rebuild, no_args, true},
};

const ToolCase &tool_case(const std::string &name) {
    for (const ToolCase &c : kToolCases)
        if (name == c.name) return c;
    throw std::invalid_argument("no case " + name);
}

// A case with the history it starts with and the disk's sector.
struct CrashCase {
    const ToolCase *op;
    bool history;
    uint64_t sector;
};

std::string name_of(const CrashCase &c) {
    return std::string(c.op->name) + (c.history ? "_WithHistory_" : "_") + std::to_string(c.sector);
}

void PrintTo(const CrashCase &c, std::ostream *os) { *os << name_of(c); }

// Every case of the operations named (or of all others, with `others`)
// with every history it allows, at both sectors.
std::vector<CrashCase> crash_cases() {
    std::vector<CrashCase> cases;
    for (const ToolCase &op : kToolCases) {
        for (bool history : {false, true}) {
            if ((op.history == ToolCase::Off && history) || (op.history == ToolCase::On && !history)) continue;
            for (uint64_t sector : {uint64_t{4096}, uint64_t{512}}) cases.push_back({&op, history, sector});
        }
    }
    return cases;
}

class StoreCrashStates : public CrashStateTest, public ::testing::WithParamInterface<CrashCase> {
protected:
    // The case run under the recorder and checked.
    crash_states::Outcome run_case(const CrashCase &c) {
        copy_sample_store();
        if (c.history) {
            ToolRun enabled = vpdctl({"history", "--enable"});
            EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
        }
        c.op->prepare(tool(), dir(), store());
        if (HasFailure()) return {};
        start_entries_ = history_entries(dir() / c.op->target);
        keeps_history_ = start_entries_ >= 0;
        crash_states::Record r = c.op->in_call ? record_program(CRASH_STATE_PROBE, {}, store())
                                               : record_vpdctl(c.op->args(dir()));
        if (!r.traced) {
            traced_ = false;
            return {};
        }
        EXPECT_TRUE(WIFEXITED(r.status) && (c.op->in_call || WEXITSTATUS(r.status) == 0))
            << name_of(c) << ": ended with status " << r.status;
        crash_states::Rules rules = rules_of(c);
        const fs::path target = dir() / c.op->target;
        const crash_states::Tree end = crash_states::read_tree(dir());
        auto next_call = crash_states::probe_call(CRASH_STATE_PROBE, target, log_);
        if (keeps_history_) next_call = judging_the_history(c, r.start, end, next_call);
        crash_states::Outcome outcome = crash_states::check(dir(), r, end, rules, next_call);
        std::cout << "crash states " << name_of(c) << ": " << outcome.states.distinct.size() << " distinct (strict "
                  << outcome.states.strict << ", ext4 " << outcome.states.ext4 << ") from " << r.ops.size()
                  << " system calls, " << outcome.violations.size() << " violations, " << outcome.mixed.size()
                  << " mixed, " << outcome.seconds << " s\n";
        return outcome;
    }

    // The change history's entries of committed changes (gaps aside) in the
    // store in `store_dir`; -1 when there is no history.
    static long history_entries(const fs::path &store_dir) {
        XVPD_STORE *store = nullptr;
        if (xvpd_store_open(store_dir.c_str(), nullptr, &store) != XVPD_STORE_OK) return -1;
        long count = 0;
        int32_t rc = xvpd_store_history_read(
            store, nullptr,
            [](const XVPD_HISTORY_ENTRY *e, void *context) {
                if (e->kind != XVPD_HISTORY_GAP) ++*static_cast<long *>(context);
                return 0;
            },
            &count, nullptr);
        xvpd_store_close(store);
        return rc == XVPD_HISTORY_OK ? count : -1;
    }
    // The data files of the target as a tree holds them.
    static std::map<std::string, std::string> data_of(const crash_states::Tree &tree, const std::string &target) {
        std::map<std::string, std::string> data;
        for (int32_t id = 0; id < XVPD_FILE_COUNT; ++id) {
            if (xvpd_store_file_role(id) != XVPD_ROLE_DATA) continue;
            auto f = tree.files.find(target + "/" + xvpd_store_file_name(id));
            if (f != tree.files.end()) data[xvpd_store_file_name(id)] = f->second;
        }
        return data;
    }
    // The history is the store's record of its changes, appended to, never
    // replaced: after the next call it holds the operation's entries exactly
    // when the operation's files are on disk, and none of them when the
    // files before it are.  A next call that finds otherwise counts as one
    // that failed (97).
    std::function<int()> judging_the_history(const CrashCase &c, const crash_states::Tree &start,
                                             const crash_states::Tree &end, std::function<int()> probe) const {
        const fs::path target = dir() / c.op->target;
        const long before = start_entries_, after = history_entries(target);
        const auto old_files = data_of(start, c.op->target), new_files = data_of(end, c.op->target);
        const fs::path root = dir();
        const std::string target_name = c.op->target;
        return [=] {
            const int rc = probe();
            const auto files = data_of(crash_states::read_tree(root), target_name);
            const long now = history_entries(target);
            if (files == new_files && now != after) return 97;
            if (files == old_files && files != new_files && now != before) return 97;
            return rc;
        };
    }

    // The store's data files under the target, one set; a backup's files and
    // its list.  The history is judged by its entries (judging_the_history).
    crash_states::Rules rules_of(const CrashCase &c) const {
        crash_states::Rules rules;
        rules.sector = c.sector;
        std::vector<std::string> set;
        for (int32_t id = 0; id < XVPD_FILE_COUNT; ++id)
            if (xvpd_store_file_role(id) == XVPD_ROLE_DATA ||
                (!keeps_history_ && xvpd_store_file_role(id) == XVPD_ROLE_HISTORY))
                set.push_back(std::string(c.op->target) + "/" + xvpd_store_file_name(id));
        rules.data_files = set;
        rules.sets.push_back(set);
        const std::string backup = std::string("backup/") + XVPD_BACKUP_LIST;
        rules.backup_lists.push_back(backup);
        for (const auto &[path, bytes] : crash_states::read_tree(dir()).files)
            if (path.rfind("backup/", 0) == 0) rules.data_files.push_back(path);
        return rules;
    }

    bool traced_ = true;
    long start_entries_ = -1;
    bool keeps_history_ = false;  // the store keeps a history when the operation starts
};

// Every crash state holds each file old or new, and after the next call
// (which finishes a replace of several files a crash interrupted) every
// file of the store old or every file new: never a store of some old files
// and some new.
TEST_P(StoreCrashStates, EveryCrashStateOfItsSystemCalls) {
    const CrashCase &c = GetParam();
    crash_states::Outcome outcome = run_case(c);
    if (!traced_) GTEST_SKIP() << "the system does not let a test trace its child";
    EXPECT_TRUE(outcome.violations.empty()) << first_violations(outcome.violations);
    EXPECT_TRUE(outcome.mixed.empty()) << first_violations(outcome.mixed);
    RecordProperty("crash_states", static_cast<int>(outcome.states.distinct.size()));
}

INSTANTIATE_TEST_SUITE_P(Operations, StoreCrashStates, ::testing::ValuesIn(crash_cases()),
                         [](const auto &info) { return name_of(info.param); });

// ---- the writes of xvpd_mgr's commands at 4096- and 512-byte sectors ----------------
//
// Through vpdctl, on the sample store.  The alter of the fourth record (bytes
// 387 to 515 of ubnvpd.dat: its part number before byte 512, its field_120
// across it), a record appended there and the profile's alter (611 bytes,
// fields changed on both sides of byte 512) write in place.  At 4096 bytes
// each of those writes is one sector.  At 512 bytes it may reach the disk in
// part: without the history that is the design's risk, and the check must
// find it; with the history the next call is to redo or undo the write from
// the history's entry.  The other commands replace the file by a rename or
// write within one sector: whole at 512 as well.

struct CommandCase {
    const char *name;
    std::vector<std::string> args;
    bool in_place = true;  // false: the command's change crosses no sector in place
    void (*prepare)(const fs::path &store) = nullptr;
};

const CommandCase kCommandCases[] = {
    {"Alter", {"set", "U0.1-P1-M1", "--pn", "55N5555", "--field-120", "11223344556677"}},
    {"ProfileAlter", {"profile", "set", "--field-0", "AB", "--field-563", "CD"}},
    // A record added as the fourth, at bytes 387 to 515.
    {"Append", {"set", "U0.1-P1-C7", "--pn", "12R3456", "--ccin", "28E5", "--field-120", "11223344556677"}, true,
     [](const fs::path &store) { fs::resize_file(store / "ubnvpd.dat", 3 * 129); }},
    {"ConfigAlter", {"config", "set", "--serial", "10ABCDF"}, false},
    {"Delete", {"rm", "U0.1-P1-C1"}, false},
    {"Move", {"mv", "U0.1-P1-C2", "U0.1-P1-C8"}, false},
    {"Stamp", {"stamp", "--yes"}, false},
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class CommandWrites : public CrashStateTest, public ::testing::WithParamInterface<CommandCase> {
protected:
    // The command recorded on the sample store and checked on a disk of
    // `sector`; the history is judged by the sweeps of the commands, here the
    // data files alone.
    crash_states::Outcome run_case(bool history, uint64_t sector) {
        fs::remove_all(store());
        fs::remove_all(dir() / "tmp");
        copy_sample_store();
        if (history) {
            ToolRun enabled = vpdctl({"history", "--enable"});
            EXPECT_EQ(enabled.exit_code, 0) << enabled.err;
        }
        if (GetParam().prepare != nullptr) GetParam().prepare(store());
        crash_states::Record r = record_vpdctl(GetParam().args);
        if (!r.traced) {
            traced_ = false;
            return {};
        }
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
        crash_states::Rules rules;
        rules.sector = sector;
        rules.before_next_call = !history;  // the next call redoes or undoes a torn write from the history
        for (const char *name : {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat"})
            rules.data_files.push_back(std::string("store/") + name);
        crash_states::Outcome outcome = crash_states::check(dir(), r, crash_states::read_tree(dir()), rules,
                                                            crash_states::probe_call(CRASH_STATE_PROBE, store(), log_));
        std::cout << "crash states of " << GetParam().name << (history ? " with history" : "") << " at " << sector
                  << ": " << outcome.states.distinct.size() << " distinct, " << outcome.violations.size()
                  << " violations, " << outcome.seconds << " s\n";
        return outcome;
    }

    void expect_whole(bool history, uint64_t sector) {
        SCOPED_TRACE(std::string(history ? "with" : "without") + " the history at " + std::to_string(sector));
        crash_states::Outcome outcome = run_case(history, sector);
        if (!traced_) GTEST_SKIP() << "the system does not let a test trace its child";
        EXPECT_TRUE(outcome.violations.empty()) << first_violations(outcome.violations);
    }

    bool traced_ = true;
};

std::vector<CommandCase> command_cases(bool in_place) {
    std::vector<CommandCase> cases;
    for (const CommandCase &c : kCommandCases)
        if (c.in_place == in_place) cases.push_back(c);
    return cases;
}

class EveryCommandWrite : public CommandWrites {};

TEST_P(EveryCommandWrite, IsWholeAtOneSectorOf4096) {
    for (bool history : {false, true}) {
        expect_whole(history, 4096);
        if (HasFailure() || IsSkipped()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, EveryCommandWrite, ::testing::ValuesIn(kCommandCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The commands that replace a file by a rename, or write within one sector.
class WholeFileWrites : public CommandWrites {};

TEST_P(WholeFileWrites, AreWholeAt512) {
    for (bool history : {false, true}) {
        expect_whole(history, 512);
        if (HasFailure() || IsSkipped()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, WholeFileWrites, ::testing::ValuesIn(command_cases(false)),
                         [](const auto &info) { return std::string(info.param.name); });

class TornInPlaceWrites : public CommandWrites {};

// The check's own test: a tear at 512 bytes, unprotected without the
// history, is found.
TEST_P(TornInPlaceWrites, AreFoundAt512WithoutTheHistory) {
    crash_states::Outcome outcome = run_case(false, 512);
    if (!traced_) GTEST_SKIP() << "the system does not let a test trace its child";
    bool torn = false;
    for (const std::string &v : outcome.violations)
        torn = torn || v.find("torn at 512-byte sectors") != std::string::npos;
    EXPECT_TRUE(torn) << "no torn write found; " << first_violations(outcome.violations);
}

// With the history on, the next call redoes a torn write in place, or a torn
// add at the end of the file, from the history's entry.
TEST_P(TornInPlaceWrites, AreHealedAt512WithTheHistory) { expect_whole(true, 512); }

INSTANTIATE_TEST_SUITE_P(Commands, TornInPlaceWrites, ::testing::ValuesIn(command_cases(true)),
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
    // Used only when tool is false; the vpdctl case leaves it 0.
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
        tool_case("Reserve").prepare(tool(), dir(), store());  // the reserve copy made older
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

// A backup whose directory syncs are skipped: some crash state holds its
// list beside files it names that are not on disk.
TEST_F(CrashStateTest, ABackupListNamingFilesNotOnDiskIsFound) {
    SKIP_WITHOUT_FAULT_INJECTION();
    copy_sample_store();
    fs::create_directories(dir() / "backup");  // on disk already: only the renames in it are left unsynced
    crash_states::Record r = record_vpdctl({"backup", (dir() / "backup").string()}, "xdfc_sync_dir:*:nosync");
    if (!r.traced) GTEST_SKIP() << "the system does not let a test trace its child";
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
    crash_states::Rules rules;
    rules.backup_lists = {std::string("backup/") + XVPD_BACKUP_LIST};
    crash_states::Outcome outcome = crash_states::check(dir(), r, crash_states::read_tree(dir()), rules,
                                                        crash_states::probe_call(CRASH_STATE_PROBE, store(), log_));
    bool named_absent = false;
    for (const std::string &v : outcome.violations)
        named_absent = named_absent || v.find("which is not on disk") != std::string::npos;
    EXPECT_TRUE(named_absent) << "no state holds a list naming a file not on disk; " << first_violations(outcome.violations);
}

// A list is judged by its sizes and hashes as well.
TEST(BackupListFaults, AreTheFilesItNamesThatAreNotAsListed) {
    crash_states::Tree t;
    t.files["b/ubnvpd.dat"] = "abc";
    t.files["b/ubnvpdc.dat"] = "xyz";
    // FNV-1a of "abc": e71fa2190541574b.
    const struct {
        const char *list;
        const char *fault;  // a part of the only fault, or null for none
    } cases[] = {
        {"VPDCTL-BACKUP 1\nubnvpd.dat 3 e71fa2190541574b\n", nullptr},
        {"VPDCTL-BACKUP 1\nubnvpd.dat 4 e71fa2190541574b\n", "gives ubnvpd.dat 4 bytes"},
        {"VPDCTL-BACKUP 1\nubnvpdc.dat 3 e71fa2190541574b\n", "on disk it has 3 bytes, hash"},
        {"VPDCTL-BACKUP 1\nubnvpdp.dat 3 e71fa2190541574b\n", "names ubnvpdp.dat, which is not on disk"},
        {"VPDCTL-BACKUP 1\nubnvpd.dat\n", "a line that names no file"},
        {"VPDCTL-BACKUP 2\n", "does not begin with its head line"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        t.files["b/vpdctl-backup.txt"] = c.list;
        std::vector<std::string> faults = crash_states::backup_list_faults(t, "b/vpdctl-backup.txt");
        if (c.fault == nullptr) {
            EXPECT_TRUE(faults.empty()) << faults.front();
        } else {
            ASSERT_EQ(faults.size(), 1u);
            EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
        }
    }
    t.files.erase("b/vpdctl-backup.txt");
    EXPECT_TRUE(crash_states::backup_list_faults(t, "b/vpdctl-backup.txt").empty()) << "no list, no fault";
}

const SkippedSyncCase kSkippedSyncCases[] = {
    {"Rebuild", false, XVPD_UPDATE_COMMON},
    {"Rewrite", false, XVPD_DELETE},
    {"VpdctlReplace", true, 0},
};

void PrintTo(const SkippedSyncCase &c, std::ostream *os) { *os << c.name; }

// The names become part of the test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Commands, SkippedSyncs, ::testing::ValuesIn(kSkippedSyncCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
