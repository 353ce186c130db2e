/*
 * Builds the VPD image that the benchmarks start from and keeps it as a file in a temporary
 * directory of its own. The constructor makes the directory, points the process environment at it
 * and writes the image through restore(). Later calls of restore() undo whatever a step did to
 * that file, and the destructor removes the directory.
 */
#include "bench_store.h"

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

std::vector<uint8_t> full_vpd_image(const char *location_format) {
    std::vector<uint8_t> image(std::size_t{kRecords} * kVpdRecordSize, 0);
    for (uint32_t i = 0; i < kRecords; ++i) {
        VpdRecord &r = *record_at(image.data(), i);
        std::snprintf(r.fru_loc, sizeof r.fru_loc, location_format, static_cast<unsigned>(i));
        std::snprintf(r.part_number, sizeof r.part_number, "%07u", static_cast<unsigned>(i));
        // The fixed texts are copied without a terminator; the buffer starts zeroed, so bytes not
        // written here stay zero.
        std::memcpy(r.ccin, "28E5", 4);
        std::memcpy(r.time_stamp, "20260101120000", 14);
        std::memcpy(r.machine_type, "9117", 4);
        std::memcpy(r.model, "570", 3);
        std::memcpy(r.serial_number, "10ABCDE", 7);
        r.line_end[0] = 0x0D;
        r.line_end[1] = 0x0A;
    }
    return image;
}

void put_file(const fs::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

BenchStore::BenchStore(const std::vector<uint8_t> &vpd_image, bool sync)
    : original_(vpd_image), sync_(sync) {
    std::string tmpl = (fs::temp_directory_path() / "ubnvpdm-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    setenv("XDFC_DIR", dir_.c_str(), 1);
    setenv("XLOG_FILE", (dir_ / "microcode.log").c_str(), 1);
    setenv("XDFC_SYNC", sync ? "1" : "0", 1);
    unsetenv("XTR_FILE");
    unsetenv("XPLAT_FAULTS");
    restore();
}

BenchStore::~BenchStore() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void BenchStore::restore() const { put_file(dir_ / kVpdFileName, original_); }

double seconds(const std::function<bool()> &step, bool &ok) {
    auto start = std::chrono::steady_clock::now();
    // The step is the left operand, so it runs even when ok is already false, and a later success
    // cannot set ok again.
    ok = step() && ok;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench
