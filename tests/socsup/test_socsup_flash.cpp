/*
 * Flash services against the NOR flash model: locks and interrupt masking, block
 * protection and unlocking by address, SFDP transfers, fast reads, the security areas
 * of both supported makers, and the model's own rules.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "os/os_sync.h"
#include "socsup_fixture.h"
#include "spic_model.h"
#include "zm7406c_lib_flash.h"

namespace {

constexpr uint32_t kKB = 1024;

class FlashTest : public SocsupTest
{
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

/* ---- the model ---- */

TEST_F(FlashTest, ModelProgramsOnlyClearBitsAndRefusesProtectedBlocks)
{
    uint32_t a = FMC_MAIN + 0x20000;
    uint8_t first[2] = {0xF0, 0x3C};
    uint8_t second[2] = {0x0F, 0xFF};
    ASSERT_TRUE(flash_write_locked(a, 2, first));
    /* Without an erase the second program cannot raise bits: the driver sees it fail. */
    EXPECT_FALSE(flash_write_locked(a, 2, second));
    EXPECT_EQ(nor_flash::read(0x20000, 2), (std::vector<uint8_t>{0x00, 0x3C}));
    ASSERT_TRUE(flash_erase_locked(FLASH_ERASE_SECTOR, a));
    EXPECT_EQ(nor_flash::read(0x20000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));

    /* Level 2 of 4 on 1 MB protects the lowest 256 KB. */
    ASSERT_TRUE(flash_set_block_protect_locked(2));
    EXPECT_EQ(nor_flash::protected_end(), 256 * kKB);
    EXPECT_FALSE(flash_write_locked(a, 2, first));
    EXPECT_FALSE(flash_erase_locked(FLASH_ERASE_SECTOR, a));
    EXPECT_EQ(nor_flash::read(0x20000, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_TRUE(flash_write_locked(FMC_MAIN + 256 * kKB, 2, first));
    EXPECT_FALSE(nor_flash::commands().empty());
    EXPECT_FALSE(nor_flash::commands().back().opcode == 0x02 && !nor_flash::commands().back().accepted);
}

/* ---- locks ---- */

TEST_F(FlashTest, LockMasksAllInterruptsOrRaisesTheBasePriority)
{
    sim_bus::poke(FLASH_LOCK_SYS_CFG_ADDR, "\x00", 1);
    ASSERT_TRUE(flash_lock_new(FLASH_LOCK_USER_MODE_READ));
    EXPECT_TRUE(cpu_nvic::irq_disabled());
    EXPECT_EQ(flash_lock_flag, FLASH_LOCK_USER_MODE_READ);
    flash_unlock_new(FLASH_LOCK_USER_MODE_READ);
    EXPECT_FALSE(cpu_nvic::irq_disabled());
    EXPECT_EQ(flash_lock_flag, FLASH_LOCK_NONE);

    /* Bits 2-0 = 3: base priority 96 while locked, the earlier value afterwards. */
    sim_bus::poke(FLASH_LOCK_SYS_CFG_ADDR, "\xF3", 1);
    plt_cpu_basepri_set(0x40);
    ASSERT_TRUE(flash_lock_new(FLASH_LOCK_READ_WRITE_STATUS_REG));
    EXPECT_FALSE(cpu_nvic::irq_disabled());
    EXPECT_EQ(cpu_nvic::basepri(), 96u);
    EXPECT_EQ(g_BasePri, 0x40u);
    flash_unlock_new(FLASH_LOCK_READ_WRITE_STATUS_REG);
    EXPECT_EQ(cpu_nvic::basepri(), 0x40u);
}

TEST_F(FlashTest, LockTakesAndGivesTheFlashSemaphore)
{
    ASSERT_TRUE(os_sem_create(&flash_sem, 1, 1));
    ASSERT_TRUE(flash_lock_new(FLASH_LOCK_USER_MODE_WRITE));
    /* Held: a second taker is refused (the host RTOS never blocks) and nothing changes. */
    EXPECT_FALSE(flash_lock_new(FLASH_LOCK_USER_MODE_READ));
    EXPECT_FALSE(flash_get_block_protect_locked(nullptr));
    EXPECT_EQ(flash_lock_flag, FLASH_LOCK_USER_MODE_WRITE);
    flash_unlock_new(FLASH_LOCK_USER_MODE_WRITE);
    uint8_t lv = 9;
    EXPECT_TRUE(flash_get_block_protect_locked(&lv));
    EXPECT_EQ(lv, 0);
    os_sem_delete(flash_sem);
    flash_sem = nullptr;
}

/* ---- unlocking by address ---- */

struct UnlockCase {
    const char *name;
    nor_flash::BpStyle style;
    uint8_t start_level;
    uint32_t addr;
    T_FLASH_RET ret;
    uint8_t level_after;
};

class UnlockByAddr : public ::testing::TestWithParam<UnlockCase>
{
};

TEST_P(UnlockByAddr, LowersTheLevelJustEnough)
{
    const UnlockCase &c = GetParam();
    nor_flash::Config cfg = nor_flash::xtx_config();
    cfg.bp_style = c.style;
    socsup_power_on(cfg);
    nor_flash::set_status(static_cast<uint8_t>(c.start_level << 2), 0);

    uint8_t old = 0xEE;
    EXPECT_EQ(flash_sw_protect_unlock_by_addr_new(c.addr, &old), c.ret);
    if (c.ret != FLASH_ERROR_OUT_OF_RANGE) {
        EXPECT_EQ(old, c.start_level);
    }
    EXPECT_EQ(nor_flash::bp_level(), c.level_after);
    EXPECT_EQ(flash_sw_protect_unlock_by_addr_locked(c.addr, &old), c.ret == FLASH_SUCCESS);

    /* The address itself is now writable (when inside the flash) and the level is the
     * highest that allows it. */
    uint32_t off = (c.addr & ~FLASH_OFFSET_TO_NO_CACHE) - FMC_MAIN;
    if (c.ret == FLASH_SUCCESS && off < cfg.size) {
        EXPECT_GE(off, nor_flash::protected_end());
        if (c.level_after < cfg.bp_levels && c.level_after > 0) {
            nor_flash::set_status(static_cast<uint8_t>((c.level_after + 1) << 2), 0);
            EXPECT_LT(off, nor_flash::protected_end());
        }
    }
}

constexpr uint32_t M = 1024 * 1024;
INSTANTIATE_TEST_SUITE_P(
    Levels, UnlockByAddr,
    ::testing::Values(
        UnlockCase{"unit_640k", nor_flash::BpStyle::PowerOfTwo, 4, FMC_MAIN + 640 * kKB, FLASH_SUCCESS, 3},
        UnlockCase{"below_unit", nor_flash::BpStyle::PowerOfTwo, 4, FMC_MAIN + 0x1400, FLASH_SUCCESS, 0},
        UnlockCase{"unit_1", nor_flash::BpStyle::PowerOfTwo, 4, FMC_MAIN + 128 * kKB, FLASH_SUCCESS, 1},
        UnlockCase{"unit_2_top", nor_flash::BpStyle::PowerOfTwo, 4, FMC_MAIN + 512 * kKB - 1, FLASH_SUCCESS, 2},
        UnlockCase{"end", nor_flash::BpStyle::PowerOfTwo, 3, FMC_MAIN + M, FLASH_SUCCESS, 4},
        UnlockCase{"uncached", nor_flash::BpStyle::PowerOfTwo, 4, FMC_MAIN + FLASH_OFFSET_TO_NO_CACHE + 700 * kKB, FLASH_SUCCESS, 3},
        UnlockCase{"nothing_protected", nor_flash::BpStyle::PowerOfTwo, 0, FMC_MAIN + 640 * kKB, FLASH_SUCCESS, 0},
        UnlockCase{"below_flash", nor_flash::BpStyle::PowerOfTwo, 4, FMC_MAIN - 1, FLASH_ERROR_OUT_OF_RANGE, 4},
        UnlockCase{"past_end", nor_flash::BpStyle::PowerOfTwo, 4, FMC_MAIN + M + 1, FLASH_ERROR_OUT_OF_RANGE, 4},
        UnlockCase{"half_low", nor_flash::BpStyle::Half, 4, FMC_MAIN + 100 * kKB, FLASH_SUCCESS, 0},
        UnlockCase{"half_high", nor_flash::BpStyle::Half, 4, FMC_MAIN + 600 * kKB, FLASH_SUCCESS, 3},
        UnlockCase{"all_or_none", nor_flash::BpStyle::AllOrNone, 4, FMC_MAIN + 900 * kKB, FLASH_SUCCESS, 0},
        UnlockCase{"all_or_none_end", nor_flash::BpStyle::AllOrNone, 2, FMC_MAIN + M, FLASH_SUCCESS, 4}),
    [](const ::testing::TestParamInfo<UnlockCase> &i) { return std::string(i.param.name); });

TEST_F(FlashTest, UnlockNeedsTheQueryInformation)
{
    nor_flash::set_status(4 << 2, 0);
    flash_rom::set_exist_level(FLASH_EXIST_ADV_CMD);
    uint8_t old = 0xEE;
    EXPECT_EQ(flash_sw_protect_unlock_by_addr_new(FMC_MAIN + 640 * kKB, &old), FLASH_NOT_SUPPORT);
    EXPECT_FALSE(flash_sw_protect_unlock_by_addr_locked(FMC_MAIN + 640 * kKB, &old));
    EXPECT_EQ(nor_flash::bp_level(), 4);
}

TEST_F(FlashTest, BlockProtectLockedGetAndSet)
{
    ASSERT_TRUE(flash_set_block_protect_locked(3));
    uint8_t lv = 0;
    ASSERT_TRUE(flash_get_block_protect_locked(&lv));
    EXPECT_EQ(lv, 3);
    EXPECT_EQ(nor_flash::protected_end(), 512 * kKB);
    EXPECT_FALSE(flash_set_block_protect_locked(5)); /* above the part's levels */
    EXPECT_EQ(nor_flash::bp_level(), 3);
    EXPECT_EQ(flash_lock_flag, FLASH_LOCK_NONE);
}

/* ---- SFDP ---- */

TEST_F(FlashTest, SfdpReadInTransfersOfAtMostSixtyOctets)
{
    spic_model::set_reg(0x11C, 0x00030008u);
    spic_model::set_reg(0x118, 3);
    spic_model::set_reg(0x000, 0x000F0000u);
    spic_model::clear_transfers();

    std::vector<uint8_t> got(130, 0);
    ASSERT_TRUE(flash_sfdp_read_locked(0, 130, got.data()));
    std::vector<uint8_t> table = nor_flash::sfdp_table();
    table.resize(130, 0xFF);
    EXPECT_EQ(got, table);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "SFDP");
    /* Density of the basic table (octet 0x34): bits - 1. */
    uint32_t density = got[0x34] | got[0x35] << 8 | got[0x36] << 16 | uint32_t(got[0x37]) << 24;
    EXPECT_EQ(density, nor_flash::config().size * 8 - 1);

    const auto &t = spic_model::transfers();
    ASSERT_EQ(t.size(), 3u);
    const uint32_t sizes[3] = {60, 60, 10};
    const uint32_t addrs[3] = {0, 60, 120};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(t[i].receive);
        EXPECT_EQ(t[i].received, sizes[i]);
        EXPECT_EQ(t[i].dummy_cycles, 0u);
        EXPECT_EQ(t[i].sent, (std::vector<uint8_t>{0x5A, 0, 0, static_cast<uint8_t>(addrs[i]), 0xFF}));
    }
    /* The controller's auto-mode settings are back. */
    EXPECT_EQ(spic_model::reg(0x11C), 0x00030008u);
    EXPECT_EQ(spic_model::reg(0x118), 3u);
    EXPECT_EQ(spic_model::reg(0x000) & 0x3F0000u, 0x000F0000u);
    EXPECT_EQ(spic_model::overflows(), 0u);
}

