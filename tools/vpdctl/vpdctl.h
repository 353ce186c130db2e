// vpdctl: the operator's tool, a client of the library's C interface.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "xvpd_struct.h"

namespace vpdctl {

// Exit codes.
enum Exit : int {
    kExitOk = 0,
    kExitNonFatal = 1,   // not found, no change
    kExitUsage = 2,
    kExitHard = 3,
    kExitLocked = 4,     // the store could not be locked
};

struct Options {
    std::string dir;
    bool json = false;
};

// The meaning of a return code in words.
std::string return_code_meaning(int32_t code);
// The name of a command code, or "code N".
std::string command_name(int32_t code);

// A chain of interface records that stays in place while the call runs.
class Chain {
public:
    XVPD_STRUCT &add(int32_t command);
    XVPD_STRUCT *head();
    std::size_t size() const { return records_.size(); }
    XVPD_STRUCT &at(std::size_t i) { return *records_[i]; }
    ~Chain();
    // Runs the chain through xvpd_mgr and gives back the blocks it hung on it.
    int32_t call();
private:
    std::vector<XVPD_STRUCT *> records_;
};

// Output of one call: each record's outcome, in text or JSON.
class Report {
public:
    explicit Report(const Options &options) : options_(options) {}
    // Prints the outcome of every record of the chain and the call's result;
    // `results` adds a command's own results to its entry.
    using Results = std::function<void(XVPD_STRUCT &, nlohmann::json &, std::string &)>;
    int finish(Chain &chain, int32_t call_result, const Results &results = {});
private:
    const Options &options_;
};

// Exit code for a call's result.
int exit_code_for(int32_t call_result, Chain &chain);

// Text of a fixed-width field, cut at its first NUL.
std::string field_text(const char *field, std::size_t width);
template <std::size_t N>
std::string field_text(const char (&field)[N]) { return field_text(field, N); }
std::string hex_of(const void *bytes, std::size_t width);
// Sets a fixed-width field to a text, refusing one that does not fit.
void set_field(char *field, std::size_t width, const std::string &text, const char *what);
template <std::size_t N>
void set_field(char (&field)[N], const std::string &text, const char *what) {
    set_field(field, N, text, what);
}

// Chooses the store directory and exports it as XDFC_DIR for the library.
void select_store(const Options &options);

// Each command family adds its subcommands to the application.
using Family = void (*)(CLI::App &app, Options &options, int &exit_code);
struct FamilyRegistrar {
    explicit FamilyRegistrar(Family family);
};
std::vector<Family> &families();

}  // namespace vpdctl
