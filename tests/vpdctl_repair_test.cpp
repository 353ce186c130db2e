// vpdctl backup, restore, repair and reserve, and what check finds beyond the
// files' own problems, run as the built binary on damaged stores the tests
// make: cut records, an empty file, a leftover tempvpd.dat with and without
// the intent record of a rebuild.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "vpdctl_fixture.h"
#include "xsem.h"
#include "xvpd_store.h"

namespace {

using nlohmann::json;

// Passes when part occurs anywhere in text, so a caller that must pin the end of a message adds
// the newline to part itself.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The four files a backup holds, in the order the restore message lists them. The fault cases lean
// on this order: a failure at the third name comes after work on the first two.
const char *const kFiles[] = {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat"};

std::string intent_line(std::size_t bytes) {
    return "UBNVPDJ 1 ubnvpd.dat tempvpd.dat " + std::to_string(bytes) + "\n";
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Adds whole-store snapshots and a reset to the fixture, so that a test can compare everything in
// the store directory before and after a command, not just the file it expects to change.
class VpdctlRepairTest : public VpdctlTest {
protected:
    // Maps each regular file in the store directory to its bytes. Comparing two such maps shows
    // changed contents and also files that appeared or vanished. Subdirectories are skipped, so a
    // backup made under dir() doesn't count as a change to the store.
    std::map<std::string, Bytes> store_bytes() const {
        std::map<std::string, Bytes> all;
        for (const auto &entry : fs::directory_iterator(dir())) {
            std::string name = entry.path().filename().string();
            // The trace and the microcode log are no store files.
            if (entry.is_regular_file() && name != "trace.log" && name != "microcode.log") all[name] = read_file(name);
        }
        return all;
    }
    // Reads a file outside the store, mostly from a backup directory. A file that can't be opened
    // gives empty Bytes and no error, so a comparison with real contents fails, while one with
    // another empty result would pass.
    Bytes in(const fs::path &d, const std::string &name) const {
        std::ifstream f(d / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // Empties the directory first, because copy_file throws when its target exists and because
    // leftovers such as tempvpd.dat or ubnvpdj.dat would leak into the next case.
    void reset_store() const {
        for (const auto &entry : fs::directory_iterator(dir())) fs::remove_all(entry.path());
        for (const auto &entry : fs::directory_iterator(VPDCTL_SAMPLE))
            fs::copy_file(entry.path(), dir() / entry.path().filename());
    }
    // Keeps the order in which check lists its problems, so comparisons with the result also pin
    // that order. Notes sit in the same array and are included.
    std::vector<std::string> kinds(const json &j) const {
        std::vector<std::string> out;
        for (const json &p : j["problems"]) out.push_back(p["kind"]);
        return out;
    }
};

// ---- backup and restore ---------------------------------------------------

TEST_F(VpdctlRepairTest, BackupCopiesTheDataFilesAndRestorePutsThemBack) {
    fs::path backup = dir() / "backup";
    ToolRun run = vpdctl({"backup", backup.string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "backup: 4 files of " + dir().string() + " copied to " + backup.string())) << run.out;
    for (const char *name : kFiles) EXPECT_EQ(in(backup, name), read_file(name)) << name;
    Bytes list = in(backup, "vpdctl-backup.txt");
    std::string manifest(list.begin(), list.end());
    EXPECT_EQ(manifest.substr(0, 48), "VPDCTL-BACKUP 1\nubnvpd.dat 516 91cf729b67daf36a\n") << manifest;

    // A backup never overwrites one.
    run = vpdctl({"backup", backup.string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_TRUE(has(run.err, "already holds ubnvpd.dat")) << run.err;
    // A second directory is needed, since the first now holds a backup and would be refused.
    json j = vpdctl_json({"backup", (dir() / "second").string()});
    ASSERT_EQ(j["files"].size(), 4u);
    EXPECT_EQ(j["files"][0]["file"], "ubnvpd.dat");
    EXPECT_EQ(j["files"][0]["size"], 516);
    EXPECT_EQ(j["files"][0]["hash"], "91cf729b67daf36a");

    // The store is damaged and left by an interrupted rebuild; restore
    // puts the backup back and removes the intent record, so that no later
    // call restores the old tempvpd.dat over it.
    auto saved = store_bytes();
    Bytes cut = read_file("ubnvpd.dat");
    // 200 bytes are one whole record of 129 and 71 bytes of a second, so the file is not whole.
    cut.resize(200);
    write_file("ubnvpd.dat", cut);
    write_file("ubnvpdc.dat", Bytes(77, 'C'));
    write_file("tempvpd.dat", Bytes(129, 'T'));
    // The size matches the 129 bytes just written to tempvpd.dat, so the record holds: left in
    // place, it would let a later repair copy the 'T' bytes over the restored file.
    write_file("ubnvpdj.dat", bytes_of(intent_line(129)));
    run = vpdctl({"restore", backup.string(), "--yes"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "restore: 4 files of " + backup.string() + " put in place in " + dir().string() +
                                 ": ubnvpd.dat ubnvpdc.dat ubnvpdp.dat ubnvpdf.dat"))
        << run.out;
    EXPECT_TRUE(has(run.out, "the intent record ubnvpdj.dat of an interrupted rebuild and tempvpd.dat were removed"));
    for (const char *name : kFiles) EXPECT_EQ(read_file(name), saved[name]) << name;
    EXPECT_FALSE(exists("ubnvpdj.dat"));
    EXPECT_FALSE(exists("tempvpd.dat"));

    // The intent record went away in the restore above, so this run has none to remove and must
    // say so.
    j = vpdctl_json({"restore", backup.string()});
    EXPECT_EQ(j["files"].size(), 4u);
    EXPECT_EQ(j["intent_record_removed"], false);
    EXPECT_EQ(vpdctl({"check"}).exit_code, 0);
}

// Each case spoils a fresh backup in one way and expects restore to refuse it as a whole, with a
// message naming the file and the store left byte for byte as it was.
TEST_F(VpdctlRepairTest, RestoreRefusesABackupThatIsNotSound) {
    fs::path backup = dir() / "backup";
    ASSERT_EQ(vpdctl({"backup", backup.string()}).exit_code, 0);
    struct Case {
        const char *name;
        std::function<void()> damage;
        const char *message;
    };
    // Changes one file of the backup in place and leaves vpdctl-backup.txt alone, so the list no
    // longer matches. The temporary stream is closed at the end of the statement, so the bytes are
    // on file before the tool runs.
    auto rewrite = [&](const char *name, const std::function<void(Bytes &)> &change) {
        Bytes b = in(backup, name);
        change(b);
        std::ofstream(backup / name, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    };
    // The flipped bit keeps the size, so only the hash can show it. The cut to 300 bytes leaves
    // two whole records, which end at 258, and 42 bytes over; restore reports that as a partial
    // record.
    const Case cases[] = {
        {"a changed byte", [&] { rewrite("ubnvpdp.dat", [](Bytes &b) { b[40] ^= 1; }); },
         "ubnvpdp.dat: differs from the size or hash that vpdctl-backup.txt lists"},
        {"a cut record", [&] { rewrite("ubnvpd.dat", [](Bytes &b) { b.resize(300); }); },
         "ubnvpd.dat: offset 258: 42 bytes after the last whole record"},
        {"a missing file", [&] { fs::remove(backup / "ubnvpdc.dat"); }, "ubnvpdc.dat: cannot be read"},
        {"no backup at all", [&] { fs::remove_all(backup); fs::create_directories(backup); },
         "ubnvpd.dat: not in the backup"},
    };
    auto before = store_bytes();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The damaged backup of the last case must go first, because backup refuses a directory
        // that already holds one.
        fs::remove_all(backup);
        ASSERT_EQ(vpdctl({"backup", backup.string()}).exit_code, 0);
        c.damage();
        // Run without --yes: an unsound backup is refused with exit code 3 at this stage already.
        ToolRun run = vpdctl({"restore", backup.string()});
        EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
        EXPECT_TRUE(has(run.err, c.message)) << run.err;
        EXPECT_TRUE(has(run.err, "is not a sound backup; nothing was restored")) << run.err;
        EXPECT_EQ(store_bytes(), before);
    }
}

TEST_F(VpdctlRepairTest, RestoreThatFailsPartWayLeavesNoTemporary) {
    SKIP_WITHOUT_FAULT_INJECTION();
    fs::path backup = dir() / "backup";
    ASSERT_EQ(vpdctl({"backup", backup.string()}).exit_code, 0);
    write_file("ubnvpd.dat", vpd_file({{"U9", "OTHER"}}));
    write_file("ubnvpdc.dat", Bytes(77, 'C'));
    auto damaged = store_bytes();

    // A temporary that cannot be written: nothing is put in place.
    ToolRun run = vpdctl({"restore", backup.string(), "--yes"}, {"XPLAT_FAULTS=xdfc_dir_write_temp@ubnvpdp.dat:1"});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(has(run.err, "cannot write")) << run.err;
    EXPECT_EQ(store_bytes(), damaged);

    // A rename that fails once the set is committed: the set is finished
    // at once, every file is the backup's.
    run = vpdctl({"restore", backup.string(), "--yes"}, {"XPLAT_FAULTS=xdfc_dir_rename@ubnvpdc.dat:1"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), in(backup, "ubnvpd.dat"));
    EXPECT_EQ(read_file("ubnvpdc.dat"), in(backup, "ubnvpdc.dat"));
    for (const auto &[name, bytes] : store_bytes()) EXPECT_EQ(name.find(".new"), std::string::npos) << name;

    // Killed between its renames: the next command finishes the set before
    // it reads anything, so that it sees every file new.
    write_file("ubnvpd.dat", vpd_file({{"U9", "OTHER"}}));
    write_file("ubnvpdc.dat", Bytes(77, 'C'));
    run = vpdctl({"restore", backup.string(), "--yes"}, {"XPLAT_FAULTS=xdfc_dir_rename@ubnvpdp.dat:1:crash"});
    EXPECT_EQ(run.signal, 9) << run.err;
    EXPECT_EQ(read_file("ubnvpdp.dat.new"), in(backup, "ubnvpdp.dat"));
    EXPECT_TRUE(exists("ubnvpds.dat")) << "the set's intent";
    EXPECT_EQ(vpdctl({"check"}).exit_code, 0);
    for (const char *name : {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat"})
        EXPECT_EQ(read_file(name), in(backup, name)) << name;
    for (const auto &[name, bytes] : store_bytes()) EXPECT_EQ(name.find(".new"), std::string::npos) << name;
    EXPECT_FALSE(exists("ubnvpds.dat"));

    // Killed before its intent: the temporaries stay and the files are all
    // old; check names them, repair removes them, and the restore can be
    // run again.
    write_file("ubnvpd.dat", vpd_file({{"U9", "OTHER"}}));
    damaged = store_bytes();
    run = vpdctl({"restore", backup.string(), "--yes"}, {"XPLAT_FAULTS=xdfc_dir_write_temp@ubnvpds.dat:1:crash"});
    EXPECT_EQ(run.signal, 9) << run.err;
    EXPECT_EQ(read_file("ubnvpd.dat"), damaged["ubnvpd.dat"]);
    json j = vpdctl_json({"check"}, 0);  // notes: the store is sound
    std::vector<std::string> left;
    for (const json &p : j["problems"])
        if (p["kind"] == "leftover_new") left.push_back(p["file"]);
    EXPECT_EQ(left, (std::vector<std::string>{"ubnvpd.dat.new", "ubnvpdc.dat.new", "ubnvpdp.dat.new",
                                              "ubnvpdf.dat.new"}));
    EXPECT_EQ(read_file("ubnvpd.dat"), damaged["ubnvpd.dat"]) << "check puts no temporary in place";
    run = vpdctl({"repair", "--yes"});
    EXPECT_TRUE(has(run.out, "  repair: remove ubnvpdp.dat.new\n")) << run.out;
    EXPECT_FALSE(exists("ubnvpdp.dat.new"));
    EXPECT_FALSE(exists("ubnvpdf.dat.new"));
    ASSERT_EQ(vpdctl({"restore", backup.string(), "--yes"}).exit_code, 0);
    EXPECT_EQ(vpdctl({"check"}).exit_code, 0);
}

// ---- repair and check -----------------------------------------------------

struct RepairCase {
    const char *name;
    std::function<void()> damage;
    std::vector<std::string> check_kinds;  // what check reports
    std::vector<std::string> lines;        // what repair shows
    std::vector<std::string> args = {};    // extra options of repair
    int exit_after = 0;                    // of repair --yes
    // Unset and empty differ: unset expects the damaged bytes to be kept, while Bytes{} states
    // outright that the file must still be empty.
    std::optional<Bytes> live_after = {};  // ubnvpd.dat after it; none: unchanged
    int check_exit = 1;                    // of check: 0 when it finds only notes
};

TEST_F(VpdctlRepairTest, RepairShowsEachProblemAndMakesItsRepairOnYes) {
    const Bytes sample = read_file("ubnvpd.dat");
    const Bytes first3(sample.begin(), sample.begin() + 3 * 129);
    const RepairCase cases[] = {
        {"a cut record",
         [&] { write_file("ubnvpd.dat", Bytes(sample.begin(), sample.begin() + 3 * 129 + 5)); },
         {"partial_record"},
         {"ubnvpd.dat: offset 387: 5 bytes after the last whole record (a partial record)",
          "  repair: cut ubnvpd.dat to 3 records, removing the 5 bytes at offset 387: 55302e312d",
          // The reserve copy, older than the repaired file, is a note in
          // check's words; repair judges as check: nothing is left.
          "note: ubnvpdf.dat: offset 387: the reserve copy (4 records) differs from ubnvpd.dat (3 records) from "
          "this offset on; 'vpdctl reserve' refreshes it",
          "  repair: none here: 'vpdctl reserve' refreshes it",
          "repair: 1 problem, 1 note, 1 to repair with --yes, 1 without a repair"},
         {}, 0, first3},
        {"an empty file",
         [&] { write_file("ubnvpd.dat", {}); },
         {"empty"},
         {"ubnvpd.dat: holds no record (the library refuses it and puts the reserve copy in its place)",
          "  repair: none here: --from-reserve puts the reserve copy in its place",
          "repair: 1 problem, 0 to repair with --yes, 1 without a repair"},
         {}, 1},
        {"a leftover tempvpd.dat without an intent record",
         [&] { write_file("tempvpd.dat", vpd_file({{"OLD", "OLDPN"}})); },
         {"leftover_temp"},
         {"tempvpd.dat: left by a rewrite that did not finish: scratch that no intent record names, never "
          "restored from",
          "  repair: remove tempvpd.dat"},
         {}, 0, sample, 0},
        {"an interrupted rebuild: tempvpd.dat and the intent record",
         [&] {
             write_file("tempvpd.dat", sample);
             write_file("ubnvpd.dat", Bytes(sample.begin(), sample.begin() + 200));
             write_file("ubnvpdj.dat", bytes_of(intent_line(sample.size())));
         },
         {"partial_record", "intent_record"},
         {"ubnvpdj.dat: the intent record of an interrupted rebuild: ubnvpd.dat is not whole and tempvpd.dat "
          "holds the whole backup of it (516 bytes); 'vpdctl repair' restores it",
          "  repair: restore ubnvpd.dat from tempvpd.dat (4 records), then remove ubnvpdj.dat and tempvpd.dat",
          "repair: 1 problem, 1 to repair with --yes, 0 without a repair"},
         {}, 0, sample},
        {"an intent record whose size does not match: never restored from",
         [&] {
             write_file("ubnvpd.dat", first3);
             write_file("ubnvpdf.dat", first3);
             write_file("tempvpd.dat", sample);
             write_file("ubnvpdj.dat", bytes_of(intent_line(645)));
         },
         {"stale_intent_record", "leftover_temp"},
         {"ubnvpdj.dat: an intent record that does not hold (tempvpd.dat is 516 bytes, not the 645 it names): "
          "tempvpd.dat is no backup to restore from",
          "  repair: remove ubnvpdj.dat; tempvpd.dat is not restored from", "  repair: remove tempvpd.dat"},
         {}, 0, first3, 0},
        {"an intent record beside a whole ubnvpd.dat: the rebuild's new file stays",
         [&] {
             write_file("ubnvpd.dat", first3);
             write_file("ubnvpdf.dat", first3);
             write_file("tempvpd.dat", sample);
             write_file("ubnvpdj.dat", bytes_of(intent_line(sample.size())));
         },
         {"stale_intent_record", "leftover_temp"},
         {"ubnvpdj.dat: an intent record that does not hold (ubnvpd.dat is whole): tempvpd.dat is no backup to "
          "restore from"},
         {}, 0, first3, 0},
        {"an intent record cut short by the rebuild that wrote it",
         [&] {
             write_file("tempvpd.dat", sample);
             write_file("ubnvpd.dat", {});
             write_file("ubnvpdj.dat", bytes_of("UBNVPDJ 1 ubnvpd.da"));
         },
         {"empty", "stale_intent_record", "leftover_temp"},
         {"ubnvpdj.dat: an intent record that does not hold (it names no backup): tempvpd.dat is no backup to "
          "restore from",
          "  repair: none here: --from-reserve puts the reserve copy in its place",
          "  repair: none while ubnvpd.dat holds no record: tempvpd.dat may hold the only copy of its records "
          "and is kept (never restored from by itself)"},
         {}, 1, Bytes{}},
        {"a reserve copy taken by name",
         [&] { write_file("ubnvpd.dat", vpd_file({{"U9", "OTHER"}})); },
         {"reserve_differs"},
         {"ubnvpd.dat: to be replaced by the reserve copy, as asked",
          "  repair: replace ubnvpd.dat by the reserve copy ubnvpdf.dat (4 records)"},
         {"--from-reserve"}, 0, sample, 0},
    };
    for (const RepairCase &c : cases) {
        SCOPED_TRACE(c.name);
        reset_store();
        c.damage();
        auto damaged = store_bytes();

        json checked = vpdctl_json({"check"}, c.check_exit);
        EXPECT_EQ(kinds(checked), c.check_kinds) << checked.dump(2);

        std::vector<std::string> args = {"repair"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun shown = vpdctl(args);
        // Exit 1 while a problem is left (--from-reserve asks for one); notes
        // alone leave it 0, as for check.
        EXPECT_EQ(shown.exit_code, c.check_exit == 0 && c.args.empty() ? 0 : 1) << shown.out << shown.err;
        for (const std::string &line : c.lines) EXPECT_TRUE(has(shown.out, line + "\n")) << line << "\n" << shown.out;
        EXPECT_EQ(store_bytes(), damaged) << "repair without --yes changed the store";

        args.insert(args.begin(), "--json");
        args.push_back("--yes");
        ToolRun made = vpdctl(args);
        EXPECT_EQ(made.exit_code, c.exit_after) << made.out << made.err;
        json j = json::parse(made.out);
        EXPECT_EQ(j["exit_code"], c.exit_after);
        EXPECT_FALSE(j["problems"].empty());
        for (const json &p : j["problems"]) EXPECT_EQ(p["repaired"], p["repairable"]) << p.dump();
        EXPECT_EQ(read_file("ubnvpd.dat"), c.live_after ? *c.live_after : damaged["ubnvpd.dat"]);
        if (c.exit_after == 0) {
            EXPECT_FALSE(exists("ubnvpdj.dat"));
            EXPECT_FALSE(exists("tempvpd.dat"));
            ToolRun after = vpdctl({"check"});
            EXPECT_EQ(after.exit_code, 0) << after.out;
        }
    }
}

// A store in daily use carries a reserve copy older than the live file and
// may carry the scratch of a killed rewrite: check names them as notes and
// still passes the store.
TEST_F(VpdctlRepairTest, CheckPassesASoundStoreWithNotes) {
    write_file("ubnvpd.dat", vpd_file({{"U9", "OTHER"}}));
    write_file("tempvpd.dat", vpd_file({{"OLD", "OLDPN"}}));
    ToolRun run = vpdctl({"check"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(has(run.out, "note: tempvpd.dat: left by a rewrite")) << run.out;
    EXPECT_TRUE(has(run.out, "note: ubnvpdf.dat: offset 1: the reserve copy")) << run.out;
    EXPECT_TRUE(has(run.out, ", 0 problems, 2 notes\n")) << run.out;
    json j = vpdctl_json({"check"});
    EXPECT_EQ(j["summary"]["problems"], 0);
    EXPECT_EQ(j["summary"]["notes"], 2);
    for (const json &p : j["problems"]) EXPECT_EQ(p["note"], true) << p.dump();
    // repair counts and exits as check does: notes are no problems, even
    // one that a repair would clear (the scratch).
    json r = vpdctl_json({"repair"}, 0);
    EXPECT_EQ(r["summary"]["problems"], 0);
    EXPECT_EQ(r["summary"]["notes"], 2);
    EXPECT_TRUE(has(vpdctl({"repair"}).out, "repair: 0 problems, 2 notes, ")) << vpdctl({"repair"}).out;

    write_file("ubnvpd.dat", Bytes(129 + 5, 'x'));
    j = vpdctl_json({"check"}, 1);
    EXPECT_EQ(j["summary"]["notes"], 1);
}

TEST_F(VpdctlRepairTest, RepairOfASoundStoreFindsNothing) {
    ToolRun run = vpdctl({"repair", "--yes"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "repair: 0 problems\n");
    json j = vpdctl_json({"repair"});
    EXPECT_TRUE(j["problems"].empty());
    EXPECT_EQ(j["summary"]["left"], 0);
}

TEST_F(VpdctlRepairTest, ReserveRefreshesTheReserveCopyFromASoundFile) {
    // Adds a fifth record behind the four of the sample, so the reserve copy first differs at 4 *
    // 129 = 516, where it ends.
    ASSERT_EQ(vpdctl({"set", "U0.1-P1-C3", "--pn", "12R3456"}).exit_code, 0);
    ToolRun check = vpdctl({"check"});
    EXPECT_EQ(check.exit_code, 0);
    EXPECT_TRUE(has(check.out, "note: ubnvpdf.dat: offset 516: the reserve copy (4 records) differs from ubnvpd.dat "
                               "(5 records) from this offset on; 'vpdctl reserve' refreshes it"))
        << check.out;

    ToolRun run = vpdctl({"reserve"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "reserve: ubnvpdf.dat refreshed from ubnvpd.dat (5 records)\n");
    EXPECT_EQ(read_file("ubnvpdf.dat"), read_file("ubnvpd.dat"));
    EXPECT_EQ(vpdctl({"check"}).exit_code, 0);
    // A second run finds nothing to refresh; it reports changed as false and exits with 1, not 0.
    json j = vpdctl_json({"reserve"}, 1);
    EXPECT_EQ(j["changed"], false);
    EXPECT_EQ(j["records"], 5);

    // A damaged ubnvpd.dat never becomes the reserve copy.
    Bytes reserve = read_file("ubnvpdf.dat");
    Bytes cut = read_file("ubnvpd.dat");
    // Five records are 645 bytes; 635 leaves four whole ones and 119 bytes of the fifth.
    cut.resize(cut.size() - 10);
    write_file("ubnvpd.dat", cut);
    run = vpdctl({"reserve"});
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_TRUE(has(run.err, "a partial record")) << run.err;
    EXPECT_EQ(read_file("ubnvpdf.dat"), reserve);
}

TEST_F(VpdctlRepairTest, ChangingCommandsNeedANamedStore) {
    // The first element spells out its type because the element type of the braced list is deduced
    // from it. None of the argument lists carries --dir, and each command must stop with exit code
    // 2 before it touches a store.
    for (std::vector<std::string> args : {std::vector<std::string>{"repair"}, {"reserve"}, {"restore", "x"}}) {
        ToolRun run = run_tool(VPDCTL_PATH, args, {"XDFC_DIR="});
        EXPECT_EQ(run.exit_code, 2) << args[0];
        EXPECT_TRUE(has(run.err, "give --dir DIR or set XDFC_DIR")) << run.err;
    }
}

TEST_F(VpdctlRepairTest, StoreCommandsWaitForTheLock) {
    void *handle = nullptr;
    int32_t rc = 0;
    // The test process takes the store's lock itself, under the same key as the tool, so the tool
    // must wait and names this process as the holder.
    ASSERT_EQ(xsem_getSemaphoreHandle(&handle, XVPD_LOCK_KEY, &rc), 0);
    ASSERT_EQ(xsem_lockSemaphore(handle, 300000000, &rc), 0);
    ToolRun refused = vpdctl({"--timeout", "0", "reserve"});
    EXPECT_EQ(refused.exit_code, 4) << refused.err;
    EXPECT_TRUE(has(refused.err, "the store could not be locked (semaphore key 0x96728014): the wait ran out (held by pid " +
                                       std::to_string(getpid()) + ")"))
        << refused.err;
    // Atomic because the thread sets it while the test reads it. run is a plain object, so it may
    // be read only after join.
    std::atomic<bool> done{false};
    ToolRun run;
    std::thread backup([&] {
        run = vpdctl({"backup", (dir() / "backup").string()});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Both values are taken before the unlock, since the backup may finish at any moment after it.
    bool finished_while_locked = done;
    bool copied_while_locked = fs::exists(dir() / "backup" / "ubnvpd.dat");
    // The unlock must come before join, or the test would wait for a tool that waits for the test.
    // No ASSERT stands between the thread's start and its join, because an early return would
    // destroy a running thread and end the program.
    xsem_unlockSemaphore(handle, &rc);
    xsem_freeSemaphoreHandle(handle, &rc);
    backup.join();
    EXPECT_FALSE(finished_while_locked);
    EXPECT_FALSE(copied_while_locked);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(fs::exists(dir() / "backup" / "vpdctl-backup.txt"));
}

}  // namespace
