// Fuzz target: random contents of the store's files ("ubnvpd.dat", a
// DEFAULT file, "ubnvpdc.dat", "ubnvpdp.dat", the reserve copy
// "ubnvpdf.dat", "tempvpd.dat" and the rebuild's intent record
// "ubnvpdj.dat"), then a fixed set of chains that reaches every command
// family: requests and searches, alters and adds, moves, deletes, the
// DEFAULT commands, the configuration and profile alters and the three
// rebuilds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_harness.h"

namespace {

using fuzz::Chain;
using fuzz::set_text;

// write_store creates this file and run_default_commands names it in every record, so both have to
// use the same constant.
constexpr char kDefaultFile[] = "dflt.dat";
constexpr char kNewLocation[] = "U9.9-P9";

// How a file is made from the input. Absent writes nothing, and Raw takes bytes of any length up
// to a limit. Whole and EndByte differ for files of records (one byte more) and for the intent
// record (a size that may be slightly off), but are the same for the single-record files. shape_of
// casts a number from 0 to 3, so the values must stay contiguous from 0 and the range must follow
// any addition.
enum class Shape : uint8_t { Absent, Whole, EndByte, Raw };

// Bytes of a file of records: `records` whole records (each closed by CR LF
// when asked), optionally one byte more.
std::vector<uint8_t> record_file(FuzzedDataProvider &in, std::size_t records, bool line_ends,
                                 bool end_byte) {
    // ConsumeBytes returns fewer bytes when the input runs out; the resize pads with zeros, so the
    // length stays an exact multiple of the record size.
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(records * fuzz::kRecordSize);
    bytes.resize(records * fuzz::kRecordSize, 0);
    if (line_ends) {
        for (std::size_t i = 0; i < records; ++i) {
            // Offsets 127 and 128 count from the record's own start, so record 2 gets its CR at 2
            // * kRecordSize + 127. The record size must be at least 129, or the last LF would land
            // outside the vector.
            bytes[i * fuzz::kRecordSize + 127] = 0x0D;
            bytes[i * fuzz::kRecordSize + 128] = 0x0A;
        }
    }
    // Half the time the extra byte is 0x1A, otherwise it is any value. With 0 records the file
    // consists of this byte alone.
    if (end_byte) bytes.push_back(in.ConsumeBool() ? 0x1A : in.ConsumeIntegral<uint8_t>());
    return bytes;
}

std::vector<uint8_t> vpd_file(FuzzedDataProvider &in, Shape shape) {
    // Both values are drawn before the shape is looked at, so a Raw file uses them up too.
    // Changing the order changes what a saved input means.
    std::size_t records = in.ConsumeIntegralInRange<std::size_t>(0, 6);
    bool line_ends = in.ConsumeBool();
    switch (shape) {
    case Shape::Whole: return record_file(in, records, line_ends, false);
    case Shape::EndByte: return record_file(in, records, line_ends, true);
    default: break;
    }
    std::string raw = in.ConsumeRandomLengthString(1200);
    return {raw.begin(), raw.end()};
}

std::vector<uint8_t> single_record_file(FuzzedDataProvider &in, Shape shape, std::size_t size) {
    if (shape == Shape::Whole || shape == Shape::EndByte) {
        std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(size);
        bytes.resize(size, 0);
        return bytes;
    }
    // Up to twice the proper size, so that files too short, exact and too long all occur.
    std::string raw = in.ConsumeRandomLengthString(size * 2);
    return {raw.begin(), raw.end()};
}

// The intent record: well formed and naming the size of "tempvpd.dat" (or a
// size near it), or raw bytes.
std::vector<uint8_t> intent_file(FuzzedDataProvider &in, Shape shape, std::size_t temp_size) {
    if (shape == Shape::Raw) {
        std::string raw = in.ConsumeRandomLengthString(80);
        return {raw.begin(), raw.end()};
    }
    // The factor is 0 for Whole, which gives the exact size, and 1 for EndByte. With a temporary
    // file of 300 bytes and a draw of -2, EndByte names 298. The sum is signed because a size of 0
    // can become -2.
    long long size = static_cast<long long>(temp_size) + in.ConsumeIntegralInRange<int>(-2, 2) *
                                                            (shape == Shape::EndByte ? 1 : 0);
    std::string line = "UBNVPDJ 1 ubnvpd.dat tempvpd.dat " + std::to_string(size) + "\n";
    return {line.begin(), line.end()};
}

Shape shape_of(FuzzedDataProvider &in) {
    return static_cast<Shape>(in.ConsumeIntegralInRange<uint8_t>(0, 3));
}

// Writes the files; returns the first location of "ubnvpd.dat" (or a fixed
// one), the key of the chains.
std::string write_store(FuzzedDataProvider &in) {
    // Stays the key when "ubnvpd.dat" is absent, shorter than one record or starts with a NUL, so
    // the result is never empty.
    std::string location = "U0.1-P1";
    Shape s = shape_of(in);
    if (s != Shape::Absent) {
        std::vector<uint8_t> vpd = vpd_file(in, s);
        if (vpd.size() >= fuzz::kRecordSize && vpd[0] != 0) {
            // The key is the text in the first 25 bytes; strnlen stops there when the field has no
            // NUL. Taking it from the file lets the chains name a location the random store really
            // holds.
            location.assign(reinterpret_cast<const char *>(vpd.data()),
                            strnlen(reinterpret_cast<const char *>(vpd.data()), 25));
        }
        fuzz::put_file("ubnvpd.dat", vpd);
    }
    const char *vpd_like[] = {kDefaultFile, "ubnvpdf.dat", "tempvpd.dat"};
    // Remains 0 when "tempvpd.dat" is absent. The intent record is made last because it needs this
    // size.
    std::size_t temp_size = 0;
    for (const char *name : vpd_like) {
        s = shape_of(in);
        if (s == Shape::Absent) continue;
        std::vector<uint8_t> bytes = vpd_file(in, s);
        if (std::strcmp(name, "tempvpd.dat") == 0) temp_size = bytes.size();
        fuzz::put_file(name, bytes);
    }
    s = shape_of(in);
    if (s != Shape::Absent) fuzz::put_file("ubnvpdc.dat", single_record_file(in, s, fuzz::kConfigSize));
    s = shape_of(in);
    if (s != Shape::Absent) fuzz::put_file("ubnvpdp.dat", single_record_file(in, s, fuzz::kProfileSize));
    s = shape_of(in);
    if (s != Shape::Absent) fuzz::put_file("ubnvpdj.dat", intent_file(in, s, temp_size));
    return location;
}

// A location of the same length that differs in its last character.
std::string moved(const std::string &location) {
    // Guards back(), which must not be called on an empty string. Otherwise "U0.1-P1" becomes
    // "U0.1-PZ", and a text ending in Z ends in Y. The same input gives the same result, so a
    // later chain can name the target of an earlier move again.
    if (location.empty()) return "X";
    std::string to = location;
    to.back() = to.back() == 'Z' ? 'Y' : 'Z';
    return to;
}

// Without the configuration, in_vpd2 stays as Chain::add made it.
void fill_vpd_input(XVPD_STRUCT &r, const char *part_number, bool with_configuration) {
    set_text(r.in_vpd1.part_number, part_number);
    set_text(r.in_vpd1.ccin, "28D7");
    set_text(r.in_vpd1.field_52, "FUZZ52");
    if (with_configuration) {
        set_text(r.in_vpd2.machine_type, "9117");
        set_text(r.in_vpd2.model, "570");
        set_text(r.in_vpd2.serial_number, "10ABCDE");
    }
}

void run_queries(const std::string &loc) {
    Chain c;
    set_text(c.add(XVPD_REQUEST).fru_location, loc);
    set_text(c.add(XVPD_SEARCH_LOCATION).fru_location, "*");
    set_text(c.add(XVPD_SEARCH_CCIN).ccin, "28D7");
    set_text(c.add(XVPD_SEARCH_PN).part_number, "09P5678");
    // The machine type is passed in the ccin field.
    set_text(c.add(XVPD_SEARCH_MACHINE_TYPE).ccin, "9117");
    c.add(XVPD_CONFIG_REQUEST);
    c.add(XVPD_PROFILE_REQUEST);
    fuzz::run_and_check(c);
}

// All four records go through one call, in this order: change the record at `loc`, change it again
// with ALTER_NULL, add one at kNewLocation, then move `loc`. The move comes last because the
// earlier records still need the old location.
void run_alters(const std::string &loc) {
    Chain c;
    XVPD_STRUCT &alter = c.add(XVPD_ALTER);
    set_text(alter.fru_location, loc);
    fill_vpd_input(alter, "11P1111", true);
    XVPD_STRUCT &clear = c.add(XVPD_ALTER_NULL);
    set_text(clear.fru_location, loc);
    std::memset(&clear.in_vpd1, ' ', sizeof clear.in_vpd1);
    std::memset(&clear.in_vpd2, ' ', sizeof clear.in_vpd2);
    // Only this field starts with a NUL; everything else in the two blocks is blanks, so the
    // ALTER_NULL command meets both kinds of field.
    clear.in_vpd1.field_52[0] = '\0';
    XVPD_STRUCT &add = c.add(XVPD_ALTER);
    set_text(add.fru_location, kNewLocation);
    fill_vpd_input(add, "", false);
    XVPD_STRUCT &move = c.add(XVPD_MOVE);
    set_text(move.fru_location, loc);
    set_text(move.new_fru_location, moved(loc));
    fuzz::run_and_check(c);
}

void run_config_and_profile() {
    Chain c;
    XVPD_STRUCT &config = c.add(XVPD_CONFIG_ALTER);
    std::memset(&config.in_config, ' ', sizeof config.in_config);
    set_text(config.in_config.machine_type, "7040");
    set_text(config.in_config.serial_number, "FUZZSERIAL");
    XVPD_STRUCT &config_null = c.add(XVPD_CONFIG_ALTER_NULL);
    std::memset(&config_null.in_config, ' ', sizeof config_null.in_config);
    config_null.in_config.field_43[0] = '\0';
    XVPD_STRUCT &profile = c.add(XVPD_PROFILE_ALTER);
    std::memset(&profile.in_profile, ' ', sizeof profile.in_profile);
    set_text(profile.in_profile.field_36, "FUZZ CUSTOMER");
    XVPD_STRUCT &profile_null = c.add(XVPD_PROFILE_ALTER_NULL);
    std::memset(&profile_null.in_profile, ' ', sizeof profile_null.in_profile);
    profile_null.in_profile.field_252[0] = '\0';
    fuzz::run_and_check(c);
}

void run_default_commands(const std::string &loc) {
    Chain c;
    // The returned reference stays valid while more records are added, because Chain keeps each
    // record in its own allocation.
    auto add = [&c](int32_t command) -> XVPD_STRUCT & {
        XVPD_STRUCT &r = c.add(command);
        set_text(r.default_file_name, kDefaultFile);
        return r;
    };
    XVPD_STRUCT &alter = add(XVPD_ALTER_DEFAULT);
    set_text(alter.fru_location, loc);
    fill_vpd_input(alter, "22P2222", true);
    set_text(add(XVPD_SEARCH_CCIN_DEFAULT).ccin, "28D7");
    set_text(add(XVPD_SEARCH_PN_DEFAULT).part_number, "22P2222");
    set_text(add(XVPD_SEARCH_LOC_DEFAULT).fru_location, "*");
    XVPD_STRUCT &move = add(XVPD_MOVE_DEFAULT);
    set_text(move.fru_location, loc);
    set_text(move.new_fru_location, moved(loc));
    set_text(add(XVPD_DELETE_CCIN_DEFAULT).ccin, "NONE");
    // Aims at the location the move above was asked to create.
    set_text(add(XVPD_DELETE_DEFAULT).fru_location, moved(loc));
    set_text(add(XVPD_DELETE_ALL_DEFAULT).fru_location, "U");
    fuzz::run_and_check(c);
}

void run_single(int32_t command) {
    Chain c;
    c.add(command);
    fuzz::run_and_check(c);
}

void run_deletes(const std::string &loc) {
    Chain c;
    // run_alters asked for a move to this same location, so the delete can meet a record that an
    // earlier chain made.
    set_text(c.add(XVPD_DELETE).fru_location, moved(loc));
    set_text(c.add(XVPD_DELETE_CCIN).ccin, "NONE");
    set_text(c.add(XVPD_DELETE_ALL).fru_location, "U9");
    fuzz::run_and_check(c);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::set_up_scratch();
    return 0;
}

// The store is written once and the chains then work on it in turn, each meeting what the earlier
// ones left. The rebuild therefore runs on a store already altered, and the deletes run on its
// outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    fuzz::clear_data_dir();
    fuzz::set_tracing(in.ConsumeIntegralInRange<uint8_t>(0, 7) == 0);
    const int32_t rebuilds[] = {XVPD_UPDATE_COMMON, XVPD_FIX_COMMON, XVPD_CLEANUP_VPD};
    // Drawn before the file contents, which can use up the input. An exhausted provider returns
    // the lowest value, which would favour the first rebuild.
    int32_t rebuild = rebuilds[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
    std::string loc = write_store(in);
    run_queries(loc);
    run_alters(loc);
    run_config_and_profile();
    run_default_commands(loc);
    run_single(rebuild);
    run_deletes(loc);
    fuzz::check_after_input();
    return 0;
}
