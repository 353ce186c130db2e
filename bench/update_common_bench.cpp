// XVPD_UPDATE_COMMON on a full VPD file (65535 records) beside a baseline
// that reads the same file once and writes it once through the file service.
// The rebuild reads the file once and writes it once as well, plus the
// backup copy and its erase; the ratio of the two shows what that costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_store.h"
#include "xdfc.h"
#include "xvpd_struct.h"

namespace {

using bench::kRecords;

std::vector<uint8_t> config_record() {
    std::vector<uint8_t> rec(77, 0);
    std::memcpy(&rec[0], "V01", 3);
    std::memcpy(&rec[8], "SN99", 4);
    std::memcpy(&rec[21], "9406", 4);
    std::memcpy(&rec[26], "520", 3);
    return rec;
}

// The full VPD file and a configuration record; no disk syncs.
class Store : public bench::BenchStore {
public:
    Store() : BenchStore(bench::full_vpd_image("U0.1-P1-C%u"), false) {
        bench::put_file(path("ubnvpdc.dat"), config_record());
    }
};

// One read of the whole file and one write of it to a new file.
bool read_once_write_once(std::vector<uint8_t> &image) {
    const uint32_t length = kRecords * static_cast<uint32_t>(kVpdRecordSize);
    int32_t ret_code = 0;
    uint32_t size = 0;
    uint32_t moved = 0;
    FILE *in = nullptr;
    FILE *out = nullptr;
    bool ok = xdfc_query_file_size("ubnvpd.dat", &size, &ret_code) == 0 && size == length;
    image.assign(size, 0);
    ok = ok && xdfc_search_file_open2("ubnvpd.dat", "r+", &in, &ret_code) == 0;
    ok = ok && xdfc_read(image.data(), 1, size, in, &moved, &ret_code) == 0;
    if (in != nullptr) xdfc_close_file(in, &ret_code);
    ok = ok && xdfc_search_file_open2("copyvpd.dat", "w+", &out, &ret_code) == 0;
    ok = ok && xdfc_write(image.data(), size, 1, out, &moved, &ret_code) == 0;
    if (out != nullptr) xdfc_close_file(out, &ret_code);
    benchmark::DoNotOptimize(image.data());
    return ok;
}

bool update_common() {
    XVPD_STRUCT rec;
    std::memset(&rec, 0, sizeof rec);
    rec.command = XVPD_UPDATE_COMMON;
    int32_t rc = xvpd_mgr(&rec);
    return rc == 0 && rec.return_code == 0 && rec.search_count == static_cast<int32_t>(kRecords);
}

void BM_ReadOnceWriteOnce(benchmark::State &state) {
    Store store;
    std::vector<uint8_t> image;
    for (auto _ : state) {
        if (!read_once_write_once(image)) {
            state.SkipWithError("read or write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * kVpdRecordSize);
}

// Each iteration also runs the baseline, outside the timed part, so that the
// counter "ratio" compares the two on the same machine at the same moment.
void BM_UpdateCommon(benchmark::State &state) {
    Store store;
    std::vector<uint8_t> image;
    double update_s = 0;
    double baseline_s = 0;
    bool ok = true;
    for (auto _ : state) {
        update_s += bench::seconds(update_common, ok);
        state.PauseTiming();
        baseline_s += bench::seconds([&image] { return read_once_write_once(image); }, ok);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("XVPD_UPDATE_COMMON or the baseline failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecords * kVpdRecordSize);
    if (baseline_s > 0) {
        state.counters["baseline_ms"] = 1000.0 * baseline_s / static_cast<double>(state.iterations());
        state.counters["ratio"] = update_s / baseline_s;
    }
}

}  // namespace

BENCHMARK(BM_ReadOnceWriteOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateCommon)->Unit(benchmark::kMillisecond);
