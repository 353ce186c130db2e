// vpdctl's input rules, run as the built binary: one rule for a value given
// to set, find, rm and run lines; the library's own file names refused as
// DEFAULT files; the help of --timeout in words.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>

#include "vpdctl_fixture.h"

namespace {

using nlohmann::json;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Adds a run-file helper to the shared fixture, so that the same words can be tried once as
// command-line arguments and once as a line of a run file. The tests then hold both ways to the
// same exit code, the same message and the same untouched store.
class VpdctlInputTest : public VpdctlTest {
protected:
    // A run file of `lines` in the test's directory.
    std::string run_file(const std::string &lines) {
        // The name is the same for every call, so a path returned earlier shows the lines of the
        // latest call. Run each file before making the next one, as the loops below do.
        fs::path file = dir() / "lines.txt";
        write_file("lines.txt", Bytes(lines.begin(), lines.end()));
        return file.string();
    }
};

// ---- one rule for a field's value on both sides ----------------------------

// Blanks inside a value are taken on both sides as the library takes them:
// set stores them, find compares the whole field.
TEST_F(VpdctlInputTest, InnerBlanksAreTakenBySetAndFoundByFind) {
    // The stored column is what the table must print. It differs from the value in the machine
    // type case alone: "9 1a" is given and "9 1A" comes back, so that field is put in capitals on
    // its way in while its inner blank stays.
    const struct {
        const char *set_option, *find_option, *value, *stored;
    } cases[] = {
        {"--pn", "--pn", "12R 3456", "12R 3456"},
        {"--ccin", "--ccin", "2 8E", "2 8E"},
        {"--mt", "--mt", "9 1a", "9 1A"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set_option);
        // The cases share one location and one store, but each sets a different field, so an
        // earlier case does not disturb a later one. The sample must not hold these values
        // already, or "changed" would not be true.
        json set = vpdctl_json({"set", "U0.1-P1-C1", c.set_option, c.value});
        ASSERT_EQ(set["records"][0]["changed"], true) << set.dump();
        // The search uses the value as typed, not as stored. For "9 1a" this shows that find
        // brings the value to the same form as set did, since a plain comparison with "9 1A" would
        // find nothing.
        json found = vpdctl_json({"find", c.find_option, c.value});
        ASSERT_EQ(found["records"][0]["count"], 1) << found.dump();
        EXPECT_EQ(found["records"][0]["records"][0]["location"], "U0.1-P1-C1");
        ToolRun text = vpdctl({"find", c.find_option, c.value});
        EXPECT_EQ(text.exit_code, 0) << text.err;
        EXPECT_TRUE(has(text.out, c.stored)) << text.out;
    }
}

// A blank at either end is refused on both sides, before any call, saying
// what the library would do with it.
TEST_F(VpdctlInputTest, ABlankAtEitherEndIsRefusedOnBothSides) {
    // The expected words differ with the place of the blank, because the effect in the library
    // differs: a leading blank makes the value count as missing, a trailing one becomes part of
    // what is stored and compared, and blanks alone leave the field unchanged. The case with
    // U0.1-P1-C9 names a location the sample does not hold, so adding a record follows the same
    // rule as altering one.
    const struct {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"set", "U0.1-P1-C1", "--pn", " 12R3456"}, "--pn: begins with a blank: the library takes such a value as missing"},
        {{"set", "U0.1-P1-C9", "--ccin", " 28E"}, "--ccin: begins with a blank"},
        {{"set", "U0.1-P1-C1", "--mt", "   "}, "a value of blanks only leaves the field as it is"},
        {{"set", "U0.1-P1-C1", "--serial", "10ABC "}, "--serial: ends with a blank: the library stores and compares it"},
        {{"set", "U0.1-P1-C1", "--field-52", "X "}, "--field-52: ends with a blank"},
        {{"find", "--pn", " 12R3456"}, "--pn: begins with a blank"},
        {{"find", "--ccin", "28E "}, "--ccin: ends with a blank"},
        {{"find", "--mt", " 911"}, "--mt: begins with a blank"},
        {{"rm", "--ccin", " 28E", "--yes"}, "--ccin: begins with a blank"},
    };
    // Taken once before all cases and compared once after them. A single refused command that
    // wrote anything would fail the last check, though that check does not say which case did it.
    Bytes vpd = read_file("ubnvpd.dat");
    for (const auto &c : cases) {
        for (const char *form : {"--json", "--format=table"}) {
            std::vector<std::string> args = c.args;
            // The output form is an option of the tool itself and goes before the command word.
            // Both forms must give exit code 2 and the message on standard error, so a script can
            // rely on either.
            args.insert(args.begin(), form);
            ToolRun run = vpdctl(args);
            EXPECT_EQ(run.exit_code, 2) << c.args[0] << " " << c.args.back() << run.out;
            EXPECT_TRUE(has(run.err, c.said)) << run.err;
        }
        std::string line;
        // Each word is put in single quotes so that its blanks survive when the run file's line is
        // split into words: " 12R3456" becomes ' 12R3456'. Without quotes the blank would be a
        // mere separator and the case would test nothing.
        for (const std::string &word : c.args) line += "'" + word + "' ";
        ToolRun in_run = vpdctl({"run", run_file(line + "\n")});
        EXPECT_EQ(in_run.exit_code, 2) << line << in_run.out;
        EXPECT_TRUE(has(in_run.err, c.said)) << in_run.err;
    }
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd) << "nothing was changed";
}

