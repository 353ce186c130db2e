// vpdctl: look at and change the VPD store through the library's C interface.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
#include <streambuf>

#include "completion.h"
#include "record_output.h"
#include "vpdctl.h"

#ifndef VPDCTL_VERSION
#define VPDCTL_VERSION "unknown"
#endif

namespace {

using namespace vpdctl;

constexpr const char kExitCodes[] =
    "Exit codes: 0 success, 1 a non-fatal outcome (not found, no change), 2 bad usage, 3 a hard "
    "failure, 4 the store could not be locked, 5 no store in the directory, 6 the store is read-only, "
    "7 permission denied on the store's files, 8 permission denied on the lock, 9 the disk is full.";

void add_global_options(CLI::App &app, Options &o) {
    app.add_option("--dir", o.dir,
                   "store directory (default: XDFC_DIR; commands that only display may use a scratch "
                   "copy of the sample store)")
        ->check(CLI::Validator(
            [](const std::string &text) {
                // An unset variable ("--dir $STORE") must not mean the sample store.
                return text.empty() ? std::string("is empty: name the store directory (an unset variable?)")
                                    : std::string();
            },
            ""));
    app.add_flag("--json", o.json, "print JSON (schema vpdctl/1) instead of a table");
    const std::map<std::string, Format> formats{
        {"table", Format::Table}, {"json", Format::Json}, {"csv", Format::Csv}, {"ndjson", Format::Ndjson}};
    app.add_option("--format", o.format, "output form: table, json, csv or ndjson")
        ->transform(CLI::CheckedTransformer(formats).description(""))
        ->option_text(choices_text(formats));
    app.add_option("-o,--columns", o.columns, "record columns to show, comma-separated (location,ccin,...)");
    app.add_option("--field", o.field, "print only this value of each record shown, one a line");
    app.add_flag("--no-headers", o.no_headers, "print the record tables and CSV without their header line");
    app.add_flag("-q,--quiet", o.quiet,
                 "print nothing but errors; the exit code tells the outcome (export still writes its data)");
    app.add_option("--timeout", o.timeout,
                   "wait at most SECONDS for the lock, 0 to 2147, fractions allowed (0: do not wait)")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](const std::string &text) {
                double seconds = -1;
                bool number = CLI::detail::lexical_cast(text, seconds);
                if (number && seconds >= 0 && seconds <= 2147) return std::string();
                return "takes SECONDS, a number from 0 to 2147 (fractions allowed); '" + text + "' is not one";
            },
            ""));
    app.set_version_flag("--version", std::string("vpdctl ") + VPDCTL_VERSION + " (ubnvpdm " + ubnvpdm_version() + ")");
}

// The commands whose output is rows of records, and so has the forms csv
// and ndjson and the record columns of --field.
bool shows_records(const std::string &command) {
    static const std::set<std::string> kRows = {"show", "find", "list", "dump", "run"};
    return kRows.count(command) != 0;
}

// Options that clash, or that the command has no use for, are refused.
void refuse_clashes(const Options &o, const CLI::App &app) {
    std::vector<CLI::App *> subs = app.get_subcommands();
    if (subs.empty()) return;
    const CLI::App *cmd = subs.front();
    std::string name = cmd->get_name();
    bool sub_of = !cmd->get_subcommands().empty();  // config set, profile set
    if (o.json && o.format != Format::Json && o.format_given)
        throw CLI::ValidationError("--json", "clashes with --format " + std::string(o.format == Format::Csv ? "csv" : o.format == Format::Ndjson ? "ndjson" : "table") +
                                             ": give one of them");
    static const std::set<std::string> kNoLines = {"check", "backup", "restore", "import", "repair", "reserve", "init",
                                                  "ship"};
    bool csv_clash = o.format == Format::Csv && !shows_records(name) && name != "export" && name != "history" &&
                     name != "fleet";
    bool ndjson_clash = o.format == Format::Ndjson && kNoLines.count(name) != 0;
    if (csv_clash || ndjson_clash)
        throw CLI::ValidationError("--format", std::string(o.format == Format::Csv ? "csv" : "ndjson") +
                                                   " is a form of records; '" + name +
                                                   "' has none (table or json)");
    // The record columns of -o are those of the commands that show VPD
    // records; export has its own forms, of which no table.
    static const std::set<std::string> kNoColumns = {"config", "profile", "export", "check", "repair", "reserve",
                                                     "backup", "restore", "import", "init", "log", "help"};
    if (!o.columns.empty() && kNoColumns.count(name) != 0)
        throw CLI::ValidationError("-o", "'" + name + "' shows no record columns (-o chooses the columns of show, "
                                         "find, list, dump, run, set, rm, mv and stamp)");
    if (o.no_headers && kNoColumns.count(name) != 0)
        throw CLI::ValidationError("--no-headers", "'" + name + "' prints no record table");
    if (name == "export" && o.format_given && o.format == Format::Table && !o.json)
        throw CLI::ValidationError("--format", "table is no form of 'export' (json, ndjson or csv)");
    if (o.field.empty()) return;
    bool known = (shows_records(name) && column_of(o.field) >= 0) ||
                 (name == "config" && !sub_of && is_config_field(o.field)) ||
                 (name == "profile" && !sub_of && is_profile_field(o.field)) ||
                 (name == "run" && (is_config_field(o.field) || is_profile_field(o.field)));
    if (!known)
        throw CLI::ValidationError("--field", "'" + o.field + "' is no field that '" + name +
                                                  (sub_of ? " " + cmd->get_subcommands().front()->get_name() : "") +
                                                  "' shows (a record column with show, find, list, dump, run; a "
                                                  "configuration field with config; a profile field with profile)");
}

