/*
 * Ties each command code to a fixed route and applies the part of that route that rewrites the
 * caller's input. The dispatcher looks a code up through find_route three times per record: to
 * learn which data files the chain needs, to upper-case the input areas, and to run the handler.
 * The table is built at compile time and never changes, so lookups share no mutable state. Several
 * commands share one handler, and a route may have none.
 */
#include "command_routes.h"

#include <array>
#include <cctype>
#include <cstddef>

#include "command_table.h"

namespace xvpd {
namespace {

using F = FileGroup;

// One route per command of XVPD_COMMANDS, in the list's order; the check
// below the table fails the build when the two disagree.
constexpr std::array<CommandRoute, kCommandCount> kRoutes{{
    {XVPD_REQUEST, F::Vpd, kUpperNone, kTraceLocation, xvpd_request},
    {XVPD_ALTER, F::Vpd, kUpperMtModelSerial, kTraceLocation, xvpd_alter},
    {XVPD_ALTER_NULL, F::Vpd, kUpperMtModelSerial, kTraceLocation, xvpd_alter},
    {XVPD_CONFIG_REQUEST, F::Config, kUpperNone, kTraceNone, xvpd_config_request},
    {XVPD_CONFIG_ALTER, F::Config, kUpperConfigImage, kTraceNone, xvpd_config_alter},
    {XVPD_CONFIG_ALTER_NULL, F::Config, kUpperConfigImage, kTraceNone, xvpd_config_alter_null},
    {XVPD_PROFILE_REQUEST, F::Profile, kUpperNone, kTraceNone, xvpd_profile_request},
    {XVPD_PROFILE_ALTER, F::Profile, kUpperNone, kTraceNone, xvpd_profile_alter},
    {XVPD_PROFILE_ALTER_NULL, F::Profile, kUpperNone, kTraceNone, xvpd_profile_alter_null},
    {XVPD_MOVE, F::Vpd, kUpperBothLocations, kTraceLocation | kTraceNewLocation, xvpd_move},
    {XVPD_SEARCH_CCIN, F::Vpd, kUpperNone, kTraceCcin, xvpd_search},
    {XVPD_SEARCH_PN, F::Vpd, kUpperNone, kTracePartNumber, xvpd_search},
    {XVPD_SEARCH_LOCATION, F::Vpd, kUpperNone, kTraceLocation, xvpd_search},
    {XVPD_SEARCH_MACHINE_TYPE, F::Vpd, kUpperNone, kTraceCcin, xvpd_search},
    {XVPD_DELETE, F::Vpd, kUpperNone, kTraceLocation, xvpd_delete},
    {XVPD_DELETE_ALL, F::Vpd, kUpperNone, kTraceLocation, xvpd_delete},
    {XVPD_QUARVEN_REQUEST, F::Profile, kUpperNone, kTraceNone, xvpd_profile_request},
    {XVPD_QUARVEN_ALTER, F::Profile, kUpperNone, kTraceNone, xvpd_profile_alter},
    {XVPD_SEARCH_ALL_UNITS, F::Config, kUpperNone, kTraceNone, nullptr},
    {XVPD_ALTER_UNIT, F::Config, kUpperUnitAndImage1, kTraceUnitLocation, nullptr},
    {XVPD_DELETE_UNIT, F::Config, kUpperNone, kTraceUnitLocation, nullptr},
    {XVPD_SEARCH_UNIT_TYPE, F::Config, kUpperNone, kTraceUnitType, nullptr},
    {XVPD_ALTER_DEFAULT, F::Default, kUpperMtModelSerial, kTraceLocation, xvpd_alter},
    {XVPD_DELETE_DEFAULT, F::Default, kUpperNone, kTraceLocation, xvpd_delete},
    {XVPD_DELETE_CCIN, F::Vpd, kUpperNone, kTraceCcinList, xvpd_delete},
    {XVPD_UPDATE_COMMON, F::VpdAndConfig, kUpperNone, kTraceNone, xvpd_update_common},
    {XVPD_VPDC_CLEANUP, F::Config, kUpperNone, kTraceNone, nullptr},
    {XVPD_SEARCH_CARD_TYPE, F::Vpd, kUpperNone, kTraceNone, xvpd_search},
    {XVPD_DELETE_CARD_TYPE, F::Vpd, kUpperNone, kTraceNone, nullptr},
    {XVPD_FIX_COMMON, F::VpdAndConfig, kUpperNone, kTraceNone, xvpd_update_common},
    {XVPD_DELETE_CCIN_DEFAULT, F::Default, kUpperNone, kTraceCcinList, xvpd_delete},
    {XVPD_SEARCH_CCIN_DEFAULT, F::Default, kUpperNone, kTraceCcin, xvpd_search},
    {XVPD_SEARCH_PN_DEFAULT, F::Default, kUpperNone, kTracePartNumber, xvpd_search},
    {XVPD_SEARCH_LOC_DEFAULT, F::Default, kUpperNone, kTraceLocation, xvpd_search},
    {XVPD_SEARCH_CARD_TYPE_DF, F::Default, kUpperNone, kTraceNone, nullptr},
    {XVPD_DELETE_CARD_TYPE_DF, F::Default, kUpperNone, kTraceNone, nullptr},
    {XVPD_CLEANUP_VPD, F::VpdAndConfig, kUpperNone, kTraceNone, xvpd_update_common},
    {XVPD_MOVE_DEFAULT, F::Default, kUpperBothLocations, kTraceLocation | kTraceNewLocation, xvpd_move},
    {XVPD_DELETE_ALL_DEFAULT, F::Default, kUpperNone, kTraceLocation, xvpd_delete},
}};

// Compares codes position by position, because the array's size alone would not reveal a missing
// row: std::array accepts fewer initializers than kCommandCount and zero-fills the rest. Two
// swapped rows fail here as well.
constexpr bool routes_follow_command_list() {
    constexpr uint32_t kCodes[] = {
#define XVPD_COMMAND_CODE(name, code) name,
        XVPD_COMMANDS(XVPD_COMMAND_CODE)
#undef XVPD_COMMAND_CODE
    };
    // Both arrays take their length from XVPD_COMMANDS, so one index stays in range for both.
    for (std::size_t i = 0; i < kRoutes.size(); ++i) {
        if (kRoutes[i].code != kCodes[i]) return false;
    }
    return true;
}
static_assert(routes_follow_command_list(), "every command has its route, in XVPD_COMMANDS order");

}  // namespace

// Scans the table from the top and returns a pointer into static storage, valid for the whole run
// and not to be freed. The dispatcher's run_records dereferences the result unchecked, relying on
// classify_chain having already refused a chain with an unknown code.
const CommandRoute *find_route(uint32_t code) {
    for (const CommandRoute &r : kRoutes) {
        if (r.code == code) return &r;
    }
    return nullptr;
}

namespace {

// Works by length and does not stop at a NUL, so bytes behind a text's end are converted too.
void upper_case(char *bytes, std::size_t length) {
    // The cast to unsigned char matters: std::toupper is undefined for a negative value other than
    // EOF, which a plain char of 0x80 or above can be.
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(bytes[i])));
}

