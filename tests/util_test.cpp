// The library's byte coder, hash and checksum, against the values every
// other implementation of them gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/bytes.h"
#include "util/crc32.h"
#include "util/hash.h"

namespace {

const uint8_t *bytes_of(const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); }

TEST(UtilTest, IntegersAreWrittenLittleEndianAndReadBack) {
    uint8_t at[11] = {};
    xvpd::util::put16(at + 1, 0x0102);
    xvpd::util::put32(at + 3, 0x03040506u);
    const uint8_t want[7] = {0, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03};
    EXPECT_EQ(std::memcmp(at, want, sizeof want), 0);
    EXPECT_EQ(xvpd::util::get16(at + 1), 0x0102);
    EXPECT_EQ(xvpd::util::get32(at + 3), 0x03040506u);
    xvpd::util::put64(at + 3, 0xF1F2F3F4F5F6F7F8ull);  // at an odd address
    EXPECT_EQ(at[3], 0xF8);
    EXPECT_EQ(at[10], 0xF1);
    EXPECT_EQ(xvpd::util::get64(at + 3), 0xF1F2F3F4F5F6F7F8ull);
}

TEST(UtilTest, HashAndChecksumOfKnownTexts) {
    const struct {
        std::string text;
        uint64_t fnv1a;
        uint32_t crc32;
    } cases[] = {
        {"", 0xcbf29ce484222325ull, 0x00000000u},
        {"a", 0xaf63dc4c8601ec8cull, 0xe8b7be43u},
        {"foobar", 0x85944171f73967e8ull, 0x9ef61f95u},
        {"123456789", 0x06d5573923c6cdfcull, 0xcbf43926u},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(xvpd::util::fnv1a(bytes_of(c.text), c.text.size()), c.fnv1a);
        EXPECT_EQ(xvpd::util::crc32(bytes_of(c.text), c.text.size()), c.crc32);
        // In pieces, each piece's hash the start of the next: the hash of the whole.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            uint64_t first = xvpd::util::fnv1a(bytes_of(c.text), cut);
            EXPECT_EQ(xvpd::util::fnv1a(bytes_of(c.text) + cut, c.text.size() - cut, first), c.fnv1a) << cut;
        }
    }
}

}  // namespace