void settle_form(Options &o) {
    if (o.json) o.format = Format::Json;
    o.json = o.format == Format::Json;
    row_form().format = o.format;
    row_form().columns = columns_of(o.columns);
    row_form().field_name = o.field;
    row_form().field = o.field.empty() ? -1 : column_of(o.field);
    row_form().no_headers = o.no_headers;
}

std::size_t distance(const std::string &a, const std::string &b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The first word that is neither an option, an option's value nor a command;
// `unknown_before` is set to an option before it that the tool does not
// take (--dri s: the option is what is wrong, not the command 's').
std::string unknown_command(const CLI::App &app, int argc, char **argv, std::string *unknown_before = nullptr) {
    static const std::set<std::string> kValued = {"--dir", "--format", "-o", "--columns", "--field", "--timeout"};
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (kValued.count(word) != 0) {
            ++i;
            continue;
        }
        std::string name = word.substr(0, word.find('='));
        if (unknown_before != nullptr && unknown_before->empty() && name.size() > 1 && name[0] == '-' &&
            name != "--" && app.get_option_no_throw(name) == nullptr)
            *unknown_before = name;
        if (word.empty() || word[0] == '-') continue;
        for (const CLI::App *sub : app.get_subcommands({}))
            if (sub->get_name() == word) return "";
        return word;
    }
    return "";
}

int report_unknown_command(const CLI::App &app, const std::string &word) {
    std::string nearest;
    std::size_t best = SIZE_MAX;
    for (const CLI::App *sub : app.get_subcommands({})) {
        std::size_t d = distance(word, sub->get_name());
        if (d < best) {
            best = d;
            nearest = sub->get_name();
        }
    }
    std::cerr << "vpdctl: unknown command '" << word << "'";
    if (best <= 2) std::cerr << " (did you mean '" << nearest << "'?)";
    std::cerr << "; 'vpdctl --help' lists the commands\n";
    return kExitUsage;
}

// The deepest command the line named: an unknown option is held against
// its options and those of the commands above it.
const CLI::App *named_command(const CLI::App &app) {
    for (const CLI::App *sub : app.get_subcommands()) return named_command(*sub);
    return &app;
}

// An option no command of the line takes, named with the nearest one the
// command does take.
int report_unknown_option(const CLI::App &app, const std::string &word) {
    const CLI::App *command = named_command(app);
    std::string nearest;
    std::size_t best = SIZE_MAX;
    for (const CLI::App *at = command; at != nullptr; at = at->get_parent()) {
        for (const CLI::Option *opt : at->get_options()) {
            for (const std::string &name : opt->get_lnames()) {
                std::size_t d = distance(word, "--" + name);
                if (d < best) best = d, nearest = "--" + name;
            }
        }
    }
    std::string path = command->get_name();
    for (const CLI::App *at = command->get_parent(); at != nullptr && at->get_parent() != nullptr; at = at->get_parent())
        path = at->get_name() + " " + path;
    std::cerr << "vpdctl: " << (command == &app ? "" : path + ": ") << "unknown option '" << word << "'";
    if (best <= 2) std::cerr << " (did you mean '" << nearest << "'?)";
    std::cerr << "; 'vpdctl " << (command == &app ? "" : path + " ") << "--help' lists its options\n";
    return kExitUsage;
}

// The first word of the line that looks like an option, that no command of
// the line takes and that the parser left over (`extras`: its message).
std::string unknown_option(const CLI::App &app, int argc, char **argv, const std::string &extras) {
    const CLI::App *command = named_command(app);
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word.size() < 2 || word[0] != '-' || word == "--") continue;
        std::string name = word.substr(0, word.find('='));
        bool known = false;
        for (const CLI::App *at = command; at != nullptr && !known; at = at->get_parent())
            known = at->get_option_no_throw(name) != nullptr;
        bool option_like = name[1] == '-' || std::isalpha(static_cast<unsigned char>(name[1]));
        if (!known && option_like && extras.find(word) != std::string::npos) return name;
    }
    return "";
}

