// ship URL [--console NAME]: the store's VPD records, configuration,
// profile and change history sent into the fleet's PostgreSQL database in
// one transaction (ship.h); the store is only read, under the lock.
#include <iostream>

#include "schema.h"
#include "ship.h"
#include "store_io.h"

namespace vpdctl::fleet {
namespace {

struct ShipArgs {
    std::string url;
    std::string console;
};

void print_outcome(const Options &options, const ShipOutcome &o, const std::string &target) {
    if (options.json || options.format == Format::Ndjson) {
        print_json({{"schema", "vpdctl/1"}, {"type", "ship"}, {"console_id", o.console_id},
                    {"mode", mode_name(o.mode)}, {"changed", o.changed}, {"rows_written", o.rows_written},
                    {"rows_removed", o.rows_removed}, {"history_entries", o.entries_sent}, {"records", o.records},
                    {"last_sequence", o.last_sequence}, {"exit_code", kExitOk}});
        return;
    }
    if (!o.changed) {
        std::cout << "ship: console " << o.console_id << " is up to date in " << target << ": nothing written\n";
        return;
    }
    std::cout << "ship: console " << o.console_id << " into " << target << " (" << mode_name(o.mode)
              << "): " << o.rows_written << " record rows written, " << o.rows_removed << " removed, "
              << o.entries_sent << " history entries; " << o.records << " records, cursor " << o.last_sequence
              << '\n';
}

int run_ship(const Context &ctx, const ShipArgs &args) {
    check_connection_string(args.url);
    const StoreSnapshot snapshot = read_snapshot(ctx.options);
    const std::string console = args.console.empty() ? console_of(snapshot) : args.console;
    if (console.empty())
        throw usage_error("the store's configuration record names no machine (type, model, serial number): "
                          "name the console with --console NAME");
    Session session(args.url);
    migrate(session);
    ShipOutcome outcome = ship(session, snapshot, console);
    print_outcome(ctx.options, outcome, session.target());
    return kExitOk;
}

void add_ship(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "ship", "send the store's VPD records, configuration, profile and change history into the fleet's "
                "PostgreSQL database (URL: postgresql://... or service=NAME; the password from the password "
                "file, the service file or PGPASSWORD, never in URL), in one transaction, only what changed "
                "since the last ship; see vpdctl-fleet(7)");
    auto args = std::make_shared<ShipArgs>();
    cmd->add_option("URL", args->url, "the database's connection string")->required();
    cmd->add_option("--console", args->console,
                    "the console's name in the database (default: MACHINE_TYPE-MODEL-SERIAL of the "
                    "configuration record)")
        ->check([](const std::string &name) {
            return name.empty() || name.size() > 64 ? std::string("takes a name of 1 to 64 characters") : "";
        });
    on_offline(cmd, ctx, [&ctx, args] { return run_ship(ctx, *args); });
}

FamilyRegistrar ship_registrar{add_ship, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl::fleet
