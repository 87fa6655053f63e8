/*
 * eFuse updates against the eFuse model: entries in the boot code's format, the write
 * limits, read protection, and the values read back through the RAM copy the boot code
 * builds at the next power-on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "socsup_fixture.h"
#include "efuse_device.h"
#include "zm740x_lib_efuse_int.h"
#include "zm740x_lib_platform.h"

namespace {

class EfuseTest : public SocsupTest
{
protected:
    std::vector<uint8_t> mirror(uint16_t pos, size_t n)
    {
        std::vector<uint8_t> v;
        for (size_t i = 0; i < n; ++i)
            v.push_back(efuse_model::mirror(static_cast<uint16_t>(pos + i)));
        return v;
    }
    /* Defaults of the logical map: position p holds p & 0xFF. */
    void defaults()
    {
        efuse_model::Config cfg;
        for (int p = 0; p < 0x200; ++p)
            cfg.logical_defaults.push_back(static_cast<uint8_t>(p));
        efuse_model::reset(cfg);
    }
};

TEST_F(EfuseTest, MacIsWrittenOnceInShortEntries)
{
    defaults();
    uint8_t mac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_EQ(update_mac_to_efuse(mac), EFUSE_UPDATE_SUCCESS);
    /* Words 0x32, 0x34, 0x36 of section 6 and word 0x38 of section 7; the octets 0x32
     * and 0x39 outside the address keep their values. */
    std::vector<uint8_t> expect = {0x6D, 0x32, 0x11, 0x6B, 0x22, 0x33,
                                   0x67, 0x44, 0x55, 0x7E, 0x66, 0x39};
    std::vector<uint8_t> phys = efuse_model::physical_all();
    EXPECT_EQ(std::vector<uint8_t>(phys.begin(), phys.begin() + 12), expect);
    EXPECT_EQ(phys[12], 0xFF);
    EXPECT_FALSE(efuse_model::write_enabled());
    EXPECT_EQ(logged("Ready to write MAC to eFuse!").size(), 1u);
    EXPECT_EQ(logged("Write MAC success!").size(), 1u);

    /* Next power-on: the boot code maps the entries. */
    sim_bus::poke(OTP_ADDR + 0x33, "\0\0\0\0\0\0", 6);
    efuse_model::boot();
    EXPECT_EQ(mirror(0x32, 8), (std::vector<uint8_t>{0x32, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x39}));

    uint8_t other[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(update_mac_to_efuse(other), EFUSE_UPDATE_SPACE_EXHAUSTED);
    EXPECT_EQ(efuse_model::physical_all(), phys);
    EXPECT_FALSE(efuse_model::write_enabled());
    auto full = logged("eFuse space is exhausted, mac cnt = %d");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].args, std::vector<uint32_t>{1});
    EXPECT_EQ(logged("Write MAC fail!").size(), 1u);
    efuse_model::boot();
    EXPECT_EQ(mirror(0x33, 6), std::vector<uint8_t>(mac, mac + 6));
}

TEST_F(EfuseTest, CrystalIsWrittenThreeTimesInLongEntries)
{
    const uint8_t values[4] = {0x40, 0x41, 0x3F, 0x50};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(WriteXtalToEfuse(values[i])) << i;
        std::vector<uint8_t> phys = efuse_model::physical_all();
        /* Section 41, word 0: 0x2F 0x5E, then the crystal octet and the octet above it. */
        EXPECT_EQ(std::vector<uint8_t>(phys.begin() + 4 * i, phys.begin() + 4 * i + 4),
                  (std::vector<uint8_t>{0x2F, 0x5E, values[i], 0xFF}));
        efuse_model::boot();
        EXPECT_EQ(efuse_model::mirror(AUTO_K_RF_OFFSET), values[i]);
    }
    std::vector<uint8_t> phys = efuse_model::physical_all();
    size_t writes = efuse_model::writes().size();
    EXPECT_FALSE(WriteXtalToEfuse(values[3]));
    EXPECT_EQ(efuse_model::physical_all(), phys);
    EXPECT_EQ(efuse_model::writes().size(), writes);
    auto full = logged("eFuse space is exhausted, xtal cnt = %d");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].args, std::vector<uint32_t>{3});
    EXPECT_EQ(logged("Write xtal success!").size(), 3u);
    EXPECT_EQ(logged("Write xtal fail!").size(), 1u);
    EXPECT_FALSE(efuse_model::write_enabled());
    efuse_model::boot();
    EXPECT_EQ(efuse_model::mirror(AUTO_K_RF_OFFSET), values[2]);
    /* The long headers were logged with their second octet and section. */
    auto longs = logged("efuse data: %02X, efuse_header_index: %X");
    ASSERT_FALSE(longs.empty());
    EXPECT_EQ(longs[0].args, (std::vector<uint32_t>{0x5E, 41}));
}

TEST_F(EfuseTest, ReadProtectionStopsEverything)
{
    for (uint32_t reg : {1u << 4, 1u << 8, (1u << 8) | (1u << 4)}) {
        efuse_model::reset();
        efuse_model::set_protect_register(reg);
        host_log::clear();
        uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(update_mac_to_efuse(mac), EFUSE_UPDATE_READ_PROTECTED);
        EXPECT_FALSE(WriteXtalToEfuse(0x40));
        EXPECT_EQ(efuse_model::enable_calls(), 0u);
        EXPECT_TRUE(efuse_model::writes().empty());
        EXPECT_EQ(efuse_model::physical_all(), std::vector<uint8_t>(0x200, 0xFF));
        EXPECT_EQ(logged("eFuse is read protected!").size(), 1u);
        EXPECT_EQ(logged("eFuse is read protected.").size(), 1u);
    }
    efuse_model::set_protect_register(~((1u << 8) | (1u << 4)));
    EXPECT_TRUE(WriteXtalToEfuse(0x40));
}

