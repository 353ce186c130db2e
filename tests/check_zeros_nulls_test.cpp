// xvpd_check_zeros_nulls: the class of a field's content and the trace lines
// of each classification step.
#include <cstring>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "xvpd_struct.h"

namespace {

// Runs xvpd_check_zeros_nulls over short and very long buffers and compares both its result and
// its exact trace lines. Tables of cases feed expect_class, which clears the traces, makes the
// call and compares. These constants are the expected lines; kMix comes before the line of the
// final class when a field holds both NULs and '0' characters and nothing else.
const std::string kNulls = "XVPD   D: XVPD_ALL_NULLS";
const std::string kZeros = "XVPD   D: XVPD_ALL_ZEROS";
const std::string kMix = "XVPD   D: XVPD_ZERO_NULL_MIX";
const std::string kFirstNull = "XVPD   D: XVPD_1ST_BYTE_NULL";
const std::string kNonZero = "XVPD   D: XVPD_NON_ZERO";

struct Case {
    const char *name;
    std::string bytes;  // the buffer; may hold more bytes than `length`
    uint32_t length;
    int32_t result;
    std::vector<std::string> traces;
};

// Built by count, since a string made from a literal would end at its first NUL.
std::string nul(size_t n) { return std::string(n, '\0'); }

class CheckZerosNullsTest : public StoreTest {
protected:
    // The traces are cleared first and compared as a whole list, so a missing, extra or misplaced
    // line fails the case.
    void expect_class(const uint8_t *buffer, uint32_t length, int32_t result,
                      const std::vector<std::string> &lines, const std::string &name) {
        clear_traces();
        EXPECT_EQ(xvpd_check_zeros_nulls(buffer, length), result) << name;
        EXPECT_EQ(traces(), lines) << name;
    }
};

// In a mixture the first byte decides: NUL,'0','0' is XVPD_1ST_BYTE_NULL, while '0',NUL,NUL is
// XVPD_NON_ZERO, both after the mixture line. One other byte makes the field XVPD_NON_ZERO without
// a mixture line, even when NULs and zeros come before it.
TEST_F(CheckZerosNullsTest, ClassifiesFieldsAndTracesEachStep) {
    const std::vector<Case> cases = {
        {"one NUL", nul(1), 1, XVPD_ALL_NULLS, {kNulls}},
        {"one zero", "0", 1, XVPD_ALL_ZEROS, {kZeros}},
        {"one letter", "A", 1, XVPD_NON_ZERO, {kNonZero}},
        {"three zeros", "000", 3, XVPD_ALL_ZEROS, {kZeros}},
        {"twelve NULs", nul(12), 12, XVPD_ALL_NULLS, {kNulls}},
        {"NUL then zeros", nul(1) + "00", 3, XVPD_1ST_BYTE_NULL, {kMix, kFirstNull}},
        {"zero then NULs", "0" + nul(2), 3, XVPD_NON_ZERO, {kMix, kNonZero}},
        {"NUL then letter", nul(1) + "A", 2, XVPD_NON_ZERO, {kNonZero}},
        {"zeros then blank", "00 ", 3, XVPD_NON_ZERO, {kNonZero}},
        {"letter after mixture", nul(1) + "0" + nul(1) + "x", 4, XVPD_NON_ZERO, {kNonZero}},
        // Only the first `length` bytes count.
        {"zero, letter past the length", "0A", 1, XVPD_ALL_ZEROS, {kZeros}},
        {"NULs, zero past the length", nul(3) + "0", 3, XVPD_ALL_NULLS, {kNulls}},
        {"NUL, zero, letter past the length", nul(1) + "0A", 2, XVPD_1ST_BYTE_NULL,
         {kMix, kFirstNull}},
    };
    for (const Case &c : cases) {
        // The length comes from the case and not from the string, which may be longer on purpose.
        expect_class(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.length,
                     c.result, c.traces, c.name);
    }
}

// The null pointer makes a read of even one byte fault.
TEST_F(CheckZerosNullsTest, LengthZeroIsAllNullsWithoutReadingTheBuffer) {
    expect_class(nullptr, 0, XVPD_ALL_NULLS, {kNulls}, "length 0");
}

// Lengths past 65535 are scanned to their end: the byte that decides lies
// beyond the first 65536.
TEST_F(CheckZerosNullsTest, ScansLengthsAbove65535ToTheirEnd) {
    // Cut to 16 bits, 70000 would become 4464, and the scan would end long before the deciding
    // bytes.
    constexpr uint32_t kLength = 70000;
    constexpr uint32_t kPast16Bits = 65536;
    struct Long {
        const char *name;
        char fill;
        char late;  // stored from byte 65536 on
        int32_t result;
        std::vector<std::string> traces;
    };
    const std::vector<Long> cases = {
        {"all NULs", '\0', '\0', XVPD_ALL_NULLS, {kNulls}},
        {"all zeros", '0', '0', XVPD_ALL_ZEROS, {kZeros}},
        {"NULs, then a letter", '\0', 'A', XVPD_NON_ZERO, {kNonZero}},
        {"zeros, then a letter", '0', 'A', XVPD_NON_ZERO, {kNonZero}},
        {"NULs, then zeros", '\0', '0', XVPD_1ST_BYTE_NULL, {kMix, kFirstNull}},
        {"zeros, then NULs", '0', '\0', XVPD_NON_ZERO, {kMix, kNonZero}},
    };
    for (const Long &c : cases) {
        std::vector<uint8_t> buffer(kLength, static_cast<uint8_t>(c.fill));
        // Fills the last 4464 bytes, from index 65536 to 69999.
        std::memset(buffer.data() + kPast16Bits, c.late, kLength - kPast16Bits);
        expect_class(buffer.data(), kLength, c.result, c.traces, c.name);
    }
    // The last byte alone decides.
    std::vector<uint8_t> buffer(kLength, 0);
    // Index 69999 is the only nonzero byte, so a scan that stops one byte early would answer
    // XVPD_ALL_NULLS.
    buffer.back() = 'Z';
    expect_class(buffer.data(), kLength, XVPD_NON_ZERO, {kNonZero}, "letter at the end");
}

}  // namespace
