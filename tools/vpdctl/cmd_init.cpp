// init DIR: a new store, made by the library whole or not at all
// (xvpd_store_create): on a configuration and a profile of zero bytes, one
// call writes the configuration record (XVPD_CONFIG_ALTER) and adds the
// first VPD record to a new DEFAULT file (XVPD_ALTER_DEFAULT on
// XVPD_FIRST_RECORD_FILE, which the add path creates), taking machine type,
// model and serial number from the new configuration; that file becomes the
// VPD file and its reserve copy.  A directory that holds any store file is
// refused.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <iostream>

#include "input_fields.h"
#include "offline.h"
#include "store_io.h"
#include "xvpd_store.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

constexpr const char kNewVpdFile[] = XVPD_FIRST_RECORD_FILE;

struct InitArgs {
    std::string dir, location, pn = XVPD_NO_PART_NUMBER_MARK, ccin;
    std::shared_ptr<InputFields> config;
    bool history = true;  // the store keeps its change history
};

// What init made, so that a failed init leaves no half store behind.
struct InitState {
    fs::path dir;
    bool store_complete = false;
};

// After the call: the store the library made, checked.
void finish_store(InitState &st, nlohmann::json &entry, std::string &text) {
    std::vector<uint8_t> bytes;
    std::string why;
    XVPD_STORE *store = nullptr;
    if (!read_bytes(st.dir / file_name(XVPD_FILE_VPD), bytes, why)) {
        entry["store"] = {{"dir", st.dir.string()}, {"error", why}};
        text = "  the new store's " + file_name(XVPD_FILE_VPD) + " cannot be read: " + why + "\n";
        return;
    }
    if (xvpd_store_open(st.dir.c_str(), nullptr, &store) != XVPD_STORE_OK) return;
    std::vector<Problem> found;
    struct Files {
        std::vector<std::string> names;
    } files;
    xvpd_store_check(store, gather_problem, nullptr, &found, nullptr);
    xvpd_store_check(store, nullptr,
                     [](const XVPD_STORE_FILE *f, void *context) {
                         static_cast<Files *>(context)->names.emplace_back(f->name);
                         return 0;
                     },
                     &files, nullptr);
    xvpd_store_close(store);
    nlohmann::json problems = nlohmann::json::array();
    for (const Problem &p : found) {
        problems.push_back(to_json(p));
        text += "  " + line_of(p) + "\n";
    }
    entry["store"] = {{"dir", st.dir.string()}, {"files", files.names}, {"problems", problems}};
    if (bytes.size() != kVpdRecordBytes) {
        text += "  " + file_name(XVPD_FILE_VPD) + " does not hold exactly one record\n";
        return;
    }
    VpdView first = view_of_record(bytes.data());
    entry["record"] = to_json(first);
    text = "  new store in " + st.dir.string() + "\n" + table_of({first}) + text;
    st.store_complete = problems.empty();
}

void fill_chain(Context &ctx, InitArgs &args, std::shared_ptr<InitState> st) {
    // Without configuration options the record stays all zero bytes (an
    // alter would only report "no change").
    if (any_given(*args.config)) fill_inputs(ctx.chain.add(XVPD_CONFIG_ALTER), *args.config, Unset::Empty);
    XVPD_STRUCT &first = ctx.chain.add(XVPD_ALTER_DEFAULT, [st](XVPD_STRUCT &r, nlohmann::json &entry, std::string &text) {
        if (r.return_code == 0) finish_store(*st, entry, text);
    });
    set_field(first.default_file_name, kNewVpdFile, "a DEFAULT file name");
    set_field(first.fru_location, args.location, "a location");
    // Fields left empty: the add path stores NULs in them, takes the
    // machine type, model and serial number from the configuration and
    // stamps the time; an empty CCIN is stored as XVPD_NO_CCIN_MARK.
    set_field(first.in_vpd1.part_number, args.pn, "a part number");
    set_field(first.in_vpd1.ccin, args.ccin, "a CCIN");
}

// Every record of the chain left as it was sent: the library refused the
// directory before the call.
bool nothing_ran(Chain &chain) {
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (chain.at(i).return_code != kNotProcessed) return false;
    return true;
}

int run_init(Context &ctx, const InitArgs &args, InitState &st) {
    st.dir = args.dir;
    ctx.options.dir = args.dir;
    select_store(ctx.options, StoreUse::Change);
    Store store(ctx.options, args.dir);
    int32_t result = 0;
    const uint32_t flags = args.history ? XVPD_CREATE_HISTORY : 0;
    int32_t rc = store.run([&](XVPD_STORE *s) { return xvpd_store_create(s, ctx.chain.head(), flags, &result); });
    if (rc != XVPD_STORE_OK && nothing_ran(ctx.chain)) {
        std::string why = library_message(store.get());
        if (rc == XVPD_STORE_E_REFUSED) {
            std::cerr << "vpdctl: init: " << why.substr(0, why.find(';')) << "; init never overwrites a store\n";
            return kExitUsage;
        }
        throw store.failure(rc);
    }
    int exit_code = report_call(ctx, result, false);
    if (rc == XVPD_STORE_OK && st.store_complete) return exit_code;
    std::cerr << "vpdctl: init: the new store was not made"
              << (rc != XVPD_STORE_OK ? std::string(": ") + library_message(store.get()) : std::string()) << "\n";
    return exit_code == kExitOk || exit_code == kExitNonFatal ? kExitHard : exit_code;
}

void add_init(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "init", "create a new store in DIR: the configuration record from the options, an empty "
                "profile, a first VPD record and its reserve copy; refuses a directory that holds a store");
    auto args = std::make_shared<InitArgs>();
    cmd->add_option("DIR", args->dir, "directory of the new store (created when missing)")->required();
    cmd->add_option("--location", args->location, "location of the first VPD record")->required();
    cmd->add_option("--pn", args->pn, "its part number")->capture_default_str();
    cmd->add_option("--ccin", args->ccin, "its CCIN (default: stored as " XVPD_NO_CCIN_MARK ")");
    args->config = add_input_options(cmd, config_input_fields());
    cmd->add_flag("--no-history", [args](std::int64_t) { args->history = false; },
                  "make the store without its change history " XVPD_HISTORY_FILE_NAME);
    cmd->callback([&ctx, args] {
        // Refused before any file is made, as set refuses them.
        args->location = location_key(args->location, "--location", false);
        check_field_value(args->pn, sizeof(XVPD_VPD_RECORD::part_number), "--pn");
        refuse_deleted_mark(args->pn, "--pn");
        check_field_value(args->ccin, sizeof(XVPD_VPD_RECORD::ccin), "--ccin");
        auto st = std::make_shared<InitState>();
        fill_chain(ctx, *args, st);
        ctx.offline = [&ctx, args, st] { return run_init(ctx, *args, *st); };
    });
}

FamilyRegistrar init_registrar{add_init, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
