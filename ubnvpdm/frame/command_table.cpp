#include "command_table.h"

#include <cstring>

#include "xvpd_struct.h"

const CommandTableRow command_tbl[kCommandCount] = {
    {"XVPD_REQUEST            ", {}, XVPD_REQUEST},
    {"XVPD_ALTER              ", {}, XVPD_ALTER},
    {"XVPD_ALTER_NULL         ", {}, XVPD_ALTER_NULL},
    {"XVPD_CONFIG_REQUEST     ", {}, XVPD_CONFIG_REQUEST},
    {"XVPD_CONFIG_ALTER       ", {}, XVPD_CONFIG_ALTER},
    {"XVPD_CONFIG_ALTER_NULL  ", {}, XVPD_CONFIG_ALTER_NULL},
    {"XVPD_PROFILE_REQUEST    ", {}, XVPD_PROFILE_REQUEST},
    {"XVPD_PROFILE_ALTER      ", {}, XVPD_PROFILE_ALTER},
    {"XVPD_PROFILE_ALTER_NULL ", {}, XVPD_PROFILE_ALTER_NULL},
    {"XVPD_MOVE               ", {}, XVPD_MOVE},
    {"XVPD_SEARCH_CCIN        ", {}, XVPD_SEARCH_CCIN},
    {"XVPD_SEARCH_PN          ", {}, XVPD_SEARCH_PN},
    {"XVPD_SEARCH_LOCATION    ", {}, XVPD_SEARCH_LOCATION},
    {"XVPD_SEARCH_MACHINE_TYPE", {}, XVPD_SEARCH_MACHINE_TYPE},
    {"XVPD_DELETE             ", {}, XVPD_DELETE},
    {"XVPD_DELETE_ALL         ", {}, XVPD_DELETE_ALL},
    {"XVPD_QUARVEN_REQUEST    ", {}, XVPD_QUARVEN_REQUEST},
    {"XVPD_QUARVEN_ALTER      ", {}, XVPD_QUARVEN_ALTER},
    {"XVPD_SEARCH_ALL_UNITS   ", {}, XVPD_SEARCH_ALL_UNITS},
    {"XVPD_ALTER_UNIT         ", {}, XVPD_ALTER_UNIT},
    {"XVPD_DELETE_UNIT        ", {}, XVPD_DELETE_UNIT},
    {"XVPD_SEARCH_UNIT_TYPE   ", {}, XVPD_SEARCH_UNIT_TYPE},
    {"XVPD_ALTER_DEFAULT      ", {}, XVPD_ALTER_DEFAULT},
    {"XVPD_DELETE_DEFAULT     ", {}, XVPD_DELETE_DEFAULT},
    {"XVPD_DELETE_CCIN        ", {}, XVPD_DELETE_CCIN},
    {"XVPD_UPDATE_COMMON      ", {}, XVPD_UPDATE_COMMON},
    {"XVPD_VPDC_CLEANUP       ", {}, XVPD_VPDC_CLEANUP},
    {"XVPD_SEARCH_CARD_TYPE   ", {}, XVPD_SEARCH_CARD_TYPE},
    {"XVPD_DELETE_CARD_TYPE   ", {}, XVPD_DELETE_CARD_TYPE},
    {"XVPD_FIX_COMMON         ", {}, XVPD_FIX_COMMON},
    {"XVPD_DELETE_CCIN_DEFAULT", {}, XVPD_DELETE_CCIN_DEFAULT},
    {"XVPD_SEARCH_CCIN_DEFAULT", {}, XVPD_SEARCH_CCIN_DEFAULT},
    {"XVPD_SEARCH_PN_DEFAULT  ", {}, XVPD_SEARCH_PN_DEFAULT},
    {"XVPD_SEARCH_LOC_DEFAULT ", {}, XVPD_SEARCH_LOC_DEFAULT},
    {"XVPD_SEARCH_CARD_TYPE_DF", {}, XVPD_SEARCH_CARD_TYPE_DF},
    {"XVPD_DELETE_CARD_TYPE_DF", {}, XVPD_DELETE_CARD_TYPE_DF},
    {"XVPD_CLEANUP_VPD        ", {}, XVPD_CLEANUP_VPD},
    {"XVPD_MOVE_DEFAULT", {}, XVPD_MOVE_DEFAULT},
    {"XVPD_DELETE_ALL_DEFAULT ", {}, XVPD_DELETE_ALL_DEFAULT},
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
