// vpdctl history: started and stopped, each change shown with the whole
// records before and after in every output form, the filters, and init
// making the store with its history unless told not to.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <thread>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vpdctl_fixture.h"

namespace {

using nlohmann::json;

class VpdctlHistoryTest : public VpdctlTest {
protected:
    // The hexadecimal bytes of the record at `location` in ubnvpd.dat.
    std::string record_hex(const std::string &location) const {
        Bytes file = read_file("ubnvpd.dat");
        for (size_t at = 0; at + 129 <= file.size(); at += 129) {
            if (std::string(reinterpret_cast<const char *>(file.data() + at)) != location) continue;
            std::string hex;
            char two[3];
            for (size_t i = 0; i < 129; ++i) {
                std::snprintf(two, sizeof two, "%02x", file[at + i]);
                hex += two;
            }
            return hex;
        }
        return "";
    }
    // A history of `changes` changes of the part number of U0.1-P1-C1, to
    // P0, P1 and on, made in one chain.
    void make_long_history(int changes) {
        ASSERT_EQ(vpdctl({"history", "--enable"}).exit_code, 0);
        std::string chain;
        for (int i = 0; i < changes; ++i) chain += "set U0.1-P1-C1 --pn P" + std::to_string(i) + "\n";
        ToolRun run = vpdctl({"run", "-"}, {"XTR_FILE="}, chain);
        ASSERT_EQ(run.exit_code, 0) << run.err;
    }
    static std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

TEST_F(VpdctlHistoryTest, EachChangeShownWithTheRecordsBeforeAndAfterInEveryForm) {
    ToolRun none = vpdctl({"history"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(none.err.find("keeps no change history"), std::string::npos) << none.err;
    json no_history = vpdctl_json({"history"}, 1);
    EXPECT_TRUE(no_history["history"].is_null()) << no_history.dump();
    EXPECT_EQ(no_history["count"], 0);
    EXPECT_TRUE(no_history["entries"].empty());

    ASSERT_EQ(vpdctl({"history", "--enable"}).exit_code, 0);
    EXPECT_TRUE(exists("ubnvpdh.dat"));
    EXPECT_EQ(vpdctl({"history"}).exit_code, 1) << "no entry yet";

    const std::string before = record_hex("U0.1-P1-C1");
    ASSERT_FALSE(before.empty());
    ToolRun set = vpdctl({"set", "U0.1-P1-C1", "--pn", "77X7777"});
    ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
    const std::string after = record_hex("U0.1-P1-C1");

    ToolRun table = vpdctl({"history"});
    ASSERT_EQ(table.exit_code, 0) << table.err;
    std::vector<std::string> rows = lines(table.out);
    ASSERT_EQ(rows.size(), 2u) << table.out;
    EXPECT_EQ(rows[0].rfind("history complete since ", 0), 0u) << rows[0];
    EXPECT_NE(rows[1].find("XVPD_ALTER  U0.1-P1-C1  change: part_number: 12R3456 -> 77X7777"), std::string::npos)
        << rows[1];
    EXPECT_NE(rows[1].find("vpdctl["), std::string::npos) << rows[1];

    json j = vpdctl_json({"history"});
    ASSERT_EQ(j["entries"].size(), 1u);
    const json &e = j["entries"][0];
    EXPECT_EQ(e["kind"], "change");
    EXPECT_EQ(e["command"], "XVPD_ALTER");
    EXPECT_EQ(e["file"], "ubnvpd.dat");
    EXPECT_EQ(e["location"], "U0.1-P1-C1");
    EXPECT_EQ(e["before"]["bytes"], before);
    EXPECT_EQ(e["after"]["bytes"], after);
    EXPECT_EQ(e["after"]["fields"]["part_number"], "77X7777");
    EXPECT_EQ(j["history"]["entries"], 1);

    ToolRun nd = vpdctl({"history", "--format", "ndjson"});
    ASSERT_EQ(nd.exit_code, 0);
    ASSERT_EQ(lines(nd.out).size(), 1u);
    EXPECT_EQ(json::parse(lines(nd.out)[0])["before"]["bytes"], before);

    ToolRun csv = vpdctl({"history", "--format", "csv"});
    ASSERT_EQ(csv.exit_code, 0);
    std::vector<std::string> csv_rows = lines(csv.out);
    ASSERT_EQ(csv_rows.size(), 2u);
    EXPECT_EQ(csv_rows[0], "sequence,time,kind,process,pid,uid,command,file,location,what,before,after");
    EXPECT_NE(csv_rows[1].find("," + before + "," + after), std::string::npos) << csv_rows[1];

    // A delete: the record before, none after.
    ASSERT_EQ(vpdctl({"rm", "U0.1-P1-C2", "--yes"}).exit_code, 0);
    j = vpdctl_json({"history", "--command", "delete"});
    ASSERT_EQ(j["entries"].size(), 1u);
    EXPECT_EQ(j["entries"][0]["kind"], "delete");
    EXPECT_TRUE(j["entries"][0]["after"].is_null());

    // Filters.
    EXPECT_EQ(vpdctl_json({"history", "u0.1-p1-c1"})["entries"].size(), 1u);
    EXPECT_EQ(vpdctl({"history", "NO-SUCH"}).exit_code, 1);
    EXPECT_EQ(vpdctl({"history", "--since", "2999-01-01"}).exit_code, 1);
    EXPECT_EQ(vpdctl_json({"history", "--until", "2999-01-01T00:00:00Z"})["entries"].size(), 2u);
    EXPECT_EQ(vpdctl({"history", "--since", "someday"}).exit_code, 2);

    ToolRun unasked = vpdctl({"history", "--disable"});
    EXPECT_EQ(unasked.exit_code, 2) << "not at a terminal: it needs --yes";
    EXPECT_NE(unasked.err.find("and its 2 entries; give --yes"), std::string::npos) << unasked.err;
    EXPECT_TRUE(exists("ubnvpdh.dat"));
    ToolRun disabled = vpdctl({"history", "--disable", "--yes"});
    ASSERT_EQ(disabled.exit_code, 0);
    EXPECT_NE(disabled.out.find("(2 entries ended)"), std::string::npos) << disabled.out;
    EXPECT_FALSE(exists("ubnvpdh.dat"));
    EXPECT_EQ(vpdctl({"history", "--max-bytes", "100", "--enable"}).exit_code, 2);
}

TEST_F(VpdctlHistoryTest, InitMakesTheStoreWithItsHistoryUnlessToldNot) {
    for (bool history : {true, false}) {
        fs::path store = dir() / (history ? "with" : "without");
        std::vector<std::string> args = {"init", store.string(), "--location", "P1-C1"};
        if (!history) args.push_back("--no-history");
        ToolRun run = run_tool(VPDCTL_PATH, args, {}, "");
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(fs::exists(store / "ubnvpdh.dat"), history);
    }
}

// backup holds the history, named in its list with its hash; restore puts
// it back, so that history shows the entries of the restored store.
TEST_F(VpdctlHistoryTest, BackupAndRestoreCarryTheHistory) {
    ASSERT_EQ(vpdctl({"history", "--enable"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "77X7777"}).exit_code, 0);
    const json before = vpdctl_json({"history"})["entries"];
    ASSERT_EQ(before.size(), 1u);
    const fs::path backup = dir() / "backup";
    json made = vpdctl_json({"backup", backup.string()});
    bool listed = false;
    for (const json &f : made["files"]) listed = listed || f["file"] == "ubnvpdh.dat";
    EXPECT_TRUE(listed) << made.dump();
    std::ifstream list(backup / "vpdctl-backup.txt");
    std::string text((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nubnvpdh.dat " + std::to_string(read_file("ubnvpdh.dat").size()) + " "), std::string::npos)
        << text;

    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C2", "--pn", "88X8888"}).exit_code, 0);
    const json two = vpdctl_json({"history"})["entries"];
    ASSERT_EQ(two.size(), 2u);
    const Bytes backups_history = read_file((fs::path("backup") / "ubnvpdh.dat").string());
    ToolRun restored = vpdctl({"restore", backup.string(), "--yes"});
    ASSERT_EQ(restored.exit_code, 0) << restored.out << restored.err;
    // Nothing is taken away: the two changes, then the restore, which puts
    // U0.1-P1-C2 back as the backup holds it.
    const json after = vpdctl_json({"history"})["entries"];
    ASSERT_EQ(after.size(), 3u) << after.dump();
    EXPECT_EQ(after[0], two[0]);
    EXPECT_EQ(after[1], two[1]);
    EXPECT_EQ(after[2]["command"], "XVPD_STORE_RESTORE") << after[2].dump();
    EXPECT_EQ(after[2]["location"], "U0.1-P1-C2") << after[2].dump();
    EXPECT_EQ(read_file((fs::path("backup") / "ubnvpdh.dat").string()), backups_history) << "the backup keeps its own history";
}

// restore's preview leaves the store's history out: the restore keeps it
// and is recorded in it, whatever the backup holds.
TEST_F(VpdctlHistoryTest, RestoreKeepsTheStoresHistoryWhateverTheBackupHolds) {
    const fs::path without = dir() / "without";
    ASSERT_EQ(vpdctl({"backup", without.string()}).exit_code, 0);
    ASSERT_EQ(vpdctl({"history", "--enable"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "77X7777"}).exit_code, 0);
    const Bytes history = read_file("ubnvpdh.dat");

    ToolRun dry = vpdctl({"restore", without.string(), "--dry-run"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(dry.out.find("ubnvpdh.dat"), std::string::npos) << dry.out;
    EXPECT_EQ(read_file("ubnvpdh.dat"), history) << "a dry run changes nothing";

    ASSERT_EQ(vpdctl({"restore", without.string(), "--yes"}).exit_code, 0);
    const json entries = vpdctl_json({"history"})["entries"];
    ASSERT_EQ(entries.size(), 2u) << entries.dump();
    EXPECT_EQ(entries[1]["command"], "XVPD_STORE_RESTORE");
    EXPECT_EQ(entries[1]["location"], "U0.1-P1-C1");
}

// check: a torn last entry of the history is a note, a damaged one a
// problem; repair --yes cuts the torn end.
TEST_F(VpdctlHistoryTest, CheckVerifiesTheHistoryAndRepairCutsATornEnd) {
    ASSERT_EQ(vpdctl({"history", "--enable"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "77X7777"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C2", "--pn", "88X8888"}).exit_code, 0);
    ToolRun sound = vpdctl({"check"});
    EXPECT_EQ(sound.out.find("ubnvpdh.dat"), std::string::npos) << sound.out;
    const Bytes whole = history_frames(read_file("ubnvpdh.dat"));  // without the room grown ahead
    write_file("ubnvpdh.dat", whole);
    sound = vpdctl({"check"});
    EXPECT_EQ(sound.out.find("ubnvpdh.dat"), std::string::npos) << sound.out;

    Bytes torn = whole;
    torn.insert(torn.end(), whole.begin() + 64, whole.begin() + 64 + 50);
    write_file("ubnvpdh.dat", torn);
    json j = vpdctl_json({"check"}, 0);
    bool noted = false;
    for (const json &p : j["problems"]) noted = noted || (p["kind"] == "history_torn" && p.value("note", false));
    EXPECT_TRUE(noted) << j.dump();

    ToolRun repair = vpdctl({"repair", "--yes"});
    EXPECT_NE(repair.out.find("cut the torn last 50 bytes"), std::string::npos) << repair.out << repair.err;
    EXPECT_EQ(read_file("ubnvpdh.dat"), whole);

    Bytes damaged = whole;
    damaged[64 + 200] ^= 0x5A;  // inside the first entry
    write_file("ubnvpdh.dat", damaged);
    j = vpdctl_json({"check"}, 1);
    bool problem = false;
    for (const json &p : j["problems"]) problem = problem || (p["kind"] == "history_damaged" && !p.value("note", false));
    EXPECT_TRUE(problem) << j.dump();
    EXPECT_EQ(vpdctl_json({"history"})["entries"].size(), 1u) << "the damaged entry is never shown";
}

// The JSON form writes its entries one at a time: its memory stays near the
// table's, not that of one JSON value of the whole history.
TEST_F(VpdctlHistoryTest, TheJsonFormOfALongHistoryStaysNearTheTablesMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own memory hides the tool's";
#endif
    constexpr int kChanges = 4000;
    ASSERT_NO_FATAL_FAILURE(make_long_history(kChanges));
    ToolRun table = vpdctl({"history"});
    ToolRun whole = vpdctl({"--json", "history"});
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    json j = json::parse(whole.out);
    ASSERT_EQ(j["count"], kChanges);
    EXPECT_EQ(j["entries"].size(), static_cast<size_t>(kChanges));
    EXPECT_EQ(j["entries"][kChanges - 1]["after"]["fields"]["part_number"], "P" + std::to_string(kChanges - 1));
    EXPECT_LT(whole.max_rss_kb, table.max_rss_kb + 16 * 1024)
        << "table " << table.max_rss_kb << " KB, JSON " << whole.max_rss_kb << " KB";
}

// Every form prints the entries as they are read, holding none: on a
// history of some thousands of entries each stays near its own peak for the
// same history read through with a filter that matches none of them.  (A
// child's peak counts the memory of this process when it was forked: the
// outputs are only looked through here, never parsed, and let go at once.)
TEST_F(VpdctlHistoryTest, EveryFormOfALongHistoryHoldsNoEntries) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own memory hides the tool's";
#endif
    constexpr int kChanges = 4000;
    ASSERT_NO_FATAL_FAILURE(make_long_history(kChanges));
    struct Form {
        const char *name;
        std::vector<std::string> options;
        long lines;        // printed for the whole history
        std::string last;  // in the last entry
    };
    const std::string last = "P" + std::to_string(kChanges - 1);
    const Form forms[] = {{"table", {}, kChanges + 1, "-> " + last},
                          {"csv", {"--format", "csv"}, kChanges + 1, "-> " + last},
                          {"ndjson", {"--format", "ndjson"}, kChanges, "\"part_number\":\"" + last + "\""},
                          {"json", {"--json"}, 0, "\"part_number\": \"" + last + "\""}};
    for (const Form &form : forms) {
        SCOPED_TRACE(form.name);
        std::vector<std::string> args = form.options;
        args.insert(args.end(), {"history", "NO-SUCH"});
        const long none_kb = vpdctl(args).max_rss_kb;
        args.pop_back();
        ToolRun all = vpdctl(args);
        ASSERT_EQ(all.exit_code, 0) << all.err;
        if (form.lines != 0) {
            EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), form.lines);
        } else {
            EXPECT_NE(all.out.find("\"count\": " + std::to_string(kChanges) + ","), std::string::npos);
        }
        EXPECT_NE(all.out.find(form.last, all.out.size() - all.out.size() / kChanges * 2), std::string::npos);
        EXPECT_LT(all.max_rss_kb, none_kb + 2 * 1024) << "all entries " << all.max_rss_kb << " KB, none " << none_kb
                                                      << " KB";
    }
}

// Other processes add entries and drop the oldest (a history of the smallest
// bound) while history reads it: each table and JSON document tells the
// count of the entries it shows, and shows every entry the history held
// when it was counted, in sequence.
TEST_F(VpdctlHistoryTest, AHistoryChangedWhileItIsReadIsShownAsCounted) {
    ASSERT_EQ(vpdctl({"history", "--max-bytes", "8192", "--enable"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "FIRST"}).exit_code, 0);  // never an empty history
    const std::string loop =
        "i=0; while [ ! -e \"$1/stop\" ]; do "
        "\"$0\" -q --dir \"$1\" set U0.1-P1-C$2 --pn P$i || exit 1; i=$((i+1)); done";
    std::vector<ToolChild> writers;
    for (const char *record : {"1", "2", "3"})
        writers.push_back(start_tool("/bin/sh", {"-c", loop, VPDCTL_PATH, dir().string(), record}));
    // About 200 reads, fewer where each takes long (a sanitizer's build).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int read = 0; read < 200 && (read < 20 || std::chrono::steady_clock::now() < until); ++read) {
        SCOPED_TRACE("read " + std::to_string(read));
        if (read % 2 == 0) {
            ToolRun table = vpdctl({"history"});
            ASSERT_EQ(table.exit_code, 0) << table.err;
            std::vector<std::string> rows = lines(table.out);
            ASSERT_FALSE(rows.empty());
            const size_t shown = rows.size() - 1;
            const std::string count = "; " + std::to_string(shown) + (shown == 1 ? " entry" : " entries") + " shown";
            EXPECT_TRUE(rows[0].ends_with(count)) << rows[0] << " with " << shown << " entries";
            continue;
        }
        ToolRun run = vpdctl({"--json", "history"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        json j = json::parse(run.out);
        const json &entries = j["entries"];
        ASSERT_EQ(j["count"], entries.size());
        EXPECT_EQ(j["history"]["entries"], entries.size()) << "every entry counted is shown";
        for (size_t i = 1; i < entries.size(); ++i)
            ASSERT_EQ(entries[i]["sequence"], entries[i - 1]["sequence"].get<uint64_t>() + 1) << i;
    }
    write_file("stop", Bytes{});
    for (ToolChild &writer : writers) {
        ToolRun done = finish_tool(writer);
        EXPECT_EQ(done.exit_code, 0) << done.err;
    }
    EXPECT_GT(vpdctl_json({"history"})["history"]["dropped_entries"], 0) << "the oldest were dropped meanwhile";
}

}  // namespace

namespace {

// check names what it finds in the history as what it is; repair previews
// each with its repair and makes it on --yes, after which check finds
// nothing of it.
TEST_F(VpdctlHistoryTest, CheckNamesTheHistorysFindingsAndRepairMendsThem) {
    ASSERT_EQ(vpdctl({"history", "--enable", "--max-bytes", "65536"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "77X7777"}).exit_code, 0);
    const Bytes sound = history_frames(read_file("ubnvpdh.dat"));
    struct Case {
        const char *kind;
        const char *file;
        int check_exit;  // 0: a note
        void (*spoil)(const fs::path &dir, const Bytes &sound);
    };
    const Case cases[] = {
        {"history_leftover", "ubnvpdh.tmp", 0,
         [](const fs::path &dir, const Bytes &) { std::ofstream(dir / "ubnvpdh.tmp") << "left over"; }},
        {"history_oversized", "ubnvpdh.dat", 1,
         [](const fs::path &dir, const Bytes &s) {
             Bytes big(s.begin(), s.begin() + 64);
             big.resize(128 * 1024, 0);  // zero bytes: no frame, read only within the bound
             big.insert(big.end(), s.begin() + 64, s.end());
             std::ofstream(dir / "ubnvpdh.dat", std::ios::binary)
                 .write(reinterpret_cast<const char *>(big.data()), static_cast<std::streamsize>(big.size()));
         }},
        {"history_damaged", "ubnvpdh.dat", 1,
         [](const fs::path &dir, const Bytes &s) {
             Bytes damaged(s.begin(), s.begin() + 64);
             damaged.insert(damaged.end(), 100, 0x5A);
             damaged.insert(damaged.end(), s.begin() + 64, s.end());
             std::ofstream(dir / "ubnvpdh.dat", std::ios::binary)
                 .write(reinterpret_cast<const char *>(damaged.data()), static_cast<std::streamsize>(damaged.size()));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove(dir() / "ubnvpdh.tmp");
        write_file("ubnvpdh.dat", sound);
        c.spoil(dir(), sound);
        json found = vpdctl_json({"check"}, c.check_exit);
        bool named = false;
        for (const json &p : found["problems"]) named = named || (p["kind"] == c.kind && p["file"] == c.file);
        EXPECT_TRUE(named) << found.dump();
        ToolRun preview = vpdctl({"repair"});
        EXPECT_EQ(preview.exit_code, c.check_exit) << "as check: 1 while a problem is left" << preview.out << preview.err;
        EXPECT_NE(preview.out.find(c.file), std::string::npos) << preview.out;
        json made = vpdctl_json({"repair", "--yes"}, 0);
        bool repaired = false;
        for (const json &p : made["problems"]) repaired = repaired || (p["kind"] == c.kind && p["repaired"] == true);
        EXPECT_TRUE(repaired) << made.dump();
        ToolRun after = vpdctl({"check"});
        EXPECT_EQ(after.exit_code, 0) << after.out;
        EXPECT_EQ(after.out.find("ubnvpdh"), std::string::npos) << after.out;
        EXPECT_EQ(vpdctl_json({"history"})["entries"].size(), 1u) << "the entry kept";
    }
}

// A FIFO in the history's place is named as what it is, at once.
TEST_F(VpdctlHistoryTest, CheckNamesAFifoInTheHistorysPlace) {
    ASSERT_EQ(mkfifo((dir() / "ubnvpdh.dat").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "77X7777"}).exit_code, 0);
    json found = vpdctl_json({"check"}, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    bool named = false;
    for (const json &p : found["problems"]) named = named || p["kind"] == "history_not_regular";
    EXPECT_TRUE(named) << found.dump();
}

}  // namespace

namespace {

// A change whose history cannot be written still happens, and is told: on
// standard error and in JSON, naming the file, what failed and the system's
// cause; the history command names the cause and exits by its class.
TEST_F(VpdctlHistoryTest, AChangeThatCannotBeRecordedIsToldAtTheChange) {
    ASSERT_EQ(vpdctl({"history", "--enable"}).exit_code, 0);
    const std::string file = (dir() / "ubnvpdh.dat").string();
    ToolRun set = vpdctl({"set", "U0.1-P1-C1", "--pn", "77X7777"}, {"XPLAT_FAULTS=xdfc_write@ubnvpdh.dat:1"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_NE(set.err.find("warning: the change history " + file + ": a change could not be recorded"),
              std::string::npos)
        << set.err;
    EXPECT_NE(set.err.find("1 changes of this call not recorded"), std::string::npos) << set.err;
    json j = vpdctl_json({"set", "U0.1-P1-C1", "--pn", "88X8888"}, 0, {"XPLAT_FAULTS=xdfc_write@ubnvpdh.dat:1"});
    ASSERT_TRUE(j.contains("history_failure")) << j.dump();
    EXPECT_EQ(j["history_failure"]["file"], file);
    EXPECT_EQ(j["history_failure"]["missed_changes"], 1);
    json quiet = vpdctl_json({"set", "U0.1-P1-C1", "--pn", "99X9999"});
    EXPECT_FALSE(quiet.contains("history_failure")) << "a change recorded tells nothing";

    fs::remove(dir() / "ubnvpdh.dat");
    fs::create_directory(dir() / "ubnvpdh.dat");
    j = vpdctl_json({"set", "U0.1-P1-C1", "--pn", "11X1111"});
    ASSERT_TRUE(j.contains("history_failure")) << j.dump();
    EXPECT_EQ(j["history_failure"]["cause"], "not_regular");
    EXPECT_EQ(j["history_failure"]["error"], "not a regular file");
    ToolRun read = vpdctl({"history"});
    EXPECT_EQ(read.exit_code, 3);
    EXPECT_NE(read.err.find(file + " is not a regular file"), std::string::npos) << read.err;
}

}  // namespace

namespace {

// A command whose call dropped the history's oldest entries to keep its
// bound says so, on standard error and in JSON; every entry of its own
// stays.
TEST_F(VpdctlHistoryTest, ACommandThatDroppedTheOldestEntriesSaysSo) {
    ASSERT_EQ(vpdctl({"history", "--enable", "--max-bytes", "65536"}).exit_code, 0);
    std::string chain;
    for (int i = 0; i < 80; ++i) chain += "set U0.1-P1-C1 --pn P" + std::to_string(i) + "\n";
    ToolRun first = vpdctl({"run", "-"}, {"XTR_FILE="}, chain);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err.find("dropped"), std::string::npos) << first.err;
    json j = vpdctl_json({"run", "-"}, 0, {"XTR_FILE="}, chain);
    ASSERT_TRUE(j.contains("history_dropped")) << j.dump().substr(0, 2000);
    EXPECT_GT(j["history_dropped"]["entries"].get<uint64_t>(), 0u);
    json h = vpdctl_json({"history"});
    EXPECT_GE(h["entries"].size(), 80u) << "the newest call's entries all stay";
    EXPECT_EQ(h["history"]["missed_changes"], 0);
    ToolRun third = vpdctl({"run", "-"}, {"XTR_FILE="}, chain);
    EXPECT_NE(third.err.find("oldest entries to keep within its bound"), std::string::npos) << third.err;
}

}  // namespace

namespace {

std::vector<std::string> what_of(const json &doc) {
    std::vector<std::string> out;
    for (const json &e : doc["entries"]) out.push_back(e["command"].get<std::string>() + " " + e["location"].get<std::string>());
    return out;
}

// The queries people expect: the newest N, newest first, times in UTC, with
// an offset, in local time or relative to now, a range that runs backwards
// refused, and vpdctl's own command names.
TEST_F(VpdctlHistoryTest, QueriesByCountOrderTimeAndTheToolsCommandNames) {
    ASSERT_EQ(vpdctl({"history", "--enable"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "11X1111"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"rm", "U0.1-P1-C2", "--yes"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "22X2222"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"stamp", "--yes"}).exit_code, 0);
    // The stamp: its runs of the records' stamped values of before (the
    // sample's records held three different ones), then the rebuild.
    const std::vector<std::string> all = {"XVPD_ALTER U0.1-P1-C1",        "XVPD_DELETE U0.1-P1-C2",
                                          "XVPD_ALTER U0.1-P1-C1",        "XVPD_UPDATE_COMMON U0.1-P1",
                                          "XVPD_UPDATE_COMMON U0.1-P1-C1", "XVPD_UPDATE_COMMON U0.1-P1-M1",
                                          "XVPD_UPDATE_COMMON "};
    ASSERT_EQ(what_of(vpdctl_json({"history"})), all);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {{"-n", "2"}, {all[5], all[6]}},
        {{"-n", "2", "--newest-first"}, {all[6], all[5]}},
        {{"-r"}, {all.rbegin(), all.rend()}},
        {{"-n", "10"}, all},
        {{"--command", "set"}, {all[0], all[2]}},
        {{"--command", "rm"}, {all[1]}},
        {{"--command", "stamp"}, {all[3], all[4], all[5], all[6]}},
        {{"--command", "alter", "-n", "1"}, {all[2]}},
        {{"--since", "1 hour ago"}, all},
        {{"--since", "yesterday", "--until", "now"}, all},
        {{"--since", "2000-01-01T00:00:00+01:00"}, all},
        {{"--since", "2000-01-01 00:00 local"}, all},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> args = {"history"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const json got = vpdctl_json(args);
        EXPECT_EQ(what_of(got), c.want);
        EXPECT_EQ(got["count"], c.want.size());
    }
    ToolRun csv = vpdctl({"history", "--format", "csv", "-n", "1"});
    ASSERT_EQ(csv.exit_code, 0);
    ASSERT_EQ(lines(csv.out).size(), 2u) << csv.out;
    EXPECT_NE(lines(csv.out)[1].find("XVPD_UPDATE_COMMON"), std::string::npos) << csv.out;
    EXPECT_EQ(vpdctl({"history", "--until", "1 hour ago"}).exit_code, 1) << "none that old";
    ToolRun backwards = vpdctl({"history", "--since", "now", "--until", "1 hour ago"});
    EXPECT_EQ(backwards.exit_code, 2);
    EXPECT_NE(backwards.err.find("the range runs backwards"), std::string::npos) << backwards.err;
    EXPECT_EQ(vpdctl({"history", "-n", "0"}).exit_code, 2);
    // A local time is the machine's: the same instant in UTC and in a zone
    // two hours east of it.
    EXPECT_EQ(what_of(vpdctl_json({"history", "--until", "2000-01-01 02:00 local"}, 1, {"TZ=EET-2"})).size(), 0u);
    const json east = vpdctl_json({"history", "--since", "2000-01-01 02:00 local", "--until", "2999-01-01 02:00 local"},
                                  0, {"TZ=EET-2"});
    EXPECT_EQ(what_of(east), all);
    // A gap may hide a change of any command: the tool's names keep it.
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "33X3333"}, {"XPLAT_FAULTS=xdfc_write@ubnvpdh.dat:1"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "44X4444"}).exit_code, 0);
    for (const char *command : {"rm", "stamp", "XVPD_DELETE"}) {
        SCOPED_TRACE(command);
        const json got = vpdctl_json({"history", "--command", command, "-n", "1"});
        ASSERT_EQ(got["entries"].size(), 1u);
        EXPECT_EQ(got["entries"][0]["kind"], "gap");
    }
}

}  // namespace

namespace {

// Configuration and profile entries name their fields, as record entries
// do: what changed, field by field, and the fields before and after.
TEST_F(VpdctlHistoryTest, ConfigurationAndProfileEntriesNameTheirFields) {
    ASSERT_EQ(vpdctl({"history", "--enable"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"config", "set", "--serial", "99ZZZZZ"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"profile", "set", "--field-4", "ABC"}).exit_code, 0);
    const json j = vpdctl_json({"history"});
    ASSERT_EQ(j["entries"].size(), 2u);
    const json &config = j["entries"][0];
    EXPECT_EQ(config["kind"], "configuration");
    EXPECT_NE(config["what"].get<std::string>().find("serial_number: "), std::string::npos) << config["what"];
    EXPECT_NE(config["what"].get<std::string>().find(" -> 99ZZZZZ"), std::string::npos) << config["what"];
    EXPECT_EQ(config["after"]["fields"]["serial_number"], "99ZZZZZ");
    EXPECT_TRUE(config["before"]["fields"].contains("serial_number"));
    const json &profile = j["entries"][1];
    EXPECT_EQ(profile["what"], "field_4:  -> ABC");
    EXPECT_EQ(profile["after"]["fields"]["field_4"], "ABC");
    ToolRun table = vpdctl({"history"});
    EXPECT_NE(table.out.find("profile: field_4:  -> ABC"), std::string::npos) << table.out;
}

}  // namespace

namespace {

// The bound of an existing history is set in place, up to 1 GiB, never
// below the bytes it holds; its entries stay.
TEST_F(VpdctlHistoryTest, TheBoundOfAnExistingHistoryIsSetInPlace) {
    ASSERT_EQ(vpdctl({"history", "--enable", "--max-bytes", "65536"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "77X7777"}).exit_code, 0);
    EXPECT_EQ(vpdctl_json({"history"})["history"]["max_bytes"], 65536);
    ASSERT_EQ(vpdctl({"history", "--max-bytes", "268435456"}).exit_code, 0);
    json j = vpdctl_json({"history"});
    EXPECT_EQ(j["history"]["max_bytes"], 268435456);
    EXPECT_EQ(j["entries"].size(), 1u);
    ASSERT_EQ(vpdctl({"history", "--max-bytes", "1073741824"}).exit_code, 0);
    EXPECT_EQ(vpdctl({"history", "--max-bytes", "2147483648"}).exit_code, 2) << "past the largest bound";
    const uint64_t size = fs::file_size(dir() / "ubnvpdh.dat");
    ASSERT_GE(size, 8192u);
    ToolRun below = vpdctl({"history", "--max-bytes", std::to_string(size - 1)});
    EXPECT_EQ(below.exit_code, 2);
    EXPECT_NE(below.err.find("a bound below it would drop entries"), std::string::npos) << below.err;
    EXPECT_EQ(vpdctl_json({"history"})["history"]["max_bytes"], 1073741824) << "nothing changed";
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "88X8888"}).exit_code, 0);
    EXPECT_EQ(vpdctl_json({"history"})["entries"].size(), 2u);
}

}  // namespace

namespace {

std::string now_text() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us % 1000000));
    return text;
}

// The store at any moment: after each step of a sequence through the
// change paths of the library, export --as-of that moment equals the
// export made then, and list and show --as-of show its records; a moment
// before a stamp (whose values of before are not kept), before the history
// began, or before a change made outside it is refused, naming the oldest
// moment it can give.
TEST_F(VpdctlHistoryTest, TheStoreAsOfAnyMomentEqualsItsExportThen) {
    // A record without a location, second of the file, for the cleanup to drop.
    Bytes vpd = read_file("ubnvpd.dat");
    Bytes blank(vpd.begin(), vpd.begin() + 129);
    std::fill(blank.begin(), blank.begin() + 25, 0);
    blank[26] = 'L';
    vpd.insert(vpd.begin() + 129, blank.begin(), blank.end());
    write_file("ubnvpd.dat", vpd);
    ASSERT_EQ(vpdctl({"history", "--enable"}).exit_code, 0);
    struct Moment {
        std::string what, time, exported, listed;
    };
    std::vector<Moment> moments;
    auto take = [&](const std::string &what) {
        ToolRun e = vpdctl({"export"});
        ASSERT_EQ(e.exit_code, 0) << e.err;
        ToolRun l = vpdctl({"list"});
        moments.push_back({what, now_text(), e.out, l.out});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    take("the start");
    const std::string start_export = (dir() / "then.json").string(), backup = (dir() / "bk").string();
    const std::vector<std::vector<std::string>> steps = {
        {"set", "U0.1-P1-C1", "--pn", "11X1111"},
        {"set", "U0.9-P9-C9", "--pn", "22X2222"},
        {"rm", "U0.1-P1-C2", "--yes"},
        {"mv", "U0.1", "U0.2", "--yes"},
        {"config", "set", "--serial", "99ZZZZZ"},
        {"profile", "set", "--field-4", "ABC"},
        {"stamp", "--yes"},
        {"set", "U0.2-P1-C1", "--pn", "33X3333"},
        {"stamp", "--fix"},
        {"stamp", "--cleanup", "--yes"},
        {"config", "set", "--mt", "7777"},
        // The store operations: an import of the store of a moment before,
        // a restore of a backup, the reserve put in place by a repair, and a
        // first record after every record was deleted.
        {"backup", backup},
        {"set", "U0.2-P1-C1", "--pn", "77X7777"},
        {"import", "--yes", start_export},
        {"set", "U0.3-P3-C3", "--pn", "66X6666"},
        {"restore", "--yes", backup},
        {"repair", "--yes", "--from-reserve"},
        {"rm", "--all", "U0", "--yes"},
        {"set", "U0.5-P5-C5", "--pn", "55X5555"},
        {"stamp", "--yes"},
    };
    for (const auto &step : steps) {
        if (step[0] == "backup") std::ofstream(start_export) << vpdctl({"export"}).out;
        ToolRun r = vpdctl(step);
        ASSERT_EQ(r.exit_code, 0) << step[0] << ": " << r.err;
        take(step[0] + " " + step[1]);
    }
    for (const Moment &m : moments) {
        SCOPED_TRACE(m.what);
        ToolRun e = vpdctl({"export", "--as-of", m.time});
        ASSERT_EQ(e.exit_code, 0) << e.err;
        EXPECT_EQ(e.out, m.exported);
        EXPECT_EQ(vpdctl({"list", "--as-of", m.time}).out, m.listed);
    }
    ToolRun shown = vpdctl({"--json", "show", "U0.1-P1-C1", "--as-of", moments[1].time});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_NE(shown.out.find("11X1111"), std::string::npos) << shown.out;

    ToolRun before = vpdctl({"export", "--as-of", "2000-01-01"});
    EXPECT_EQ(before.exit_code, 1);
    EXPECT_NE(before.err.find("gives the store from "), std::string::npos) << before.err;

    // A stamp keeps the stamped values of before, record by record (in runs
    // of records that held the same): one entry here for the whole store,
    // the one record added after every record was deleted.
    const json stamps = vpdctl_json({"history", "--command", "stamp", "-n", "2"});
    ASSERT_EQ(stamps["entries"].size(), 2u);
    EXPECT_EQ(stamps["entries"][0]["kind"], "stamped");
    EXPECT_EQ(stamps["entries"][0]["records_changed"], 1) << "every record of the store, in one run";
    EXPECT_EQ(stamps["entries"][0]["stamped_before"]["machine_type"], "7777");
    EXPECT_EQ(stamps["entries"][1]["kind"], "rebuild");

    // A change made outside the history is found, never undone into a
    // wrong store.
    vpd = read_file("ubnvpd.dat");
    vpd[26] = 'Z';
    write_file("ubnvpd.dat", vpd);
    ToolRun outside = vpdctl({"export", "--as-of", moments[moments.size() - 2].time});
    EXPECT_EQ(outside.exit_code, 1);
    EXPECT_NE(outside.err.find("changed outside the history"), std::string::npos) << outside.err;
    ASSERT_EQ(vpdctl({"set", "U0.2-P1-C1", "--pn", "44X4444"}).exit_code, 0);
    ToolRun after_outside = vpdctl({"export", "--as-of", moments.back().time});
    EXPECT_EQ(after_outside.exit_code, 1) << "the store of then is not known";
    EXPECT_NE(after_outside.err.find("changed outside the history"), std::string::npos) << after_outside.err;
}

}  // namespace

namespace {

// vpdctl's names of the store operations find their entries: import,
// restore, repair, init and the first record that set adds to a store whose
// records were all deleted.
TEST_F(VpdctlHistoryTest, TheToolsNamesOfTheStoreOperationsFindTheirEntries) {
    const fs::path created = dir() / "made";
    ASSERT_EQ(vpdctl({"init", created.string(), "--location", "U0.1-P1", "--serial", "10ABCDE"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"history", "--enable"}).exit_code, 0);
    const fs::path backup = dir() / "bk";
    ASSERT_EQ(vpdctl({"backup", backup.string()}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "11X1111"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"restore", "--yes", backup.string()}).exit_code, 0);
    ToolRun exported = vpdctl({"export"});
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "22X2222"}).exit_code, 0);
    const fs::path saved = dir() / "saved.json";
    std::ofstream(saved) << exported.out;
    ASSERT_EQ(vpdctl({"import", "--yes", saved.string()}).exit_code, 0);
    // The reserve copy, which the import left as it was, put back in place.
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C1", "--pn", "33X3333"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"repair", "--yes", "--from-reserve"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"rm", "--all", "U0", "--yes"}).exit_code, 0);
    ASSERT_EQ(vpdctl({"set", "U0.7-P7", "--pn", "77X7777", "--ccin", "28E5"}).exit_code, 0);
    const struct {
        const char *command;
        const char *library_name;
    } cases[] = {{"restore", "XVPD_STORE_RESTORE"}, {"import", "XVPD_STORE_IMPORT"}, {"repair", "XVPD_STORE_REPAIR"},
                 {"set", "XVPD_STORE_PUT_FILE"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const json got = vpdctl_json({"history", "--command", c.command});
        bool found = false;
        for (const json &e : got["entries"]) found = found || e["command"] == c.library_name;
        EXPECT_TRUE(found) << got.dump();
    }
    // A store made with its history starts it with the store as made.
    const json made = json::parse(run_tool(VPDCTL_PATH, {"--json", "--dir", created.string(), "history"}).out);
    EXPECT_TRUE(made["entries"].empty()) << made.dump();
}

}  // namespace
