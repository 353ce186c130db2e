/*
 * Changes letter case, joins words and quotes CSV cells, each returning a new string.
 */
#include "text.h"

#include <cctype>

namespace vpdctl {

std::string upper_case(std::string text) {
    // Bytes above 127 may be negative as char, which toupper does not accept.
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower_case(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string joined(const std::vector<std::string> &words, const std::string &separator) {
    std::string text;
    for (const std::string &word : words) text += (text.empty() ? "" : separator) + word;
    return text;
}

// For example, a"b becomes "a""b", while ab comes back unchanged.
std::string csv_cell(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace vpdctl
