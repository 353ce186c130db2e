// Every command that changes a file, failed, killed and cut off by a power
// cut at each of its service calls in turn, and each of its writes torn by a
// kill or cut short by a full disk.  The points come from the fault
// layer's count of the calls a command makes, so a new call is covered
// without a change here.  Each command is also killed after each system call
// that can change a file, which finds a record that a service call writes
// in more than one piece.  After each point: the next call returns, the lock
// is free, no stream or block is left, and every data file holds its old or
// its new contents byte for byte, and exactly the new ones when a failed or
// shortened call reports success.  An add that cannot have the
// configuration's values adds its record with the input's values and fails:
// for an alter that contents are sound as well.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service_settings.h"
#include "store/xvpd_store.h"
#include "crash_states.h"
#include "module_state.h"
#include "store_fixture.h"
#include "tavnmemdebug.h"
#include "xdfc.h"
#include "xplat_faults.h"
#include "xsem.h"

namespace {

using Contents = std::optional<Bytes>;  // nullopt: no such file
using Snapshot = std::map<std::string, Contents>;

const char *const kDataFiles[] = {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat", "def.dat", "new.dat"};
// DEFAULT files: an empty one and an absent one are the same file without
// records.
bool is_default_file(const std::string &name) { return name == "def.dat" || name == "new.dat"; }

const char kStamp[] = "20260101120000";

// Runs `work` in a child under the faults (with the power-cut ledger on
// when asked, where what reaches the ledger is what the system calls
// synced), then, when asked, one file-service call after it; true when the
// fault layer killed the child at its point.
bool killed_in_child(const std::function<void()> &work, const std::string &faults, bool ledger, bool call_after) {
    pid_t child = fork();
    if (child == 0) {
        if (ledger) {
            setenv("XDFC_LEDGER", "1", 1);
            set_service_setting("XDFC_SYNC", "1");
        }
        xplat_faults_set(faults.c_str());
        work();
        if (call_after) {
            uint32_t size = 0;
            int32_t rc = 0;
            xdfc_query_file_size("ubnvpd.dat", &size, &rc);
        }
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

const std::vector<VpdFields> kVpdRecords{
    {"P1-C1", "12R3456", "", "", "", "28E5", kStamp, "9117", "570", "10ABCDE", ""},
    {"P1-C2", "09P1234", "", "", "", "2849", kStamp, "", "570", "", ""},
    {" ", "DELETED", "", "", "", "", "", "", "", "", ""},
    {"U0.1-P1-M1", "44V5678", "", "", "", "31A2", kStamp, "9117", "570", "10ABCDE", ""},
};
// A store of more than one 4096-byte block: record 31 (bytes 3999 to 4127)
// lies across the first block's end.
constexpr int kRecordAcrossABlock = 31;
std::vector<VpdFields> large_store_records(int count = kRecordAcrossABlock + 3) {
    std::vector<VpdFields> records = kVpdRecords;
    for (int i = static_cast<int>(records.size()); i < count; ++i) {
        std::string n = std::to_string(i);
        records.push_back({"P5-C" + n, "55P" + n, "F39VALUE" + n, "", "", "5" + n, kStamp, "9117", "570",
                           "10ABCDE", "F120-" + n});
    }
    return records;
}

const std::vector<VpdFields> kDefaultRecords{
    {"D1-C1", "11D1111", "", "", "", "1AAA", kStamp, "9117", "570", "10ABCDE", ""},
    {"D1-C2", "22D2222", "", "", "", "2BBB", kStamp, "9117", "570", "10ABCDE", ""},
};

// ---- the commands ------------------------------------------------------------

void set_alter_input(XVPD_STRUCT &r, const char *location, const char *pn) {
    set_text(r.fru_location, location);
    set_text(r.in_vpd1.part_number, pn);
    set_text(r.in_vpd1.ccin, "77AB");
    set_text(r.in_vpd1.time_stamp, "20261224000000");
}

// The store a case starts from.
enum class Start {
    Plain,
    InterruptedRebuild,  // "ubnvpd.dat" absent, its backup named by the intent record
    EndMark,             // the DEFAULT file ends with the end-of-file mark 0x1A
    EmptyVpdFile,        // "ubnvpd.dat" empty: the check puts the reserve copy in place
    LargeStore,          // "ubnvpd.dat" and the DEFAULT file of large_store_records()
    BlockFull,           // the same cut to 31 records: the next one lies across the block's end
};

struct ChangeCase {
    const char *name;
    int32_t command;
    void (*fill)(XVPD_STRUCT &);
    Start start = Start::Plain;
    int32_t result = 0;  // of the call that is not failed
};

const ChangeCase kCases[] = {
    {"AlterInPlace", XVPD_ALTER, [](XVPD_STRUCT &r) { set_alter_input(r, "P1-C1", "NEWPN1"); }},
    // Every field of the record given, so that its first and its last
    // bytes change.
    {"AlterInPlaceAcrossABlock", XVPD_ALTER,
     [](XVPD_STRUCT &r) {
         set_alter_input(r, ("P5-C" + std::to_string(kRecordAcrossABlock)).c_str(), "NEWPN7");
         set_text(r.in_vpd1.field_52, "NEW52");
         set_text(r.in_vpd2.serial_number, "NEWSN");
         std::memcpy(r.in_vpd2.field_120, "NEW-120", sizeof r.in_vpd2.field_120);
     },
     Start::LargeStore},
    {"AlterDefaultInPlaceAcrossABlock", XVPD_ALTER_DEFAULT,
     [](XVPD_STRUCT &r) {
         set_alter_input(r, ("P5-C" + std::to_string(kRecordAcrossABlock)).c_str(), "NEWPN8");
         std::memcpy(r.in_vpd2.field_120, "NEW-120", sizeof r.in_vpd2.field_120);
         set_text(r.default_file_name, "def.dat");
     },
     Start::LargeStore},
    {"AlterAddAcrossABlock", XVPD_ALTER, [](XVPD_STRUCT &r) { set_alter_input(r, "P9-C9", "NEWPN9"); },
     Start::BlockFull},
    {"AlterDefaultAddAcrossABlock", XVPD_ALTER_DEFAULT,
     [](XVPD_STRUCT &r) { set_alter_input(r, "D9-C9", "NEWPNA"); set_text(r.default_file_name, "def.dat"); },
     Start::BlockFull},
    {"AlterAdd", XVPD_ALTER, [](XVPD_STRUCT &r) { set_alter_input(r, "P9-C9", "NEWPN2"); }},
    {"AlterNull", XVPD_ALTER_NULL, [](XVPD_STRUCT &r) { set_alter_input(r, "P1-C2", "NEWPN3"); }},
    {"AlterDefaultInPlace", XVPD_ALTER_DEFAULT,
     [](XVPD_STRUCT &r) { set_alter_input(r, "D1-C2", "NEWPN4"); set_text(r.default_file_name, "def.dat"); }},
    {"AlterDefaultAdd", XVPD_ALTER_DEFAULT,
     [](XVPD_STRUCT &r) { set_alter_input(r, "D9-C9", "NEWPN5"); set_text(r.default_file_name, "def.dat"); }},
    {"AlterDefaultNewFile", XVPD_ALTER_DEFAULT,
     [](XVPD_STRUCT &r) { set_alter_input(r, "N1-C1", "NEWPN6"); set_text(r.default_file_name, "new.dat"); }},
    {"Move", XVPD_MOVE,
     [](XVPD_STRUCT &r) { set_text(r.fru_location, "P1"); set_text(r.new_fru_location, "P7"); }},
    {"MoveDefault", XVPD_MOVE_DEFAULT,
     [](XVPD_STRUCT &r) {
         set_text(r.fru_location, "D1");
         set_text(r.new_fru_location, "D8");
         set_text(r.default_file_name, "def.dat");
     }},
    {"Delete", XVPD_DELETE, [](XVPD_STRUCT &r) { set_text(r.fru_location, "P1-C2"); }},
    {"DeleteAll", XVPD_DELETE_ALL, [](XVPD_STRUCT &r) { set_text(r.fru_location, "P1"); }},
    {"DeleteCcin", XVPD_DELETE_CCIN, [](XVPD_STRUCT &r) { set_text(r.ccin, "31A2"); }},
    {"DeleteDefault", XVPD_DELETE_DEFAULT,
     [](XVPD_STRUCT &r) { set_text(r.fru_location, "D1-C1"); set_text(r.default_file_name, "def.dat"); }},
    {"DeleteAllDefault", XVPD_DELETE_ALL_DEFAULT,
     [](XVPD_STRUCT &r) { set_text(r.fru_location, "D1"); set_text(r.default_file_name, "def.dat"); }},
    {"DeleteCcinDefault", XVPD_DELETE_CCIN_DEFAULT,
     [](XVPD_STRUCT &r) { set_text(r.ccin, "2BBB"); set_text(r.default_file_name, "def.dat"); }},
    {"DeleteEveryRecord", XVPD_DELETE_ALL, [](XVPD_STRUCT &r) { set_text(r.fru_location, ""); }},
    {"DeleteEveryDefaultRecord", XVPD_DELETE_ALL_DEFAULT,
     [](XVPD_STRUCT &r) { set_text(r.fru_location, ""); set_text(r.default_file_name, "def.dat"); }},
    {"UpdateCommon", XVPD_UPDATE_COMMON, [](XVPD_STRUCT &) {}},
    {"FixCommon", XVPD_FIX_COMMON, [](XVPD_STRUCT &) {}},
    {"CleanupVpd", XVPD_CLEANUP_VPD, [](XVPD_STRUCT &) {}},
    {"ConfigAlter", XVPD_CONFIG_ALTER, [](XVPD_STRUCT &r) { set_text(r.in_config.serial_number, "NEWSN"); }},
    {"ConfigAlterNull", XVPD_CONFIG_ALTER_NULL,
     [](XVPD_STRUCT &r) {
         std::memset(&r.in_config, ' ', sizeof r.in_config);
         set_text(r.in_config.model, "");
     }},
    {"ProfileAlter", XVPD_PROFILE_ALTER, [](XVPD_STRUCT &r) { set_text(r.in_profile.field_36, "NEW OWNER"); }},
    {"ProfileAlterNull", XVPD_PROFILE_ALTER_NULL,
     [](XVPD_STRUCT &r) {
         std::memset(&r.in_profile, ' ', sizeof r.in_profile);
         set_text(r.in_profile.field_36, "");
     }},
    {"QuarvenAlter", XVPD_QUARVEN_ALTER, [](XVPD_STRUCT &r) { set_text(r.in_profile.field_4, "Q4"); }},
    // The recovery changes "ubnvpd.dat" too: absent, it comes back from the
    // backup that the intent record names.
    {"RecoverInterruptedRebuild", XVPD_REQUEST, [](XVPD_STRUCT &r) { set_text(r.fru_location, "P1-C1"); },
     Start::InterruptedRebuild},
    // The file check changes files as well.
    {"RemoveEndMark", XVPD_SEARCH_LOC_DEFAULT,
     [](XVPD_STRUCT &r) { set_text(r.fru_location, "D1"); set_text(r.default_file_name, "def.dat"); },
     Start::EndMark},
    {"ReserveCopy", XVPD_REQUEST, [](XVPD_STRUCT &r) { set_text(r.fru_location, "P1-C1"); }, Start::EmptyVpdFile,
     8},
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

// ---- the system calls after which a file can hold something new ---------------

const std::set<long> &file_changing_calls() {
    static const std::set<long> calls{
        SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2, SYS_copy_file_range, SYS_sendfile,
        SYS_ftruncate, SYS_fallocate, SYS_ioctl, SYS_renameat, SYS_renameat2, SYS_unlinkat, SYS_linkat,
        SYS_openat,  // with O_CREAT or O_TRUNC
#ifdef SYS_open
        SYS_open, SYS_creat, SYS_truncate, SYS_rename, SYS_unlink, SYS_link,
#endif
    };
    return calls;
}

enum class Traced { Killed, Ended, Refused };

// Resumes a traced child to its next stop; false when it ended.
bool resume_to_stop(pid_t child, int signal, int &status) {
    ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(signal)));
    return waitpid(child, &status, 0) == child && WIFSTOPPED(status);
}

// Runs `run` in a child stopped at each system call, and kills it once the
// `n`th call that can change a file has returned.
template <typename Run>
Traced run_traced_until(uint64_t n, Run run) {
    pid_t child = fork();
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
        raise(SIGSTOP);
        run();
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return Traced::Refused;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    uint64_t seen = 0;
    long call = -1;
    int signal = 0;
    while (resume_to_stop(child, signal, status)) {
        signal = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal = WSTOPSIG(status);  // a signal of the child's own, passed on
            continue;
        }
        __ptrace_syscall_info info{};
        ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void *>(sizeof info), &info);
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) call = static_cast<long>(info.entry.nr);
        if (info.op != PTRACE_SYSCALL_INFO_EXIT || file_changing_calls().count(call) == 0) continue;
        if (++seen < n) continue;
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return Traced::Killed;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 3 ? Traced::Refused : Traced::Ended;
}

enum class Sweep { Fail, Kill, PowerCut };
// What an injected fault does to a write: the process killed after the part
// before a 4096-byte block boundary reached the file, or the part written and
// the call failed.
enum class WriteSweep { Tear, Short };

// ---- the fixture -------------------------------------------------------------

class CrashSweep : public StoreTest, public ::testing::WithParamInterface<ChangeCase> {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        set_service_setting("XTR_FILE", nullptr);  // tracing off: the sweeps make thousands of calls
        // The log outside the directory, which a power cut puts back.
        log_path_ = dir().parent_path() / (dir().filename().string() + ".log");
        set_service_setting("XLOG_FILE", log_path_.c_str());
        blocks_ = tavnmemdebug_outstanding();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(log_path_, ec);
        StoreTest::TearDown();
    }

