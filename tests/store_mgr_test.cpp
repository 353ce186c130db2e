// xvpd_store_mgr: a chain run under the console lock that a store handle
// holds.  It runs as under xvpd_mgr, but for the lock, which stays the
// handle's; no other call comes between what the holder read and the chain;
// a handle that does not hold the lock is refused with nothing done.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "store_api.h"
#include "xsem.h"

namespace {

using namespace std::chrono_literals;

class StoreMgrTest : public StoreApiTest {
protected:
    void SetUp() override {
        StoreApiTest::SetUp();
        write_sample_store();
    }
    // The chain's records: command, then the location it is about.
    void build_chain(const std::vector<std::pair<int32_t, std::string>> &records) {
        chain_.clear();
        for (const auto &[command, location] : records) {
            XVPD_STRUCT &r = add_record(command);
            set_text(r.fru_location, location);
            // An alter gets its part and machine fields filled, and a move always goes to P2. The
            // file name for XVPD_ALTER_DEFAULT is not set here, so the caller does that on the
            // finished chain.
            if (command == XVPD_ALTER) {
                set_text(r.in_vpd1.part_number, "11R1111");
                set_text(r.in_vpd1.ccin, "2849");
                set_text(r.in_vpd2.machine_type, "9117");
                set_text(r.in_vpd2.model, "570");
                set_text(r.in_vpd2.serial_number, "10ABCDE");
            }
            if (command == XVPD_MOVE) set_text(r.new_fru_location, "P2");
        }
    }
    std::vector<int32_t> return_codes() {
        std::vector<int32_t> codes;
        for (const XVPD_STRUCT &r : chain_) codes.push_back(r.return_code);
        return codes;
    }
    // A record without a result list gives -1, which keeps it apart from one that has a list and a
    // count of 0.
    std::vector<int32_t> search_counts() {
        std::vector<int32_t> counts;
        for (const XVPD_STRUCT &r : chain_) counts.push_back(r.search_results != nullptr ? r.search_count : -1);
        return counts;
    }
    // The trace of the call, the lines of the semaphore's taking and giving
    // back left out.
    // The lines but the lock's, with the addresses they show (of streams,
    // which differ from one call to the next where the allocator does not
    // reuse them, as under the address sanitizer) as "0x?".
    std::vector<std::string> traces_but_the_lock() const {
        static const std::regex kAddress("0x[0-9a-fA-F]+");
        std::vector<std::string> kept;
        // With position 0, rfind matches at the start of the line only, so a line that mentions
        // the semaphore further on is kept.
        for (const std::string &line : traces())
            if (line.rfind("XVPD   D: VPD semaphore key is", 0) != 0 &&
                line.rfind("XVPD   F: Address of Sem Handle", 0) != 0 &&
                line.rfind("XVPD   F: Address of sem_handle", 0) != 0)
                kept.push_back(std::regex_replace(line, kAddress, "0x?"));
        return kept;
    }
    // This asks the lock service rather than the handle, and compares the holder's pid with the
    // caller's. It tells which process holds the lock, not which handle, and a failed query counts
    // as not held.
    bool held_by_this_process() const {
        XSEM_LOCK_STATE state{};
        int32_t rc = 0;
        return xsem_queryLock(XVPD_LOCK_KEY, &state, &rc) == 0 && state.held != 0 && state.holder_pid == getpid();
    }
};

using Chain = std::vector<std::pair<int32_t, std::string>>;

// The order within a chain shows in the results. The search after the alter should count one
// record more than the search before it, and the request for P2-C2 finds a record only once the
// move has turned P1-C2 into it. The default file name for the hard failure is set in the test.
const struct {
    const char *what;
    Chain chain;
} kChains[] = {
    {"a search", {{XVPD_SEARCH_LOCATION, "*"}}},
    {"an alter between two searches", {{XVPD_SEARCH_LOCATION, "*"}, {XVPD_ALTER, "P1-C9"}, {XVPD_SEARCH_LOCATION, "*"}}},
    {"a delete and a move", {{XVPD_DELETE, "P1-C1"}, {XVPD_MOVE, "P1"}, {XVPD_REQUEST, "P2-C2"}}},
    {"a lookup that finds nothing", {{XVPD_REQUEST, "NOWHERE"}}},
    {"a hard failure", {{XVPD_ALTER_DEFAULT, "P1-C1"}}},
};

// Each chain runs twice on a freshly written sample store, first with xvpd_mgr taking the lock
// itself, then under the handle's hold. The result, return codes, search counts, file, number of
// log entries and trace of the two runs must agree.
TEST_F(StoreMgrTest, AHeldChainRunsAsUnderXvpdMgr) {
    for (const auto &c : kChains) {
        SCOPED_TRACE(c.what);
        write_sample_store();
        clear_traces();
        build_chain(c.chain);
        if (c.chain[0].first == XVPD_ALTER_DEFAULT) set_text(chain_[0].default_file_name, "tempvpd.dat");
        int32_t by_mgr = xvpd_mgr(chain_head());
        // Copied out now, because xvpd_free and the next build_chain discard the chain with its
        // results.
        std::vector<int32_t> codes = return_codes(), counts = search_counts();
        std::vector<std::string> trace = traces_but_the_lock();
        Bytes vpd = read_file("ubnvpd.dat");
        std::size_t log_entries = log_entries_in(path("microcode.log")).size();
        xvpd_free(chain_head());

        write_sample_store();
        // The log goes too, so that the entries of the held run are counted from none.
        fs::remove(path("microcode.log"));
        clear_traces();
        build_chain(c.chain);
        if (c.chain[0].first == XVPD_ALTER_DEFAULT) set_text(chain_[0].default_file_name, "tempvpd.dat");
        ASSERT_EQ(xvpd_store_lock(store_), XVPD_STORE_OK);
        int32_t held = xvpd_store_mgr(store_, chain_head());
        EXPECT_TRUE(held_by_this_process()) << "the handle still holds the lock";
        EXPECT_EQ(xvpd_store_lock(store_), XVPD_STORE_E_ARG) << "held already";
        EXPECT_EQ(xvpd_store_unlock(store_), XVPD_STORE_OK);
        EXPECT_FALSE(held_by_this_process());

        EXPECT_EQ(held, by_mgr);
        EXPECT_EQ(return_codes(), codes);
        EXPECT_EQ(search_counts(), counts);
        EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
        EXPECT_EQ(log_entries_in(path("microcode.log")).size(), log_entries);
        EXPECT_EQ(traces_but_the_lock(), trace);
        // This count is of the unfiltered trace, while trace has the semaphore's lines taken out,
        // so a single such line under the hold would make the sizes differ.
        EXPECT_EQ(traces().size(), trace.size()) << "no line of the semaphore under a held lock";
        xvpd_free(chain_head());
    }
}

TEST_F(StoreMgrTest, AHandleThatDoesNotHoldTheLockIsRefused) {
    XVPD_STORE *other = nullptr;
    ASSERT_EQ(xvpd_store_open(dir().c_str(), nullptr, &other), XVPD_STORE_OK);
    const struct {
        const char *what;
        XVPD_STORE *store;
        std::function<void()> before;
    } cases[] = {
        {"no handle", nullptr, [] {}},
        {"a handle never locked", other, [] {}},
        {"a handle locked and unlocked", store_,
         [this] {
             // An ASSERT in a lambda ends the lambda and not the test, so the test body goes on
             // after a failure here.
             ASSERT_EQ(xvpd_store_lock(store_), XVPD_STORE_OK);
             ASSERT_EQ(xvpd_store_unlock(store_), XVPD_STORE_OK);
         }},
    };
    Bytes vpd = read_file("ubnvpd.dat");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        clear_traces();
        build_chain({{XVPD_DELETE, "P1-C1"}, {XVPD_SEARCH_LOCATION, "*"}});
        // The value -7 is a mark that a chain run or reset even in part would lose. The delete
        // comes first, so a run would show in ubnvpd.dat as well.
        for (XVPD_STRUCT &r : chain_) r.return_code = -7;
        EXPECT_EQ(xvpd_store_mgr(c.store, chain_head()), XVPD_RC_LOCK_NOT_HELD);
        EXPECT_EQ(return_codes(), (std::vector<int32_t>{-7, -7})) << "the chain is not looked at";
        EXPECT_EQ(chain_[1].search_results, nullptr);
        EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
        EXPECT_TRUE(traces().empty());
        EXPECT_TRUE(log_entries().empty());
        if (c.store != nullptr) {
            EXPECT_NE(std::string(xvpd_store_message(c.store)).find("does not hold the console lock"),
                      std::string::npos);
        }
        EXPECT_FALSE(held_by_this_process());
    }
    EXPECT_STREQ(ubnvpdm_rc_text(XVPD_RC_LOCK_NOT_HELD),
                 "the store handle does not hold the console lock; the chain was not run");
    xvpd_store_close(other);
}