// The machine type, model and serial number of the input VPD image: the
// bytes of its second run before field_120.
constexpr std::size_t kMtModelSerialSpan = offsetof(XVPD_VPD_IMAGE2, field_120);
// With the run starting at record offset 264, bytes 264 to 285 are converted and field_120 at 286
// is untouched; a layout change that alters the span stops the build.
static_assert(kMtModelSerialSpan == 22);

}  // namespace

// Overwrites the caller's record, so the handlers and input trace lines see the converted text.
// The bits are tested independently, so a route may combine areas.
void upper_case_inputs(XVPD_STRUCT &r) {
    const CommandRoute *route = find_route(static_cast<uint32_t>(r.command));
    if (route == nullptr) return;
    char *base = reinterpret_cast<char *>(&r);
    if (route->upper & kUpperMtModelSerial) upper_case(base + offsetof(XVPD_STRUCT, in_vpd2), kMtModelSerialSpan);
    // Covers the whole image, the raw block field_48 included.
    if (route->upper & kUpperConfigImage) upper_case(base + offsetof(XVPD_STRUCT, in_config), sizeof r.in_config);
    if (route->upper & kUpperBothLocations) {
        upper_case(r.fru_location, sizeof r.fru_location);
        upper_case(r.new_fru_location, sizeof r.new_fru_location);
    }
    // Set only for XVPD_ALTER_UNIT, whose route has no handler: its areas are still converted
    // before the command is answered as not served.
    if (route->upper & kUpperUnitAndImage1) {
        upper_case(r.unit_data, sizeof r.unit_data);
        upper_case(base + offsetof(XVPD_STRUCT, in_vpd1), sizeof r.in_vpd1);
    }
}

}  // namespace xvpd
