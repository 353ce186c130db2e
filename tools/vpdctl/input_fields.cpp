#include "input_fields.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace vpdctl {
namespace {

std::string bytes_of_hex(const std::string &hex, std::size_t width, const char *what) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > width)
        throw std::invalid_argument(std::string(what) + " takes at most " + std::to_string(width) +
                                    " bytes in hexadecimal");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::size_t used = 0;
        int byte = std::stoi(hex.substr(i, 2), &used, 16);
        if (used != 2) throw std::invalid_argument(std::string(what) + ": not hexadecimal");
        out += static_cast<char>(byte);
    }
    return out;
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
        std::string bytes = bytes_of_hex(*f.value, f.width, f.option);
        std::memset(field, 0, f.width);
        std::memcpy(field, bytes.data(), bytes.size());
        return;
    }
    set_field(field, f.width, *f.value, f.option);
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

InputFields config_input_fields() {
    return {
        {"--version", "configuration version (3 characters)", offsetof(XVPD_STRUCT, in_config.version), 4},
        {"--serial", "machine serial number", offsetof(XVPD_STRUCT, in_config.serial_number), 13},
        {"--mt", "machine type", offsetof(XVPD_STRUCT, in_config.machine_type), 5},
        {"--model", "machine model", offsetof(XVPD_STRUCT, in_config.model), 4},
        {"--field-30", "configuration field_30", offsetof(XVPD_STRUCT, in_config.field_30), 13},
        {"--field-43", "configuration field_43", offsetof(XVPD_STRUCT, in_config.field_43), 5},
        {"--field-48", "configuration field_48, in hexadecimal (17 bytes)",
         offsetof(XVPD_STRUCT, in_config.field_48), 17, true},
        {"--field-65", "configuration field_65", offsetof(XVPD_STRUCT, in_config.field_65), 5},
    };
}

bool any_given(const InputFields &fields) {
    for (const InputField &f : fields)
        if (f.value) return true;
    return false;
}

}  // namespace vpdctl
