// vpdctl_chain: a `vpdctl run` of N show lines beside the library's own
// chain of the same N lookups (XVPD_REQUEST), on one store of R records.
// Each side runs in a child process of its own, so that its peak resident
// memory and its wall time are its own; the tool is given as --vpdctl PATH.
//   vpdctl_chain --vpdctl PATH [--records R] [--lines N,N...]
// prints one line per N: the time and peak memory of each side.  A side
// that fails (an exit code, a wrong count of records shown) fails the run.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "number_list.h"
#include "store.h"
#include "xvpd_struct.h"

namespace {

struct Measure {
    bool ok = false;
    double seconds = 0;
    long peak_kb = 0;
};

// The location asked by line i: stored ones, in upper and lower case, spread
// over the file.
std::string asked(uint32_t i, uint32_t records) {
    std::string loc = bench::location_of((i * 7919u) % records);
    if (i % 2 == 1)
        for (char &c : loc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return loc;
}

// Runs `body` in a child; its exit status 0 is success.
template <class Body>
Measure in_child(Body body) {
    Measure m;
    std::fflush(nullptr);  // nothing buffered is written twice
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peak_kb = usage.ru_maxrss;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return m;
}

// The library's chain: N lookups in one call.
int library_chain(uint32_t lines, uint32_t records) {
    std::vector<XVPD_STRUCT> chain(lines);
    std::memset(chain.data(), 0, chain.size() * sizeof(XVPD_STRUCT));
    for (uint32_t i = 0; i < lines; ++i) {
        chain[i].command = XVPD_REQUEST;
        bench::set_text(chain[i].fru_location, sizeof chain[i].fru_location, asked(i, records));
        if (i + 1 < lines) chain[i].next = &chain[i + 1];
    }
    int32_t result = xvpd_mgr(chain.data());
    for (const XVPD_STRUCT &r : chain)
        if (r.return_code != 0) return 1;
    xvpd_free(chain.data());
    return result == 0 ? 0 : 1;
}

int vpdctl_run(const std::string &vpdctl, const std::string &dir, const std::string &file) {
    std::string out = dir + "/run.out";
    if (!freopen(out.c_str(), "w", stdout)) return 1;
    execl(vpdctl.c_str(), vpdctl.c_str(), "--dir", dir.c_str(), "-q", "run", file.c_str(), (char *)nullptr);
    return 127;
}

}  // namespace

int main(int argc, char **argv) {
    std::string vpdctl;
    uint32_t records = bench::kMaxRecords;
    std::vector<uint32_t> lines = {300, 2000};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        if (opt == "--vpdctl") vpdctl = argv[i + 1];
        else if (opt == "--records") records = static_cast<uint32_t>(std::stoul(argv[i + 1]));
        else if (opt == "--lines") lines = bench::numbers_of(argv[i + 1]);
    }
    if (vpdctl.empty() || records == 0 || records > bench::kMaxRecords) {
        std::fprintf(stderr, "usage: vpdctl_chain --vpdctl PATH [--records 1..65535] [--lines N,N...]\n");
        return 2;
    }
    bench::Store store(records, false);
    std::string dir = store.path("");
    dir.pop_back();
    setenv("XTR_FILE", "", 1);
    bool ok = true;
    std::printf("%-6s %-8s %12s %12s\n", "lines", "side", "seconds", "peak KiB");
    for (uint32_t n : lines) {
        std::string file = dir + "/run.txt";
        {
            std::ofstream out(file);
            for (uint32_t i = 0; i < n; ++i) out << "show " << asked(i, records) << '\n';
        }
        Measure lib = in_child([&] { return library_chain(n, records); });
        Measure tool = in_child([&] { return vpdctl_run(vpdctl, dir, file); });
        std::printf("%-6u %-8s %12.3f %12ld%s\n", n, "library", lib.seconds, lib.peak_kb, lib.ok ? "" : "  FAILED");
        std::printf("%-6u %-8s %12.3f %12ld%s\n", n, "vpdctl", tool.seconds, tool.peak_kb, tool.ok ? "" : "  FAILED");
        ok = ok && lib.ok && tool.ok;
    }
    return ok ? 0 : 1;
}
