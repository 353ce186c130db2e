// A store directory for the benchmarks: a full VPD file of 65535 records in
// a fresh temporary directory, tracing off, fault injection off.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "vpd/vpd_record.h"

namespace bench {

namespace fs = std::filesystem;

inline constexpr uint32_t kRecords = kMaxVpdRecords;

// 65535 records whose locations are `location_format` with the index.
std::vector<uint8_t> full_vpd_image(const char *location_format);
void put_file(const fs::path &path, const std::vector<uint8_t> &bytes);

class BenchStore {
public:
    // `sync` is the XDFC_SYNC setting of the run.
    BenchStore(const std::vector<uint8_t> &vpd_image, bool sync);
    ~BenchStore();
    BenchStore(const BenchStore &) = delete;
    BenchStore &operator=(const BenchStore &) = delete;

    fs::path path(const char *name) const { return dir_ / name; }
    bool sync() const { return sync_; }
    // Puts the original VPD file back.
    void restore() const;

private:
    std::vector<uint8_t> original_;
    fs::path dir_;
    bool sync_;
};

// Wall time of one step, in seconds; `ok` is cleared when the step fails.
double seconds(const std::function<bool()> &step, bool &ok);

}  // namespace bench
