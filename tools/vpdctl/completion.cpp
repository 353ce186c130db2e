// The bash completion script, written from the CLI11 definitions of the
// commands and options: 'vpdctl bash-completion' (a command --help does not
// show) prints it, and the build installs what it prints.
#include "completion.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>

#include "record_fields.h"
#include "record_output.h"
#include "text.h"
#include "vpdctl.h"

namespace vpdctl {
namespace {

// What the value of an option, or an argument of a command, is.
struct ValueKind {
    enum Kind { Flag, Text, Words, File, Dir, Locations } kind = Flag;
    std::vector<std::string> words;  // for Words
};

// Choice words end up unescaped in single quotes in the script and are then split and expanded by
// compgen -W, so quotes, blanks and "$" must stay out. The unsigned char parameter keeps isalnum
// defined for bytes above 127.
bool is_plain_word(const std::string &word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
    });
}

// The words of an option text "{word,word,...}" (see choices_text).
std::vector<std::string> choice_words(const std::string &text) {
    std::vector<std::string> words;
    // "{}" has no word in it, so three characters are the least that can hold a choice.
    if (text.size() < 3 || text.front() != '{' || text.back() != '}') return words;
    std::string inner = text.substr(1, text.size() - 2);
    std::size_t at = 0;
    // "{csv,json}" leaves "csv,json": the first turn takes 0 to 3, the second 4 to 8, and at = 9
    // ends the loop. The "<=" gives a trailing comma its empty last word, which then fails the
    // test below.
    while (at <= inner.size()) {
        std::size_t comma = std::min(inner.find(',', at), inner.size());
        std::string word = inner.substr(at, comma - at);
        // One unfit word drops the whole list, and kind_of goes on to the label and the
        // description.
        if (!is_plain_word(word)) return {};
        words.push_back(word);
        at = comma + 1;
    }
    return words;
}

// A value names a file or a directory when its label says so (an
// argument's name: FILE; DIR, DEST, SRC), or for an option, when its
// description speaks of a directory or a file.
// The names -o and --field take: the record columns, and for --field the
// fields of the configuration and the profile too.
std::vector<std::string> field_words(bool with_config_and_profile) {
    std::vector<std::string> words(column_names().begin(), column_names().end());
    if (!with_config_and_profile) return words;
    for (const RecordFields *fields : {&config_record_fields(), &profile_record_fields()})
        for (const RecordField &f : *fields)
            if (std::find(words.begin(), words.end(), f.name) == words.end()) words.push_back(f.name);
    return words;
}

ValueKind kind_of(const CLI::Option &option) {
    ValueKind value;
    if (option.get_items_expected_max() == 0) return value;  // a flag
    if (option.check_lname("columns") || option.check_lname("field")) {
        value.kind = ValueKind::Words;
        value.words = field_words(option.check_lname("field"));
        return value;
    }
    value.words = choice_words(option.get_option_text());
    if (!value.words.empty()) {
        value.kind = ValueKind::Words;
        return value;
    }
    const std::string label = option.get_positional() ? option.get_name() : "";
    const std::string about = lower_case(option.get_description());
    if (label == "FILE") {
        value.kind = ValueKind::File;
    } else if (label == "LOCATION") {
        value.kind = ValueKind::Locations;
    } else if (label == "DIR" || label == "DEST" || label == "SRC") {
        value.kind = ValueKind::Dir;
    } else if (!label.empty()) {
        value.kind = ValueKind::Text;
    } else if (about.find("directory") != std::string::npos) {
        value.kind = ValueKind::Dir;
    } else if (about.find("file") != std::string::npos) {
        value.kind = ValueKind::File;
    } else {
        value.kind = ValueKind::Text;
    }
    return value;
}

std::string shell_kind(const ValueKind &value) {
    switch (value.kind) {
    case ValueKind::Flag: return "flag";
    case ValueKind::Text: return "text";
    case ValueKind::File: return "file";
    case ValueKind::Dir: return "dir";
    case ValueKind::Locations: return "locations";
    case ValueKind::Words: break;
    }
    std::string text = "words";
    for (const std::string &word : value.words) text += " " + word;
    return text;
}

// An empty group is how CLI11 hides a command or option from --help; the script leaves out the
// same ones.
bool shown(const CLI::App &app) { return !app.get_group().empty(); }
bool shown(const CLI::Option &option) { return !option.get_group().empty(); }

