// The change history against hostile and failing files: a FIFO in its
// place, a file far past its bound, a crafted run of bytes that looks like
// frames everywhere, a frame that names no file of the store, a group cut by
// a power cut, a leftover of a killed replacement, a torn end longer than
// what the next call writes, and changes missed by one process that the
// next one notes.  What check (xvpd_history_examine) finds and what repair
// (xvpd_history_repair) makes of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "history/history_format.h"
#include "history_fixture.h"
#include "store/xvpd_store.h"
#include "xplat_faults.h"
#include "xvpd_struct.h"

namespace {

namespace h = xvpd::history;

class HistoryHostileTest : public HistoryStoreTest {
protected:
    void SetUp() override {
        HistoryStoreTest::SetUp();
        write_sample_store();
    }

    std::string part_number(int index) const {
        const Bytes vpd = read_file("ubnvpd.dat");
        return text_of(reinterpret_cast<const char *>(vpd.data()) + index * 129 + 26, 13);
    }

    static std::vector<uint64_t> sequences() {
        std::vector<uint64_t> out;
        for (const auto &e : entries()) out.push_back(e.kind == XVPD_HISTORY_GAP ? 0 : e.sequence);
        return out;
    }

    static XVPD_HISTORY_HEALTH examined(int32_t want = XVPD_HISTORY_OK) {
        XVPD_HISTORY_HEALTH health{};
        EXPECT_EQ(xvpd_history_examine(&health), want);
        return health;
    }

    static XVPD_HISTORY_HEALTH repaired() {
        XVPD_HISTORY_HEALTH health{};
        EXPECT_EQ(xvpd_history_repair(XVPD_HISTORY_APPLY, &health), XVPD_HISTORY_OK);
        return health;
    }
};

// The offsets of the frames of a history's bytes, from its header on.
std::vector<size_t> frame_offsets(const Bytes &history) {
    std::vector<size_t> out;
    size_t at = h::kHeaderBytes;
    while (at < history.size()) {
        const size_t n = h::whole_frame(history.data() + at, history.size() - at);
        if (n == 0) break;
        out.push_back(at);
        at += n;
    }
    return out;
}

// Runs `body` in a child that is killed when it takes longer than `seconds`;
// true when it ended by itself with exit status 0.
template <typename Body>
bool ends_within(int seconds, Body body) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(static_cast<unsigned>(seconds));
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- not a regular file ------------------------------------------------------

// A FIFO named ubnvpdh.dat would hold an open for reading until a writer
// came, the lock held all the while: every call, the history's functions
// and check refuse it at once, and the change stands.
TEST_F(HistoryHostileTest, AFifoInTheHistorysPlaceIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo(path("ubnvpdh.dat").c_str(), 0600), 0);
    EXPECT_TRUE(ends_within(10, [&] {
        if (alter("P1-C1", "FIFO") != 0 || part_number(0) != "FIFO") return false;
        XVPD_HISTORY_INFO info{};
        int32_t rc = 0;
        entries(nullptr, &info, &rc);
        uint64_t cut = 0;
        XVPD_HISTORY_HEALTH health{};
        return rc != XVPD_HISTORY_OK && xvpd_history_cut_torn_tail(&cut) != XVPD_HISTORY_OK &&
               xvpd_history_examine(&health) == XVPD_HISTORY_UNREADABLE &&
               health.cause == XVPD_HISTORY_CAUSE_NOT_REGULAR && xvpd_history_enable(0) != XVPD_HISTORY_OK;
    })) << "a call waited on the FIFO, or did not refuse it";
    EXPECT_TRUE(traced("XVPD   F: History ubnvpdh.dat: could not be looked at; changes are not recorded"));
}

// ---- the bound on what is read -----------------------------------------------

