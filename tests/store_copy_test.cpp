// Backup, restore and the reserve copy through the C interface: the files a
// backup holds and its list, a restore that checks the backup first and
// puts every file in place or none, and the failure paths through the
// platform's fault injection.
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "store_api.h"

namespace {

// Each test starts from a fresh sample store. The path in backup_ is set here but the directory is
// not made, so the first backup of a test creates it and finds no older copy there.
class StoreCopyTest : public StoreApiTest {
protected:
    void SetUp() override {
        StoreApiTest::SetUp();
        write_sample_store();
        backup_ = dir() / "backup";
    }
    // A file that cannot be opened reads as empty bytes, the same as an empty file, so a test asks
    // fs::exists when absence itself matters.
    Bytes in_backup(const std::string &name) const {
        std::ifstream f(backup_ / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    void put_in_backup(const std::string &name, const Bytes &b) const {
        std::ofstream(backup_ / name, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // The map has an entry for each of the four files that exists, so comparing two of these
    // snapshots catches a file that vanished or appeared as well as one whose bytes changed.
    std::map<std::string, Bytes> data_files() const {
        std::map<std::string, Bytes> all;
        for (const char *name : {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat"})
            if (exists(name)) all[name] = read_file(name);
        return all;
    }
    int32_t backup(Seen *seen = nullptr, uint32_t flags = 0) {
        return xvpd_store_backup(store_, backup_.c_str(), flags, seen ? gather_file : nullptr, seen);
    }
    int32_t restore(Seen &seen, uint32_t flags = 0, int32_t *intent_removed = nullptr) {
        return xvpd_store_restore(store_, backup_.c_str(), flags, gather_file, gather_finding, &seen, intent_removed);
    }
    fs::path backup_;
};

TEST_F(StoreCopyTest, BackupHoldsTheDataFilesFromTheOneTableAndItsList) {
    Seen seen;
    ASSERT_EQ(backup(&seen), XVPD_STORE_OK) << xvpd_store_message(store_);
    std::vector<std::string> data;
    for (int32_t id = 0; id < XVPD_FILE_COUNT; ++id)
        if (xvpd_store_file_role(id) == XVPD_ROLE_DATA) data.emplace_back(xvpd_store_file_name(id));
    EXPECT_EQ(seen.file_names, data);
    std::string list;
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(in_backup(data[i]), read_file(data[i])) << data[i];
        EXPECT_EQ(seen.files[i].size, read_file(data[i]).size());
        char line[128];
        std::snprintf(line, sizeof line, "%s %llu %016llx\n", data[i].c_str(),
                      static_cast<unsigned long long>(seen.files[i].size),
                      static_cast<unsigned long long>(seen.files[i].hash));
        list += line;
    }
    Bytes written = in_backup(XVPD_BACKUP_LIST);
    EXPECT_EQ(std::string(written.begin(), written.end()), "VPDCTL-BACKUP 1\n" + list);

    // A backup never overwrites one.  A store whose records were all
    // deleted (its configuration, no ubnvpd.dat) is backed up without it; a
    // directory without either holds no store.
    EXPECT_EQ(backup(), XVPD_STORE_E_REFUSED);
    EXPECT_NE(std::string(xvpd_store_message(store_)).find("already holds ubnvpd.dat"), std::string::npos);
    fs::remove_all(backup_);
    fs::remove(path("ubnvpd.dat"));
    EXPECT_EQ(backup(), XVPD_STORE_OK);
    EXPECT_FALSE(fs::exists(backup_ / "ubnvpd.dat"));
    EXPECT_TRUE(fs::exists(backup_ / "ubnvpdc.dat"));
    fs::remove_all(backup_);
    fs::remove(path("ubnvpdc.dat"));
    EXPECT_EQ(backup(), XVPD_STORE_E_NO_STORE);
}

TEST_F(StoreCopyTest, RestorePutsEveryFileBackAndRemovesAnInterruptedRebuild) {
    ASSERT_EQ(backup(), XVPD_STORE_OK);
    auto saved = data_files();
    write_file("ubnvpd.dat", Bytes(200, 'x'));
    write_file("ubnvpdc.dat", Bytes(77, 'C'));
    write_file("tempvpd.dat", Bytes(129, 'T'));
    // The intent names the file being rebuilt, its temporary and 129, which is the size of the
    // tempvpd.dat written above, so the pair looks like a rebuild stopped midway.
    std::string intent = "UBNVPDJ 1 ubnvpd.dat tempvpd.dat 129\n";
    write_file("ubnvpdj.dat", Bytes(intent.begin(), intent.end()));

    Seen dry;
    ASSERT_EQ(restore(dry, XVPD_RESTORE_DRY_RUN), XVPD_STORE_OK);
    EXPECT_EQ(read_file("ubnvpdc.dat"), Bytes(77, 'C')) << "a dry run changes nothing";
    EXPECT_EQ(dry.file_names.size(), 4u);

    // The damaged ubnvpd.dat is 200 bytes, one record and 71 bytes more, so this also shows that a
    // partial record in the live file does not stop a restore. It is the backup that has to be
    // sound.
    Seen seen;
    int32_t removed = 0;
    ASSERT_EQ(restore(seen, 0, &removed), XVPD_STORE_OK) << xvpd_store_message(store_);
    EXPECT_EQ(data_files(), saved);
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(exists("ubnvpdj.dat"));
    EXPECT_FALSE(exists("tempvpd.dat"));
    for (const auto &[name, bytes] : saved) EXPECT_FALSE(exists(name + ".new"));
}

// A backup holds the change history, listed with its hash like the data
// files and checked against the list by a restore.  A restore leaves the
// store's own history in place, whatever the backup holds: it never takes
// entries away, and it is itself the history's newest group (see
// store_change_test.cpp); the backup's history stays readable in the
// backup.
TEST_F(StoreCopyTest, ABackupCarriesTheHistoryAndARestoreKeepsTheStoresOwn) {
    ASSERT_EQ(xvpd_store_history_enable(store_, 0), XVPD_HISTORY_OK);
    const Bytes history = read_file("ubnvpdh.dat");
    Seen seen;
    ASSERT_EQ(backup(&seen), XVPD_STORE_OK) << xvpd_store_message(store_);
    ASSERT_EQ(seen.file_names.back(), "ubnvpdh.dat");
    EXPECT_EQ(seen.files.back().rules, XVPD_RULES_HISTORY);
    EXPECT_EQ(seen.files.back().records, 0u);
    EXPECT_EQ(in_backup("ubnvpdh.dat"), history);
    char line[128];
    std::snprintf(line, sizeof line, "\nubnvpdh.dat %llu %016llx\n", static_cast<unsigned long long>(history.size()),
                  static_cast<unsigned long long>(seen.files.back().hash));
    Bytes list = in_backup(XVPD_BACKUP_LIST);
    EXPECT_NE(std::string(list.begin(), list.end()).find(line), std::string::npos);

    // The history's bytes are checked against the list like the data files'.
    put_in_backup("ubnvpdh.dat", Bytes(history.size(), 'X'));
    Seen refused;
    EXPECT_EQ(restore(refused), XVPD_STORE_E_REFUSED);
    EXPECT_EQ(read_file("ubnvpdh.dat"), history);
    put_in_backup("ubnvpdh.dat", history);

    // The store's history stays; its entries are not those of the backup's.
    write_file("ubnvpdc.dat", Bytes(77, 'C'));
    Seen restored;
    ASSERT_EQ(restore(restored), XVPD_STORE_OK) << xvpd_store_message(store_);
    const Bytes after = read_file("ubnvpdh.dat");
    ASSERT_GE(after.size(), history.size());
    EXPECT_TRUE(std::equal(history.begin(), history.begin() + 64, after.begin())) << "the same history";
    EXPECT_EQ(in_backup("ubnvpdh.dat"), history) << "the backup's own history is left as it is";
    EXPECT_FALSE(exists("ubnvpdh.dat.new"));

    // A backup made without a history leaves the store's in place too.
    fs::remove_all(backup_);
    fs::remove(path("ubnvpdh.dat"));
    ASSERT_EQ(backup(), XVPD_STORE_OK);
    EXPECT_FALSE(fs::exists(backup_ / "ubnvpdh.dat"));
    ASSERT_EQ(xvpd_store_history_enable(store_, 0), XVPD_HISTORY_OK);
    Seen plain;
    ASSERT_EQ(restore(plain), XVPD_STORE_OK) << xvpd_store_message(store_);
    EXPECT_TRUE(exists("ubnvpdh.dat"));
}

// A restore puts the backup's files in place as one set.  Failed before its
// intent is in place, it leaves every file old; failed after it, the set is
// finished, at once or by the next entry into the store: every file new.
// Never a store of some old files and some new, and no temporary left.
TEST_F(StoreCopyTest, ARestoreThatFailsPartWayLeavesEveryFileOldOrEveryFileNew) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(backup(), XVPD_STORE_OK);
    struct Case {
        const char *faults;
        int32_t result;
        const char *message;
        bool restored;
    };
    const Case cases[] = {
        {"xdfc_dir_write_temp@ubnvpdp.dat:1", XVPD_STORE_E_IO, "cannot write", false},
        // The intent is the commit point: a restore that wrote it after its
        // first rename would leave ubnvpd.dat new here.
        {"xdfc_dir_write_temp@ubnvpds.dat:1", XVPD_STORE_E_IO, "cannot write the intent", false},
        {"xdfc_dir_rename@ubnvpds.dat:1", XVPD_STORE_E_IO, "cannot write the intent", false},
        {"xdfc_dir_rename@ubnvpdc.dat:1", XVPD_STORE_OK, "", true},
        {"xdfc_dir_rename@ubnvpdc.dat:*", XVPD_STORE_E_IO, "cannot rename over", true},
    };
    auto saved = data_files();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        for (const auto &[name, bytes] : saved) write_file(name, Bytes(bytes.size(), 'd'));
        auto damaged = data_files();
        xplat_faults_set(c.faults);
        Seen seen;
        EXPECT_EQ(restore(seen), c.result);
        xplat_faults_set(nullptr);
        EXPECT_NE(std::string(xvpd_store_message(store_)).find(c.message), std::string::npos)
            << xvpd_store_message(store_);
        Seen next;
        EXPECT_EQ(xvpd_store_check(store_, nullptr, nullptr, nullptr, nullptr), XVPD_STORE_OK)
            << "the next entry finishes what the restore left: " << xvpd_store_message(store_);
        EXPECT_EQ(data_files(), c.restored ? saved : damaged);
        for (const auto &[name, bytes] : saved) EXPECT_FALSE(exists(name + ".new")) << name;
        EXPECT_FALSE(exists("ubnvpds.dat"));
    }
}

TEST_F(StoreCopyTest, ReserveRefreshTakesOnlyASoundLiveFile) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Bytes live = read_file("ubnvpd.dat");
    // The reserve is cut to the first record, 129 of 387 bytes, so the refresh has something to
    // replace. The -1 in changed is neither answer, so the call has to write it.
    write_file("ubnvpdf.dat", Bytes(live.begin(), live.begin() + 129));
    int32_t changed = -1;
    uint32_t records = 0;
    ASSERT_EQ(xvpd_store_refresh_reserve(store_, &changed, &records), XVPD_STORE_OK);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(records, 3u);
    EXPECT_EQ(read_file("ubnvpdf.dat"), live);
    ASSERT_EQ(xvpd_store_refresh_reserve(store_, &changed, &records), XVPD_STORE_OK);
    EXPECT_EQ(changed, 0);

    struct Case {
        const char *name;
        std::function<void()> damage;
        int32_t result;
        const char *message;
    };
    // PartialRecord leaves 377 bytes, two records and 119 over. InterruptedRebuild empties
    // ubnvpd.dat, which then has no partial record, so the intent is what must refuse it;
    // otherwise the good reserve would be replaced by nothing. WriteFails empties the reserve
    // first, since a reserve equal to the live file would need no write.
    const Case cases[] = {
        {"PartialRecord", [&] { write_file("ubnvpd.dat", Bytes(live.begin(), live.end() - 10)); },
         XVPD_STORE_E_REFUSED, "a partial record"},
        {"InterruptedRebuild",
         [&] {
             write_file("ubnvpd.dat", {});
             write_file("tempvpd.dat", live);
             std::string intent = "UBNVPDJ 1 ubnvpd.dat tempvpd.dat 387\n";
             write_file("ubnvpdj.dat", Bytes(intent.begin(), intent.end()));
         },
         XVPD_STORE_E_REFUSED, "interrupted rebuild"},
        {"WriteFails", [&] { write_file("ubnvpdf.dat", {}); xplat_faults_set("xdfc_dir_write_temp@ubnvpdf.dat:1"); },
         XVPD_STORE_E_IO, "cannot replace ubnvpdf.dat: injected fault"},
        {"Locked", [&] { xplat_faults_set("xsem_lockSemaphore:1"); }, XVPD_STORE_E_LOCK, "could not be locked"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_sample_store();
        // These two come from InterruptedRebuild and would refuse the cases after it.
        for (const char *name : {"tempvpd.dat", "ubnvpdj.dat"}) fs::remove(path(name));
        c.damage();
        // Read after the damage, as WriteFails itself changes the reserve; the refresh must leave
        // it as it is at this point.
        Bytes reserve = read_file("ubnvpdf.dat");
        EXPECT_EQ(xvpd_store_refresh_reserve(store_, &changed, &records), c.result);
        xplat_faults_set(nullptr);
        EXPECT_NE(std::string(xvpd_store_message(store_)).find(c.message), std::string::npos)
            << xvpd_store_message(store_);
        EXPECT_EQ(read_file("ubnvpdf.dat"), reserve);
    }
}

}  // namespace

namespace {

// A handle that holds the lock runs its operations under it; another waits
// for it and gives up when its wait runs out, naming the key and holder.
TEST_F(StoreCopyTest, AHandleHoldsTheLockAcrossOperations) {
    ASSERT_EQ(xvpd_store_lock(store_), XVPD_STORE_OK);
    // The lock does not nest: a second take by the same handle is an argument error. The first
    // hold survives it, as the refusal of the other handle below shows.
    EXPECT_EQ(xvpd_store_lock(store_), XVPD_STORE_E_ARG) << "held already";
    int32_t changed = -1;
    EXPECT_EQ(xvpd_store_refresh_reserve(store_, &changed, nullptr), XVPD_STORE_OK);
    XVPD_STORE *other = nullptr;
    XVPD_STORE_OPTIONS quick{1, 0};
    ASSERT_EQ(xvpd_store_open(dir().c_str(), &quick, &other), XVPD_STORE_OK);
    // Both handles are in this process, so the hold belongs to the handle and not to the process.
    // The pid in the message is therefore the test's own.
    EXPECT_EQ(xvpd_store_refresh_reserve(other, &changed, nullptr), XVPD_STORE_E_LOCK);
    EXPECT_NE(std::string(xvpd_store_message(other))
                  .find("the store could not be locked (semaphore key 0x96728014): the wait ran out (held by pid " +
                        std::to_string(getpid()) + ")"),
              std::string::npos)
        << xvpd_store_message(other);
    ASSERT_EQ(xvpd_store_unlock(store_), XVPD_STORE_OK);
    EXPECT_EQ(xvpd_store_refresh_reserve(other, &changed, nullptr), XVPD_STORE_OK);
    xvpd_store_close(other);
}

}  // namespace
