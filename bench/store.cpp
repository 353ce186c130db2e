#include "store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "posix_file.h"
#include "xplat_settings.h"

namespace bench {

// Index 42 gives "U0.1-P1-C00042"; the zero padding keeps the length equal for indexes up to
// 99999.
std::string location_of(uint32_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "U0.1-P1-C%05u", static_cast<unsigned>(i));
    return text;
}

// Must agree with fill_record, which marks the last record of each full group. If kRareEvery were
// 10, 25 records would have rare ones at 9 and 19, and 25 / 10 is 2.
uint32_t rare_ccin_count(uint32_t records) { return records / kRareEvery; }

// Leaves at least one zero at the end: an 8-byte field takes 7 characters whole and cuts an
// eighth. The width must not be 0.
void set_text(char *field, std::size_t width, const std::string &text) {
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width - 1);
}

// Each copy starts at the named field and runs on through those behind it, so the images must have
// the same layout as that stretch of the record.
void record_to_images(const XVPD_VPD_RECORD &record, XVPD_VPD_IMAGE1 &image1, XVPD_VPD_IMAGE2 &image2) {
    std::memcpy(&image1, record.part_number, sizeof image1);
    std::memcpy(&image2, record.machine_type, sizeof image2);
}

// Points into the vector without a range check; resizing the vector may invalidate the pointer.
XVPD_VPD_RECORD *record_at(std::vector<uint8_t> &image, std::size_t i) {
    return reinterpret_cast<XVPD_VPD_RECORD *>(image.data() + i * kRecordSize);
}

const XVPD_VPD_RECORD *record_at(const std::vector<uint8_t> &image, std::size_t i) {
    return reinterpret_cast<const XVPD_VPD_RECORD *>(image.data() + i * kRecordSize);
}

namespace {

// Expects a zeroed record, since some fields are not written here.
void fill_record(XVPD_VPD_RECORD &r, uint32_t i) {
    char part[16];
    std::snprintf(part, sizeof part, "%07u", static_cast<unsigned>(i));
    set_text(r.fru_loc, sizeof r.fru_loc, location_of(i));
    set_text(r.part_number, sizeof r.part_number, part);
    // Copies the 12 characters without a terminating zero.
    std::memcpy(r.field_39, "RAW-BYTES-39", 12);
    set_text(r.field_52, sizeof r.field_52, "F52");
    set_text(r.ccin, sizeof r.ccin, i % kRareEvery == kRareEvery - 1 ? kRareCcin : kCommonCcin);
    set_text(r.time_stamp, sizeof r.time_stamp, "20260101120000");
    set_text(r.machine_type, sizeof r.machine_type, "9117");
    set_text(r.model, sizeof r.model, "570");
    set_text(r.serial_number, sizeof r.serial_number, "10ABCDE");
    r.line_end[0] = 0x0D;
    r.line_end[1] = 0x0A;
}

}  // namespace

// The configuration record: its 75-byte image and the two trailer bytes.
std::vector<uint8_t> config_record() {
    XVPD_CONFIG_IMAGE c;
    std::memset(&c, 0, sizeof c);
    set_text(c.version, sizeof c.version, "V01");
    set_text(c.serial_number, sizeof c.serial_number, "SN99");
    set_text(c.machine_type, sizeof c.machine_type, "9406");
    set_text(c.model, sizeof c.model, "520");
    std::vector<uint8_t> rec(kConfigSize, 0);
    // The bytes behind the image keep the zeros from the line above.
    std::memcpy(rec.data(), &c, sizeof c);
    return rec;
}

std::vector<uint8_t> profile_record() {
    XVPD_PROFILE_IMAGE p;
    std::memset(&p, 0, sizeof p);
    set_text(p.field_36, sizeof p.field_36, "Customer name");
    set_text(p.lines_72[0], sizeof p.lines_72[0], "Street 1");
    std::vector<uint8_t> rec(kProfileSize, 0);
    std::memcpy(rec.data(), &p, sizeof p);
    return rec;
}

std::vector<uint8_t> vpd_image(uint32_t records) {
    std::vector<uint8_t> image(std::size_t{records} * kRecordSize, 0);
    for (uint32_t i = 0; i < records; ++i) fill_record(*record_at(image, i), i);
    return image;
}

Store::Store(uint32_t records, bool sync) : records_(records), sync_(sync), original_(vpd_image(records)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ubnvpdm-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create the store directory");
    dir_ = tmpl;
    setenv("XDFC_DIR", dir_.c_str(), 1);
    setenv("XLOG_FILE", path("microcode.log").c_str(), 1);
    setenv("XDFC_SYNC", sync ? "1" : "0", 1);
    unsetenv("XTR_FILE");
    unsetenv("XPLAT_FAULTS");
    xplat_settings_reread();
    std::vector<uint8_t> config = config_record();
    std::vector<uint8_t> profile = profile_record();
    if (!restore_vpd() || !put(kConfigFile, config.data(), config.size()) ||
        !put(kProfileFile, profile.data(), profile.size()))
        throw std::runtime_error("cannot write the store");
}

Store::~Store() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(dir_, ec);
}

bool Store::restore_vpd() const { return put(kVpdFile, original_.data(), original_.size()); }

bool Store::put(const char *name, const void *bytes, std::size_t length) const {
    PosixFile out(path(name), O_WRONLY | O_CREAT | O_TRUNC);
    // The sync needs the descriptor still open, so it precedes the close, whose own failure counts
    // too. If an earlier step fails, the destructor of `out` closes the file.
    return out.ok() && out.write_all(bytes, length) && (!sync_ || out.sync()) && out.close();
}

}  // namespace bench