    void make_store() const {
        for (const auto &entry : fs::directory_iterator(dir())) fs::remove_all(entry.path());
        const Start start = GetParam().start;
        if (start == Start::InterruptedRebuild) {
            Bytes backup = vpd_file(kVpdRecords);
            write_file("tempvpd.dat", backup);
            std::string intent = "UBNVPDJ 1 ubnvpd.dat tempvpd.dat " + std::to_string(backup.size()) + "\n";
            write_file("ubnvpdj.dat", Bytes(intent.begin(), intent.end()));
        } else if (start == Start::LargeStore || start == Start::BlockFull) {
            write_file("ubnvpd.dat", vpd_file(large_records(start)));
        } else {
            write_file("ubnvpd.dat", start == Start::EmptyVpdFile ? Bytes{} : vpd_file(kVpdRecords));
        }
        write_file("ubnvpdf.dat", vpd_file({kVpdRecords[0]}));
        write_file("ubnvpdc.dat", config_record({"V01", "F04", "10ABCDE", "9117", "570", "F30", "", "", "", "", ""}));
        write_file("ubnvpdp.dat", Bytes(611, 'p'));
        bool large = start == Start::LargeStore || start == Start::BlockFull;
        Bytes def = vpd_file(large ? large_records(start) : kDefaultRecords);
        if (start == Start::EndMark) def.push_back(0x1A);
        write_file("def.dat", def);
        if (history_) {
            EXPECT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
            std::error_code ec;
            fs::remove(log_path_, ec);  // a failure to record is looked for in this point's log
        }
    }

