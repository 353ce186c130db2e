// vpdctl's offline commands (check, log, dump, init), run as the built
// binary on a fresh store directory: output in both forms, exit codes, and
// the files they leave.
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "vpdctl_fixture.h"

namespace {

using nlohmann::json;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Adds a snapshot of the store to the shared fixture. Several tests below write files or log
// entries directly in the test process and then run the tool on them, so the tool's reading is
// checked against known bytes.
class VpdctlOfflineTest : public VpdctlTest {
protected:
    // Maps each file name to its bytes, so comparing two snapshots shows a changed, an added and a
    // removed file alike. The directory must hold plain files, as each entry is read whole.
    std::map<std::string, Bytes> store_bytes() const {
        std::map<std::string, Bytes> all;
        for (const auto &entry : fs::directory_iterator(dir()))
            all[entry.path().filename().string()] = read_file(entry.path().filename().string());
        return all;
    }
};

// ---- check -------------------------------------------------------------

TEST_F(VpdctlOfflineTest, CheckPassesASoundStore) {
    ToolRun run = vpdctl({"check"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // The records counted are the live file's, not the reserve copy's too.
    EXPECT_EQ(run.out, "check: 4 files, 4 records, 0 problems\n");

    json j = vpdctl_json({"check"}, 0);
    // An assertion and not an expectation, because the lines below index the list. Its order is
    // fixed: the live VPD file, its reserve copy, the configuration, the profile.
    ASSERT_EQ(j["files"].size(), 4u);
    EXPECT_EQ(j["files"][0]["file"], "ubnvpd.dat");
    EXPECT_EQ(j["files"][0]["kind"], "vpd");
    EXPECT_EQ(j["files"][0]["records"], 4);
    EXPECT_EQ(j["files"][2]["kind"], "config");
    EXPECT_EQ(j["files"][2]["size"], 77);
    EXPECT_EQ(j["files"][3]["kind"], "profile");
    EXPECT_TRUE(j["problems"].empty());
    EXPECT_EQ(j["summary"]["problems"], 0);
    EXPECT_EQ(j["summary"]["records"], 4);
}

// Takes a full path, so the damage functions can work on whichever directory they are given. A
// file that cannot be opened gives empty bytes and no error.
Bytes slurp(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so shorter contents leave no tail of the old file behind. The stream closes on
// return, and the tool started afterwards sees all the bytes.
void spit(const fs::path &file, const Bytes &bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One way to damage the store and the single finding it must lead to. The last two members have
// defaults for the usual outcome, exit code 1 and one problem, so a case names them just when it
// differs: the end-of-file mark is a note with exit code 0, and a file that cannot be read gives
// 3.
struct CheckCase {
    const char *name;
    std::function<void(const fs::path &)> damage;
    const char *file;
    const char *kind;
    int record;  // -1: none
    // Null when the finding is about a whole record or file; the test then expects a JSON null.
    const char *field;
    const char *line;  // the problem's line in the table
    int exit_code = 1;
    const char *summary = " 1 problem\n";  // the end of the summary line
};

// Overwrites bytes inside one record of 129 bytes, counted from 0, and returns the changed copy.
// Index 2 with offset 127 gives 2 * 129 + 127 = 385, the place of that record's line end and the
// offset check must report. The file has to be long enough for all the bytes, since the length is
// never extended.
Bytes sample_with(std::size_t index, std::size_t offset, std::initializer_list<uint8_t> bytes, Bytes file) {
    std::size_t at = index * 129 + offset;
    for (uint8_t b : bytes) file[at++] = b;
    return file;
}

TEST_F(VpdctlOfflineTest, CheckReportsEachKindOfProblem) {
    // Reads the file when a damage function runs, not when the table is built, so each case starts
    // from the sample that the loop has just restored.
    auto vpd = [&](const fs::path &d) { return slurp(d / "ubnvpd.dat"); };
    // The sample holds four records, 4 * 129 = 516 bytes, so bytes appended to it are reported at
    // offset 516. Damage goes to one file per case; the other copy then differs from it, and check
    // must not count that difference as a further problem.
    const CheckCase cases[] = {
        {"partial record",
         [&](const fs::path &d) { Bytes b = vpd(d); b.insert(b.end(), {'A', 'B', 'C'}); spit(d / "ubnvpd.dat", b); },
         "ubnvpd.dat", "partial_record", -1, nullptr,
         "ubnvpd.dat: offset 516: 3 bytes after the last whole record (a partial record)"},
        // The library accepts the mark (its file check removes it): a note.
        {"end-of-file mark",
         [&](const fs::path &d) { Bytes b = vpd(d); b.push_back(0x1A); spit(d / "ubnvpdf.dat", b); },
         "ubnvpdf.dat", "end_mark", -1, nullptr,
         "note: ubnvpdf.dat: offset 516: an end-of-file mark 0x1A after the last record", 0, " 0 problems, 1 note\n"},
        {"missing line end",
         [&](const fs::path &d) { spit(d / "ubnvpd.dat", sample_with(2, 127, {'\n', '\r'}, vpd(d))); },
         "ubnvpd.dat", "line_end", 2, nullptr,
         "ubnvpd.dat: record 2 (offset 385): does not end with a carriage return and line feed"},
        {"text field without NUL",
         [&](const fs::path &d) {
             // The CCIN starts at byte 78 of a record and has 5 bytes, so five characters leave no
             // place for its NUL. In record 1 that is 129 + 78 = 207, and the field after it is
             // not touched.
             spit(d / "ubnvpd.dat", sample_with(1, 78, {'2', '8', 'E', '5', 'X'}, vpd(d)));
         },
         "ubnvpd.dat", "no_nul", 1, "ccin", "ubnvpd.dat: record 1 (offset 207): ccin holds no NUL within its 5 bytes"},
        {"duplicate location, case aside",
         [&](const fs::path &d) {
             // The two equal locations have another record between them, so comparing neighbours
             // would miss the pair. The later record carries the finding and names the earlier
             // one: record 2 at offset 2 * 129 = 258, also at record 0.
             spit(d / "ubnvpd.dat", vpd_file({{"U0.1-P1", "11R1111"}, {"P2", "22R2222"}, {"u0.1-p1", "33R3333"}}));
         },
         "ubnvpd.dat", "duplicate_location", 2, "location",
         "ubnvpd.dat: record 2 (offset 258): location u0.1-p1 is also at record 0"},
        {"record marked DELETED",
         [&](const fs::path &d) { spit(d / "ubnvpd.dat", vpd_file({{"U0.1-P1", "11R1111"}, {"U0.1-P1", "Deleted"}})); },
         "ubnvpd.dat", "deleted", 1, "part_number",
         "ubnvpd.dat: record 1 (offset 129): marked DELETED (part number Deleted)"},
        {"configuration of the wrong size",
         [&](const fs::path &d) { Bytes b = slurp(d / "ubnvpdc.dat"); b.resize(75); spit(d / "ubnvpdc.dat", b); },
         "ubnvpdc.dat", "wrong_size", -1, nullptr, "ubnvpdc.dat: is 75 bytes; a configuration file holds 77"},
        {"configuration text without NUL",
         [&](const fs::path &d) {
             Bytes b = slurp(d / "ubnvpdc.dat");
             // Bytes 21 to 25 are the machine type of the configuration. Filling all five removes
             // its NUL, while the file keeps its 77 bytes and so passes the size check.
             for (std::size_t i = 21; i < 26; ++i) b[i] = 'M';
             spit(d / "ubnvpdc.dat", b);
         },
         "ubnvpdc.dat", "no_nul", 0, "machine_type", "ubnvpdc.dat: record 0 (offset 21): machine_type holds no NUL within its 5 bytes"},
        {"profile of the wrong size",
         [&](const fs::path &d) { spit(d / "ubnvpdp.dat", Bytes(612, 0)); },
         "ubnvpdp.dat", "wrong_size", -1, nullptr, "ubnvpdp.dat: is 612 bytes; a profile file holds 611"},
        {"empty VPD file",
         [&](const fs::path &d) { spit(d / "ubnvpd.dat", {}); },
         "ubnvpd.dat", "empty", -1, nullptr, "ubnvpd.dat: holds no record"},
        {"missing file",
         [&](const fs::path &d) { fs::remove(d / "ubnvpdf.dat"); },
         "ubnvpdf.dat", "unreadable", -1, nullptr, "ubnvpdf.dat: cannot be read", 3},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the whole sample back before each case, which undoes changed bytes and a removed
        // file. Without overwrite_existing the copy would fail on the files that are still there.
        for (const auto &entry : fs::directory_iterator(VPDCTL_SAMPLE))
            fs::copy_file(entry.path(), dir() / entry.path().filename(), fs::copy_options::overwrite_existing);
        c.damage(dir());
        // Taken after the damage, because check must leave even a faulty store as it found it and
        // repair nothing.
        auto before = store_bytes();

        ToolRun run = vpdctl({"check"});
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        EXPECT_TRUE(has(run.out, c.line)) << run.out;
        EXPECT_TRUE(has(run.out, c.summary)) << run.out;

        json j = vpdctl_json({"check"}, c.exit_code);
        // Exactly one finding, notes included. In the DELETED case both records have the location
        // U0.1-P1, so this also shows that a record marked DELETED is not reported as a duplicate
        // on top.
        ASSERT_EQ(j["problems"].size(), 1u) << j.dump(2);
        const json &p = j["problems"][0];
        EXPECT_EQ(p["file"], c.file);
        EXPECT_EQ(p["kind"], c.kind);
        // A finding about a whole file must carry "record" and "field" as null and not leave them
        // out. The reference p is const, and nlohmann's operator[] on a const object needs the key
        // to exist.
        EXPECT_EQ(p["record"], c.record < 0 ? json() : json(c.record));
        EXPECT_EQ(p["field"], c.field ? json(c.field) : json());
        EXPECT_EQ(store_bytes(), before) << "check changes no file";
    }
}

TEST_F(VpdctlOfflineTest, CheckTakesNamedFilesByKindOfName) {
    // The name is none of the store's own, and the file is then checked as a VPD file. Its one
    // record has the part number DELETED, which gives the first of the two expected problems.
    write_file("mydefault.dat", vpd_file({{"A1", "DELETED"}}));
    fs::path outside = dir() / "sub";
    fs::create_directory(outside);
    // Seventy bytes, where a configuration file holds 77. The string is built with a length, so
    // its NUL bytes are all written. The file lies in a subdirectory, so its kind must come from
    // the last part of the path.
    std::ofstream(outside / "ubnvpdc.dat", std::ios::binary) << std::string(70, '\0');

    // Bare names are looked up in the store directory, while the longer path is used as given.
    // Files and problems are both reported in the order of the arguments, which the indexes below
    // depend on.
    json j = vpdctl_json({"check", "mydefault.dat", (outside / "ubnvpdc.dat").string(), "ubnvpdp.dat"}, 1);
    ASSERT_EQ(j["files"].size(), 3u);
    EXPECT_EQ(j["files"][0]["kind"], "vpd");
    EXPECT_EQ(j["files"][1]["kind"], "config") << "a path is taken as it is";
    EXPECT_EQ(j["files"][2]["problems"], 0);
    ASSERT_EQ(j["problems"].size(), 2u);
    EXPECT_EQ(j["problems"][0]["kind"], "deleted");
    EXPECT_EQ(j["problems"][1]["kind"], "wrong_size");
    EXPECT_EQ(j["summary"]["files"], 3);

    ToolRun sound = vpdctl({"check", "ubnvpd.dat"});
    EXPECT_EQ(sound.exit_code, 0);
    // One file is counted in the singular, unlike the "4 files" of the full check.
    EXPECT_EQ(sound.out, "check: 1 file, 4 records, 0 problems\n");
}

// ---- log ---------------------------------------------------------------

TEST_F(VpdctlOfflineTest, LogDecodesEntriesAndTheirRecords) {
    // Sets texts, empty fields and raw bytes together, so the entry shows how each is printed:
    // texts in quotes, field_39 and field_120 as hexadecimal digits, two for each byte.
    Bytes rec = vpd_record({"U0.1-P1-C7", "DEFAULT", "", "", "", "28E5", "", "9117", "570", "10ABCDE", "\x01\x02"});
    // The four entries are written by the library's own calls in this process, and the tool then
    // reads the log from the store directory. The first number is the return code, the second the
    // error code.
    xvpd_error(7, 512);
    // This entry carries the 129 bytes of the record. Its last argument is 0 and the flags show
    // 0x0; the call with 1 below shows 0x100.
    xvpd_log_error(0, 657, rec.data(), 129, 0);
    // 0x10000 + 669 is 66205 and does not fit in 16 bits. The log must show 669 and its meaning,
    // with the return code still negative.
    xvpd_error(-1, 0x10000 + 669);
    // The literal is split after \x1b because a hexadecimal escape takes in every hexadecimal
    // digit that follows, and B is one. The byte 0xFF of the part number is not valid text and is
    // shown as U+F7FF, which is 0xF700 + 0xFF.
    Bytes odd = vpd_record({"A\x1b" "B\"", "\xff"});
    xvpd_log_error(0, 666, odd.data(), 129, 1);

    ToolRun run = vpdctl({"log"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(has(run.out, "#0  error 512 (opening ubnvpd.dat failed)  ret_code 7  flags 0x100\n")) << run.out;
    EXPECT_TRUE(has(run.out, "#1  error 657 (a record was added without a part number but with a CCIN)  "
                             "ret_code 0  flags 0x0  record: location=\"U0.1-P1-C7\" part_number=\"DEFAULT\" "
                             "field_39=\"00000000000000000000000000\" field_52=\"\" field_65=\"\" ccin=\"28E5\" "
                             "time_stamp=\"\" machine_type=\"9117\" model=\"570\" serial_number=\"10ABCDE\" "
                             "field_120=\"01020000000000\"\n"))
        << run.out;
    EXPECT_TRUE(has(run.out, "#2  error 669 (a file ends with more than one byte beyond its last record)  ret_code -1"))
        << "the low 16 bits of the code: " << run.out;
    EXPECT_TRUE(has(run.out, "#3  error 666 (a record with a blank or empty location was discarded)  ret_code 0  "
                             "flags 0x100  record: location=\"A\\u001bB\\\"\" part_number=\"\\uf7ff\""))
        << "texts escaped, a byte that is not text as its escape U+F7xx: " << run.out;
    EXPECT_TRUE(has(run.out, "log: 4 entries\n"));

    json j = vpdctl_json({"log"}, 0);
    ASSERT_EQ(j["count"], 4);
    EXPECT_EQ(j["entries"][3]["record"]["location"], "A\x1b" "B\"");
    EXPECT_EQ(j["entries"][0]["error_code"], 512);
    EXPECT_EQ(j["entries"][0]["ret_code"], 7);
    EXPECT_EQ(j["entries"][0]["flags"], 256);
    EXPECT_EQ(j["entries"][0]["component"], "VPD_MANAGER");
    // An entry without data has no "record" key at all, in contrast to "damage" below, which is
    // present and null. Using contains matters, as operator[] on this object would add the key.
    EXPECT_FALSE(j["entries"][0].contains("record"));
    // An entry without data takes 2112 bytes, so the second one starts there. The second is
    // followed by its 129 bytes of record, which puts the third at 2 * 2112 + 129 = 4353.
    EXPECT_EQ(j["entries"][1]["offset"], 2112);
    EXPECT_EQ(j["entries"][1]["data_length"], 129);
    EXPECT_EQ(j["entries"][1]["record"]["location"], "U0.1-P1-C7");
    EXPECT_EQ(j["entries"][1]["record"]["field_120"], "01020000000000");
    EXPECT_EQ(j["entries"][2]["offset"], 2112 * 2 + 129);
    EXPECT_TRUE(j["damage"].is_null());
}

TEST_F(VpdctlOfflineTest, LogShowsTheFailureOfACommand) {
    // The failure below depends on faults being injected into the file calls, so a build without
    // them skips the test.
    SKIP_WITHOUT_FAULT_INJECTION();
    // The size query fails as for a missing file (the tool itself refuses a
    // store without ubnvpd.dat before any call).
    ToolRun failed = vpdctl({"show", "U0.1-P1"}, {"XPLAT_FAULTS=xdfc_query_file_size@ubnvpd.dat:1:2"});
    // Exit code 3 is for a call that failed, as against 2 for a command refused beforehand. The
    // last number of the fault setting, 2, comes back below as the entry's ret_code.
    EXPECT_EQ(failed.exit_code, 3) << failed.out << failed.err;

    json j = vpdctl_json({"log"}, 0);
    ASSERT_EQ(j["count"], 1);
    EXPECT_EQ(j["entries"][0]["error_code"], 562);
    EXPECT_EQ(j["entries"][0]["meaning"], "the size query of the file to check failed");
    EXPECT_EQ(j["entries"][0]["ret_code"], 2) << "the file service's code of a missing file";
    // The log's path can also be given as an argument, and the one entry must read the same as
    // from the default place.
    ToolRun run = vpdctl({"log", path("microcode.log").string()});
    EXPECT_EQ(run.out, "#0  error 562 (the size query of the file to check failed)  ret_code 2  flags 0x100\n"
                       "log: 1 entry\n");
}

TEST_F(VpdctlOfflineTest, LogOfNoEntriesAndOfADamagedFile) {
    // A store where nothing was reported has no log file. That is exit code 1 and not 3, and the
    // JSON form still gives a document with a count of 0, so a script need not treat it as a
    // special case.
    ToolRun missing = vpdctl({"log"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(has(missing.err, "no microcode log at")) << missing.err;
    json none = vpdctl_json({"log"}, 1);
    EXPECT_EQ(none["count"], 0);

    // Makes one whole entry of 2112 bytes; the 100 zero bytes added next are too few for another,
    // so the damage begins at offset 2112.
    xvpd_error(3, 518);
    Bytes log = read_file("microcode.log");
    log.resize(log.size() + 100, 0);  // a cut-off second entry
    write_file("microcode.log", log);
    ToolRun run = vpdctl({"log"});
    // The damage makes the command fail, yet the entries before it are still printed and counted.
    // A reader of the log loses just the part that cannot be decoded.
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(has(run.out, "#0  error 518 (writing an altered or added VPD record failed)  ret_code 3")) << run.out;
    EXPECT_TRUE(has(run.out, "damaged entry at offset 2112: 100 bytes, less than an entry's record\n")) << run.out;
    EXPECT_TRUE(has(run.err, "holds a damaged entry"));
    json j = vpdctl_json({"log"}, 3);
    EXPECT_EQ(j["count"], 1);
    EXPECT_EQ(j["damage"]["offset"], 2112);
}

// ---- dump --------------------------------------------------------------

TEST_F(VpdctlOfflineTest, DumpDecodesEveryRecordAndTheTrailingBytes) {
    ToolRun run = vpdctl({"dump", "ubnvpd.dat"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(has(run.out, "ubnvpd.dat: 4 records, 516 bytes\n  LOCATION")) << run.out;
    EXPECT_TRUE(has(run.out, "  U0.1-P1-M1  44V7890")) << run.out;

    json j = vpdctl_json({"dump", "ubnvpd.dat"}, 0);
    ASSERT_EQ(j["count"], 4);
    EXPECT_EQ(j["size"], 516);
    EXPECT_EQ(j["records"][1]["location"], "U0.1-P1-C1");
    EXPECT_EQ(j["records"][1]["ccin"], "28E5");
    // The field has 13 bytes, and each gives two digits, hence 26 zeros.
    EXPECT_EQ(j["records"][1]["field_39"], std::string(26, '0'));
    EXPECT_TRUE(j["trailing"].is_null());

    // A DEFAULT file with a partial record and a text byte a terminal must not get.
    Bytes file = vpd_file({{"A1", "11R1111"}, {"A\x1b" "2", "22R2222"}});
    // Two records end at 2 * 129 = 258, so the three bytes start there and the file has 261. A, B
    // and C are 0x41, 0x42 and 0x43, shown as 414243.
    file.insert(file.end(), {'A', 'B', 'C'});
    write_file("mydefault.dat", file);
    ToolRun partial = vpdctl({"dump", path("mydefault.dat").string()});
    // Leftover bytes are no failure for dump, which shows them and ends with 0. It is check that
    // reports the same state as a problem.
    EXPECT_EQ(partial.exit_code, 0);
    EXPECT_TRUE(has(partial.out, "2 records, 261 bytes")) << partial.out;
    // The table prints the escape character as the four characters \x1b, so it cannot act on a
    // terminal. The JSON form gives back the byte itself once parsed, as the location compared
    // below shows.
    EXPECT_TRUE(has(partial.out, "  A\\x1b2  ")) << partial.out;
    EXPECT_TRUE(has(partial.out, "  partial record: 3 bytes at offset 258: 414243\n")) << partial.out;
    json pj = vpdctl_json({"dump", "mydefault.dat"}, 0);
    EXPECT_EQ(pj["count"], 2);
    EXPECT_EQ(pj["records"][1]["location"], "A\x1b" "2");
    EXPECT_EQ(pj["trailing"], json({{"offset", 258}, {"length", 3}, {"bytes", "414243"}}));
}

TEST_F(VpdctlOfflineTest, DumpRefusesWhatItCannotDecode) {
    // A file that cannot be opened gives 3, while a file that is there but is the wrong kind, or a
    // missing argument, gives 2.
    ToolRun missing = vpdctl({"dump", "nosuch.dat"});
    EXPECT_EQ(missing.exit_code, 3);
    EXPECT_TRUE(missing.out.empty());
    EXPECT_TRUE(has(missing.err, "nosuch.dat")) << missing.err;
    ToolRun config = vpdctl({"dump", "ubnvpdc.dat"});
    EXPECT_EQ(config.exit_code, 2);
    EXPECT_TRUE(has(config.err, "is not a VPD file")) << config.err;
    EXPECT_EQ(vpdctl({"dump"}).exit_code, 2) << "FILE is required";

    // Files that are no VPD files: text lines, a file shorter than a record.
    std::string text;
    // Stops at the first length of 9 * 129 + 40 = 1201 bytes or more. A line has at most 34
    // characters, so the text stays below ten records of 129 bytes, and the forced dump further
    // down must count exactly 9.
    for (int i = 0; text.size() < 9 * 129 + 40; ++i) text += "user" + std::to_string(i) + ":x:1000:1000::/home:/bin/sh\n";
    write_file("passwd", Bytes(text.begin(), text.end()));
    write_file("short.dat", Bytes(100, 'x'));
    // Covers a file in the store by its full path, one outside it and a bare name. The short file
    // has 100 bytes, less than one record, so there is no line end to look at and it must be
    // refused all the same.
    for (const std::string &file : {path("passwd").string(), std::string("/etc/passwd"), std::string("short.dat")}) {
        ToolRun table = vpdctl({"dump", file});
        EXPECT_EQ(table.exit_code, 2) << file << table.out;
        EXPECT_EQ(table.out, "");
        EXPECT_TRUE(has(table.err, "is not a VPD file: ")) << table.err;
        ToolRun js = vpdctl({"--json", "dump", file});
        EXPECT_EQ(js.exit_code, 2) << file;
        EXPECT_EQ(js.out, "");
    }
    EXPECT_TRUE(has(vpdctl({"dump", "passwd"}).err, "record 0 (offset 0) does not end with carriage return and line feed"));
    // With --force the test for line ends is passed over and every full 129 bytes are decoded as a
    // record, whatever they hold.
    json forced = vpdctl_json({"dump", "passwd", "--force"}, 0);
    EXPECT_EQ(forced["count"], 9);
    // A VPD file whose third record lost its line end is no VPD file either.
    Bytes broken = vpd_file({{"A1", "11R1111"}, {"A2", "22R2222"}, {"A3", "33R3333"}});
    // Byte 386 is the last one of the third record, its line feed. The carriage return before it
    // stays, so half a line end is not enough. The record is named by its number counted from 0
    // and its start, 258.
    broken[3 * 129 - 1] = 'x';
    write_file("broken.dat", broken);
    EXPECT_TRUE(has(vpdctl({"dump", "broken.dat"}).err, "record 2 (offset 258) does not end")) ;
}

// A FIFO or a device is no file to decode: dump and log refuse it at once,
// where opening the FIFO waited for a writer and a device was read without
// end (the tool is stopped after 20 s: exit 124).
TEST_F(VpdctlOfflineTest, DumpAndLogRefuseWhatIsNoRegularFile) {
    // The FIFO never gets a writer here, so a plain open for reading would not return.
    ASSERT_EQ(mkfifo(path("pipe.dat").c_str(), 0600), 0);
    for (const char *command : {"dump", "log"}) {
        for (const std::string &file : {path("pipe.dat").string(), std::string("/dev/zero")}) {
            // The program started is timeout, with the tool as its argument, which is why the
            // store directory is given by hand. A tool that hangs then fails the check with 124
            // instead of stopping the whole test run.
            ToolRun run = run_tool("/usr/bin/timeout", {"20", VPDCTL_PATH, "--dir", dir().string(), command, file});
            EXPECT_EQ(run.exit_code, 3) << command << ' ' << file << ": " << run.err;
            EXPECT_TRUE(has(run.err, file + ": is not a regular file")) << run.err;
            EXPECT_EQ(run.out, "") << command << ' ' << file;
        }
    }
}

// ---- init --------------------------------------------------------------

TEST_F(VpdctlOfflineTest, InitMakesAStoreThatTheLibraryServes) {
    // Neither "new" nor "store" exists yet, so init has to make both levels.
    fs::path store = dir() / "new" / "store";
    std::vector<std::string> args = {"init", store.string(), "--location", "U0.1-P1", "--pn", "12R3456",
                                     "--ccin", "28E5", "--version", "V02", "--serial", "99XYZ",
                                     "--mt", "8203", "--model", "E4A", "--field-48", "0102"};
    ToolRun run = vpdctl(args);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Two library calls are expected, the configuration first. The order matters: the record made
    // by the second call takes its machine type and serial number from the configuration, as the
    // bytes checked below show.
    EXPECT_TRUE(has(run.out, "XVPD_CONFIG_ALTER: 0 (success)\n")) << run.out;
    EXPECT_TRUE(has(run.out, "XVPD_ALTER_DEFAULT: 0 (success)\n  new store in " + store.string())) << run.out;
    EXPECT_TRUE(has(run.out, "  U0.1-P1   12R3456")) << run.out;
    EXPECT_TRUE(has(run.out, "call result: 0\n"));

    EXPECT_EQ(fs::file_size(store / "ubnvpd.dat"), 129u);
    // This is the file whose failing write stops init in the last test, so it is written on the
    // way and must be gone once the store is made.
    EXPECT_FALSE(fs::exists(store / "ubnvpdi.dat"));
    Bytes vpd = read_file("new/store/ubnvpd.dat");
    EXPECT_EQ(read_file("new/store/ubnvpdf.dat"), vpd) << "the reserve copy";
    // The machine type lies at byte 98 with 5 bytes and the serial number at 107 with 13. Looking
    // at the raw bytes keeps this check apart from the tool's own decoding.
    EXPECT_EQ(text_of(reinterpret_cast<const char *>(vpd.data()) + 98, 5), "8203") << "taken from the configuration";
    EXPECT_EQ(text_of(reinterpret_cast<const char *>(vpd.data()) + 107, 13), "99XYZ");
    EXPECT_EQ(vpd[127], 0x0D);
    EXPECT_EQ(read_file("new/store/ubnvpdp.dat"), Bytes(611, 0)) << "the empty profile";
    Bytes config = read_file("new/store/ubnvpdc.dat");
    ASSERT_EQ(config.size(), 77u);
    EXPECT_EQ(text_of(reinterpret_cast<const char *>(config.data()), 4), "V02");
    // The four digits "0102" of --field-48 are two bytes in hexadecimal, stored at 48 and 49 of
    // the configuration.
    EXPECT_EQ(config[48], 1);
    EXPECT_EQ(config[49], 2);

    // Reads the new store back through the library with show and then through the offline check,
    // so the files must suit both. The tool is called directly because its store is not the test's
    // own directory.
    json shown = json::parse(run_tool(VPDCTL_PATH, {"--json", "--dir", store.string(), "show", "U0.1-P1"}).out);
    EXPECT_EQ(shown["records"][0]["return_code"], 0);
    EXPECT_EQ(shown["records"][0]["record"]["part_number"], "12R3456");
    EXPECT_EQ(shown["records"][0]["record"]["model"], "E4A");
    ToolRun checked = run_tool(VPDCTL_PATH, {"--dir", store.string(), "check"});
    EXPECT_EQ(checked.exit_code, 0) << checked.out;

    // The JSON form, with only the required option: CCIN "NONE", part number
    // "DEFAULT", the configuration left as 77 zero bytes.
    fs::path bare = dir() / "bare";
    // With no configuration options given, the configuration stays zero bytes, and the store must
    // still be complete and free of problems.
    json j = vpdctl_json({"init", bare.string(), "--location", "P1"}, 0);
    ASSERT_EQ(j["records"].size(), 1u);
    EXPECT_EQ(j["records"][0]["command"], "XVPD_ALTER_DEFAULT");
    EXPECT_EQ(j["records"][0]["record"]["ccin"], "NONE");
    EXPECT_EQ(j["records"][0]["record"]["part_number"], "DEFAULT");
    EXPECT_TRUE(j["records"][0]["store"]["problems"].empty());
    EXPECT_EQ(j["result"], 0);
    EXPECT_EQ(read_file("bare/ubnvpdc.dat"), Bytes(77, 0));
    EXPECT_TRUE(log_entries().empty()) << "a sound init reports nothing";
}

TEST_F(VpdctlOfflineTest, InitRefusesAnExistingStore) {
    // Any one of these files alone is enough to refuse, even ubnvpdi.dat, which a finished store
    // does not keep.
    for (const char *name : {"ubnvpd.dat", "ubnvpdf.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdi.dat"}) {
        SCOPED_TRACE(name);
        // Each name gets a directory of its own holding that single file, so the message can name
        // no other and the count of entries below must stay 1.
        fs::path store = dir() / (std::string("s-") + name);
        fs::create_directory(store);
        std::ofstream(store / name) << "keep";
        ToolRun run = vpdctl({"init", store.string(), "--location", "P1"});
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_TRUE(has(run.err, std::string("already holds ") + name + "; init never overwrites a store")) << run.err;
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(std::distance(fs::directory_iterator(store), fs::directory_iterator()), 1) << "nothing added";
        EXPECT_EQ(read_file(store.filename().string() + "/" + name), Bytes({'k', 'e', 'e', 'p'}));
    }
    // Here several of the names exist at once, and the message gives ubnvpd.dat. In the JSON form
    // too, standard output stays empty, so a script never parses half a document.
    ToolRun sample = vpdctl({"--json", "init", dir().string(), "--location", "P1"});  // the sample store itself
    EXPECT_EQ(sample.exit_code, 2);
    EXPECT_TRUE(sample.out.empty()) << "errors go to standard error only";
    EXPECT_TRUE(has(sample.err, "already holds ubnvpd.dat")) << sample.err;
}

TEST_F(VpdctlOfflineTest, InitOfBadOptionsOrAFailedCallLeavesNoStore) {
    SKIP_WITHOUT_FAULT_INJECTION();
    fs::path store = dir() / "new";
    EXPECT_EQ(vpdctl({"init", store.string()}).exit_code, 2) << "--location is required";
    // A location of 26 characters is refused, and so is a machine type of five on the next line,
    // because its field has 5 bytes and one of them is needed for the NUL.
    EXPECT_EQ(vpdctl({"init", store.string(), "--location", std::string(26, 'L')}).exit_code, 2);
    EXPECT_EQ(vpdctl({"init", store.string(), "--location", "P1", "--mt", "12345"}).exit_code, 2);
    // Not even the directory may exist, which shows that the options are checked before anything
    // is made.
    EXPECT_FALSE(fs::exists(store)) << "bad options touch nothing";

    ToolRun run = vpdctl({"init", store.string(), "--location", "P1", "--mt", "9117"},
                         {"XPLAT_FAULTS=xdfc_write@ubnvpdi.dat:1"});
    // The configuration is written before the call that fails here, so init has to take files back
    // and not merely stop. This is why ubnvpdc.dat is among the names that must be absent.
    EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "XVPD_ALTER_DEFAULT: 518 (writing an altered or added VPD record failed)")) << run.out;
    EXPECT_TRUE(has(run.err, "the new store was not made")) << run.err;
    for (const char *name : {"ubnvpd.dat", "ubnvpdf.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdi.dat"})
        EXPECT_FALSE(fs::exists(store / name)) << name;

    // The directory and its microcode log are kept after the failure, so the cause can still be
    // read there. The log is not one of the files that count as a store.
    json log = json::parse(run_tool(VPDCTL_PATH, {"--json", "--dir", store.string(), "log"}).out);
    ASSERT_EQ(log["count"], 1) << log.dump(2);
    EXPECT_EQ(log["entries"][0]["error_code"], 518);
    EXPECT_EQ(log["entries"][0]["ret_code"], 1099) << "the injected fault's ret_code";

    // The same directory is used again without clearing it. The log left in it must not make init
    // say that a store exists.
    json j = vpdctl_json({"init", store.string(), "--location", "P1"}, 0);  // the directory is free again
    EXPECT_EQ(j["records"][0]["return_code"], 0);
}

}  // namespace
