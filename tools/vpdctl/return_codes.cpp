#include <map>

#include "vpdctl.h"

namespace vpdctl {

std::string return_code_meaning(int32_t code) {
    static const std::map<int32_t, const char *> kMeanings = {
        {0, "success"},
        {1, "no record found"},
        {16, "command not served"},
        {20, "configuration input equals the stored record; nothing written"},
        {22, "old and new location differ in length; nothing moved"},
        {32, "alter input carries no new data; nothing written"},
        {96, "the next record of the chain failed the pointer check"},
        {258, "no memory for the search results"},
        {512, "opening ubnvpd.dat failed"},
        {513, "opening ubnvpdc.dat failed"},
        {518, "writing an altered or added VPD record failed"},
        {519, "reading the configuration record failed"},
        {520, "configuration alter: reading failed"},
        {521, "configuration alter: writing failed"},
        {524, "reading the customer profile failed"},
        {525, "customer profile alter-null: writing failed"},
        {526, "customer profile alter: writing failed"},
        {528, "opening the DEFAULT file of a delete failed"},
        {537, "creating tempvpd.dat failed"},
        {562, "the size query of the file to check failed"},
        {576, "the size query of a VPD file failed"},
        {580, "creating or writing tempvpd.dat failed"},
        {582, "closing tempvpd.dat or the rewritten file failed"},
        {588, "opening ubnvpdp.dat failed"},
        {594, "no memory for a log record"},
        {600, "the semaphore service gave no handle"},
        {602, "the lock was refused"},
        {603, "releasing the lock failed"},
        {618, "ubnvpd.dat was empty; the reserve copy was put in its place"},
        {620, "opening the rewritten file again failed"},
        {625, "configuration alter-null: reading failed"},
        {626, "configuration alter-null: writing failed"},
        {631, "deleting tempvpd.dat failed"},
        {632, "copying tempvpd.dat over the file failed"},
        {635, "rebuild of ubnvpd.dat failed (635)"},
        {636, "rebuild of ubnvpd.dat failed (636)"},
        {637, "rebuild of ubnvpd.dat failed (637)"},
        {638, "rebuild of ubnvpd.dat failed (638)"},
        {639, "rebuild of ubnvpd.dat failed (639)"},
        {654, "the lock handle could not be used"},
        {655, "the alter input carries no location"},
        {656, "opening ubnvpdc.dat for an added record failed"},
        {657, "a record was added without a part number but with a CCIN"},
        {663, "no memory for the delete"},
        {665, "no memory for the rebuild"},
        {666, "a record with a blank or empty location was discarded"},
        {668, "removing the extra byte at the end of a file failed"},
        {669, "a file ends with more than one byte beyond its last record"},
        {670, "a record after the first failed the pointer check"},
        {680, "opening the DEFAULT file of a move failed"},
        {685, "no memory to read a file"},
        {687, "reading a VPD file failed"},
        {689, "opening the DEFAULT file of an alter failed"},
        {690, "the VPD file holds more than 65535 records; not read"},
        {691, "the DEFAULT file name is longer than 12 characters"},
    };
    auto it = kMeanings.find(code);
    if (it != kMeanings.end()) return it->second;
    if (code > 0 && code <= 32) return "non-fatal condition";
    if (code > 32) return "hard failure";
    return "success";
}

std::string command_name(int32_t code) {
    static const std::map<int32_t, const char *> kNames = {
        {10, "XVPD_REQUEST"}, {20, "XVPD_ALTER"}, {25, "XVPD_ALTER_NULL"},
        {30, "XVPD_CONFIG_REQUEST"}, {40, "XVPD_CONFIG_ALTER"}, {45, "XVPD_CONFIG_ALTER_NULL"},
        {50, "XVPD_PROFILE_REQUEST"}, {60, "XVPD_PROFILE_ALTER"}, {70, "XVPD_PROFILE_ALTER_NULL"},
        {80, "XVPD_MOVE"}, {90, "XVPD_SEARCH_CCIN"}, {100, "XVPD_SEARCH_PN"},
        {110, "XVPD_SEARCH_LOCATION"}, {120, "XVPD_SEARCH_MACHINE_TYPE"}, {130, "XVPD_DELETE"},
        {140, "XVPD_DELETE_ALL"}, {150, "XVPD_QUARVEN_REQUEST"}, {160, "XVPD_QUARVEN_ALTER"},
        {170, "XVPD_SEARCH_ALL_UNITS"}, {180, "XVPD_ALTER_UNIT"}, {190, "XVPD_DELETE_UNIT"},
        {200, "XVPD_SEARCH_UNIT_TYPE"}, {210, "XVPD_ALTER_DEFAULT"}, {220, "XVPD_DELETE_DEFAULT"},
        {230, "XVPD_DELETE_CCIN"}, {240, "XVPD_UPDATE_COMMON"}, {250, "XVPD_VPDC_CLEANUP"},
        {260, "XVPD_SEARCH_CARD_TYPE"}, {270, "XVPD_DELETE_CARD_TYPE"}, {280, "XVPD_FIX_COMMON"},
        {290, "XVPD_DELETE_CCIN_DEFAULT"}, {300, "XVPD_SEARCH_CCIN_DEFAULT"},
        {310, "XVPD_SEARCH_PN_DEFAULT"}, {320, "XVPD_SEARCH_LOC_DEFAULT"},
        {330, "XVPD_SEARCH_CARD_TYPE_DF"}, {340, "XVPD_DELETE_CARD_TYPE_DF"},
        {350, "XVPD_CLEANUP_VPD"}, {360, "XVPD_MOVE_DEFAULT"}, {370, "XVPD_DELETE_ALL_DEFAULT"},
    };
    auto it = kNames.find(code);
    return it != kNames.end() ? it->second : "code " + std::to_string(code);
}

}  // namespace vpdctl
