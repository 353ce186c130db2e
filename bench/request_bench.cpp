// XVPD_REQUEST for the last location and XVPD_SEARCH_LOCATION "*" on a VPD
// file of 65535 records (8,454,015 bytes), each beside a baseline that does
// the least the job needs: open the file, read it whole once, scan it for the
// location, close it.  Compare each command's time with its baseline's.
//
// The store lives in a fresh temporary directory; XDFC_SYNC=0.  Tracing is
// off for the plain runs; the "/traced" runs send every line to a file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_store.h"
#include "xvpd_struct.h"

namespace {

namespace fs = std::filesystem;

using bench::kRecords;
constexpr char kLastLocation[] = "U9-LAST-P1-C9";

std::vector<uint8_t> lookup_image() {
    std::vector<uint8_t> image = bench::full_vpd_image("U0.%u-P1-C");
    VpdRecord &last = *record_at(image.data(), kRecords - 1);
    std::memset(last.fru_loc, 0, sizeof last.fru_loc);
    std::memcpy(last.fru_loc, kLastLocation, sizeof kLastLocation);
    return image;
}

class Store : public bench::BenchStore {
public:
    Store() : BenchStore(lookup_image(), false) {}
    fs::path vpd_path() const { return path(kVpdFileName); }
    fs::path trace_path() const { return path("trace.log"); }
};

Store &store() {
    static Store s;
    return s;
}

// Tracing on for the benchmark's lifetime when `traced` is set.
class TraceSwitch {
public:
    explicit TraceSwitch(bool traced) {
        if (traced) setenv("XTR_FILE", store().trace_path().c_str(), 1);
    }
    ~TraceSwitch() { unsetenv("XTR_FILE"); }
};

// The least work: open, read whole, scan the locations, close.
size_t baseline_scan(const char *location) {
    std::FILE *in = std::fopen(store().vpd_path().c_str(), "rb");
    if (in == nullptr) std::abort();
    size_t size = size_t{kRecords} * kVpdRecordSize;
    std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
    if (std::fread(image.get(), 1, size, in) != size) std::abort();
    std::fclose(in);
    size_t found = 0;
    for (size_t i = 0; i < kRecords; ++i) {
        const VpdRecord &rec = *record_at(image.get(), i);
        if (location[0] == '*' || strncasecmp(rec.fru_loc, location, sizeof rec.fru_loc) == 0)
            ++found;
    }
    return found;
}

void BM_RequestBaseline(benchmark::State &state) {
    store();
    for (auto _ : state) benchmark::DoNotOptimize(baseline_scan(kLastLocation));
}

void BM_Request(benchmark::State &state) {
    store();
    TraceSwitch tracing(state.range(0) != 0);
    XVPD_STRUCT rec;
    for (auto _ : state) {
        std::memset(&rec, 0, sizeof rec);
        rec.command = XVPD_REQUEST;
        std::memcpy(rec.fru_location, kLastLocation, sizeof kLastLocation);
        if (xvpd_mgr(&rec) != 0 || rec.return_code != 0) state.SkipWithError("not found");
        benchmark::DoNotOptimize(rec.out_vpd1.part_number);
    }
}

void BM_SearchAllBaseline(benchmark::State &state) {
    store();
    for (auto _ : state) benchmark::DoNotOptimize(baseline_scan("*"));
}

void BM_SearchAll(benchmark::State &state) {
    store();
    TraceSwitch tracing(state.range(0) != 0);
    XVPD_STRUCT rec;
    for (auto _ : state) {
        std::memset(&rec, 0, sizeof rec);
        rec.command = XVPD_SEARCH_LOCATION;
        rec.fru_location[0] = '*';
        if (xvpd_mgr(&rec) != 0 || rec.search_count != static_cast<int32_t>(kRecords))
            state.SkipWithError("search failed");
        xvpd_free(&rec);
    }
}

BENCHMARK(BM_RequestBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Request)->ArgName("traced")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAllBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAll)->ArgName("traced")->Arg(0)->Unit(benchmark::kMillisecond);
// Tracing to a file writes two lines per record visited: a few runs only.
BENCHMARK(BM_Request)->ArgName("traced")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SearchAll)->ArgName("traced")->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
