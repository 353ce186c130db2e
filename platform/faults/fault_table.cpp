// The fault table: XPLAT_FAULTS holds comma-separated entries
// "op[@file]:n[:action]".  The variable is read once, at the first service
// call of the process; xplat_faults_set replaces it later.  Until an entry
// is set, a call only adds one to an atomic counter: no lock and no getenv.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault_table.h"
#include "settings.h"
#include "xplat_faults.h"

namespace {

using xplat::FaultAction;
using xplat::FaultHit;

// Turns the setting's text into a list of entries and matches service calls against it. Parsing
// splits at commas, then at colons, and drops a malformed entry while keeping the others. The find
// functions test the armed flag without the lock and go on to look_up, which counts and chooses
// under the mutex, only when there are entries. A hit is copied out, so the caller acts on it
// after the lock is released.
constexpr const char kAnyOperation[] = "*";

struct FaultEntry {
    std::string op;         // "*": every operation
    std::string file;       // empty: every file
    uint64_t nth = 0;       // 0: every call ("*")
    FaultAction action = FaultAction::Fail;
    // Stays at the default when the third field is absent or names an action, as in "op:2:short".
    int32_t ret_code = XPLAT_FAULT_DEFAULT_RC;
    uint64_t calls = 0;     // matching calls seen so far
};

struct FaultTable {
    std::mutex mutex;                 // guards the entries and their counts
    std::atomic<bool> armed{false};   // there are entries
    std::vector<FaultEntry> entries;
    std::atomic<uint64_t> calls{0};   // every operation since the value was set
    std::atomic<uint64_t> fired{0};   // faults injected since then
};

// Keeps empty parts, so "a::b" gives three and an empty text gives one. The parts are views into
// the caller's text, which must outlive them.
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

// A negative number comes back wrapped to unsigned; the caller casts it through int64_t to regain
// the sign.
std::optional<uint64_t> parse_number(std::string_view s, bool allow_negative) {
    std::string text(s);
    if (text.empty()) return std::nullopt;
    // strtoll sets errno only on an error, so a stale value would make a good number look out of
    // range.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || (!allow_negative && v < 0)) return std::nullopt;
    return static_cast<uint64_t>(v);
}

// The action of an entry: a named one, else a ret_code to report.
bool parse_action(std::string_view action, FaultEntry &e) {
    static const struct {
        const char *name;
        FaultAction action;
    } kNamed[] = {{"crash", FaultAction::Crash}, {"cut", FaultAction::PowerCut}, {"tear", FaultAction::Tear},
                  {"short", FaultAction::Short}, {"nosync", FaultAction::NoSync}};
    for (const auto &named : kNamed) {
        if (action == named.name) {
            e.action = named.action;
            return true;
        }
    }
    auto rc = parse_number(action, true);
    if (!rc) return false;
    e.ret_code = static_cast<int32_t>(static_cast<int64_t>(*rc));
    return true;
}

std::optional<FaultEntry> parse_entry(std::string_view text) {
    // A file name holding ':' or ',' cannot be written in an entry, since both separators are
    // split on before '@' is looked for.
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
        // Zero is refused because nth 0 already stands for "*".
        if (!n || *n == 0) return std::nullopt;
        e.nth = *n;
    }
    if (fields.size() == 3 && !parse_action(trim(fields[2]), e)) return std::nullopt;
    return e;
}

// Called with the table's lock held.
void parse_setting(FaultTable &t, const char *setting) {
    t.entries.clear();
    // The parts point into this copy, so it has to live through the loop; the entries own their
    // strings.
    const std::string text = setting != nullptr ? setting : "";
    for (std::string_view part : split(text, ',')) {
        part = trim(part);
        if (part.empty()) continue;
        if (auto e = parse_entry(part)) {
            t.entries.push_back(std::move(*e));
        } else {
            std::fprintf(stderr, "%s: ignoring malformed entry \"%.*s\"\n", xplat::kFaultsSetting,
                         static_cast<int>(part.size()), part.data());
        }
    }
    t.calls = 0;
    t.fired = 0;
    // A call that read the old true before this store waits for the lock in look_up and then
    // searches the new list, even if that is empty.
    t.armed = !t.entries.empty();
}

// The table, made from the variable at the first use.
FaultTable &table() {
    // The initializer runs once, and other threads making their first call wait for it.
    static FaultTable *t = [] {
        auto *made = new FaultTable;  // never destroyed: used until exit
        std::lock_guard<std::mutex> lock(made->mutex);
        parse_setting(*made, std::getenv(xplat::kFaultsSetting));
        return made;
    }();
    return *t;
}

// An entry with a file needs one of the names to equal it; null names are skipped, so a call
// without names matches only entries without a file.
bool entry_matches(const FaultEntry &e, const char *op, bool any_op, const char *const *files, size_t nfiles) {
    if (e.op != op && !(any_op && e.op == kAnyOperation)) return false;
    if (e.file.empty()) return true;
    for (size_t i = 0; i < nfiles; ++i) {
        if (files[i] != nullptr && e.file == files[i]) return true;
    }
    return false;
}

bool look_up(FaultTable &t, const char *op, bool any_op, uint64_t call, const char *const *files, size_t nfiles,
             FaultHit *hit) {
    std::lock_guard<std::mutex> lock(t.mutex);
    const FaultEntry *found = nullptr;
    for (FaultEntry &e : t.entries) {
        if (!entry_matches(e, op, any_op, files, nfiles)) continue;
        // Counting goes on after a hit, so each entry's count is independent of the others. With
        // "w:2,*:3" and three calls of w, the second call hits the first entry and the third call
        // hits the second. When two are due at once, the earlier one wins and the other's turn has
        // passed.
        ++e.calls;
        if (found == nullptr && (e.nth == 0 || e.calls == e.nth)) found = &e;
    }
    if (found == nullptr) return false;
    ++t.fired;
    hit->action = found->action;
    hit->ret_code = found->ret_code;
    hit->call = call;
    hit->entry = found->op + (found->file.empty() ? "" : "@" + found->file);
    return true;
}

}  // namespace

namespace xplat {

bool find_fault(const char *op, const char *const *files, size_t nfiles, FaultHit *hit) {
    FaultTable &t = table();
    // Counted before the armed test, so the total includes calls made while no entry is set;
    // fetch_add returns the old value, hence the 1.
    uint64_t call = t.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!t.armed.load(std::memory_order_acquire)) return false;
    return look_up(t, op, true, call, files, nfiles, hit);
}

bool find_step_fault(const char *op, const char *const *files, size_t nfiles, FaultHit *hit) {
    FaultTable &t = table();
    if (!t.armed.load(std::memory_order_acquire)) return false;
    // The count is read, not raised, so a hit here carries the number of the latest counted
    // operation.
    return look_up(t, op, false, t.calls.load(std::memory_order_relaxed), files, nfiles, hit);
}

// On the first use, table() parses the variable before this setting replaces the result.
void set_fault_table(const char *setting) {
    FaultTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    parse_setting(t, setting);
}

// These take no lock, so two totals read in turn may belong to different moments.
uint64_t fault_table_calls() { return table().calls.load(); }
uint64_t fault_table_fired() { return table().fired.load(); }

const char *fault_action_name(FaultAction action) {
    switch (action) {
    case FaultAction::Crash: return "crash";
    case FaultAction::PowerCut: return "power cut";
    case FaultAction::Tear: return "tear";
    case FaultAction::Short: return "short write";
    case FaultAction::NoSync: return "no sync";
    case FaultAction::Fail: break;
    }
    return "fail";
}

}  // namespace xplat
