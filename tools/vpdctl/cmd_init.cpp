// init DIR: a new store.  The tool creates the two files the library never
// creates (the configuration and the empty profile, zero bytes of their
// sizes); one call then writes the configuration record
// (XVPD_CONFIG_ALTER) and adds the first VPD record to a new DEFAULT file
// (XVPD_ALTER_DEFAULT on XVPD_FIRST_RECORD_FILE, which the add path
// creates), taking machine type, model and serial number from the new
// configuration.  That file becomes the VPD file and its reserve copy.  A
// directory that holds any store file is refused.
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
    std::vector<fs::path> created;
    bool store_complete = false;
};

std::string existing_store_file(const fs::path &dir) {
    std::vector<std::string> names = data_file_names();
    names.push_back(kNewVpdFile);
    std::error_code ec;
    for (const std::string &name : names)
        if (fs::exists(dir / name, ec)) return name;
    return "";
}

// A file of `size` zero bytes that must not exist yet.
bool create_zero_file(InitState &st, const std::string &name, std::size_t size) {
    fs::path path = st.dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    st.created.push_back(path);
    std::vector<uint8_t> zeros(size, 0);
    bool ok = ::write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && ok;
}

void remove_created(InitState &st) {
    std::error_code ec;
    for (const fs::path &p : st.created) fs::remove(p, ec);
    fs::remove(st.dir / kNewVpdFile, ec);
    std::cerr << "vpdctl: init: the new store was not made; the files it had begun were removed\n";
}

// After the call: the first record's file becomes the VPD file (never over
// an existing file) and its reserve copy; then the store's files are checked.
void finish_store(InitState &st, nlohmann::json &entry, std::string &text) {
    std::vector<uint8_t> bytes;
    std::string error;
    XVPD_STORE *store = nullptr;
    std::string why;
    if (!read_bytes(st.dir / kNewVpdFile, bytes, error)) why = error;
    else if (xvpd_store_open(st.dir.c_str(), nullptr, &store) != XVPD_STORE_OK) why = "no memory";
    for (int32_t id : {XVPD_FILE_VPD, XVPD_FILE_RESERVE}) {
        if (!why.empty()) break;
        if (xvpd_store_put_file(store, id, bytes.data(), static_cast<uint32_t>(bytes.size()), XVPD_PUT_NEW) != 0)
            why = xvpd_store_message(store);
        else st.created.push_back(st.dir / file_name(id));
    }
    std::error_code ec;
    if (why.empty()) fs::remove(st.dir / kNewVpdFile, ec);
    if (!why.empty()) {
        xvpd_store_close(store);
        entry["store"] = {{"dir", st.dir.string()}, {"error", why}};
        text = "  making " + file_name(XVPD_FILE_VPD) + " and " + file_name(XVPD_FILE_RESERVE) + " failed: " + why + "\n";
        return;
    }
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

int run_init(Context &ctx, const InitArgs &args, InitState &st) {
    st.dir = args.dir;
    std::error_code ec;
    fs::create_directories(st.dir, ec);
    if (ec) {
        std::cerr << "vpdctl: init: cannot make " << args.dir << ": " << ec.message() << '\n';
        return kExitHard;
    }
    if (std::string name = existing_store_file(st.dir); !name.empty()) {
        std::cerr << "vpdctl: init: " << args.dir << " already holds " << name
                  << "; init never overwrites a store\n";
        return kExitUsage;
    }
    if (!create_zero_file(st, file_name(XVPD_FILE_CONFIG), XVPD_CONFIG_FILE_BYTES) ||
        !create_zero_file(st, file_name(XVPD_FILE_PROFILE), XVPD_PROFILE_FILE_BYTES)) {
        std::cerr << "vpdctl: init: cannot create the configuration and profile files in " << args.dir << '\n';
        remove_created(st);
        return kExitHard;
    }
    ctx.options.dir = args.dir;
    int exit_code = run_chain(ctx);
    if (st.store_complete && args.history && xvpd_history_enable(0) != XVPD_HISTORY_OK) {
        std::cerr << "vpdctl: init: the change history " XVPD_HISTORY_FILE_NAME " could not be created in " << args.dir << '\n';
        st.store_complete = false;
    }
    if (st.store_complete) return exit_code;
    remove_created(st);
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
