// Small text helpers the tool's commands share.
#pragma once

#include <string>
#include <vector>

namespace vpdctl {

// The text in upper or in lower case, byte by byte (ASCII letters only, as
// the library compares locations and keys).
std::string upper_case(std::string text);
std::string lower_case(std::string text);

// The words one after the other, `separator` between two.
std::string joined(const std::vector<std::string> &words, const std::string &separator);

// A CSV cell: the text as it is, or in double quotes, doubled inside, when
// it holds a comma, a double quote or a line break.
std::string csv_cell(const std::string &text);

}  // namespace vpdctl
