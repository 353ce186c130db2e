// ship and fleet in a vpdctl built without libpq: they say so.
#include <iostream>

#include "store_io.h"

namespace vpdctl {
namespace {

void add_absent(CLI::App &app, Context &ctx, const char *name) {
    auto *cmd = app.add_subcommand(name, "not built: this vpdctl was built without libpq (PostgreSQL's client "
                                         "library); see vpdctl-fleet(7)");
    cmd->fallthrough(false);
    cmd->allow_extras();
    std::string command = name;
    on_offline(cmd, ctx, [command] {
        std::cerr << "vpdctl: " << command << ": this vpdctl was built without libpq, PostgreSQL's client "
                     "library: install it (tools/setup.sh --dev installs libpq-dev) and build again\n";
        return static_cast<int>(kExitUsage);
    });
}

void add_absent_fleet(CLI::App &app, Context &ctx) {
    add_absent(app, ctx, "ship");
    add_absent(app, ctx, "fleet");
}

FamilyRegistrar absent_fleet_registrar{add_absent_fleet, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
