#include "command_table.h"

#include <cstring>

#include "xvpd_struct.h"

namespace {

// A row holds the command's name padded with blanks to 24 characters and a
// NUL.  The row of XVPD_MOVE_DEFAULT alone has always held its name followed
// by NULs, and the table keeps it so: trace lines print the row's text, and
// the one of that command ends right after its name.
constexpr CommandTableRow make_row(const char *name, uint32_t code) {
    CommandTableRow row{};
    const char pad = code == XVPD_MOVE_DEFAULT ? '\0' : ' ';
    std::size_t i = 0;
    for (; name[i] != '\0'; ++i) row.name[i] = name[i];
    for (; i < sizeof row.name - 1; ++i) row.name[i] = pad;
    row.code = code;
    return row;
}

}  // namespace

constinit const CommandTableRow command_tbl[kCommandCount] = {
#define XVPD_COMMAND_ROW(name, code) make_row(#name, name),
    XVPD_COMMANDS(XVPD_COMMAND_ROW)
#undef XVPD_COMMAND_ROW
};

void name_command(uint32_t code, char (&name)[25]) {
    std::memset(name, 0, sizeof name);
    std::memcpy(name, "INVALID_VPD_MGR_COMMAND", sizeof "INVALID_VPD_MGR_COMMAND");
    for (const CommandTableRow &row : command_tbl) {
        if (row.code == code) {
            std::memcpy(name, row.name, sizeof name);
            return;
        }
    }
}
