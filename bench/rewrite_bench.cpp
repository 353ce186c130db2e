// XVPD_DELETE and XVPD_MOVE of one location on a full VPD file (65535
// records), each beside a baseline measured in the same iterations: one read
// of the file, the same change in memory, one write of the new contents to a
// temporary file and a rename over the file.  The argument is the disk-sync
// setting (XDFC_SYNC), used by the command and the baseline alike.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_store.h"
#include "xdfc.h"
#include "xvpd_struct.h"

namespace {

using bench::BenchStore;
using bench::kRecords;
using bench::seconds;
namespace fs = std::filesystem;
using Store = BenchStore;

constexpr uint32_t kTarget = kRecords / 2;  // the one location changed
constexpr char kTargetLoc[] = "U0.1-P2-C32767";
constexpr char kMovedLoc[] = "U0.1-P2-X32767";

bool sync_directory(const Store &store) {
    if (!store.sync()) return true;
    int fd = open(store.path(".").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// The baseline: the file read once, changed in memory, written once to a
// temporary file (synced on close when syncs are on) renamed over the file.
bool baseline(const Store &store, const std::function<uint32_t(std::vector<uint8_t> &)> &change) {
    int32_t ret_code = 0;
    uint32_t size = 0;
    uint32_t moved = 0;
    FILE *in = nullptr;
    FILE *out = nullptr;
    std::vector<uint8_t> image;
    bool ok = xdfc_query_file_size("ubnvpd.dat", &size, &ret_code) == 0;
    image.assign(size, 0);
    ok = ok && xdfc_search_file_open2("ubnvpd.dat", "r+", &in, &ret_code) == 0;
    ok = ok && xdfc_read(image.data(), 1, size, in, &moved, &ret_code) == 0;
    if (in != nullptr) xdfc_close_file(in, &ret_code);
    uint32_t length = ok ? change(image) : 0;
    ok = ok && xdfc_search_file_open2("basevpd.dat", "w+", &out, &ret_code) == 0;
    ok = ok && xdfc_write(image.data(), 1, length, out, &moved, &ret_code) == 0;
    if (out != nullptr) ok = xdfc_close_file(out, &ret_code) == 0 && ok;
    ok = ok && std::rename(store.path("basevpd.dat").c_str(), store.path("ubnvpd.dat").c_str()) == 0;
    return ok && sync_directory(store);
}

uint32_t drop_target(std::vector<uint8_t> &image) {
    uint8_t *at = image.data() + std::size_t{kTarget} * kVpdRecordSize;
    std::memmove(at, at + kVpdRecordSize, image.size() - (kTarget + 1) * kVpdRecordSize);
    return static_cast<uint32_t>(image.size() - kVpdRecordSize);
}

uint32_t move_target(std::vector<uint8_t> &image) {
    std::memcpy(record_at(image.data(), kTarget)->fru_loc, kMovedLoc, sizeof kMovedLoc - 1);
    return static_cast<uint32_t>(image.size());
}

bool run_command(int32_t command) {
    XVPD_STRUCT rec;
    std::memset(&rec, 0, sizeof rec);
    rec.command = command;
    std::memcpy(rec.fru_location, kTargetLoc, sizeof kTargetLoc);
    std::memcpy(rec.new_fru_location, kMovedLoc, sizeof kMovedLoc);
    return xvpd_mgr(&rec) == 0 && rec.return_code == 0;
}

bool changed_as_expected(const Store &store, uint32_t length) {
    return fs::file_size(store.path("ubnvpd.dat")) == length && !fs::exists(store.path("tempvpd.dat"));
}

// Times the command; the baseline runs in the same iterations outside the
// timed part, and the counter "ratio" is command time / baseline time.
void rewrite_benchmark(benchmark::State &state, int32_t command,
                       uint32_t (*change)(std::vector<uint8_t> &)) {
    Store store(bench::full_vpd_image("U0.1-P2-C%u"), state.range(0) != 0);
    std::vector<uint8_t> probe(std::size_t{kRecords} * kVpdRecordSize);
    const uint32_t new_length = change(probe);
    double command_s = 0;
    double baseline_s = 0;
    bool ok = true;
    for (auto _ : state) {
        state.PauseTiming();
        store.restore();
        state.ResumeTiming();
        command_s += seconds([&] { return run_command(command); }, ok);
        state.PauseTiming();
        ok = changed_as_expected(store, new_length) && ok;
        store.restore();
        baseline_s += seconds([&] { return baseline(store, change); }, ok);
        ok = changed_as_expected(store, new_length) && ok;
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the command or the baseline failed");
            break;
        }
    }
    if (baseline_s > 0) {
        double n = static_cast<double>(state.iterations());
        state.counters["command_ms"] = 1000.0 * command_s / n;
        state.counters["baseline_ms"] = 1000.0 * baseline_s / n;
        state.counters["ratio"] = command_s / baseline_s;
    }
}

void BM_DeleteOneLocation(benchmark::State &state) {
    rewrite_benchmark(state, XVPD_DELETE, drop_target);
}
void BM_MoveOneLocation(benchmark::State &state) {
    rewrite_benchmark(state, XVPD_MOVE, move_target);
}

BENCHMARK(BM_DeleteOneLocation)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MoveOneLocation)->ArgName("sync")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
