// Kill soak: W worker processes make random changes to their own locations
// of one store through xvpd_mgr (alters and adds, alter-nulls, moves,
// deletes, configuration and profile alters, and the three whole-file
// rebuilds among them) while the controller kills a random worker with
// SIGKILL every few milliseconds and starts it again.  Each worker journals
// what it knows committed (synced before it counts) and, before each call,
// the change in flight.  A restarted worker first finds its killed change
// old or new in the store and checks all its records.  At the end every
// committed record must be in the store with its contents, no record may
// appear that no worker wrote, and `vpdctl check` must pass.  With
// --history the store keeps its change history: the history's entries of
// each worker's locations must be exactly the worker's changes that took
// effect, in order (every change whose call reported success, and a killed
// change when the store shows it made; none for a killed change the store
// shows not made), and, replayed, give exactly the records the store holds.
//
// usage: kill_soak --vpdctl PATH [--workers W] [--seconds S] [--slots K]
//                  [--kill-ms MIN:MAX] [--rebuild-percent P] [--seed N]
//                  [--dir BASE] [--keep] [--history]
// The scratch store goes under BASE (default: /dev/shm where there is one,
// else $TMPDIR or /tmp) and is removed after a run that passed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "record_bytes.h"
#include "xvpd_store.h"
#include "soak_store.h"

namespace fs = std::filesystem;
using namespace soak;

namespace {

constexpr int kViolationExit = 3;
constexpr key_t kLockKey = static_cast<key_t>(XVPD_LOCK_KEY);
constexpr char kInitialConfigTag[] = "INITIAL";

struct Settings {
    int workers = 8;
    double seconds = 25;
    int slots = 6;
    int kill_min_ms = 1, kill_max_ms = 6;
    int rebuild_percent = 20;
    uint64_t seed = 1;
    std::string vpdctl, base, store, journals;
    bool keep = false;
    bool history = false;  // the store keeps its change history
};

// What a worker shows the controller: 1 inside a call, 2 inside a rebuild.
struct WorkerShared {
    std::atomic<int> phase;
    std::atomic<uint32_t> starts;
    std::atomic<uint64_t> checked;  // locations checked against the journal at restarts
};

struct Counts {
    uint64_t kills = 0, final_kills = 0, in_call = 0, in_rebuild = 0, in_rebuild_locked = 0,
             in_rebuild_window = 0;
};

[[noreturn]] void usage(const char *why) {
    std::cerr << "kill_soak: " << why << "\n"
              << "usage: kill_soak --vpdctl PATH [--workers W] [--seconds S] [--slots K]\n"
                 "                 [--kill-ms MIN:MAX] [--rebuild-percent P] [--seed N]\n"
                 "                 [--dir BASE] [--keep] [--history]\n";
    std::exit(2);
}

Settings parse(int argc, char **argv) {
    Settings s;
    const char *tmp = std::getenv("TMPDIR");
    s.base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // Memory-backed where the system has it: a worker syncs its journal twice
    // per change, and the soak wants many changes between the kills.
    if (access("/dev/shm", W_OK) == 0) s.base = "/dev/shm";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        if (a == "--vpdctl") s.vpdctl = value();
        else if (a == "--workers") s.workers = std::stoi(value());
        else if (a == "--seconds") s.seconds = std::stod(value());
        else if (a == "--slots") s.slots = std::stoi(value());
        else if (a == "--rebuild-percent") s.rebuild_percent = std::stoi(value());
        else if (a == "--seed") s.seed = std::stoull(value());
        else if (a == "--dir") s.base = value();
        else if (a == "--keep") s.keep = true;
        else if (a == "--history") s.history = true;
        else if (a == "--kill-ms") {
            std::string v = value();
            if (std::sscanf(v.c_str(), "%d:%d", &s.kill_min_ms, &s.kill_max_ms) != 2) usage("bad --kill-ms");
        } else usage(("unknown option " + a).c_str());
    }
    if (s.vpdctl.empty()) usage("--vpdctl is required");
    if (s.workers < 1 || s.workers > 99 || s.slots < 2 || s.slots > 99) usage("bad --workers or --slots");
    if (s.kill_min_ms < 0 || s.kill_max_ms < s.kill_min_ms) usage("bad --kill-ms");
    if (s.rebuild_percent < 0 || s.rebuild_percent > 100) usage("bad --rebuild-percent");
    return s;
}