    // The entries of the history other than gaps, and the changes it says
    // it missed.
    static size_t recorded_changes(uint64_t *missed) {
        size_t n = 0;
        XVPD_HISTORY_INFO info{};
        EXPECT_EQ(xvpd_history_read(
                      nullptr,
                      [](const XVPD_HISTORY_ENTRY *e, void *context) {
                          if (e->kind != XVPD_HISTORY_GAP) ++*static_cast<size_t *>(context);
                          return 0;
                      },
                      &n, &info),
                  XVPD_HISTORY_OK);
        EXPECT_EQ(info.damaged_entries, 0u);
        *missed = info.missed_changes;
        return n;
    }

    // With the history on: the command's entries are there exactly when its
    // change is, or the history says it missed a change, or the failure to
    // record it was logged.
    void expect_history_matches(const std::string &where) const {
        if (!history_) return;
        Snapshot now = snapshot();
        bool changed = false;
        for (const auto &[name, got] : now) changed = changed || !same(name, got, old_.at(name), false);
        uint64_t missed = 0;
        size_t entries = recorded_changes(&missed);
        bool logged = false;
        for (const LogEntry &e : log_entries_in(log_path_)) logged = logged || e.error_code() == XVPD_RC_HISTORY;
        if (changed) {
            EXPECT_TRUE(entries == entries_ || (entries == 0 && (missed != 0 || logged)))
                << where << ": " << entries << " entries of " << entries_ << " for a change that was made";
        } else {
            EXPECT_EQ(entries, 0u) << where << ": an entry for a change that was not made";
        }
    }

