// What the store interface tells of the console around a store: who holds
// the console lock, and the file the failures of its calls are logged to.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "service_settings.h"
#include "store_api.h"

namespace {

class StoreConsoleTest : public StoreApiTest {
protected:
    std::string log_path(const char *dir, uint32_t capacity = 4096, int32_t *rc = nullptr) {
        std::string path(capacity, 'x');
        int32_t result = xvpd_store_log_path(dir, path.data(), capacity);
        if (rc != nullptr) *rc = result;
        return result == XVPD_STORE_OK ? std::string(path.c_str()) : "";
    }
};

TEST_F(StoreConsoleTest, TheLockHolderIsTheProcessThatHoldsIt) {
    EXPECT_EQ(xvpd_store_lock_holder(nullptr), XVPD_STORE_E_ARG);
    XVPD_LOCK_HOLDER holder{};
    ASSERT_EQ(xvpd_store_lock_holder(&holder), XVPD_STORE_OK);
    EXPECT_EQ(holder.held, 0);
    EXPECT_EQ(holder.holder_pid, 0);

    ASSERT_EQ(xvpd_store_lock(store_), XVPD_STORE_OK);
    ASSERT_EQ(xvpd_store_lock_holder(&holder), XVPD_STORE_OK);
    EXPECT_EQ(holder.exists, 1);
    EXPECT_EQ(holder.usable, 1);
    EXPECT_EQ(holder.held, 1);
    EXPECT_EQ(holder.holder_pid, getpid());
    EXPECT_EQ(holder.owner_uid, getuid());
    EXPECT_NE(holder.mode, 0u);
    pid_t child = fork();
    if (child == 0) {
        XVPD_LOCK_HOLDER seen{};
        _exit(xvpd_store_lock_holder(&seen) == XVPD_STORE_OK && seen.held == 1 && seen.holder_pid == getppid() ? 0
                                                                                                               : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child sees its parent hold the lock";
    EXPECT_EQ(xvpd_store_unlock(store_), XVPD_STORE_OK);
    ASSERT_EQ(xvpd_store_lock_holder(&holder), XVPD_STORE_OK);
    EXPECT_EQ(holder.held, 0);
}

// The path is where a failed call's entry is written.
TEST_F(StoreConsoleTest, TheLogPathIsWhereTheFailuresOfCallsGo) {
    const std::string set = path("microcode.log").string();  // the fixture's XLOG_FILE
    EXPECT_EQ(log_path("/elsewhere"), set);
    set_service_setting("XLOG_FILE", nullptr);
    EXPECT_EQ(log_path("/elsewhere"), "/elsewhere/microcode.log");
    const std::string own = dir().string() + "/microcode.log";
    EXPECT_EQ(log_path(nullptr), own) << "the file service's directory";
    int32_t rc = 0;
    EXPECT_EQ(log_path(nullptr, static_cast<uint32_t>(own.size()), &rc), "");
    EXPECT_EQ(rc, XVPD_STORE_E_ARG) << "no room for the NUL";
    EXPECT_EQ(log_path(nullptr, static_cast<uint32_t>(own.size() + 1)), own);
    EXPECT_EQ(xvpd_store_log_path(nullptr, nullptr, 10), XVPD_STORE_E_ARG);

    add_record(XVPD_CONFIG_REQUEST);  // no configuration file: a logged failure
    EXPECT_EQ(xvpd_mgr(chain_head()), 8);
    EXPECT_EQ(log_entries_in(own).size(), 1u);
    set_service_setting("XLOG_FILE", set.c_str());
}

}  // namespace
