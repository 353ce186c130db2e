// vpdctl: look at and change the VPD store through the library's C interface.
#include <iostream>

#include "vpdctl.h"

int main(int argc, char **argv) {
    using namespace vpdctl;
    CLI::App app{"vpdctl - the VPD manager's operator tool"};
    app.require_subcommand(1);
    Options options;
    app.add_option("--dir", options.dir,
                   "store directory (default: XDFC_DIR, else a scratch copy of the sample store)");
    app.add_flag("--json", options.json, "print JSON instead of a table");
    int exit_code = kExitOk;
    for (Family family : families()) family(app, options, exit_code);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    } catch (const std::exception &e) {
        std::cerr << "vpdctl: " << e.what() << '\n';
        return kExitUsage;
    }
    return exit_code;
}