// ---- a location that differs from a stored one only in letter case --------

TEST_F(VpdctlInputTest, ALocationThatDiffersOnlyInCaseIsRefusedUnlessForced) {
    // A second VPD file with the same records, for the case with --default. Its message has to
    // name other.dat, which shows that the case check looks in the file the command would change
    // and not in ubnvpd.dat regardless.
    write_file("other.dat", read_file("ubnvpd.dat"));
    const struct {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"set", "u0.1-p1-c1", "--pn", "11R1111"}, "set: the location u0.1-p1-c1 differs only in letter case from the "
                                                   "stored location U0.1-P1-C1 of ubnvpd.dat: the library's alter matches "
                                                   "a location exactly and would add a second record beside it"},
        {{"set", "U0.1-p1-M1", "--ccin", "31A3", "--null"}, "stored location U0.1-P1-M1 of ubnvpd.dat"},
        {{"set", "u0.1-P1", "--pn", "X", "--default", "other.dat"}, "stored location U0.1-P1 of other.dat"},
        {{"run", "@lines"}, "line 2 (set u0.1-p1-c2 --pn 2): the location u0.1-p1-c2 differs only in letter case"},
        {{"run", "@added"}, "line 2 (set u0.1-p1-c9 --pn 2): the location u0.1-p1-c9 differs only in letter case from "
                            "the stored location U0.1-P1-C9"},
    };
    // The keys stand in the case table in place of a path, because the path is known only once the
    // test's directory exists. The loop swaps them for a real run file.
    const std::map<std::string, std::string> files = {
        {"@lines", "set U0.1-P1-C1 --pn 1\nset u0.1-p1-c2 --pn 2\n"},
        {"@added", "set U0.1-P1-C9 --pn 1\nset u0.1-p1-c9 --pn 2\n"},
    };
    Bytes vpd = read_file("ubnvpd.dat"), other = read_file("other.dat");
    for (const auto &c : cases) {
        for (const char *form : {"--json", "--format=table"}) {
            std::vector<std::string> args = c.args;
            if (args[0] == "run") args[1] = run_file(files.at(args[1]));
            args.insert(args.begin(), form);
            ToolRun run = vpdctl(args);
            EXPECT_EQ(run.exit_code, 2) << c.args[1] << run.out << run.err;
            EXPECT_TRUE(has(run.err, c.said)) << run.err;
            EXPECT_TRUE(has(run.err, "give the stored location, or --force to add it anyway")) << run.err;
            // Compared after each run and not just at the end, because the next case must start
            // from the same records; a location added by mistake would change what later cases
            // clash with.
            EXPECT_EQ(read_file("ubnvpd.dat"), vpd) << "nothing changed";
            EXPECT_EQ(read_file("other.dat"), other) << "nothing changed";
        }
    }
    // The stored location as it is, a new one, and --force are taken.
    EXPECT_EQ(vpdctl_json({"set", "U0.1-P1-C1", "--pn", "11R1111"})["records"][0]["changed"], true);
    // No stored location equals U0.1-P1-C7 even with letter case aside, so this is an ordinary add
    // and needs no --force.
    EXPECT_EQ(vpdctl_json({"set", "U0.1-P1-C7", "--pn", "11R1111"})["records"][0]["added"], true);
    json forced = vpdctl_json({"set", "u0.1-p1-c1", "--pn", "11R1111", "--force"});
    EXPECT_EQ(forced["records"][0]["added"], true) << forced.dump();
    // The first of the three commands alters its record in place and adds no bytes. The new
    // location and the forced one add a record each, hence growth by exactly two records.
    EXPECT_EQ(read_file("ubnvpd.dat").size(), vpd.size() + 2 * sizeof(XVPD_VPD_RECORD));
}

