// File service: bare names only, the 1032 and 2 ret_codes, atomic copy,
// truncation, and the sync on close.
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fstream>
#include <string>

#include "service_settings.h"
#include "store_fixture.h"
#include "xdfc.h"
#include "xplat_errno.h"
#include "xplat_faults.h"

namespace {

class FileServiceTest : public StoreTest {
protected:
    FILE *open_file(const std::string &name, const char *mode) {
        FILE *stream = nullptr;
        int32_t rc = -1;
        EXPECT_EQ(xdfc_search_file_open2(name.c_str(), mode, &stream, &rc), 0) << name;
        EXPECT_EQ(rc, XDFC_RC_OK);
        return stream;
    }
    void close_file(FILE *stream) {
        int32_t rc = -1;
        EXPECT_EQ(xdfc_close_file(stream, &rc), 0);
        EXPECT_EQ(rc, XDFC_RC_OK);
    }
    std::vector<std::string> names_in_dir() const {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir())) {
            std::string n = e.path().filename().string();
            if (n != "trace.log") names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(FileServiceTest, RefusesEveryNameThatIsNotBare) {
    const std::string bad[] = {"", ".", "..", "../ubnvpd.dat", "sub/file", "/etc/passwd",
                               std::string(256, 'a')};
    write_file("ubnvpd.dat", Bytes(10, 1));
    for (const std::string &name : bad) {
        SCOPED_TRACE("name \"" + name.substr(0, 20) + "\"");
        FILE *stream = reinterpret_cast<FILE *>(1);
        int32_t rc = 0;
        EXPECT_NE(xdfc_search_file_open2(name.c_str(), "w+", &stream, &rc), 0);
        EXPECT_EQ(rc, XDFC_RC_BAD_NAME);
        EXPECT_EQ(stream, nullptr);
        rc = 0;
        EXPECT_NE(xdfc_delete_file(name.c_str(), &rc), 0);
        EXPECT_EQ(rc, XDFC_RC_BAD_NAME);
        uint32_t size = 7;
        rc = 0;
        EXPECT_NE(xdfc_query_file_size(name.c_str(), &size, &rc), 0);
        EXPECT_EQ(rc, XDFC_RC_BAD_NAME);
        rc = 0;
        EXPECT_NE(xdfc_file_copy("ubnvpd.dat", name.c_str(), 18, &rc), 0);
        EXPECT_EQ(rc, XDFC_RC_BAD_NAME);
        rc = 0;
        EXPECT_NE(xdfc_file_copy(name.c_str(), "copy.dat", 18, &rc), 0);
        EXPECT_EQ(rc, XDFC_RC_BAD_NAME);
    }
    EXPECT_EQ(names_in_dir(), std::vector<std::string>{"ubnvpd.dat"});
    // 255 bytes is still a bare name.
    FILE *stream = open_file(std::string(255, 'a'), "w+");
    ASSERT_NE(stream, nullptr);
    close_file(stream);
}

TEST_F(FileServiceTest, RefusesUnknownModes) {
    for (const char *mode : {"r", "w", "a", "rb+", "x", ""}) {
        FILE *stream = nullptr;
        int32_t rc = 0;
        EXPECT_NE(xdfc_search_file_open2("f.dat", mode, &stream, &rc), 0) << mode;
        EXPECT_EQ(rc, XDFC_RC_BAD_MODE) << mode;
    }
    EXPECT_FALSE(exists("f.dat"));
}

TEST_F(FileServiceTest, ModesOpenAtTheStartAndAppendOnlyInAPlus) {
    write_file("f.dat", Bytes{'a', 'b', 'c'});
    int32_t rc = 0;
    FILE *missing = nullptr;
    EXPECT_NE(xdfc_search_file_open2("none.dat", "r+", &missing, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_NOT_FOUND);

    FILE *s = open_file("f.dat", "a+");
    char c = 0;
    uint32_t n = 0;
    EXPECT_EQ(xdfc_read(&c, 1, 1, s, &n, &rc), 0);
    EXPECT_EQ(c, 'a');
    fseek(s, 0, SEEK_SET);
    EXPECT_EQ(xdfc_write("d", 1, 1, s, &n, &rc), 0);
    close_file(s);
    EXPECT_EQ(read_file("f.dat"), (Bytes{'a', 'b', 'c', 'd'}));

    s = open_file("f.dat", "r+");
    EXPECT_EQ(xdfc_write("X", 1, 1, s, &n, &rc), 0);
    close_file(s);
    EXPECT_EQ(read_file("f.dat"), (Bytes{'X', 'b', 'c', 'd'}));

    s = open_file("f.dat", "w+");
    close_file(s);
    EXPECT_EQ(read_file("f.dat"), Bytes{});
}

TEST_F(FileServiceTest, ShortReadReports1032WithWhatWasRead) {
    write_file("f.dat", Bytes(50, 0x41));
    FILE *s = open_file("f.dat", "r+");
    Bytes buffer(77, 0);
    uint32_t n = 99;
    int32_t rc = 0;
    // 1 x 77: 50 elements come back.
    EXPECT_NE(xdfc_read(buffer.data(), 1, 77, s, &n, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_EOF);
    EXPECT_EQ(n, 50u);
    // 77 x 1: no whole element, but the bytes that were there are in the buffer.
    fseek(s, 0, SEEK_SET);
    Bytes again(77, 0);
    EXPECT_NE(xdfc_read(again.data(), 77, 1, s, &n, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_EOF);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Bytes(again.begin(), again.begin() + 50), Bytes(50, 0x41));
    // A full read succeeds.
    fseek(s, 0, SEEK_SET);
    EXPECT_EQ(xdfc_read(buffer.data(), 1, 50, s, &n, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_OK);
    EXPECT_EQ(n, 50u);
    close_file(s);
}

TEST_F(FileServiceTest, SizeQueryAndDelete) {
    uint32_t size = 7;
    int32_t rc = 0;
    EXPECT_NE(xdfc_query_file_size("none.dat", &size, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_NOT_FOUND);
    EXPECT_EQ(size, 0u);
    write_file("f.dat", Bytes(258, 0));
    EXPECT_EQ(xdfc_query_file_size("f.dat", &size, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_OK);
    EXPECT_EQ(size, 258u);
    EXPECT_EQ(xdfc_delete_file("f.dat", &rc), 0);
    EXPECT_FALSE(exists("f.dat"));
    EXPECT_NE(xdfc_delete_file("f.dat", &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_NOT_FOUND);
}

// A look at both ends of a file: its first bytes and its last ones after
// those, never the same byte twice; a missing file fails as not found.
TEST_F(FileServiceTest, PeekAtBothEndsReadsTheStartAndTheLastBytesAfterIt) {
    Bytes file(100);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i);
    write_file("f.dat", file);
    struct Case {
        uint32_t head, tail;
        uint32_t want_head, want_tail_from, want_tail;
    };
    for (const Case &c : {Case{10, 20, 10, 80, 20}, Case{10, 95, 10, 10, 90}, Case{60, 60, 60, 60, 40},
                          Case{120, 8, 100, 0, 0}, Case{0, 4, 0, 96, 4}}) {
        SCOPED_TRACE(std::to_string(c.head) + "/" + std::to_string(c.tail));
        Bytes head(c.head, 0xEE), tail(c.tail, 0xEE);
        uint32_t got_head = 7, got_tail = 7;
        uint64_t size = 0;
        int32_t rc = -1;
        ASSERT_EQ(xdfc_peek_file_ends("f.dat", head.data(), c.head, tail.data(), c.tail, &got_head, &got_tail, &size,
                                      &rc),
                  0);
        EXPECT_EQ(rc, XDFC_RC_OK);
        EXPECT_EQ(size, 100u);
        ASSERT_EQ(got_head, c.want_head);
        ASSERT_EQ(got_tail, c.want_tail);
        EXPECT_EQ(Bytes(head.begin(), head.begin() + got_head), Bytes(file.begin(), file.begin() + got_head));
        EXPECT_EQ(Bytes(tail.begin(), tail.begin() + got_tail),
                  Bytes(file.begin() + c.want_tail_from, file.begin() + c.want_tail_from + got_tail));
    }
    uint8_t one[4];
    uint32_t got_head = 7, got_tail = 7;
    uint64_t size = 7;
    int32_t rc = 0;
    EXPECT_NE(xdfc_peek_file_ends("none.dat", one, 4, one, 4, &got_head, &got_tail, &size, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_NOT_FOUND);
    EXPECT_EQ(got_head + got_tail + size, 0u);
}

TEST_F(FileServiceTest, TruncateCutsTheFileAfterFlushingTheStream) {
    write_file("f.dat", Bytes(129 * 3, 'r'));
    FILE *s = open_file("f.dat", "r+");
    fseek(s, 0, SEEK_END);
    uint32_t n = 0;
    int32_t rc = 0;
    EXPECT_EQ(xdfc_write("tail", 1, 4, s, &n, &rc), 0);  // still in the stream's buffer
    EXPECT_EQ(xdfc_truncate_file(s, 129 * 3 + 2, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_OK);
    close_file(s);
    Bytes expect(129 * 3, 'r');
    expect.push_back('t');
    expect.push_back('a');
    EXPECT_EQ(read_file("f.dat"), expect);
    EXPECT_NE(xdfc_truncate_file(nullptr, 0, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_BAD_ARG);
}

TEST_F(FileServiceTest, CopyReplacesTheDestinationAndLeavesNoTemporaryFile) {
    Bytes source(200 * 1024 + 17);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);
    write_file("tempvpd.dat", source);
    write_file("ubnvpd.dat", Bytes(999, 'o'));
    int32_t rc = -1;
    EXPECT_EQ(xdfc_file_copy("tempvpd.dat", "ubnvpd.dat", 18, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_OK);
    EXPECT_EQ(read_file("ubnvpd.dat"), source);
    EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"tempvpd.dat", "ubnvpd.dat"}));
    EXPECT_NE(xdfc_file_copy("none.dat", "ubnvpd.dat", 0, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_NOT_FOUND);
    EXPECT_EQ(read_file("ubnvpd.dat"), source);
}

// A FIFO as the copy's source is refused at once, not waited on until a
// writer comes; the destination stays as it was.  The copy runs in a child
// so that a wait cannot hold the test.
TEST_F(FileServiceTest, CopyOfAFifoIsRefusedAtOnce) {
    write_file("ubnvpd.dat", Bytes(999, 'o'));
    ASSERT_EQ(mkfifo(path("tempvpd.dat").c_str(), 0600), 0);
    pid_t child = fork();
    if (child == 0) {
        alarm(5);
        int32_t rc = -1;
        _exit(xdfc_file_copy("tempvpd.dat", "ubnvpd.dat", 18, &rc) != 0 && rc == XDFC_RC_IO ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the copy waited on the FIFO or was not refused";
    EXPECT_EQ(read_file("ubnvpd.dat"), Bytes(999, 'o'));
}

TEST_F(FileServiceTest, CopyFailingMidWayLeavesTheOldDestinationWhole) {
    SKIP_WITHOUT_FAULT_INJECTION();
    Bytes source(200 * 1024, 'n');  // four chunks
    Bytes old(5000, 'o');
    write_file("tempvpd.dat", source);
    write_file("ubnvpd.dat", old);
    for (const char *setting : {"xdfc_file_copy.write:3", "xdfc_file_copy.rename:1:1043"}) {
        SCOPED_TRACE(setting);
        xplat_faults_set(setting);
        int32_t rc = 0;
        EXPECT_NE(xdfc_file_copy("tempvpd.dat", "ubnvpd.dat", 18, &rc), 0);
        EXPECT_EQ(rc, std::string(setting).ends_with("1043") ? 1043 : XPLAT_FAULT_DEFAULT_RC);
        EXPECT_EQ(read_file("ubnvpd.dat"), old);
        EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"tempvpd.dat", "ubnvpd.dat"}));
    }
}

// The copy's write step is counted once for each 64 KiB chunk of the source,
// however the bytes are copied: 200 KiB and 17 bytes are four chunks, an
// empty file none.
TEST_F(FileServiceTest, CopyCountsOneWriteStepPerChunk) {
    SKIP_WITHOUT_FAULT_INJECTION();
    struct Case { size_t bytes; const char *setting; bool fails; };
    const Case cases[] = {
        {200 * 1024 + 17, "xdfc_file_copy.write:4", true},
        {200 * 1024 + 17, "xdfc_file_copy.write:5", false},
        {64 * 1024, "xdfc_file_copy.write:2", false},
        {0, "xdfc_file_copy.write:1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        Bytes source(c.bytes);
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 13);
        Bytes old(5000, 'o');
        write_file("tempvpd.dat", source);
        write_file("ubnvpd.dat", old);
        xplat_faults_set(c.setting);
        int32_t rc = -1;
        EXPECT_EQ(xdfc_file_copy("tempvpd.dat", "ubnvpd.dat", 18, &rc) != 0, c.fails);
        xplat_faults_set(nullptr);
        EXPECT_EQ(read_file("ubnvpd.dat"), c.fails ? old : source);
        EXPECT_EQ(names_in_dir(), (std::vector<std::string>{"tempvpd.dat", "ubnvpd.dat"}));
    }
}

TEST_F(FileServiceTest, CopyKilledBeforeTheRenameLeavesTheOldDestination) {
    SKIP_WITHOUT_FAULT_INJECTION();  // its child sets the fault
    Bytes old(5000, 'o');
    write_file("tempvpd.dat", Bytes(200 * 1024, 'n'));
    write_file("ubnvpd.dat", old);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        xplat_faults_set("xdfc_file_copy.rename:1:crash");
        int32_t rc = 0;
        xdfc_file_copy("tempvpd.dat", "ubnvpd.dat", 18, &rc);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(read_file("ubnvpd.dat"), old);

    // The killed copy left its temporary under the one pattern, dest.new;
    // the next copy to dest writes it anew and renames it.  Temporaries of
    // the earlier pattern are removed when their process is gone; one of a
    // live process, or of another name, stays.
    EXPECT_EQ(read_file("ubnvpd.dat.new").size(), 200u * 1024);
    auto old_pattern = [this] {
        std::vector<std::string> found;
        for (const std::string &n : names_in_dir()) {
            if (n.rfind(".xdfc-copy-", 0) == 0) found.push_back(n);
        }
        return found;
    };
    write_file(".xdfc-copy-999999999-abcdef", Bytes(3, 'd'));
    const std::string live = ".xdfc-copy-" + std::to_string(getppid()) + "-abcdef";
    write_file(live, Bytes(3, 'l'));
    write_file(".xdfc-copy-ABCDEF", Bytes(3, 'x'));
    int32_t rc = 0;
    EXPECT_EQ(xdfc_file_copy("tempvpd.dat", "ubnvpd.dat", 18, &rc), 0);
    EXPECT_EQ(read_file("ubnvpd.dat"), Bytes(200 * 1024, 'n'));
    EXPECT_FALSE(fs::exists(dir() / "ubnvpd.dat.new"));
    EXPECT_EQ(old_pattern(), (std::vector<std::string>{live, ".xdfc-copy-ABCDEF"}));
}

TEST_F(FileServiceTest, RenameReplacesTheDestinationInOneStep) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("new.dat", Bytes(4, 'n'));
    write_file("old.dat", Bytes(9, 'o'));
    int32_t rc = -1;
    xplat_faults_set("xdfc_rename_file@old.dat:1");
    EXPECT_NE(xdfc_rename_file("new.dat", "old.dat", &rc), 0);
    EXPECT_EQ(rc, XPLAT_FAULT_DEFAULT_RC);
    EXPECT_EQ(read_file("old.dat"), Bytes(9, 'o'));
    xplat_faults_set(nullptr);
    EXPECT_EQ(xdfc_rename_file("new.dat", "old.dat", &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_OK);
    EXPECT_EQ(read_file("old.dat"), Bytes(4, 'n'));
    EXPECT_FALSE(exists("new.dat"));
    EXPECT_NE(xdfc_rename_file("new.dat", "old.dat", &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_NOT_FOUND);
    EXPECT_NE(xdfc_rename_file("old.dat", "../x", &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_BAD_NAME);
}

TEST_F(FileServiceTest, OpenStreamsAreCounted) {
    uint32_t before = xdfc_open_streams();
    FILE *a = open_file("a.dat", "w+");
    FILE *b = open_file("b.dat", "w+");
    EXPECT_EQ(xdfc_open_streams(), before + 2);
    close_file(a);
    close_file(b);
    EXPECT_EQ(xdfc_open_streams(), before);
}

// A write that the system refuses halfway (here the file size limit, as a
// full disk would) leaves the bytes that reached the file, and nothing more
// later: the caller can cut the file back.
TEST_F(FileServiceTest, FailedWriteDropsWhatDidNotReachTheFile) {
    write_file("a.dat", Bytes(100, 'a'));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{150, 150};
        setrlimit(RLIMIT_FSIZE, &limit);
        FILE *s = nullptr;
        int32_t rc = 0;
        uint32_t n = 0;
        if (xdfc_search_file_open2("a.dat", "r+", &s, &rc) != 0) _exit(2);
        std::fseek(s, 0, SEEK_END);
        Bytes record(129, 'r');
        if (xdfc_write(record.data(), 1, 129, s, &n, &rc) == 0 || rc != XDFC_RC_IO) _exit(3);
        if (xdfc_truncate_file(s, 100, &rc) != 0) _exit(4);
        if (xdfc_close_file(s, &rc) != 0) _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file("a.dat"), Bytes(100, 'a'));
}

// Write system calls of this process so far (Linux task I/O accounting).
long write_calls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = -1;
    while (io >> key >> value) {
        if (key == "syscw:") return value;
    }
    return -1;
}

// A record that crosses the end of the stream's buffer reaches the file in
// one write: a process killed in the middle of the call leaves the file
// without it or with all of it, never with part of it.
TEST_F(FileServiceTest, WriteReachesTheFileInOneSystemCall) {
    if (write_calls() < 0) GTEST_SKIP() << "no write count in /proc/self/io";
    write_file("a.dat", Bytes(31 * 129, 'a'));
    for (const char *mode : {"r+", "a+"}) {
        SCOPED_TRACE(mode);
        FILE *s = open_file("a.dat", mode);
        Bytes image(31 * 129);
        uint32_t n = 0;
        int32_t rc = 0;
        ASSERT_EQ(xdfc_read(image.data(), 1, static_cast<uint32_t>(image.size()), s, &n, &rc), 0);
        std::fseek(s, 0, SEEK_END);  // 3999: the record crosses 4096
        Bytes record(129, 'r');
        long before = write_calls();
        ASSERT_EQ(xdfc_write(record.data(), 1, 129, s, &n, &rc), 0);
        EXPECT_EQ(write_calls() - before, 1);
        EXPECT_EQ(n, 129u);
        EXPECT_EQ(std::ftell(s), static_cast<long>(read_file("a.dat").size()));
        close_file(s);
    }
    Bytes want(31 * 129, 'a');
    want.resize(33 * 129, 'r');
    EXPECT_EQ(read_file("a.dat"), want);
}

// A record whose bytes in memory run into a page that cannot be read at once
// never reaches the file in part: the service copies it whole into a buffer
// of its own first.  Without that the kernel writes what comes before the
// page, as it does when a page of the caller is not at hand while the
// process is being killed.
TEST_F(FileServiceTest, RecordFromMemoryAcrossAnUnreadablePageIsNotWrittenInPart) {
    for (uint32_t size : {129u, 611u}) {  // a VPD record, the customer profile
        SCOPED_TRACE(size);
        const Bytes before(2 * size, 'a');
        write_file("a.dat", before);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const long page = sysconf(_SC_PAGESIZE);
            void *pages = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (pages == MAP_FAILED) _exit(3);
            char *record = static_cast<char *>(pages) + page - 64;  // 64 bytes, then the page that faults
            std::memset(record, 'r', 64);
            mprotect(static_cast<char *>(pages) + page, static_cast<size_t>(page), PROT_NONE);
            FILE *stream = nullptr;
            int32_t rc = 0;
            if (xdfc_search_file_open2("a.dat", "r+", &stream, &rc) != 0) _exit(4);
            uint32_t n = 0;
            xdfc_write(record, 1, size, stream, &n, &rc);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Under a sanitizer the fault is reported and the child exits with 1.
        const bool faulted = WIFSIGNALED(status) ? WTERMSIG(status) == SIGSEGV : WEXITSTATUS(status) == 1;
        EXPECT_TRUE(faulted) << "the copy of the record faults: status " << status;
        EXPECT_EQ(read_file("a.dat"), before);
    }
}

// The ledger: what the service synced survives a power cut, nothing else.
class LedgerTest : public FileServiceTest {
protected:
    void SetUp() override {
        FileServiceTest::SetUp();
        SKIP_WITHOUT_FAULT_INJECTION();  // the ledger is part of it
        set_service_setting("XTR_FILE", nullptr);
        log_ = dir().parent_path() / (dir().filename().string() + ".log");  // outside the directory
        set_service_setting("XLOG_FILE", log_.c_str());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(log_, ec);
        FileServiceTest::TearDown();
    }
    // Runs `steps` in a child with the ledger on (read again by
    // xplat_faults_set) and syncing as `sync` says; they end in a power cut.
    template <typename Steps>
    void cut_in_child(Steps steps, bool sync = true) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("XDFC_LEDGER", "1", 1);
            set_service_setting("XDFC_SYNC", sync ? "1" : "0");
            xplat_faults_set(nullptr);
            steps();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
    }
    fs::path log_;
};

TEST_F(LedgerTest, PowerCutKeepsWhatReachedTheDisk) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("kept.dat", Bytes(5, 'k'));
    write_file("old.dat", Bytes(5, 'o'));
    write_file("gone.dat", Bytes(5, 'g'));
    cut_in_child([] {
        int32_t rc = 0;
        uint32_t n = 0;
        FILE *s = nullptr;
        // Synced by its close, and its new name by the rename.
        xdfc_search_file_open2("synced.dat", "w+", &s, &rc);
        xdfc_write("abc", 1, 3, s, &n, &rc);
        xdfc_close_file(s, &rc);
        xdfc_rename_file("synced.dat", "renamed.dat", &rc);
        // Changed in place, never synced.
        xdfc_search_file_open2("old.dat", "r+", &s, &rc);
        xdfc_write("XY", 1, 2, s, &n, &rc);
        // A copy is synced whole; a delete with its directory.
        xdfc_file_copy("kept.dat", "copy.dat", 18, &rc);
        xdfc_delete_file("gone.dat", &rc);
        xplat_faults_set("*:1:cut");
        xdfc_query_file_size("kept.dat", &n, &rc);
    });
    EXPECT_EQ(read_file("renamed.dat"), (Bytes{'a', 'b', 'c'}));
    EXPECT_FALSE(exists("synced.dat"));
    EXPECT_EQ(read_file("old.dat"), Bytes(5, 'o'));
    EXPECT_EQ(read_file("copy.dat"), Bytes(5, 'k'));
    EXPECT_FALSE(exists("gone.dat"));
}

TEST_F(LedgerTest, PowerCutDropsWhatWasNotSynced) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("old.dat", Bytes(5, 'o'));
    cut_in_child([] {
        int32_t rc = 0;
        uint32_t n = 0;
        FILE *s = nullptr;
        // Created and written, the directory never synced after it.
        xdfc_search_file_open2("new.dat", "w+", &s, &rc);
        xdfc_write("abc", 1, 3, s, &n, &rc);
        // Truncated in place and written, not synced.
        FILE *o = nullptr;
        xdfc_search_file_open2("old.dat", "w+", &o, &rc);
        xdfc_write("z", 1, 1, o, &n, &rc);
        xplat_faults_set("xdfc_close_file:1:cut");
        xdfc_close_file(s, &rc);
    });
    EXPECT_FALSE(exists("new.dat"));
    EXPECT_EQ(read_file("old.dat"), Bytes(5, 'o'));
}

// The ledger hears only of syncs that were made: with syncing off, a power
// cut loses every change, the synced ones of PowerCutKeepsWhatReachedTheDisk
// included.
TEST_F(LedgerTest, WithSyncingOffNothingReachesTheDisk) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("kept.dat", Bytes(5, 'k'));
    write_file("gone.dat", Bytes(5, 'g'));
    cut_in_child(
        [] {
            int32_t rc = 0;
            uint32_t n = 0;
            FILE *s = nullptr;
            xdfc_search_file_open2("synced.dat", "w+", &s, &rc);
            xdfc_write("abc", 1, 3, s, &n, &rc);
            xdfc_close_file(s, &rc);
            xdfc_file_copy("kept.dat", "copy.dat", 18, &rc);
            xdfc_delete_file("gone.dat", &rc);
            xplat_faults_set("*:1:cut");
            xdfc_query_file_size("kept.dat", &n, &rc);
        },
        false);
    EXPECT_FALSE(exists("synced.dat"));
    EXPECT_FALSE(exists("copy.dat"));
    EXPECT_EQ(read_file("gone.dat"), Bytes(5, 'g'));
}

// A sync that a "nosync" fault skips reports success and reaches neither
// the disk nor the ledger.
TEST_F(LedgerTest, SkippedSyncsReachNothing) {
    SKIP_WITHOUT_FAULT_INJECTION();
    write_file("kept.dat", Bytes(5, 'k'));
    cut_in_child([] {
        int32_t rc = 0;
        uint32_t n = 0;
        FILE *s = nullptr;
        xplat_faults_set("xdfc_sync:*:nosync,xdfc_sync_dir@copy.dat:*:nosync");
        xdfc_search_file_open2("synced.dat", "w+", &s, &rc);
        xdfc_write("abc", 1, 3, s, &n, &rc);
        if (xdfc_close_file(s, &rc) != 0) _exit(1);
        if (xdfc_file_copy("kept.dat", "copy.dat", 18, &rc) != 0) _exit(1);
        xplat_faults_set("*:1:cut");
        xdfc_query_file_size("kept.dat", &n, &rc);
    });
    EXPECT_TRUE(exists("synced.dat")) << "its directory was synced";
    EXPECT_EQ(read_file("synced.dat"), Bytes{}) << "its data was not";
    EXPECT_FALSE(exists("copy.dat"));
}

TEST_F(FileServiceTest, CloseSyncsWrittenStreams) {
    set_service_setting("XDFC_SYNC", "1");
    FILE *s = open_file("new.dat", "w+");
    uint32_t n = 0;
    int32_t rc = 0;
    EXPECT_EQ(xdfc_write("abc", 1, 3, s, &n, &rc), 0);
    EXPECT_EQ(n, 3u);
    close_file(s);
    EXPECT_EQ(read_file("new.dat"), (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(xdfc_file_copy("new.dat", "copy.dat", 0, &rc), 0);
    EXPECT_EQ(read_file("copy.dat"), (Bytes{'a', 'b', 'c'}));
    EXPECT_NE(xdfc_close_file(nullptr, &rc), 0);
    EXPECT_EQ(rc, XDFC_RC_BAD_ARG);
}

}  // namespace

// A write the device refuses fails at the write, not later at the close.
TEST_F(FileServiceTest, WriteRefusedByTheDeviceFailsAtOnce) {
    std::error_code ec;
    fs::create_symlink("/dev/full", path("full.dat"), ec);
    if (ec) GTEST_SKIP() << "no full device: " << ec.message();
    FILE *stream = nullptr;
    int32_t ret_code = 0;
    ASSERT_EQ(xdfc_search_file_open2("full.dat", "r+", &stream, &ret_code), 0);
    char record[129] = {};
    uint32_t written = 0;
    EXPECT_NE(xdfc_write(record, 1, sizeof record, stream, &written, &ret_code), 0);
    EXPECT_EQ(ret_code, XDFC_RC_IO);
    xdfc_close_file(stream, &ret_code);
}

// A refusal of the operating system keeps its error number and text beside
// the one detail code it is folded into; a refusal of the service itself, or
// an injected fault, has none.
TEST_F(FileServiceTest, SystemRefusalKeepsItsErrorNumber) {
    SKIP_WITHOUT_FAULT_INJECTION();
    FILE *stream = nullptr;
    int32_t ret_code = 0;
    EXPECT_NE(xdfc_search_file_open2("absent.dat", "r+", &stream, &ret_code), 0);
    EXPECT_EQ(ret_code, XDFC_RC_NOT_FOUND);
    EXPECT_EQ(xplat_system_error(XDFC_RC_NOT_FOUND), ENOENT);
    EXPECT_STREQ(xplat_system_error_text(), std::strerror(ENOENT));
    EXPECT_EQ(xplat_system_error(XDFC_RC_IO), 0) << "only with the code it was reported with";

    fs::create_directory(path("dir.dat"));
    EXPECT_NE(xdfc_search_file_open2("dir.dat", "r+", &stream, &ret_code), 0);
    EXPECT_EQ(ret_code, XDFC_RC_IO);
    EXPECT_EQ(xplat_system_error(XDFC_RC_IO), EISDIR);

    EXPECT_NE(xdfc_search_file_open2("a/b", "r+", &stream, &ret_code), 0);
    EXPECT_EQ(ret_code, XDFC_RC_BAD_NAME);
    EXPECT_EQ(xplat_system_error(XDFC_RC_BAD_NAME), 0);
    EXPECT_EQ(xplat_system_error(XDFC_RC_IO), 0) << "a later failure takes the place";
    EXPECT_STREQ(xplat_system_error_text(), "");

    xplat_faults_set("xdfc_search_file_open2:1:2");
    EXPECT_NE(xdfc_search_file_open2("absent.dat", "r+", &stream, &ret_code), 0);
    xplat_faults_set(nullptr);
    EXPECT_EQ(ret_code, XDFC_RC_NOT_FOUND);
    EXPECT_EQ(xplat_system_error(XDFC_RC_NOT_FOUND), 0) << "an injected fault has no system error";

    std::error_code ec;
    fs::create_symlink("/dev/full", path("full.dat"), ec);
    if (ec) return;
    ASSERT_EQ(xdfc_search_file_open2("full.dat", "r+", &stream, &ret_code), 0);
    char record[129] = {};
    uint32_t written = 0;
    EXPECT_NE(xdfc_write(record, 1, sizeof record, stream, &written, &ret_code), 0);
    EXPECT_EQ(xplat_system_error(ret_code), ENOSPC);
    xdfc_close_file(stream, &ret_code);
}