// What xvpd_store_delete_matches says a delete takes is what the delete
// takes: the records left in the file are those it said no to.
TEST_F(StoreMgrTest, TheDeleteMatchIsTheDeletesOwn) {
    // A case that takes nothing counts as much as one that does: kept is then the whole file, and
    // the delete must leave it byte for byte.
    const struct {
        int32_t command;
        const char *location, *ccin;
    } cases[] = {
        {XVPD_DELETE, "p1-c1", ""},          // the location whole, case ignored
        {XVPD_DELETE, "P1-C1 TAIL", ""},     // cut at its first blank
        {XVPD_DELETE, "P1", ""},             // not a part of the location
        {XVPD_DELETE_ALL, "P1-C", ""},       // text within the location
        {XVPD_DELETE_ALL, "p1", ""},         // case respected
        {XVPD_DELETE_CCIN, "", "28e5"},      // the CCIN, case ignored
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.location) + "/" + c.ccin);
        write_sample_store();
        XVPD_STRUCT request{};
        request.command = c.command;
        set_text(request.fru_location, c.location);
        set_text(request.ccin, c.ccin);
        Bytes before = read_file("ubnvpd.dat");
        Bytes kept;
        // The file is walked one record at a time, and the records the function says no to are
        // joined in their order. That predicted file is compared with what the delete writes, so a
        // change of the matching in just one of the two shows up here.
        for (std::size_t at = 0; at < before.size(); at += sizeof(XVPD_VPD_RECORD)) {
            const auto *record = reinterpret_cast<const XVPD_VPD_RECORD *>(before.data() + at);
            int32_t taken = xvpd_store_delete_matches(&request, record);
            ASSERT_TRUE(taken == 0 || taken == 1);
            if (taken == 0) kept.insert(kept.end(), before.begin() + at, before.begin() + at + sizeof *record);
        }
        XVPD_STRUCT call = request;
        ASSERT_EQ(xvpd_mgr(&call), 0);
        EXPECT_EQ(read_file("ubnvpd.dat"), kept);
        EXPECT_EQ(std::string(request.fru_location), c.location) << "the request is left as given";
    }
    XVPD_STRUCT request{};
    request.command = XVPD_REQUEST;
    XVPD_VPD_RECORD record{};
    EXPECT_EQ(xvpd_store_delete_matches(&request, &record), -1) << "no delete";
    EXPECT_EQ(xvpd_store_delete_matches(nullptr, &record), -1);
    EXPECT_EQ(xvpd_store_delete_matches(&request, nullptr), -1);
}