// One search of every record, whatever the store's size.
TEST_F(VpdctlInputTest, TheCaseCheckIsOneSearchOf65535Records) {
    // The locations run from U100000-P1 to U165534-P1, all different and of equal length. The
    // command below asks for u165534-p1, which matches the very last record with case aside, so
    // the check cannot succeed by looking at the first part of the file.
    Bytes big;
    big.reserve(65535 * sizeof(XVPD_VPD_RECORD));
    for (int i = 0; i < 65535; ++i) {
        Bytes one = vpd_record({"U" + std::to_string(100000 + i) + "-P1", "12R3456", "", "", "", "28E5",
                                "20261201093000", "9117", "570", "10ABCDE", ""});
        big.insert(big.end(), one.begin(), one.end());
    }
    write_file("ubnvpd.dat", big);
    // The reserve copy gets the same bytes, so that both VPD files of the store agree.
    write_file("ubnvpdf.dat", big);
    // Drops the traces written so far, so that the counts below belong to this one command.
    clear_traces();
    ToolRun run = vpdctl({"set", "u165534-p1", "--pn", "11R1111"});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_TRUE(has(run.err, "stored location U165534-P1 of ubnvpd.dat")) << run.err;
    std::vector<std::string> lines = traces();
    // std::count compares whole trace lines for equality. A check that asked the library once for
    // each record would leave thousands of such lines instead of one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "XVPD   F: Searching ubnvpd.dat via xvpd_search()"), 1)
        << "one search";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "XVPD   F: Found 1 interface structures"), 1) << "one call";
    // Printed for whoever reads the test's output; no limit is checked, so a rise in memory use
    // does not fail the test.
    std::cout << "[ peak RSS ] case check of set on 65535 records: " << run.max_rss_kb << " KiB\n";
    EXPECT_EQ(read_file("ubnvpd.dat"), big);
}

// ---- import checks each record as set would, before the lock -------------