TEST_F(EfuseTest, CountsEntriesOfOneSectionAndMap)
{
    /* Factory entries: the MAC word (section 6, map 0xD), a two-word entry of section 6,
     * two crystal entries and a long entry of section 63 with all four words. */
    efuse_model::program(0, {0x6D, 0xAA, 0xBB, 0x6C, 1, 2, 3, 4, 0x2F, 0x5E, 0x40, 0xFF, 0x2F,
                             0x5E, 0x41, 0xFF, 0xEF, 0x70, 1, 2, 3, 4, 5, 6, 7, 8});
    uint8_t cnt = 0xEE;
    EXPECT_TRUE(get_efuse_logic_item_cnt(0x200, 0x30, 0xD, &cnt));
    EXPECT_EQ(cnt, 1);
    EXPECT_TRUE(get_efuse_logic_item_cnt(0x200, 0x30, 0xC, &cnt));
    EXPECT_EQ(cnt, 1);
    EXPECT_TRUE(get_efuse_logic_item_cnt(0x200, 0x148, 0xE, &cnt));
    EXPECT_EQ(cnt, 2);
    EXPECT_TRUE(get_efuse_logic_item_cnt(0x200, 63 * 8, 0x0, &cnt));
    EXPECT_EQ(cnt, 1);
    EXPECT_TRUE(get_efuse_logic_item_cnt(0x200, 0x38, 0xE, &cnt));
    EXPECT_EQ(cnt, 0);
    auto totals = logged("total item found = %d");
    ASSERT_EQ(totals.size(), 5u);
    EXPECT_EQ(totals[2].args, std::vector<uint32_t>{2});

    /* A scan that ends inside an entry, and a failed read. */
    cnt = 0xEE;
    EXPECT_FALSE(get_efuse_logic_item_cnt(10, 0x148, 0xE, &cnt));
    EXPECT_FALSE(get_efuse_logic_item_cnt(17, 0x148, 0xE, &cnt));
    EXPECT_EQ(cnt, 0xEE);
    efuse_model::fail_reads_at(8);
    EXPECT_FALSE(get_efuse_logic_item_cnt(0x200, 0x148, 0xE, &cnt));
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(update_mac_to_efuse(mac), EFUSE_UPDATE_READ_FAIL);
    EXPECT_FALSE(WriteXtalToEfuse(0x40));
    EXPECT_EQ(logged("fail to get eFuse item!").size(), 2u);
    EXPECT_FALSE(efuse_model::write_enabled());

    /* The boot code's map agrees with the entries (a later word wins). */
    efuse_model::fail_reads_at(-1);
    std::vector<uint8_t> map = efuse_model::logical_map();
    EXPECT_EQ(map[0x30], 1);
    EXPECT_EQ(map[0x31], 2);
    EXPECT_EQ(map[0x32], 3);
    EXPECT_EQ(map[0x33], 4);
    EXPECT_EQ(map[0x148], 0x41);
    EXPECT_EQ(std::vector<uint8_t>(map.begin() + 63 * 8, map.end()), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(EfuseTest, AppendsOnlyWhereAWholeEntryFits)
{
    /* Used up to 0x1FD (169 one-word entries and two empty headers): room for a short
     * entry (3 octets), not for a long one (4) nor for the four address words (12). */
    std::vector<uint8_t> used;
    for (int i = 0; i < 169; ++i)
        used.insert(used.end(), {0x1E, 0x00, 0x00});
    used.insert(used.end(), {0x1F, 0x1F});
    ASSERT_EQ(used.size(), 0x1FDu);
    efuse_model::program(0, used);

    EXPECT_FALSE(WriteXtalToEfuse(0x40));
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(update_mac_to_efuse(mac), EFUSE_UPDATE_WRITE_MAC_FAIL);
    EXPECT_TRUE(efuse_model::writes().empty());
    EXPECT_EQ(efuse_model::physical(0x1FD), 0xFF);

    sim_bus::poke(OTP_ADDR + 0x32, "\x12\x34", 2);
    efuse_write_enable(true);
    EXPECT_TRUE(write_efuse_bank_data(0x200, 0x33));
    EXPECT_EQ(efuse_model::physical(0x1FD), 0x6D);
    EXPECT_EQ(efuse_model::physical(0x1FE), 0x12);
    EXPECT_EQ(efuse_model::physical(0x1FF), 0x34);
    EXPECT_FALSE(write_efuse_bank_data(0x200, 0x32)); /* no end marker left */
    efuse_write_enable(false);
    EXPECT_FALSE(write_efuse_bank_data(0x100, 0x32)); /* scan ends inside the used part */
}

TEST_F(EfuseTest, WritesNeedTheProgrammingSupply)
{
    sim_bus::poke(OTP_ADDR + 0x148, "\x40\x41", 2);
    EXPECT_FALSE(write_efuse_bank_data(0x200, 0x148));
    EXPECT_EQ(efuse_model::physical(0), 0xFF);
    ASSERT_FALSE(efuse_model::writes().empty());
    EXPECT_FALSE(efuse_model::writes()[0].accepted);
}

}  // namespace