// What xvpd_store_move_renames says a move makes of each record is what the
// move leaves in the file, record for record, in ubnvpd.dat and in a DEFAULT
// file alike.
TEST_F(StoreMgrTest, TheMoveRuleIsTheMovesOwn) {
    // The five locations differ in what a match can trip over: a lower-case one, a deleted record,
    // one without P1, and one that holds P1 twice.
    const Bytes records = vpd_file({
        {"P1-C1", "12R3456", "", "", "", "28E5", "20260101120000", "9117", "570", "10ABCDE", ""},
        {"p1-c2", "09P1234", "", "", "", "2849", "20260101120000", "9117", "570", "10ABCDE", ""},
        {"P1-C3", XVPD_DELETED_MARK, "", "", "", "2849", "20260101120000", "9117", "570", "10ABCDE", ""},
        {"U0.1-P2-M1", "44V5678", "", "", "", "31A2", "20260101120000", "9117", "570", "10ABCDE", ""},
        {"P1-C1-P1", "44V5679", "", "", "", "31A2", "20260101120000", "9117", "570", "10ABCDE", ""},
    });
    // Worked through: P1 to P9 turns P1-C1-P1 into P9-C1-P9, at both places. The request p1-c to
    // p7-d is raised to P1-C and P7-D, so P1-C3 becomes P7-D3, while the stored p1-c2 does not
    // match. C1 X and C4 YZ are cut to C1 and C4. P1 to P10 would turn two characters into three
    // and renames nothing; P1 to p1 is the same text once raised.
    const struct {
        const char *what;
        int32_t command;
        const char *from, *to;
        std::vector<std::string> after;  // the locations the move leaves
    } cases[] = {
        {"plain, at every place, a deleted record too", XVPD_MOVE, "P1", "P9",
         {"P9-C1", "p1-c2", "P9-C3", "U0.1-P2-M1", "P9-C1-P9"}},
        {"the request in upper case, the stored case respected", XVPD_MOVE, "p1-c", "p7-d",
         {"P7-D1", "p1-c2", "P7-D3", "U0.1-P2-M1", "P7-D1-P1"}},
        {"cut at the first blank", XVPD_MOVE, "C1 X", "C4 YZ", {"P1-C4", "p1-c2", "P1-C3", "U0.1-P2-M1", "P1-C4-P1"}},
        {"text no location holds", XVPD_MOVE, "Q7", "Q8", {"P1-C1", "p1-c2", "P1-C3", "U0.1-P2-M1", "P1-C1-P1"}},
        {"lengths that differ", XVPD_MOVE, "P1", "P10", {"P1-C1", "p1-c2", "P1-C3", "U0.1-P2-M1", "P1-C1-P1"}},
        {"the same text", XVPD_MOVE, "P1", "p1", {"P1-C1", "p1-c2", "P1-C3", "U0.1-P2-M1", "P1-C1-P1"}},
        {"no text", XVPD_MOVE, "", "", {"P1-C1", "p1-c2", "P1-C3", "U0.1-P2-M1", "P1-C1-P1"}},
        {"a DEFAULT file", XVPD_MOVE_DEFAULT, "-P2", "-P5",
         {"P1-C1", "p1-c2", "P1-C3", "U0.1-P5-M1", "P1-C1-P1"}},
    };
    const std::string dflt = "dflt.dat";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_sample_store();
        write_file(dflt, records);
        // The store file gets the five records only when the move works on it. For
        // XVPD_MOVE_DEFAULT it keeps the sample, and the check at the end of the loop shows that
        // the move left it alone.
        if (c.command == XVPD_MOVE) write_file("ubnvpd.dat", records);
        const std::string file = c.command == XVPD_MOVE ? "ubnvpd.dat" : dflt;
        XVPD_STRUCT request{};
        request.command = c.command;
        set_text(request.fru_location, c.from);
        set_text(request.new_fru_location, c.to);
        if (c.command == XVPD_MOVE_DEFAULT) set_text(request.default_file_name, dflt);
        const XVPD_STRUCT given = request;
        Bytes told;
        std::vector<std::string> told_locations;
        for (std::size_t at = 0; at < records.size(); at += sizeof(XVPD_VPD_RECORD)) {
            const auto *record = reinterpret_cast<const XVPD_VPD_RECORD *>(records.data() + at);
            XVPD_VPD_RECORD moved;
            // Filled with 0x5a so that a byte the call leaves unwritten would differ from the
            // record. The whole record has to be written even when nothing is renamed.
            std::memset(&moved, 0x5a, sizeof moved);
            int32_t renames = xvpd_store_move_renames(&request, record, &moved);
            ASSERT_TRUE(renames == 0 || renames == 1);
            EXPECT_EQ(renames == 1, std::memcmp(&moved, record, sizeof moved) != 0) << "renamed exactly when changed";
            // The comparison starts at part_number and covers the rest of the record, which holds
            // because fru_loc is the first field and nothing lies between the two.
            EXPECT_EQ(std::memcmp(moved.part_number, record->part_number, sizeof(XVPD_VPD_RECORD) - sizeof moved.fru_loc),
                      0) << "only the location is the move's";
            const auto *bytes = reinterpret_cast<const uint8_t *>(&moved);
            told.insert(told.end(), bytes, bytes + sizeof moved);
            told_locations.push_back(text_of(moved.fru_loc));
        }
        EXPECT_EQ(told_locations, c.after);
        EXPECT_EQ(std::memcmp(&request, &given, sizeof request), 0) << "the request is left as given";
        const Bytes vpd_before = read_file("ubnvpd.dat");
        XVPD_STRUCT call = request;
        xvpd_mgr(&call);
        EXPECT_EQ(read_file(file), told);
        if (file != "ubnvpd.dat") {
            EXPECT_EQ(read_file("ubnvpd.dat"), vpd_before);
        }
    }
    XVPD_STRUCT request{};
    request.command = XVPD_MOVE;
    set_text(request.fru_location, "P1");
    set_text(request.new_fru_location, "P2");
    XVPD_VPD_RECORD record{};
    set_text(record.fru_loc, "P1-C1");
    EXPECT_EQ(xvpd_store_move_renames(&request, &record, nullptr), 1) << "no record wanted back";
    EXPECT_EQ(text_of(record.fru_loc), "P1-C1");
    EXPECT_EQ(xvpd_store_move_renames(&request, &record, &record), 1) << "the record itself";
    EXPECT_EQ(text_of(record.fru_loc), "P2-C1");
    EXPECT_EQ(xvpd_store_move_renames(nullptr, &record, &record), -1);
    EXPECT_EQ(xvpd_store_move_renames(&request, nullptr, &record), -1);
    // A result of -1 leaves the output unwritten: untouched still has P2-C1 from the in-place
    // rename above.
    request.command = XVPD_DELETE;
    XVPD_VPD_RECORD untouched = record;
    EXPECT_EQ(xvpd_store_move_renames(&request, &record, &untouched), -1) << "no move";
    EXPECT_EQ(text_of(untouched.fru_loc), "P2-C1");
}

