// The bound of the change history: the entries of one call may fill it
// whole, the oldest entries going to make room, never the newest; the call
// tells how many it dropped; the default bound holds a delete of a full
// store.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "history_fixture.h"
#include "xplat_faults.h"
#include "store/xvpd_store.h"
#include "xvpd_struct.h"

namespace {

class HistoryBoundTest : public HistoryStoreTest {
protected:
    // A store of `count` records, "U<n>-P1".
    void write_records(int count) const {
        std::vector<VpdFields> many;
        for (int i = 0; i < count; ++i)
            many.push_back({"U" + std::to_string(100000 + i) + "-P1", "12R3456", "", "", "", "28E5", "20260101120000",
                            "9117", "570", "10ABCDE", ""});
        write_file("ubnvpd.dat", vpd_file(many));
    }

    struct Read {
        size_t deletes = 0, gaps = 0, others = 0;
        XVPD_HISTORY_INFO info{};
    };
    static Read read() {
        Read r;
        xvpd_history_read(
            nullptr,
            [](const XVPD_HISTORY_ENTRY *e, void *context) {
                Read &r = *static_cast<Read *>(context);
                if (e->kind == XVPD_HISTORY_GAP) ++r.gaps;
                else if (e->kind == XVPD_HISTORY_RECORD && e->after_length == 0) ++r.deletes;
                else ++r.others;
                return 0;
            },
            &r, &r.info);
        return r;
    }
};

// A delete of 300 records (about 98 KB of entries) in a history bounded at
// 128 KiB that the alters before it have filled: the alters' entries go,
// every delete has its entry, no gap, and the call tells what it dropped.
TEST_F(HistoryBoundTest, ACallMayFillTheBoundAndTheOldestGoNeverTheNewest) {
    constexpr uint64_t kBound = 128 * 1024;
    write_records(300);
    ASSERT_EQ(xvpd_history_enable(kBound), XVPD_HISTORY_OK);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(alter("U100000-P1", "PN" + std::to_string(i)), 0);
    const Read before = read();
    ASSERT_GT(before.others, 40u) << "the alters fill the history";
    ASSERT_EQ(delete_every_record(), 0);
    XVPD_HISTORY_CALL call{};
    ASSERT_EQ(xvpd_history_last_call(&call), XVPD_HISTORY_OK);
    EXPECT_EQ(call.failures, 0u);
    EXPECT_EQ(call.missed_changes, 0u);
    const Read after = read();
    EXPECT_EQ(after.deletes, 300u) << "every entry of the newest call";
    EXPECT_EQ(after.gaps, 0u);
    EXPECT_LT(after.others, before.others) << "the oldest went";
    EXPECT_EQ(call.dropped_entries, after.info.dropped_entries - before.info.dropped_entries);
    EXPECT_GT(call.dropped_entries, 0u);
    EXPECT_LE(after.info.file_bytes, kBound);
    // And the next call finds the file within its bound and records.
    write_records(1);
    ASSERT_EQ(alter("U100000-P1", "AFTER"), 0);
    const Read next = read();
    EXPECT_GE(next.others, 1u);
    EXPECT_EQ(next.gaps, 0u);
    EXPECT_LE(next.info.file_bytes, kBound);
}

// A call whose entries alone pass the bound keeps the first that fit and
// counts the rest in a gap entry: it never drops entries it wrote, and once
// no more room can be made it counts the rest without looking at the file
// again for each.
TEST_F(HistoryBoundTest, ACallLargerThanTheBoundCountsWhatDoesNotFit) {
    struct Case {
        uint64_t bound;
        int records;
    };
    for (const Case &c : {Case{64 * 1024, 300}, Case{1024 * 1024, 12000}}) {
        SCOPED_TRACE(c.bound);
        std::error_code ec;
        fs::remove(path("ubnvpdh.dat"), ec);
        write_records(c.records);
        ASSERT_EQ(xvpd_history_enable(c.bound), XVPD_HISTORY_OK);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(delete_every_record(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        const Read r = read();
        EXPECT_EQ(r.gaps, 1u);
        EXPECT_EQ(r.deletes + r.info.missed_changes, static_cast<uint64_t>(c.records));
        EXPECT_GT(r.deletes * 325 * 10, c.bound * 8) << "the bound filled but for its headroom";
        EXPECT_LE(r.info.file_bytes, c.bound);
    }
}

// The default bound holds the entries of a delete of a full store of
// 65,535 records four times over.
TEST_F(HistoryBoundTest, TheDefaultBoundHoldsADeleteOfAFullStore) {
    write_records(65535);
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(delete_every_record(), 0);
    const Read r = read();
    EXPECT_EQ(r.deletes, 65535u);
    EXPECT_EQ(r.gaps, 0u);
    EXPECT_EQ(r.info.dropped_entries, 0u);
    EXPECT_LT(r.info.file_bytes * 4, XVPD_HISTORY_DEFAULT_BYTES) << r.info.file_bytes;
}

}  // namespace

namespace {

// The oldest entries dropped in the middle of a call's group, failing or
// killed at each step of the file's replacement: the change stands, the
// history stays whole (no damaged or torn bytes, nothing left over), and
// holds either every entry of the call or counts what it missed.
TEST_F(HistoryBoundTest, DroppingTheOldestInTheMiddleOfAGroupFailsOrIsKilledSafely) {
    SKIP_WITHOUT_FAULT_INJECTION();
    constexpr uint64_t kBound = 128 * 1024;
    for (const char *fault : {"xdfc_search_file_open2@ubnvpdh.tmp:1", "xdfc_write@ubnvpdh.tmp:2",
                              "xdfc_rename_file@ubnvpdh.tmp:1", "xdfc_rename_file@ubnvpdh.tmp:1:crash",
                              "xdfc_close_file@ubnvpdh.tmp:1:crash"}) {
        SCOPED_TRACE(fault);
        std::error_code ec;
        fs::remove(path("ubnvpdh.dat"), ec);
        write_records(300);
        ASSERT_EQ(xvpd_history_enable(kBound), XVPD_HISTORY_OK);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(alter("U100000-P1", "PN" + std::to_string(i)), 0);
        const pid_t child = fork();
        if (child == 0) {
            xplat_faults_set(fault);
            const int32_t rc = delete_every_record();
            _exit(rc != 0 ? 1 : xplat_faults_fired() == 0 ? 3 : 0);  // 3: the step was never reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const bool killed = WIFSIGNALED(status);
        if (!killed) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_LT(read_file("ubnvpd.dat").size(), 129u) << "the change stands";
        }
        write_records(1);  // the next call, on a store of its own
        ASSERT_EQ(alter("U100000-P1", "NEXT"), 0);
        const Read r = read();
        EXPECT_EQ(r.info.damaged_entries, 0u);
        EXPECT_EQ(r.info.torn_bytes, 0u);
        EXPECT_EQ(r.info.unsettled_groups, 0u);
        EXPECT_LE(r.info.file_bytes, kBound);
        EXPECT_FALSE(exists("ubnvpdh.tmp") && !killed) << "a failed replacement leaves no temporary";
        if (!killed) {
            EXPECT_EQ(r.deletes + r.info.missed_changes, 300u);
        }
        XVPD_HISTORY_HEALTH health{};
        EXPECT_EQ(xvpd_history_repair(XVPD_HISTORY_APPLY, &health), XVPD_HISTORY_OK);
        EXPECT_FALSE(exists("ubnvpdh.tmp"));
    }
}

}  // namespace

namespace {

// A call of more changes than the bound holds: the file stays within its
// bound, the changes it could not hold are counted as missed, to the last
// one, and the next change is recorded with the gap they leave.
TEST_F(HistoryBoundTest, ACallLargerThanTheBoundKeepsTheFileWithinItAndCountsTheRest) {
    constexpr uint64_t kBound = 8192;
    constexpr int kAlters = 40;
    write_records(kAlters);
    ASSERT_EQ(xvpd_history_enable(kBound), XVPD_HISTORY_OK);
    chain_.clear();
    for (int i = 0; i < kAlters; ++i) {
        XVPD_STRUCT &r = add_record(XVPD_ALTER);
        set_text(r.fru_location, "U" + std::to_string(100000 + i) + "-P1");
        set_text(r.in_vpd1.part_number, "GP" + std::to_string(i));
    }
    ASSERT_EQ(xvpd_mgr(chain_head()), 0);
    xvpd_free(chain_head());
    const Read full = read();
    EXPECT_LE(full.info.file_bytes, kBound) << "the file stays within its bound";
    EXPECT_EQ(full.others + full.info.missed_changes, static_cast<uint64_t>(kAlters))
        << "every change is an entry or counted as missed";
    ASSERT_EQ(alter("U100000-P1", "NEXT"), 0);
    const Read next = read();
    EXPECT_LE(next.info.file_bytes, kBound);
    EXPECT_EQ(next.info.missed_changes, full.info.missed_changes) << "the gap keeps its count";
    XVPD_HISTORY_CALL call{};
    ASSERT_EQ(xvpd_history_last_call(&call), XVPD_HISTORY_OK);
    EXPECT_EQ(call.failures, 0u) << "the next change is recorded";
}

}  // namespace
