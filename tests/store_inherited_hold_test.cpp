// A child forked while its parent holds the console lock through a store
// handle inherits the handle, not the hold: every store operation it makes on
// that handle takes the lock anew, gets the lock error while the parent holds
// it, and changes nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "record_bytes.h"
#include "store_api.h"
#include "xsem.h"

namespace {

constexpr int32_t kChildWaitUs = 100000;

class InheritedHoldTest : public StoreApiTest {
protected:
    void SetUp() override {
        StoreApiTest::SetUp();
        write_sample_store();
        const XVPD_STORE_OPTIONS options{kChildWaitUs, 0};
        ASSERT_EQ(xvpd_store_open(dir().c_str(), &options, &held_), XVPD_STORE_OK);
    }
    void TearDown() override {
        xvpd_store_close(held_);
        StoreApiTest::TearDown();
    }
    // Every file under the store's directory, but the trace and the log.
    std::map<std::string, Bytes> files() const {
        std::map<std::string, Bytes> all;
        for (const auto &entry : fs::recursive_directory_iterator(dir())) {
            const std::string name = fs::relative(entry.path(), dir()).string();
            if (!entry.is_regular_file() || name == "trace.log" || name == "microcode.log") continue;
            all[name] = read_file(name);
        }
        return all;
    }
    // The names of the files that are not as `before` holds them.
    std::vector<std::string> changed_since(const std::map<std::string, Bytes> &before) const {
        std::map<std::string, Bytes> now = files();
        std::vector<std::string> changed;
        for (const auto &[name, bytes] : now)
            if (before.count(name) == 0 || before.at(name) != bytes) changed.push_back(name);
        for (const auto &[name, bytes] : before)
            if (now.count(name) == 0) changed.push_back(name);
        return changed;
    }
    // What `operation` returns in a child forked while `held_` holds the lock.
    int child_result(const std::function<int32_t(XVPD_STORE *)> &operation) {
        pid_t child = fork();
        if (child == 0) {
            int32_t rc = operation(held_);
            XSEM_LOCK_STATE state{};
            int32_t query_rc = 0;
            if (xsem_queryLock(XVPD_LOCK_KEY, &state, &query_rc) == 0 && state.held != 0 &&
                state.holder_pid == getpid())
                _exit(100);  // the child took the parent's lock
            _exit(rc >= 0 && rc < 100 ? rc : 99);
        }
        int status = 0;
        if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    XVPD_STORE *held_ = nullptr;
};

TEST_F(InheritedHoldTest, EveryStoreOperationOfTheChildGetsTheLockErrorAndChangesNothing) {
    // A backup of the store as it is, to restore from after it has changed.
    ASSERT_EQ(xvpd_store_backup(store_, path("backup").c_str(), 0, nullptr, nullptr), XVPD_STORE_OK)
        << xvpd_store_message(store_);
    Bytes vpd = read_file("ubnvpd.dat");
    Bytes with_tail = vpd;
    with_tail.insert(with_tail.end(), 5, 'x');  // a partial record, which a repair cuts
    write_file("ubnvpd.dat", with_tail);
    write_file("ubnvpdf.dat", Bytes(vpd.begin(), vpd.begin() + sizeof(XVPD_VPD_RECORD)));  // a refresh rewrites it
    const Bytes added = vpd_record({"P9-C9", "11R1111", "", "", "", "2849", "20260101120000", "9117", "570",
                                    "10ABCDE", ""});
    const Bytes config(77, 'c');
    const std::string backup_dest = path("new-backup").string();
    const std::string backup_src = path("backup").string();

    const struct {
        const char *operation;
        std::function<int32_t(XVPD_STORE *)> run;
    } cases[] = {
        {"check", [](XVPD_STORE *s) { return xvpd_store_check(s, nullptr, nullptr, nullptr, nullptr); }},
        {"repair", [](XVPD_STORE *s) { return xvpd_store_repair(s, XVPD_REPAIR_APPLY, nullptr, nullptr, nullptr); }},
        {"backup", [&](XVPD_STORE *s) { return xvpd_store_backup(s, backup_dest.c_str(), 0, nullptr, nullptr); }},
        {"restore",
         [&](XVPD_STORE *s) {
             return xvpd_store_restore(s, backup_src.c_str(), 0, nullptr, nullptr, nullptr, nullptr);
         }},
        {"import",
         [&](XVPD_STORE *s) {
             XVPD_STORE_IMPORT import{};
             import.records = reinterpret_cast<const XVPD_VPD_RECORD *>(added.data());
             import.count = 1;
             XVPD_STORE_IMPORTED imported{};
             return xvpd_store_import(s, &import, 0, &imported);
         }},
        {"put_file",
         [&](XVPD_STORE *s) {
             return xvpd_store_put_file(s, XVPD_FILE_CONFIG, config.data(), static_cast<uint32_t>(config.size()), 0);
         }},
        {"refresh_reserve", [](XVPD_STORE *s) { return xvpd_store_refresh_reserve(s, nullptr, nullptr); }},
    };
    const std::map<std::string, Bytes> before = files();
    ASSERT_EQ(xvpd_store_lock(held_), XVPD_STORE_OK);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.operation);
        EXPECT_EQ(child_result(c.run), XVPD_STORE_E_LOCK);
        EXPECT_EQ(changed_since(before), std::vector<std::string>{}) << "the child changed these";
    }
    EXPECT_EQ(xvpd_store_unlock(held_), XVPD_STORE_OK) << "the parent's hold stays";

    // Without the parent's hold the same child operations do their work.
    EXPECT_EQ(child_result(cases[1].run), XVPD_STORE_OK);
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd) << "the repair cut the partial record";
}

}  // namespace
