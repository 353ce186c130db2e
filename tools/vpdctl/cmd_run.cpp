// run FILE: a chain of commands from a file, one per line, sent as one call.
// Each line is a chain command as on the command line ("show P1-C1",
// "set P1-C1 --pn 12R3456"); blank lines and lines starting with '#' are
// skipped.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "offline.h"
#include "vpdctl.h"

namespace vpdctl {
namespace {

// Splits a line into words; double or single quotes group words.
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote != 0) {
            if (c == quote) quote = 0;
            else word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            in_word = true;
        } else if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote != 0) throw std::invalid_argument("unclosed quote in: " + line);
    if (in_word) words.push_back(word);
    return words;
}

void add_line(Context &ctx, const std::string &line, int number) {
    std::vector<std::string> words = words_of(line);
    if (words.empty() || words.front().front() == '#') return;
    CLI::App sub{"run line"};
    sub.require_subcommand(1);
    add_families(sub, ctx, true);
    std::string known;
    bool found = false;
    for (const CLI::App *command : sub.get_subcommands({})) {
        known += (known.empty() ? "" : ", ") + command->get_name();
        found = found || command->get_name() == words.front();
    }
    if (!found) {
        throw CLI::ValidationError("line " + std::to_string(number),
                                   line + ": unknown command '" + words.front() + "'; a line gives one of " + known);
    }
    std::reverse(words.begin(), words.end());
    std::size_t checks = ctx.case_checks.size();
    try {
        sub.parse(words);
        for (std::size_t i = checks; i < ctx.case_checks.size(); ++i)
            ctx.case_checks[i].what = "line " + std::to_string(number) + " (" + line + ")";
    } catch (const CLI::ParseError &e) {
        throw CLI::ValidationError("line " + std::to_string(number), line + ": " + e.what());
    }
}

// Every option of a command at its widest fits in a few KiB: a longer line,
// or one holding a NUL byte, is no line of commands, and is refused before
// it fills the memory (run /dev/zero).
constexpr std::size_t kMaxLineBytes = 64 * 1024;

bool read_line(std::streambuf &in, std::string &line, int number) {
    using traits = std::streambuf::traits_type;
    line.clear();
    for (int c; (c = in.sbumpc()) != traits::eof();) {
        if (c == '\n') return true;
        const std::string where = "line " + std::to_string(number);
        if (c == '\0') throw CLI::ValidationError(where, "holds a NUL byte: FILE is no text of commands");
        if (line.size() == kMaxLineBytes)
            throw CLI::ValidationError(where, "is longer than " + std::to_string(kMaxLineBytes) +
                                                  " bytes: FILE is no text of commands");
        line += static_cast<char>(c);
    }
    return !line.empty();
}

void add_lines(Context &ctx, std::istream &in) {
    std::string line;
    int number = 0;
    while (read_line(*in.rdbuf(), line, ++number)) add_line(ctx, line, number);
}

void add_run(CLI::App &app, Context &ctx) {
    auto *cmd = app.add_subcommand(
        "run", "send the commands of FILE (- for standard input), one per line, as one chain; ends with "
               "a line of how many records were applied, failed and not processed");
    auto file = std::make_shared<std::string>();
    cmd->add_option("FILE", *file, "file of commands, or - for standard input")->required();
    add_guard_options(cmd, ctx);
    cmd->callback([&ctx, file] {
        ctx.summary = true;
        if (*file == "-") {
            add_lines(ctx, std::cin);
        } else {
            require_readable(*file, "run", false);
            std::ifstream in(*file);
            if (!in) throw StoreError(kExitHard, "run: " + *file + ": " + std::strerror(errno));
            add_lines(ctx, in);
        }
        if (ctx.chain.size() == 0) throw CLI::ValidationError("FILE", "holds no command");
    });
}

FamilyRegistrar run_registrar{add_run, FamilyKind::Offline};

}  // namespace
}  // namespace vpdctl