TEST_F(VpdctlInputTest, ImportRefusesARecordThatSetWouldRefuse) {
    ToolRun exported = vpdctl({"--json", "export"});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    const json doc = json::parse(exported.out);
    // The flag at the end splits the cases in two. A bad location, a location given twice or a
    // wrong count is refused for any target. A fault inside another field is refused for an
    // existing store, but a new store takes it, because there the records are written byte for
    // byte as exported.
    const struct {
        const char *what;
        std::function<void(json &)> change;
        const char *said;
        bool new_store_too;  // also refused into a directory without a store
    } cases[] = {
        {"a blank in a location", [](json &d) { d["vpd"]["records"][1]["location"] = "U0.1 P1-C1"; },
         "record 1 (U0.1 P1-C1): its location holds a blank; the library cuts a location at its first blank", true},
        {"an empty location", [](json &d) { d["vpd"]["records"][2]["location"] = ""; },
         "record 2 (): its location is empty", true},
        {"a control byte in a location", [](json &d) { d["vpd"]["records"][0]["location"] = "U0.1\tP1"; },
         "record 0 (U0.1\\x09P1): its location holds a control byte", true},
        {"a control byte in a field", [](json &d) { d["vpd"]["records"][3]["part_number"] = "44V\u00017890"; },
         "record 3 (U0.1-P1-M1): its part_number holds a control byte", false},
        {"a field without its NUL", [](json &d) { d["vpd"]["records"][1]["serial_number"] = "1234567890123"; },
         "record 1 (U0.1-P1-C1): its serial_number fills its 13 bytes without the closing NUL (at most 12 bytes)",
         false},
        {"a blank at the start of a field", [](json &d) { d["vpd"]["records"][2]["ccin"] = " 28E"; },
         "record 2 (U0.1-P1-C2): its ccin: begins with a blank: the library takes such a value as missing", false},
        {"a blank at the end of a field", [](json &d) { d["vpd"]["records"][0]["part_number"] = "09P5678 "; },
         "record 0 (U0.1-P1): its part_number: ends with a blank", false},
        {"a location given twice", [](json &d) {
             d["vpd"]["records"].push_back(d["vpd"]["records"][1]);
             // The count goes from 4 to 5 together with the added record. Left at 4, the import
             // would also disagree with its own count, and the case could stop at that message
             // instead of the one about the location.
             d["vpd"]["count"] = 5;
         },
         "record 4 (U0.1-P1-C1): its location is given already by record 1 (U0.1-P1-C1), letter case aside", true},
        {"a location given twice, case aside", [](json &d) {
             d["vpd"]["records"].push_back(d["vpd"]["records"][2]);
             // Index 4 is the copy just appended. Writing it in small letters shows that locations
             // within one import are compared with letter case aside, as set compares them with
             // stored ones.
             d["vpd"]["records"][4]["location"] = "u0.1-p1-c2";
             d["vpd"]["count"] = 5;
         },
         "record 4 (u0.1-p1-c2): its location is given already by record 2 (U0.1-P1-C2), letter case aside", true},
        {"a wrong count", [](json &d) { d["vpd"]["count"] = 9; },
         "vpd.count says 9 records and the export gives 4; nothing was imported", true},
    };
    // The new store and the import file lie beside the test's directory and not in it, so the
    // snapshot taken next holds just the files of the existing store.
    fs::path fresh = dir().parent_path() / (dir().filename().string() + "-new");
    std::map<std::string, Bytes> files;
    for (const auto &entry : fs::directory_iterator(dir())) files[entry.path().filename()] = read_file(entry.path().filename());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case changes its own copy of the export, so every import has exactly one fault and
        // the expected message cannot come from an earlier case.
        json d = doc;
        c.change(d);
        std::string name = (dir().parent_path() / (dir().filename().string() + "-import.json")).string();
        // The stream is a temporary and closes at the end of this statement, so the whole document
        // is on disk before the tool reads it.
        std::ofstream(name) << d.dump();
        for (const char *form : {"--json", "--format=table"}) {
            clear_traces();
            ToolRun run = vpdctl({form, "import", name, "--yes"});
            EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
            EXPECT_TRUE(has(run.err, c.said)) << run.err;
            EXPECT_TRUE(has(run.err, "nothing was imported")) << run.err;
            for (const auto &[file, bytes] : files) EXPECT_EQ(read_file(file), bytes) << file;
            // Calls the tool directly in order to name another store directory. There is no --yes
            // here, and the accepted cases must still end with 0: nothing exists that would be
            // replaced.
            ToolRun into_new = run_tool(VPDCTL_PATH, {"--dir", fresh.string(), form, "import", name});
            if (c.new_store_too) {
                EXPECT_EQ(into_new.exit_code, 2) << into_new.err;
                EXPECT_TRUE(has(into_new.err, c.said)) << into_new.err;
                EXPECT_FALSE(fs::exists(fresh / "ubnvpd.dat"));
            } else {
                EXPECT_EQ(into_new.exit_code, 0) << "a new store takes the export byte for byte: " << into_new.err;
            }
            // An accepted import leaves a store behind, and the second output form must again find
            // none. The error code keeps a directory that was never made from ending the test with
            // an exception.
            std::error_code ec;
            fs::remove_all(fresh, ec);
        }
        // The file is outside the test's directory, so the test removes it itself.
        fs::remove(name);
    }
    EXPECT_TRUE(std::none_of(files.begin(), files.end(), [&](const auto &f) { return f.first == "ubnvpdj.dat"; }));
}

