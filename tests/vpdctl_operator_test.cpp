// vpdctl in an operator's hands, run as the built binary: a store left
// without records takes a new one, scratch copies are private and never
// left behind, signals, questions and previews, honest codes and messages.
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>

#include "vpdctl_fixture.h"

namespace {

using nlohmann::json;

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class VpdctlOperatorTest : public VpdctlTest {
protected:
    void SetUp() override {
        VpdctlTest::SetUp();
        fs::create_directories(tmp());
    }
    // TMPDIR of the tool: a directory of the test's own, to see what is left in it.
    fs::path tmp() const { return dir().parent_path() / (dir().filename().string() + "-tmp"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(tmp(), ec);
        VpdctlTest::TearDown();
    }
    std::string tmpdir_env() const { return "TMPDIR=" + tmp().string(); }
    bool tmp_empty() const { return fs::is_empty(tmp()); }
};

// ---- a store whose every record was deleted --------------------------------

TEST_F(VpdctlOperatorTest, SetAddsTheFirstRecordOfAStoreWhoseRecordsWereAllDeleted) {
    ToolRun rm = vpdctl({"rm", "--all", "U", "--yes"});
    ASSERT_EQ(rm.exit_code, 0) << rm.err;
    EXPECT_TRUE(has(rm.err, "exit 5 until 'vpdctl set LOCATION ...' adds a first record")) << rm.err;
    ASSERT_FALSE(exists("ubnvpd.dat"));
    EXPECT_EQ(vpdctl({"list"}).exit_code, 5);

    json j = vpdctl_json({"set", "U0.1-P1-C1", "--pn", "12R3456", "--ccin", "28E5"}, 0, {tmpdir_env()});
    EXPECT_EQ(j["records"][0]["added"], true);
    EXPECT_EQ(j["records"][0]["after"]["location"], "U0.1-P1-C1");
    EXPECT_EQ(j["records"][0]["after"]["machine_type"], "9117") << "taken from the configuration";
    Bytes file = read_file("ubnvpd.dat");
    ASSERT_EQ(file.size(), 129u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 10), "U0.1-P1-C1");
    EXPECT_EQ(file[127], '\r');
    EXPECT_EQ(file[128], '\n');
    EXPECT_TRUE(tmp_empty()) << "the scratch directory is gone";
    EXPECT_FALSE(exists("ubnvpdi.dat"));
    EXPECT_EQ(vpdctl_json({"list"})["records"][0]["records"].size(), 1u);

    // Table form: the record is told as added.
    fs::remove(path("ubnvpd.dat"));
    ToolRun text = vpdctl({"set", "U0.1-P1-C2", "--pn", "12R3456"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_TRUE(has(text.out, "XVPD_ALTER: 0 (success)\n  added:\n")) << text.out;
    EXPECT_TRUE(has(text.err, "held no ubnvpd.dat: made anew with the record added")) << text.err;
}

TEST_F(VpdctlOperatorTest, NoFirstRecordWhileARepairIsDue) {
    ASSERT_EQ(vpdctl({"rm", "--all", "U", "--yes"}).exit_code, 0);
    std::string intent = "UBNVPDJ 1 ubnvpd.dat tempvpd.dat 129\n";
    write_file("ubnvpdj.dat", Bytes(intent.begin(), intent.end()));
    write_file("tempvpd.dat", vpd_file({{"A1", "11R1111"}}));
    for (const char *form : {"--json", "-q"}) {
        ToolRun run = vpdctl({form, "set", "U0.1-P1-C1", "--pn", "12R3456"}, {tmpdir_env()});
        EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
        EXPECT_TRUE(has(run.err, "ubnvpdj.dat of a rebuild that did not finish")) << run.err;
        EXPECT_TRUE(has(run.err, "repair' first; nothing was added")) << run.err;
        EXPECT_FALSE(exists("ubnvpd.dat"));
    }
    fs::remove(path("ubnvpdj.dat"));
    ToolRun temp = vpdctl({"set", "U0.1-P1-C1", "--pn", "12R3456"});
    EXPECT_EQ(temp.exit_code, 3);
    EXPECT_TRUE(has(temp.err, "tempvpd.dat of a rebuild")) << temp.err;
    EXPECT_FALSE(exists("ubnvpd.dat"));
    EXPECT_TRUE(tmp_empty());
}

}  // namespace