/* ---- fast reads ---- */

TEST_F(FlashTest, QuickReadTakesBurstsAndTheRest)
{
    std::vector<uint8_t> data = pattern(300, 3);
    nor_flash::load(0x3001, data);
    for (uint32_t len : {0u, 5u, 16u, 37u, 300u}) {
        std::vector<uint8_t> got(len, 0);
        ASSERT_TRUE(flash_read_quick_locked(FMC_MAIN + 0x3001, len, got.data())) << len;
        EXPECT_EQ(got, std::vector<uint8_t>(data.begin(), data.begin() + len)) << len;
    }
    uint32_t counter = 0;
    std::vector<uint8_t> got(48);
    EXPECT_TRUE(flash_split_read_locked(FMC_MAIN + 0x3001, 48, got.data(), &counter));
    EXPECT_EQ(counter, 3u);
    EXPECT_FALSE(flash_split_read_locked(FMC_MAIN + 0x3001, 20, got.data(), &counter));
    EXPECT_EQ(counter, 0xFFFFFFFFu);
    EXPECT_FALSE(flash_read_quick_locked(FMC_MAIN + M - 8, 32, got.data()));
}

/* ---- security area ---- */

struct Maker {
    const char *name;
    nor_flash::Config (*config)();
};

class OtpTest : public ::testing::TestWithParam<Maker>
{
protected:
    void SetUp() override
    {
        socsup_power_on(GetParam().config());
        xtx = nor_flash::config().manu_id == FLASH_VENDOR_XTX;
    }
    void TearDown() override
    {
        EXPECT_EQ(host_rtos::heap_leak_report(), "");
    }
    std::vector<uint8_t> otp(uint32_t addr, uint32_t len)
    {
        if (xtx) {
            auto r = nor_flash::sec_reg(addr >> 12);
            return std::vector<uint8_t>(r.begin() + (addr & 0xFFF), r.begin() + (addr & 0xFFF) + len);
        }
        auto o = nor_flash::mxic_otp();
        return std::vector<uint8_t>(o.begin() + addr, o.begin() + addr + len);
    }
    /* Sizes of the program commands the chip saw. */
    std::vector<size_t> program_sizes()
    {
        std::vector<size_t> out;
        for (const auto &c : nor_flash::commands())
            if (c.opcode == (xtx ? 0x42 : 0x02))
                out.push_back(c.data_len);
        return out;
    }
    bool xtx = false;
};

