// xvpd_store_run: a chain run on a handle's store, each change it made told
// to the caller (file, location, kind, the records before and after); as a
// trial, on a scratch copy that leaves the store and TMPDIR as they were.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "store_api.h"
#include "xplat_faults.h"
#include "xsem.h"

namespace {

struct Told {
    int32_t kind = 0;
    int32_t command = 0;
    std::string file, location;
    Bytes before, after;
    bool has_before = false, has_after = false;
};

int gather_change(const XVPD_STORE_CHANGE *c, void *context) {
    auto *told = static_cast<std::vector<Told> *>(context);
    Told t{c->kind, c->command, c->file, c->location, {}, {}, c->before != nullptr, c->after != nullptr};
    if (c->before != nullptr) t.before.assign(static_cast<const uint8_t *>(c->before),
                                              static_cast<const uint8_t *>(c->before) + c->before_length);
    if (c->after != nullptr) t.after.assign(static_cast<const uint8_t *>(c->after),
                                            static_cast<const uint8_t *>(c->after) + c->after_length);
    told->push_back(t);
    return 0;
}

XVPD_VPD_RECORD record_of(const Bytes &bytes) {
    XVPD_VPD_RECORD r{};
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}
std::string location_in(const Bytes &bytes) { return text_of(record_of(bytes).fru_loc); }
std::string part_in(const Bytes &bytes) { return text_of(record_of(bytes).part_number); }

// The ubnvpdm-trial-* entries of TMPDIR.
std::vector<std::string> trial_dirs(const fs::path &tmp) {
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("ubnvpdm-trial-", 0) == 0) found.push_back(e.path().string());
    return found;
}

class StoreRunTest : public StoreApiTest {
protected:
    void SetUp() override {
        StoreApiTest::SetUp();
        write_sample_store();
        tmp_ = dir() / "tmp";
        fs::create_directories(tmp_);
        const char *old = std::getenv("TMPDIR");
        if (old != nullptr) old_tmpdir_ = old;
        setenv("TMPDIR", tmp_.c_str(), 1);
        // The chain runs on the handle's store: XDFC_DIR names another.
        fs::create_directories(dir() / "other");
        old_dir_ = std::getenv("XDFC_DIR") != nullptr ? std::getenv("XDFC_DIR") : "";
        setenv("XDFC_DIR", (dir() / "other").c_str(), 1);
    }
    void TearDown() override {
        if (old_tmpdir_.empty()) unsetenv("TMPDIR");
        else setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        setenv("XDFC_DIR", old_dir_.c_str(), 1);
        StoreApiTest::TearDown();
    }
    // A chain of an alter of P1-C1, an add of P9-C9, a delete of P1-C2 and a
    // configuration alter.
    void build_changing_chain() {
        XVPD_STRUCT &alter = add_record(XVPD_ALTER);
        set_text(alter.fru_location, "P1-C1");
        set_text(alter.in_vpd1.part_number, "11R1111");
        XVPD_STRUCT &add = add_record(XVPD_ALTER);
        set_text(add.fru_location, "P9-C9");
        set_text(add.in_vpd1.part_number, "22R2222");
        XVPD_STRUCT &del = add_record(XVPD_DELETE);
        set_text(del.fru_location, "P1-C2");
        XVPD_STRUCT &config = add_record(XVPD_CONFIG_ALTER);
        set_text(config.in_config.serial_number, "10ZZZZZ");
    }
    void expect_the_chains_changes(const std::vector<Told> &told) {
        ASSERT_EQ(told.size(), 4u);
        EXPECT_EQ(told[0].kind, XVPD_HISTORY_RECORD);
        EXPECT_EQ(told[0].file, "ubnvpd.dat");
        EXPECT_EQ(told[0].location, "P1-C1");
        EXPECT_EQ(part_in(told[0].before), "12R3456");
        EXPECT_EQ(part_in(told[0].after), "11R1111");
        EXPECT_FALSE(told[1].has_before) << "an add has no record before";
        EXPECT_EQ(location_in(told[1].after), "P9-C9");
        EXPECT_EQ(told[2].command, XVPD_DELETE);
        EXPECT_EQ(location_in(told[2].before), "P1-C2");
        EXPECT_FALSE(told[2].has_after) << "a removal has no record after";
        EXPECT_EQ(told[3].kind, XVPD_HISTORY_CONFIG);
        EXPECT_EQ(told[3].file, "ubnvpdc.dat");
        EXPECT_EQ(told[3].before.size(), 77u);
        EXPECT_NE(told[3].before, told[3].after);
    }
    fs::path tmp_;
    std::string old_tmpdir_, old_dir_;
};

