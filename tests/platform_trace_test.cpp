// Trace service: line format, tracing off, byte dumps and rotation at the cap.
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "store_fixture.h"
#include "xtr.h"

namespace {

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
    std::string text = "XVPD   D: " + std::string(5000, 'x');
    xtr_trace("%s", text.c_str());
    EXPECT_EQ(traces(), std::vector<std::string>{text});
}

TEST_F(TraceTest, OffWhenTheFileIsUnsetAndFormatsNothing) {
    unsetenv("XTR_FILE");
    EXPECT_FALSE(xtr_enabled());
    // An argument that would fault if it were ever formatted.
    const char *poison = reinterpret_cast<const char *>(16);
    xtr_trace("XVPD   F: %s", poison);
    xtr_dump_bytes("XVPD   F: title", poison, 64);
    EXPECT_FALSE(exists("trace.log"));
}

TEST_F(TraceTest, DumpWritesTheTitleThenSixteenBytesALine) {
    Bytes bytes(20);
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
    setenv("XTR_MAX_BYTES", "1000", 1);
    const std::string text = "XVPD   D: " + std::string(60, 'z');  // ~100 bytes a line
    for (int i = 0; i < 25; ++i) xtr_trace("%s %02d", text.c_str(), i);
    unsetenv("XTR_MAX_BYTES");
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

}  // namespace