// CLI11 keeps names without their dashes; they are put back because the script compares them with
// the words as typed.
std::vector<std::string> names_of(const CLI::Option &option) {
    std::vector<std::string> names;
    for (const std::string &s : option.get_snames()) names.push_back("-" + s);
    for (const std::string &l : option.get_lnames()) names.push_back("--" + l);
    return names;
}

// What the script knows of one command (the path of command names from the
// tool down to it, "" for the tool itself).
struct CommandFacts {
    std::string path;
    std::vector<std::string> commands;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> values;  // option name, shell kind
    // Empty when the command takes no arguments; the driver then offers nothing.
    std::string arguments = "";                                // shell kind of its arguments
};

// Adds one entry for this command, then calls itself for each shown subcommand with a longer path.
// A hidden command is skipped together with all below it.
void collect(const CLI::App &app, const std::string &path, std::vector<CommandFacts> &all) {
    CommandFacts facts;
    facts.path = path;
    for (const CLI::Option *option : app.get_options({})) {
        if (!shown(*option)) continue;
        ValueKind kind = kind_of(*option);
        // True only for a pure argument; one that also has a dashed name is listed with the
        // options.
        if (option->get_positional() && !option->nonpositional()) {
            // A command has one kind for all its arguments. File and directory win over text and
            // words, whatever their order: a location followed by FILE gives "file", and so does
            // the reverse. Of several files and directories the last one counts.
            if (kind.kind == ValueKind::File || kind.kind == ValueKind::Dir || facts.arguments.empty())
                facts.arguments = shell_kind(kind);
            continue;
        }
        for (const std::string &name : names_of(*option)) {
            facts.options.push_back(name);
            // The script looks a value up by the name typed, so the short and the long name each
            // need an entry.
            facts.values.emplace_back(name, shell_kind(kind));
        }
    }
    // The empty filter asks for every defined subcommand; called without an argument, CLI11
    // returns only those parsed from the command line.
    std::vector<const CLI::App *> subs = app.get_subcommands({});
    for (const CLI::App *sub : subs) {
        if (shown(*sub)) facts.commands.push_back(sub->get_name());
    }
    all.push_back(facts);
    for (const CLI::App *sub : subs) {
        // Names are joined by one blank, as the driver joins them: "a", then "a b". The tool's own
        // empty path must add no leading blank, or the keys would not match.
        if (shown(*sub)) collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), all);
    }
}

// Writes a bash function that maps its first argument to REPLY, which spares the caller a
// subshell. Keys and values go between single quotes as they are, so neither may hold a single
// quote. An unknown key sets REPLY to empty, which the driver reads as "none".
void write_case(std::ostream &out, const char *function, const char *about,
                const std::vector<std::pair<std::string, std::string>> &entries) {
    out << "# " << about << "\n" << function << "() {\n    case $1 in\n";
    for (const auto &[key, value] : entries) out << "    '" << key << "') REPLY='" << value << "' ;;\n";
    out << "    *) REPLY='' ;;\n    esac\n}\n\n";
}

constexpr const char kDriver[] = R"SH(# The option's value kind, looked up from the command up to vpdctl itself
# (an option of vpdctl may follow a command).
_vpdctl_value_of() {
    local path=$1
    while :; do
        _vpdctl_value "$path|$2"
        [ -n "$REPLY" ] && return 0
        [ -z "$path" ] && return 1
        case $path in *" "*) path=${path% *} ;; *) path="" ;; esac
    done
}

_vpdctl_complete_as() {
    case $1 in
    words\ *) COMPREPLY=($(compgen -W "${1#words }" -- "$2")) ;;
    file) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$2")) ;;
    dir) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$2")) ;;
    locations) _vpdctl_locations "$2" ;;
    *) COMPREPLY=() ;;
    esac
}

# The locations of the store named on the line (--dir) or by XDFC_DIR, as the
# tool lists them; none without a store named, and none while the lock is
# held (no wait).
_vpdctl_locations() {
    local dir="" j
    for ((j = 1; j < COMP_CWORD; j++)); do
        case ${COMP_WORDS[j]} in
        --dir) [ "${COMP_WORDS[j+1]:-}" = "=" ] && dir=${COMP_WORDS[j+2]:-} || dir=${COMP_WORDS[j+1]:-} ;;
        esac
    done
    [ -z "$dir" ] && [ -z "${XDFC_DIR:-}" ] && return 0
    COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" ${dir:+--dir "$dir"} --timeout 0 --field location list \
        2>/dev/null)" -- "$1"))
}

