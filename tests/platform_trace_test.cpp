// Trace service: line format, tracing off, byte dumps, rotation at the cap,
// and lines held in memory between xtr_hold and xtr_release.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "service_settings.h"
#include "store_fixture.h"
#include "xtr.h"

namespace {

// Adds raw access to the trace file. The tests compare traces() with message text alone, so
// anything about the stamp or about which file holds a line goes through raw_lines, which returns
// lines exactly as stored.
class TraceTest : public StoreTest {
protected:
    std::vector<std::string> raw_lines(const fs::path &file) const {
        std::vector<std::string> lines;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        return lines;
    }
    fs::path trace_path() const { return path("trace.log"); }
};

TEST_F(TraceTest, EachLineIsStampedAndEndsWithTheTextAsFormatted) {
    xtr_trace("XVPD   D: VPD semaphore key is %x", 0x96728014u);
    xtr_trace("XVPD   F: %s rc=%d %ld", "ubnvpd.dat", -3, 123456789L);
    auto lines = raw_lines(trace_path());
    ASSERT_EQ(lines.size(), 2u);
    // Date, time with six fractional digits, then the process id in brackets. The id is captured
    // so the loop can match it with getpid().
    std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[(\d+)\] )");
    std::smatch m;
    for (const auto &line : lines) {
        ASSERT_TRUE(std::regex_search(line, m, stamp)) << line;
        EXPECT_EQ(m[1].str(), std::to_string(getpid()));
    }
    EXPECT_EQ(traces(), (std::vector<std::string>{"XVPD   D: VPD semaphore key is 96728014",
                                                  "XVPD   F: ubnvpd.dat rc=-3 123456789"}));
    EXPECT_TRUE(xtr_enabled());
}

TEST_F(TraceTest, LongTextsAreWrittenWhole) {
    // The prefix is 10 characters, so the text has 5010; a fixed line buffer of a few kilobytes
    // would cut it and fail the comparison.
    std::string text = "XVPD   D: " + std::string(5000, 'x');
    xtr_trace("%s", text.c_str());
    EXPECT_EQ(traces(), std::vector<std::string>{text});
}

TEST_F(TraceTest, OffWhenTheFileIsUnsetAndFormatsNothing) {
    set_service_setting("XTR_FILE", nullptr);
    EXPECT_FALSE(xtr_enabled());
    // An argument that would fault if it were ever formatted.
    const char *poison = reinterpret_cast<const char *>(16);
    xtr_trace("XVPD   F: %s", poison);
    xtr_dump_bytes("XVPD   F: title", poison, 64);
    EXPECT_FALSE(exists("trace.log"));
}

TEST_F(TraceTest, DumpWritesTheTitleThenSixteenBytesALine) {
    Bytes bytes(20);
    // The cast wraps past 0xFF: byte 15 is 0xFF and byte 16 is 0x00. The second dump line
    // therefore starts at offset 00000010 (16 in hex) and holds 00 to 03.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0xF0 + i);
    xtr_dump_bytes("XVPD   F: Configuration Data: ", bytes.data(), 20);
    EXPECT_EQ(traces(),
              (std::vector<std::string>{
                  "XVPD   F: Configuration Data: ",
                  "00000000: f0 f1 f2 f3 f4 f5 f6 f7 f8 f9 fa fb fc fd fe ff",
                  "00000010: 00 01 02 03",
              }));
}

