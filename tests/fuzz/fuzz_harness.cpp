#include "fuzz_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "tavnmemdebug.h"
#include "xplat_settings.h"
#include "xdfc.h"
#include "xsem.h"
#include "xvpd_store.h"

namespace fs = std::filesystem;

namespace fuzz {
namespace {

// Has to be the key the library locks with, or check_lock would test some other lock.
constexpr int32_t kLockKey = XVPD_LOCK_KEY;
// 5,000,000 microseconds; the message in check_lock spells this out as 5 s.
constexpr int32_t kLockCheckWaitUs = 5000000;

// `root` holds exactly the three directories data, trace and cwd, which check_files relies on.
// `allowed` grows with put_file and with the DEFAULT names of each chain, and is emptied together
// with the data directory.
struct Scratch {
    fs::path root, data, trace, cwd;
    int home = -1;  // the process's own working directory, for between the calls
    std::string trace_file;
    std::set<std::string> allowed;  // names the data directory may hold now
};

Scratch &scratch() {
    // Deliberately not freed: remove_scratch runs as an exit handler and still reads it.
    static Scratch *s = new Scratch;  // used until exit
    return *s;
}

const std::set<std::string> &store_names() {
    static const std::set<std::string> *names = new std::set<std::string>{
        "ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat",
        "tempvpd.dat", "ubnvpdj.dat", "ubnvpdn.dat", "microcode.log"};
    return *names;
}

[[noreturn]] void broken(const char *rule, const std::string &detail) {
    std::fprintf(stderr, "fuzz: broken rule: %s: %s\n", rule, detail.c_str());
    // abort need not flush streams, so the message is pushed out first. It also skips exit
    // handlers, so the scratch directory of a failing run stays on disk.
    std::fflush(stderr);
    std::abort();
}

void remove_scratch() {
    // The error_code overload keeps a failed removal from throwing during exit.
    std::error_code ec;
    if (!scratch().root.empty()) fs::remove_all(scratch().root, ec);
}

bool is_default_command(int32_t c) {
    switch (c) {
    case XVPD_ALTER_DEFAULT: case XVPD_DELETE_DEFAULT: case XVPD_DELETE_CCIN_DEFAULT:
    case XVPD_SEARCH_CCIN_DEFAULT: case XVPD_SEARCH_PN_DEFAULT: case XVPD_SEARCH_LOC_DEFAULT:
    case XVPD_SEARCH_CARD_TYPE_DF: case XVPD_DELETE_CARD_TYPE_DF: case XVPD_MOVE_DEFAULT:
    case XVPD_DELETE_ALL_DEFAULT:
        return true;
    default:
        return false;
    }
}

// DEFAULT commands are left out here because they reach "ubnvpd.dat" only when a record names it;
// chain_uses_vpd_file tests that case by the name.
bool uses_vpd_file_itself(int32_t c) {
    switch (c) {
    case XVPD_REQUEST: case XVPD_ALTER: case XVPD_ALTER_NULL: case XVPD_MOVE:
    case XVPD_SEARCH_CCIN: case XVPD_SEARCH_PN: case XVPD_SEARCH_LOCATION:
    case XVPD_SEARCH_MACHINE_TYPE: case XVPD_DELETE: case XVPD_DELETE_ALL:
    case XVPD_DELETE_CCIN: case XVPD_UPDATE_COMMON: case XVPD_SEARCH_CARD_TYPE:
    case XVPD_DELETE_CARD_TYPE: case XVPD_FIX_COMMON: case XVPD_CLEANUP_VPD:
        return true;
    default:
        return false;
    }
}

// A new command has to be added to one of these three lists. Otherwise chain_rejected treats its
// chains as rejected and the whole-record check is skipped for them.
bool is_command(int32_t c) {
    if (uses_vpd_file_itself(c) || is_default_command(c)) return true;
    switch (c) {
    case XVPD_CONFIG_REQUEST: case XVPD_CONFIG_ALTER: case XVPD_CONFIG_ALTER_NULL:
    case XVPD_PROFILE_REQUEST: case XVPD_PROFILE_ALTER: case XVPD_PROFILE_ALTER_NULL:
    case XVPD_QUARVEN_REQUEST: case XVPD_QUARVEN_ALTER: case XVPD_SEARCH_ALL_UNITS:
    case XVPD_ALTER_UNIT: case XVPD_DELETE_UNIT: case XVPD_SEARCH_UNIT_TYPE:
    case XVPD_VPDC_CLEANUP:
        return true;
    default:
        return false;
    }
}

// The DEFAULT file name as the library takes it: the text within the first
// 13 bytes; none when those bytes hold no NUL.
bool default_name_of(const XVPD_STRUCT &r, std::string *name) {
    // 13 bytes are twelve characters and a NUL: "twelve_chars" is accepted, while a thirteenth
    // character in place of the NUL gives false and leaves *name unchanged.
    const void *nul = std::memchr(r.default_file_name, '\0', 13);
    if (nul == nullptr) return false;
    *name = std::string(r.default_file_name, static_cast<const char *>(nul));
    return true;
}

// What the chain may touch: "ubnvpd.dat" (itself or as a DEFAULT file), and
// the DEFAULT files it names become names the data directory may hold.
bool chain_uses_vpd_file(Chain &chain) {
    bool uses = false;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const XVPD_STRUCT &r = chain.at(i);
        if (uses_vpd_file_itself(r.command)) uses = true;
        std::string name;
        if (is_default_command(r.command) && default_name_of(r, &name)) {
            // Names such as ".." or "../escape.dat" may go in as well without permitting anything,
            // since a directory listing yields neither dot entries nor names with a slash.
            scratch().allowed.insert(name);
            if (name == "ubnvpd.dat") uses = true;
        }
    }
    return uses;
}

// A single unknown command marks the whole chain, wherever it stands.
bool chain_rejected(Chain &chain) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (!is_command(chain.at(i).command)) return true;
    }
    return false;
}