    static std::vector<VpdFields> large_records(Start start) {
        return start == Start::BlockFull ? large_store_records(kRecordAcrossABlock) : large_store_records();
    }

    Snapshot snapshot() const {
        Snapshot s;
        for (const char *name : kDataFiles) s[name] = exists(name) ? Contents(read_file(name)) : std::nullopt;
        return s;
    }

    int32_t run_command(const ChangeCase &c) {
        chain_.clear();
        XVPD_STRUCT &r = add_record(c.command);
        c.fill(r);
        int32_t rc = xvpd_mgr(chain_head());
        xvpd_free(chain_head());
        return rc;
    }

    // The number of service calls the command makes, and its new contents.
    uint64_t count_points(const ChangeCase &c) {
        make_store();
        old_ = snapshot();
        xplat_faults_set(nullptr);
        EXPECT_EQ(run_command(c), c.result) << "the call that is not failed";
        uint64_t calls = xplat_faults_calls();
        new_ = snapshot();
        EXPECT_NE(old_, new_) << "the command changes a file";
        without_config_ = alter_without_configuration(c);
        if (history_) {
            uint64_t missed = 0;
            entries_ = recorded_changes(&missed);
        }
        return calls;
    }

    // What an alter leaves when "ubnvpdc.dat" cannot be opened: an added
    // record keeps the input's machine type, model and serial number.  Other
    // commands, and an alter that does not need the configuration: nothing
    // besides the old and the new contents.
    std::optional<Snapshot> alter_without_configuration(const ChangeCase &c) {
        if (c.command != XVPD_ALTER && c.command != XVPD_ALTER_NULL && c.command != XVPD_ALTER_DEFAULT) {
            return std::nullopt;
        }
        make_store();
        xplat_faults_set("xdfc_search_file_open2@ubnvpdc.dat:1");
        run_command(c);
        bool fired = xplat_faults_fired() == 1;
        xplat_faults_set(nullptr);
        if (!fired) return std::nullopt;
        return snapshot();
    }

    // A file's bytes equal `wanted`; the rebuild's time stamp, the time of
    // the command, may differ from the one of the counting run.
    bool same(const std::string &name, const Contents &got, const Contents &wanted, bool any_stamp) const {
        auto empty = [](const Contents &c) { return !c || c->empty(); };
        if (is_default_file(name) && empty(got) && empty(wanted)) return true;
        if (got.has_value() != wanted.has_value()) return false;
        if (!got || *got == *wanted) return true;
        if (!any_stamp || name != "ubnvpd.dat" || got->size() != wanted->size()) return false;
        for (size_t at = 0; at < got->size(); ++at) {
            bool stamp = at % 129 >= 83 && at % 129 < 98;
            if (!stamp && (*got)[at] != (*wanted)[at]) return false;
        }
        return true;
    }

    bool rebuilds(const ChangeCase &c) const {
        return c.command == XVPD_UPDATE_COMMON || c.command == XVPD_FIX_COMMON || c.command == XVPD_CLEANUP_VPD;
    }

    // Every data file holds its old or its new contents (exactly the new
    // ones when `only_new`).
    void expect_old_or_new(const ChangeCase &c, const std::string &where, bool only_new = false) const {
        Snapshot now = snapshot();
        for (const auto &[name, got] : now) {
            bool old_ok = !only_new && same(name, got, old_.at(name), false);
            bool new_ok = same(name, got, new_.at(name), rebuilds(c));
            bool without_config_ok = !only_new && without_config_ && same(name, got, without_config_->at(name), false);
            EXPECT_TRUE(old_ok || new_ok || without_config_ok)
                << where << ": " << name << (only_new ? " does not hold its new contents (" : " holds neither its old nor its new contents (")
                << (got ? std::to_string(got->size()) + " bytes" : "absent") << ")";
        }
    }

    // The lock can be had at once (other test runs hold it only briefly).
    bool lock_is_free() const {
        void *handle = nullptr;
        int32_t rc = 0;
        if (xsem_getSemaphoreHandle(&handle, XVPD_LOCK_KEY, &rc) != 0) return false;
        bool free = xsem_lockSemaphore(handle, 2000000, &rc) == 0;
        if (free) xsem_unlockSemaphore(handle, &rc);
        xsem_freeSemaphoreHandle(handle, &rc);
        return free;
    }

    // A call that reports success has made its change: a failure it met
    // must not pass for success.  (A case whose uninjected call does not
    // end with 0 has no success to report.)
    static bool reports_success(const ChangeCase &c, int32_t rc) { return c.result == 0 && rc == 0; }

