// vpdctl export and import, run as the built binary: the byte-for-byte round
// trip through a new store, the merge into an existing one, what import
// refuses, the masks of --sanitize, and the memory of a large export.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include "vpdctl_fixture.h"

namespace {

using nlohmann::json;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

Bytes raw(std::initializer_list<int> bytes) {
    Bytes out;
    for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
}

// Overwrites in place and does not grow the file: at plus the number of bytes must stay within its
// size.
void put(Bytes &file, std::size_t at, const Bytes &bytes) { std::copy(bytes.begin(), bytes.end(), file.begin() + at); }

// The store under test is the fixture's; further stores and the exported documents are put under
// the same dir(), by way of other().
class VpdctlExportTest : public VpdctlTest {
protected:
    fs::path other(const std::string &name) const { return dir() / name; }
    // Runs the tool on a store other than the fixture's. --dir goes in front of the command, as an
    // option of the tool itself.
    ToolRun tool_in(const fs::path &store, std::vector<std::string> args, const std::vector<std::string> &env = {}) {
        args.insert(args.begin(), {"--dir", store.string()});
        return run_tool(VPDCTL_PATH, args, env);
    }
    // Exports the fixture's store to a file; returns the output.
    std::string export_to(const std::string &file, std::vector<std::string> extra = {}) {
        // The command goes before its options: {"--format", "csv"} becomes "export --format csv".
        extra.insert(extra.begin(), "export");
        ToolRun run = vpdctl(extra);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The stream is a temporary, closed here, so a following import reads the whole file.
        // Binary mode keeps the bytes as printed.
        std::ofstream(other(file), std::ios::binary) << run.out;
        return run.out;
    }
    // A file that is missing reads as no bytes at all, which then differs from any file with
    // content.
    Bytes file_of(const fs::path &store, const std::string &name) const {
        std::ifstream in(store / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A store whose records hold every kind of byte: bytes that are not
    // UTF-8, control bytes, a UTF-8 sequence of the escape's own range, a
    // backslash, bytes after a NUL, texts that fill their field, raw fields
    // of any value, a line end that is not CR LF, and a partial record.
    void write_awkward_store() const {
        // A record takes 129 bytes, so record n starts at n * 129: 129 + 26 is the part number of
        // record 1, 258 + 127 the line end of record 2, and 387 + 26 the part number of record 3.
        Bytes vpd = vpd_file({{"U0.1-P1", "09P5678", "", "", "", "28D7", "20261201093000", "9117", "570", "10ABCDE"},
                              {"U0.1-P1-C1", "12R3456"},
                              {"U0.1-P1-C2", "PN"},
                              {"LOCATION-OF-25-CHARACTERS", "123456789012"}});
        put(vpd, 129 + 26, raw({'A', 0xFF, 0xC3, 0x01, 0x1B, '\t', '\\', 0}));     // part_number
        // EF 9E AB is the UTF-8 form of U+F7AB, a character the export itself uses for the byte
        // AB. Exported as it stands, it would come back as that single byte; the test therefore
        // expects its three bytes escaped separately.
        put(vpd, 129 + 52, raw({0xEF, 0x9E, 0xAB, 'x', 0, 'o', 'l', 'd'}));         // field_52, padding
        put(vpd, 129 + 39, raw({0x00, 0xFF, 0x80, 0x0D, 0x0A, 0x1A, 0x7F}));        // field_39
        put(vpd, 129 + 120, raw({0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x01, 0xFF}));       // field_120
        put(vpd, 258 + 127, raw({'\n', '\r'}));                                     // line end
        // Thirteen bytes fill the field from 26 up to field_39 at 39, so a reader has to stop at
        // the field's length and not look for a NUL.
        put(vpd, 387 + 26, raw({'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', 'X'}));  // no NUL
        // Four bytes are less than a record; they are expected in the export as "trailing",
        // 5441494c.
        vpd.insert(vpd.end(), {'T', 'A', 'I', 'L'});
        write_file("ubnvpd.dat", vpd);
        // The round trip also compares the reserve copy of the new store with this one, so both
        // files start with the same bytes.
        write_file("ubnvpdf.dat", vpd);
        Bytes config = read_file("ubnvpdc.dat");
        put(config, 48, raw({0x01, 0x00, 0xFF, 0x20}));  // field_48
        // The NUL ends the text after "S"; AA and BB lie behind it and survive the round trip only
        // if padding is exported too.
        put(config, 30, raw({'S', 0, 0xAA, 0xBB}));       // field_30 padding
        config.push_back(0x42);                           // a byte after the record
        write_file("ubnvpdc.dat", config);
        Bytes profile = read_file("ubnvpdp.dat");
        put(profile, 36, raw({'C', 'o', 0xE9, 0}));       // Latin-1, not UTF-8
        // These two bytes are expected back as the raw hexadecimal "007e".
        put(profile, 609, raw({0x00, 0x7E}));             // trailer
        write_file("ubnvpdp.dat", profile);
    }
};

TEST_F(VpdctlExportTest, ExportImportExportGivesTheSameOutputAndTheSameFiles) {
    write_awkward_store();
    std::string first = export_to("export.json");
    fs::path copy = other("copy");
    ToolRun import = tool_in(copy, {"import", other("export.json").string()});
    ASSERT_EQ(import.exit_code, 0) << import.out << import.err;
    EXPECT_TRUE(has(import.out, "import: new store in " + copy.string() + ": 4 records: 4 added")) << import.out;

    ToolRun again = tool_in(copy, {"export"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // Equal output alone could hide a byte that export leaves out both times; the comparison of
    // the files below rules that out.
    EXPECT_EQ(again.out, first);
    for (const char *name : {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat"})
        EXPECT_EQ(file_of(copy, name), read_file(name)) << name;

    // The same through standard input, in the JSON form of the outcome.
    fs::path piped = other("piped");
    // "-" makes import read standard input, which is given the text of the first export.
    ToolRun json_run = run_tool(VPDCTL_PATH, {"--dir", piped.string(), "--json", "import", "-"}, {}, first);
    ASSERT_EQ(json_run.exit_code, 0) << json_run.err;
    json outcome = json::parse(json_run.out);
    EXPECT_EQ(outcome["created"], true);
    EXPECT_EQ(outcome["records"]["added"], 4);
    EXPECT_EQ(outcome["config"], "added");
    EXPECT_EQ(outcome["exit_code"], 0);
    EXPECT_EQ(file_of(piped, "ubnvpd.dat"), read_file("ubnvpd.dat"));

    // The document shows the bytes as an operator reads them.
    json doc = json::parse(first);
    EXPECT_EQ(doc["schema"], "vpdctl/1");
    EXPECT_EQ(doc["exit_code"], 0);
    EXPECT_EQ(doc["vpd"]["count"], 4);
    const json &r1 = doc["vpd"]["records"][1];
    // Raw fields are shown over their full width: the seven bytes put there and six zero bytes
    // make 13 bytes, 26 digits.
    EXPECT_EQ(r1["field_39"], "00ff800d0a1a7f000000000000");
    EXPECT_EQ(r1["field_120"], "deadbeef0001ff");
    // The text of field_52 takes four bytes and its NUL one; the other eight of the 13 are
    // padding, here "old" and five zero bytes.
    EXPECT_EQ(r1["padding"]["field_52"], "6f6c640000000000");
    // Bytes that are not UTF-8 become U+F700 plus the byte: FF gives U+F7FF and C3 gives U+F7C3.
    // Control bytes that are plain ASCII stay as they are.
    EXPECT_EQ(r1["part_number"], "A\uf7ff\uf7c3\u0001\u001b\t\\");
    EXPECT_EQ(r1["field_52"], "\uf7ef\uf79e\uf7abx");
    EXPECT_EQ(doc["vpd"]["records"][2]["line_end"], "0a0d");
    EXPECT_EQ(doc["vpd"]["records"][3]["location"], "LOCATION-OF-25-CHARACTERS");
    EXPECT_EQ(doc["vpd"]["records"][3]["part_number"], "123456789012X");
    EXPECT_EQ(doc["vpd"]["trailing"], "5441494c");
    EXPECT_EQ(doc["config"]["field_48"], "0100ff2000000000000000000000000000");
    EXPECT_EQ(doc["config"]["size"], 78);
    EXPECT_EQ(doc["config"]["extra"], "42");
    EXPECT_EQ(doc["profile"]["field_36"], "Co\uf7e9");
    EXPECT_EQ(doc["profile"]["trailer"], "007e");
}

// Every form that import reads comes back byte for byte, from a file and
// from standard input; a wrong line is named in the tool's own words.
// A store whose records were all deleted holds its configuration and
// profile alone: the export gives them as they were, and no record.
TEST_F(VpdctlExportTest, AStoreWithoutRecordsExportsItsConfigurationAndProfile) {
    const json before = json::parse(export_to("before.json"));
    fs::remove(path("ubnvpd.dat"));
    const json after = json::parse(export_to("after.json"));
    EXPECT_EQ(after["config"], before["config"]);
    EXPECT_EQ(after["profile"], before["profile"]);
    EXPECT_EQ(after["vpd"]["records"], json::array());
    EXPECT_EQ(after["vpd"]["count"], 0);
    EXPECT_FALSE(exists("ubnvpd.dat")) << "the export made no VPD file";
}

TEST_F(VpdctlExportTest, EveryImportableFormComesBackByteForByte) {
    write_awkward_store();
    for (const char *form : {"json", "ndjson"}) {
        SCOPED_TRACE(form);
        std::string text = export_to(std::string("export.") + form, {"--format", form});
        for (const bool piped : {false, true}) {
            fs::path copy = other(std::string("copy-") + form + (piped ? "-piped" : ""));
            ToolRun import = piped ? run_tool(VPDCTL_PATH, {"--dir", copy.string(), "import", "-"}, {}, text)
                                   : tool_in(copy, {"import", other(std::string("export.") + form).string()});
            ASSERT_EQ(import.exit_code, 0) << import.err;
            for (const char *name : {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat"})
                EXPECT_EQ(file_of(copy, name), read_file(name)) << name;
            EXPECT_EQ(tool_in(copy, {"--format", form, "export"}).out, text);
        }
    }
    std::string lines = export_to("export.ndjson", {"--format", "ndjson"});
    auto line_at = [&](std::size_t n) {
        std::size_t at = 0;
        for (std::size_t i = 1; i < n; ++i) at = lines.find('\n', at) + 1;
        return std::make_pair(at, lines.find('\n', at) - at);
    };
    const struct {
        const char *what;
        std::size_t line;
        std::string replacement;
        const char *said;
    } faults[] = {
        {"no JSON", 4, "{oops", "export.bad: line 4: is not a JSON object (the NDJSON form of an export holds one a line)"},
        {"a record out of order", 4, R"({"file":"ubnvpd.dat","record":7,"location":"X"})",
         "export.bad: line 4: is record 7 of ubnvpd.dat where record 1 comes next"},
        {"no file of the store", 5, R"({"file":"other.dat"})", "export.bad: line 5: names no file of the store"},
        {"a sanitized line", 1, R"({"file":"ubnvpdc.dat","sanitized":true})", "line 1: is of a sanitized export"},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.what);
        std::string bad = lines;
        auto [at, length] = line_at(f.line);
        bad.replace(at, length, f.replacement);
        std::ofstream(other("export.bad"), std::ios::binary) << bad;
        fs::path copy = other("refused");
        ToolRun run = tool_in(copy, {"import", other("export.bad").string()});
        EXPECT_EQ(run.exit_code, 2) << run.err;
        EXPECT_TRUE(has(run.err, f.said)) << run.err;
        EXPECT_FALSE(has(run.err, "json.exception")) << run.err;
        EXPECT_FALSE(fs::exists(copy / "ubnvpd.dat"));
    }
    std::ofstream(other("export.bad")) << "{\n  \"schema\": x\n}\n";
    ToolRun doc = tool_in(other("refused"), {"import", other("export.bad").string()});
    EXPECT_EQ(doc.exit_code, 2);
    EXPECT_TRUE(has(doc.err, "export.bad: line 2: is not JSON")) << doc.err;
    EXPECT_FALSE(has(doc.err, "json.exception")) << doc.err;
}

TEST_F(VpdctlExportTest, NdjsonAndCsvHoldEveryRecord) {
    write_awkward_store();
    std::istringstream nd(export_to("export.ndjson", {"--format", "ndjson"}));
    std::vector<json> lines;
    for (std::string line; std::getline(nd, line);) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 2u + 4u + 1u);
    EXPECT_EQ(lines[0]["file"], "ubnvpdc.dat");
    EXPECT_EQ(lines[1]["file"], "ubnvpdp.dat");
    EXPECT_EQ(lines[3]["record"], 1);
    EXPECT_EQ(lines[3]["field_120"], "deadbeef0001ff");
    EXPECT_EQ(lines[6]["trailing"], "5441494c");

    std::string csv = export_to("export.csv", {"--format", "csv"});
    EXPECT_EQ(csv.substr(0, csv.find('\n')), "file,record,field,value");
    // The line ends on both sides make this match a whole row, not part of a longer value.
    EXPECT_TRUE(has(csv, "\nubnvpd.dat,1,field_120,deadbeef0001ff\n")) << csv;
    EXPECT_TRUE(has(csv, "\nubnvpd.dat,3,location,LOCATION-OF-25-CHARACTERS\n")) << csv;
    // The record column stays empty for a file that is not a list of records, and for the trailing
    // bytes below.
    EXPECT_TRUE(has(csv, "\nubnvpdc.dat,,serial_number,10ABCDE\n")) << csv;
    EXPECT_TRUE(has(csv, "\nubnvpd.dat,,trailing,5441494c\n")) << csv;
}

TEST_F(VpdctlExportTest, SanitizeMasksSerialNumbersAndProfileAndCannotBeImported) {
    write_awkward_store();
    json doc = json::parse(export_to("masked.json", {"--sanitize"}));
    EXPECT_EQ(doc["sanitized"], true);
    // The mask keeps the length: seven asterisks for the seven characters of 10ABCDE, and three
    // below for the three bytes of field_36.
    EXPECT_EQ(doc["config"]["serial_number"], "*******");
    EXPECT_EQ(doc["vpd"]["records"][0]["serial_number"], "*******");
    EXPECT_EQ(doc["vpd"]["records"][0]["part_number"], "09P5678");
    EXPECT_EQ(doc["profile"]["field_36"], "***");
    EXPECT_EQ(doc["profile"]["lines_72_1"], "*************");
    // Padding holds the bytes behind a text's NUL, where the rest of an earlier, longer text can
    // remain readable; a masked profile must not carry it.
    EXPECT_FALSE(doc["profile"].contains("padding"));
    // Searched in the whole document, so that a copy of the text under some other key would be
    // found too.
    EXPECT_FALSE(has(doc.dump(), "10ABCDE"));
    EXPECT_FALSE(has(doc.dump(), "Example Way"));

    fs::path copy = other("copy");
    ToolRun run = tool_in(copy, {"import", other("masked.json").string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(has(run.err, "is a sanitized export")) << run.err;
    // The refusal comes before a store is made.
    EXPECT_FALSE(fs::exists(copy / "ubnvpd.dat"));
}

TEST_F(VpdctlExportTest, ImportMergesByLocation) {
    export_to("export.json");
    json doc = json::parse(std::ifstream(other("export.json")));
    json &records = doc["vpd"]["records"];
    // Of the seven records that result, 0 and 2 are unchanged, 1 and 3 changed, 4 and 5 added, and
    // 6 is skipped as deleted. The counts in the message below follow from this.
    records[1]["part_number"] = "99R9999";                    // U0.1-P1-C1 changed
    records.push_back(records[0]);                            // a second U0.1-P1
    records.back()["ccin"] = "AAAA";
    records.push_back(records[2]);                            // a new location
    records.back()["location"] = "U0.1-P1-C9";
    records.push_back(records[3]);                            // marked DELETED: skipped
    records.back()["part_number"] = "deleted";
    records[3]["location"] = "u0.1-p1-m1";                    // the same location, case aside
    // Keeps the count in step with the records added above.
    doc["vpd"]["count"] = records.size();
    std::ofstream(other("changed.json")) << doc.dump();
    Bytes before = read_file("ubnvpd.dat");

    // A location given twice is merged as the n-th record of it with --force.
    ToolRun run = vpdctl({"import", other("changed.json").string(), "--yes", "--force"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "7 records: 2 added, 2 changed, 2 unchanged, 1 marked DELETED skipped; "
                             "configuration unchanged, profile unchanged"))
        << run.out;
    EXPECT_TRUE(has(run.out, "the reserve copy ubnvpdf.dat was left as it was")) << run.out;

    Bytes after = read_file("ubnvpd.dat");
    // The four records of the store and the two added; the one marked DELETED takes no place in
    // the file.
    ASSERT_EQ(after.size(), 6u * 129);
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 129, after.begin()));
    EXPECT_EQ(text_of(reinterpret_cast<const char *>(after.data()) + 129 + 26, 13), "99R9999");
    // The record matched in spite of the case of its location, was changed in its old place, and
    // took the spelling of the document.
    EXPECT_EQ(text_of(reinterpret_cast<const char *>(after.data()) + 3 * 129, 26), "u0.1-p1-m1");
    // The second U0.1-P1 had no second record to match, so it was appended behind the four old
    // ones. Offset 78 is the ccin field, five bytes wide.
    EXPECT_EQ(text_of(reinterpret_cast<const char *>(after.data()) + 4 * 129 + 78, 5), "AAAA");
    EXPECT_EQ(text_of(reinterpret_cast<const char *>(after.data()) + 5 * 129, 26), "U0.1-P1-C9");
    EXPECT_EQ(read_file("ubnvpdf.dat"), before);

    // The same import again changes nothing.
    json j = vpdctl_json({"import", other("changed.json").string(), "--force"}, 1);
    EXPECT_EQ(j["created"], false);
    // All six records that count now find their match; the second U0.1-P1 pairs with the second
    // stored record of that location, not with the first.
    EXPECT_EQ(j["records"]["unchanged"], 6);
    EXPECT_EQ(j["records"]["skipped_deleted"], 1);
    EXPECT_EQ(j["config"], "unchanged");
    EXPECT_EQ(read_file("ubnvpd.dat"), after);
}

TEST_F(VpdctlExportTest, ImportRefusesBadInputAndUnfitStores) {
    export_to("export.json");
    json doc = json::parse(std::ifstream(other("export.json")));
    // Works on a copy of the sound export, so a variant differs from it by its own change alone
    // and the cases do not affect one another.
    auto variant = [&](const std::string &name, const std::function<void(json &)> &change) {
        json d = doc;
        change(d);
        std::ofstream(other(name)) << d.dump();
        return other(name).string();
    };
    std::ofstream(other("not.json")) << "{ not json";
    struct Case {
        const char *name;
        std::string file;
        const char *message;
    };
    // The variant files are written while this array is initialised, before the first import runs.
    // Widths decide two cases: "00" is one byte where field_120 takes seven, and "123456" is six
    // bytes where ccin holds five.
    const Case cases[] = {
        {"not JSON", other("not.json").string(), "is not JSON"},
        {"another document", variant("other.json", [](json &d) { d["type"] = "check"; }),
         "is not the JSON form of 'vpdctl export'"},
        {"raw field not hexadecimal", variant("hex.json", [](json &d) { d["vpd"]["records"][2]["field_39"] = "zz"; }),
         "record 2: field field_39: not hexadecimal"},
        {"raw field too short", variant("short.json", [](json &d) { d["vpd"]["records"][0]["field_120"] = "00"; }),
         "record 0: field field_120: takes 7 bytes"},
        {"text too long", variant("long.json", [](json &d) { d["vpd"]["records"][1]["ccin"] = "123456"; }),
         "record 1: field ccin: more than 5 bytes"},
        {"field missing", variant("missing.json", [](json &d) { d["config"].erase("model"); }),
         "config: field model: no text \"model\""},
    };
    Bytes before = read_file("ubnvpd.dat");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = vpdctl({"import", c.file});
        EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
        EXPECT_TRUE(has(run.err, c.message)) << run.err;
        EXPECT_EQ(read_file("ubnvpd.dat"), before);
        // A refused import must not leave its half-made new file behind either.
        EXPECT_FALSE(exists("ubnvpd.dat.new"));
    }

    // A directory that holds part of a store but no ubnvpd.dat.
    fs::path half = other("half");
    // Importing here as into a new store would mix the imported files with a configuration left
    // from something else, so the tool has to refuse.
    fs::create_directories(half);
    std::ofstream(half / "ubnvpdc.dat") << "x";
    ToolRun run = tool_in(half, {"import", other("export.json").string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(has(run.err, "holds ubnvpdc.dat but no ubnvpd.dat")) << run.err;
    EXPECT_FALSE(fs::exists(half / "ubnvpd.dat"));

    // No store named.
    run = run_tool(VPDCTL_PATH, {"import", other("export.json").string()}, {"XDFC_DIR="});
    // XDFC_DIR is set but empty in this run, which must count as no store named.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(has(run.err, "give --dir DIR or set XDFC_DIR")) << run.err;

    // A store with a partial record or an interrupted rebuild is repaired first.
    Bytes cut = before;
    // Two bytes more make the size no multiple of 129, which is what a partial record looks like.
    cut.push_back('Z');
    cut.push_back('Z');
    write_file("ubnvpd.dat", cut);
    run = vpdctl({"import", other("export.json").string()});
    // Exit code 3 tells a store that is not fit for the import from the bad input or usage above,
    // which gives 2.
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(has(run.err, "partial record: run 'vpdctl repair' first")) << run.err;
    // The sound file goes back first, so that the next refusal can come from ubnvpdj.dat alone.
    write_file("ubnvpd.dat", before);
    write_file("ubnvpdj.dat", {'U'});
    run = vpdctl({"import", other("export.json").string()});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(has(run.err, "ubnvpdj.dat")) << run.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), before);
}

TEST_F(VpdctlExportTest, ExportOfTheLargestStoreKeepsMemoryBounded) {
    if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's own memory hides the tool's";
    // The baseline: the same tool on the fixture's four records, measured before the store is
    // replaced by the large one.
    ToolRun small = vpdctl({"export"});
    ASSERT_EQ(small.exit_code, 0) << small.err;

    {
        // Freed before the run: a child's peak counts what it shared with
        // the test before it started the tool.
        Bytes one = vpd_record({"U0.1-P1-C1", "12R3456", "", "", "", "28E5", "20261201093000", "9117", "570", "10ABCDE"});
        Bytes file;
        // 65535 records of 129 bytes are 8,454,015 bytes; reserving them at once avoids the copies
        // of a growing vector, which would raise this process's own peak.
        file.reserve(65535 * 129);
        for (int i = 0; i < 65535; ++i) file.insert(file.end(), one.begin(), one.end());
        write_file("ubnvpd.dat", file);
    }
    ToolRun large = vpdctl({"export", "--format", "ndjson"});
    ASSERT_EQ(large.exit_code, 0) << large.err;
    // No line for trailing bytes here, unlike in the ndjson test above: the file is an exact
    // multiple of 129.
    EXPECT_EQ(static_cast<std::size_t>(std::count(large.out.begin(), large.out.end(), '\n')), 2u + 65535u);
    // The output is some 19 MB, the file 8.4 MB; the tool's memory grows by
    // far less than either.
    EXPECT_GT(large.out.size(), 15u * 1000 * 1000);
    // The margin of 4 MiB lies below the size of both the file and the output, so holding either
    // whole would exceed it.
    EXPECT_LT(large.max_rss_kb, small.max_rss_kb + 4 * 1024)
        << "peak " << large.max_rss_kb << " KiB against " << small.max_rss_kb << " KiB for 4 records";
    std::cout << "[ peak RSS ] export of 65535 records: " << large.max_rss_kb << " KiB (4 records: "
              << small.max_rss_kb << " KiB), output " << large.out.size() << " bytes\n";
    // Lets go of some 19 MB of output before the import starts, because a child's peak can include
    // memory shared with this process. The figures of this run must therefore be used before this
    // line.
    large = ToolRun{};

    // Import reads the records one by one as well: the document (some 25
    // MB) is never held whole.
    export_to("large.json");
    fs::path copy = other("copy");
    // The one location repeated needs --force, and the n-th record given must become the n-th
    // stored for the files to be equal.
    ToolRun import = tool_in(copy, {"import", other("large.json").string(), "--force"});  // one location, 65535 times
    ASSERT_EQ(import.exit_code, 0) << import.err;
    EXPECT_EQ(file_of(copy, "ubnvpd.dat"), read_file("ubnvpd.dat"));
    EXPECT_LT(import.max_rss_kb, small.max_rss_kb + 64 * 1024) << "peak " << import.max_rss_kb << " KiB";
    std::cout << "[ peak RSS ] import of 65535 records: " << import.max_rss_kb << " KiB\n";
}

}  // namespace