// A file of 8 GiB (a hole, then the frames of a real history) is never read
// whole: a call looks at both ends, the reader and check read the header and
// the newest bytes within the bound, the change stands unrecorded and
// counted, and repair brings the file within its bound with its newest
// entries, after which the next change notes the one missed.
TEST_F(HistoryHostileTest, AFileFarPastItsBoundIsReadOnlyWithinItAndBroughtBackByRepair) {
    constexpr uint64_t kBound = 64 * 1024;
    ASSERT_EQ(xvpd_history_enable(kBound), XVPD_HISTORY_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(alter("P1-C1", "PN" + std::to_string(i)), 0);
    const Bytes frames = history_frames(read_file("ubnvpdh.dat"));
    constexpr uint64_t kSize = 8ull << 30;
    {
        const int fd = open(path("ubnvpdh.dat").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, frames.data(), 64, 0), 64);
        const off_t tail_at = static_cast<off_t>(kSize - (frames.size() - 64));
        ASSERT_EQ(pwrite(fd, frames.data() + 64, frames.size() - 64, tail_at), static_cast<ssize_t>(frames.size() - 64));
        close(fd);
    }
    EXPECT_TRUE(ends_within(20, [&] {
        const auto start = std::chrono::steady_clock::now();
        if (alter("P1-C2", "PAST") != 0 || part_number(1) != "PAST") return false;
        XVPD_HISTORY_INFO info{};
        int32_t rc = 0;
        const size_t shown = entries(nullptr, &info, &rc).size();
        XVPD_HISTORY_HEALTH health{};
        const bool examined_ok = xvpd_history_examine(&health) == XVPD_HISTORY_OK;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return rc == XVPD_HISTORY_OK && shown == 3 && info.file_bytes == kSize && examined_ok &&
               health.oversize_bytes == kSize - kBound && health.missed_changes == 1 && seconds < 5;
    })) << "the file was read past its bound, or the change was not counted";
    EXPECT_TRUE(traced("XVPD   F: History ubnvpdh.dat: it is larger than its bound; changes are not recorded "
                       "(a repair brings it back within it)"));
    const XVPD_HISTORY_HEALTH done = repaired();
    EXPECT_EQ(done.repaired, 1u);
    EXPECT_LE(fs::file_size(path("ubnvpdh.dat")), kBound);
    EXPECT_EQ(examined().oversize_bytes, 0u);
    EXPECT_EQ(sequences(), (std::vector<uint64_t>{1, 2, 3}));
    ASSERT_EQ(alter("P1-C2", "BACK"), 0);
    const std::vector<XVPD_HISTORY_ENTRY> after = entries();
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(after[3].kind, static_cast<uint32_t>(XVPD_HISTORY_GAP));
    EXPECT_EQ(after[3].records_changed, 1u) << "the change made while the file was past its bound";
    EXPECT_EQ(after[4].sequence, 4u);
}

// ---- crafted bytes -------------------------------------------------------------

