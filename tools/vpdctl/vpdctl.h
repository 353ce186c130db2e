// vpdctl: the operator's tool, a client of the library's C interface.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "xvpd_store.h"
#include "xvpd_struct.h"

namespace vpdctl {

// Exit codes.
enum Exit : int {
    kExitOk = 0,
    kExitNonFatal = 1,  // not found, no change
    kExitUsage = 2,
    kExitHard = 3,
    kExitLocked = 4,    // the store could not be locked
    kExitNoStore = 5,   // the directory or its ubnvpd.dat is missing
    kExitReadOnly = 6,  // the store is on a read-only file system
    kExitFileAccess = 7,  // permission denied on the store's directory or files
    kExitLockAccess = 8,  // permission denied on the lock
    kExitDiskFull = 9,  // no space left on the store's file system
};

// How results are printed.
enum class Format { Table, Json, Csv, Ndjson };

// A record's return code before the library has processed it.
inline constexpr int32_t kNotProcessed = INT32_MIN;

struct Options {
    std::string dir;
    bool json = false;            // --json, or --format json
    Format format = Format::Table;
    bool format_given = false;    // --format was on the command line
    bool quiet = false;           // print nothing but errors
    std::string columns;          // -o: the record columns to show
    bool no_headers = false;      // --no-headers: tables and CSV without their header line
    std::string field;            // --field: print only this value
    double timeout = -1;          // --timeout in seconds; below 0: the library's own wait
};

// A failure found before or after a call, with the exit code it ends in.
struct StoreError : std::runtime_error {
    StoreError(int code, const std::string &message) : std::runtime_error(message), exit_code(code) {}
    int exit_code;
};

// The meaning of a return code in words.
std::string return_code_meaning(int32_t code);
// The name of a command code, or "code N".
std::string command_name(int32_t code);

// Adds a command's own results to its entry in the report: JSON fields in
// `entry`, lines for the table in `text`.
using Results = std::function<void(XVPD_STRUCT &r, nlohmann::json &entry, std::string &text)>;

// A chain of interface records that stays in place while the call runs,
// with the way each record's results are shown.
class Chain {
public:
    Chain() = default;
    Chain(const Chain &) = delete;
    Chain &operator=(const Chain &) = delete;
    ~Chain();
    XVPD_STRUCT &add(int32_t command, Results results = {});
    // A record the tool sends for its own use (the store before and after
    // a change): not printed, and its outcome does not set the exit code.
    XVPD_STRUCT &add_hidden(int32_t command);
    bool hidden(std::size_t i) const { return hidden_[i]; }
    // True when a record of the chain changes a file.
    bool changes_store() const;
    // True when record `i` changes a file.
    bool changes_file(std::size_t i) const;
    // True when a record after record `i` changes a file.
    bool changes_store_after(std::size_t i) const;
    // True when a record of the chain works on ubnvpd.dat.
    bool needs_vpd_file() const;
    XVPD_STRUCT *head();
    std::size_t size() const { return records_.size(); }
    XVPD_STRUCT &at(std::size_t i) { return *records_[i]; }
    const Results &results(std::size_t i) const { return results_[i]; }
    // The command a record was sent with (the rebuild commands change it).
    int32_t sent_command(std::size_t i) const { return commands_[i]; }
private:
    std::vector<XVPD_STRUCT *> records_;
    std::vector<int32_t> commands_;
    std::vector<Results> results_;
    std::vector<bool> hidden_;
};

// The safety rails of the destructive commands.
struct Guard {
    bool dry_run = false;        // --dry-run: tell what would change, touch nothing
    bool yes = false;            // --yes: no question asked
    bool confirm = false;        // the chain rewrites many records: ask on a terminal, else need --yes
    bool all_records = false;    // a delete: warn, and need --yes, when ubnvpd.dat would be left empty
    bool no_duplicates = false;  // a move without --force: refuse one that makes a duplicate location
    bool confirm_many = false;   // a move: confirm as `confirm` when it changes more than one record
    bool had_records = false;    // ubnvpd.dat held records before the call (set by run_chain)
    bool any() const { return dry_run || confirm || all_records || no_duplicates || confirm_many; }
};

// The stored locations that show lines share (cmd_show.cpp).
struct ShownLocations;
// The console lock held from the re-check of what was shown to the call
// that changes it (store_io.h).
struct HeldStore;

// A location given to an alter, to be refused when it differs from a
// stored one only in letter case (location_case.cpp).
struct CaseCheck {
    std::string location;
    std::string file;  // the DEFAULT file, or "" for ubnvpd.dat
    std::string what;  // who gave it: "set", "line 3"
};

// What one run of the tool does: either a chain sent in one call, or an
// offline action on files.
class ScratchDir;

struct Context {
    Options options;
    Guard guard;
    Chain chain;
    std::function<int()> offline;  // set by offline commands; returns the exit code
    bool writes_data = false;      // standard output is the command's data (export): -q leaves it
    bool summary = false;          // end with a line of applied, failed, not processed
    std::shared_ptr<ShownLocations> shown_locations;  // the search the last show lines use
    std::shared_ptr<HeldStore> held;  // set by the guard: the chain is sent under this hold
    std::vector<CaseCheck> case_checks;  // the alters' locations, checked before the call
    std::shared_ptr<ScratchDir> as_of_store;  // list, show --as-of: the store as it stood then
};

// The stored locations of ubnvpd.dat (or of a DEFAULT file), from one
// search of every record: upper-case form to the location as stored.
std::multimap<std::string, std::string> stored_locations(const std::string &file, const Options &options);
// The stored location that `location` matches only ignoring case, or ""
// (also when it is stored exactly).
std::string case_twin(const std::multimap<std::string, std::string> &stored, const std::string &location);
// Throws StoreError (exit 2) for the first of ctx.case_checks that differs
// from a stored location only in letter case.
void refuse_case_twins(Context &ctx);

// The value a command's results give to "records" when the records are the
// search block hung on its interface record: they are streamed from there.
inline constexpr const char kStreamedRows[] = "@vpdctl:streamed-rows@";

// Sends the chain in one call, prints every record's outcome and the call's
// result, gives back the blocks hung on the chain; returns the exit code.
int run_chain(Context &ctx);
// Takes the tool's own hold of the lock (ctx.held) for a chain that
// changes the store, unless it is held already; false, nothing sent, when
// the lock could not be had.  The chain is then sent under that hold.
bool hold_for_change(Context &ctx);
// The outcome of a chain that could not have the lock, told as a call of
// xvpd_mgr that could not have it tells it (exit 4); returns the exit code.
int report_lock_not_had(Context &ctx);

// Blocks SIGINT, SIGTERM and SIGHUP and starts the thread that takes them:
// before a call (or the tool's own hold of the lock) has begun they end the
// tool at once; after, they wait until act_on_deferred_signals.  Called
// first thing, before any other thread starts.
void start_signal_watch();
// A scratch directory that is removed when a signal ends the tool
// (`keep` false: no longer to be removed).
void keep_scratch_dir(const std::string &dir, bool keep = true);
// Makes a directory "PURPOSE-XXXXXX" under TMPDIR (else /tmp), mode 0700,
// removed when a signal ends the tool; a failure names TMPDIR and the
// system's cause (StoreError, exit 3).
std::filesystem::path make_scratch_dir(const std::string &purpose);
// One call of the chain on the chosen store (or on `store`), as xvpd_mgr
// runs it; a wait for the lock longer than a second is told on standard
// error.
int32_t call_library(XVPD_STRUCT *head, const Options &options, XVPD_STORE *store = nullptr);
// The same wait cap, signals and lock watch around an operation of the
// store interface.  `changes` false: it only looks at the store, and a
// signal after it still ends the tool at once.
int32_t under_watch(const Options &options, const std::function<int32_t()> &take_lock, bool changes = true);
// Takes the tool's own hold of the lock (`take_lock`, 0 when had): while it
// waits, a signal ends the tool at once; from the moment it is had, a
// signal waits until the outcome is told.  The wait cap and the lock watch
// are those of a call.
int32_t take_hold(const Options &options, const std::function<int32_t()> &take_lock);
// Lets a signal that came once a call had begun act now (it ends the tool);
// called once the outcome is told.
void act_on_deferred_signals();

// The library found ubnvpd.dat empty and put the reserve copy in its place
// (return code 618): told on standard error with the records it holds, and
// `then`, what the command does next.
void tell_reserve_put_in_place(const std::string &then);

// Prints a JSON document; bytes that are not UTF-8 are replaced, never fatal.
void print_json(const nlohmann::json &doc);

// Text of a fixed-width field, cut at its first NUL.
std::string field_text(const char *field, std::size_t width);
template <std::size_t N>
std::string field_text(const char (&field)[N]) { return field_text(field, N); }
std::string hex_of(const void *bytes, std::size_t width);
// The bytes that hex_of wrote: two hexadecimal digits a byte, either case;
// nothing for any other text.
std::optional<std::string> bytes_of_hex(const std::string &hex);
// Sets a fixed-width field to a text, refusing one that does not fit.
void set_field(char *field, std::size_t width, const std::string &text, const char *what);
template <std::size_t N>
void set_field(char (&field)[N], const std::string &text, const char *what) {
    set_field(field, N, text, what);
}

// Chooses the store directory of the run: --dir, else XDFC_DIR.
// A command that changes the store needs one named (--dir or XDFC_DIR);
// others may work on a scratch copy of the sample store.
// What a command does with its store: display it (the sample's scratch copy
// will do), change it, or give a result the user keeps or decides on (a
// backup, an export, a check, a repair, a dry run): the last two need a store
// named by --dir or XDFC_DIR (else StoreError, exit 2).
enum class StoreUse { Display, Change, Keep };
void select_store(const Options &options, StoreUse use = StoreUse::Display);
// The store directory for offline commands: the same choice.
std::string store_dir(const Options &options, StoreUse use = StoreUse::Display);
// The store chosen (XDFC_DIR, else ".", when none was chosen yet).
const std::string &chosen_store();
// A handle of the library on the chosen store, for the tool's calls.
XVPD_STORE *library_store();
// True when the user named a store (--dir, or XDFC_DIR other than the
// sample's scratch copy).
bool store_named(const Options &options);
// Before a call: the directory and the files the chain needs are there and
// may be used; throws StoreError naming the cause and the way out.
void check_store(const Chain &chain);
// True when the library could open the store's files for writing, as every
// call opens them: false on a read-only file system, or when the user may
// not write one of them.
bool store_writable(const std::filesystem::path &dir);
// The error of a store directory that is missing or holds no ubnvpd.dat
// (exit 5), with the ways out; one wording for every command.
StoreError no_store(const std::filesystem::path &dir);
// Throws no_store(dir) when the directory `dir` is not there.
void require_store_dir(const std::filesystem::path &dir);
// The store directory is there and its ubnvpd.dat is not.
bool vpd_file_gone();
// A store whose records were all deleted: the directory `dir` holds its
// configuration but no ubnvpd.dat (the delete of the last record removes
// the file).  It is a store of 0 records, not a missing store.
bool store_without_records(const std::filesystem::path &dir);
// Why the lock could not be had, as the lock itself tells: permission
// denied on it (exit 8, with its key, owner and mode) or held (exit 4, with
// the holder's pid); nothing when it tells neither.
std::optional<StoreError> lock_failure_cause();
// After a failed call: tells the cause the system gives, when one can be
// named (true), and sets the exit code that cause ends in.
bool explain_failure(const Chain &chain, int &exit_code);
// The microcode log file of the store in `dir`: XLOG_FILE, else its own.
std::string store_log_path(const std::string &dir);

// Each command family adds its subcommands to an application.  `run`
// builds a sub-application per line with the chain families only.  A file
// registers its families with a static FamilyRegistrar; they are added in
// the order of their files' names and, in one file, of their lines, whatever
// the order in which the registrars were constructed.
using Family = void (*)(CLI::App &app, Context &ctx);
enum class FamilyKind { Chain, Offline };
struct FamilyRegistrar {
    // The file and line are the registrar's own, where it is constructed
    // (std::source_location is not yet in every compiler this builds with).
    FamilyRegistrar(Family family, FamilyKind kind, const char *file = __builtin_FILE(), int line = __builtin_LINE());
};
void add_families(CLI::App &app, Context &ctx, bool chain_only);

// What a delete that leaves ubnvpd.dat without records is told, after
// "this deletes every record of ubnvpd.dat: " or "every record of
// ubnvpd.dat was deleted: ".
inline constexpr const char kEmptiedWarning[] =
    "the store then has no VPD file (the file is gone): show, list and find find nothing (exit 1), export "
    "writes its configuration and profile, and rm, mv and stamp exit 5 until 'vpdctl set LOCATION ...' adds a first record or 'vpdctl restore' puts a "
    "backup in place";

// A chain of `set` records (searches of a location and plain alters) sent
// to a store whose ubnvpd.dat is gone: the first record is added by the
// tool (first_record.cpp).
bool adds_first_record(const Chain &chain);
int run_first_record(Context &ctx);

// The --dry-run and --yes options of the destructive commands.
void add_guard_options(CLI::App *cmd, Context &ctx);
// Before a command replaces what `preview` shows: with --yes, true; at a
// terminal the preview goes to standard error and the operator is asked
// (a "no": exit 1); otherwise --yes is needed (exit 2).  `what` says what
// the command does, `question` what is asked.
bool operator_consents(const Context &ctx, const std::string &what, const std::string &question,
                       const std::function<void(std::ostream &)> &preview, int &exit_code);
// Runs the chain on a copy of the store when a safety rail needs to know what
// it would change; false when the real call must not be made (exit_code says
// why: a dry run told, a refusal, a "no" on the terminal).
bool guard_allows(Context &ctx, int &exit_code);
// Prints the outcome of the call, gives the chain's blocks back, lets a
// deferred signal act; returns the exit code.  A dry run says so.
int report_call(Context &ctx, int32_t call_result, bool dry_run);

// Input checks, before any call; each throws CLI::ValidationError naming
// the option, the limit in bytes and why.
// A location key: not empty, no blank or control byte, fits its field
// (upper-cased when the library compares it so).
std::string location_key(const std::string &value, const char *option, bool upper);
// A key of a text field of `width` bytes (CCIN, part number, machine type):
// not empty, and a value as check_field_value takes it.
std::string text_key(const std::string &value, std::size_t width, const char *option);
// The one rule for a text value of a VPD record field, given to set (and
// run and import) or to find: no control byte, fits its field, and no
// blank at either end (the alter takes a leading blank as a missing value,
// and a trailing one is kept unseen); blanks inside are taken as they are,
// as the alter stores them and the search compares the whole field.
void check_field_value(const std::string &value, std::size_t width, const char *option);

// A time stamp as the library stamps records: YYYYMMDDhhmmss, a time that
// the calendar has (no 30 February).
void check_time_stamp(const std::string &value, const char *option);
// A part number given to an alter that is the deleted mark (any case): the
// record would read as deleted.
void refuse_deleted_mark(const std::string &value, const char *option);
// True when `command` changes a file (an alter, move, delete or rebuild).
bool command_changes(int32_t command);

// The names --field takes for the configuration and the profile.
bool is_config_field(const std::string &name);
bool is_profile_field(const std::string &name);

// The --default FILE option shared by the commands that have a DEFAULT form.
std::shared_ptr<std::string> add_default_option(CLI::App *cmd);
// Sets the DEFAULT file name of a record; true when one was given.
bool use_default(XVPD_STRUCT &r, const std::string &file);

}  // namespace vpdctl