TEST_P(OtpTest, EraseWriteReadLock)
{
    ASSERT_TRUE(flash_otp_init());
    EXPECT_EQ(flash_otp_retval, 1);
    ASSERT_TRUE(flash_otp_enter_locked());
    EXPECT_EQ(nor_flash::in_otp_mode(), !xtx);

    std::vector<uint8_t> data = pattern(100, 0x31);
    nor_flash::clear_commands();
    ASSERT_TRUE(flash_otp_write_locked(0x1F0, 100, data.data()));
    /* Chunks of at most 60 octets, none across the 256-octet page at 0x200. */
    EXPECT_EQ(program_sizes(), (std::vector<size_t>{16, 60, 24}));
    EXPECT_EQ(otp(0x1F0, 100), data);

    std::vector<uint8_t> back(100, 0);
    ASSERT_TRUE(flash_otp_read_locked(0x1F0, 100, back.data()));
    EXPECT_EQ(back, data);

    /* Erase: XTX security registers come back to 0xFF; MXIC OTP cannot be erased. */
    ASSERT_TRUE(flash_otp_erase_locked(FLASH_ERASE_SECTOR, 0x000));
    EXPECT_EQ(otp(0x1F0, 100), xtx ? std::vector<uint8_t>(100, 0xFF) : data);

    std::vector<uint8_t> kept = otp(0x1F0, 100);
    EXPECT_FALSE(flash_otp_get_lb_locked());
    ASSERT_TRUE(flash_otp_set_lb_locked());
    EXPECT_TRUE(flash_otp_get_lb_locked());

    /* After the lock nothing changes the area any more. */
    std::vector<uint8_t> zeros(100, 0x00);
    nor_flash::clear_commands();
    bool wrote = flash_otp_write_locked(0x1F0, 100, zeros.data());
    EXPECT_EQ(otp(0x1F0, 100), kept);
    /* XTX cannot tell a refused chunk and goes on; the MXIC write stops at the first. */
    EXPECT_EQ(program_sizes().size(), xtx ? 3u : 1u);
    for (const auto &c : nor_flash::commands())
        EXPECT_FALSE(c.opcode == (xtx ? 0x42 : 0x02) && c.accepted);
    if (!xtx) {
        EXPECT_FALSE(wrote); /* the driver reads its program back */
    }
    if (xtx) {
        host_log::clear();
        EXPECT_FALSE(flash_otp_erase_locked(FLASH_ERASE_SECTOR, 0x000));
        EXPECT_EQ(otp(0x1F0, 100), kept);
        auto retries = logged("Erase fail!! addr=0x%08x, retry %d...");
        ASSERT_EQ(retries.size(), 9u);
        for (uint32_t i = 0; i < 9; ++i) {
            EXPECT_EQ(retries[i].args, (std::vector<uint32_t>{0x000, i + 2}));
            EXPECT_EQ(retries[i].level(), 0u);
        }
        EXPECT_EQ(flash_rom::query_reloads(), 9u);
        /* The lock bit stays, whatever is written to the status register. */
        uint8_t sr[2] = {0, 0};
        flash_write_enable();
        flash_cmd_tx(0x01, 2, sr);
        EXPECT_TRUE(flash_otp_get_lb_locked());
    }
    else {
        flash_write_enable();
        flash_cmd_tx(0x01, 1, zeros.data());
        EXPECT_TRUE(flash_otp_get_lb_locked());
    }
    ASSERT_TRUE(flash_otp_exit_locked());
    EXPECT_FALSE(nor_flash::in_otp_mode());
    EXPECT_EQ(flash_lock_flag, FLASH_LOCK_NONE);
}

