// vpdctl: look at and change the VPD store through the library's C interface.
#include <iostream>

#include "vpdctl.h"

int main(int argc, char **argv) {
    using namespace vpdctl;
    CLI::App app{"vpdctl - the VPD manager's operator tool.\n"
                 "Exit codes: 0 success, 1 a non-fatal outcome (not found, no change), "
                 "2 bad usage, 3 a hard failure, 4 the store could not be locked."};
    app.require_subcommand(1);
    app.fallthrough();  // --dir and --json also after the command
    Context ctx;
    app.add_option("--dir", ctx.options.dir,
                   "store directory (default: XDFC_DIR, else a scratch copy of the sample store)");
    app.add_flag("--json", ctx.options.json, "print JSON (schema vpdctl/1) instead of a table");
    add_families(app, ctx, false);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    } catch (const std::exception &e) {
        std::cerr << "vpdctl: " << e.what() << '\n';
        return kExitUsage;
    }
    try {
        if (ctx.offline) return ctx.offline();
        return run_chain(ctx);
    } catch (const std::exception &e) {
        std::cerr << "vpdctl: " << e.what() << '\n';
        return kExitHard;
    }
}