void check_result(int32_t rc) {
    if (rc == 0 || rc == 1 || rc == 2 || rc == 8) return;
    broken("result is 0, 1, 2 or 8", "xvpd_mgr returned " + std::to_string(rc));
}

void check_whole_records() {
    std::error_code ec;
    fs::path vpd = scratch().data / "ubnvpd.dat";
    if (!fs::exists(vpd, ec)) return;  // no record at all
    auto size = fs::file_size(vpd, ec);
    if (ec) broken("ubnvpd.dat holds whole records", "size unknown");
    // An empty file passes with remainder 0; two records and one byte more leave remainder 1 and
    // break the rule.
    if (size % kRecordSize != 0)
        broken("ubnvpd.dat holds whole records", std::to_string(size) + " bytes");
}

void check_streams() {
    uint32_t open = xdfc_open_streams();
    if (open != 0) broken("no stream is left open", std::to_string(open) + " streams");
}

void check_blocks() {
    std::size_t outstanding = tavnmemdebug_outstanding();
    if (outstanding == 0) return;
    // The report has to come before broken, which does not return.
    tavnmemdebug_report(stderr);
    broken("every debug-allocator block is given back",
           std::to_string(outstanding) + " outstanding");
}

// No descriptor of this process leads into the data directory.
void check_descriptors() {
    std::error_code ec;
    // The closing slash limits the prefix test to paths inside the directory, so a sibling whose
    // name merely begins with "data" does not match.
    std::string data = scratch().data.string() + "/";
    for (const auto &entry : fs::directory_iterator("/proc/self/fd", ec)) {
        fs::path target = fs::read_symlink(entry.path(), ec);
        if (ec) continue;
        if (target.string().rfind(data, 0) == 0)
            broken("no stream is left open", target.filename().string());
    }
}

// Takes the lock as a further user would and gives it back. The wait is bounded, so a lock left
// held ends in a message instead of a hang.
void check_lock() {
    void *handle = nullptr;
    int32_t ret_code = 0;
    if (xsem_getSemaphoreHandle(&handle, kLockKey, &ret_code) != 0)
        broken("the lock is free", "no handle: " + std::to_string(ret_code));
    if (xsem_lockSemaphore(handle, kLockCheckWaitUs, &ret_code) != 0) {
        xsem_freeSemaphoreHandle(handle, &ret_code);
        broken("the lock is free", "not taken within 5 s: " + std::to_string(ret_code));
    }
    xsem_unlockSemaphore(handle, &ret_code);
    xsem_freeSemaphoreHandle(handle, &ret_code);
}

// A directory that cannot be read yields an empty list, not an exception.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

