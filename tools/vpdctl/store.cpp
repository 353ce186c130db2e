// Which store the tool works on: --dir, else XDFC_DIR, else a scratch copy
// of the sample store that ships with the project.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "vpdctl.h"

#ifndef VPDCTL_SAMPLE_DIR
#define VPDCTL_SAMPLE_DIR ""
#endif

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

// An installed tool finds the sample store under its prefix
// (bin/../share/ubnvpdm/sample); a tool in the build tree finds the sources'.
fs::path installed_sample_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return exe.parent_path().parent_path() / "share" / "ubnvpdm" / "sample";
}

fs::path sample_dir() {
    if (const char *env = std::getenv("VPDCTL_SAMPLE_DIR"); env && *env) return env;
    if (fs::path installed = installed_sample_dir(); !installed.empty() && fs::is_directory(installed))
        return installed;
    return VPDCTL_SAMPLE_DIR;
}

fs::path scratch_copy() {
    fs::path sample = sample_dir();
    if (sample.empty() || !fs::is_directory(sample))
        throw std::runtime_error("no store given (--dir or XDFC_DIR) and no sample store found");
    std::string tmpl = (fs::temp_directory_path() / "vpdctl-sample-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory");
    for (const auto &entry : fs::directory_iterator(sample))
        fs::copy_file(entry.path(), fs::path(tmpl) / entry.path().filename());
    return tmpl;
}

// The scratch copy lasts as long as the run.
std::string &scratch_path() {
    static std::string path;
    return path;
}

void remove_scratch_copy() {
    std::error_code ec;
    if (!scratch_path().empty()) fs::remove_all(scratch_path(), ec);
}

}  // namespace

void select_store(const Options &options) {
    if (!options.dir.empty()) {
        setenv("XDFC_DIR", options.dir.c_str(), 1);
        return;
    }
    if (const char *env = std::getenv("XDFC_DIR"); env && *env) return;
    if (!scratch_path().empty()) return;  // a second call of the same run
    fs::path scratch = scratch_copy();
    scratch_path() = scratch.string();
    std::atexit(remove_scratch_copy);
    setenv("XDFC_DIR", scratch.c_str(), 1);
    std::fprintf(stderr, "vpdctl: working on a scratch copy of the sample store in %s (removed at exit)\n",
                 scratch.c_str());
}

std::string store_dir(const Options &options) {
    if (!options.dir.empty()) return options.dir;
    if (const char *env = std::getenv("XDFC_DIR"); env && *env) return env;
    return ".";
}

}  // namespace vpdctl
