// profile: show the customer profile; profile set --field VALUE...: alter it.
#include <cstddef>
#include <memory>
#include <cstring>

#include "input_fields.h"
#include "json_bytes.h"
#include "offline.h"
#include "record_fields.h"

namespace vpdctl {
namespace {

// The option of a field is --NAME with '-' for '_'; the field's name is its
// help.
InputFields profile_inputs() {
    InputFields inputs;
    // A field's offset counts from the start of the profile image; adding the place of in_profile
    // makes it an offset into the whole request, the form fill_unset_from_store converts back.
    for (const RecordField &f : profile_record_fields())
        inputs.push_back({f.name.c_str(), f.name.c_str(), offsetof(XVPD_STRUCT, in_profile) + f.offset, f.width});
    return inputs;
}

nlohmann::json profile_image_json(const XVPD_PROFILE_IMAGE &p) {
    nlohmann::json j;
    const char *base = reinterpret_cast<const char *>(&p);
    // Bytes are read by the field table alone, so a field added to the table appears here, in the
    // text and among the options of 'profile set' together.
    for (const RecordField &f : profile_record_fields())
        j[f.name] = json_text_of_bytes(field_text(base + f.offset, f.width));
    return j;
}

std::string profile_text(const nlohmann::json &j) {
    std::string out;
    // The column must be at least as wide as the longest name, as the subtraction below is
    // unsigned. With a column of 12, a name of 8 letters gets 4 spaces.
    const std::size_t column = name_column(profile_record_fields());
    for (const RecordField &f : profile_record_fields())
        out += "  " + f.name + std::string(column - f.name.size(), ' ') +
               printable(bytes_of_json_text(j[f.name].get<std::string>())) + "\n";
    return out;
}

void show_profile(XVPD_STRUCT &r, nlohmann::json &entry, std::string &text) {
    entry["profile"] = profile_image_json(r.out_profile);
    text = profile_text(entry["profile"]);
}

// The profile before the alter and, from the tool's own request after it
// in the same call, whether the alter changed it.
void show_profile_replaced(XVPD_STRUCT &r, const XVPD_STRUCT &after, nlohmann::json &entry, std::string &text) {
    entry["before"] = profile_image_json(r.out_profile);
    text = "  before the change:\n" + profile_text(entry["before"]);
    // Without a good second read there is nothing to compare, so "changed" is left out rather than
    // set to false.
    if (after.return_code != 0) return;
    // Compares the decoded fields, not the raw images.
    entry["changed"] = profile_image_json(after.out_profile) != entry["before"];
    if (!entry["changed"].get<bool>()) text += "  unchanged: the profile holds these values already\n";
}

// The alter-null form stores every field it is sent, so the fields not
// given are sent with their stored values, read by a call of their own.
void fill_unset_from_store(XVPD_STRUCT &r, InputFields &fields, const Options &options) {
    select_store(options, StoreUse::Change);
    Chain read;
    XVPD_STRUCT &request = read.add(XVPD_PROFILE_REQUEST);
    int32_t rc = xvpd_store_run(library_store(), read.head(), 0, nullptr, nullptr);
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
        // The callback of 'profile' also runs for 'profile set'; without this test a set would add
        // a plain query to the chain as well.
        if (cmd->get_subcommands().empty()) ctx.chain.add(XVPD_PROFILE_REQUEST, show_profile);
    });
    auto *set = cmd->add_subcommand("set", "alter the customer profile; fields not given stay as they are");
    auto null_form = std::make_shared<bool>(false);
    set->add_flag("--null", *null_form, "alter-null form: a field given empty is cleared");
    auto fields = std::make_shared<InputFields>(profile_inputs());
    for (InputField &f : *fields) {
        // Each option keeps a reference to its element, so the vector must not grow or be
        // reassigned once the options exist. The callback below shares ownership and keeps it
        // alive.
        set->add_option_function<std::string>(option_of(f.option), [&f](const std::string &v) { f.value = v; },
                                              f.help);
    }
    set->callback([&ctx, null_form, fields] {
        // One more level of pointer, because the report function is created before the request it
        // compares with. The slot is filled last, and the chain must keep its requests at fixed
        // addresses until the report runs.
        auto after = std::make_shared<const XVPD_STRUCT *>(nullptr);
        XVPD_STRUCT &r = ctx.chain.add(*null_form ? XVPD_PROFILE_ALTER_NULL : XVPD_PROFILE_ALTER,
                                       [after](XVPD_STRUCT &rec, nlohmann::json &entry, std::string &text) {
                                           show_profile_replaced(rec, **after, entry, text);
                                       });
        if (*null_form) fill_unset_from_store(r, *fields, ctx.options);
        fill_inputs(r, *fields, Unset::Empty);
        *after = &ctx.chain.add_hidden(XVPD_PROFILE_REQUEST);
    });
}

FamilyRegistrar profile_registrar{add_profile, FamilyKind::Chain};

}  // namespace
bool is_profile_field(const std::string &name) {
    // Exact match, letter case included.
    for (const RecordField &f : profile_record_fields())
        if (name == f.name) return true;
    return false;
}

}  // namespace vpdctl