void write_file(const fs::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) usage(("cannot write " + path.string()).c_str());
}

std::vector<uint8_t> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes seed_records() {
    std::vector<VpdFields> records;
    for (int i = 0; i < kSeedRecords; ++i) {
        Contents c = seed_contents(i);
        records.push_back({seed_location(i), c.part_number, c.field_39, c.field_52, c.field_65, c.ccin,
                           "20261201093000", "9117", "570", "10ABCDE", c.field_120});
    }
    return vpd_file(records);
}

// The store the workers start from; the reserve copy is the seed alone, so
// that a store replaced by it shows as lost records.
void write_seed_store(const fs::path &dir) {
    write_file(dir / "ubnvpd.dat", seed_records());
    write_file(dir / "ubnvpdf.dat", seed_records());
    write_file(dir / "ubnvpdc.dat",
               config_record({"V01", "", "10ABCDE", "9117", "570", kInitialConfigTag, "", "", "", "", "\r\n"}));
    write_file(dir / "ubnvpdp.dat", Bytes(kProfileSize, 0));
}

std::string journal_of(const Settings &s, int w) {
    return s.journals + "/worker-" + std::to_string(w) + ".journal";
}

[[noreturn]] void violation(int w, const std::string &what) {
    std::fprintf(stderr, "kill soak: worker %d: %s\n", w, what.c_str());
    std::fflush(stderr);
    _exit(kViolationExit);
}

std::vector<int> all_slots(const Settings &s) {
    std::vector<int> v;
    for (int i = 0; i < s.slots; ++i) v.push_back(i);
    return v;
}

// A restarted worker: the killed change is found old or new, then every
// record of the worker is checked against the journal.
void recover(const Settings &s, int w, int fd, Journal &j, WorkerShared &shared) {
    std::string why;
    if (j.in_flight) {
        const Change &c = *j.in_flight;
        Resolution how = Resolution::StoreWide;
        if (std::strchr("ANMD", c.op) != nullptr) {
            if (!resolve(w, j.slots, c, how, why)) violation(w, why);
            if (how != Resolution::Old) apply_change(j.slots, c);
        }
        append_line(fd, resolved_line(c.seq, how));
        j.in_flight.reset();
    }
    std::map<int, Contents> found;
    if (!look_up(w, all_slots(s), found, why)) violation(w, why);
    shared.checked.fetch_add(static_cast<uint64_t>(s.slots));
    if (found != j.slots) {
        for (int slot : all_slots(s)) {
            bool want = j.slots.count(slot) != 0, have = found.count(slot) != 0;
            if (want != have || (want && j.slots[slot] != found[slot]))
                violation(w, location_of(w, slot) + (want ? " committed as " + encode(j.slots[slot]) : " absent") +
                                 ", store holds " + (have ? encode(found[slot]) : "nothing"));
        }
    }
}

// A kill inside a journal write can leave the last line without its end;
// it is closed so that the next line starts on a line of its own.
void close_cut_line(int fd, const std::string &path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (in.tellg() <= 0) return;
    in.seekg(-1, std::ios::end);
    if (in.get() != '\n') append_line(fd, "\n");
}

