// Input checked before any call: what the library would cut short, take
// for something else or refuse only after taking the lock is refused here,
// naming the option, the limit in bytes and why.
#include <cstring>

#include "text.h"
#include "vpdctl.h"

namespace vpdctl {
namespace {

[[noreturn]] void refuse(const char *option, const std::string &why) { throw CLI::ValidationError(option, why); }

bool control_byte(char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

void check_text(const std::string &value, std::size_t width, const char *option) {
    for (char c : value)
        if (control_byte(c)) refuse(option, "holds a control byte; the fields are texts");
    if (value.size() >= width)
        refuse(option, "holds at most " + std::to_string(width - 1) + " bytes (its field is " + std::to_string(width) +
                           " bytes with the closing NUL); this value has " + std::to_string(value.size()));
}

}  // namespace

void check_field_value(const std::string &value, std::size_t width, const char *option) {
    check_text(value, width, option);
    if (value.empty()) return;
    if (value.front() == ' ')
        refuse(option, "begins with a blank: the library takes such a value as missing when it adds a record "
                       "(a part number becomes DEFAULT, a CCIN NONE, machine type, model and serial number "
                       "the configuration's), keeps it when it changes one, and a value of blanks only "
                       "leaves the field as it is; give the value without leading blanks");
    if (value.back() == ' ')
        refuse(option, "ends with a blank: the library stores and compares it as part of the value, where no "
                       "table shows it; give the value without trailing blanks");
}

namespace {

int days_in_month(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

void check_time_stamp(const std::string &value, const char *option) {
    bool digits = value.size() == 14 && value.find_first_not_of("0123456789") == std::string::npos;
    auto part = [&value](std::size_t at, std::size_t n) { return std::stoi(value.substr(at, n)); };
    bool valid = digits && part(4, 2) >= 1 && part(4, 2) <= 12 && part(6, 2) >= 1 &&
                 part(6, 2) <= days_in_month(part(0, 4), part(4, 2)) && part(8, 2) <= 23 && part(10, 2) <= 59 &&
                 part(12, 2) <= 59;
    if (!valid)
        refuse(option, "takes a time stamp of 14 digits, YYYYMMDDhhmmss, a time of the calendar, as the library "
                       "stamps records; '" + value + "' is not one");
}

void refuse_deleted_mark(const std::string &value, const char *option) {
    if (upper_case(value) == XVPD_DELETED_MARK)
        refuse(option, "is " XVPD_DELETED_MARK ", the mark of a deleted record: the library takes such a record "
                       "as deleted (its searches pass it by); 'vpdctl rm LOCATION' deletes a record");
}

std::string location_key(const std::string &value, const char *option, bool upper) {
    if (value.empty()) refuse(option, "is empty; an empty location matches every record");
    if (value.find_first_of(" \t") != std::string::npos)
        refuse(option, "holds a blank; the library cuts a location at its first blank");
    // The library uses the first 25 bytes of the 26-byte field.
    check_text(value, sizeof(XVPD_STRUCT::fru_location), option);
    // The library turns these locations into upper case before it compares them.
    return upper ? upper_case(value) : value;
}

std::string text_key(const std::string &value, std::size_t width, const char *option) {
    if (value.empty()) refuse(option, "is empty");
    check_field_value(value, width, option);
    return value;
}

void set_field(char *field, std::size_t width, const std::string &text, const char *what) {
    check_text(text, width, what);
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), text.size());
}

}  // namespace vpdctl
