// Fault injection: XPLAT_FAULTS holds comma-separated entries
// "op[@file]:n[:action]".  The variable is read at each call, under the same
// lock as xplat_faults_set changes it; when its value differs from the one
// parsed last, it is parsed again and every counter starts from zero.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xplat_faults.h"
#include "xplat_internal.h"
#include "xtr.h"

namespace {

constexpr const char *kFaultsVariable = "XPLAT_FAULTS";

constexpr const char kAnyOperation[] = "*";

enum class Action { Fail, Crash, PowerCut, Tear, Short };

struct FaultEntry {
    std::string op;         // "*": every operation
    std::string file;       // empty: every file
    uint64_t nth = 0;       // 0: every call ("*")
    Action action = Action::Fail;
    int32_t ret_code = XPLAT_FAULT_DEFAULT_RC;
    uint64_t calls = 0;     // matching calls seen so far
};

struct FaultTable {
    std::mutex mutex;
    bool parsed = false;    // false: parse at the next call whatever the value
    std::string spec;       // the value the entries were parsed from
    std::vector<FaultEntry> entries;
    uint64_t calls = 0;     // every operation since the value was set
    uint64_t fired = 0;     // faults injected since then
};

// What a call that fails is to do, copied out of the table.
struct Hit {
    Action action = Action::Fail;
    int32_t ret_code = 0;
    uint64_t call = 0;      // the call's number among every operation
    std::string entry;      // the entry, as written
};

FaultTable &table() {
    static FaultTable *t = new FaultTable;  // never destroyed: used until exit
    return *t;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<uint64_t> parse_number(std::string_view s, bool allow_negative) {
    std::string text(s);
    if (text.empty()) return std::nullopt;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || (!allow_negative && v < 0)) return std::nullopt;
    return static_cast<uint64_t>(v);
}

std::optional<FaultEntry> parse_entry(std::string_view text) {
    std::vector<std::string_view> fields = split(text, ':');
    if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
    FaultEntry e;
    std::string_view target = trim(fields[0]);
    size_t at = target.find('@');
    e.op = std::string(trim(target.substr(0, at)));
    if (at != std::string_view::npos) {
        e.file = std::string(trim(target.substr(at + 1)));
        if (e.file.empty()) return std::nullopt;
    }
    if (e.op.empty()) return std::nullopt;
    std::string_view nth = trim(fields[1]);
    if (nth != "*") {
        auto n = parse_number(nth, false);
        if (!n || *n == 0) return std::nullopt;
        e.nth = *n;
    }
    if (fields.size() == 3) {
        std::string_view action = trim(fields[2]);
        if (action == "crash") {
            e.action = Action::Crash;
        } else if (action == "cut") {
            e.action = Action::PowerCut;
        } else if (action == "tear") {
            e.action = Action::Tear;
        } else if (action == "short") {
            e.action = Action::Short;
        } else {
            auto rc = parse_number(action, true);
            if (!rc) return std::nullopt;
            e.ret_code = static_cast<int32_t>(static_cast<int64_t>(*rc));
        }
    }
    return e;
}

void parse_spec(FaultTable &t, const char *spec) {
    t.spec = spec;
    t.entries.clear();
    t.parsed = true;
    t.calls = 0;
    t.fired = 0;
    for (std::string_view part : split(t.spec, ',')) {
        part = trim(part);
        if (part.empty()) continue;
        if (auto e = parse_entry(part)) {
            t.entries.push_back(std::move(*e));
        } else {
            std::fprintf(stderr, "%s: ignoring malformed entry \"%.*s\"\n", kFaultsVariable,
                         static_cast<int>(part.size()), part.data());
        }
    }
}

bool entry_matches(const FaultEntry &e, const char *op, const char *const *files,
                   size_t nfiles) {
    if (e.op != kAnyOperation && e.op != op) return false;
    if (e.file.empty()) return true;
    for (size_t i = 0; i < nfiles; ++i) {
        if (files[i] != nullptr && e.file == files[i]) return true;
    }
    return false;
}

// Looks the call up in the table, under the table's lock; the variable is
// read under the same lock, so that xplat_faults_set never changes it
// meanwhile.
bool find_hit(const char *op, const char *const *files, size_t nfiles, Hit *hit) {
    FaultTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const char *spec = std::getenv(kFaultsVariable);
    if (spec == nullptr) spec = "";
    if (!t.parsed || t.spec != spec) parse_spec(t, spec);
    ++t.calls;
    const FaultEntry *found = nullptr;
    for (FaultEntry &e : t.entries) {
        if (!entry_matches(e, op, files, nfiles)) continue;
        ++e.calls;
        if (found == nullptr && (e.nth == 0 || e.calls == e.nth)) found = &e;
    }
    if (found == nullptr) return false;
    ++t.fired;
    hit->action = found->action;
    hit->ret_code = found->ret_code;
    hit->call = t.calls;
    hit->entry = found->op + (found->file.empty() ? "" : "@" + found->file);
    return true;
}

// The same for an operation that only entries naming it count: "*" entries
// do not match it and it is not among the operations of xplat_faults_calls,
// so that adding such a call to a path moves no other call's number.
bool find_named_hit(const char *op, const char *file, Hit *hit) {
    FaultTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    const char *spec = std::getenv(kFaultsVariable);
    if (spec == nullptr) spec = "";
    if (!t.parsed || t.spec != spec) parse_spec(t, spec);
    const FaultEntry *found = nullptr;
    for (FaultEntry &e : t.entries) {
        if (e.op != op) continue;
        if (!e.file.empty() && (file == nullptr || e.file != file)) continue;
        ++e.calls;
        if (found == nullptr && (e.nth == 0 || e.calls == e.nth)) found = &e;
    }
    if (found == nullptr) return false;
    ++t.fired;
    hit->action = found->action;
    hit->ret_code = found->ret_code;
    hit->call = t.calls;
    hit->entry = found->op + (found->file.empty() ? "" : "@" + found->file);
    return true;
}

const char *action_name(Action action) {
    switch (action) {
    case Action::Crash: return "crash";
    case Action::PowerCut: return "power cut";
    case Action::Tear: return "tear";
    case Action::Short: return "short write";
    case Action::Fail: break;
    }
    return "fail";
}

// Traces the fault and does what it asks.  Returns only for a failure, or
// for a tear or a short write of a call that writes (`writes`): a tear of
// any other call kills the process, and a short write of one fails it.
xplat::WriteFault act_on(const Hit &hit, const char *op, const char *file, bool writes, int32_t *ret_code) {
    xtr_trace("XPLAT  F: fault at %s of %s, call %llu (entry %s): %s", op, file,
              static_cast<unsigned long long>(hit.call), hit.entry.c_str(), action_name(hit.action));
    if (hit.action == Action::PowerCut) xplat::power_cut();
    if (hit.action == Action::Crash || hit.action == Action::PowerCut) xplat::die_of_fault();
    if (hit.action == Action::Tear && writes) return xplat::WriteFault::Tear;
    if (hit.action == Action::Tear) xplat::die_of_fault();
    xplat::fail(ret_code, hit.ret_code);  // no system error behind an injected fault
    return hit.action == Action::Short && writes ? xplat::WriteFault::Short : xplat::WriteFault::Fail;
}

}  // namespace

