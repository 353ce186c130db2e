// Input fields of the alter commands as options.  A field not given must
// leave the stored value alone: the plain alter commands are sent it empty
// (which also keeps it empty in a record they add), the alter-null forms,
// which clear a field sent empty, are sent it as blanks.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record_fields.h"
#include "vpdctl.h"

namespace vpdctl {

struct InputField {
    const char *option;  // "--pn"
    const char *help;
    std::size_t offset;  // offset in XVPD_STRUCT
    std::size_t width;
    bool raw = false;    // given in hexadecimal, copied over the whole width
    bool upper = false;  // the library turns it into upper case: the tool does so first
    bool time_stamp = false;  // YYYYMMDDhhmmss
    bool record_text = false; // a text of a VPD record: check_field_value's rule
    std::optional<std::string> value = {};
};

using InputFields = std::vector<InputField>;

// Adds one option per field to the command.
std::shared_ptr<InputFields> add_input_options(CLI::App *cmd, InputFields fields);
enum class Unset { Empty, Blanks };
// Writes every field into the record: the given value, or `unset`.
void fill_inputs(XVPD_STRUCT &r, const InputFields &fields, Unset unset);
bool any_given(const InputFields &fields);

// The alterable fields of the configuration record.
InputFields config_input_fields();
// False for the configuration fields the alter never changes (field_4 and
// field_70): the request reports them, the alter leaves them as stored.
bool config_field_altered(const std::string &name);
// The option of a field: "--" and its name with '-' for '_'.
std::string option_of(const std::string &name);
// One input option per field of a record's list, in its order: the option
// and help `named` gives a field, else option_of its name and `prefix` with
// its name as help (a raw field's help tells its width); `at` gives the
// field's offset in XVPD_STRUCT.  The texts of the options stay to the
// end: a list is made once.
struct OptionText {
    std::string option, help;
};
InputFields inputs_of(const RecordFields &fields, const std::map<std::string, OptionText> &named,
                      const std::string &prefix, const std::function<std::size_t(const RecordField &)> &at);

}  // namespace vpdctl
