// The safety rails of the destructive commands.  What a chain would change
// is learnt from the library's trial of it (xvpd_store_run, XVPD_RUN_TRIAL):
// the chain runs, whole, on a scratch copy the library takes under the
// lock, and the library tells each change it made there; the store is not
// touched.  The trial serves what is shown (--dry-run, the question on a
// terminal) and the checks of a chain that holds more changes than one
// move.  Whether a
// delete that shows nothing would leave ubnvpd.dat without records, and how
// many records a move that shows nothing renames and whether it makes a
// duplicate location, are read from the store itself, under the hold of the
// lock that the change is then sent under: no copy is made for them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "env_swap.h"
#include "offline.h"
#include "record_output.h"
#include "store_io.h"
#include "text.h"

namespace fs = std::filesystem;

namespace vpdctl {
namespace {

std::vector<std::string> files_of(Chain &chain) {
    std::vector<std::string> data = data_file_names();
    std::set<std::string> names(data.begin(), data.end());
    for (std::size_t i = 0; i < chain.size(); ++i) {
        std::string dflt = field_text(chain.at(i).default_file_name);
        if (!dflt.empty()) names.insert(dflt);
    }
    return {names.begin(), names.end()};
}

// The records of a file at each upper-case location, counted as the check
// of a duplicate location counts them: records marked deleted, and those
// without a location, aside.  `dups` is how many locations are held twice
// or more.
struct LocationCount {
    std::map<std::string, int> seen;
    std::size_t dups = 0;
    void add(const XVPD_VPD_RECORD &record) {
        if (xvpd_store_record_deleted(&record) != 0) return;
        std::string loc = upper_case(field_text(record.fru_loc));
        if (!loc.empty() && ++seen[loc] == 2) ++dups;
    }
};

// The bytes of the files a chain may use, absent ones left out.
using Held = std::map<std::string, std::vector<uint8_t>>;

Held held_in(const fs::path &dir, const std::vector<std::string> &names) {
    Held held;
    for (const std::string &name : names) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (read_bytes(dir / name, bytes, error)) held[name] = std::move(bytes);
    }
    return held;
}

// The record at `at` of a file's bytes, as a string to compare whole.  Made
// from a pointer and a length: GCC 12 at -O3 warns falsely of an overflow
// when the string is made from the vector's iterators.
std::string record_bytes(const std::vector<uint8_t> &file, std::size_t at) {
    return std::string(reinterpret_cast<const char *>(file.data() + at), kVpdRecordBytes);
}

// What the copy tells after the chain ran on it.
struct Trial {
    bool vpd_file_emptied = false;   // ubnvpd.dat had records and has none
    bool duplicates_made = false;    // a location is held twice that was not
    std::size_t records_changed = 0; // records that differ at their place, over the files
    Held shown;                      // the files the trial started from
};

// One change the trial told: the file, and the locations (upper case) of the
// record before and after ("" for none).
struct TrialChange {
    std::string file;
    std::string before, after;
    uint32_t records = 1;  // a rebuild: the records it rewrote
};

std::string location_of(const void *record, uint32_t length) {
    if (record == nullptr || length < kVpdRecordBytes) return "";
    XVPD_VPD_RECORD r;
    std::memcpy(&r, record, sizeof r);
    if (xvpd_store_record_deleted(&r) != 0) return "";
    return upper_case(field_text(r.fru_loc));
}

int note_change(const XVPD_STORE_CHANGE *c, void *context) {
    auto *changes = static_cast<std::vector<TrialChange> *>(context);
    if (c->kind == XVPD_HISTORY_CONFIG || c->kind == XVPD_HISTORY_PROFILE) return 0;
    TrialChange t{c->file, location_of(c->before, c->before_length), location_of(c->after, c->after_length), 1};
    if (c->kind == XVPD_HISTORY_REBUILD) t = TrialChange{c->file, "", "", c->records_changed};
    else if (c->before == nullptr) t.before = "\x01";  // an add: no record before
    if (c->kind != XVPD_HISTORY_REBUILD && c->after == nullptr) t.after = "\x01";  // a removal
    changes->push_back(t);
    return 0;
}

// The records of the chain as they were before a call, put back after it.
class ChainState {
public:
    explicit ChainState(Chain &chain) : chain_(chain) {
        for (std::size_t i = 0; i < chain.size(); ++i) saved_.push_back(chain.at(i));
    }
    void restore() {
        for (std::size_t i = 0; i < chain_.size(); ++i) chain_.at(i) = saved_[i];
    }
private:
    Chain &chain_;
    std::vector<XVPD_STRUCT> saved_;
};

bool has_records(const Held &files, const std::string &name) {
    auto file = files.find(name);
    return file != files.end() && file->second.size() >= kVpdRecordBytes;
}

// Where the outcome of a trial goes: standard output for --dry-run, the
// terminal (standard error, as a table whatever the output form) before the
// question, nowhere when only the tool needs to know.
enum class Tell { Output, Terminal, Nothing };

// The outcome of a trial told on standard error when `tell`, leaving
// standard output to the one document or table of the change itself.
int report_on_terminal(Context &ctx, int32_t result, bool tell) {
    struct Restore {
        Context &ctx;
        Options options = ctx.options;
        RowForm rows = row_form();
        std::streambuf *out = std::cout.rdbuf(std::cerr.rdbuf());
        ~Restore() {
            std::cout.rdbuf(out);
            row_form() = rows;
            ctx.options = options;
        }
    } restore{ctx};
    ctx.options.quiet = !tell;
    ctx.options.json = false;
    ctx.options.format = Format::Table;
    row_form() = RowForm{};
    return report_call(ctx, result, true);
}

// What the changes make of the files the trial started from: records
// changed, ubnvpd.dat emptied, a location held twice that was not.
void judge_changes(const std::vector<TrialChange> &changes, Trial &trial) {
    constexpr const char *kNone = "\x01";
    std::map<std::string, LocationCount> before, after;
    std::map<std::string, long> records;
    for (const auto &[name, bytes] : trial.shown) {
        for (std::size_t at = 0; at + kVpdRecordBytes <= bytes.size(); at += kVpdRecordBytes) {
            XVPD_VPD_RECORD record;
            std::memcpy(&record, bytes.data() + at, sizeof record);
            before[name].add(record);
            ++records[name];
        }
        after[name] = before[name];
    }
    for (const TrialChange &c : changes) {
        trial.records_changed += c.records;
        LocationCount &count = after[c.file];
        if (c.before != kNone && !c.before.empty() && --count.seen[c.before] == 1) --count.dups;
        if (c.after != kNone && !c.after.empty() && ++count.seen[c.after] == 2) ++count.dups;
        if (c.before == kNone) ++records[c.file];
        if (c.after == kNone) --records[c.file];
    }
    for (const auto &[name, count] : after)
        if (count.dups > before[name].dups) trial.duplicates_made = true;
    const std::string vpd = file_name(XVPD_FILE_VPD);
    trial.vpd_file_emptied = has_records(trial.shown, vpd) && records[vpd] <= 0;
}

// A trial that could not run: its scratch copy could not be made.
[[noreturn]] void throw_trial_failure(const Store &store) {
    const char *tmpdir = std::getenv("TMPDIR");
    const bool set = tmpdir != nullptr && *tmpdir != '\0';
    const int err = xvpd_store_errno(store.get());
    throw StoreError(kExitHard, std::string("cannot make a scratch directory in ") + (set ? tmpdir : "/tmp") +
                                    " (TMPDIR" + (set ? "" : " unset") + "): " +
                                    (err != 0 ? std::string(std::strerror(err)) : library_message(store.get())) +
                                    "; set TMPDIR to a directory with room");
}

// Sends the chain to the library's trial on a scratch copy of the store;
// tells the outcome as `tell` says.  The files shown and the trial are of
// one moment: both under one hold of the lock.
Trial try_on_copy(Context &ctx, Tell tell, int &exit_code) {
    Store store(ctx.options, chosen_store());
    Trial trial;
    std::vector<std::string> names = files_of(ctx.chain);
    ChainState state(ctx.chain);
    std::vector<TrialChange> changes;
    int32_t result = 0;
    {
        StoreLock lock(store, false);
        trial.shown = held_in(store.dir(), names);
        // The trial's failures are logged in its scratch copy, and it
        // writes no trace.
        EnvSwap log("XLOG_FILE", nullptr);
        EnvSwap trace("XTR_FILE", nullptr);
        result = xvpd_store_run(store.get(), ctx.chain.head(), XVPD_RUN_TRIAL, note_change, &changes);
    }
    if (result == 8 && ctx.chain.at(0).return_code == kNotProcessed && *xvpd_store_message(store.get()) != '\0')
        throw_trial_failure(store);
    judge_changes(changes, trial);
    if (tell == Tell::Output) exit_code = report_call(ctx, result, true);
    else exit_code = report_on_terminal(ctx, result, tell == Tell::Terminal);
    state.restore();
    return trial;
}

// The locations of the records of one file that the other does not hold
// byte for byte, each once, in order.
std::vector<std::string> locations_only_in(const std::vector<uint8_t> &file, const std::vector<uint8_t> &other) {
    std::multiset<std::string> others;
    for (std::size_t at = 0; at + kVpdRecordBytes <= other.size(); at += kVpdRecordBytes)
        others.insert(record_bytes(other, at));
    std::set<std::string> seen;
    std::vector<std::string> locations;
    for (std::size_t at = 0; at + kVpdRecordBytes <= file.size(); at += kVpdRecordBytes) {
        std::string record = record_bytes(file, at);
        auto found = others.find(record);
        if (found != others.end()) {
            others.erase(found);
            continue;
        }
        std::string location = view_of_record(file.data() + at).location;
        if (seen.insert(location).second) locations.push_back(location.empty() ? "(no location)" : location);
    }
    return locations;
}

// How one file differs from what was shown, in words ("" when it does not).
std::string difference(const std::string &name, const Held &shown, const Held &now) {
    auto before = shown.find(name), after = now.find(name);
    bool was = before != shown.end(), is = after != now.end();
    if (!was && !is) return "";
    if (!was) return name + " appeared";
    if (!is) return name + " went";
    if (before->second == after->second) return "";
    if (name != file_name(XVPD_FILE_VPD)) return name + " was rewritten";
    std::string text = name + " held " + std::to_string(before->second.size() / kVpdRecordBytes) + " records, now " +
                       std::to_string(after->second.size() / kVpdRecordBytes);
    std::vector<std::string> gone = locations_only_in(before->second, after->second);
    std::vector<std::string> come = locations_only_in(after->second, before->second);
    if (!come.empty()) text += "; new or changed at " + joined(come, ", ");
    if (!gone.empty()) text += "; gone or changed at " + joined(gone, ", ");
    return text;
}

// Under the lock, the store's files compared with those the question showed
// the outcome of; false, with what differs told, when any changed.  When
// none did, the lock stays held (ctx.held) for the call that changes them.
bool unchanged_since_shown(Context &ctx, const Held &shown, int &exit_code) {
    fs::path store = chosen_store();
    std::vector<std::string> names = files_of(ctx.chain);
    auto held = std::make_shared<HeldStore>(ctx.options, store.string());
    Held now = held_in(store, names);
    std::string differs;
    for (const std::string &name : names) {
        std::string d = difference(name, shown, now);
        if (!d.empty()) differs += " " + d + ";";
    }
    if (differs.empty()) {
        ctx.held = std::move(held);
        return true;
    }
    std::cerr << "vpdctl: the store changed after what would change was shown; nothing was changed:" << differs
              << " run the command again\n";
    exit_code = kExitHard;
    return false;
}

// Whether one of the chain's deletes takes the record, as the library's
// delete matches it.
bool deleted_by_chain(Chain &chain, const XVPD_VPD_RECORD &record) {
    for (std::size_t i = 0; i < chain.size(); ++i)
        if (xvpd_store_delete_matches(&chain.at(i), &record) == 1) return true;
    return false;
}

struct Survivors {
    Chain *chain;
    bool any = false;  // a record no delete of the chain matches
    bool some = false; // a record at all
};

int count_survivor(uint32_t, const XVPD_VPD_RECORD *record, void *context) {
    auto *s = static_cast<Survivors *>(context);
    s->some = true;
    if (deleted_by_chain(*s->chain, *record)) return 0;
    s->any = true;
    return 1;  // one survivor is enough
}

// Under the hold the chain is then sent under (ctx.held), whether its
// deletes would leave ubnvpd.dat, which holds records now, without any.
// A file the reader cannot read whole is left to the call, which reports it.
bool empties_vpd_file(Context &ctx) {
    fs::path vpd = fs::path(chosen_store()) / file_name(XVPD_FILE_VPD);
    std::error_code ec;
    if (!fs::exists(vpd, ec)) return false;
    Survivors s{&ctx.chain};
    int32_t rc = xvpd_store_each_record(vpd.c_str(), count_survivor, &s, nullptr);
    if (rc != XVPD_STORE_OK && !s.any) return false;
    return s.some && !s.any;
}

void refuse_emptying(int &exit_code) {
    std::cerr << "vpdctl: this deletes every record of " << file_name(XVPD_FILE_VPD) << ": " << kEmptiedWarning
              << '\n';
    std::cerr << "vpdctl: nothing was deleted: give --yes to delete every record\n";
    exit_code = kExitUsage;
}

bool refuse_without_terminal(int &exit_code) {
    std::cerr << "vpdctl: this command changes many records and standard input is no terminal to ask "
                 "on: give --yes to do it (--dry-run shows what it would change)\n";
    exit_code = kExitUsage;
    return false;
}

bool operator_agrees(const std::string &question) {
    std::cerr << "vpdctl: " << question << " [y/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// The refusals of a move, wherever it was judged.  `what` tells whose
// records they are: the move's, or those of a chain it is one change of.
bool refuse_many_renamed(std::size_t renamed, int &exit_code, const char *what = "this move renames") {
    std::cerr << "vpdctl: " << what << " " << renamed << " records, and standard input is no "
                 "terminal to ask on: give --yes to do it (--dry-run shows what it would change)\n";
    exit_code = kExitUsage;
    return false;
}

bool refuse_duplicate(int &exit_code) {
    std::cerr << "vpdctl: the move would give a location that is stored already (a duplicate location); "
                 "nothing was moved: give --force to move anyway\n";
    exit_code = kExitUsage;
    return false;
}

// The one move of a chain that changes nothing else, or null.
const XVPD_STRUCT *lone_move(Chain &chain) {
    const XVPD_STRUCT *move = nullptr;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (!chain.changes_file(i)) continue;
        int32_t command = chain.sent_command(i);
        if (move != nullptr || (command != XVPD_MOVE && command != XVPD_MOVE_DEFAULT)) return nullptr;
        move = &chain.at(i);
    }
    return move;
}

// A move that would change more than one record is confirmed as rm --all
// is (g.confirm); one of a single record is not.  False, with the exit code
// set, when the move must not be made (a refusal before any question);
// true otherwise, exit_code left 0.
bool many_changed(Context &ctx, int &exit_code) {
    int told = kExitOk;
    Trial trial = try_on_copy(ctx, Tell::Nothing, told);
    if (trial.records_changed <= 1) return true;
    ctx.guard.confirm = true;
    if (::isatty(STDIN_FILENO) == 1) return true;
    const char *what =
        lone_move(ctx.chain) != nullptr ? "this move renames" : "this chain, a move among its changes, changes";
    return refuse_many_renamed(trial.records_changed, exit_code, what);
}

// The file a move works on (a DEFAULT file's name is checked as it is
// given: use_default).
std::string move_file(const XVPD_STRUCT &move) {
    return move.command == XVPD_MOVE ? file_name(XVPD_FILE_VPD) : field_text(move.default_file_name);
}

// What a move makes of its file, record by record, by the library's rule.
struct MoveOutcome {
    const XVPD_STRUCT *move = nullptr;
    bool duplicates_asked = false;  // the locations are counted only when asked
    uint32_t records = 0;
    std::size_t renamed = 0;
    LocationCount before, after;
    bool duplicates_made() const { return after.dups > before.dups; }
};

int count_renamed(uint32_t, const XVPD_VPD_RECORD *record, void *context) {
    auto *o = static_cast<MoveOutcome *>(context);
    XVPD_VPD_RECORD moved;
    ++o->records;
    if (xvpd_store_move_renames(o->move, record, &moved) == 1) ++o->renamed;
    if (!o->duplicates_asked) return 0;
    o->before.add(*record);
    o->after.add(moved);
    return 0;
}

// Under the hold the move is then sent under, what it would make of its
// file; nothing when the call would first mend or replace the file (an
// interrupted rebuild, a file of no whole record or with bytes after the
// last but an end mark) or refuse it (more records than a file may hold),
// which only a trial of the call tells.  An absent file renames nothing:
// the call tells it.
std::optional<MoveOutcome> judge_move(const XVPD_STRUCT &move, bool duplicates_asked) {
    const fs::path dir = chosen_store();
    const std::string name = move_file(move);
    std::error_code ec;
    if (fs::exists(dir / file_name(XVPD_FILE_INTENT), ec)) return std::nullopt;
    MoveOutcome o;
    o.move = &move;
    o.duplicates_asked = duplicates_asked;
    if (!fs::exists(dir / name, ec) && !ec) return o;
    XVPD_STORE_TAIL tail{};
    if (xvpd_store_each_record((dir / name).c_str(), count_renamed, &o, &tail) != XVPD_STORE_OK) return std::nullopt;
    bool end_mark_only = tail.length == 0 || (tail.length == 1 && tail.bytes[0] == XVPD_END_MARK);
    if (o.records == 0 || o.records > XVPD_MAX_RECORDS || !end_mark_only) return std::nullopt;
    return o;
}

enum class Judged { Allowed, Refused, NotJudged };

// A chain whose one change is a move, shown nowhere: its records renamed
// counted and a duplicate location it would make looked for in the store
// itself, under the hold it is then sent under (ctx.held).  NotJudged, the
// hold given back, when only a trial on a copy can tell (see judge_move) or
// when the move is to be asked for at the terminal.
Judged judge_lone_move(Context &ctx, int &exit_code) {
    Guard &g = ctx.guard;
    const XVPD_STRUCT *move = lone_move(ctx.chain);
    if (move == nullptr || g.confirm || g.all_records) return Judged::NotJudged;
    if (!hold_for_change(ctx)) {
        exit_code = report_lock_not_had(ctx);
        return Judged::Refused;
    }
    std::optional<MoveOutcome> o = judge_move(*move, g.no_duplicates);
    bool many = o && g.confirm_many && !g.yes && o->renamed > 1;
    if (!o || (many && ::isatty(STDIN_FILENO) == 1)) {
        ctx.held.reset();
        return Judged::NotJudged;
    }
    if (many || (g.no_duplicates && o->duplicates_made())) {
        ctx.held.reset();
        if (many) refuse_many_renamed(o->renamed, exit_code);
        else refuse_duplicate(exit_code);
        return Judged::Refused;
    }
    return Judged::Allowed;
}

}  // namespace