[[noreturn]] void run_worker(const Settings &s, int w, WorkerShared &shared) {
    std::string path = journal_of(s, w);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) violation(w, "cannot open its journal");
    close_cut_line(fd, path);
    Journal j = read_journal(path);
    recover(s, w, fd, j, shared);
    uint32_t start = shared.starts.fetch_add(1);
    std::mt19937_64 rng(s.seed * 1000003u + static_cast<uint64_t>(w) * 7919u + start);
    for (;;) {
        Change c = next_change(rng, w, s.slots, s.rebuild_percent, j.slots, j.next_seq++);
        append_line(fd, begin_line(c));
        bool rebuild = std::strchr("UFL", c.op) != nullptr;
        shared.phase.store(rebuild ? 2 : 1);
        int32_t code = 0;
        int32_t rc = make_change(w, c, code);
        shared.phase.store(0);
        append_line(fd, commit_line(c.seq, rc, code));
        if (rc != 0 || code != 0)
            violation(w, std::string("change ") + c.op + " failed: result " + std::to_string(rc) + ", code " +
                             std::to_string(code));
        apply_change(j.slots, c);
    }
}

pid_t start_worker(const Settings &s, int w, WorkerShared &shared) {
    shared.phase.store(0);
    pid_t pid = fork();
    if (pid < 0) usage("fork failed");
    if (pid == 0) run_worker(s, w, shared);
    return pid;
}

// The lock is taken and the last to take it was `pid`.
bool lock_held_by(pid_t pid) {
    int semid = semget(kLockKey, 1, 0);
    if (semid < 0) return false;
    return semctl(semid, 0, GETVAL) == 0 && semctl(semid, 0, GETPID) == pid;
}

// Reports a worker that ended by itself; true when it did.
bool ended_by_itself(int w, int status) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return false;
    std::fprintf(stderr, "kill soak: worker %d ended by itself (%s %d)\n", w,
                 WIFEXITED(status) ? "exit" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return true;
}

struct Run {
    std::vector<pid_t> pids;
    Counts counts;
    bool failed = false;
};

void kill_one(const Settings &s, Run &run, WorkerShared *shared, std::mt19937_64 &rng) {
    int w = std::uniform_int_distribution<int>(0, s.workers - 1)(rng);
    pid_t pid = run.pids[w];
    int phase = shared[w].phase.load();
    bool locked = lock_held_by(pid);
    bool intent = fs::exists(fs::path(s.store) / "ubnvpdj.dat");
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (ended_by_itself(w, status)) run.failed = true;
    ++run.counts.kills;
    if (phase >= 1) ++run.counts.in_call;
    if (phase == 2) ++run.counts.in_rebuild;
    if (phase == 2 && locked) ++run.counts.in_rebuild_locked;
    if (phase == 2 && locked && intent) ++run.counts.in_rebuild_window;
    if (!run.failed) run.pids[w] = start_worker(s, w, shared[w]);
}

void run_soak(const Settings &s, Run &run, WorkerShared *shared) {
    std::mt19937_64 rng(s.seed);
    for (int w = 0; w < s.workers; ++w) run.pids.push_back(start_worker(s, w, shared[w]));
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(s.seconds);
    while (!run.failed && std::chrono::steady_clock::now() < end) {
        int ms = std::uniform_int_distribution<int>(s.kill_min_ms, s.kill_max_ms)(rng);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        for (int w = 0; w < s.workers; ++w) {
            int status = 0;
            if (waitpid(run.pids[w], &status, WNOHANG) == run.pids[w] && ended_by_itself(w, status)) {
                run.failed = true;
                run.pids[w] = -1;
            }
        }
        if (!run.failed) kill_one(s, run, shared, rng);
    }
    for (pid_t pid : run.pids) {
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ++run.counts.final_kills;
    }
}

// ---- the end: the store against every journal --------------------------

struct StoreRecord {
    std::string location;
    Contents contents;
};

std::string text_at(const uint8_t *p, std::size_t width) {
    return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), width));
}

std::string raw_at(const uint8_t *p, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        if (p[i] != 0) return std::string(reinterpret_cast<const char *>(p), width);
    }
    return "";
}