// ---- values the library would take for something else ----------------------

// Each is refused before any call or file: a location cut at its blank or
// empty for init, the deleted mark as a part number, a day the calendar
// lacks, the reserve copy as a DEFAULT file to change.
TEST_F(VpdctlInputTest, ValuesTheLibraryWouldMisreadAreRefusedBeforeAnyCall) {
    fs::path fresh = dir() / "new";
    const struct {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"init", fresh.string(), "--location", "U0.1 P1"}, "--location: holds a blank"},
        {{"init", fresh.string(), "--location", ""}, "--location: is empty"},
        {{"init", fresh.string(), "--location", "U0.1-P1", "--pn", "Deleted"}, "--pn: is DELETED"},
        {{"set", "U0.1-P1-C9", "--pn", "deleted"}, "--pn: is DELETED, the mark of a deleted record"},
        {{"set", "U0.1-P1-C1", "--null", "--pn", "DELETED"}, "--pn: is DELETED"},
        {{"set", "U0.1-P1-C9", "--pn", "1", "--time-stamp", "20260230120000"}, "'20260230120000' is not one"},
        {{"set", "U0.1-P1-C9", "--pn", "1", "--time-stamp", "20250229000000"}, "'20250229000000' is not one"},
        {{"set", "U0.1-P1-C9", "--pn", "1", "--time-stamp", "20260431000000"}, "'20260431000000' is not one"},
        {{"set", "U0.1-P1-C9", "--pn", "1", "--default", "ubnvpdf.dat"}, "--default: names the reserve copy"},
        {{"rm", "U0.1-P1-C1", "--default", "ubnvpdf.dat"}, "--default: names the reserve copy"},
        {{"run", "-"}, "--pn: is DELETED"},
    };
    std::map<std::string, Bytes> files;
    for (const auto &entry : fs::directory_iterator(dir())) files[entry.path().filename()] = read_file(entry.path().filename());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 1]);
        clear_traces();
        ToolRun run = vpdctl(c.args, {}, "set U0.1-P1-C9 --pn DELETED\n");
        EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
        EXPECT_TRUE(has(run.err, c.said)) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(fs::exists(fresh)) << "init made files";
        EXPECT_TRUE(traces().empty()) << "a call was made";
        for (const auto &[file, bytes] : files) EXPECT_EQ(read_file(file), bytes) << file;
    }
    // A leap day is a day; the reserve copy may still be read as a DEFAULT file.
    EXPECT_EQ(vpdctl({"set", "U0.1-P1-C9", "--pn", "1", "--time-stamp", "20240229235959"}).exit_code, 0);
    EXPECT_EQ(vpdctl({"find", "--pn", "12R3456", "--default", "ubnvpdf.dat"}).exit_code, 0);
}

// import merges a record only by the rules of set: its time stamp too.
TEST_F(VpdctlInputTest, ImportRefusesATimeStampThatSetRefuses) {
    json doc = json::parse(vpdctl({"--json", "export"}).out);
    doc["vpd"]["records"][2]["time_stamp"] = "20260230120000";
    std::string name = (dir() / "import.json").string();
    std::ofstream(name) << doc.dump();
    Bytes before = read_file("ubnvpd.dat");
    ToolRun run = vpdctl({"import", name, "--yes"});
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_TRUE(has(run.err, "record 2 (U0.1-P1-C2): its time_stamp: takes a time stamp of 14 digits")) << run.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), before);
}

// ---- DEFAULT file names the library refuses --------------------------------

