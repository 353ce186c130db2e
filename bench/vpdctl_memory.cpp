// vpdctl_memory: the peak resident memory of the tool on the inputs that
// once made it grow without bound: a `vpdctl run` of N `find --ccin` lines
// that each match nearly every record of a store of R records, and `check`
// (table and JSON) of a ubnvpd.dat of B random bytes.  Each command runs in
// a child process of its own, its output thrown away, so that its peak is
// its own.  A memory bound, not a time: the run fails when a peak of run,
// check or repair is above --bound-mib, or when the run of the most lines needs more
// than --slack-mib beyond the run of the fewest, or when a peak of repair
// of the same file (table and JSON) is above the bound.
//   vpdctl_memory --vpdctl PATH [--records R] [--lines N,N...] [--damaged-bytes B]
//                 [--bound-mib M] [--slack-mib S]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "number_list.h"
#include "store.h"

namespace {

struct Peak {
    bool ran = false;  // the tool ran to an exit of its own (0 or 1: the outcome is no failure here)
    int exit_code = -1;
    long kib = 0;
};

Peak peak_of(const std::string &vpdctl, const std::vector<std::string> &args) {
    Peak p;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv{const_cast<char *>(vpdctl.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(vpdctl.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return p;
    p.kib = usage.ru_maxrss;
    p.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    p.ran = p.exit_code <= 1;
    return p;
}

struct Args {
    std::string vpdctl;
    uint32_t records = bench::kMaxRecords;
    std::vector<uint32_t> lines = {1, 50, 500};
    std::size_t damaged_bytes = 8453115;  // 65,535 records' worth
    long bound_mib = 100;
    long slack_mib = 16;
};

bool parse(int argc, char **argv, Args &a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--vpdctl") a.vpdctl = value;
        else if (opt == "--records") a.records = static_cast<uint32_t>(std::stoul(value));
        else if (opt == "--lines") a.lines = bench::numbers_of(value);
        else if (opt == "--damaged-bytes") a.damaged_bytes = std::stoul(value);
        else if (opt == "--bound-mib") a.bound_mib = std::stol(value);
        else if (opt == "--slack-mib") a.slack_mib = std::stol(value);
        else return false;
    }
    return !a.vpdctl.empty() && a.records > 0 && a.records <= bench::kMaxRecords && !a.lines.empty();
}

bool report(const char *what, const std::string &size, const Peak &p, long bound_kib) {
    bool ok = p.ran && p.kib <= bound_kib;
    std::printf("%-14s %-18s %12ld%s", what, size.c_str(), p.kib, ok ? "" : p.ran ? "  OVER THE BOUND" : "  FAILED");
    if (!p.ran) std::printf(" (exit %d)", p.exit_code);
    std::printf("\n");
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        std::fprintf(stderr, "usage: vpdctl_memory --vpdctl PATH [--records 1..65535] [--lines N,N...] "
                             "[--damaged-bytes B] [--bound-mib M] [--slack-mib S]\n");
        return 2;
    }
    bench::Store store(a.records, false);
    std::string dir = store.path("");
    dir.pop_back();
    setenv("XTR_FILE", "", 1);
    const long bound = a.bound_mib * 1024;
    bool ok = true;
    std::printf("%-14s %-18s %12s\n", "command", "size", "peak KiB");
    long fewest = -1, most = -1;
    for (uint32_t n : a.lines) {
        std::string file = dir + "/run.txt";
        {
            std::ofstream out(file);
            for (uint32_t i = 0; i < n; ++i) out << "find --ccin " << bench::kCommonCcin << '\n';
        }
        for (const char *form : {"table", "json"}) {
            Peak p = peak_of(a.vpdctl, {"--dir", dir, "--format", form, "run", file});
            std::string size = std::to_string(n) + " lines, " + form;
            ok = report("run", size, p, bound) && ok;
            if (n == a.lines.front()) fewest = std::max(fewest, p.kib);
            if (n == a.lines.back()) most = std::max(most, p.kib);
        }
    }
    if (most > fewest + a.slack_mib * 1024) {
        std::printf("run of %u lines takes %ld KiB more than a run of %u\n", a.lines.back(), most - fewest,
                    a.lines.front());
        ok = false;
    }
    // A VPD file of random bytes, a finding in nearly every field, beside a
    // sound reserve copy.
    if (!store.put("ubnvpdf.dat", store.original().data(), store.original().size())) return 1;
    std::vector<uint8_t> noise(a.damaged_bytes);
    std::mt19937 random(29);
    for (uint8_t &b : noise) b = static_cast<uint8_t>(random());
    if (!store.put(bench::kVpdFile, noise.data(), noise.size())) return 1;
    std::string size = std::to_string(a.damaged_bytes) + " bytes";
    ok = report("check", size, peak_of(a.vpdctl, {"--dir", dir, "check"}), bound) && ok;
    ok = report("check --json", size, peak_of(a.vpdctl, {"--dir", dir, "--json", "check"}), bound) && ok;
    // The repair tells the findings of a VPD file from its bytes as it finds
    // them, keeping only those it mends.
    ok = report("repair", size, peak_of(a.vpdctl, {"--dir", dir, "repair"}), bound) && ok;
    ok = report("repair --json", size, peak_of(a.vpdctl, {"--dir", dir, "--json", "repair"}), bound) && ok;
    return ok ? 0 : 1;
}