// 4 MiB that look like the start of a frame of almost 64 KiB at every
// twelfth byte (its magic, length and kind, the length again where such a
// frame would end) and never are one, as their CRC tells: the search for the next whole frame passes them once, not
// once for every place it tries, and the whole frames after them are found.
TEST_F(HistoryHostileTest, BytesThatLookLikeFramesEverywhereAreScannedOnce) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(alter("P1-C1", "FIRST"), 0);
    const Bytes first = history_frames(read_file("ubnvpdh.dat"));
    ASSERT_EQ(alter("P1-C1", "SECOND"), 0);
    const Bytes both = history_frames(read_file("ubnvpdh.dat"));
    Bytes crafted(first);
    constexpr uint32_t kLength = 65528;  // 8 more than a multiple of 12: the length again at its end
    Bytes pattern(12);
    h::put32(pattern.data(), h::kFrameMagic);
    h::put32(pattern.data() + 4, kLength);
    h::put32(pattern.data() + 8, static_cast<uint32_t>(h::FrameKind::Change));
    for (size_t i = 0; i < (4u << 20) / 12; ++i) crafted.insert(crafted.end(), pattern.begin(), pattern.end());
    crafted.insert(crafted.end(), both.begin() + static_cast<long>(first.size()), both.end());
    write_file("ubnvpdh.dat", crafted);
    const auto start = std::chrono::steady_clock::now();
    XVPD_HISTORY_INFO info{};
    const std::vector<uint64_t> got = [&] {
        std::vector<uint64_t> out;
        for (const auto &e : entries(nullptr, &info)) out.push_back(e.sequence);
        return out;
    }();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 3.0) << "the crafted run was scanned once per place it looks like a frame";
    EXPECT_EQ(got, (std::vector<uint64_t>{1, 2})) << "the frames after the run are found";
    EXPECT_EQ(info.damaged_entries, 1u);
    const XVPD_HISTORY_HEALTH health = examined();
    EXPECT_EQ(health.damaged_runs, 1u);
    EXPECT_EQ(health.damaged_bytes, (4u << 20) / 12 * 12);
    EXPECT_EQ(repaired().repaired, 1u);
    EXPECT_EQ(examined().damaged_runs, 0u);
    EXPECT_EQ(sequences(), (std::vector<uint64_t>{1, 2}));
}

// A frame with a sound CRC whose probe names no file the store can hold (a
// path, an empty name, one without its NUL, a directory) cannot be settled
// by the store: it is taken as a change never made, counted by check and
// removed by repair; the entries before it stay shown and the next change
// is recorded.
TEST_F(HistoryHostileTest, AFrameNamingAnImpossibleFileNeverDisablesTheHistory) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(alter("P1-C1", "KEPT"), 0);
    const Bytes base = history_frames(read_file("ubnvpdh.dat"));
    ASSERT_EQ(alter("P1-C2", "SECOND"), 0);
    const Bytes both = history_frames(read_file("ubnvpdh.dat"));
    fs::create_directory(path("sub"));
    // The second alter's CHANGE and END, without the SETTLE that follows.
    const std::vector<size_t> at = frame_offsets(both);
    ASSERT_EQ(at.size(), 6u);
    const Bytes group(both.begin() + static_cast<long>(at[3]), both.begin() + static_cast<long>(at[5]));
    const size_t end_at = at[4] - at[3];
    struct Name {
        const char *why;
        std::string bytes;
        uint32_t counted_once_settled;  // a name no store file can have stays counted
    };
    for (const Name &name : {Name{"a path", "../ubnvpd.dat", 1}, Name{"empty", "", 1},
                             Name{"no NUL", std::string(16, 'A'), 1}, Name{"a directory", "sub", 0}}) {
        SCOPED_TRACE(name.why);
        write_sample_store();
        Bytes crafted = base;
        Bytes g = group;
        std::memset(g.data() + end_at + h::kEndFile, 0, 16);
        std::memcpy(g.data() + end_at + h::kEndFile, name.bytes.data(), name.bytes.size());
        h::finish_frame(g.data() + end_at, h::kEndBytes);
        crafted.insert(crafted.end(), g.begin(), g.end());
        write_file("ubnvpdh.dat", crafted);
        int32_t rc = 0;
        EXPECT_EQ(entries(nullptr, nullptr, &rc).size(), 1u);
        EXPECT_EQ(rc, XVPD_HISTORY_OK) << "the entries before it are shown";
        EXPECT_EQ(examined().impossible_groups, 1u);
        ASSERT_EQ(alter("P1-C3", "NEXT"), 0);
        EXPECT_EQ(sequences(), (std::vector<uint64_t>{1, 3})) << "the next change is recorded";
        EXPECT_EQ(examined().impossible_groups, name.counted_once_settled) << "still there, never shown";
        EXPECT_EQ(repaired().repaired, name.counted_once_settled);
        EXPECT_EQ(examined().impossible_groups, 0u);
        EXPECT_EQ(sequences(), (std::vector<uint64_t>{1, 3}));
        ASSERT_EQ(alter("P1-C3", "AFTER"), 0);
        EXPECT_EQ(sequences(), (std::vector<uint64_t>{1, 3, 4}));
    }
}