StoreRecord parse_record(const uint8_t *rec) {
    StoreRecord r;
    r.location = text_at(rec, 26);
    r.contents = Contents{text_at(rec + 26, 13), raw_at(rec + 39, 13), text_at(rec + 52, 13),
                          text_at(rec + 65, 13), text_at(rec + 78, 5),  raw_at(rec + 120, 7)};
    return r;
}

struct Verdict {
    std::vector<std::string> problems;
    uint64_t records = 0, worker_records = 0, committed = 0, resolved_old = 0, resolved_new = 0;
    uint64_t history_entries = 0, history_locations = 0, history_bytes = 0, history_dropped = 0;
    uint64_t history_changes = 0, history_worker_entries = 0;
};

// One call reads every record, the configuration and the profile (and runs
// whatever recovery the library does first).
bool read_store_through_library(std::vector<StoreRecord> &records, Verdict &v) {
    XVPD_STRUCT chain[3];
    std::memset(chain, 0, sizeof chain);
    chain[0].command = XVPD_SEARCH_LOCATION;
    put_text(chain[0].fru_location, sizeof chain[0].fru_location, "*");
    chain[0].next = &chain[1];
    chain[1].command = XVPD_CONFIG_REQUEST;
    chain[1].next = &chain[2];
    chain[2].command = XVPD_PROFILE_REQUEST;
    int32_t rc = xvpd_mgr(chain);
    if (rc != 0) {
        v.problems.push_back("the final read returned " + std::to_string(rc) + " (code " +
                             std::to_string(chain[0].return_code) + ")");
        xvpd_free(chain);
        return false;
    }
    const auto *block = static_cast<const uint8_t *>(chain[0].search_results);
    for (int32_t i = 0; i < chain[0].search_count; ++i)
        records.push_back(parse_record(block + static_cast<std::size_t>(i) * kRecordSize));
    xvpd_free(chain);
    return true;
}

void check_file_against(const Settings &s, const std::vector<StoreRecord> &records, Verdict &v) {
    std::vector<uint8_t> bytes = read_file(fs::path(s.store) / "ubnvpd.dat");
    if (bytes.size() % kRecordSize != 0)
        v.problems.push_back("ubnvpd.dat is " + std::to_string(bytes.size()) + " bytes, not whole records");
    if (bytes.size() / kRecordSize != records.size())
        v.problems.push_back("ubnvpd.dat holds " + std::to_string(bytes.size() / kRecordSize) +
                             " records, the search found " + std::to_string(records.size()));
}

// Worker and slot of a worker location, or false.
bool worker_location(const Settings &s, const std::string &loc, int &w, int &slot) {
    if (loc.size() != 6 || std::sscanf(loc.c_str(), "W%2dL%2d", &w, &slot) != 2) return false;
    return location_of(w, slot) == loc && w < s.workers && slot < s.slots;
}

void check_records(const Settings &s, const std::vector<StoreRecord> &records, std::vector<Journal> &journals,
                   Verdict &v) {
    std::map<std::string, std::vector<Contents>> by_location;
    for (const StoreRecord &r : records) by_location[r.location].push_back(r.contents);
    v.records = records.size();
    for (int i = 0; i < kSeedRecords; ++i) {
        auto it = by_location.find(seed_location(i));
        if (it == by_location.end() || it->second.size() != 1 || it->second[0] != seed_contents(i))
            v.problems.push_back("seed record " + seed_location(i) + " is missing, doubled or changed");
        if (it != by_location.end()) by_location.erase(it);
    }
    for (int w = 0; w < s.workers; ++w) {
        for (const auto &[slot, want] : journals[w].slots) {
            auto it = by_location.find(location_of(w, slot));
            if (it == by_location.end()) {
                v.problems.push_back("committed record " + location_of(w, slot) + " is missing");
            } else if (it->second.size() != 1 || it->second[0] != want) {
                v.problems.push_back("record " + location_of(w, slot) + " is doubled or holds other contents");
            }
            if (it != by_location.end()) {
                ++v.worker_records;
                by_location.erase(it);
            }
        }
    }
    for (const auto &[loc, list] : by_location) {
        int w = 0, slot = 0;
        v.problems.push_back("record " + loc + (worker_location(s, loc, w, slot) ? " (deleted or moved by its worker)" : "") +
                             " is in the store but no worker's journal has it");
    }
}

