/*
 * Checks the TS 27.010 frame check sequence routines against references that do not use the
 * routines' own table. The lookup table is rebuilt from the reflected polynomial, and crc8EtsGen
 * is compared with a bit-serial register and with fixed vectors. crc8EtsCheck must reject every
 * single-bit change and accept only one of the 256 FCS bytes. The helpers in the anonymous
 * namespace serve as the references; the tests only read crc8EtsTable and call the generate and
 * check routines.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <random>
#include <vector>

#include "crc8ets.h"

namespace {

/* Entry i of the table straight from the definition: i shifted right eight times,
 * the reflected polynomial 0xE0 added after each shift that drops a one. */
uint8_t table_entry(unsigned i)
{
    // Worked example for i = 1: the first shift drops a one and gives 0xE0, then 0x70, 0x38, 0x1C,
    // 0x0E, 0x07, then 0xE3 and finally 0x91, which is entry 1 in the start row below.
    uint8_t r = static_cast<uint8_t>(i);
    for (int b = 0; b < 8; ++b)
        r = (r & 1) ? static_cast<uint8_t>((r >> 1) ^ 0xE0) : static_cast<uint8_t>(r >> 1);
    return r;
}

/* Bit-serial CRC of TS 27.010 (x^8 + x^2 + x + 1, least significant bit first), an
 * implementation independent of the table. */
uint8_t fcs_bitwise(const uint8_t *p, size_t n)
{
    // The register starts at all ones and the result is inverted, so an empty input gives ~0xFF =
    // 0x00, the FCS the "empty" vector expects.
    uint8_t reg = 0xFF;
    for (size_t i = 0; i < n; ++i) {
        for (int b = 0; b < 8; ++b) {
            // Data bits are taken low bit first and compared with the register's low bit; when
            // they differ, the polynomial is folded in after the shift.
            bool in = ((p[i] >> b) & 1) != (reg & 1);
            reg >>= 1;
            if (in)
                reg ^= 0xE0;
        }
    }
    return static_cast<uint8_t>(~reg);
}

TEST(Crc8Ets, TableEqualsTheOneComputedFromThePolynomial)
{
    for (unsigned i = 0; i < 256; ++i)
        ASSERT_EQ(crc8EtsTable[i], table_entry(i)) << "entry " << i;
    // The first eight entries are written out, so a mistake shared by table_entry and the table
    // would still fail here.
    const uint8_t start[8] = {0x00, 0x91, 0xE3, 0x72, 0x07, 0x96, 0xE4, 0x75};
    EXPECT_EQ(std::memcmp(crc8EtsTable, start, 8), 0);
}

struct Known {
    const char *name;
    std::vector<uint8_t> data;
    uint8_t fcs;
    friend std::ostream &operator<<(std::ostream &o, const Known &c) { return o << c.name; }
};

class Crc8EtsKnown : public ::testing::TestWithParam<Known> {};

TEST_P(Crc8EtsKnown, Answer)
{
    std::vector<uint8_t> d = GetParam().data;
    EXPECT_EQ(crc8EtsGen(d.data(), static_cast<WORD>(d.size())), GetParam().fcs);
    EXPECT_TRUE(crc8EtsCheck(d.data(), static_cast<WORD>(d.size()), GetParam().fcs));
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Crc8EtsKnown,
    ::testing::Values(Known{"empty", {}, 0x00}, Known{"zero_byte", {0x00}, 0x30},
                      Known{"abc", {'a', 'b', 'c'}, 0xDB},
                      /* The multiplexer's SABM and UA frames on DLCI 0 (address 0x03,
                       * length octet 0x01), as exchanged to start a TS 27.010 session. */
                      Known{"sabm_dlci0", {0x03, 0x3F, 0x01}, 0x1C},
                      Known{"ua_dlci0", {0x03, 0x73, 0x01}, 0xD7}),
    [](const ::testing::TestParamInfo<Known> &i) { return std::string(i.param.name); });

TEST(Crc8Ets, AgreesWithABitSerialImplementation)
{
    // The fixed seed makes the 300 random inputs, each 0 to 79 bytes long, the same on every run.
    std::mt19937 rng(7);
    for (int n = 0; n < 300; ++n) {
        std::vector<uint8_t> d(rng() % 80);
        for (auto &b : d)
            b = static_cast<uint8_t>(rng());
        ASSERT_EQ(crc8EtsGen(d.data(), static_cast<WORD>(d.size())), fcs_bitwise(d.data(), d.size()));
    }
}

TEST(Crc8Ets, EverySingleBitErrorIsDetected)
{
    std::vector<uint8_t> msg = {0x3F, 0x09, 0x01, 0x00, 0x10, 0x00, 0xA0, 0xB0, 0x11, 0x22,
                                0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
    const WORD len = static_cast<WORD>(msg.size());
    uint8_t fcs = crc8EtsGen(msg.data(), len);
    ASSERT_TRUE(crc8EtsCheck(msg.data(), len, fcs));
    for (size_t bit = 0; bit < msg.size() * 8; ++bit) {
        // Flips one bit and checks, then flips the bit back so each round starts from the original
        // message.
        msg[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(crc8EtsCheck(msg.data(), len, fcs)) << "data bit " << bit;
        msg[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
    for (int bit = 0; bit < 8; ++bit)
        EXPECT_FALSE(crc8EtsCheck(msg.data(), len, static_cast<uint8_t>(fcs ^ (1u << bit)))) << "fcs bit " << bit;
    // Shows the restore steps left the message exactly as it was.
    EXPECT_TRUE(crc8EtsCheck(msg.data(), len, fcs));
}

TEST(Crc8Ets, CheckAcceptsOnlyTheRightFcs)
{
    const uint8_t d[4] = {1, 2, 3, 4};
    uint8_t good = crc8EtsGen(const_cast<uint8_t *>(d), 4);
    int accepted = 0;
    // Tries all 256 FCS values; exactly one accepted shows the check compares the whole byte.
    for (int f = 0; f < 256; ++f)
        accepted += crc8EtsCheck(const_cast<uint8_t *>(d), 4, static_cast<BYTE>(f)) ? 1 : 0;
    EXPECT_EQ(accepted, 1);
    EXPECT_TRUE(crc8EtsCheck(const_cast<uint8_t *>(d), 4, good));
}

TEST(Crc8Ets, LengthCoversExactlyTheGivenBytes)
{
    // The buffer is longer than the length passed, so index 65535 exists and can be changed.
    std::vector<uint8_t> d(70000, 0x5A);
    /* 65535 bytes at most; the byte after them does not count. */
    uint8_t a = crc8EtsGen(d.data(), 65535);
    // Changing the first byte past the length must leave the FCS unchanged.
    d[65535] = 0x00;
    EXPECT_EQ(crc8EtsGen(d.data(), 65535), a);
    EXPECT_EQ(a, fcs_bitwise(d.data(), 65535));
}

}  // namespace