// ---- torn and damaged groups ---------------------------------------------------

// A torn end longer than what the next call writes is cut before the call
// writes: no byte of it is left after the new frames.
TEST_F(HistoryHostileTest, ATornEndLongerThanTheNextGroupIsCutFirst) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(alter("P1-C1", "FIRST"), 0);
    Bytes torn = history_frames(read_file("ubnvpdh.dat"));
    const size_t frames_end = torn.size();
    for (size_t i = 0; i < 8192; ++i) torn.push_back(static_cast<uint8_t>(0xA5 ^ i));
    write_file("ubnvpdh.dat", torn);
    ASSERT_EQ(alter("P1-C1", "SECOND"), 0);
    XVPD_HISTORY_INFO info{};
    EXPECT_EQ(entries(nullptr, &info).size(), 2u);
    EXPECT_EQ(info.torn_bytes, 0u);
    EXPECT_EQ(info.damaged_entries, 0u);
    const Bytes now = read_file("ubnvpdh.dat");
    const Bytes frames = history_frames(now);
    ASSERT_GT(frames.size(), frames_end);
    for (size_t i = frames.size(); i < now.size(); ++i) ASSERT_EQ(now[i], 0) << "a byte of the torn end at " << i;
}

// A power cut during a group of several blocks, before its sync, can keep
// its later blocks and lose an earlier one: a damaged run inside a group
// whose change was never made.  Repair removes it; a damaged run inside a
// committed group keeps the whole entries and counts the ones lost.
TEST_F(HistoryHostileTest, ARunDamagedByAPowerCutMidGroupIsMendedByRepair) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(alter("P1-C1", "FIRST"), 0);
    const Bytes base = history_frames(read_file("ubnvpdh.dat"));
    const Bytes store_before = read_file("ubnvpd.dat");
    ASSERT_EQ(delete_every_record(), 0);
    const Bytes all = history_frames(read_file("ubnvpdh.dat"));
    const Bytes store_after = read_file("ubnvpd.dat");
    const std::vector<size_t> at = frame_offsets(all);
    ASSERT_GE(at.size(), 7u) << "a group of several entries";
    const size_t group_at = base.size();
    struct Case {
        const char *what;
        bool made;              // the store holds the change
        uint64_t lost;          // entries of a committed change lost
        size_t entries_after;   // shown after the repair
    };
    const size_t group_entries = at.size() - 3 - 2;  // less the first alter's three frames, the END and SETTLE
    for (const Case &c : {Case{"never made", false, 0, 1}, Case{"made", true, 1, 1 + group_entries - 1}}) {
        SCOPED_TRACE(c.what);
        write_file("ubnvpd.dat", c.made ? store_after : store_before);
        Bytes cut = all;
        // The second entry of the group lost: zero bytes where it was.
        const size_t second = at[4], third = at[5];
        ASSERT_GT(second, group_at);
        std::fill(cut.begin() + static_cast<long>(second), cut.begin() + static_cast<long>(third), 0);
        if (!c.made) cut.resize(at.back());  // no SETTLE: the call never ended
        write_file("ubnvpdh.dat", cut);
        XVPD_HISTORY_HEALTH found = examined();
        EXPECT_EQ(found.damaged_runs, 1u);
        EXPECT_EQ(found.lost_entries, c.lost);
        const XVPD_HISTORY_HEALTH done = repaired();
        EXPECT_EQ(done.repaired, 1u);
        found = examined();
        EXPECT_EQ(found.damaged_runs, 0u);
        EXPECT_EQ(found.lost_entries, 0u);
        XVPD_HISTORY_INFO info{};
        const std::vector<XVPD_HISTORY_ENTRY> left = entries(nullptr, &info);
        size_t changes = 0;
        for (const auto &e : left) changes += e.kind != XVPD_HISTORY_GAP;
        EXPECT_EQ(changes, c.entries_after);
        EXPECT_EQ(info.missed_changes, c.lost) << "a gap entry counts the entries lost";
        EXPECT_EQ(info.damaged_entries, 0u);
    }
}

