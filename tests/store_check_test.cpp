// The check and the repair of a store through the C interface: each kind of
// damage and leftover, what check finds (problem or note), what repair
// would do and does, and that both judge a store alike.
#include "store_api.h"

namespace {

// Three records of 129 bytes, 387 in all. The cases cut and extend this image, so 2 * 129 + 5
// leaves two whole records and five bytes of the third.
const Bytes kSample = vpd_file({
    {"P1-C1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "10ABCDE", ""},
    {"P1-C2", "09P1234", "", "", "", "2849", "20260101120000", "9117", "570", "10ABCDE", ""},
    {"U0.1-P1-M1", "44V5678", "", "", "", "31A2", "20260101120000", "9117", "570", "10ABCDE", ""},
});

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Works on its own copy, so kSample stays whole for the other cases. A size beyond the end would
// pad with zeros.
Bytes cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}
Bytes plus(Bytes b, const Bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
}

struct DamageCase {
    const char *name;
    std::vector<std::pair<std::string, Bytes>> files;  // written over the sample store
    // The order matters, since the test compares the whole list and not a set.
    std::vector<std::string> kinds;                    // what check finds, in order
    uint32_t problems;                                 // of them, problems (the rest notes)
    uint32_t left_after;                               // problems left after repair
    // An absent value and an empty one differ: {} in a row expects the file as it was before the
    // repair, while Bytes{} expects no bytes in it.
    std::optional<Bytes> live_after;                   // ubnvpd.dat after repair; none: unchanged
    std::vector<std::string> gone_after = {};          // files that repair removes
};

class StoreCheckTest : public StoreApiTest, public ::testing::WithParamInterface<DamageCase> {};

const DamageCase kDamage[] = {
    {"Sound", {}, {}, 0, 0, {}},
    {"PartialRecord", {{"ubnvpd.dat", cut(kSample, 2 * 129 + 5)}}, {"partial_record"}, 1, 0,
     cut(kSample, 2 * 129)},
    {"EndMarkIsANote", {{"ubnvpd.dat", plus(kSample, {0x1A})}}, {"end_mark"}, 0, 0, kSample},
    {"LoneEndMark", {{"ubnvpd.dat", Bytes{0x1A}}}, {"end_mark", "empty"}, 1, 1, Bytes{}},
    {"Empty", {{"ubnvpd.dat", Bytes{}}}, {"empty"}, 1, 1, {}},
    {"LeftoverTemp", {{"tempvpd.dat", kSample}}, {"leftover_temp"}, 0, 0, {}, {"tempvpd.dat"}},
    {"LeftoverImageOfAKilledRebuild", {{"ubnvpdn.dat", kSample}}, {"leftover_image"}, 0, 0, {}, {"ubnvpdn.dat"}},
    {"LeftoverTemporaryOfAReplace", {{"ubnvpdp.dat.new", Bytes(611, 0)}}, {"leftover_new"}, 0, 0, {},
     {"ubnvpdp.dat.new"}},
    {"InterruptedRebuild",
     {{"ubnvpd.dat", cut(kSample, 200)}, {"tempvpd.dat", kSample}, {"ubnvpdj.dat", text("UBNVPDJ 1 ubnvpd.dat tempvpd.dat 387\n")}},
     {"partial_record", "intent_record"}, 2, 0, kSample, {"ubnvpdj.dat", "tempvpd.dat"}},
    {"StaleIntentRecord",
     {{"tempvpd.dat", kSample}, {"ubnvpdj.dat", text("UBNVPDJ 1 ubnvpd.dat tempvpd.dat 387\n")}},
     {"stale_intent_record", "leftover_temp"}, 0, 0, {}, {"ubnvpdj.dat", "tempvpd.dat"}},
    {"ReserveOlderThanTheLiveFile", {{"ubnvpdf.dat", cut(kSample, 129)}}, {"reserve_differs"}, 0, 0, {}},
    {"WrongConfigurationSize", {{"ubnvpdc.dat", Bytes(70, 0)}}, {"wrong_size"}, 1, 1, {}},
    {"DuplicateAndDeleted",
     {{"ubnvpd.dat", plus(kSample, vpd_file({{"p1-c1", "X"}, {"P9", "deleted"}}))}, {"ubnvpdf.dat", Bytes{}}},
     {"duplicate_location", "deleted"}, 2, 2, {}},
};

TEST_P(StoreCheckTest, CheckFindsAndRepairMends) {
    const DamageCase &c = GetParam();
    write_sample_store();
    // The damage goes over a sound store, so files that a row does not name keep their sample
    // content.
    for (const auto &[name, bytes] : c.files) write_file(name, bytes);
    // A missing file is treated as an empty one, here and in the comparisons after each repair.
    const Bytes live_before = exists("ubnvpd.dat") ? read_file("ubnvpd.dat") : Bytes{};

    XVPD_STORE_SUMMARY summary{};
    Seen seen = check(&summary);
    EXPECT_EQ(seen.kinds(), c.kinds);
    EXPECT_EQ(summary.problems, c.problems);
    EXPECT_EQ(summary.notes, c.kinds.size() - c.problems);
    // Stays at four in every row; leftovers such as tempvpd.dat bring findings but are not counted
    // as files of the store.
    EXPECT_EQ(summary.files, 4u);
    // The division drops a partial record: 2 * 129 + 5 = 263 bytes count as 2 records, and 200
    // bytes as 1.
    EXPECT_EQ(summary.records, live_before.size() / 129) << "the records of ubnvpd.dat alone";
    EXPECT_EQ(seen.file_names, (std::vector<std::string>{"ubnvpd.dat", "ubnvpdf.dat", "ubnvpdc.dat", "ubnvpdp.dat"}));
    uint32_t problems = 0;
    // Counts the severities of the findings themselves, so that the summary is held against what
    // was really reported.
    for (const SeenFinding &f : seen.findings) problems += f.severity == XVPD_PROBLEM ? 1 : 0;
    EXPECT_EQ(problems, summary.problems);

    // Without XVPD_REPAIR_APPLY nothing changes; the wording is the check's.
    Seen shown;
    XVPD_STORE_SUMMARY planned{};
    // The run without the flag must come first: it leaves the damage in place, and the repair
    // proper then meets the same store that check saw.
    ASSERT_EQ(xvpd_store_repair(store_, 0, gather_finding, &shown, &planned), XVPD_STORE_OK);
    EXPECT_EQ(exists("ubnvpd.dat") ? read_file("ubnvpd.dat") : Bytes{}, live_before);
    for (const SeenFinding &f : shown.findings) {
        EXPECT_FALSE(f.repair.empty()) << f.kind;
        const SeenFinding *same = seen.find(f.kind);
        // A finding is compared only with one of the same kind on the same file. Kinds that check
        // did not report have no counterpart, and reserve_differs is left out of the comparison.
        if (same != nullptr && same->file == f.file && f.kind != "reserve_differs") {
            EXPECT_EQ(f.message, same->message) << f.kind;
        }
    }

    Seen made;
    XVPD_STORE_SUMMARY after{};
    ASSERT_EQ(xvpd_store_repair(store_, XVPD_REPAIR_APPLY, gather_finding, &made, &after), XVPD_STORE_OK)
        << xvpd_store_message(store_);
    // Holds both ways: what is called repairable was repaired, and what is not was left alone.
    for (const SeenFinding &f : made.findings) EXPECT_EQ(f.repaired, f.repairable) << f.kind;
    // Some damage stays: an empty ubnvpd.dat is still a problem afterwards, so Empty and
    // LoneEndMark expect 1 left.
    EXPECT_EQ(after.left, c.left_after);
    EXPECT_EQ(exists("ubnvpd.dat") ? read_file("ubnvpd.dat") : Bytes{}, c.live_after ? *c.live_after : live_before);
    for (const std::string &name : c.gone_after) EXPECT_FALSE(exists(name)) << name;

    // One judgement: a store that repair leaves without a problem, check
    // passes, and the other way round.
    XVPD_STORE_SUMMARY again{};
    // Runs on the repaired store. Only whether problems remain is compared with the repair's
    // count, not how many.
    check(&again);
    EXPECT_EQ(again.problems == 0, after.left == 0);
}

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores only.
INSTANTIATE_TEST_SUITE_P(Damage, StoreCheckTest, ::testing::ValuesIn(kDamage),
                         [](const auto &info) { return std::string(info.param.name); });

class StoreCheckFileTest : public StoreApiTest {};

TEST_F(StoreCheckFileTest, AFileOfMoreThan65535RecordsIsAProblem) {
    // One record above the limit of 65535, about 8.4 million bytes, zeroed so that all fields not
    // set below are NULs.
    Bytes big(65536u * 129, 0);
    for (size_t i = 0; i < 65536; ++i) {
        // Each record gets its own location, L0 to L65535, and its closing CR and LF in bytes 127
        // and 128. Otherwise duplicates or broken records would be found beside the one problem
        // expected.
        std::string loc = "L" + std::to_string(i);
        std::copy(loc.begin(), loc.end(), big.begin() + static_cast<std::ptrdiff_t>(i * 129));
        big[i * 129 + 127] = '\r';
        big[i * 129 + 128] = '\n';
    }
    write_file("big.dat", big);
    Seen seen;
    XVPD_STORE_SUMMARY summary{};
    ASSERT_EQ(xvpd_store_check_file(path("big.dat").c_str(), gather_finding, gather_file, &seen, &summary),
              XVPD_STORE_OK);
    EXPECT_EQ(seen.kinds(), std::vector<std::string>{"too_many_records"});
    EXPECT_EQ(summary.problems, 1u);
    // The count is the full number and does not stop at the limit.
    EXPECT_EQ(summary.records, 65536u);
    ASSERT_EQ(seen.files.size(), 1u);
    // A name that is none of the store's own is checked by the VPD rules.
    EXPECT_EQ(seen.files[0].rules, XVPD_RULES_VPD);
}

TEST_F(StoreCheckFileTest, FilesAreCheckedByTheRulesTheirNamesGive) {
    write_sample_store();
    struct Case {
        const char *name;
        int32_t rules;
    };
    for (const Case &c : {Case{"ubnvpdc.dat", XVPD_RULES_CONFIG}, Case{"ubnvpdp.dat", XVPD_RULES_PROFILE},
                          Case{"ubnvpd.dat", XVPD_RULES_VPD}}) {
        Seen seen;
        // The summary may be left out with a null pointer; the call still succeeds.
        ASSERT_EQ(xvpd_store_check_file(path(c.name).c_str(), gather_finding, gather_file, &seen, nullptr),
                  XVPD_STORE_OK);
        ASSERT_EQ(seen.files.size(), 1u);
        EXPECT_EQ(seen.files[0].rules, c.rules) << c.name;
        EXPECT_TRUE(seen.findings.empty()) << c.name;
    }
    Seen seen;
    // A file that cannot be read is a finding, not a failed call: the result is still
    // XVPD_STORE_OK.
    ASSERT_EQ(xvpd_store_check_file(path("absent.dat").c_str(), gather_finding, nullptr, &seen, nullptr), XVPD_STORE_OK);
    EXPECT_EQ(seen.kinds(), std::vector<std::string>{"unreadable"});
}

// The failure paths: a store file that cannot be read, a repair whose
// replace or removal fails (nothing is reported mended), and a lock that
// cannot be had.
TEST_F(StoreCheckFileTest, FailuresOfTheServicesAreReported) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_sample_store();
    write_file("ubnvpd.dat", cut(kSample, 2 * 129 + 5));
    write_file("tempvpd.dat", kSample);
    struct Case {
        const char *faults;
        int32_t result;
        const char *message;
        // True only where the removal of tempvpd.dat fails: by then the live file has already been
        // replaced by its cut form.
        bool live_cut;
    };
    const Case cases[] = {
        {"xdfc_dir_write_temp@ubnvpd.dat:1", XVPD_STORE_E_IO, "cannot replace ubnvpd.dat: injected fault", false},
        {"xdfc_dir_rename@ubnvpd.dat:1", XVPD_STORE_E_IO, "cannot replace ubnvpd.dat: injected fault", false},
        {"xdfc_dir_remove@tempvpd.dat:1", XVPD_STORE_E_IO, "cannot remove tempvpd.dat: injected fault", true},
        {"xsem_lockSemaphore:1", XVPD_STORE_E_LOCK, "the store could not be locked", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.faults);
        // Written anew for each case, because the removal case leaves the live file already cut.
        write_file("ubnvpd.dat", cut(kSample, 2 * 129 + 5));
        write_file("tempvpd.dat", kSample);
        xplat_faults_set(c.faults);
        Seen seen;
        XVPD_STORE_SUMMARY summary{};
        EXPECT_EQ(xvpd_store_repair(store_, XVPD_REPAIR_APPLY, gather_finding, &seen, &summary), c.result);
        // Cleared before anything is read back, so that the faults touch the repair alone.
        xplat_faults_set(nullptr);
        EXPECT_NE(std::string(xvpd_store_message(store_)).find(c.message), std::string::npos)
            << xvpd_store_message(store_);
        // A failed replace or lock leaves all 263 bytes as they were; the failed removal leaves
        // the 258 of two whole records.
        EXPECT_EQ(read_file("ubnvpd.dat"), c.live_cut ? cut(kSample, 2 * 129) : cut(kSample, 2 * 129 + 5));
        // Zero even in the case where the live file was cut before the removal failed.
        EXPECT_EQ(summary.repaired, 0u);
        // A replace that fails at the write or at the rename must not leave its temporary file
        // behind.
        EXPECT_FALSE(exists("ubnvpd.dat.new"));
    }
}

}  // namespace