    // What every point must leave; after a call that reported success, the
    // new contents.
    void expect_sound_after(const ChangeCase &c, const std::string &where, bool succeeded = false) {
        expect_old_or_new(c, where + (succeeded ? ", which reported success" : ""), succeeded);
        EXPECT_EQ(xdfc_open_streams(), 0u) << where << ": a stream was left open";
        EXPECT_EQ(tavnmemdebug_outstanding(), blocks_) << where << ": a block was not given back";
        EXPECT_TRUE(lock_is_free()) << where << ": the lock is held";
        // The next call returns and leaves every file old or new as well
        // (it may complete the recovery of an interrupted rebuild).
        chain_.clear();
        XVPD_STRUCT &request = add_record(XVPD_REQUEST);
        set_text(request.fru_location, "P1-C1");
        add_record(XVPD_CONFIG_REQUEST);
        add_record(XVPD_PROFILE_REQUEST);
        int32_t rc = xvpd_mgr(chain_head());
        xvpd_free(chain_head());
        EXPECT_TRUE(rc == 0 || rc == 1 || rc == 2 || rc == 8) << where << ": next call gave " << rc;
        expect_old_or_new(c, where + ", after the next call", succeeded);
        expect_history_matches(where);
        EXPECT_EQ(xdfc_open_streams(), 0u) << where << ": the next call left a stream open";
        EXPECT_EQ(tavnmemdebug_outstanding(), blocks_) << where << ": the next call left a block";
    }

    // Runs the command in a child that the fault layer kills (or cuts off)
    // at the point; true when the child died there.
    bool run_in_child_until(const ChangeCase &c, const std::string &faults, bool ledger, bool call_after) {
        return killed_in_child([&] { run_command(c); }, faults, ledger, call_after);
    }

    uint64_t sweep(const ChangeCase &c, Sweep kind) {
        uint64_t points = count_points(c);
        EXPECT_GT(points, 0u);
        const uint64_t last = kind == Sweep::PowerCut ? points + 1 : points;
        for (uint64_t n = 1; n <= last; ++n) {
            std::string where = std::string(c.name) + ", call " + std::to_string(n) + " of " + std::to_string(points);
            make_store();
            bool succeeded = false;
            if (kind == Sweep::Fail) {
                xplat_faults_set(("*:" + std::to_string(n)).c_str());
                succeeded = reports_success(c, run_command(c));
                EXPECT_EQ(xplat_faults_fired(), 1u) << where << ": the point was not reached";
                xplat_faults_set(nullptr);
            } else {
                const char *action = kind == Sweep::Kill ? ":crash" : ":cut";
                bool died = run_in_child_until(c, "*:" + std::to_string(n) + action, kind == Sweep::PowerCut,
                                               n > points);
                EXPECT_TRUE(died) << where << ": the child was not killed there";
            }
            if (kind == Sweep::PowerCut && n > points) {
                expect_old_or_new(c, where + ": cut after the call", true);
            }
            expect_sound_after(c, where, succeeded);
            if (::testing::Test::HasFailure()) break;  // one report per case is enough
        }
        return last;
    }

    // Each write of the command in turn torn or cut short, until the command
    // makes no more writes.  Returns the number of writes.
    uint64_t sweep_writes(const ChangeCase &c, WriteSweep kind) {
        count_points(c);
        const char *action = kind == WriteSweep::Tear ? ":tear" : ":short";
        for (uint64_t n = 1;; ++n) {
            std::string where = std::string(c.name) + ", write " + std::to_string(n) + action;
            make_store();
            const std::string fault = "xdfc_write:" + std::to_string(n) + action;
            bool reached = false;
            bool succeeded = false;
            if (kind == WriteSweep::Tear) {
                reached = run_in_child_until(c, fault, false, false);
            } else {
                xplat_faults_set(fault.c_str());
                succeeded = reports_success(c, run_command(c));
                reached = xplat_faults_fired() == 1;
                xplat_faults_set(nullptr);
            }
            if (!reached) {
                expect_old_or_new(c, where + ": the command ended", true);
                return n - 1;
            }
            expect_sound_after(c, where, succeeded);
            if (::testing::Test::HasFailure()) return n;
        }
    }

