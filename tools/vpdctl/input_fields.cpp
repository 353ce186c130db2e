#include "input_fields.h"

#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>

#include "record_fields.h"
#include "text.h"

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
    // The checks above leave an even count of hexadecimal digits that fits the field, so the
    // result is dereferenced without a test.
    return *vpdctl::bytes_of_hex(hex);
}

void fill_one(XVPD_STRUCT &r, const InputField &f, Unset unset) {
    char *field = reinterpret_cast<char *>(&r) + f.offset;
    if (!f.value && unset == Unset::Empty) {
        std::memset(field, 0, f.width);
        return;
    }
    // An option not given fills a text field with blanks up to a closing NUL, which the library
    // takes as leaving the field as it is. A raw field has no NUL, so its whole width is blank.
    if (!f.value) {
        std::memset(field, ' ', f.width);
        if (!f.raw) field[f.width - 1] = '\0';
        return;
    }
    if (f.raw) {
        // Decoded before the memset, so a refused value leaves the field untouched. Shorter values
        // are padded with zero bytes at the end.
        std::string bytes = raw_option_bytes(*f.value, f.width, f.option);
        std::memset(field, 0, f.width);
        std::memcpy(field, bytes.data(), bytes.size());
        return;
    }
    if (f.time_stamp && !f.value->empty()) check_time_stamp(*f.value, f.option);
    if (f.record_text && !f.time_stamp) check_field_value(*f.value, f.width, f.option);
    // An option given as an empty text ends here and zeroes the field, unlike one not given, which
    // may leave blanks.
    set_field(field, f.width, f.upper ? upper_case(*f.value) : *f.value, f.option);
}

}  // namespace

std::shared_ptr<InputFields> add_input_options(CLI::App *cmd, InputFields fields) {
    auto shared = std::make_shared<InputFields>(std::move(fields));
    // Each callback refers to an element of the shared list, so the caller must keep the returned
    // pointer, and not resize the list, until parsing is done.
    for (InputField &f : *shared) {
        cmd->add_option_function<std::string>(
            f.option, [&f](const std::string &v) { f.value = v; }, f.help);
    }
    return shared;
}

void fill_inputs(XVPD_STRUCT &r, const InputFields &fields, Unset unset) {
    for (const InputField &f : fields) fill_one(r, f, unset);
}

std::string option_of(const std::string &name) {
    std::string option = "--" + name;
    for (char &c : option)
        if (c == '_') c = '-';
    return option;
}

bool config_field_altered(const std::string &name) { return name != "field_4" && name != "field_70"; }

InputFields inputs_of(const RecordFields &fields, const std::map<std::string, OptionText> &named,
                      const std::string &prefix, const std::function<std::size_t(const RecordField &)> &at) {
    // A deque keeps its elements in place as it grows, so the c_str pointers taken below stay
    // valid; a vector would move the strings.
    static std::deque<std::string> texts;  // the options' texts live as long as the tool
    InputFields inputs;
    for (const RecordField &f : fields) {
        auto found = named.find(f.name);
        std::string option = found != named.end() ? found->second.option : option_of(f.name);
        std::string help = found != named.end() ? found->second.help : prefix + f.name;
        if (f.raw) help += ", in hexadecimal (" + std::to_string(f.width) + " bytes)";
        texts.push_back(option);
        const char *option_text = texts.back().c_str();
        texts.push_back(help);
        inputs.push_back({option_text, texts.back().c_str(), at(f), f.width, f.raw});
    }
    return inputs;
}

namespace {

// One option per field the alter changes, in record order: --NAME with '-'
// for '_', but for the machine's three.  The library turns the whole
// configuration image into upper case.
InputFields make_config_inputs() {
    RecordFields altered;
    for (const RecordField &f : config_record_fields())
        if (config_field_altered(f.name)) altered.push_back(f);
    static const std::map<std::string, OptionText> kNamed = {
        {"version", {"--version", "configuration version (" +
                                      std::to_string(sizeof(XVPD_CONFIG_IMAGE::version) - 1) + " characters)"}},
        {"serial_number", {"--serial", "machine serial number"}},
        {"machine_type", {"--mt", "machine type"}},
        {"model", {"--model", "machine model"}}};
    // The field's offset counts from the start of the configuration image, so the image's own
    // place in XVPD_STRUCT is added for fill_one.
    InputFields fields = inputs_of(altered, kNamed, "configuration ",
                                   [](const RecordField &f) { return offsetof(XVPD_STRUCT, in_config) + f.offset; });
    for (InputField &f : fields) f.upper = !f.raw;
    return fields;
}

}  // namespace

InputFields config_input_fields() {
    static const InputFields kFields = make_config_inputs();
    // Returned as a copy, so values parsed for one command never reach the list kept here.
    return kFields;
}

bool any_given(const InputFields &fields) {
    // Tests presence, not content: an option given with an empty text counts.
    for (const InputField &f : fields)
        if (f.value) return true;
    return false;
}

}  // namespace vpdctl
