#include "vpdctl.h"

#include <algorithm>
#include <tuple>

namespace vpdctl {

namespace {

struct Registered {
    Family family;
    FamilyKind kind;
    std::string file;
    int line;
};

// A static inside a function is made on first call, so a registrar in any file finds the list
// ready, whichever file is initialized first.
std::vector<Registered> &registered() {
    static std::vector<Registered> list;
    return list;
}

}  // namespace

FamilyRegistrar::FamilyRegistrar(Family family, FamilyKind kind, const char *file, int line) {
    registered().push_back({family, kind, file, line});
}

void add_families(CLI::App &app, Context &ctx, bool chain_only) {
    std::vector<Registered> list = registered();
    // The order of static initialization across files is not fixed; sorting by file and line makes
    // the order of the commands the same each time.
    std::sort(list.begin(), list.end(), [](const Registered &a, const Registered &b) {
        return std::tie(a.file, a.line) < std::tie(b.file, b.line);
    });
    for (const Registered &r : list) {
        if (!chain_only || r.kind == FamilyKind::Chain) r.family(app, ctx);
    }
}

// CLI11 holds a reference to the string and fills it while parsing, so the caller must keep the
// pointer until then. It stays empty when the option is not given.
std::shared_ptr<std::string> add_default_option(CLI::App *cmd) {
    auto file = std::make_shared<std::string>();
    cmd->add_option("--default", *file, std::string("work on this DEFAULT VPD file instead of ") +
                                        xvpd_store_file_name(XVPD_FILE_VPD));
    return file;
}

namespace {

// The library's own files, which it refuses as DEFAULT files (code 695):
// the list of its public header.
void refuse_reserved_default(const std::string &file) {
// Turns each name of the header's list into "name," so that the list becomes the braces' contents.
#define VPDCTL_RESERVED_NAME(own) own,
    for (const char *own : {XVPD_RESERVED_DEFAULT_NAMES(VPDCTL_RESERVED_NAME)})
        if (file == own)
            throw CLI::ValidationError("--default", "names " + file + ", one of the library's own files, which "
                                                    "it refuses as a DEFAULT file (return code " +
                                                    std::to_string(XVPD_RC_DEFAULT_NAME_RESERVED) +
                                                    "): choose another name");
#undef VPDCTL_RESERVED_NAME
}

}  // namespace

bool use_default(XVPD_STRUCT &r, const std::string &file) {
    if (file.empty()) return false;
    // The library takes at most 12 characters of the name, a file of the
    // store directory.
    constexpr std::size_t kLongest = 12;
    if (file.size() > kLongest)
        throw CLI::ValidationError("--default", "names a file of at most " + std::to_string(kLongest) +
                                                    " bytes (the library's limit); '" + file + "' has " +
                                                    std::to_string(file.size()));
    if (file.find('/') != std::string::npos || file == "." || file == "..")
        throw CLI::ValidationError("--default", "names a file of the store directory, without a '/'");
    refuse_reserved_default(file);
    if (command_changes(r.command) && file == xvpd_store_file_name(XVPD_FILE_RESERVE))
        throw CLI::ValidationError("--default", "names the reserve copy " + file + ", which the library puts "
                                                "in place of an emptied " + xvpd_store_file_name(XVPD_FILE_VPD) +
                                                " and no command changes; 'vpdctl reserve' refreshes it");
    set_field(r.default_file_name, file, "--default");
    return true;
}

}  // namespace vpdctl