TEST_F(TraceTest, RotatesToDotOneAtTheCap) {
    set_service_setting("XTR_MAX_BYTES", "1000");
    const std::string text = "XVPD   D: " + std::string(60, 'z');  // ~100 bytes a line
    for (int i = 0; i < 25; ++i) xtr_trace("%s %02d", text.c_str(), i);
    set_service_setting("XTR_MAX_BYTES", nullptr);
    fs::path older = trace_path().string() + ".1";
    ASSERT_TRUE(fs::exists(older));
    EXPECT_LE(fs::file_size(trace_path()), 1000u);
    EXPECT_LE(fs::file_size(older), 1000u);
    // Only the last two files are kept, and no line is split or lost between them.
    auto current = raw_lines(trace_path());
    auto previous = raw_lines(older);
    ASSERT_FALSE(current.empty());
    ASSERT_FALSE(previous.empty());
    EXPECT_TRUE(current.back().ends_with(text + " 24"));
    size_t first = 25 - current.size() - previous.size();
    for (size_t i = 0; i < previous.size(); ++i) {
        char tail[8];
        std::snprintf(tail, sizeof tail, " %02zu", first + i);
        EXPECT_TRUE(previous[i].ends_with(text + tail)) << previous[i];
    }
    for (size_t i = 0; i < current.size(); ++i) {
        char tail[8];
        std::snprintf(tail, sizeof tail, " %02zu", first + previous.size() + i);
        EXPECT_TRUE(current[i].ends_with(text + tail)) << current[i];
    }
    fs::remove(older);
}

TEST_F(TraceTest, HeldLinesWaitForTheFlushOrTheLastRelease) {
    xtr_hold();
    xtr_trace("XVPD   F: one");
    xtr_dump_bytes("XVPD   F: dump", "\x01\x02", 2);
    EXPECT_TRUE(traces().empty());
    // Writes what is held but leaves the hold in place: the hold taken next is the inner one, and
    // its release still leaves the count at three.
    xtr_flush();
    EXPECT_EQ(traces(), (std::vector<std::string>{"XVPD   F: one", "XVPD   F: dump", "00000000: 01 02"}));
    xtr_hold();  // holds nest: only the outermost release appends
    xtr_trace("XVPD   F: two");
    xtr_release();
    EXPECT_EQ(traces().size(), 3u);
    xtr_release();
    EXPECT_EQ(traces().back(), "XVPD   F: two");
    xtr_trace("XVPD   F: three");  // no hold: appended at once
    EXPECT_EQ(traces().back(), "XVPD   F: three");
    xtr_flush();    // nothing held: does nothing
    xtr_release();  // no hold: does nothing
    EXPECT_EQ(traces().size(), 5u);
}

TEST_F(TraceTest, UnbufferedKeepsOneAppendPerLineWhileHeld) {
    set_service_setting("XTR_UNBUFFERED", "1");
    xtr_hold();
    set_service_setting("XTR_UNBUFFERED", nullptr);  // read when the hold began
    xtr_trace("XVPD   F: at once");
    EXPECT_EQ(traces(), std::vector<std::string>{"XVPD   F: at once"});
    xtr_release();
    set_service_setting("XTR_UNBUFFERED", "0");
    xtr_hold();
    xtr_trace("XVPD   F: held");
    EXPECT_EQ(traces().size(), 1u);
    xtr_release();
    set_service_setting("XTR_UNBUFFERED", nullptr);
    EXPECT_EQ(traces().back(), "XVPD   F: held");
}

// The services read their settings once and keep them: a change of the
// environment alone, which another thread may be making, is not seen until
// they are told to read them again.
TEST_F(TraceTest, SettingsAreKeptUntilTheServicesReadThemAgain) {
    xtr_trace("XVPD   F: the first file: %s", std::string(120, 'x').c_str());
    xtr_trace("XVPD   F: the first file, past the cap to come");
    setenv("XTR_FILE", path("other.log").c_str(), 1);
    setenv("XTR_MAX_BYTES", "100", 1);
    xtr_trace("XVPD   F: again the first file, not rotated");
    EXPECT_EQ(traces().size(), 3u);
    EXPECT_FALSE(exists("other.log"));
    xplat_settings_reread();
    xtr_trace("XVPD   F: the other file");
    EXPECT_EQ(traces().size(), 3u);
    EXPECT_TRUE(exists("other.log"));
    set_service_setting("XTR_MAX_BYTES", nullptr);
    set_service_setting("XTR_FILE", trace_path().c_str());
}

