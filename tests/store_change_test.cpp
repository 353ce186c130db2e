// The one way a store changes: every entry into the store settles what a
// killed call left first (a replace of several files finished, the change
// history's open groups settled by their probes), and the store operations
// record what they change, record by record, in the history.
#include <sys/wait.h>
#include <unistd.h>

#include "store_api.h"

namespace {

struct Entry {
    uint32_t pid = 0;
    std::string command, location, before_pn, after_pn;
    uint32_t kind = 0;
    bool has_before = false, has_after = false;
};

std::string pn_of(const uint8_t *record) {
    XVPD_VPD_RECORD r{};
    std::memcpy(&r, record, sizeof r);
    return text_of(r.part_number);
}

int gather_entry(const XVPD_HISTORY_ENTRY *e, void *context) {
    auto *out = static_cast<std::vector<Entry> *>(context);
    Entry x;
    x.pid = e->pid;
    x.command = e->command_name;
    x.location = e->location;
    x.kind = e->kind;
    x.has_before = e->before_length != 0;
    x.has_after = e->after_length != 0;
    if (e->kind == XVPD_HISTORY_RECORD && x.has_before) x.before_pn = pn_of(e->before);
    if (e->kind == XVPD_HISTORY_RECORD && x.has_after) x.after_pn = pn_of(e->after);
    out->push_back(x);
    return 0;
}

class StoreChangeTest : public StoreApiTest {
protected:
    void SetUp() override {
        StoreApiTest::SetUp();
        write_sample_store();
        ASSERT_EQ(xvpd_store_history_enable(store_, 0), XVPD_HISTORY_OK);
    }
    std::vector<Entry> entries() {
        std::vector<Entry> out;
        EXPECT_EQ(xvpd_store_history_read(store_, nullptr, gather_entry, &out, nullptr), XVPD_HISTORY_OK);
        return out;
    }
    int32_t alter(const std::string &location, const std::string &pn) {
        chain_.clear();
        XVPD_STRUCT &r = add_record(XVPD_ALTER);
        set_text(r.fru_location, location);
        set_text(r.in_vpd1.part_number, pn);
        return xvpd_mgr(chain_head());
    }
    // An alter of P1-C1 to KILLED in a child killed at `fault`; its pid.
    pid_t killed_alter(const char *fault) {
        pid_t child = fork();
        if (child == 0) {
            xplat_faults_set(fault);
            alter("P1-C1", "KILLED");
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        return child;
    }
    XVPD_STORE_IMPORT import_of(const std::vector<XVPD_VPD_RECORD> &records) const {
        XVPD_STORE_IMPORT in{};
        in.records = records.data();
        in.count = static_cast<uint32_t>(records.size());
        return in;
    }
};

std::vector<XVPD_VPD_RECORD> records_of(const Bytes &file) {
    std::vector<XVPD_VPD_RECORD> out(file.size() / 129);
    std::memcpy(out.data(), file.data(), out.size() * 129);
    return out;
}

// A change killed after its write and before its settle is on disk: the
// repair that then puts the reserve in place settles it first, so that the
// change keeps its entry, and records its own change after it.
TEST_F(StoreChangeTest, ARepairAfterAKilledChangeKeepsTheChangesEntry) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const pid_t child = killed_alter("xdfc_close_file@ubnvpd.dat:1:crash");
    ASSERT_EQ(xvpd_store_repair(store_, XVPD_REPAIR_APPLY | XVPD_REPAIR_FROM_RESERVE, nullptr, nullptr, nullptr),
              XVPD_STORE_OK)
        << xvpd_store_message(store_);
    const std::vector<Entry> e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].pid, static_cast<uint32_t>(child));
    EXPECT_EQ(e[0].after_pn, "KILLED") << "the killed change was made, and keeps its entry";
    EXPECT_EQ(e[1].command, "XVPD_STORE_REPAIR");
    EXPECT_EQ(e[1].before_pn, "KILLED");
    EXPECT_EQ(e[1].after_pn, "12R3456") << "the reserve's record";
}

// A change killed before its write was never made: the import that then
// writes the same record settles it first, so that the killed change gets
// no entry and the import has its own.
TEST_F(StoreChangeTest, AnImportAfterAKilledChangeInventsNoEntry) {
    SKIP_WITHOUT_FAULT_INJECTION();
    const pid_t child = killed_alter("xdfc_write@ubnvpd.dat:1:crash");
    auto records = records_of(vpd_file({{"P1-C1", "KILLED", "", "", "", "28E5", "20260101120000", "9117", "570",
                                         "10ABCDE", ""}}));
    XVPD_STORE_IMPORT in = import_of(records);
    ASSERT_EQ(xvpd_store_import(store_, &in, 0, nullptr), XVPD_STORE_OK) << xvpd_store_message(store_);
    const std::vector<Entry> e = entries();
    for (const Entry &x : e) EXPECT_NE(x.pid, static_cast<uint32_t>(child)) << "an entry of the killed change";
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].command, "XVPD_STORE_IMPORT");
    EXPECT_EQ(e[0].location, "P1-C1");
    EXPECT_EQ(e[0].before_pn, "12R3456");
    EXPECT_EQ(e[0].after_pn, "KILLED");
}