// Standard output through write(2), so that a failed write keeps the
// system's own cause (errno) for the message.
class OutputBuffer : public std::streambuf {
public:
    OutputBuffer() { setp(buffer_, buffer_ + sizeof buffer_); }
    int error() const { return error_; }
protected:
    int overflow(int c) override {
        if (!drain()) return traits_type::eof();
        if (c != traits_type::eof()) {
            *pptr() = static_cast<char>(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }
private:
    bool drain() {
        const char *at = pbase();
        while (at < pptr() && error_ == 0) {
            ssize_t n = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(pptr() - at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno;
            else at += n;
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return error_ == 0;
    }
    char buffer_[64 * 1024];
    int error_ = 0;
};

OutputBuffer &output_buffer() {
    static OutputBuffer *buffer = new OutputBuffer;  // never freed: it outlives every write, at exit too
    return *buffer;
}

// A failed write of the output (a full disk) is a failure told with its
// cause; a closed pipe ends the tool quietly by SIGPIPE, as ls | head does.
int checked_output(int exit_code) {
    std::cout.flush();
    int err = output_buffer().error();
    if (err == 0 && std::cout.good()) return exit_code;
    if (err == EPIPE) {
        act_on_deferred_signals();
        ::signal(SIGPIPE, SIG_DFL);
        ::raise(SIGPIPE);
    }
    std::cerr << "vpdctl: writing the output failed: " << std::strerror(err != 0 ? err : EIO) << '\n';
    return kExitHard;
}

// Output that goes nowhere.
struct NullBuffer : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
};

// help [COMMAND...]: the commands and global options, or the options of a
// command ("help config set").
void add_help(CLI::App &app, Context &ctx) {
    auto *help = app.add_subcommand("help", "show the commands, or the options of COMMAND (help config set)");
    auto words = std::make_shared<std::vector<std::string>>();
    help->add_option("COMMAND", *words, "a command, and a command of it");
    help->callback([&app, &ctx, words] {
        const CLI::App *at = &app;
        std::string path;
        for (const std::string &word : *words) {
            const CLI::App *sub = nullptr;
            for (const CLI::App *s : at->get_subcommands({}))
                if (s->get_name() == word) sub = s;
            if (sub == nullptr || word == "help")
                throw StoreError(kExitUsage, "help: unknown command '" + path + word +
                                                 "'; 'vpdctl help' lists the commands");
            path += word + " ";
            at = sub;
        }
        std::string name = "vpdctl" + (path.empty() ? "" : " " + path.substr(0, path.size() - 1));
        ctx.offline = [at, name] {
            std::cout << at->get_formatter()->make_help(at, name, CLI::AppFormatMode::Normal);
            return int{kExitOk};
        };
    });
}

int run(CLI::App &app, Context &ctx, int argc, char **argv) {
    try {
        app.parse(argc, argv);
        ctx.options.format_given = app.count("--format") > 0;
        refuse_clashes(ctx.options, app);
        settle_form(ctx.options);
    } catch (const CLI::ParseError &e) {
        std::string option;
        if (std::string word = unknown_command(app, argc, argv, &option); !word.empty() && e.get_exit_code() != 0)
            return option.empty() ? report_unknown_command(app, word) : report_unknown_option(app, option);
        if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr)
            if (std::string word = unknown_option(app, argc, argv, e.what()); !word.empty())
                return report_unknown_option(app, word);
        int rc = app.exit(e);
        return rc == 0 ? checked_output(kExitOk) : kExitUsage;
    } catch (const StoreError &e) {
        std::cerr << "vpdctl: " << e.what() << '\n';
        return e.exit_code;
    } catch (const std::exception &e) {
        std::cerr << "vpdctl: " << e.what() << '\n';
        return kExitUsage;
    }
    // -q: nothing but errors, whatever the command.
    static NullBuffer *null = new NullBuffer;  // never freed: it outlives every write, at exit too
    if (ctx.options.quiet && ctx.offline && !ctx.writes_data) std::cout.rdbuf(null);
    try {
        int exit_code = checked_output(ctx.offline ? ctx.offline() : run_chain(ctx));
        act_on_deferred_signals();  // a signal taken during the command acts once its outcome is told
        return exit_code;
    } catch (const StoreError &e) {
        std::cerr << "vpdctl: " << e.what() << '\n';
        act_on_deferred_signals();
        return e.exit_code;
    } catch (const std::exception &e) {
        std::cerr << "vpdctl: " << e.what() << '\n';
        act_on_deferred_signals();
        return kExitHard;
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a failed write, seen once the command is done
    std::cout.rdbuf(&output_buffer());
    start_signal_watch();
    CLI::App app{std::string("vpdctl - the VPD manager's operator tool.\n") + kExitCodes};
    app.require_subcommand(1);
    app.fallthrough();  // global options also after the command
    Context ctx;
    add_global_options(app, ctx.options);
    add_families(app, ctx, false);
    add_help(app, ctx);
    if (argc == 1) {  // no command: the commands, as --help lists them
        app.name("vpdctl");
        std::cout << app.help();
        return checked_output(kExitUsage);
    }
    return run(app, ctx, argc, argv);
}
