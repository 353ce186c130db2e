// profile: show the customer profile; profile set --field VALUE...: alter it.
#include <cstddef>
#include <memory>
#include <cstring>

#include "input_fields.h"
#include "json_bytes.h"
#include "offline.h"

namespace vpdctl {
namespace {

struct ProfileField {
    const char *name;    // JSON name; the option is --name with '_' as '-'
    std::size_t offset;  // offset in the profile record
    std::size_t width;
};

const std::vector<ProfileField> &profile_fields() {
    static const std::vector<ProfileField> kFields = [] {
        std::vector<ProfileField> f = {
            {"field_0", 0, 4},     {"field_4", 4, 4},     {"field_8", 8, 4},
            {"field_12", 12, 4},   {"field_16", 16, 4},   {"field_20", 20, 4},
            {"field_24", 24, 4},   {"field_28", 28, 8},   {"field_36", 36, 36},
            {"lines_72_1", 72, 36}, {"lines_72_2", 108, 36}, {"lines_72_3", 144, 36},
            {"lines_180_1", 180, 36}, {"lines_180_2", 216, 36}, {"field_252", 252, 31},
        };
        static const char *kNames[] = {"field_283", "field_318", "field_353", "field_388", "field_423",
                                       "field_458", "field_493", "field_528", "field_563"};
        for (std::size_t i = 0; i < 9; ++i) f.push_back({kNames[i], 283 + 35 * i, 35});
        f.push_back({"field_598", 598, 11});
        return f;
    }();
    return kFields;
}

std::string option_of(const char *name) {
    std::string option = std::string("--") + name;
    for (char &c : option)
        if (c == '_') c = '-';
    return option;
}

InputFields profile_inputs() {
    InputFields inputs;
    for (const ProfileField &f : profile_fields())
        inputs.push_back({f.name, f.name, offsetof(XVPD_STRUCT, in_profile) + f.offset, f.width});
    return inputs;
}

nlohmann::json profile_json(const XVPD_PROFILE_IMAGE &p) {
    nlohmann::json j;
    const char *base = reinterpret_cast<const char *>(&p);
    for (const ProfileField &f : profile_fields()) j[f.name] = json_text_of_bytes(field_text(base + f.offset, f.width));
    return j;
}

std::string profile_text(const nlohmann::json &j) {
    std::string out;
    for (const ProfileField &f : profile_fields()) {
        std::string name = f.name;
        out += "  " + name + std::string(13 - name.size(), ' ') + printable(bytes_of_json_text(j[f.name].get<std::string>())) + "\n";
    }
    return out;
}

void show_profile(XVPD_STRUCT &r, nlohmann::json &entry, std::string &text) {
    entry["profile"] = profile_json(r.out_profile);
    text = profile_text(entry["profile"]);
}

// The profile before the alter and, from the tool's own request after it
// in the same call, whether the alter changed it.
void show_replaced(XVPD_STRUCT &r, const XVPD_STRUCT &after, nlohmann::json &entry, std::string &text) {
    entry["before"] = profile_json(r.out_profile);
    text = "  before the change:\n" + profile_text(entry["before"]);
    if (after.return_code != 0) return;
    entry["changed"] = profile_json(after.out_profile) != entry["before"];
    if (!entry["changed"].get<bool>()) text += "  unchanged: the profile holds these values already\n";
}

// The alter-null form stores every field it is sent, so the fields not
// given are sent with their stored values, read by a call of their own.
void fill_unset_from_store(XVPD_STRUCT &r, InputFields &fields, const Options &options) {
    select_store(options, StoreUse::Change);
    Chain read;
    XVPD_STRUCT &request = read.add(XVPD_PROFILE_REQUEST);
    int32_t rc = xvpd_mgr(read.head());
    if (rc != 0 || request.return_code != 0)
        throw std::runtime_error("reading the customer profile failed: " +
                                 return_code_meaning(request.return_code));
    std::memcpy(&r.in_profile, &request.out_profile, sizeof r.in_profile);
    const char *stored = reinterpret_cast<const char *>(&request.out_profile);
    for (InputField &f : fields) {
        if (f.value) continue;
        f.value = field_text(stored + (f.offset - offsetof(XVPD_STRUCT, in_profile)), f.width);
    }
}

void add_profile(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand("profile", "show the customer profile, or alter it with 'profile set'");
    cmd->callback([&ctx, cmd] {
        if (cmd->get_subcommands().empty()) ctx.chain.add(XVPD_PROFILE_REQUEST, show_profile);
    });
    auto *set = cmd->add_subcommand("set", "alter the customer profile; fields not given stay as they are");
    auto null_form = std::make_shared<bool>(false);
    set->add_flag("--null", *null_form, "alter-null form: a field given empty is cleared");
    auto fields = std::make_shared<InputFields>(profile_inputs());
    for (InputField &f : *fields) {
        set->add_option_function<std::string>(option_of(f.option), [&f](const std::string &v) { f.value = v; },
                                              f.help);
    }
    set->callback([&ctx, null_form, fields] {
        auto after = std::make_shared<const XVPD_STRUCT *>(nullptr);
        XVPD_STRUCT &r = ctx.chain.add(*null_form ? XVPD_PROFILE_ALTER_NULL : XVPD_PROFILE_ALTER,
                                       [after](XVPD_STRUCT &rec, nlohmann::json &entry, std::string &text) {
                                           show_replaced(rec, **after, entry, text);
                                       });
        if (*null_form) fill_unset_from_store(r, *fields, ctx.options);
        fill_inputs(r, *fields, Unset::Empty);
        *after = &ctx.chain.add_hidden(XVPD_PROFILE_REQUEST);
    });
}

FamilyRegistrar registrar{add_profile, FamilyKind::Chain};

}  // namespace
bool is_profile_field(const std::string &name) {
    for (const ProfileField &f : profile_fields())
        if (name == f.name) return true;
    return false;
}

}  // namespace vpdctl
