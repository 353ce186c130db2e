// history_pairs: what the change history adds to one command, timed in
// pairs.  One process keeps two stores of the same records, one of them with
// a change history (ubnvpdh.dat), and runs the command on each in turn, the
// store chosen through XDFC_DIR and the order turning from pair to pair, so
// that both sides of a pair meet the machine as it is at that moment: on a
// shared, loaded machine two separate processes drift apart by more than the
// history costs.  Prints one JSON line: the medians of each side and of the
// pairs' ratios.
//
//   history_pairs --case alter|update_common|delete_all --records N
//                 [--sync 0|1] [--pairs P] [--warmup W]
//
// alter: XVPD_ALTER of the last record in place, each run storing the other
// of two part numbers; update_common: XVPD_UPDATE_COMMON of every record;
// delete_all: XVPD_DELETE_ALL of every record (one entry each), the records
// put back before each run, outside its time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "store.h"
#include "xvpd_store.h"

namespace {

struct Options {
    std::string case_name = "alter";
    uint32_t records = 65535;
    bool sync = false;
    int pairs = 200;
    int warmup = 2;
};

bool number(const char *text, long *out) {
    char *end = nullptr;
    *out = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && *out >= 0;
}

bool parse(int argc, char **argv, Options &opt) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        long n = 0;
        if (arg == "--case") {
            opt.case_name = argv[i + 1];
        } else if (arg == "--records" && number(argv[i + 1], &n) && n >= 1 && n <= bench::kMaxRecords) {
            opt.records = static_cast<uint32_t>(n);
        } else if (arg == "--sync" && number(argv[i + 1], &n) && n <= 1) {
            opt.sync = n == 1;
        } else if (arg == "--pairs" && number(argv[i + 1], &n) && n >= 1) {
            opt.pairs = static_cast<int>(n);
        } else if (arg == "--warmup" && number(argv[i + 1], &n)) {
            opt.warmup = static_cast<int>(n);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 &&
           (opt.case_name == "alter" || opt.case_name == "update_common" || opt.case_name == "delete_all");
}

// One run of the command on the store XDFC_DIR names; its time in seconds,
// or a negative value when it failed.
double run_once(const Options &opt, unsigned run, const bench::Store &store) {
    XVPD_STRUCT rec;
    std::memset(&rec, 0, sizeof rec);
    if (opt.case_name == "delete_all") {
        if (!store.restore_vpd()) return -1.0;
        rec.command = XVPD_DELETE_ALL;  // no location: every record
    } else if (opt.case_name == "alter") {
        rec.command = XVPD_ALTER;
        bench::set_text(rec.fru_location, sizeof rec.fru_location, bench::location_of(opt.records - 1));
        bench::set_text(rec.in_vpd1.part_number, sizeof rec.in_vpd1.part_number, run % 2 ? "ALTERED1" : "ALTERED2");
    } else {
        rec.command = XVPD_UPDATE_COMMON;
    }
    const auto start = std::chrono::steady_clock::now();
    const int32_t rc = xvpd_mgr(&rec);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    xvpd_free(&rec);
    return rc == 0 && rec.return_code == XVPD_RC_OK ? seconds : -1.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

int measure(const Options &opt) {
    // Each store points the console services at itself when it is made: the
    // history is made in the second one.
    bench::Store without(opt.records, opt.sync);
    bench::Store with(opt.records, opt.sync);
    const std::string without_dir = without.dir(), with_dir = with.dir();
    if (xvpd_history_enable(0) != XVPD_HISTORY_OK) {
        std::fprintf(stderr, "history_pairs: cannot create the change history\n");
        return 1;
    }
    std::vector<double> times[2], ratios;
    for (int i = 0; i < opt.warmup + opt.pairs; ++i) {
        double pair[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const int side = (i + k) % 2;  // 0: without, 1: with
            setenv("XDFC_DIR", (side == 0 ? without_dir : with_dir).c_str(), 1);
            pair[side] = run_once(opt, static_cast<unsigned>(i), side == 0 ? without : with);
            if (pair[side] < 0) {
                std::fprintf(stderr, "history_pairs: the command failed\n");
                return 1;
            }
        }
        if (i < opt.warmup) continue;
        times[0].push_back(pair[0]);
        times[1].push_back(pair[1]);
        ratios.push_back(pair[1] / pair[0]);
    }
    const double off = median(times[0]), on = median(times[1]);
    std::printf("{\"case\": \"%s\", \"records\": %u, \"sync\": %d, \"pairs\": %d, \"without_s\": %.9f, "
                "\"with_s\": %.9f, \"ratio\": %.4f, \"pair_ratio\": %.4f}\n",
                opt.case_name.c_str(), opt.records, opt.sync ? 1 : 0, opt.pairs, off, on, on / off, median(ratios));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!parse(argc, argv, opt)) {
        std::fprintf(stderr, "usage: history_pairs --case alter|update_common|delete_all --records N [--sync 0|1] "
                             "[--pairs P] [--warmup W]\n");
        return 2;
    }
    try {
        return measure(opt);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "history_pairs: %s\n", e.what());
        return 1;
    }
}