void check_single_records(const Settings &s, const std::vector<Journal> &journals, Verdict &v) {
    std::set<std::string> configs{kInitialConfigTag}, profiles{""};
    for (const Journal &j : journals) {
        configs.insert(j.config_tags.begin(), j.config_tags.end());
        profiles.insert(j.profile_tags.begin(), j.profile_tags.end());
    }
    std::vector<uint8_t> config = read_file(fs::path(s.store) / "ubnvpdc.dat");
    std::vector<uint8_t> profile = read_file(fs::path(s.store) / "ubnvpdp.dat");
    if (config.size() != kConfigSize || configs.count(config_tag_of(config.data())) == 0)
        v.problems.push_back("ubnvpdc.dat holds a value no worker wrote");
    if (profile.size() != kProfileSize || profiles.count(profile_tag_of(profile.data())) == 0)
        v.problems.push_back("ubnvpdp.dat holds a value no worker wrote");
}

// The killed change of each worker is found old or new in the final store.
void resolve_final(const Settings &s, std::vector<Journal> &journals, const std::vector<StoreRecord> &records,
                   Verdict &v) {
    std::map<std::string, Contents> store;
    for (const StoreRecord &r : records) store[r.location] = r.contents;
    for (int w = 0; w < s.workers; ++w) {
        Journal &j = journals[w];
        v.committed += j.committed;
        v.resolved_old += j.resolved_old;
        v.resolved_new += j.resolved_new;
        if (!j.in_flight || std::strchr("ANMD", j.in_flight->op) == nullptr) continue;
        const Change &c = *j.in_flight;
        std::map<int, Contents> old_state, new_state, found;
        for (int slot : {c.slot, c.to}) {
            if (slot < 0) continue;
            if (j.slots.count(slot)) old_state[slot] = j.slots[slot];
            auto it = store.find(location_of(w, slot));
            if (it != store.end()) found[slot] = it->second;
        }
        if (c.op != 'M') found.erase(c.to);
        new_state = old_state;
        apply_change(new_state, c);
        if (c.op != 'M') new_state.erase(c.to), old_state.erase(c.to);
        if (found == new_state) {
            apply_landed(j, c);
            ++v.resolved_new;
        } else if (found == old_state) {
            ++v.resolved_old;
        } else {
            v.problems.push_back("worker " + std::to_string(w) + "'s killed change left its record neither old nor new");
        }
    }
}

bool vpdctl_check(const Settings &s, Verdict &v) {
    fs::path out = fs::path(s.journals) / "vpdctl-check.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // The whole store: its notes (scratch a killed rewrite left, the
        // reserve copy the soak keeps stale on purpose) do not fail it.
        execl(s.vpdctl.c_str(), s.vpdctl.c_str(), "check", "--dir", s.store.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) {
        std::ifstream in(out);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        v.problems.push_back("vpdctl check failed:\n" + text);
    }
    return ok;
}

// The figures of the journals alone, after a run a worker stopped.
Verdict journal_counts(const Settings &s, std::vector<std::string> problems) {
    Verdict v;
    v.problems = std::move(problems);
    for (int w = 0; w < s.workers; ++w) {
        Journal j = read_journal(journal_of(s, w));
        v.committed += j.committed;
        v.resolved_old += j.resolved_old;
        v.resolved_new += j.resolved_new;
    }
    return v;
}

// ---- the change history against the store -----------------------------------

