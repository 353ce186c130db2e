// vpd_bench: times one case, a command through xvpd_mgr beside its floor and
// the same job in SQLite, on a fresh store, and prints one JSON line.
//
//   vpd_bench --list
//   vpd_bench --case NAME --records N [--sync 0|1] [--runs R] [--seconds S]
//             [--max-runs M] [--warmup W] [--only command|floor|sqlite]
//             [--history 0|1]
//   vpd_bench --smoke [--records N]
//
// A run times the three steps once each, in an order that turns from run to
// run; the untimed set-up of a step puts back what the step before changed.
// The first W runs (default 1) are not counted.  --only times that one step
// alone, for a profiler or a system-call count of it.  Runs go on until R runs
// (default 15) and S seconds (default 0.5) are reached, or M runs (default
// 500).  The figures are the medians of the counted runs.
//
// --history 1 gives the store a change history (ubnvpdh.dat), which the
// command then writes; the floor and SQLite steps are the same.
//
// --smoke runs every case once on a small store (default 100 records), with
// syncing off and on, and fails when any step fails: no timing is judged.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "cases.h"
#include "xvpd_store.h"

namespace {

using bench::Case;
using bench::CaseInfo;

struct Options {
    std::string case_name;
    uint32_t records = 1000;
    bool sync = false;
    int runs = 15;
    double seconds = 0.5;
    int max_runs = 500;
    int warmup = 1;
    std::string only;  // "command", "floor" or "sqlite": that step alone
    bool list = false;
    bool smoke = false;
    bool history = false;
};

// Wall time and page faults (minor and major) of each counted run of a step.
struct StepSamples {
    std::vector<double> seconds;
    std::vector<double> faults;
};

struct Samples {
    StepSamples command, floor, sqlite;
    uint64_t trace_bytes = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

using Clock = std::chrono::steady_clock;

double page_faults() {
    rusage use {};
    getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_minflt + use.ru_majflt);
}

// Runs the set-up untimed and the step timed; false when either fails.
template <class Before, class Step>
bool time_step(Before before, Step step, StepSamples &out, bool counted) {
    if (!before()) return false;
    double faults = page_faults();
    auto start = Clock::now();
    bool ok = step();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (counted) {
        out.seconds.push_back(s);
        out.faults.push_back(page_faults() - faults);
    }
    return ok;
}

constexpr const char *kStepNames[] = {"command", "floor", "sqlite"};

// One run of the three steps (or of the one asked for), starting at step
// `first` (0 to 2).
bool one_run(Case &c, Samples &samples, int first, bool counted, const std::string &only, const char *&failed) {
    for (int k = 0; k < 3; ++k) {
        const int step = (first + k) % 3;
        if (!only.empty() && only != kStepNames[step]) continue;
        bool ok = true;
        switch (step) {
        case 0:
            ok = time_step([&] { return c.before_command(); }, [&] { return c.command(); }, samples.command, counted);
            samples.trace_bytes = c.trace_bytes();
            if (!ok) failed = "command";
            break;
        case 1:
            ok = time_step([&] { return c.before_floor(); }, [&] { return c.floor(); }, samples.floor, counted);
            if (!ok) failed = "floor";
            break;
        default:
            ok = time_step([&] { return c.before_sqlite(); }, [&] { return c.sqlite(); }, samples.sqlite, counted);
            if (!ok) failed = "sqlite";
            break;
        }
        if (!ok) return false;
    }
    return true;
}

bool measure(const CaseInfo &info, uint32_t records, bool sync, const Options &opt, Samples &samples,
             uint32_t &file_records) {
    file_records = info.adds_record ? std::min(records, bench::kMaxRecords - 1) : records;
    bench::Store store(file_records, sync);
    if (opt.history && xvpd_history_enable(0) != XVPD_HISTORY_OK) {
        std::fprintf(stderr, "vpd_bench: cannot create the change history\n");
        return false;
    }
    bench::SqliteTwin twin(store);
    std::unique_ptr<Case> c = info.make(store, twin);
    auto start = Clock::now();
    const char *failed = nullptr;
    for (int run = 0;; ++run) {
        bool counted = run >= opt.warmup;
        if (!one_run(*c, samples, run % 3, counted, opt.only, failed)) {
            std::fprintf(stderr, "vpd_bench: %s, %u records, syncing %s: the %s step failed\n", info.name,
                         records, sync ? "on" : "off", failed);
            return false;
        }
        int done = run + 1 - opt.warmup;
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if ((done >= opt.runs && elapsed >= opt.seconds) || done >= opt.max_runs) return true;
    }
}

void print_step(const char *name, const StepSamples &s) {
    std::printf(", \"%s_s\": %.9f, \"%s_q\": [%.9f, %.9f], \"%s_faults\": %.1f", name, median(s.seconds), name,
                quantile(s.seconds, 0.25), quantile(s.seconds, 0.75), name, median(s.faults));
}

void print_json(const CaseInfo &info, const Options &opt, uint32_t file_records, const Samples &s) {
    double cmd = median(s.command.seconds), flo = median(s.floor.seconds), sql = median(s.sqlite.seconds);
    std::printf("{\"case\": \"%s\", \"records\": %u, \"file_records\": %u, \"sync\": %d, \"traced\": %d, "
                "\"runs\": %zu",
                info.name, opt.records, file_records, opt.sync ? 1 : 0, info.traced ? 1 : 0,
                std::max({s.command.seconds.size(), s.floor.seconds.size(), s.sqlite.seconds.size()}));
    print_step("command", s.command);
    print_step("floor", s.floor);
    print_step("sqlite", s.sqlite);
    std::printf(", \"ratio\": %.4f, \"sqlite_ratio\": %.4f, \"trace_bytes\": %llu, \"sqlite_version\": \"%s\"}\n",
                flo > 0 ? cmd / flo : 0.0, flo > 0 ? sql / flo : 0.0, static_cast<unsigned long long>(s.trace_bytes),
                bench::sqlite_version());
}

int smoke(const Options &opt) {
    Options once = opt;
    once.runs = 1;
    once.seconds = 0;
    once.warmup = 0;
    int failures = 0;
    for (const CaseInfo &info : bench::case_table()) {
        for (bool sync : {false, true}) {
            Samples samples;
            uint32_t file_records = 0;
            bool ok = measure(info, opt.records, sync, once, samples, file_records);
            std::printf("%s %s, %u records, syncing %s\n", ok ? "ok  " : "FAIL", info.name, opt.records,
                        sync ? "on" : "off");
            failures += ok ? 0 : 1;
        }
    }
    return failures == 0 ? 0 : 1;
}

bool parse(int argc, char **argv, Options &opt) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto number = [&](auto &out) {
            if (value == nullptr) return false;
            char *end = nullptr;
            double v = std::strtod(value, &end);
            if (end == value || *end != '\0' || v < 0) return false;
            out = static_cast<std::remove_reference_t<decltype(out)>>(v);
            ++i;
            return true;
        };
        bool ok = true;
        if (arg == "--list") opt.list = true;
        else if (arg == "--smoke") opt.smoke = true, opt.records = 100;
        else if (arg == "--case" && value != nullptr) opt.case_name = value, ++i;
        else if (arg == "--only" && value != nullptr) opt.only = value, ++i;
        else if (arg == "--records") ok = number(opt.records);
        else if (arg == "--sync") ok = number(opt.sync);
        else if (arg == "--history") ok = number(opt.history);
        else if (arg == "--runs") ok = number(opt.runs);
        else if (arg == "--seconds") ok = number(opt.seconds);
        else if (arg == "--max-runs") ok = number(opt.max_runs);
        else if (arg == "--warmup") ok = number(opt.warmup);
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "vpd_bench: bad argument: %s\n", arg.c_str());
            return false;
        }
    }
    if (!opt.only.empty() && opt.only != "command" && opt.only != "floor" && opt.only != "sqlite") {
        std::fprintf(stderr, "vpd_bench: --only takes command, floor or sqlite\n");
        return false;
    }
    if (opt.records < 2 || opt.records > bench::kMaxRecords) {
        std::fprintf(stderr, "vpd_bench: --records takes 2 to %u\n", bench::kMaxRecords);
        return false;
    }
    return true;
}

int run(const Options &opt) {
    if (opt.list) {
        for (const CaseInfo &info : bench::case_table())
            std::printf("%s\t%s\t%s\t%s\n", info.name, info.command, info.floor, info.sqlite);
        return 0;
    }
    if (opt.smoke) return smoke(opt);
    const CaseInfo *info = bench::find_case(opt.case_name);
    if (info == nullptr) {
        std::fprintf(stderr, "vpd_bench: no case \"%s\" (see --list)\n", opt.case_name.c_str());
        return 2;
    }
    Samples samples;
    uint32_t file_records = 0;
    if (!measure(*info, opt.records, opt.sync, opt, samples, file_records)) return 1;
    print_json(*info, opt, file_records, samples);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!parse(argc, argv, opt)) return 2;
    try {
        return run(opt);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vpd_bench: %s\n", e.what());
        return 1;
    }
}
