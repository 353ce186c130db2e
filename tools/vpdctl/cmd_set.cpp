// set LOCATION --field VALUE...: alter or add one VPD record.  The tool
// searches the location before and after the alter in the same call, and
// tells whether the record was added or changed, with both forms of it.
#include <cstddef>
#include <cstring>
#include <iostream>

#include "input_fields.h"
#include "offline.h"
#include "store_io.h"
#include "vpd_fields.h"

namespace vpdctl {
namespace {

// One option per field of the input images, in record order.
InputFields make_vpd_inputs() {
    RecordFields image(vpd_record_fields().begin() + 1, vpd_record_fields().end());  // all but the location
    static const std::map<std::string, OptionText> kNamed = {
        {"part_number", {"--pn", "part number"}},
        {"ccin", {"--ccin", "CCIN"}},
        {"time_stamp", {"--time-stamp", "time stamp YYYYMMDDhhmmss (default: the time of the change)"}},
        {"machine_type", {"--mt", "machine type (stored in upper case)"}},
        {"model", {"--model", "model (stored in upper case)"}},
        {"serial_number", {"--serial", "serial number (stored in upper case)"}}};
    // The record is one run of bytes, but the request holds it as two separate images. A field 4
    // bytes past XVPD_VPD_IMAGE2_START therefore lands 4 bytes into in_vpd2, and one before that
    // start is placed relative to in_vpd1.
    InputFields fields = inputs_of(image, kNamed, "", [](const RecordField &f) {
        return f.offset < XVPD_VPD_IMAGE2_START
                   ? offsetof(XVPD_STRUCT, in_vpd1) + (f.offset - XVPD_VPD_IMAGE1_START)
                   : offsetof(XVPD_STRUCT, in_vpd2) + (f.offset - XVPD_VPD_IMAGE2_START);
    });
    for (InputField &f : fields) {
        std::string option = f.option;
        // Matched by option name, so renaming one of these options in kNamed without changing it
        // here would lose its upper-case handling.
        f.upper = option == "--mt" || option == "--model" || option == "--serial";
        f.time_stamp = option == "--time-stamp";
        f.record_text = !f.raw;
    }
    return fields;
}

InputFields vpd_inputs() {
    // Built once but returned by copy: each command fills in its own values, and the lines of a
    // run file must not see those of an earlier line.
    static const InputFields kFields = make_vpd_inputs();
    return kFields;
}

// The records stored at exactly this location (the alter matches a location
// exactly, case included), from a search of the location.
std::vector<const uint8_t *> at_location(const XVPD_STRUCT &search, const std::string &location) {
    std::vector<const uint8_t *> found;
    // A failed search and one without results both give an empty list.
    if (search.return_code != 0 || search.search_results == nullptr) return found;
    const auto *block = static_cast<const uint8_t *>(search.search_results);
    for (int32_t i = 0; i < search.search_count; ++i) {
        // The results lie end to end in one block. The pointers returned lead into it and hold
        // only as long as the search's results do.
        const uint8_t *rec = block + static_cast<std::size_t>(i) * sizeof(XVPD_VPD_RECORD);
        // Other locations the search returns are dropped: for P1-C1, a record at P1-C10 or p1-c1
        // does not count.
        if (field_text(reinterpret_cast<const char *>(rec), sizeof(XVPD_VPD_RECORD::fru_loc)) == location)
            found.push_back(rec);
    }
    return found;
}

// Filled while the chain is built and read when the report runs; both pointers must be set by
// then, since tell_set follows them unchecked.
struct Observed {
    const XVPD_STRUCT *before = nullptr, *after = nullptr;
    std::string location;
};

void tell_set(const Observed &o, nlohmann::json &entry, std::string &text) {
    // The closing search was not reached, so there is no later state to compare; the entry gets
    // none of the keys below.
    if (o.after->return_code == kNotProcessed) return;
    std::vector<const uint8_t *> was = at_location(*o.before, o.location), now = at_location(*o.after, o.location);
    // An add shows as a higher count: one record before and two after means the last of the two is
    // new, which relies on the search listing a new record last.
    bool added = now.size() > was.size();
    const uint8_t *old_rec = nullptr, *new_rec = added ? now.back() : nullptr;
    for (std::size_t i = 0; !added && i < was.size() && i < now.size(); ++i) {
        // Records are paired by position and compared over all their bytes; the first pair that
        // differs is the one reported. If no pair differs, new_rec stays null, which means
        // unchanged.
        if (std::memcmp(was[i], now[i], sizeof(XVPD_VPD_RECORD)) == 0) continue;
        old_rec = was[i];
        new_rec = now[i];
        break;
    }
    entry["added"] = added;
    entry["changed"] = new_rec != nullptr;
    // Null for an add as well as for an unchanged record; "after" is null only for the latter.
    entry["before"] = old_rec != nullptr ? to_json(view_of_record(old_rec)) : nlohmann::json();
    entry["after"] = new_rec != nullptr ? to_json(view_of_record(new_rec)) : nlohmann::json();
    if (added) text = "  added:\n" + table_of({view_of_record(new_rec)});
    else if (new_rec == nullptr) text = "  unchanged: the record holds these values already\n";
    else text = "  changed:\n  before:\n" + table_of({view_of_record(old_rec)}) + "  after:\n" +
                table_of({view_of_record(new_rec)});
}

// An add missing the machine type or the model takes all three values,
// the serial number too, from the configuration: a serial number given
// alone is not what was stored, and the operator is told.
void warn_replaced_serial(const XVPD_STRUCT &rec, nlohmann::json &entry) {
    // Taken from the request as sent, not from the option, so it is compared in the form
    // fill_inputs gave it.
    std::string given = field_text(rec.in_vpd2.serial_number);
    // The "added" test comes first: for a change, a differing serial number is not this case, and
    // "after" is then not looked up.
    if (given.empty() || !entry.value("added", false) || !entry["after"].is_object()) return;
    std::string stored = entry["after"].value("serial_number", "");
    if (stored == given) return;
    entry["serial_replaced"] = true;
    std::cerr << "vpdctl: set: the record was added with the configuration's serial number " << printable(stored)
              << ", not " << printable(given) << ": an add without --mt or --model takes machine type, model and "
              << "serial number from the configuration; give --mt and --model with --serial\n";
}

// An add whose ubnvpdc.dat cannot be opened appends the record without
// the configuration's machine type, model and serial number and ends the
// call with 656, before the search after it: a search of its own tells
// whether the record is there.  The call's result stays as it was.
void tell_added_without_config(const Observed &o, const Options &options, nlohmann::json &entry,
                               std::string &text) {
    Chain look;
    XVPD_STRUCT &search = look.add(XVPD_SEARCH_LOCATION);
    set_field(search.fru_location, o.location, "LOCATION");
    call_library(look.head(), options);
    std::vector<const uint8_t *> was = at_location(*o.before, o.location), now = at_location(search, o.location);
    if (now.size() > was.size()) {
        entry["added"] = true;
        entry["without_config"] = true;
        entry["after"] = to_json(view_of_record(now.back()));
        text = "  added without the configuration's machine type, model and serial number (" +
               file_name(XVPD_FILE_CONFIG) + " could not be opened):\n" + table_of({view_of_record(now.back())});
        std::cerr << "vpdctl: set: the record at " << printable(o.location) << " was added, but without the "
                  << "configuration's machine type, model and serial number: " << file_name(XVPD_FILE_CONFIG)
                  << " could not be opened; restore it ('vpdctl restore', 'vpdctl import') and give --mt, "
                  << "--model and --serial to set the record's\n";
    }
    xvpd_free(look.head());
}

XVPD_STRUCT &add_location_search(Chain &chain, const std::string &location, const std::string &file) {
    // Hidden, so the search serves the comparison only. It has to use the same DEFAULT file as the
    // alter, or the two states would come from elsewhere.
    XVPD_STRUCT &r = chain.add_hidden(file.empty() ? XVPD_SEARCH_LOCATION : XVPD_SEARCH_LOC_DEFAULT);
    set_field(r.fru_location, location, "LOCATION");
    use_default(r, file);
    return r;
}

void add_set(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "set", "alter the VPD record at LOCATION, or add one; fields not given stay as they are; says "
               "whether it added or changed the record, and shows it before and after");
    auto location = std::make_shared<std::string>();
    cmd->add_option("LOCATION", *location, "FRU location code (matched exactly, case included)")->required();
    auto null_form = std::make_shared<bool>(false);
    cmd->add_flag("--null", *null_form, "alter-null form: a field given empty clears the stored one");
    auto file = add_default_option(cmd);
    auto force = std::make_shared<bool>(false);
    cmd->add_flag("--force", *force,
                  "add the record even beside a stored location that differs only in letter case");
    auto fields = add_input_options(cmd, vpd_inputs());
    cmd->callback([&ctx, location, null_form, file, fields, force] {
        if (*null_form && !file->empty())
            throw CLI::ValidationError("--null", "has no DEFAULT form");
        if (!any_given(*fields))
            throw CLI::ValidationError("set", "gives no field, so it would change nothing: give at least one "
                                              "field option (--pn, --ccin, ... ; 'vpdctl set --help' lists them)");
        std::string key = location_key(*location, "LOCATION", false);
        for (const InputField &f : *fields)
            if (f.value && std::string(f.option) == "--pn") refuse_deleted_mark(*f.value, f.option);
        if (!*force) ctx.case_checks.push_back({key, *file, "set"});
        auto seen = std::make_shared<Observed>();
        seen->location = key;
        seen->before = &add_location_search(ctx.chain, key, *file);
        int32_t code = *null_form ? XVPD_ALTER_NULL : file->empty() ? XVPD_ALTER : XVPD_ALTER_DEFAULT;
        XVPD_STRUCT &r = ctx.chain.add(code, [seen, &ctx](XVPD_STRUCT &rec, nlohmann::json &entry, std::string &text) {
            if (rec.return_code == XVPD_RC_ALTER_OPEN_CONFIG) return tell_added_without_config(*seen, ctx.options, entry, text);
            tell_set(*seen, entry, text);
            warn_replaced_serial(rec, entry);
        });
        set_field(r.fru_location, key, "LOCATION");
        use_default(r, *file);
        fill_inputs(r, *fields, *null_form ? Unset::Blanks : Unset::Empty);
        seen->after = &add_location_search(ctx.chain, key, *file);
    });
}

FamilyRegistrar set_registrar{add_set, FamilyKind::Chain};

}  // namespace
}  // namespace vpdctl