// A record entry of the history, as its worker's change is compared with it.
struct RecordEntry {
    std::string location;
    std::optional<StoreRecord> before, after;
    bool operator==(const RecordEntry &o) const {
        auto same = [](const std::optional<StoreRecord> &a, const std::optional<StoreRecord> &b) {
            return a.has_value() == b.has_value() && (!a || (a->location == b->location && a->contents == b->contents));
        };
        return location == o.location && same(before, o.before) && same(after, o.after);
    }
};

struct HistoryReplay {
    const Settings *settings = nullptr;
    std::map<std::string, std::optional<Contents>> state;  // by location: as the entries leave it
    std::map<int, std::vector<RecordEntry>> by_worker;     // the entries of each worker's locations
    uint64_t entries = 0;
    std::vector<std::string> problems;
};

int replay_entry(const XVPD_HISTORY_ENTRY *e, void *context) {
    auto &r = *static_cast<HistoryReplay *>(context);
    if (e->kind == XVPD_HISTORY_GAP) {
        r.problems.push_back("the history missed " + std::to_string(e->records_changed) + " changes");
        return 0;
    }
    if (e->kind != XVPD_HISTORY_RECORD && e->kind != XVPD_HISTORY_DROPPED) return 0;
    ++r.entries;
    RecordEntry entry{text_at(reinterpret_cast<const uint8_t *>(e->location), sizeof e->location), {}, {}};
    if (e->before_length == kRecordSize) {
        entry.before = parse_record(e->before);
        r.state[entry.before->location] = std::nullopt;
    }
    if (e->after_length == kRecordSize) {
        entry.after = parse_record(e->after);
        r.state[entry.after->location] = entry.after->contents;
    }
    int w = 0, slot = 0;
    if (worker_location(*r.settings, entry.location, w, slot)) r.by_worker[w].push_back(std::move(entry));
    return 0;
}

// The entry a change of a worker's record gives, from the slots before it.
RecordEntry entry_of(int w, const Change &c, const std::map<int, Contents> &slots) {
    RecordEntry e;
    e.location = location_of(w, c.slot);
    auto it = slots.find(c.slot);
    if (it != slots.end()) e.before = StoreRecord{e.location, it->second};
    if (c.op == 'A' || c.op == 'N') e.after = StoreRecord{e.location, c.after};
    if (c.op == 'M' && e.before) e.after = StoreRecord{location_of(w, c.to), e.before->contents};
    return e;
}

std::string describe(const RecordEntry &e) {
    return e.location + (e.before ? " from " + encode(e.before->contents) : " (added)") +
           (e.after ? " to " + e.after->location + " " + encode(e.after->contents) : " (removed)");
}

// Each worker's changes of its records that took effect (the calls that
// reported success, and the killed ones the store shows made) against the
// history's entries of its locations: one entry each, in order, and no
// other.  A killed change that left its records as they were may have an
// entry or not.  Once the oldest entries were dropped, the entries are the
// last of the changes; so the two are matched from the newest back.
void check_worker_entries(const Settings &s, const std::vector<Journal> &journals, const HistoryReplay &replay,
                          bool dropped, Verdict &v) {
    for (int w = 0; w < s.workers; ++w) {
        std::vector<RecordEntry> wanted;
        std::vector<bool> optional;
        std::map<int, Contents> slots;
        for (const Change &c : journals[w].landed) {
            if (std::strchr("ANMD", c.op) == nullptr) continue;
            wanted.push_back(entry_of(w, c, slots));
            optional.push_back(c.may_be_unmade);
            apply_change(slots, c);
        }
        auto it = replay.by_worker.find(w);
        const std::vector<RecordEntry> none;
        const std::vector<RecordEntry> &got = it == replay.by_worker.end() ? none : it->second;
        const std::string who = "worker " + std::to_string(w) + ": ";
        std::size_t i = wanted.size(), j = got.size(), matched = 0;
        while (i > 0 && j > 0) {
            if (got[j - 1] == wanted[i - 1]) {
                --i, --j, ++matched;
            } else if (optional[i - 1]) {
                --i;
            } else {
                break;
            }
        }
        while (i > 0 && optional[i - 1]) --i;
        if (j > 0 && i > 0) {
            v.problems.push_back(who + "change " + std::to_string(i) + " (" + describe(wanted[i - 1]) +
                                 ") has in its place the entry " + describe(got[j - 1]));
        } else if (j > 0) {
            v.problems.push_back(who + std::to_string(j) + " history entries more than its changes, the first " +
                                 describe(got[0]));
        } else if (i > 0 && !dropped) {
            v.problems.push_back(who + "the history has no entry of its first " + std::to_string(i) +
                                 " changes, the last of them " + describe(wanted[i - 1]));
        }
        v.history_changes += matched;
        v.history_worker_entries += got.size();
    }
}