// A handle's chain runs on the handle's own store, whatever XDFC_DIR names:
// the store the caller read under its hold is the one the chain changes.
TEST_F(StoreMgrTest, AHandlesChainRunsOnItsOwnStoreWhateverXdfcDirNames) {
    const fs::path elsewhere = dir() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(dir() / "ubnvpd.dat", elsewhere / "ubnvpd.dat");
    XVPD_STORE *other = nullptr;
    ASSERT_EQ(xvpd_store_open(elsewhere.c_str(), nullptr, &other), XVPD_STORE_OK);
    ASSERT_EQ(xvpd_store_lock(other), XVPD_STORE_OK);
    Bytes here = read_file("ubnvpd.dat");
    build_chain({{XVPD_DELETE, "P1-C1"}});
    EXPECT_EQ(xvpd_store_mgr(other, chain_head()), 0);
    EXPECT_EQ(chain_[0].return_code, XVPD_RC_OK);
    EXPECT_EQ(read_file("ubnvpd.dat"), here) << "the store XDFC_DIR names is not touched";
    EXPECT_EQ(fs::file_size(elsewhere / "ubnvpd.dat"), here.size() - 129) << "the handle's store lost the record";
    xvpd_free(chain_head());
    EXPECT_EQ(xvpd_store_unlock(other), XVPD_STORE_OK);
    xvpd_store_close(other);
}