TEST_F(VpdctlInputTest, TheLibrarysOwnFilesAreRefusedAsDefaultFiles) {
    // Reading and writing commands are both covered, since the refusal belongs to the option and
    // not to what the command does. With seven names and two output forms the six commands make 84
    // runs.
    const std::vector<std::vector<std::string>> commands = {
        {"list"}, {"find", "--pn", "12R3456"}, {"set", "U0.1-P1-C1", "--pn", "12R3456"},
        {"rm", "U0.1-P1-C1", "--yes"}, {"rm", "--all", "P1", "--yes"}, {"mv", "P1", "P2", "--yes"},
    };
    const std::vector<std::string> names = {"tempvpd.dat", "ubnvpdj.dat", "ubnvpdn.dat", "ubnvpdc.dat",
                                            "ubnvpdp.dat", "ubnvpdh.dat", "ubnvpdh.tmp"};
    std::map<std::string, Bytes> before;
    for (const auto &entry : fs::directory_iterator(dir())) before[entry.path().filename()] = read_file(entry.path().filename());
    for (const std::string &name : names) {
        for (const std::vector<std::string> &command : commands) {
            for (const char *form : {"--json", "--format=table"}) {
                std::vector<std::string> args = command;
                args.insert(args.begin(), form);
                args.insert(args.end(), {"--default", name});
                ToolRun run = vpdctl(args);
                EXPECT_EQ(run.exit_code, 2) << name << " " << command[0] << run.out;
                EXPECT_TRUE(has(run.err, "--default: names " + name + ", one of the library's own files, which it "
                                         "refuses as a DEFAULT file (return code 695)"))
                    << run.err;
            }
        }
        // Names the store already holds, such as ubnvpdc.dat, cannot be tested for absence. Those
        // are covered by the byte comparison after the loop.
        if (before.count(name) == 0) {
            EXPECT_FALSE(exists(name)) << name << " not made";
        }
    }
    for (const auto &[name, bytes] : before) EXPECT_EQ(read_file(name), bytes) << name;
    // The VPD files themselves stay allowed.
    for (const char *allowed : {"ubnvpdf.dat", "other.dat"}) {
        // Exit code 2 is the one ruled out, because it would mean the name was refused. The
        // listing itself may still fail: this test never makes other.dat.
        ToolRun run = vpdctl({"list", "--default", allowed});
        EXPECT_NE(run.exit_code, 2) << allowed << run.err;
    }
}

// ---- --timeout in words ---------------------------------------------------

TEST_F(VpdctlInputTest, TheTimeoutIsShownAsSeconds) {
    ToolRun help = run_tool(VPDCTL_PATH, {"--help"});
    EXPECT_TRUE(has(help.out, "--timeout SECONDS")) << help.out;
    EXPECT_TRUE(has(help.out, "0 to 2147")) << help.out;
    // Each command's help is looked at as well as the general one, because a type name or a
    // bracketed range could turn up in either and tells the user nothing about the unit.
    for (const char *cmd : {"show", "set", "rm", "mv", "run", "import"}) {
        ToolRun sub = run_tool(VPDCTL_PATH, {cmd, "--help"});
        for (const char *internal : {"FLOAT", "[0 - 2147]"}) {
            EXPECT_FALSE(has(help.out, internal)) << help.out;
            EXPECT_FALSE(has(sub.out, internal)) << cmd << sub.out;
        }
    }
    // One value above the range, one below it and one that is no number. The message must quote
    // "-1" back, so it has to be read as the value of --timeout and not as another option.
    for (const char *bad : {"3000", "-1", "soon"}) {
        ToolRun run = vpdctl({"--timeout", bad, "list"});
        EXPECT_EQ(run.exit_code, 2) << bad;
        EXPECT_TRUE(has(run.err, std::string("--timeout: takes SECONDS, a number from 0 to 2147 (fractions allowed); '") +
                                     bad + "' is not one"))
            << run.err;
    }
    EXPECT_EQ(vpdctl({"--timeout", "0.5", "list"}).exit_code, 0);
}

}  // namespace