void check_files() {
    Scratch &s = scratch();
    for (const std::string &name : names_in(s.data)) {
        if (store_names().count(name) == 0 && s.allowed.count(name) == 0)
            broken("nothing in the data directory but the store's files", name);
    }
    std::vector<std::string> top = names_in(s.root);
    // Directory order is unspecified, so the names are sorted to compare with the alphabetical
    // list below.
    std::sort(top.begin(), top.end());
    if (top != std::vector<std::string>{"cwd", "data", "trace"})
        broken("no file outside the data directory", "beside it: " + std::to_string(top.size()));
    if (!names_in(s.cwd).empty())
        broken("no file outside the data directory", "in the working directory: " + names_in(s.cwd)[0]);
    for (const std::string &name : names_in(s.trace)) {
        if (name != "trace.log" && name != "trace.log.1")
            broken("no file outside the data directory", "in the trace directory: " + name);
    }
}

}  // namespace

void set_up_scratch() {
    Scratch &s = scratch();
    if (!s.root.empty()) return;
    const char *tmp = std::getenv("TMPDIR");
    std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    std::string pattern = base + "/vpdfuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) broken("scratch directory", pattern);
    s.root = fs::canonical(pattern);
    s.data = s.root / "data";
    s.trace = s.root / "trace";
    s.cwd = s.root / "cwd";
    fs::create_directory(s.data);
    fs::create_directory(s.trace);
    fs::create_directory(s.cwd);
    s.trace_file = (s.trace / "trace.log").string();
    s.home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.home < 0) broken("scratch directory", "working directory");
    setenv("XDFC_DIR", s.data.c_str(), 1);
    setenv("XDFC_SYNC", "0", 1);
    setenv("XLOG_FILE", (s.data / "microcode.log").c_str(), 1);
    setenv("XTR_MAX_BYTES", "262144", 1);
    unsetenv("XPLAT_FAULTS");
    unsetenv("XTR_FILE");
    xplat_settings_reread();
    std::atexit(remove_scratch);
}

void clear_data_dir() {
    Scratch &s = scratch();
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(s.data, ec)) fs::remove_all(entry.path(), ec);
    // Goes with the files: names permitted for one input must not excuse stray files in the next.
    s.allowed.clear();
}

void put_file(const std::string &name, const std::vector<uint8_t> &bytes) {
    scratch().allowed.insert(name);
    std::string path = (scratch().data / name).string();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) broken("scratch file", name);
    std::size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from `done`. An empty vector
    // skips it and leaves an empty file.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) broken("scratch file", name);
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

void set_tracing(bool on) {
    if (on) {
        setenv("XTR_FILE", scratch().trace_file.c_str(), 1);
    } else {
        unsetenv("XTR_FILE");
    }
    xplat_settings_reread();
}

XVPD_STRUCT &Chain::add(int32_t command) {
    // The parentheses value-initialise the record. It belongs to the chain, and the reference is
    // good until the chain is destroyed.
    auto *r = new XVPD_STRUCT();
    r->command = command;
    if (!records_.empty()) records_.back()->next = r;
    records_.push_back(r);
    return *r;
}

Chain::~Chain() {
    for (XVPD_STRUCT *r : records_) delete r;
}

int32_t run_and_check(Chain &chain) {
    // Both answers are taken before the call, while the records still hold what the target put in
    // them.
    bool uses_vpd = chain_uses_vpd_file(chain);
    bool rejected = chain_rejected(chain);
    // The call runs in an empty directory of its own, so that a file made by
    // a relative name shows; the fuzzer's own files go where it was started.
    if (chdir(scratch().cwd.c_str()) != 0) broken("scratch directory", "chdir");
    int32_t rc = xvpd_mgr(chain.first());
    if (fchdir(scratch().home) != 0) broken("scratch directory", "chdir back");
    // Has to stand between the call and check_blocks, which would otherwise count the blocks the
    // records still hold.
    xvpd_free(chain.first());
    check_result(rc);
    // A store file may start out at any length, so its size is judged only after a result of 0 or
    // 2 from a chain that uses it and holds no unknown command. A chain of configuration commands
    // alone can return 0 beside an odd-sized "ubnvpd.dat".
    if ((rc == 0 || rc == 2) && uses_vpd && !rejected) check_whole_records();
    check_blocks();
    check_streams();
    return rc;
}

void check_after_input() {
    check_descriptors();
    check_lock();
    check_files();
}

}  // namespace fuzz
