#include "descriptor_check.h"

#include <gtest/gtest.h>

#include <string>

namespace {

uint32_t le16(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

uint32_t le32(const uint8_t *p)
{
    return le16(p) | le16(p + 2) << 16;
}

} // namespace

void expect_zm740x_log_trace_descriptor(const uint8_t *b, size_t len)
{
    ASSERT_EQ(len, 4256u);

    EXPECT_EQ(le16(b + 0), 0x0101u) << "Vers";
    const std::string name = "ZM740x LOG TRACE";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 2), name.size()), name) << "DevName";
    for (size_t i = 2 + name.size(); i < 130; i++) {
        EXPECT_EQ(b[i], 0u) << "DevName octet " << (i - 2) << " must be zero";
    }
    EXPECT_EQ(le16(b + 130), 5u) << "DevType EXTSPI";
    EXPECT_EQ(le32(b + 132), 0x08000000u) << "DevAdr";
    EXPECT_EQ(le32(b + 136), 0x01000000u) << "szDev";
    EXPECT_EQ(le32(b + 140), 0x2000u) << "szPage";
    EXPECT_EQ(le32(b + 144), 0u) << "Res";
    EXPECT_EQ(b[148], 0x00u) << "valEmpty";
    EXPECT_EQ(b[149] | b[150] | b[151], 0u) << "padding after valEmpty";
    EXPECT_EQ(le32(b + 152), 100u) << "toProg";
    EXPECT_EQ(le32(b + 156), 3000u) << "toErase";

    // Sector table: one run of 256 KiB sectors from offset 0, the end marker, zeros.
    EXPECT_EQ(le32(b + 160), 0x40000u) << "sectors[0].szSector";
    EXPECT_EQ(le32(b + 164), 0x0u) << "sectors[0].AddrSector";
    EXPECT_EQ(le32(b + 168), 0xFFFFFFFFu) << "sectors[1].szSector (end marker)";
    EXPECT_EQ(le32(b + 172), 0xFFFFFFFFu) << "sectors[1].AddrSector (end marker)";
    size_t nonzero = 0;
    for (size_t i = 176; i < len; i++) {
        nonzero += b[i] != 0;
    }
    EXPECT_EQ(nonzero, 0u) << "sector entries after the end marker must be zero";

    // The sectors cover the device exactly in whole programming pages.
    EXPECT_EQ(le32(b + 136) % le32(b + 160), 0u);
    EXPECT_EQ(le32(b + 160) % le32(b + 140), 0u);
}
