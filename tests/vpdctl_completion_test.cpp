// The bash completion of vpdctl: the script the build installs is the one
// the tool prints, and sourced in bash it completes the commands --help
// lists, options of a command and of the tool, the words of --format, files
// and directories.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "vpdctl_fixture.h"

namespace {

using Words = std::set<std::string>;

// Reads in binary mode, so line ends and control bytes reach the comparison unaltered. A path that
// cannot be opened gives an empty string, not an error.
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command names in the "Subcommands:" part of a --help text.
Words commands_in_help(const std::string &help) {
    Words names;
    // find() gives npos when the heading is absent, and substr(npos) would throw; clamped to the
    // size of the text, it yields an empty string and so an empty set.
    std::istringstream lines(help.substr(std::min(help.find("Subcommands:"), help.size())));
    std::string line;
    // Drops the heading line itself.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // rfind with position 0 tests for the two-space indent at the start of the line alone.
        // Lines without it are skipped and do not end the list.
        if (line.rfind("  ", 0) != 0) continue;
        std::istringstream words(line);
        std::string name;
        if (words >> name) names.insert(name);
    }
    return names;
}

class VpdctlCompletionTest : public VpdctlTest {
protected:
    void SetUp() override {
        VpdctlTest::SetUp();
        ToolRun script = run_tool(VPDCTL_PATH, {"bash-completion"});
        ASSERT_EQ(script.exit_code, 0) << script.err;
        script_ = (dir() / "vpdctl.bash").string();
        // The temporary stream is closed at the end of the statement, so the script is whole on
        // disk before bash sources it.
        std::ofstream(script_) << script.out;
        // The directory and the file below share the prefix "sub": completing a file must offer
        // both, completing a directory just sub1.
        fs::create_directory(dir() / "sub1");
        std::ofstream(dir() / "sub2.txt") << "a file\n";
    }
    // COMPREPLY for the words of a command line, the cursor at the end of
    // the last one; bash splits "--format=c" into "--format", "=", "c".
    Words complete(const std::vector<std::string> &words) {
        // After the shift, "$@" holds just the words, and COMP_CWORD is the index of the last: for
        // {"vpdctl", "ba"}, $# is 2 and the index 1.
        std::string line = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _vpdctl; "
                           "printf '%s\\n' \"${COMPREPLY[@]}\"";
        // bash -c takes the first argument after the command line as $0; "completion" fills that
        // place, so that script_ arrives as $1.
        std::vector<std::string> args{"-c", line, "completion", script_};
        args.insert(args.end(), words.begin(), words.end());
        ToolRun run = run_tool("/bin/bash", args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The exit code is that of the last command, printf, so an error while sourcing or
        // completing may show on standard error alone.
        EXPECT_EQ(run.err, "");
        Words got;
        std::istringstream lines(run.out);
        // With an empty COMPREPLY, printf still prints one empty line; dropping empty lines turns
        // that into an empty set. The set also ignores order and duplicates.
        for (std::string w; std::getline(lines, w);)
            if (!w.empty()) got.insert(w);
        return got;
    }
    // A completed path keeps the directory part that was typed, so the expected words are built
    // with the same prefix as the input.
    std::string in_dir(const std::string &name) const { return (dir() / name).string(); }

    std::string script_;
};

TEST_F(VpdctlCompletionTest, TheBuildInstallsWhatTheToolPrints) {
    EXPECT_TRUE(file_text(VPDCTL_COMPLETION) == file_text(script_)) << VPDCTL_COMPLETION;
}

TEST_F(VpdctlCompletionTest, CommandsAreThoseThatHelpLists) {
    ToolRun help = run_tool(VPDCTL_PATH, {"--help"});
    Words listed = commands_in_help(help.out);
    // Without this guard, a help text with no "Subcommands:" heading would give an empty set,
    // which a completion that offers nothing would match.
    ASSERT_GT(listed.size(), 10u) << help.out;
    EXPECT_EQ(complete({"vpdctl", ""}), listed);
    EXPECT_EQ(complete({"vpdctl", "ba"}), Words{"backup"}) << "the script's own command is not offered";
    EXPECT_EQ(complete({"vpdctl", "config", ""}), Words{"set"});
    // The value of --dir must not be taken for the command, nor may --json hide that a command is
    // still to come.
    EXPECT_EQ(complete({"vpdctl", "--dir", dir().string(), "--json", "pro"}), Words{"profile"});
}

TEST_F(VpdctlCompletionTest, OptionsOfTheCommandAndOfTheTool) {
    // The command must be found first, past options and their values: in "--dir x find --p", x is
    // a value and find the command. "--f" after show then matches an option of the tool and one of
    // the command.
    const struct {
        std::vector<std::string> words;
        Words expected;
    } cases[] = {
        {{"vpdctl", "--fo"}, {"--format"}},
        {{"vpdctl", "show", "U0.1-P1", "--f"}, {"--format", "--field"}},
        {{"vpdctl", "--dir", "x", "find", "--p"}, {"--pn"}},
        {{"vpdctl", "config", "set", "--se"}, {"--serial"}},
        {{"vpdctl", "set", "U1", "--time"}, {"--time-stamp", "--timeout"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.words.back());
        EXPECT_EQ(complete(c.words), c.expected);
    }
    // Looked up one by one rather than compared as a set, so find may gain options without a
    // change here.
    Words find = complete({"vpdctl", "find", "--"});
    for (const char *option : {"--ccin", "--pn", "--loc", "--mt", "--default", "--format", "--dir", "--help"})
        EXPECT_EQ(find.count(option), 1u) << option;
    EXPECT_EQ(find.count("--serial"), 0u) << "an option of another command";
}

TEST_F(VpdctlCompletionTest, ValuesOfOptionsAndArguments) {
    const Words formats{"csv", "json", "ndjson", "table"};
    // A last word of "=" stands for the cursor right behind "--format=", and an "=" followed by
    // "n" for a value already begun. Free text such as the value of --ccin has nothing to offer,
    // hence the empty set.
    const struct {
        const char *what;
        std::vector<std::string> words;
        Words expected;
    } cases[] = {
        {"--format", {"vpdctl", "--format", ""}, formats},
        {"--format after a command", {"vpdctl", "show", "U0", "--format", "c"}, {"csv"}},
        {"--format=", {"vpdctl", "--format", "="}, formats},
        {"--format=n", {"vpdctl", "--format", "=", "n"}, {"ndjson"}},
        {"a text value", {"vpdctl", "find", "--ccin", ""}, {}},
        {"a file argument", {"vpdctl", "dump", in_dir("ubnvpd.")}, {in_dir("ubnvpd.dat")}},
        {"a file argument after options", {"vpdctl", "--format", "csv", "dump", in_dir("sub")},
         {in_dir("sub1"), in_dir("sub2.txt")}},
        {"a directory option", {"vpdctl", "--dir", in_dir("sub")}, {in_dir("sub1")}},
        {"a directory argument", {"vpdctl", "backup", in_dir("sub")}, {in_dir("sub1")}},
        {"after the value of an option", {"vpdctl", "--format", "=", "csv", "--dir", in_dir("sub")},
         {in_dir("sub1")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(complete(c.words), c.expected);
    }
}

// The values the tool itself knows: column and field names, and the
// locations of the store named on the line (listed by the tool), none
// without a store named.
TEST_F(VpdctlCompletionTest, ValuesOfColumnsFieldsAndLocations) {
    const struct {
        const char *what;
        std::vector<std::string> words;
        Words expected;
    } cases[] = {
        {"-o", {"vpdctl", "list", "-o", "seri"}, {"serial_number"}},
        {"--field of a record", {"vpdctl", "--field", "cc"}, {"ccin"}},
        {"--field of the profile", {"vpdctl", "--field", "lines_72"}, {"lines_72_1", "lines_72_2", "lines_72_3"}},
        {"locations of the store", {VPDCTL_PATH, "--dir", dir().string(), "show", "U0.1-P1-C"},
         {"U0.1-P1-C1", "U0.1-P1-C2"}},
        {"locations after the command", {VPDCTL_PATH, "set", "U0.1-P1-M", "--dir", dir().string(), "U0.1-P1-M"},
         {"U0.1-P1-M1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(complete(c.words), c.expected);
    }
    // No store named (XDFC_DIR unset): no location, no scratch copy made.
    std::string line = "unset XDFC_DIR; source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _vpdctl; "
                       "printf '%s\\n' \"${COMPREPLY[@]}\"";
    ToolRun none = run_tool("/bin/bash", {"-c", line, "completion", script_, VPDCTL_PATH, "show", "U0"});
    EXPECT_EQ(none.out, "\n");
}

// --help names the words of --format, not the parser's mapping.
TEST_F(VpdctlCompletionTest, HelpShowsTheWordsOfFormat) {
    ToolRun help = run_tool(VPDCTL_PATH, {"--help"});
    EXPECT_TRUE(help.out.find("--format {csv,json,ndjson,table}") != std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("ENUM"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("->"), std::string::npos) << help.out;
}

}  // namespace
