#include "input_fields.h"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace vpdctl {
namespace {

// The raw bytes of a hexadecimal option, refused with a message that says
// what is wrong with it.
std::string raw_option_bytes(const std::string &hex, std::size_t width, const char *what) {
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw CLI::ValidationError(what, "takes hexadecimal digits only (two per byte); '" + hex + "' is not");
    if (hex.size() % 2 != 0)
        throw CLI::ValidationError(what, "takes two hexadecimal digits per byte; '" + hex + "' has an odd count");
    if (hex.size() / 2 > width)
        throw CLI::ValidationError(what, "holds at most " + std::to_string(width) + " bytes (" +
                                             std::to_string(2 * width) + " hexadecimal digits), its raw "
                                             "field's width; this value has " + std::to_string(hex.size() / 2));
    return *vpdctl::bytes_of_hex(hex);
}

// YYYYMMDDhhmmss, as the library stamps records.
void check_time_stamp(const std::string &value, const char *option) {
    auto part = [&value](std::size_t at, std::size_t n) { return std::stoi(value.substr(at, n)); };
    bool digits = value.size() == 14 && value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || part(4, 2) < 1 || part(4, 2) > 12 || part(6, 2) < 1 || part(6, 2) > 31 || part(8, 2) > 23 ||
        part(10, 2) > 59 || part(12, 2) > 59)
        throw CLI::ValidationError(option, "takes a time stamp of 14 digits, YYYYMMDDhhmmss, as the library "
                                           "stamps records; '" + value + "' is not one");
}

void fill_one(XVPD_STRUCT &r, const InputField &f, Unset unset) {
    char *field = reinterpret_cast<char *>(&r) + f.offset;
    if (!f.value && unset == Unset::Empty) {
        std::memset(field, 0, f.width);
        return;
    }
    if (!f.value) {
        std::memset(field, ' ', f.width);
        if (!f.raw) field[f.width - 1] = '\0';
        return;
    }
    if (f.raw) {
        std::string bytes = raw_option_bytes(*f.value, f.width, f.option);
        std::memset(field, 0, f.width);
        std::memcpy(field, bytes.data(), bytes.size());
        return;
    }
    if (f.time_stamp && !f.value->empty()) check_time_stamp(*f.value, f.option);
    std::string value = *f.value;
    if (f.upper)
        for (char &c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    set_field(field, f.width, value, f.option);
}

}  // namespace

std::shared_ptr<InputFields> add_input_options(CLI::App *cmd, InputFields fields) {
    auto shared = std::make_shared<InputFields>(std::move(fields));
    for (InputField &f : *shared) {
        cmd->add_option_function<std::string>(
            f.option, [&f](const std::string &v) { f.value = v; }, f.help);
    }
    return shared;
}

void fill_inputs(XVPD_STRUCT &r, const InputFields &fields, Unset unset) {
    for (const InputField &f : fields) fill_one(r, f, unset);
}

// The library turns the whole configuration image into upper case.
InputFields config_input_fields() {
    InputFields fields = {
        {"--version", "configuration version (3 characters)", INPUT_AT(in_config, version)},
        {"--serial", "machine serial number", INPUT_AT(in_config, serial_number)},
        {"--mt", "machine type", INPUT_AT(in_config, machine_type)},
        {"--model", "machine model", INPUT_AT(in_config, model)},
        {"--field-30", "configuration field_30", INPUT_AT(in_config, field_30)},
        {"--field-43", "configuration field_43", INPUT_AT(in_config, field_43)},
        {"--field-48", "configuration field_48, in hexadecimal (17 bytes)", INPUT_AT(in_config, field_48), true},
        {"--field-65", "configuration field_65", INPUT_AT(in_config, field_65)},
    };
    for (InputField &f : fields) f.upper = !f.raw;
    return fields;
}

bool any_given(const InputFields &fields) {
    for (const InputField &f : fields)
        if (f.value) return true;
    return false;
}

}  // namespace vpdctl