// Every worker location the history names holds what its last entry left:
// the record after, or no record after a delete or a move away.
void check_history(const Settings &s, const std::vector<StoreRecord> &records, const std::vector<Journal> &journals,
                   Verdict &v) {
    HistoryReplay replay;
    replay.settings = &s;
    XVPD_HISTORY_INFO info{};
    int32_t rc = xvpd_history_read(nullptr, replay_entry, &replay, &info);
    if (rc != XVPD_HISTORY_OK) {
        v.problems.push_back("the change history could not be read: " + std::to_string(rc));
        return;
    }
    if (info.damaged_entries != 0) v.problems.push_back("the change history holds damaged entries");
    v.problems.insert(v.problems.end(), replay.problems.begin(), replay.problems.end());
    std::map<std::string, Contents> store;
    for (const StoreRecord &r : records) store[r.location] = r.contents;
    for (const auto &[loc, want] : replay.state) {
        int w = 0, slot = 0;
        if (!worker_location(s, loc, w, slot)) continue;
        ++v.history_locations;
        auto it = store.find(loc);
        if (want && (it == store.end() || it->second != *want)) {
            v.problems.push_back("the history's last entry of " + loc + " is not what the store holds");
        } else if (!want && it != store.end() && info.dropped_entries == 0) {
            v.problems.push_back("the history's last entry of " + loc + " removes it, but the store holds it");
        }
    }
    check_worker_entries(s, journals, replay, info.dropped_entries != 0, v);
    v.history_entries = replay.entries;
    v.history_bytes = info.file_bytes;
    v.history_dropped = info.dropped_entries;
}

Verdict verify(const Settings &s) {
    Verdict v;
    std::vector<Journal> journals;
    for (int w = 0; w < s.workers; ++w) journals.push_back(read_journal(journal_of(s, w)));
    std::vector<StoreRecord> records;
    if (!read_store_through_library(records, v)) return v;
    if (fs::exists(fs::path(s.store) / "ubnvpdj.dat"))
        v.problems.push_back("an intent record is still there after a call that used ubnvpd.dat");
    check_file_against(s, records, v);
    resolve_final(s, journals, records, v);
    check_records(s, records, journals, v);
    check_single_records(s, journals, v);
    if (s.history) check_history(s, records, journals, v);
    vpdctl_check(s, v);
    return v;
}

// Files a rebuild or copy left behind, for the report.
std::string leftovers(const Settings &s) {
    std::string out;
    int copies = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(s.store, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind(".xdfc-copy-", 0) == 0 || (name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0))
            ++copies;
        if (name == "tempvpd.dat" || name == "ubnvpdj.dat" || name == "ubnvpdn.dat")
            out += (out.empty() ? "" : ", ") + name;
    }
    if (copies > 0) out += (out.empty() ? "" : ", ") + std::to_string(copies) + " temporaries (*.new)";
    return out.empty() ? "none" : out;
}