_vpdctl() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev="" path="" word option="" all="" up i REPLY
    [ "$COMP_CWORD" -ge 1 ] && prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()
    # The command named so far: the words before this one, less the options
    # and their values ("--format csv", or "--format = csv" as bash splits
    # "--format=csv").
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ $word == -* ]]; then
            if _vpdctl_value_of "$path" "$word" && [ "$REPLY" != flag ]; then
                [ "${COMP_WORDS[i+1]:-}" = "=" ] && ((i++))
                ((i++))
            fi
            continue
        fi
        _vpdctl_commands "$path"
        [[ " $REPLY " == *" $word "* ]] && path=${path:+$path }$word
    done
    # The value of an option.
    if [ "$cur" = "=" ] && [[ $prev == -* ]]; then
        option=$prev cur=""
    elif [ "$prev" = "=" ] && [ "$COMP_CWORD" -ge 2 ]; then
        option=${COMP_WORDS[COMP_CWORD-2]}
    elif [[ $prev == -* ]]; then
        option=$prev
    fi
    if [ -n "$option" ] && _vpdctl_value_of "$path" "$option" && [ "$REPLY" != flag ]; then
        _vpdctl_complete_as "$REPLY" "$cur"
        return 0
    fi
    # Options: of the command and of the commands above it.
    if [[ $cur == -* ]]; then
        up=$path
        while :; do
            _vpdctl_options "$up"
            all+=" $REPLY"
            [ -z "$up" ] && break
            case $up in *" "*) up=${up% *} ;; *) up="" ;; esac
        done
        COMPREPLY=($(compgen -W "$all" -- "$cur"))
        return 0
    fi
    # A command, else the command's arguments.
    _vpdctl_commands "$path"
    if [ -n "$REPLY" ]; then
        COMPREPLY=($(compgen -W "$REPLY" -- "$cur"))
        return 0
    fi
    _vpdctl_arguments "$path"
    _vpdctl_complete_as "$REPLY" "$cur"
}

complete -F _vpdctl vpdctl
)SH";

}  // namespace

// A size of 1 means that only the brace is there, so the first word gets no comma. choice_words
// reads this form back; an empty list gives "{}", which it takes as no choices.
std::string choices_text(const std::vector<std::string> &words) {
    std::string text = "{";
    for (const std::string &word : words) text += (text.size() == 1 ? "" : ",") + word;
    return text + "}";
}

void write_bash_completion(const CLI::App &app, std::ostream &out) {
    std::vector<CommandFacts> all;
    collect(app, "", all);
    std::vector<std::pair<std::string, std::string>> commands, options, values, arguments;
    for (const CommandFacts &facts : all) {
        // A command without subcommands needs no entry: the empty REPLY of the fallback is what
        // sends the driver on to the arguments.
        if (!facts.commands.empty()) commands.emplace_back(facts.path, joined(facts.commands, " "));
        options.emplace_back(facts.path, joined(facts.options, " "));
        // The key has the form "path|option" that _vpdctl_value_of asks for; an option of the tool
        // itself begins with the bar, as in "|--format".
        for (const auto &[name, kind] : facts.values) values.emplace_back(facts.path + "|" + name, kind);
        if (!facts.arguments.empty()) arguments.emplace_back(facts.path, facts.arguments);
    }
    out << "# bash completion of vpdctl: its commands, their options, the words of\n"
           "# --format and files or directories where an argument names one.  Made\n"
           "# by 'vpdctl bash-completion' from the tool's own definitions.\n\n";
    write_case(out, "_vpdctl_commands", "The commands of a command (\"\": of vpdctl itself).", commands);
    write_case(out, "_vpdctl_options", "The options of a command, without those of the commands above it.",
               options);
    write_case(out, "_vpdctl_value",
               "The value of an option of a command: flag (none), text, file, dir, or words and the words.",
               values);
    write_case(out, "_vpdctl_arguments", "What the arguments of a command name: text, file or dir.", arguments);
    out << kDriver;
}

namespace {

// 'vpdctl bash-completion', a command --help does not show: prints the
// script for the whole tool.
void add_bash_completion(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand("bash-completion", "print the bash completion script of vpdctl");
    // Hides the command from --help and, through shown(), from the script it prints.
    cmd->group("");
    cmd->callback([&ctx, &app] {
        // The callback only stores the job. The commands are read from `app` when the job runs, so
        // `app` must still exist then.
        ctx.offline = [&app] {
            write_bash_completion(app, std::cout);
            return static_cast<int>(kExitOk);
        };
    });
}

FamilyRegistrar bash_completion_registrar{add_bash_completion, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