INSTANTIATE_TEST_SUITE_P(Makers, OtpTest,
                         ::testing::Values(Maker{"xtx", nor_flash::xtx_config},
                                           Maker{"mxic", nor_flash::mxic_config}),
                         [](const ::testing::TestParamInfo<Maker> &i) { return std::string(i.param.name); });

TEST_F(FlashTest, MxicFactoryPartIsReadOnlyAndOtpNeedsTheMode)
{
    socsup_power_on(nor_flash::mxic_config());
    ASSERT_TRUE(flash_otp_init());
    std::vector<uint8_t> id(16);
    /* Outside the secured OTP mode the normal array answers. */
    ASSERT_TRUE(flash_otp_read_locked(0, 16, id.data()));
    EXPECT_EQ(id, std::vector<uint8_t>(16, 0xFF));
    ASSERT_TRUE(flash_otp_enter_locked());
    ASSERT_TRUE(flash_otp_read_locked(0, 16, id.data()));
    std::vector<uint8_t> otp = nor_flash::mxic_otp();
    EXPECT_EQ(id, std::vector<uint8_t>(otp.begin(), otp.begin() + 16));
    std::vector<uint8_t> zeros(4, 0);
    EXPECT_FALSE(flash_otp_write_locked(4, 4, zeros.data()));
    EXPECT_EQ(nor_flash::mxic_otp()[4], id[4]);
    ASSERT_TRUE(flash_otp_exit_locked());
}