// A child forked while the handle holds the lock inherits the handle, not
// the hold: its chain is refused, and its own lock waits for the parent.
TEST_F(StoreMgrTest, AChildOfTheHolderRunsNoChainUnderTheParentsHold) {
    ASSERT_EQ(xvpd_store_lock(store_), XVPD_STORE_OK);
    // Built before the fork, so that the child has its own copy and makes little more than the
    // calls under test. The parent does not run it.
    build_chain({{XVPD_DELETE, "P1-C1"}});
    Bytes vpd = read_file("ubnvpd.dat");
    pid_t child = fork();
    // The child leaves through _exit, which skips the exit handlers and does not flush buffers
    // copied from the parent. The codes 10 and 11 tell the parent which check failed. In the child
    // held_by_this_process has to be false, because the holder's pid is the parent's.
    if (child == 0) {
        if (xvpd_store_mgr(store_, chain_head()) != XVPD_RC_LOCK_NOT_HELD) _exit(10);
        if (held_by_this_process()) _exit(11);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child exit " << WEXITSTATUS(status);
    EXPECT_EQ(read_file("ubnvpd.dat"), vpd);
    EXPECT_TRUE(held_by_this_process()) << "the parent's hold stays";
    EXPECT_EQ(xvpd_store_unlock(store_), XVPD_STORE_OK);
}

// The holder reads the store, a second process tries to add a record, and
// the holder's chain sees and changes exactly what it read: the second
// process waits until the handle gives the lock back.
TEST_F(StoreMgrTest, ASecondProcessWaitsUntilTheHeldChainHasRun) {
    // The second process is made before the lock is taken (a fork copies
    // the lock service's state of the process) and started once it is held.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // The child drops its copy of the write end. If the parent ends before it writes, the read
        // then returns 0 instead of waiting for ever, and the child leaves with 2.
        close(go[1]);
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(2);
        chain_.clear();
        XVPD_STRUCT &add = add_record(XVPD_ALTER);
        set_text(add.fru_location, "P1-C9");
        set_text(add.in_vpd1.part_number, "11R1111");
        set_text(add.in_vpd1.ccin, "2849");
        // Here xvpd_mgr takes the lock by itself, so this is where the second process waits. Exit
        // code 1 says that the alter failed, 2 that the start never came.
        _exit(xvpd_mgr(chain_head()) == 0 ? 0 : 1);
    }
    close(go[0]);
    ASSERT_EQ(xvpd_store_lock(store_), XVPD_STORE_OK);
    // Read after the lock is taken and before the child is started, so the child cannot add its
    // record between this read and the chain below.
    Bytes read_under_hold = read_file("ubnvpd.dat");
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    // The child needs time to wake, build its chain and reach the lock; without the pause the
    // check could look before it had tried.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(read_file("ubnvpd.dat"), read_under_hold) << "the second process waits";

    // The search stands before the delete, so it counts all the records read under the hold. P1-C1
    // is the first record of the sample, so the file afterwards is the earlier bytes less the
    // first 129.
    build_chain({{XVPD_SEARCH_LOCATION, "*"}, {XVPD_DELETE, "P1-C1"}});
    EXPECT_EQ(xvpd_store_mgr(store_, chain_head()), 0);
    EXPECT_EQ(chain_[0].search_count, static_cast<int32_t>(read_under_hold.size() / sizeof(XVPD_VPD_RECORD)))
        << "the chain saw what was read under the hold";
    Bytes after_chain = read_file("ubnvpd.dat");
    EXPECT_EQ(after_chain, Bytes(read_under_hold.begin() + sizeof(XVPD_VPD_RECORD), read_under_hold.end()))
        << "only the deleted record is gone";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(read_file("ubnvpd.dat"), after_chain) << "still waiting while the handle holds the lock";
    xvpd_free(chain_head());
    ASSERT_EQ(xvpd_store_unlock(store_), XVPD_STORE_OK);

    int status = 0;
    // The child's exit has to be awaited before the last read, since its record is written some
    // time after the unlock.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Bytes last = read_file("ubnvpd.dat");
    ASSERT_EQ(last.size(), after_chain.size() + sizeof(XVPD_VPD_RECORD)) << "the second process's record came after";
    EXPECT_EQ(std::string(last.end() - sizeof(XVPD_VPD_RECORD), last.end() - sizeof(XVPD_VPD_RECORD) + 5), "P1-C9");
}

}  // namespace
