// Which data files each command needs, which input areas are turned into
// upper case, which input lines are traced, and which handler serves it.
#pragma once

#include <cstdint>

#include "xvpd_struct.h"

namespace xvpd {

enum class FileGroup : uint8_t { Vpd, VpdAndConfig, Config, Profile, Default };

// Input areas turned into upper case before the first command runs.
enum UpperArea : uint8_t {
    kUpperNone = 0,
    kUpperMtModelSerial = 1,   // 22 bytes from offset 264
    kUpperConfigImage = 2,     // 75 bytes from offset 322
    kUpperBothLocations = 4,   // fru_location, then new_fru_location
    kUpperUnitAndImage1 = 8,   // unit_data, then the 72 bytes from offset 120
};

// Input trace lines, written in this bit order.
enum TracedInput : uint8_t {
    kTraceNone = 0,
    kTraceLocation = 1,
    kTraceNewLocation = 2,
    kTraceCcin = 4,
    kTraceCcinList = 8,
    kTracePartNumber = 16,
    kTraceUnitLocation = 32,
    kTraceUnitType = 64,
};

using Handler = int32_t (*)(void);

struct CommandRoute {
    uint32_t code;
    FileGroup files;
    uint8_t upper;   // UpperArea bits
    uint8_t traced;  // TracedInput bits
    Handler handler; // null: answered with return_code 16
};

// The route of a command code, or null for a code that is not a command.
const CommandRoute *find_route(uint32_t code);

// The input areas of the record's route turned into upper case, in place,
// as the call does before the first command runs; nothing for a code that
// is not a command.
void upper_case_inputs(XVPD_STRUCT &r);

}  // namespace xvpd
