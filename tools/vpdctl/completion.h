// Bash completion of vpdctl, made from the tool's own command line
// definitions ('vpdctl bash-completion', run by the build), so that it
// offers exactly the commands and options that --help shows.
#pragma once

#include <CLI/CLI.hpp>

#include <ostream>
#include <string>
#include <vector>

namespace vpdctl {

// The text an option whose value is one of a set of words shows for its
// value in --help: "{word,word,...}".  The completion offers those words.
std::string choices_text(const std::vector<std::string> &words);

template <typename Map>
std::string choices_text(const Map &choices) {
    std::vector<std::string> words;
    for (const auto &choice : choices) words.push_back(choice.first);
    return choices_text(words);
}

// Writes the bash completion script of `app`: its commands and their
// commands, every option of each, the words of options with choices, and
// files or directories where an option or argument names one.
void write_bash_completion(const CLI::App &app, std::ostream &out);

}  // namespace vpdctl
