// Fuzz target: chains of interface records on a sound store.  Command codes
// are mostly real ones and sometimes any number; the records' bytes come from
// the input (fields that fill their width without a NUL, bytes above 0x7F);
// the DEFAULT file names are hostile ones (paths, "..", the store's own
// files, names too long) or raw bytes; locations are often ones the store
// holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_harness.h"
#include "record_bytes.h"
#include "tavnmemdebug.h"

namespace {

using fuzz::set_text;

constexpr int32_t kCommands[] = {
    XVPD_REQUEST, XVPD_ALTER, XVPD_ALTER_NULL, XVPD_CONFIG_REQUEST, XVPD_CONFIG_ALTER,
    XVPD_CONFIG_ALTER_NULL, XVPD_PROFILE_REQUEST, XVPD_PROFILE_ALTER, XVPD_PROFILE_ALTER_NULL,
    XVPD_MOVE, XVPD_SEARCH_CCIN, XVPD_SEARCH_PN, XVPD_SEARCH_LOCATION, XVPD_SEARCH_MACHINE_TYPE,
    XVPD_DELETE, XVPD_DELETE_ALL, XVPD_QUARVEN_REQUEST, XVPD_QUARVEN_ALTER,
    XVPD_SEARCH_ALL_UNITS, XVPD_ALTER_UNIT, XVPD_DELETE_UNIT, XVPD_SEARCH_UNIT_TYPE,
    XVPD_ALTER_DEFAULT, XVPD_DELETE_DEFAULT, XVPD_DELETE_CCIN, XVPD_UPDATE_COMMON,
    XVPD_VPDC_CLEANUP, XVPD_SEARCH_CARD_TYPE, XVPD_DELETE_CARD_TYPE, XVPD_FIX_COMMON,
    XVPD_DELETE_CCIN_DEFAULT, XVPD_SEARCH_CCIN_DEFAULT, XVPD_SEARCH_PN_DEFAULT,
    XVPD_SEARCH_LOC_DEFAULT, XVPD_SEARCH_CARD_TYPE_DF, XVPD_DELETE_CARD_TYPE_DF,
    XVPD_CLEANUP_VPD, XVPD_MOVE_DEFAULT, XVPD_DELETE_ALL_DEFAULT};

const char *const kDefaultNames[] = {
    "dflt.dat", "new.dat", "ubnvpd.dat", "tempvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat",
    "ubnvpdf.dat", "ubnvpdj.dat", "microcode.log", "..", ".", "", " ", "../escape.dat",
    "/tmp/escape", "a/b", "twelve_chars", "DFLT.DAT", ".xdfc-copy-A", "\xff\xfe\x80.dat",
    "x\ny"};

const char *const kLocations[] = {"U0.1-P1", "U0.1-P1-C1", "U0.1-P2", "U0.1", "U0", "*",
                                  "", " ", "U0.1-P1 X", "u0.1-p1", "DELETED", "U9.9-P9"};

// The store every input starts from: four records (one location also under
// other letter case, one marked deleted), the configuration, the profile,
// the reserve copy and a DEFAULT file.
VpdFields record(const char *loc, const char *pn, const char *ccin) {
    return VpdFields{loc, pn, "", "", "", ccin, "20261201093000", "9117", "570", "10ABCDE", ""};
}

void write_store(bool with_default_file) {
    Bytes vpd = vpd_file({record("U0.1-P1", "09P5678", "28D7"), record("U0.1-P1-C1", "12R3456", "2A1B"),
                          record("U0.1-P2", "DELETED", "28D7"), record("u0.1-p1", "44P4444", "NONE")});
    fuzz::put_file("ubnvpd.dat", vpd);
    fuzz::put_file("ubnvpdf.dat", vpd);
    fuzz::put_file("ubnvpdc.dat",
                   config_record({"V01", "", "10ABCDE", "9117", "570", "", "", "", "", "", "\r\n"}));
    fuzz::put_file("ubnvpdp.dat", Bytes(fuzz::kProfileSize, 0));
    if (with_default_file) fuzz::put_file("dflt.dat", vpd_file({record("U1.1-P1", "55P5555", "28D7")}));
}

template <typename T, std::size_t N>
const T &pick(FuzzedDataProvider &in, const T (&table)[N]) {
    return table[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

int32_t command_of(FuzzedDataProvider &in) {
    if (in.ConsumeIntegralInRange<uint8_t>(0, 7) != 0) return pick(in, kCommands);
    return in.ConsumeIntegral<int32_t>();
}

// Every byte of the record from the input, the pointers aside.
void fill_bytes(FuzzedDataProvider &in, XVPD_STRUCT &r) {
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(sizeof r);
    bytes.resize(sizeof r, 0);
    XVPD_STRUCT *next = r.next;
    std::memcpy(&r, bytes.data(), sizeof r);
    r.next = next;
    r.search_results = nullptr;
    r.ccin_list_start = nullptr;
}

// A field left as the input made it, or given a known text.
template <std::size_t N>
void maybe_text(FuzzedDataProvider &in, char (&field)[N], const char *const *table,
                std::size_t count) {
    if (in.ConsumeBool()) set_text(field, table[in.ConsumeIntegralInRange<std::size_t>(0, count - 1)]);
}

void fill_record(FuzzedDataProvider &in, XVPD_STRUCT &r) {
    fill_bytes(in, r);
    r.command = command_of(in);
    maybe_text(in, r.fru_location, kLocations, std::size(kLocations));
    maybe_text(in, r.new_fru_location, kLocations, std::size(kLocations));
    maybe_text(in, r.default_file_name, kDefaultNames, std::size(kDefaultNames));
    if (in.ConsumeIntegralInRange<uint8_t>(0, 3) == 0) {
        std::string text = in.ConsumeRandomLengthString(32);
        auto *block = static_cast<char *>(tavnmemdebug_malloc(text.size() + 1, "fuzz_chains", 0));
        std::memcpy(block, text.c_str(), text.size() + 1);
        r.ccin_list_start = block;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::set_up_scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::clear_data_dir();
    fuzz::set_tracing(in.ConsumeIntegralInRange<uint8_t>(0, 3) == 0);
    write_store(in.ConsumeBool());
    std::size_t calls = in.ConsumeIntegralInRange<std::size_t>(1, 2);
    for (std::size_t call = 0; call < calls; ++call) {
        fuzz::Chain chain;
        std::size_t length = in.ConsumeIntegralInRange<std::size_t>(1, 6);
        for (std::size_t i = 0; i < length; ++i) fill_record(in, chain.add(0));
        fuzz::run_and_check(chain);
    }
    fuzz::check_after_input();
    return 0;
}