// Each change told once it is made, with or without a change history and
// under the handle's own hold or the lock taken for the call: the same list.
TEST_F(StoreRunTest, TellsEveryChangeOfTheChainOnTheHandlesStore) {
    const struct {
        const char *what;
        bool history;
        bool held;
    } cases[] = {{"no history, lock taken", false, false},
                 {"history, lock taken", true, false},
                 {"no history, under the handle's hold", false, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_sample_store();
        fs::remove(path("ubnvpdh.dat"));
        if (c.history) {
            ASSERT_EQ(xvpd_store_history_enable(store_, 0), XVPD_STORE_OK);
        }
        if (c.held) {
            ASSERT_EQ(xvpd_store_lock(store_), XVPD_STORE_OK);
        }
        chain_.clear();
        build_changing_chain();
        std::vector<Told> told;
        EXPECT_EQ(xvpd_store_run(store_, chain_head(), 0, gather_change, &told), 0);
        for (const XVPD_STRUCT &r : chain_) EXPECT_EQ(r.return_code, XVPD_RC_OK);
        expect_the_chains_changes(told);
        EXPECT_EQ(fs::file_size(path("ubnvpd.dat")), 3u * 129) << "one added, one removed";
        EXPECT_FALSE(fs::exists(dir() / "other" / "ubnvpd.dat")) << "XDFC_DIR's store is not touched";
        if (c.held) {
            EXPECT_EQ(xvpd_store_unlock(store_), XVPD_STORE_OK);
        }
        xvpd_free(chain_head());
    }
}

// A trial tells what the chain would change and leaves the store, its
// history and TMPDIR as they were; the records carry the chain's results.
TEST_F(StoreRunTest, ATrialTellsTheChangesAndCommitsNothing) {
    ASSERT_EQ(xvpd_store_history_enable(store_, 0), XVPD_STORE_OK);
    const Bytes vpd = read_file("ubnvpd.dat"), config = read_file("ubnvpdc.dat"), history = read_file("ubnvpdh.dat");
    build_changing_chain();
    std::vector<Told> told;
    EXPECT_EQ(xvpd_store_run(store_, chain_head(), XVPD_RUN_TRIAL, gather_change, &told), 0);
    expect_the_chains_changes(told);
    for (const XVPD_STRUCT &r : chain_) EXPECT_EQ(r.return_code, XVPD_RC_OK);
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
    EXPECT_EQ(read_file("ubnvpdc.dat"), config);
    EXPECT_EQ(read_file("ubnvpdh.dat"), history);
    EXPECT_TRUE(trial_dirs(tmp_).empty()) << "the scratch copy is removed";
    xvpd_free(chain_head());
}

// A trial whose copy cannot be made runs nothing: 8, why in the message,
// the store and TMPDIR untouched.
TEST_F(StoreRunTest, ATrialThatCannotCopyTheStoreRunsNothing) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const Bytes vpd = read_file("ubnvpd.dat");
    build_changing_chain();
    std::vector<Told> told;
    xplat_faults_set("xdfc_dir_copy_temp@ubnvpdc.dat:1");
    EXPECT_EQ(xvpd_store_run(store_, chain_head(), XVPD_RUN_TRIAL, gather_change, &told), 8);
    xplat_faults_set("");
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(chain_[0].return_code, 0) << "no record ran";
    EXPECT_NE(std::string(xvpd_store_message(store_)).find("ubnvpdc.dat for the trial"), std::string::npos)
        << xvpd_store_message(store_);
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
    EXPECT_TRUE(trial_dirs(tmp_).empty());
}

// The scratch directory of a trial whose process was killed is swept by the
// next trial.
TEST_F(StoreRunTest, AKilledTrialsScratchIsSweptByTheNext) {
    const fs::path stale = tmp_ / "ubnvpdm-trial-999999999-abcdef";
    fs::create_directories(stale);
    std::ofstream(stale / "ubnvpd.dat") << "left";
    const fs::path alive = tmp_ / ("ubnvpdm-trial-" + std::to_string(getppid()) + "-abcdef");
    fs::create_directories(alive);
    XVPD_STRUCT &r = add_record(XVPD_REQUEST);
    set_text(r.fru_location, "P1-C1");
    EXPECT_EQ(xvpd_store_run(store_, chain_head(), XVPD_RUN_TRIAL, nullptr, nullptr), 0);
    EXPECT_FALSE(fs::exists(stale)) << "its process is gone";
    EXPECT_TRUE(fs::exists(alive)) << "its process lives";
    xvpd_free(chain_head());
}

}  // namespace

namespace {

// The command list's column of the commands that change the store: one
// marked as only reading, sent with inputs that would make a changing
// command change something, tells no change and leaves every file as it was.
TEST_F(StoreRunTest, ACommandMarkedAsReadingChangesNothing) {
    write_file("def.dat", read_file("ubnvpd.dat"));
    const std::vector<std::string> files = {"ubnvpd.dat", "ubnvpdc.dat", "ubnvpdp.dat", "ubnvpdf.dat", "def.dat"};
    std::map<std::string, Bytes> before;
    for (const std::string &f : files) before[f] = read_file(f);
    struct Command {
        int32_t code;
        const char *name;
    };
    std::vector<Command> reading;
#define READING_COMMAND(name, code, changes) \
    if ((changes) == 0) reading.push_back({name, #name});
    XVPD_COMMANDS_CHANGES(READING_COMMAND)
#undef READING_COMMAND
    ASSERT_GT(reading.size(), 10u);
    for (const Command &c : reading) {
        SCOPED_TRACE(c.name);
        chain_.clear();
        XVPD_STRUCT &r = add_record(c.code);
        set_text(r.fru_location, "P1-C1");
        set_text(r.new_fru_location, "P9-C9");
        set_text(r.in_vpd1.part_number, "99Z9999");
        set_text(r.in_vpd1.ccin, "28E5");
        set_text(r.default_file_name, "def.dat");
        std::vector<Told> told;
        xvpd_store_run(store_, chain_head(), 0, gather_change, &told);
        xvpd_free(chain_head());
        EXPECT_TRUE(told.empty());
        for (const std::string &f : files) EXPECT_EQ(read_file(f), before[f]) << f;
    }
}

}  // namespace
