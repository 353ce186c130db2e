// The store a benchmark works on: "ubnvpd.dat" with a chosen number of VPD
// records, "ubnvpdc.dat" and "ubnvpdp.dat", in a fresh temporary directory
// that the console services are pointed at (XDFC_DIR, XLOG_FILE).  Records
// are laid out with the public header's XVPD_VPD_RECORD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "xvpd_struct.h"

namespace bench {

// The interface record carries a VPD record's bytes 26 to 97 and 98 to 126
// as its two VPD images.
void record_to_images(const XVPD_VPD_RECORD &record, XVPD_VPD_IMAGE1 &image1, XVPD_VPD_IMAGE2 &image2);

inline constexpr std::size_t kRecordSize = sizeof(XVPD_VPD_RECORD);
inline constexpr uint32_t kMaxRecords = 65535;
inline constexpr std::size_t kConfigSize = 77;
inline constexpr std::size_t kProfileSize = sizeof(XVPD_PROFILE_IMAGE);

inline constexpr char kVpdFile[] = "ubnvpd.dat";
inline constexpr char kConfigFile[] = "ubnvpdc.dat";
inline constexpr char kProfileFile[] = "ubnvpdp.dat";
inline constexpr char kTraceFile[] = "trace.log";

// Every hundredth record carries the rare CCIN, the others the common one.
inline constexpr char kCommonCcin[] = "28E5";
inline constexpr char kRareCcin[] = "2B4C";
inline constexpr uint32_t kRareEvery = 100;

// The location of record i: "U0.1-P1-C" and five digits, so that no
// location is a part of another.
std::string location_of(uint32_t i);
uint32_t rare_ccin_count(uint32_t records);

std::vector<uint8_t> vpd_image(uint32_t records);
std::vector<uint8_t> config_record();   // kConfigSize bytes
std::vector<uint8_t> profile_record();  // kProfileSize bytes
XVPD_VPD_RECORD *record_at(std::vector<uint8_t> &image, std::size_t i);
const XVPD_VPD_RECORD *record_at(const std::vector<uint8_t> &image, std::size_t i);

// Copies a text into a fixed-width field, the rest of the field cleared.
void set_text(char *field, std::size_t width, const std::string &text);

class Store {
public:
    Store(uint32_t records, bool sync);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    uint32_t records() const { return records_; }
    bool sync() const { return sync_; }
    const std::vector<uint8_t> &original() const { return original_; }
    // Puts the original "ubnvpd.dat" back (synced when syncing is on).
    bool restore_vpd() const;
    // Writes a whole file (synced when syncing is on).
    bool put(const char *name, const void *bytes, std::size_t length) const;

private:
    std::string dir_;
    uint32_t records_;
    bool sync_;
    std::vector<uint8_t> original_;
};

}  // namespace bench