    // Killed after each system call that can change a file, until the
    // command ends by itself; `label` begins the line that tells the count.
    void sweep_system_call_kills(const ChangeCase &c, const char *label) {
        count_points(c);
        uint64_t n = 1;
        for (;; ++n) {
            std::string where = std::string(c.name) + ", after system call " + std::to_string(n);
            make_store();
            Traced how = run_traced_until(n, [&] { run_command(c); });
            if (how == Traced::Refused) GTEST_SKIP() << "the system does not let a test trace its child";
            if (how == Traced::Ended) {
                expect_old_or_new(c, where + ": the command ended", true);
                break;
            }
            expect_sound_after(c, where);
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_GT(n, 1u) << "the command changed no file";
        RecordProperty("points", static_cast<int>(n - 1));
        std::cout << label << c.name << ": " << n - 1 << " points\n";
    }

    // Every tree a power cut after one of the command's system calls can
    // leave (crash_states.h), each checked with the next call from a fresh
    // process; with the history on, after that call the history holds the
    // command's entries exactly when its change is there.
    void check_every_crash_state(const ChangeCase &c, const char *label) {
        if (history_) count_points(c);  // the entries the command gives
        make_store();
        old_ = snapshot();
        crash_states::Record r = crash_states::record(dir(), [&] {
            set_service_setting("XDFC_SYNC", "1");  // the syncs are what the states are made of
            run_command(c);
        });
        if (!r.traced) GTEST_SKIP() << "the system does not let a test trace its child";
        ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "the traced command: status " << r.status;
        const crash_states::Tree end = crash_states::read_tree(dir());
        std::vector<std::string> data(std::begin(kDataFiles), std::end(kDataFiles));
        const auto probe = crash_states::probe_call(CRASH_STATE_PROBE, dir(), log_path_);
        size_t calls = 0;
        const auto next_call = [&] {
            int rc = probe();
            expect_history_matches(std::string(c.name) + ", next call " + std::to_string(++calls));
            return rc;
        };
        crash_states::Outcome outcome = crash_states::check(dir(), r, end, data, {"def.dat", "new.dat"}, next_call);
        std::string report;
        for (size_t i = 0; i < outcome.violations.size() && i < 8; ++i) report += "\n  " + outcome.violations[i];
        EXPECT_TRUE(outcome.violations.empty()) << outcome.violations.size() << " violations:" << report;
        RecordProperty("crash_states", static_cast<int>(outcome.states.distinct.size()));
        std::cout << label << c.name << ": " << outcome.states.distinct.size() << " distinct (strict "
                  << outcome.states.strict << ", ext4 " << outcome.states.ext4 << ") from " << r.ops.size()
                  << " system calls, " << outcome.seconds << " s\n";
    }

    fs::path log_path_;
    size_t blocks_ = 0;
    Snapshot old_, new_;
    std::optional<Snapshot> without_config_;
    bool history_ = false;  // the store keeps a change history
    size_t entries_ = 0;    // the entries the command gives when it is not failed
};

// The same sweeps with the change history on: besides the data files, the
// history holds the command's entries exactly when its change was made.
class CrashSweepWithHistory : public CrashSweep {
protected:
    void SetUp() override {
        CrashSweep::SetUp();
        history_ = true;
    }
};

TEST_P(CrashSweep, FailAtEveryCall) {
    uint64_t points = sweep(GetParam(), Sweep::Fail);
    RecordProperty("points", static_cast<int>(points));
    std::cout << "fail sweep " << GetParam().name << ": " << points << " points\n";
}

TEST_P(CrashSweep, KillAtEveryCall) {
    uint64_t points = sweep(GetParam(), Sweep::Kill);
    RecordProperty("points", static_cast<int>(points));
    std::cout << "kill sweep " << GetParam().name << ": " << points << " points\n";
}

// Every command cut off by a power cut (with the file service's ledger) at
// every call, and once after the call, when all of it must be on disk.
TEST_P(CrashSweep, PowerCutAtEveryCall) {
    uint64_t points = sweep(GetParam(), Sweep::PowerCut);
    RecordProperty("points", static_cast<int>(points));
    std::cout << "power-cut sweep " << GetParam().name << ": " << points << " points\n";
}

// Every write torn at a block boundary by a kill, or cut short by a full
// disk: no record may reach a file in part.
TEST_P(CrashSweep, TearOrShortenEveryWrite) {
    for (WriteSweep kind : {WriteSweep::Tear, WriteSweep::Short}) {
        uint64_t writes = sweep_writes(GetParam(), kind);
        if (::testing::Test::HasFailure()) return;
        std::cout << (kind == WriteSweep::Tear ? "tear" : "short-write") << " sweep " << GetParam().name << ": "
                  << writes << " points\n";
    }
}

// Killed after each system call that can change a file, until the command
// ends by itself: a record written in more than one piece shows here as a
// file that holds neither its old nor its new contents.
TEST_P(CrashSweep, KillAfterEverySystemCallThatChangesAFile) {
    sweep_system_call_kills(GetParam(), "system-call kill sweep ");
}

// Every tree that a power cut after one of the command's system calls can
// leave on the disk, under a strict persistence model and under ext4's
// ordered mode (crash_states.h), built from the calls the command really
// made: every data file holds its old or its new contents, before and after
// the next call, which runs from a fresh process and succeeds.
TEST_P(CrashSweep, EveryCrashStateOfItsSystemCalls) { check_every_crash_state(GetParam(), "crash states "); }

TEST_P(CrashSweepWithHistory, FailAtEveryCall) {
    uint64_t points = sweep(GetParam(), Sweep::Fail);
    std::cout << "fail sweep with history " << GetParam().name << ": " << points << " points\n";
}

TEST_P(CrashSweepWithHistory, KillAtEveryCall) {
    uint64_t points = sweep(GetParam(), Sweep::Kill);
    std::cout << "kill sweep with history " << GetParam().name << ": " << points << " points\n";
}

TEST_P(CrashSweepWithHistory, PowerCutAtEveryCall) {
    uint64_t points = sweep(GetParam(), Sweep::PowerCut);
    std::cout << "power-cut sweep with history " << GetParam().name << ": " << points << " points\n";
}

TEST_P(CrashSweepWithHistory, TearOrShortenEveryWrite) {
    for (WriteSweep kind : {WriteSweep::Tear, WriteSweep::Short}) {
        uint64_t writes = sweep_writes(GetParam(), kind);
        if (::testing::Test::HasFailure()) return;
        std::cout << (kind == WriteSweep::Tear ? "tear" : "short-write") << " sweep with history "
                  << GetParam().name << ": " << writes << " points\n";
    }
}

TEST_P(CrashSweepWithHistory, EveryCrashStateOfItsSystemCalls) {
    check_every_crash_state(GetParam(), "crash states with history ");
}

TEST_P(CrashSweepWithHistory, KillAfterEverySystemCallThatChangesAFile) {
    sweep_system_call_kills(GetParam(), "system-call kill sweep with history ");
}

INSTANTIATE_TEST_SUITE_P(Commands, CrashSweep, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Commands, CrashSweepWithHistory, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// ---- the operations of the store interface -----------------------------------
//
// Every operation of xvpd_store.h that changes files, failed, killed and cut
// off by a power cut at each of its service calls in turn.  After each
// point: the lock is free, no stream is left, every file holds its old or
// its new contents, the case's own order holds (no backup removed before
// the file it backs up is in place, no backup list before its files), and
// the next call of the library returns.

#include "xvpd_store.h"

namespace {

struct StoreCase {
    const char *name;
    void (*make)(const fs::path &dir);                 // the store it starts from
    int32_t (*run)(XVPD_STORE *store, const fs::path &dir);
    // An order the files must keep at every point, or null.
    const char *(*order)(const std::map<std::string, bool> &is_new);
};

const char *const kStoreSweepFiles[] = {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat", "tempvpd.dat",
                                        "ubnvpdj.dat", "ubnvpdn.dat", "bk/ubnvpd.dat", "bk/ubnvpdc.dat",
                                        "bk/ubnvpdp.dat", "bk/ubnvpdf.dat", "bk/vpdctl-backup.txt"};

void put(const fs::path &path, const Bytes &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes text_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

void plain_store(const fs::path &dir) {
    put(dir / "ubnvpd.dat", vpd_file(kVpdRecords));
    put(dir / "ubnvpdf.dat", vpd_file({kVpdRecords[0]}));
    put(dir / "ubnvpdc.dat", config_record({"V01", "F04", "10ABCDE", "9117", "570", "F30", "", "", "", "", ""}));
    put(dir / "ubnvpdp.dat", Bytes(611, 'p'));
}

void interrupted_store(const fs::path &dir) {
    plain_store(dir);
    Bytes whole = vpd_file(kVpdRecords);
    put(dir / "tempvpd.dat", whole);
    put(dir / "ubnvpd.dat", Bytes(whole.begin(), whole.begin() + 200));
    put(dir / "ubnvpdj.dat", text_bytes("UBNVPDJ 1 ubnvpd.dat tempvpd.dat " + std::to_string(whole.size()) + "\n"));
    put(dir / "ubnvpdn.dat", Bytes(300, 'n'));
}

void store_with_backup(const fs::path &dir) {
    plain_store(dir);
    XVPD_STORE *store = nullptr;
    xvpd_store_open(dir.c_str(), nullptr, &store);
    xvpd_store_backup(store, (dir / "bk").c_str(), 0, nullptr, nullptr);
    xvpd_store_close(store);
    put(dir / "ubnvpd.dat", vpd_file(large_store_records(8)));
    put(dir / "ubnvpdc.dat", Bytes(77, 'c'));
    put(dir / "tempvpd.dat", Bytes(129, 't'));
    put(dir / "ubnvpdj.dat", text_bytes("UBNVPDJ 1 ubnvpd.dat tempvpd.dat 129\n"));
}

int32_t merge_import(XVPD_STORE *store, const fs::path &) {
    static const Bytes records = vpd_file({{"P1-C1", "IMPORTED"}, {"P8-C8", "NEWREC"}});
    static const Bytes config(77, 'i');
    XVPD_STORE_IMPORT in{};
    in.records = reinterpret_cast<const XVPD_VPD_RECORD *>(records.data());
    in.count = 2;
    in.config = config.data();
    return xvpd_store_import(store, &in, 0, nullptr);
}

const StoreCase kStoreCases[] = {
    {"Repair", interrupted_store,
     [](XVPD_STORE *s, const fs::path &) { return xvpd_store_repair(s, XVPD_REPAIR_APPLY, nullptr, nullptr, nullptr); },
     [](const std::map<std::string, bool> &is_new) -> const char * {
         bool restored = is_new.at("ubnvpd.dat");
         if (!restored && (is_new.at("tempvpd.dat") || is_new.at("ubnvpdj.dat")))
             return "the backup went before ubnvpd.dat was restored";
         return nullptr;
     }},
    {"Restore", store_with_backup,
     [](XVPD_STORE *s, const fs::path &dir) {
         return xvpd_store_restore(s, (dir / "bk").c_str(), 0, nullptr, nullptr, nullptr, nullptr);
     },
     [](const std::map<std::string, bool> &is_new) -> const char * {
         bool all = is_new.at("ubnvpd.dat") && is_new.at("ubnvpdc.dat");
         if (!all && (is_new.at("tempvpd.dat") || is_new.at("ubnvpdj.dat")))
             return "the intent record went before every file was restored";
         return nullptr;
     }},
    {"Import", plain_store, merge_import, nullptr},
    {"RefreshReserve", plain_store,
     [](XVPD_STORE *s, const fs::path &) { return xvpd_store_refresh_reserve(s, nullptr, nullptr); }, nullptr},
    {"Backup", plain_store,
     [](XVPD_STORE *s, const fs::path &dir) { return xvpd_store_backup(s, (dir / "bk").c_str(), 0, nullptr, nullptr); },
     [](const std::map<std::string, bool> &is_new) -> const char * {
         if (!is_new.at("bk/vpdctl-backup.txt")) return nullptr;
         for (const char *f : {"bk/ubnvpd.dat", "bk/ubnvpdc.dat", "bk/ubnvpdp.dat", "bk/ubnvpdf.dat"})
             if (!is_new.at(f)) return "the backup list was written before its files";
         return nullptr;
     }},
};

void PrintTo(const StoreCase &c, std::ostream *os) { *os << c.name; }

class StoreCrashSweep : public StoreTest, public ::testing::WithParamInterface<StoreCase> {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        set_service_setting("XTR_FILE", nullptr);
        log_path_ = dir().parent_path() / (dir().filename().string() + ".log");
        set_service_setting("XLOG_FILE", log_path_.c_str());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(log_path_, ec);
        StoreTest::TearDown();
    }

    void make_store() const {
        for (const auto &entry : fs::directory_iterator(dir())) fs::remove_all(entry.path());
        GetParam().make(dir());
    }

    Snapshot snapshot() const {
        Snapshot s;
        for (const char *name : kStoreSweepFiles) s[name] = exists(name) ? Contents(read_file(name)) : std::nullopt;
        return s;
    }

    int32_t run_op() const {
        XVPD_STORE *store = nullptr;
        if (xvpd_store_open(dir().c_str(), nullptr, &store) != XVPD_STORE_OK) return -1;
        int32_t rc = GetParam().run(store, dir());
        xvpd_store_close(store);
        return rc;
    }

    uint64_t count_points() {
        make_store();
        old_ = snapshot();
        xplat_faults_set(nullptr);
        EXPECT_EQ(run_op(), XVPD_STORE_OK) << "the operation that is not failed";
        uint64_t calls = xplat_faults_calls();
        new_ = snapshot();
        EXPECT_NE(old_, new_) << "the operation changes a file";
        return calls;
    }

    void expect_sound_after(const std::string &where, bool only_new = false) {
        std::map<std::string, bool> is_new;
        for (const auto &[name, got] : snapshot()) {
            bool old_ok = !only_new && got == old_.at(name);
            bool new_ok = got == new_.at(name);
            is_new[name] = new_ok && !old_ok ? true : !old_ok;
            EXPECT_TRUE(old_ok || new_ok) << where << ": " << name << " holds neither its old nor its new contents ("
                                          << (got ? std::to_string(got->size()) + " bytes" : "absent") << ")";
        }
        if (GetParam().order != nullptr)
            if (const char *broken = GetParam().order(is_new)) ADD_FAILURE() << where << ": " << broken;
        EXPECT_EQ(xdfc_open_streams(), 0u) << where << ": a stream was left open";
        void *handle = nullptr;
        int32_t rc = 0;
        ASSERT_EQ(xsem_getSemaphoreHandle(&handle, XVPD_LOCK_KEY, &rc), 0);
        EXPECT_EQ(xsem_lockSemaphore(handle, 2000000, &rc), 0) << where << ": the lock is held";
        xsem_unlockSemaphore(handle, &rc);
        xsem_freeSemaphoreHandle(handle, &rc);
        chain_.clear();
        XVPD_STRUCT &request = add_record(XVPD_REQUEST);
        set_text(request.fru_location, "P1-C1");
        int32_t result = xvpd_mgr(chain_head());
        xvpd_free(chain_head());
        EXPECT_TRUE(result == 0 || result == 2 || result == 8) << where << ": next call gave " << result;
    }

    bool run_in_child_until(const std::string &faults, bool ledger, bool call_after) const {
        return killed_in_child([this] { run_op(); }, faults, ledger, call_after);
    }

    uint64_t sweep(Sweep kind) {
        uint64_t points = count_points();
        EXPECT_GT(points, 0u);
        // A power cut also once after the operation: all of it is on disk.
        const uint64_t last = kind == Sweep::PowerCut ? points + 1 : points;
        for (uint64_t n = 1; n <= last; ++n) {
            std::string where = std::string(GetParam().name) + ", call " + std::to_string(n) + " of " +
                                std::to_string(points);
            make_store();
            if (kind == Sweep::Fail) {
                xplat_faults_set(("*:" + std::to_string(n)).c_str());
                int32_t rc = run_op();
                EXPECT_EQ(xplat_faults_fired(), 1u) << where << ": the point was not reached";
                xplat_faults_set(nullptr);
                if (rc == XVPD_STORE_OK) {
                    // A fault the operation may pass over (a scratch read):
                    // then all of it is done.
                    expect_sound_after(where + ": reported done", true);
                }
            } else {
                const char *action = kind == Sweep::Kill ? ":crash" : ":cut";
                EXPECT_TRUE(run_in_child_until("*:" + std::to_string(n) + action, kind == Sweep::PowerCut, n > points))
                    << where << ": the child was not killed there";
            }
            if (n > points) expect_sound_after(where + ": cut after the operation", true);
            expect_sound_after(where);
            if (::testing::Test::HasFailure()) break;
        }
        return points;
    }

    fs::path log_path_;
    Snapshot old_, new_;
};

TEST_P(StoreCrashSweep, FailAtEveryCall) {
    uint64_t points = sweep(Sweep::Fail);
    std::cout << "fail sweep " << GetParam().name << ": " << points << " points\n";
}

TEST_P(StoreCrashSweep, KillAtEveryCall) {
    uint64_t points = sweep(Sweep::Kill);
    std::cout << "kill sweep " << GetParam().name << ": " << points << " points\n";
}

// With the file service's ledger: what had reached the disk at the cut.
TEST_P(StoreCrashSweep, PowerCutAtEveryCall) {
    uint64_t points = sweep(Sweep::PowerCut);
    std::cout << "power-cut sweep " << GetParam().name << ": " << points << " points\n";
}

INSTANTIATE_TEST_SUITE_P(StoreOperations, StoreCrashSweep, ::testing::ValuesIn(kStoreCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
