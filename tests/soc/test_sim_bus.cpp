#include <gtest/gtest.h>

#include "platform/plt_reg.h"
#include "sim_bus.h"

class SimBus : public ::testing::Test {
protected:
    void SetUp() override { sim_bus::reset(); }
    void TearDown() override { sim_bus::reset(); }
};

TEST_F(SimBus, UnmappedMemoryIsLittleEndianRamReadingZeroUntilWritten)
{
    EXPECT_EQ(plt_reg_read32(0x20000000u), 0u);
    plt_reg_write32(0x20000000u, 0x11223344u);
    EXPECT_EQ(plt_reg_read8(0x20000000u), 0x44u);
    EXPECT_EQ(plt_reg_read16(0x20000002u), 0x1122u);
    plt_reg_write8(0x20000001u, 0xAAu);
    EXPECT_EQ(plt_reg_read32(0x20000000u), 0x1122AA44u);
}

TEST_F(SimBus, MappedRangeGoesToHandlersAndLaterMappingWins)
{
    uint32_t last_write = 0;
    sim_bus::map(0x40000000u, 0x100, [](uint32_t a, unsigned) { return a & 0xFFu; },
                 [&](uint32_t, unsigned, uint32_t v) { last_write = v; });
    EXPECT_EQ(plt_reg_read32(0x40000010u), 0x10u);
    plt_reg_write32(0x40000010u, 7);
    EXPECT_EQ(last_write, 7u);
    sim_bus::map(0x40000010u, 4, [](uint32_t, unsigned) { return 0xCAFEu; }, nullptr);
    EXPECT_EQ(plt_reg_read32(0x40000010u), 0xCAFEu);
    // Write-side falls back to RAM for the newer mapping without a write handler.
    plt_reg_write32(0x40000010u, 9);
    EXPECT_EQ(last_write, 7u);
    // Narrow reads are masked to their width.
    sim_bus::map(0x40000020u, 4, [](uint32_t, unsigned) { return 0xFFFFFFFFu; }, nullptr);
    EXPECT_EQ(plt_reg_read8(0x40000020u), 0xFFu);
}

TEST_F(SimBus, RecordsAccessesInOrder)
{
    sim_bus::record(true);
    plt_reg_write16(0x100, 0xBEEF);
    (void)plt_reg_read16(0x100);
    const auto &log = sim_bus::accesses();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].addr, 0x100u);
    EXPECT_EQ(log[0].width, 2u);
    EXPECT_EQ(log[0].value, 0xBEEFu);
    EXPECT_FALSE(log[1].write);
    EXPECT_EQ(log[1].value, 0xBEEFu);
    sim_bus::clear_accesses();
    EXPECT_TRUE(sim_bus::accesses().empty());
}