// A replacement of the file killed before its rename leaves ubnvpdh.tmp:
// check names it, repair removes it.
TEST_F(HistoryHostileTest, ALeftoverTemporaryIsNamedAndRemoved) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    write_file("ubnvpdh.tmp", Bytes(100, 7));
    EXPECT_EQ(examined().leftover_temp, 1u);
    XVPD_HISTORY_HEALTH preview{};
    EXPECT_EQ(xvpd_history_repair(0, &preview), XVPD_HISTORY_OK);
    EXPECT_EQ(preview.leftover_temp, 1u);
    EXPECT_TRUE(exists("ubnvpdh.tmp")) << "a preview changes nothing";
    EXPECT_EQ(repaired().repaired, 1u);
    EXPECT_FALSE(exists("ubnvpdh.tmp"));
    EXPECT_EQ(examined().leftover_temp, 0u);
}

// What keeps a history from being read is told as what it is.
TEST_F(HistoryHostileTest, CheckNamesTheCause) {
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    EXPECT_EQ(examined().cause, XVPD_HISTORY_CAUSE_NONE);
    Bytes head = read_file("ubnvpdh.dat");
    Bytes other = head;
    h::put32(other.data() + 8, 3);
    h::put32(other.data() + 60, h::crc32(other.data(), 60));
    write_file("ubnvpdh.dat", other);
    EXPECT_EQ(examined(XVPD_HISTORY_UNREADABLE).cause, XVPD_HISTORY_CAUSE_VERSION);
    Bytes damaged = head;
    damaged[20] ^= 1;
    write_file("ubnvpdh.dat", damaged);
    EXPECT_EQ(examined(XVPD_HISTORY_UNREADABLE).cause, XVPD_HISTORY_CAUSE_DAMAGED);
    write_file("ubnvpdh.dat", head);
    // A refused access, as a user other than the file's owner meets it: the
    // superuser is refused nothing, so a child gives up its rights, in a
    // lock namespace of its own where it makes the lock itself.
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    if (geteuid() == 0 && !ends_within(5, [] { return unshare(CLONE_NEWIPC) == 0; }))
        GTEST_SKIP() << "no lock namespace can be made here for a user without rights";
    struct Access {
        mode_t mode;
        int32_t result;
    };
    for (const Access &a : {Access{0, XVPD_HISTORY_UNREADABLE}, Access{0444, XVPD_HISTORY_OK}}) {
        SCOPED_TRACE(a.mode);
        ASSERT_EQ(chmod(path("ubnvpdh.dat").c_str(), a.mode), 0);
        EXPECT_TRUE(ends_within(10, [&] {
            if (geteuid() == 0 && (unshare(CLONE_NEWIPC) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                return false;
            XVPD_HISTORY_HEALTH health{};
            return xvpd_history_examine(&health) == a.result && health.cause == XVPD_HISTORY_CAUSE_ACCESS &&
                   health.system_error == EACCES;
        })) << "the cause is not told as a refused access";
    }
    ASSERT_EQ(chmod(path("ubnvpdh.dat").c_str(), 0644), 0);
}

// ---- changes missed ------------------------------------------------------------

// A process that could not record its change counts it in the header; the
// next process that records a change notes it with a gap entry before its
// own, and check counts it meanwhile.
TEST_F(HistoryHostileTest, TheCountOfMissedChangesSurvivesTheProcess) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(alter("P1-C1", "FIRST"), 0);
    for (const char *fault : {"xdfc_write@ubnvpdh.dat:1", "xdfc_write@ubnvpdh.dat:1:short",
                              "xdfc_search_file_open2@ubnvpdh.dat:1"}) {
        SCOPED_TRACE(fault);
        const size_t before = entries().size();
        const uint64_t missed_before = examined().missed_changes;
        const pid_t child = fork();
        if (child == 0) {
            xplat_faults_set(fault);
            _exit(alter("P1-C2", std::string("MISSED") + std::to_string(before)) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(part_number(1), "MISSED" + std::to_string(before)) << "the change stands";
        XVPD_HISTORY_INFO info{};
        EXPECT_EQ(entries(nullptr, &info).size(), before);
        EXPECT_EQ(examined().missed_changes, missed_before + 1) << "counted at once, in the file";
        ASSERT_EQ(alter("P1-C1", std::string("NEXT") + std::to_string(before)), 0);
        const std::vector<XVPD_HISTORY_ENTRY> now = entries(nullptr, &info);
        ASSERT_EQ(now.size(), before + 2);
        EXPECT_EQ(now[before].kind, static_cast<uint32_t>(XVPD_HISTORY_GAP));
        EXPECT_EQ(now[before].records_changed, 1u);
        EXPECT_STREQ(now[before + 1].location, "P1-C1");
        EXPECT_EQ(examined().missed_changes, missed_before + 1) << "noted once, by the gap entry";
        ASSERT_EQ(alter("P1-C1", std::string("THIRD") + std::to_string(before)), 0);
        EXPECT_EQ(entries().size(), before + 3) << "no second gap entry";
    }
}

// ---- filters keep the gaps -----------------------------------------------------

// A gap entry may hide a change of any location and command: a filter by
// location or command keeps it, a filter by time keeps it when its time lies
// within the range.
TEST_F(HistoryHostileTest, FiltersKeepTheGapsWithinTheirRange) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    ASSERT_EQ(alter("P1-C1", "FIRST"), 0);
    xplat_faults_set("xdfc_write@ubnvpdh.dat:1");
    ASSERT_EQ(alter("P1-C2", "MISSED"), 0);
    xplat_faults_set(nullptr);
    ASSERT_EQ(alter("P1-C1", "THIRD"), 0);
    const std::vector<XVPD_HISTORY_ENTRY> all = entries();
    ASSERT_EQ(all.size(), 3u);
    ASSERT_EQ(all[1].kind, static_cast<uint32_t>(XVPD_HISTORY_GAP));
    const char *locations[] = {"P1-C1"};
    struct Case {
        const char *what;
        XVPD_HISTORY_FILTER filter;
        size_t shown;
        bool gap;
    };
    XVPD_HISTORY_FILTER by_location{};
    by_location.locations = locations;
    by_location.location_count = 1;
    XVPD_HISTORY_FILTER by_command{};
    by_command.command = "XVPD_DELETE";
    XVPD_HISTORY_FILTER around{};
    around.flags = XVPD_HISTORY_SINCE | XVPD_HISTORY_UNTIL;
    around.since_us = all[0].time_us;
    around.until_us = all[2].time_us;
    XVPD_HISTORY_FILTER before{};
    before.flags = XVPD_HISTORY_UNTIL;
    before.until_us = all[0].time_us;
    for (const Case &c : {Case{"location", by_location, 3, true}, Case{"command", by_command, 1, true},
                          Case{"a time range around it", around, 3, true}, Case{"a time before it", before, 1, false}}) {
        SCOPED_TRACE(c.what);
        const std::vector<XVPD_HISTORY_ENTRY> got = entries(&c.filter);
        EXPECT_EQ(got.size(), c.shown);
        bool gap = false;
        for (const auto &e : got) gap = gap || e.kind == XVPD_HISTORY_GAP;
        EXPECT_EQ(gap, c.gap);
    }
}

}  // namespace
