// config: show the configuration record; config set --field VALUE...: alter it.
#include <cstddef>
#include <memory>

#include "input_fields.h"
#include "json_bytes.h"
#include "offline.h"
#include "record_fields.h"

namespace vpdctl {
namespace {

// Texts as stored, the fixed block in hexadecimal.
nlohmann::json config_image_json(const XVPD_CONFIG_IMAGE &c) {
    const char *base = reinterpret_cast<const char *>(&c);
    nlohmann::json j = nlohmann::json::object();
    // The table drives the layout: offset and width are applied straight to the bytes of c, so
    // they must stay inside XVPD_CONFIG_IMAGE and agree with its members. Only a raw field is
    // shown in hexadecimal.
    for (const RecordField &f : config_record_fields())
        j[f.name] = f.raw ? hex_of(base + f.offset, f.width) : json_text_of_bytes(field_text(base + f.offset, f.width));
    return j;
}

std::string config_text(const nlohmann::json &j) {
    std::string out;
    // The width comes from the whole table, not from j, so a partial record lines up like a full
    // one. It must be at least the longest name, or the subtraction below wraps round to a huge
    // padding.
    const std::size_t column = name_column(config_record_fields());
    for (const RecordField &f : config_record_fields()) {
        // altered_fields leaves names out, and operator[] on a const json must not be asked for a
        // missing key.
        if (!j.contains(f.name)) continue;
        out += "  " + f.name + std::string(column - f.name.size(), ' ') +
               printable(bytes_of_json_text(j[f.name].get<std::string>())) + "\n";
    }
    return out;
}

void show_config(XVPD_STRUCT &r, nlohmann::json &entry, std::string &text) {
    entry["config"] = config_image_json(r.out_config);
    text = config_text(entry["config"]);
}

// The fields the alter reports: those it changes.
nlohmann::json altered_fields(const XVPD_CONFIG_IMAGE &c) {
    nlohmann::json j = config_image_json(c);
    for (const RecordField &f : config_record_fields())
        if (!config_field_altered(f.name)) j.erase(f.name);
    return j;
}

// The record before the alter and, from the tool's own request after it in
// the same call, whether the alter changed it.
void show_config_replaced(XVPD_STRUCT &r, const XVPD_STRUCT &after, nlohmann::json &entry, std::string &text) {
    entry["before"] = altered_fields(r.out_config);
    text = "  before the change:\n" + config_text(entry["before"]);
    // When the read after the alter failed there is nothing to compare with, so the entry keeps
    // its before values and gets no "changed" member.
    if (after.return_code != 0) return;
    entry["changed"] = altered_fields(after.out_config) != entry["before"];
    if (!entry["changed"].get<bool>()) text += "  unchanged: the record holds these values already\n";
}

void add_config(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand("config", "show the configuration record, or alter it with 'config set'");
    cmd->callback([&ctx, cmd] {
        // CLI11 runs this callback for "config set" too; without the test a show request would
        // join the alter.
        if (cmd->get_subcommands().empty()) ctx.chain.add(XVPD_CONFIG_REQUEST, show_config);
    });
    auto *set = cmd->add_subcommand("set", "alter the configuration record; fields not given stay as they are");
    auto null_form = std::make_shared<bool>(false);
    set->add_flag("--null", *null_form, "alter-null form: a field given empty clears the stored one");
    auto fields = add_input_options(set, config_input_fields());
    set->callback([&ctx, null_form, fields] {
        // The printer is handed over before the second request exists, so it shares this pointer,
        // which is filled at the end of the callback. The block it points to must stay in place
        // until printing.
        auto after = std::make_shared<const XVPD_STRUCT *>(nullptr);
        XVPD_STRUCT &r = ctx.chain.add(*null_form ? XVPD_CONFIG_ALTER_NULL : XVPD_CONFIG_ALTER,
                                       [after](XVPD_STRUCT &rec, nlohmann::json &entry, std::string &text) {
                                           show_config_replaced(rec, **after, entry, text);
                                       });
        // The mode for fields not given goes with the request code chosen above; both must follow
        // the same flag.
        fill_inputs(r, *fields, *null_form ? Unset::Blanks : Unset::Empty);
        *after = &ctx.chain.add_hidden(XVPD_CONFIG_REQUEST);
    });
}

FamilyRegistrar config_registrar{add_config, FamilyKind::Chain};

}  // namespace
bool is_config_field(const std::string &name) {
    for (const RecordField &f : config_record_fields())
        if (name == f.name) return true;
    return false;
}

}  // namespace vpdctl
