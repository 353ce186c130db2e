// A write in place torn by a crash at a 512-byte boundary, with the change
// history on: the call killed after its entry was synced and before its
// write, then the bytes of the write put on disk in part, as a disk that
// keeps whole sectors only leaves them.  The next call finds the record
// neither before nor after, writes the record after again from the entry,
// and the history holds the change; a record left whole, old or new, is
// settled by its probe and not written.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "history/history_format.h"
#include "store_fixture.h"
#include "store/xvpd_store.h"
#include "xplat_faults.h"
#include "xvpd_struct.h"

namespace {

namespace h = xvpd::history;

constexpr size_t kRec = 129;

class HistoryTornWriteTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        write_store();
    }

    // The sample store with eighty records of its own, and nothing else.
    void write_store() const {
        for (const auto &entry : fs::directory_iterator(dir())) fs::remove_all(entry.path());
        write_sample_store();
        std::vector<VpdFields> many;
        for (int i = 0; i < 80; ++i)
            many.push_back({"U0.1-P1-C" + std::to_string(i), "12R3456", "", "", "", "28E5", "20260101120000", "9117",
                            "570", "10ABCDE", ""});
        write_file("ubnvpd.dat", vpd_file(many));
    }

    // Runs the change in a child killed before its write of `file` (its
    // entry synced), and gives the records before and after from the entry.
    void kill_before_write(int32_t command, void (*fill)(XVPD_STRUCT &), const char *file, Bytes *before,
                           Bytes *after) {
        const pid_t child = fork();
        if (child == 0) {
            xplat_faults_set((std::string("xdfc_write@") + file + ":1:crash").c_str());
            chain_.clear();
            fill(add_record(command));
            xvpd_mgr(chain_head());
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "killed at its write";
        const Bytes history = read_file("ubnvpdh.dat");
        size_t at = h::kHeaderBytes, last_change = 0;
        while (size_t n = h::whole_frame(history.data() + at, history.size() - at)) {
            if (history[at + 8] == static_cast<uint8_t>(h::FrameKind::Change)) last_change = at;
            at += n;
        }
        ASSERT_NE(last_change, 0u);
        const uint8_t *f = history.data() + last_change;
        const size_t b = h::get16(f + h::kChBeforeLen), a = h::get16(f + h::kChAfterLen);
        before->assign(f + h::kChRecordsAt, f + h::kChRecordsAt + b);
        after->assign(f + h::kChRecordsAt + b, f + h::kChRecordsAt + b + a);
    }

    // The next call of the library, on another file.
    void next_call() {
        chain_.clear();
        add_record(XVPD_CONFIG_REQUEST);
        ASSERT_EQ(xvpd_mgr(chain_head()), 0);
    }

    static size_t entries_of(uint32_t kind) {
        std::pair<uint32_t, size_t> count{kind, 0};
        xvpd_history_read(
            nullptr,
            [](const XVPD_HISTORY_ENTRY *e, void *context) {
                auto *c = static_cast<std::pair<uint32_t, size_t> *>(context);
                c->second += e->kind == c->first;
                return 0;
            },
            &count, nullptr);
        return count.second;
    }
};

struct Tear {
    const char *what;
    size_t new_from, new_to;  // the bytes of the record after that reached the disk
    bool made;                // the history then holds the change
    bool redone;              // the next call wrote the record again
};

// The record at index 67 (bytes 8643 to 8771) crosses the boundary at 8704
// between its part number and its time stamp, which the alter both
// changes, and no 4096-byte block boundary: it is written in place.
TEST_F(HistoryTornWriteTest, AVpdRecordTornAtASectorIsRedoneFromItsEntry) {
    SKIP_WITHOUT_FAULT_INJECTION();
    constexpr size_t kIndex = 67, kOffset = kIndex * kRec, kSplit = 8704 - kOffset;
    static_assert(kSplit > 39 && kSplit < 83 && kOffset / 4096 == (kOffset + kRec - 1) / 4096);
    const Tear tears[] = {
        {"the first sector new", 0, kSplit, true, true},
        {"the second sector new", kSplit, kRec, true, true},
        {"neither", 0, 0, false, false},
        {"both", 0, kRec, true, false},
    };
    for (const Tear &t : tears) {
        SCOPED_TRACE(t.what);
        write_store();
        ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
        Bytes before, after;
        kill_before_write(
            XVPD_ALTER,
            [](XVPD_STRUCT &r) {
                set_text(r.fru_location, "U0.1-P1-C67");
                set_text(r.in_vpd1.part_number, "TORNPN");
                set_text(r.in_vpd1.time_stamp, "20261224000000");
            },
            "ubnvpd.dat", &before, &after);
        ASSERT_EQ(after.size(), kRec);
        Bytes file = read_file("ubnvpd.dat");
        ASSERT_EQ(Bytes(file.begin() + kOffset, file.begin() + kOffset + kRec), before) << "the write never ran";
        std::copy(after.begin() + static_cast<long>(t.new_from), after.begin() + static_cast<long>(t.new_to),
                  file.begin() + static_cast<long>(kOffset + t.new_from));
        write_file("ubnvpd.dat", file);
        clear_traces();
        ASSERT_NO_FATAL_FAILURE(next_call());
        file = read_file("ubnvpd.dat");
        const Bytes now(file.begin() + kOffset, file.begin() + kOffset + kRec);
        EXPECT_EQ(now, t.made ? after : before);
        EXPECT_EQ(entries_of(XVPD_HISTORY_RECORD), t.made ? 1u : 0u);
        EXPECT_EQ(traced("XVPD   F: History ubnvpdh.dat: a torn write of ubnvpd.dat at offset 8643 redone from its entry"),
                  t.redone);
        XVPD_HISTORY_INFO info{};
        xvpd_history_read(nullptr, nullptr, nullptr, &info);
        EXPECT_EQ(info.unsettled_groups, 0u);
    }
}

// The customer profile, 611 bytes at the start of its file, crosses the
// boundary at 512 on every write: a change of a field on each side of it,
// the second sector alone on disk.
TEST_F(HistoryTornWriteTest, AProfileTornAtASectorIsRedoneFromItsEntry) {
    SKIP_WITHOUT_FAULT_INJECTION();
    ASSERT_EQ(xvpd_history_enable(0), XVPD_HISTORY_OK);
    Bytes before, after;
    kill_before_write(
        XVPD_PROFILE_ALTER,
        [](XVPD_STRUCT &r) {
            set_text(r.in_profile.field_36, "TORN OWNER");
            set_text(r.in_profile.field_563, "TORN PLACE");
        },
        "ubnvpdp.dat", &before, &after);
    ASSERT_GE(after.size(), 600u);
    Bytes file = read_file("ubnvpdp.dat");
    ASSERT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(before.size())), before);
    std::copy(after.begin() + 512, after.end(), file.begin() + 512);  // the second sector only
    write_file("ubnvpdp.dat", file);
    ASSERT_NO_FATAL_FAILURE(next_call());
    file = read_file("ubnvpdp.dat");
    EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(after.size())), after);
    EXPECT_EQ(entries_of(XVPD_HISTORY_PROFILE), 1u);
}

}  // namespace