namespace {

// The library's texts name its own operations, never a command of a tool:
// vpdctl puts them in its own words.
TEST_F(StoreApiTest, TheLibrarysTextsNameItsOperationsNeverAToolsCommands) {
    write_sample_store();
    Bytes vpd = read_file("ubnvpd.dat");
    write_file("ubnvpdf.dat", Bytes(vpd.begin(), vpd.begin() + 129));  // a reserve that differs
    vpd.push_back('x');
    vpd.push_back('y');
    write_file("ubnvpd.dat", vpd);  // a partial record
    write_file("ubnvpdj.dat", {'U', 'B', 'N', 'V', 'P', 'D', 'J', ' ', '1'});
    Seen checked = check();
    Seen repaired;
    ASSERT_EQ(xvpd_store_repair(store_, 0, gather_finding, &repaired, nullptr), XVPD_STORE_OK);
    ASSERT_FALSE(checked.findings.empty());
    for (const Seen *seen : {&checked, &repaired})
        for (const SeenFinding &f : seen->findings) {
            EXPECT_EQ(f.message.find("vpdctl"), std::string::npos) << f.message;
            EXPECT_EQ(f.repair.find("vpdctl"), std::string::npos) << f.repair;
        }
    XVPD_STORE_IMPORT in{};
    EXPECT_EQ(xvpd_store_import(store_, &in, XVPD_IMPORT_DRY_RUN, nullptr), XVPD_STORE_E_REFUSED);
    EXPECT_EQ(std::string(xvpd_store_message(store_)).find("vpdctl"), std::string::npos) << xvpd_store_message(store_);
    EXPECT_NE(std::string(xvpd_store_message(store_)).find("(xvpd_store_repair)"), std::string::npos)
        << xvpd_store_message(store_);
}

}  // namespace