void add_guard_options(CLI::App *cmd, Context &ctx) {
    cmd->add_flag("--dry-run", ctx.guard.dry_run, "show what would change and change nothing");
    cmd->add_flag("--yes", ctx.guard.yes,
                  "do it without asking; a change that would ask (of many records, of the whole store, of the "
                  "last record) is refused without it when standard input is no terminal");
}

bool operator_consents(const Context &ctx, const std::string &what, const std::string &question,
                       const std::function<void(std::ostream &)> &preview, int &exit_code) {
    if (ctx.guard.yes) return true;
    if (::isatty(STDIN_FILENO) != 1) {
        std::cerr << "vpdctl: " << what << ", and standard input is no terminal to ask on: give --yes to do it "
                     "(--dry-run shows what it would change)\n";
        exit_code = kExitUsage;
        return false;
    }
    preview(std::cerr);
    if (!operator_agrees(question)) {
        std::cerr << "vpdctl: nothing was changed\n";
        exit_code = kExitNonFatal;
        return false;
    }
    return true;
}

bool guard_allows(Context &ctx, int &exit_code) {
    Guard &g = ctx.guard;
    if (g.dry_run) {
        try_on_copy(ctx, Tell::Output, exit_code);
        return false;
    }
    bool terminal = ::isatty(STDIN_FILENO) == 1;
    if ((g.confirm_many && !g.yes) || g.no_duplicates) {
        Judged judged = judge_lone_move(ctx, exit_code);
        if (judged != Judged::NotJudged) return judged == Judged::Allowed;
    }
    if (g.confirm_many && !g.yes && !many_changed(ctx, exit_code)) return exit_code == kExitOk;
    bool ask = g.confirm && !g.yes && terminal;
    bool refuse_unasked = g.confirm && !g.yes && !terminal;
    // Only a question, a refusal to empty the file without --yes and the
    // refusal of a duplicate location need to know what the chain would do.
    bool empties_unless_told = g.all_records && !g.yes;
    if (refuse_unasked && !empties_unless_told) return refuse_without_terminal(exit_code);
    if (!ask && !empties_unless_told && !g.no_duplicates) return true;
    if (!ask && !g.no_duplicates) {  // a delete shown nowhere: judged from the store, under the hold kept for it
        if (!hold_for_change(ctx)) {
            exit_code = report_lock_not_had(ctx);
            return false;
        }
        if (empties_vpd_file(ctx)) {
            ctx.held.reset();
            refuse_emptying(exit_code);
            return false;
        }
        if (!refuse_unasked) return true;
        ctx.held.reset();
        return refuse_without_terminal(exit_code);
    }
    Trial trial = try_on_copy(ctx, ask ? Tell::Terminal : Tell::Nothing, exit_code);
    if (trial.duplicates_made) return refuse_duplicate(exit_code);
    if (g.all_records && trial.vpd_file_emptied && !g.yes) {
        refuse_emptying(exit_code);
        return false;
    }
    if (refuse_unasked) return refuse_without_terminal(exit_code);
    if (ask && !operator_agrees("make these changes in " + std::string(chosen_store()) + "?")) {
        std::cerr << "vpdctl: nothing was changed\n";
        exit_code = kExitNonFatal;
        return false;
    }
    if (ask && !unchanged_since_shown(ctx, trial.shown, exit_code)) return false;
    return true;
}

}  // namespace vpdctl