namespace xplat {

[[noreturn]] void die_of_fault() {
    std::fflush(stdout);
    std::fflush(stderr);
    kill(getpid(), SIGKILL);
    _exit(137);  // not reached
}

bool fault_hit_files(const char *op, const char *const *files, size_t nfiles,
                     int32_t *ret_code) {
    Hit hit;
    if (!find_hit(op, files, nfiles, &hit)) return false;
    const char *file = nfiles > 0 && files[0] != nullptr ? files[0] : "-";
    act_on(hit, op, file, false, ret_code);
    return true;
}

bool named_fault_hit(const char *op, const char *file, int32_t *ret_code) {
    Hit hit;
    if (!find_named_hit(op, file, &hit)) return false;
    act_on(hit, op, file != nullptr ? file : "-", false, ret_code);
    return true;
}

WriteFault write_fault_hit(const char *op, const char *file, int32_t *ret_code) {
    const char *files[1] = {file};
    Hit hit;
    if (!find_hit(op, files, 1, &hit)) return WriteFault::None;
    return act_on(hit, op, file != nullptr ? file : "-", true, ret_code);
}

}  // namespace xplat

extern "C" XPLAT_API int xplat_fault_hit(const char *op, const char *file, int32_t *ret_code) {
    const char *files[1] = {file};
    return xplat::fault_hit_files(op, files, 1, ret_code) ? 1 : 0;
}

extern "C" XPLAT_API void xplat_faults_set(const char *spec) {
    FaultTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (spec == nullptr || *spec == '\0') {
        unsetenv(kFaultsVariable);
    } else {
        setenv(kFaultsVariable, spec, 1);
    }
    t.parsed = false;  // the counters start again, even for the same value
    t.calls = 0;
    t.fired = 0;
}

extern "C" XPLAT_API uint64_t xplat_faults_calls(void) {
    FaultTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.calls;
}

extern "C" XPLAT_API uint64_t xplat_faults_fired(void) {
    FaultTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.fired;
}
