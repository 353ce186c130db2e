// vpdctl's texts of stored bytes: every byte survives JSON, and the table
// shows control bytes escaped.
#include <nlohmann/json.hpp>

#include "json_bytes.h"
#include "vpdctl_fixture.h"

namespace {

using nlohmann::json;
using vpdctl::bytes_of_json_text;
using vpdctl::json_text_of_bytes;

// Each case goes bytes to text, through a strict JSON dump and parse, and back to the same bytes.
// A byte that is not part of valid UTF-8 travels as the code point U+F700 plus its value.
TEST(JsonBytes, EveryByteSurvivesAJsonRoundTrip) {
    std::string all;
    // Runs from 1 to 255, so zero is not among them. In this rising order no byte from 0x80 up
    // forms a valid sequence with its neighbours.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    const std::string cases[] = {
        "",
        "U0.1-P1-C1",
        "caf\xc3\xa9 \xe2\x82\xac",              // valid UTF-8 passes through
        "\xff\xfe\x80",                          // stray bytes
        "\xc3",                                  // a sequence cut short
        "\xed\xa0\x80",                          // an encoded surrogate
        "\xc0\xaf",                              // an overlong form
        "\xef\x9e\x80\xef\x9f\xbf",              // the escape code points themselves
        "\xef\x9c\x80",                          // U+F700, outside the escapes
        all,
    };
    for (const std::string &bytes : cases) {
        std::string text = json_text_of_bytes(bytes);
        json j = json::parse(json(text).dump());  // strict: fails on invalid UTF-8
        EXPECT_EQ(bytes_of_json_text(j.get<std::string>()), bytes) << json(text).dump();
    }
    EXPECT_EQ(json_text_of_bytes("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(json_text_of_bytes("\xff"), "\xef\x9f\xbf") << "byte 0xFF is U+F7FF";
    // Text that already looks like an escape has to be escaped itself, or decoding would turn it
    // into the single byte 0x80. Its bytes EF, 9E and 80 become U+F7EF, U+F79E and U+F780.
    EXPECT_EQ(json_text_of_bytes("\xef\x9e\x80"), "\xef\x9f\xaf\xef\x9e\x9e\xef\x9e\x80");
}

class VpdctlTextTest : public VpdctlTest {};

TEST_F(VpdctlTextTest, StoredBytesInTableAndJson) {
    write_file("ubnvpd.dat", vpd_file({{.loc = "P1-C1", .pn = "AB\x1b[2J\xff", .ccin = "28E5", .mt = "91\t7"}}));
    ToolRun text = vpdctl({"show", "P1-C1"});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("AB\\x1b[2J\\xff"), std::string::npos) << text.out;
    // The tab prints as \x09, and the 7 after it is the stored digit.
    EXPECT_NE(text.out.find("91\\x097"), std::string::npos) << text.out;
    // A raw escape byte would let the stored [2J clear the reader's terminal.
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);

    json j = vpdctl_json({"show", "P1-C1"});
    std::string pn = j["records"][0]["record"]["part_number"];
    EXPECT_EQ(bytes_of_json_text(pn), "AB\x1b[2J\xff");
    EXPECT_EQ(j["records"][0]["record"]["machine_type"], "91\t7");

    ToolRun check = vpdctl({"check", "ubnvpd.dat"});
    EXPECT_EQ(check.exit_code, 1);
    EXPECT_NE(check.out.find("ubnvpd.dat: record 0 (offset 28): part_number holds the control byte 0x1b"),
              std::string::npos) << check.out;
    json found = vpdctl_json({"check", "ubnvpd.dat"}, 1);
    // One problem is the escape byte, the other the tab; 0xFF adds none. ASSERT stops the test
    // before index 1 is read from a shorter list.
    ASSERT_EQ(found["problems"].size(), 2u);
    EXPECT_EQ(found["problems"][1]["kind"], "control_byte");
    EXPECT_EQ(found["problems"][1]["field"], "machine_type");
}

}  // namespace