TEST_F(TraceTest, TheFileOfAHoldIsTheOneNamedWhenItBegan) {
    xtr_hold();
    set_service_setting("XTR_FILE", path("other.log").c_str());
    xtr_trace("XVPD   F: first file");
    EXPECT_TRUE(xtr_enabled());
    xtr_release();
    EXPECT_EQ(traces(), std::vector<std::string>{"XVPD   F: first file"});
    EXPECT_FALSE(exists("other.log"));
    set_service_setting("XTR_FILE", nullptr);
    xtr_hold();
    set_service_setting("XTR_FILE", trace_path().c_str());
    EXPECT_FALSE(xtr_enabled());  // off for the whole hold
    xtr_trace("XVPD   F: never");
    xtr_release();
    EXPECT_EQ(traces().size(), 1u);
}

// A batch goes whole into one file: rotation happens between appends, so
// held lines past the cap start a fresh file rather than split.
TEST_F(TraceTest, AHeldBatchIsNeverSplitByRotation) {
    set_service_setting("XTR_MAX_BYTES", "1000");
    xtr_trace("XVPD   D: before the batch");
    xtr_hold();
    for (int i = 0; i < 25; ++i) xtr_trace("XVPD   D: %060d", i);
    xtr_release();
    set_service_setting("XTR_MAX_BYTES", nullptr);
    auto lines = traces();
    ASSERT_EQ(lines.size(), 25u);
    for (int i = 0; i < 25; ++i) {
        char want[80];
        std::snprintf(want, sizeof want, "XVPD   D: %060d", i);
        EXPECT_EQ(lines[static_cast<size_t>(i)], want);
    }
    fs::path older = trace_path().string() + ".1";
    EXPECT_EQ(raw_lines(older).size(), 1u);
    fs::remove(older);
}

// Two processes appending held batches at once: every line arrives whole,
// and each batch stays together.
TEST_F(TraceTest, BatchesOfConcurrentProcessesNeverMix) {
    constexpr int kBatches = 40;
    constexpr int kLines = 50;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        if (children[c] == 0) {
            for (int b = 0; b < kBatches; ++b) {
                xtr_hold();
                // The zero padded to 200 digits makes a batch more than 11 KB of text, large
                // enough that an append made in several pieces could interleave with the other
                // process.
                for (int i = 0; i < kLines; ++i) xtr_trace("XVPD   D: child %d batch %03d line %03d %0200d", c, b, i, 0);
                xtr_release();
            }
            // Leaves without running exit handlers or flushing stdio buffers copied from the
            // parent, and keeps the child from going on into the rest of the test.
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto lines = traces();
    // 2 processes x 40 batches x 50 lines = 4000; a smaller count means lost lines.
    ASSERT_EQ(lines.size(), size_t{2 * kBatches * kLines});
    std::regex form(R"(XVPD   D: child ([01]) batch (\d{3}) line (\d{3}) 0{200})");
    // Batches of the two children may alternate in whatever order, but each must start at a
    // multiple of 50. Its first line tells which child and batch the next 49 must name, with line
    // numbers counting up from 000.
    for (size_t at = 0; at < lines.size(); at += kLines) {
        std::smatch head;
        ASSERT_TRUE(std::regex_match(lines[at], head, form)) << lines[at];
        for (int i = 0; i < kLines; ++i) {
            char want[64];
            std::snprintf(want, sizeof want, "XVPD   D: child %s batch %s line %03d ", head[1].str().c_str(),
                          head[2].str().c_str(), i);
            ASSERT_TRUE(lines[at + static_cast<size_t>(i)].starts_with(want)) << lines[at + static_cast<size_t>(i)];
            ASSERT_TRUE(std::regex_match(lines[at + static_cast<size_t>(i)], form));
        }
    }
}

}  // namespace