TEST_F(FlashTest, UnsupportedMakerLeavesTheFlashAlone)
{
    socsup_power_on(nor_flash::other_config());
    EXPECT_FALSE(flash_otp_init());
    EXPECT_EQ(flash_otp_retval, 0);
    EXPECT_EQ(logged("[Flash otp] flash is not supported!").size(), 1u);
    nor_flash::clear_commands();
    uint8_t buf[8] = {0};
    EXPECT_FALSE(flash_otp_read_locked(0, 8, buf));
    EXPECT_FALSE(flash_otp_write_locked(0, 8, buf));
    EXPECT_FALSE(flash_otp_erase_locked(FLASH_ERASE_SECTOR, 0));
    EXPECT_FALSE(flash_otp_read(0, 8, buf));
    EXPECT_FALSE(flash_otp_write(0, 8, buf));
    EXPECT_FALSE(flash_otp_erase(FLASH_ERASE_SECTOR, 0));
    EXPECT_FALSE(flash_otp_enter_locked());
    EXPECT_FALSE(flash_otp_exit_locked());
    EXPECT_FALSE(flash_otp_set_lb_locked());
    EXPECT_FALSE(flash_otp_get_lb_locked());
    EXPECT_TRUE(nor_flash::commands().empty());
    EXPECT_TRUE(spic_model::transfers().empty());
    EXPECT_EQ(flash_rom::locks_taken(), 0u);
}

TEST_F(FlashTest, OtpEraseCallsTheHooksAlsoWhenTheLockIsRefused)
{
    ASSERT_TRUE(flash_otp_init());
    static int enters, exits;
    enters = exits = 0;
    flash_erase_enter = [] { ++enters; };
    flash_erase_exit = [] { ++exits; };
    EXPECT_TRUE(flash_otp_erase_locked(FLASH_ERASE_SECTOR, 0x1000));
    EXPECT_FALSE(flash_otp_erase_locked(FLASH_ERASE_BLOCK, 0x1000)); /* sectors only */
    ASSERT_TRUE(os_sem_create(&flash_sem, 0, 1));                   /* never free */
    EXPECT_FALSE(flash_otp_erase_locked(FLASH_ERASE_SECTOR, 0x1000));
    EXPECT_EQ(enters, 3);
    EXPECT_EQ(exits, 3);
    os_sem_delete(flash_sem);
    flash_sem = nullptr;
}

/* ---- image file ---- */

TEST(FlashImage, ContentsSurviveAPowerCycle)
{
    char path[] = "/tmp/socsup_flash_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    nor_flash::Config cfg = nor_flash::xtx_config();
    cfg.image_path = path;
    socsup_power_on(cfg);
    std::vector<uint8_t> data = pattern(40, 9);
    ASSERT_TRUE(flash_write_locked(FMC_MAIN + 0x7000, 40, data.data()));

    socsup_power_on(cfg);
    EXPECT_EQ(nor_flash::read(0x7000, 40), data);
    EXPECT_EQ(nor_flash::read(0x7028, 8), std::vector<uint8_t>(8, 0xFF));
    std::FILE *f = std::fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 0, SEEK_END);
    EXPECT_EQ(std::ftell(f), static_cast<long>(cfg.size));
    std::fclose(f);
    std::remove(path);
}

}  // namespace
