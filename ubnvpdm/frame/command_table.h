// The command table: 39 rows of 32 bytes naming each command in trace lines,
// expanded from XVPD_COMMANDS in the public header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xvpd_struct.h"

struct CommandTableRow {
    char name[25];        // padded with blanks to 24 characters, then NUL
    uint8_t reserved[3];  // zero
    uint32_t code;
};
static_assert(sizeof(CommandTableRow) == 32);
static_assert(offsetof(CommandTableRow, code) == 28);

#define XVPD_COUNT_COMMAND(name, code) +1
inline constexpr std::size_t kCommandCount = 0 XVPD_COMMANDS(XVPD_COUNT_COMMAND);
#undef XVPD_COUNT_COMMAND
static_assert(kCommandCount == 39);
extern const CommandTableRow command_tbl[kCommandCount];

// Copies the name of the first row whose code equals `code` into `name`
// (25 bytes), or "INVALID_VPD_MGR_COMMAND" when there is none.
void name_command(uint32_t code, char (&name)[25]);