// An import records each record it changes or adds, and the configuration
// it replaces; a dry run and an import that changes nothing record nothing.
TEST_F(StoreChangeTest, AnImportRecordsEachRecordAndTheConfigurationItChanges) {
    auto records = records_of(vpd_file({
        {"P1-C1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "10ABCDE", ""},  // as it is
        {"P1-C2", "77X7777", "", "", "", "2849", "20260101120000", "9117", "570", "10ABCDE", ""},  // changed
        {"P5-C5", "55X5555", "", "", "", "2849", "20260101120000", "9117", "570", "10ABCDE", ""},  // new
    }));
    const Bytes config = config_record({"V01", "F04", "10ZZZZZ", "9117", "570", "", "", "", "", "", ""});
    XVPD_STORE_IMPORT in = import_of(records);
    in.config = config.data();
    ASSERT_EQ(xvpd_store_import(store_, &in, XVPD_IMPORT_DRY_RUN, nullptr), XVPD_STORE_OK);
    EXPECT_TRUE(entries().empty()) << "a dry run records nothing";
    ASSERT_EQ(xvpd_store_import(store_, &in, 0, nullptr), XVPD_STORE_OK) << xvpd_store_message(store_);
    std::vector<Entry> e = entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].kind, XVPD_HISTORY_CONFIG);
    EXPECT_TRUE(e[0].has_before && e[0].has_after);
    EXPECT_EQ(e[1].location, "P1-C2");
    EXPECT_EQ(e[1].after_pn, "77X7777");
    EXPECT_EQ(e[2].location, "P5-C5");
    EXPECT_FALSE(e[2].has_before) << "an added record";
    for (const Entry &x : e) EXPECT_EQ(x.command, "XVPD_STORE_IMPORT");
    ASSERT_EQ(xvpd_store_import(store_, &in, 0, nullptr), XVPD_STORE_OK);
    EXPECT_EQ(entries().size(), 3u) << "an import that changes nothing records nothing";
}

// A set intent that does not hold is never guessed at: a temporary that
// differs from what it lists stops every call (700) and changes nothing; an
// intent cut short while it was written was never acted on and is dropped.
TEST_F(StoreChangeTest, AnIntentThatDoesNotHoldIsNeverGuessedAt) {
    const Bytes vpd = read_file("ubnvpd.dat");
    const std::string listed = "UBNVPDS 1\nubnvpd.dat 129 0123456789abcdef\n";
    write_file("ubnvpd.dat.new", Bytes(129, 'N'));
    std::string intent = listed + "end ";
    char hash[17];
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char c : listed) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
    intent += std::string(hash) + "\n";
    write_file("ubnvpds.dat", Bytes(intent.begin(), intent.end()));
    EXPECT_EQ(alter("P1-C1", "11R1111"), 8);
    EXPECT_EQ(chain_[0].return_code, XVPD_RC_SET_INTENT);
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
    EXPECT_TRUE(exists("ubnvpds.dat"));
    EXPECT_EQ(xvpd_store_check(store_, nullptr, nullptr, nullptr, nullptr), XVPD_STORE_E_IO);
    EXPECT_NE(std::string(xvpd_store_message(store_)).find("is not what the intent"), std::string::npos)
        << xvpd_store_message(store_);

    const std::string cut = intent.substr(0, intent.size() - 5);
    write_file("ubnvpds.dat", Bytes(cut.begin(), cut.end()));
    EXPECT_EQ(alter("P1-C1", "11R1111"), 0);
    EXPECT_FALSE(exists("ubnvpds.dat")) << "dropped";
    EXPECT_EQ(read_file("ubnvpd.dat.new"), Bytes(129, 'N')) << "the temporary is left for the check to name";
}

}  // namespace

namespace {

// Every temporary of a replace or a copy that did not finish is named by
// the check, whatever file it was to replace, and the repair removes it.
TEST_F(StoreChangeTest, CheckNamesEveryLeftoverTemporaryAndRepairRemovesIt) {
    const std::vector<std::string> left = {"ubnvpd.dat.new", "ubnvpds.dat.new", "DFLT.DAT.new",
                                           ".xdfc-copy-12345-abcdef"};
    for (const std::string &name : left) write_file(name, Bytes(129, 'L'));
    Seen seen = check();
    std::vector<std::string> named;
    for (const SeenFinding &f : seen.findings)
        if (f.kind == "leftover_new") named.push_back(f.file);
    EXPECT_EQ(named, (std::vector<std::string>{"ubnvpd.dat.new", "ubnvpds.dat.new", ".xdfc-copy-12345-abcdef",
                                               "DFLT.DAT.new"}));
    ASSERT_EQ(xvpd_store_repair(store_, XVPD_REPAIR_APPLY, nullptr, nullptr, nullptr), XVPD_STORE_OK);
    for (const std::string &name : left) EXPECT_FALSE(exists(name)) << name;
}

}  // namespace
