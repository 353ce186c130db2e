// vpdctl's chain commands, run as the built binary on a copy of the sample
// store: output in both forms and exit codes.
#include <nlohmann/json.hpp>

#include <fstream>

#include "vpdctl_fixture.h"

namespace {

using nlohmann::json;

class VpdctlChainTest : public VpdctlTest {
protected:
    // Returns a copy, so the result stays valid when j is a temporary, as in
    // record(vpdctl_json(...)). On a const json the [] operator does not check that a key exists,
    // so j must hold "records" with more than i entries.
    static json record(const json &j, size_t i = 0) { return j["records"][i]; }
};

TEST_F(VpdctlChainTest, ShowPrintsEachLocationInOneCall) {
    // Both locations go into one call. The found one gives 0 and the other 1, which makes the
    // call's result 2 and the exit code 1: a missing record is reported, yet the found one is
    // still printed.
    ToolRun run = vpdctl({"show", "U0.1-P1-C1", "NO-SUCH"});
    EXPECT_EQ(run.exit_code, 1) << "one location not found";
    EXPECT_NE(run.out.find("XVPD_REQUEST: 0 (success)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("U0.1-P1-C1  12R3456"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("XVPD_REQUEST: 1 (no record found)"), std::string::npos);
    EXPECT_NE(run.out.find("call result: 2"), std::string::npos);

    // The location is typed in lower case and still finds its record.
    json j = vpdctl_json({"show", "u0.1-p1-m1"});
    EXPECT_EQ(record(j)["return_code"], 0);
    EXPECT_EQ(record(j)["record"]["part_number"], "44V7890");
    // Two digits stand for one byte, so 26 zeros are 13 zero bytes.
    EXPECT_EQ(record(j)["record"]["field_39"], std::string(26, '0')) << "raw fields in hexadecimal";
    EXPECT_EQ(j["result"], 0);
}

// Arguments after "find" and the number of records they must match in the sample store, which
// holds four.
struct FindCase {
    std::vector<std::string> args;
    size_t count;
};

TEST_F(VpdctlChainTest, FindByEachKey) {
    // "12r3456" shows that case does not matter for a part number. "P1-C" matches in the middle of
    // locations such as "U0.1-P1-C1", and "*" matches all four records.
    const FindCase cases[] = {
        {{"--ccin", "28E5"}, 2},
        {{"--pn", "12r3456"}, 2},
        {{"--loc", "P1-C"}, 2},
        {{"--loc", "*"}, 4},
        {{"--mt", "9117"}, 4},
    };
    for (const FindCase &c : cases) {
        std::vector<std::string> args = {"find"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The same arguments run twice, once for each output form. A find changes nothing, so the
        // second run sees the same store.
        json j = vpdctl_json(args);
        EXPECT_EQ(record(j)["count"], c.count) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(record(j)["records"].size(), c.count);
        ToolRun text = vpdctl(args);
        EXPECT_EQ(text.exit_code, 0);
        EXPECT_NE(text.out.find("LOCATION"), std::string::npos) << text.out;
    }
    // The second argument is the exit code expected: a find without a match ends with 1, not with
    // an error code.
    json none = vpdctl_json({"find", "--ccin", "FFFF"}, 1);
    EXPECT_EQ(record(none)["return_code"], 1);
}

TEST_F(VpdctlChainTest, SetAddsThenAltersARecord) {
    // No record has this location yet, so the set adds one. The later sets on the same location
    // alter it.
    json added = vpdctl_json({"set", "U0.1-P1-C9", "--pn", "11X1111", "--ccin", "2222"});
    EXPECT_EQ(record(added)["return_code"], 0);
    json shown = vpdctl_json({"show", "U0.1-P1-C9"});
    EXPECT_EQ(record(shown)["record"]["part_number"], "11X1111");
    EXPECT_EQ(record(shown)["record"]["field_52"], "") << "fields not given stay empty";
    EXPECT_EQ(record(shown)["record"]["machine_type"], "9117") << "from the configuration";

    json altered = vpdctl_json({"set", "U0.1-P1-C9", "--field-52", "NOTE"});
    // The answer carries the record as it was before the change, here still with the part number
    // from the add.
    EXPECT_EQ(record(altered)["before"]["part_number"], "11X1111");
    shown = vpdctl_json({"show", "U0.1-P1-C9"});
    EXPECT_EQ(record(shown)["record"]["field_52"], "NOTE");
    EXPECT_EQ(record(shown)["record"]["part_number"], "11X1111");

    // The alter-null form clears a field given empty and keeps the others.
    vpdctl_json({"set", "U0.1-P1-C9", "--null", "--field-52", ""});
    shown = vpdctl_json({"show", "U0.1-P1-C9"});
    EXPECT_EQ(record(shown)["record"]["field_52"], "");
    EXPECT_EQ(record(shown)["record"]["ccin"], "2222");

    // A set without a field would change nothing: refused before the call.
    Bytes vpd = read_file("ubnvpd.dat");
    for (const char *form : {"--format=table", "--json"}) {
        // Both output forms must refuse alike: exit code 2, the reason on standard error, and
        // nothing on standard output, not even in JSON form.
        ToolRun nothing = vpdctl({form, "set", "U0.1-P1-C9"});
        EXPECT_EQ(nothing.exit_code, 2) << nothing.out << nothing.err;
        EXPECT_EQ(nothing.out, "");
        EXPECT_NE(nothing.err.find("gives no field, so it would change nothing"), std::string::npos) << nothing.err;
    }
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
}

TEST_F(VpdctlChainTest, SetOnADefaultFile) {
    // With --default the same words lead to another command and another file. The file did not
    // have to exist: it ends up with one record of 129 bytes.
    json j = vpdctl_json({"set", "P9", "--pn", "12R3456", "--default", "spare.dat"});
    EXPECT_EQ(record(j)["command"], "XVPD_ALTER_DEFAULT");
    EXPECT_EQ(read_file("spare.dat").size(), 129u);
    json found = vpdctl_json({"find", "--pn", "12R3456", "--default", "spare.dat"});
    EXPECT_EQ(record(found)["command"], "XVPD_SEARCH_PN_DEFAULT");
    EXPECT_EQ(record(found)["count"], 1);
}

TEST_F(VpdctlChainTest, MoveAndDelete) {
    // Both locations have 10 characters, as a move needs. The steps below rely on the record now
    // being at U0.1-P1-C7.
    json moved = vpdctl_json({"mv", "U0.1-P1-C2", "U0.1-P1-C7"});
    EXPECT_EQ(record(moved)["return_code"], 0);
    EXPECT_EQ(record(vpdctl_json({"show", "U0.1-P1-C7"}))["return_code"], 0);

    // Texts of different lengths: refused before the call, nothing moved.
    Bytes vpd = read_file("ubnvpd.dat");
    for (const char *form : {"--format=table", "--json"}) {
        // "U0.1-P1-C7" has 10 bytes and "X" has 1, so the lengths differ and the exit code is 2.
        ToolRun lengths = vpdctl({form, "mv", "U0.1-P1-C7", "X"});
        EXPECT_EQ(lengths.exit_code, 2) << lengths.out << lengths.err;
        EXPECT_EQ(lengths.out, "");
        EXPECT_NE(lengths.err.find("NEW: has 1 bytes and OLD 10: a move replaces text of the same length"),
                  std::string::npos) << lengths.err;
    }
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);

    // Deleting one location runs without --yes. The wider forms below, by CCIN and by part of a
    // location, are given it.
    EXPECT_EQ(record(vpdctl_json({"rm", "u0.1-p1-c7"}))["command"], "XVPD_DELETE");
    EXPECT_EQ(record(vpdctl_json({"rm", "--ccin", "31a2", "--yes"}))["command"], "XVPD_DELETE_CCIN");
    // Four records less the one at C7 and the one with CCIN 31A2 leave two, so 258 bytes. The next
    // delete matches both of them by "P1".
    EXPECT_EQ(read_file("ubnvpd.dat").size(), 2u * 129u);
    EXPECT_EQ(record(vpdctl_json({"rm", "--all", "P1", "--yes"}))["command"], "XVPD_DELETE_ALL");
    EXPECT_FALSE(exists("ubnvpd.dat")) << "a file left without records is deleted";
}

TEST_F(VpdctlChainTest, StampCommands) {
    const std::pair<const char *, const char *> cases[] = {
        {"", "XVPD_UPDATE_COMMON"}, {"--fix", "XVPD_FIX_COMMON"}, {"--cleanup", "XVPD_CLEANUP_VPD"}};
    for (auto [flag, name] : cases) {
        std::vector<std::string> args = {"stamp", "--yes"};
        // The plain form has an empty flag text, which must not be passed on, as it would reach
        // the tool as an argument of its own.
        if (*flag) args.push_back(flag);
        json j = vpdctl_json(args);
        EXPECT_EQ(record(j)["command"], name);
        EXPECT_EQ(record(j)["return_code"], 0);
        EXPECT_EQ(record(j)["records"], 4);
    }
    // Runs after the cleanup and still counts 4 records, so the cleanup dropped none: the sample
    // store has no record with a blank location.
    ToolRun text = vpdctl({"stamp", "--yes"});
    EXPECT_NE(text.out.find("XVPD_UPDATE_COMMON: 0 (success)\n  records: 4"), std::string::npos) << text.out;
}

TEST_F(VpdctlChainTest, ConfigShowAndSet) {
    json shown = vpdctl_json({"config"});
    EXPECT_EQ(record(shown)["config"]["machine_type"], "9117");
    // 34 digits for 17 raw bytes, printed in hexadecimal like the raw fields of a record.
    EXPECT_EQ(record(shown)["config"]["field_48"], std::string(34, '0'));
    json set = vpdctl_json({"config", "set", "--serial", "99ZZZZZ"});
    EXPECT_EQ(record(set)["before"]["serial_number"], "10ABCDE");
    EXPECT_EQ(record(vpdctl_json({"config"}))["config"]["serial_number"], "99ZZZZZ");
    EXPECT_EQ(record(vpdctl_json({"config"}))["config"]["model"], "570") << "other fields kept";

    // Gives each field the value it already holds, including the serial number set above. Nothing
    // would change, which the command reports as 20 and the tool as exit code 1. A value that
    // differed from the stored one would make this an ordinary change.
    ToolRun same = vpdctl({"config", "set", "--serial", "99ZZZZZ", "--version", "V01", "--mt", "9117",
                           "--model", "570", "--field-30", "SYSTEM-A", "--field-43", "0001",
                           "--field-48", std::string(34, '0'), "--field-65", ""});
    EXPECT_EQ(same.exit_code, 1) << same.out << same.err;
    EXPECT_NE(same.out.find("XVPD_CONFIG_ALTER: 20"), std::string::npos) << same.out;
    ToolRun text = vpdctl({"config"});
    EXPECT_NE(text.out.find("  serial_number  99ZZZZZ"), std::string::npos) << text.out;
}

TEST_F(VpdctlChainTest, ProfileShowAndSet) {
    EXPECT_EQ(record(vpdctl_json({"profile"}))["profile"]["field_36"], "Example Corp.");
    // Only one field is given, so the others must come through unchanged, which field_36 shows
    // below.
    vpdctl_json({"profile", "set", "--field-252", "Somewhere"});
    json shown = vpdctl_json({"profile"});
    EXPECT_EQ(record(shown)["profile"]["field_252"], "Somewhere");
    EXPECT_EQ(record(shown)["profile"]["field_36"], "Example Corp.");
    // The alter-null form clears only what is given empty.
    vpdctl_json({"profile", "set", "--null", "--field-36", ""});
    shown = vpdctl_json({"profile"});
    // field_36 was given empty and is cleared. field_252 and lines_72_1 were not given and keep
    // their texts, so --null does not clear what is left out.
    EXPECT_EQ(record(shown)["profile"]["field_36"], "");
    EXPECT_EQ(record(shown)["profile"]["field_252"], "Somewhere");
    EXPECT_EQ(record(shown)["profile"]["lines_72_1"], "1 Example Way");
    ToolRun text = vpdctl({"profile"});
    EXPECT_NE(text.out.find("  field_252    Somewhere"), std::string::npos) << text.out;
}

TEST_F(VpdctlChainTest, RunSendsTheFileAsOneChain) {
    // The stream is a temporary that ends with this statement, so the file is written out and
    // closed before the tool opens it.
    std::ofstream(path("cmds.txt")) << "# a chain\n"
                                       "show U0.1-P1-C1\n"
                                       "\n"
                                       "set U0.1-P1-C1 --field-65 'two words'\n"
                                       "find --ccin 28E5\n"
                                       "config\n";
    json j = vpdctl_json({"run", path("cmds.txt").string()});
    // Six lines make four records: the comment and the blank line are passed over and take no
    // place in the numbering.
    ASSERT_EQ(j["records"].size(), 4u);
    EXPECT_EQ(record(j, 0)["command"], "XVPD_REQUEST");
    EXPECT_EQ(record(j, 1)["command"], "XVPD_ALTER");
    // The find comes after the set and already sees its text. The quotes in the file kept the two
    // words together as one value.
    EXPECT_EQ(record(j, 2)["records"][0]["field_65"], "two words") << "the chain runs in order";
    EXPECT_EQ(record(j, 3)["command"], "XVPD_CONFIG_REQUEST");
    ToolRun text = vpdctl({"run", path("cmds.txt").string()});
    EXPECT_NE(text.out.find("XVPD_CONFIG_REQUEST: 0 (success)"), std::string::npos) << text.out;

    // A show without a location is a usage error inside a file just as on the command line.
    std::ofstream(path("bad.txt")) << "show\n";
    EXPECT_EQ(vpdctl({"run", path("bad.txt").string()}).exit_code, 2);
    std::ofstream(path("unknown.txt")) << "show U0.1-P1-C1\nbogus U0.1-P1-C1\n";
    ToolRun unknown = vpdctl({"run", path("unknown.txt").string()});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.err.find("line 2: bogus U0.1-P1-C1: unknown command 'bogus'; a line gives one of mv, rm, "),
              std::string::npos)
        << unknown.err;
    // Input that is no text of lines is refused at once, not read whole.
    std::ofstream(path("binary.txt")) << "show U0.1-P1-C1\nshow " << std::string(3, '\0') << '\n';
    // The word "show", a blank and 100000 letters make a line of 100005 bytes, above the limit of
    // 65536.
    std::ofstream(path("long.txt")) << "show " << std::string(100000, 'A') << '\n';
    // /dev/zero never ends and never gives a line break. It can only be refused by stopping at the
    // first NUL byte, so a tool that read the whole input first would hang here.
    const std::pair<std::string, std::string> refused[] = {
        {path("binary.txt").string(), "line 2: holds a NUL byte"},
        {path("long.txt").string(), "line 1: is longer than 65536 bytes"},
        {"/dev/zero", "line 1: holds a NUL byte"},
    };
    for (const auto &[file, told] : refused) {
        ToolRun run = vpdctl({"run", file});
        EXPECT_EQ(run.exit_code, 2) << file;
        EXPECT_NE(run.err.find(told), std::string::npos) << run.err;
    }
}

// The table form of the commands that change the store: one line per record
// with its outcome in words, then the call's result.
TEST_F(VpdctlChainTest, ChangesInTableForm) {
    // expected is the start of the output, not the whole of it, so a case can stop before the
    // parts that vary.
    struct Case {
        std::vector<std::string> args;
        const char *expected;
        int exit_code = 0;
    };
    // The order matters, as the cases share one store: the record added at C9 is changed, moved to
    // C8 and then deleted there. Two cases show that a command can succeed with 0 and still give
    // exit code 1 because nothing was changed or matched.
    const Case cases[] = {
        {{"set", "U0.1-P1-C9", "--pn", "11X1111"}, "XVPD_ALTER: 0 (success)\n  added:\n"},
        {{"set", "U0.1-P1-C9", "--null", "--pn", ""}, "XVPD_ALTER_NULL: 0 (success)\n  changed:\n  before:\n"},
        {{"mv", "U0.1-P1-C9", "U0.1-P1-C8"},
         "XVPD_MOVE: 0 (success)\n  matched 1 record, moved 1\n  U0.1-P1-C9 -> U0.1-P1-C8\ncall result: 0\n"},
        {{"rm", "U0.1-P1-C8"}, "XVPD_DELETE: 0 (success)\n  matched 1 record, deleted 1\n"},
        {{"rm", "--ccin", "31A2", "--yes"}, "XVPD_DELETE_CCIN: 0 (success)\n  matched 1 record, deleted 1\n"},
        {{"rm", "--all", "NOWHERE", "--yes"},
         "XVPD_DELETE_ALL: 0 (success)\n  matched 0 records, deleted 0\ncall result: 0\n", 1},
        // field_65 is empty already: the alter changes nothing.
        {{"config", "set", "--null", "--field-65", ""}, "XVPD_CONFIG_ALTER_NULL: 0 (success)\n", 1},
        {{"profile", "set", "--field-598", "note"}, "XVPD_PROFILE_ALTER: 0 (success)\n"},
    };
    for (const auto &[args, expected, exit_code] : cases) {
        ToolRun run = vpdctl(args);
        EXPECT_EQ(run.exit_code, exit_code) << args[0] << run.out << run.err;
        // Searching backwards from position 0 can match only at the start, so 0 means that the
        // output begins with expected.
        EXPECT_EQ(run.out.rfind(expected, 0), 0u) << args[0] << ": " << run.out;
    }
}

struct ExitCase {
    std::vector<std::string> args;
    // Variables for the tool's own process. The tool runs as a separate binary, so its faults have
    // to come through XPLAT_FAULTS; setting them inside the test would not reach it.
    std::vector<std::string> env;
    int exit_code;
};

TEST_F(VpdctlChainTest, ExitCodes) {
    SKIP_WITHOUT_FAULT_INJECTION();
    // Wrong usage gives 2: a missing location, an unknown command, a location of 30 characters, or
    // two keys at once. A VPD file that cannot be opened gives 3 and a lock that cannot be taken
    // gives 4. The last case repeats the show without a fault, to prove that the faults caused the
    // codes.
    const ExitCase cases[] = {
        {{"show"}, {}, 2},
        {{"frobnicate"}, {}, 2},
        {{"show", std::string(30, 'L')}, {}, 2},
        {{"find", "--ccin", "1", "--pn", "2"}, {}, 2},
        {{"show", "U0.1-P1-C1"}, {"XPLAT_FAULTS=xdfc_search_file_open2@ubnvpd.dat:1"}, 3},
        {{"show", "U0.1-P1-C1"}, {"XPLAT_FAULTS=xsem_lockSemaphore:1"}, 4},
        {{"show", "U0.1-P1-C1"}, {}, 0},
    };
    for (const ExitCase &c : cases) {
        ToolRun run = vpdctl(c.args, c.env);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << run.out << run.err;
        // Codes from 2 up are errors and need a message on standard error. Code 1 means only that
        // nothing was found or changed.
        if (c.exit_code >= 2) {
            EXPECT_FALSE(run.err.empty()) << "errors go to standard error";
        }
    }
    // The record still appears in the JSON form when the lock fails, marked as not processed, so a
    // reader can tell this from a record that was tried and failed.
    ToolRun locked = vpdctl({"--json", "show", "X"}, {"XPLAT_FAULTS=xsem_lockSemaphore:1"});
    // With false as the last argument the parser does not throw on bad text but returns a
    // discarded value.
    json j = json::parse(locked.out, nullptr, false);
    EXPECT_EQ(record(j)["processed"], false);
    EXPECT_EQ(j["exit_code"], 4);
}

TEST_F(VpdctlChainTest, EveryCommandHasHelp) {
    // A command added to the tool has to be added to this list as well, or its help goes untested.
    for (const char *cmd : {"show", "find", "set", "mv", "rm", "stamp", "config", "profile", "run"}) {
        ToolRun run = vpdctl({cmd, "--help"});
        EXPECT_EQ(run.exit_code, 0) << cmd;
        // Help that was asked for is ordinary output: it goes to standard output with exit code 0,
        // unlike the usage errors.
        EXPECT_NE(run.out.find("Usage"), std::string::npos) << cmd << run.out;
    }
}

}  // namespace