void report(const Settings &s, const Run &run, const Verdict &v, bool isolated, uint64_t checked_at_restarts) {
    const Counts &c = run.counts;
    std::printf("kill soak: %d workers, %.1f s, %d locations each, a kill every %d-%d ms, lock %s\n", s.workers,
                s.seconds, s.slots, s.kill_min_ms, s.kill_max_ms,
                isolated ? "in a private IPC namespace" : "shared with the machine");
    std::printf("kills: %llu during the run (+%llu at the end): %llu inside a call of xvpd_mgr, %llu inside a "
                "rebuild call, %llu of them holding the lock, %llu of those while the intent record existed\n",
                static_cast<unsigned long long>(c.kills), static_cast<unsigned long long>(c.final_kills),
                static_cast<unsigned long long>(c.in_call), static_cast<unsigned long long>(c.in_rebuild),
                static_cast<unsigned long long>(c.in_rebuild_locked),
                static_cast<unsigned long long>(c.in_rebuild_window));
    std::printf("changes committed: %llu; killed changes found old %llu, new %llu\n",
                static_cast<unsigned long long>(v.committed), static_cast<unsigned long long>(v.resolved_old),
                static_cast<unsigned long long>(v.resolved_new));
    std::printf("locations checked against the journals at restarts: %llu\n",
                static_cast<unsigned long long>(checked_at_restarts));
    std::printf("records checked at the end: %llu (%llu of workers, %d seed); left in the store: %s\n",
                static_cast<unsigned long long>(v.records), static_cast<unsigned long long>(v.worker_records),
                kSeedRecords, leftovers(s).c_str());
    if (s.history) {
        std::printf("change history: %llu record entries checked, %llu worker locations against the store, "
                    "%llu bytes, %llu oldest entries dropped\n",
                    static_cast<unsigned long long>(v.history_entries),
                    static_cast<unsigned long long>(v.history_locations),
                    static_cast<unsigned long long>(v.history_bytes),
                    static_cast<unsigned long long>(v.history_dropped));
        std::printf("change history against the workers: %llu changes that took effect, each with its entry in "
                    "order; %llu entries of worker locations, none for a change that did not\n",
                    static_cast<unsigned long long>(v.history_changes),
                    static_cast<unsigned long long>(v.history_worker_entries));
    }
    for (const std::string &p : v.problems) std::printf("problem: %s\n", p.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    Settings s = parse(argc, argv);
    // The workers take the console's lock thousands of times a second: in a
    // private IPC namespace, where the system allows one, they meet no other
    // user of the key.
    bool isolated = unshare(CLONE_NEWIPC) == 0;
    std::string pattern = s.base + "/vpd-kill-soak-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) usage("cannot make the scratch directory");
    fs::path root = pattern;
    s.store = (root / "store").string();
    s.journals = (root / "journals").string();
    fs::create_directory(s.store);
    fs::create_directory(s.journals);
    write_seed_store(s.store);
    setenv("XDFC_DIR", s.store.c_str(), 1);
    unsetenv("XPLAT_FAULTS");
    unsetenv("XTR_FILE");
    unsetenv("XLOG_FILE");
    if (s.history && xvpd_history_enable(0) != XVPD_HISTORY_OK) usage("cannot create the change history");

    void *mem = mmap(nullptr, sizeof(WorkerShared) * static_cast<std::size_t>(s.workers), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) usage("cannot map the shared state");
    auto *shared = new (mem) WorkerShared[static_cast<std::size_t>(s.workers)];
    Run run;
    run_soak(s, run, shared);
    Verdict v = run.failed ? journal_counts(s, {"a worker found a violation (above)"}) : verify(s);
    uint64_t checked = 0;
    for (int w = 0; w < s.workers; ++w) checked += shared[w].checked.load();
    report(s, run, v, isolated, checked);
    bool passed = v.problems.empty();
    std::printf("kill soak: %s\n", passed ? "passed" : "FAILED");
    if (passed && !s.keep) {
        std::error_code ec;
        fs::remove_all(root, ec);
    } else {
        std::printf("kill soak: store and journals kept in %s\n", root.c_str());
    }
    return passed ? 0 : 1;
}
