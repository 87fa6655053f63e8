/*
 * Configuration item store against the flash model: a table of edits with the area
 * compared octet for octet and everything else in the flash unchanged, the block
 * protection restored, and a power cut at every step of each rewrite with what the
 * boot code would read afterwards.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "socsup_fixture.h"
#include "zm7406c_lib_flash.h"
#include "zm740x_lib_cfg_int.h"
#include "zm740x_lib_platform.h"

namespace {

constexpr uint32_t kSector = 0x1000;        /* flash offset of the area's sector */
constexpr uint32_t kArea = kSector + 0x400; /* flash offset of the area */
constexpr uint32_t kSig = 0x8721d1a5u;

struct Item {
    uint16_t offset;
    std::vector<uint8_t> data;
    std::vector<uint8_t> mask;
};

std::vector<uint8_t> area_bytes(const std::vector<Item> &items, uint32_t signature = kSig)
{
    std::vector<uint8_t> body;
    for (const Item &it : items) {
        body.push_back(static_cast<uint8_t>(it.offset));
        body.push_back(static_cast<uint8_t>(it.offset >> 8));
        body.push_back(static_cast<uint8_t>(it.data.size()));
        body.insert(body.end(), it.data.begin(), it.data.end());
        body.insert(body.end(), it.mask.begin(), it.mask.end());
    }
    std::vector<uint8_t> a = {static_cast<uint8_t>(signature), static_cast<uint8_t>(signature >> 8),
                              static_cast<uint8_t>(signature >> 16), static_cast<uint8_t>(signature >> 24),
                              static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    a.insert(a.end(), body.begin(), body.end());
    return a;
}

T_CFG_HEADER *area_ptr()
{
    return reinterpret_cast<T_CFG_HEADER *>(static_cast<uintptr_t>(FMC_MAIN + kArea));
}

/* Flash around the area: a recognisable sector start and neighbours. */
void install(const std::vector<uint8_t> &area)
{
    std::vector<uint8_t> around(0x3000);
    for (size_t i = 0; i < around.size(); ++i)
        around[i] = static_cast<uint8_t>(i * 13 + 5);
    nor_flash::load(0, around);
    std::vector<uint8_t> zone(0xC00, 0xFF);
    std::copy(area.begin(), area.end(), zone.begin());
    nor_flash::load(kArea, zone);
}

const Item A{0x0033, {1, 2, 3, 4, 5, 6}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
const Item A2{0x0033, {9, 9, 9, 9, 9, 9}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
const Item A_mask{0x0033, {7, 7, 7, 7, 7, 7}, {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
const Item B{0x0148, {0x42}, {0xFF}};
const Item C{0x0200, {0xAA, 0x55}, {0xF0, 0x0F}};
const Item D{0x0300, {0x01}, {0x01}};

Item big(uint16_t offset, uint8_t len)
{
    return Item{offset, std::vector<uint8_t>(len, 0x5A), std::vector<uint8_t>(len, 0xFF)};
}

std::vector<Item> bigs(int n)
{
    std::vector<Item> v;
    for (int i = 0; i < n; ++i)
        v.push_back(big(static_cast<uint16_t>(0x100 + i), 255));
    return v;
}

enum class Op
{
    Add,
    Del
};

struct Case {
    const char *name;
    std::vector<uint8_t> area;
    Op op;
    Item item;
    bool result;
    std::optional<std::vector<uint8_t>> expect; /* nullopt: the flash is not touched */
};

std::vector<uint8_t> with_len(std::vector<uint8_t> a, uint16_t len)
{
    a[4] = static_cast<uint8_t>(len);
    a[5] = static_cast<uint8_t>(len >> 8);
    return a;
}

std::vector<Case> cases()
{
    std::vector<Item> five = bigs(5);
    std::vector<Item> five_fit = five;
    five_fit.push_back(big(0x200, 249)); /* 2571 + 501 = 3072 exactly */
    return {
        {"empty_add", area_bytes({}), Op::Add, B, true, area_bytes({B})},
        {"add_second", area_bytes({A}), Op::Add, B, true, area_bytes({A, B})},
        {"replace_data", area_bytes({A, B}), Op::Add, A2, true, area_bytes({A2, B})},
        {"same_offset_other_mask", area_bytes({A}), Op::Add, A_mask, true, area_bytes({A, A_mask})},
        {"delete_only", area_bytes({A}), Op::Del, A, true, area_bytes({})},
        {"delete_first", area_bytes({A, B, C}), Op::Del, A, true, area_bytes({B, C})},
        {"delete_middle", area_bytes({A, B, C}), Op::Del, B, true, area_bytes({A, C})},
        {"delete_last", area_bytes({A, B, C}), Op::Del, C, true, area_bytes({A, B})},
        {"delete_needs_same_mask", area_bytes({A, B}), Op::Del, A_mask, true, std::nullopt},
        {"delete_absent", area_bytes({A, B}), Op::Del, D, true, std::nullopt},
        {"bad_signature_add", area_bytes({A}, 0x8721d1a4u), Op::Add, B, false, std::nullopt},
        {"bad_signature_del", area_bytes({A}, 0xFFFFFFFFu), Op::Del, A, false, std::nullopt},
        {"erased_area_add", std::vector<uint8_t>(8, 0xFF), Op::Add, B, false, std::nullopt},
        {"full_refused", area_bytes(five), Op::Add, big(0x200, 255), false, std::nullopt},
        {"full_replace_allowed", area_bytes(five_fit), Op::Add, Item{0x200, std::vector<uint8_t>(249, 1), std::vector<uint8_t>(249, 0xFF)}, true,
         [&] {
             std::vector<Item> v = five;
             v.push_back(Item{0x200, std::vector<uint8_t>(249, 1), std::vector<uint8_t>(249, 0xFF)});
             return area_bytes(v);
         }()},
        {"exact_fit", area_bytes(five), Op::Add, big(0x200, 249), true, area_bytes(five_fit)},
        {"one_past_fit", area_bytes(five), Op::Add, big(0x200, 250), false, std::nullopt},
        {"length_past_area", with_len(area_bytes({A}), 3067), Op::Add, B, false, std::nullopt},
        {"item_runs_past_length", with_len(area_bytes({A, B}), 10), Op::Add, C, false, std::nullopt},
        {"item_runs_past_length_del", with_len(area_bytes({A, B}), 18), Op::Del, A, false, std::nullopt},
    };
}

class CfgStore : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        socsup_power_on();
    }
    void TearDown() override
    {
        EXPECT_EQ(host_rtos::heap_leak_report(), "");
    }
};

TEST_P(CfgStore, AreaAndRestOfFlash)
{
    const Case &c = GetParam();
    install(c.area);
    nor_flash::set_status(3 << 2, 0); /* lowest 512 KB protected, the area's sector too */
    std::vector<uint8_t> before = nor_flash::read(0, nor_flash::config().size);
    nor_flash::clear_commands();

    std::vector<uint8_t> data = c.item.data;
    std::vector<uint8_t> mask = c.item.mask;
    T_CFG_ITEM item{{c.item.offset, static_cast<uint8_t>(data.size())}, data.data(), mask.data()};
    bool result = c.op == Op::Add ? cfg_add_item(area_ptr(), &item) : cfg_del_item(area_ptr(), &item);
    EXPECT_EQ(result, c.result);

    std::vector<uint8_t> after = nor_flash::read(0, nor_flash::config().size);
    if (!c.expect) {
        EXPECT_EQ(after, before);
        EXPECT_EQ(nor_flash::programs() + nor_flash::erases(), 0u);
    }
    else {
        /* The area and 0xFF to the end of the sector... */
        std::vector<uint8_t> zone(0xC00, 0xFF);
        std::copy(c.expect->begin(), c.expect->end(), zone.begin());
        EXPECT_EQ(std::vector<uint8_t>(after.begin() + kArea, after.begin() + kArea + 0xC00), zone);
        /* ...and every other octet of the flash as it was. */
        std::copy(zone.begin(), zone.end(), before.begin() + kArea);
        EXPECT_TRUE(after == before);
        EXPECT_EQ(nor_flash::erases(), 1u);
    }
    EXPECT_EQ(nor_flash::bp_level(), 3);
    EXPECT_EQ(flash_lock_flag, FLASH_LOCK_NONE);
    EXPECT_FALSE(cpu_nvic::irq_disabled());

    /* What find answers afterwards agrees with the area. */
    uint16_t pos = 0;
    bool present = cfg_find_item(area_ptr(), &item, &pos);
    if (c.result && c.expect) {
        EXPECT_EQ(present, c.op == Op::Add);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CfgStore, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

class CfgStoreTest : public SocsupTest
{
};

TEST_F(CfgStoreTest, OneOctetItemOnEmptyAreaIsWrittenAsTwelveOctets)
{
    install(area_bytes({}));
    nor_flash::clear_commands();
    uint8_t data = 0x42, mask = 0xFF;
    T_CFG_ITEM item{{0x0148, 1}, &data, &mask};
    ASSERT_TRUE(cfg_add_item(area_ptr(), &item));
    EXPECT_EQ(nor_flash::read(kArea, 12),
              (std::vector<uint8_t>{0xa5, 0xd1, 0x21, 0x87, 5, 0, 0x48, 0x01, 1, 0x42, 0xFF, 0xFF}));
    /* Octets programmed into the area: 8 after the signature, then the signature. */
    std::vector<std::pair<uint32_t, size_t>> area_programs;
    for (const auto &cmd : nor_flash::commands())
        if (cmd.opcode == 0x02 && cmd.addr >= kArea)
            area_programs.push_back({cmd.addr, cmd.data_len});
    EXPECT_EQ(area_programs, (std::vector<std::pair<uint32_t, size_t>>{{kArea + 4, 8}, {kArea, 4}}));
    EXPECT_EQ(logged("old config len 0, item len 1").size(), 1u);

    uint16_t pos = 0;
    EXPECT_TRUE(cfg_find_item(area_ptr(), &item, &pos));
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(logged("item[148] found!").size(), 1u);
}

TEST_F(CfgStoreTest, FindReportsPositionsAndLogsTheWalk)
{
    install(area_bytes({A, B, C}));
    std::vector<uint8_t> data = C.data, mask = C.mask;
    T_CFG_ITEM item{{C.offset, 2}, data.data(), mask.data()};
    uint16_t pos = 0;
    host_log::clear();
    ASSERT_TRUE(cfg_find_item(area_ptr(), &item, &pos));
    EXPECT_EQ(pos, 6 + 15 + 5);
    EXPECT_EQ(logged("pos ").size(), 3u);
    EXPECT_TRUE(cfg_find_item(area_ptr(), &item, nullptr));
    install(area_bytes({A}, 0x12345678u));
    host_log::clear();
    EXPECT_FALSE(cfg_find_item(area_ptr(), &item, &pos));
    EXPECT_EQ(logged("wrong signature! Read 12345678 != Requried 8721D1A5").size(), 1u);
}

TEST_F(CfgStoreTest, ProtectionThatCannotBeLoweredLeavesTheAreaAsItWas)
{
    install(area_bytes({A}));
    nor_flash::set_status(4 << 2, 0);
    flash_rom::set_exist_level(FLASH_EXIST_BASIC_CMD); /* the driver cannot compute a level */
    std::vector<uint8_t> before = nor_flash::read(0, 0x3000);
    uint8_t data = 0x42, mask = 0xFF;
    T_CFG_ITEM item{{0x0148, 1}, &data, &mask};
    EXPECT_FALSE(cfg_add_item(area_ptr(), &item));
    EXPECT_EQ(nor_flash::read(0, 0x3000), before);
    EXPECT_EQ(nor_flash::bp_level(), 4);
}

TEST_F(CfgStoreTest, OutOfMemoryLeavesTheFlashUntouched)
{
    install(area_bytes({A}));
    uint8_t data = 0x42, mask = 0xFF;
    T_CFG_ITEM item{{0x0148, 1}, &data, &mask};
    for (uint64_t nth : {1u, 2u}) {
        host_rtos::heap_fail_nth(nth);
        host_log::clear();
        EXPECT_FALSE(cfg_add_item(area_ptr(), &item));
        EXPECT_EQ(logged("fail!").size(), 1u);
        EXPECT_EQ(nor_flash::erases(), 0u);
    }
    EXPECT_EQ(nor_flash::read(kArea, 21), area_bytes({A}));
}

TEST_F(CfgStoreTest, AreaOutsideItsSectorPlaceIsRefused)
{
    std::vector<uint8_t> area = area_bytes({A});
    nor_flash::load(0x2200, area);
    std::vector<uint8_t> before = nor_flash::read(0, 0x4000);
    uint8_t data = 0x42, mask = 0xFF;
    T_CFG_ITEM item{{0x0148, 1}, &data, &mask};
    EXPECT_FALSE(cfg_add_item(reinterpret_cast<T_CFG_HEADER *>(uintptr_t{FMC_MAIN + 0x2200}), &item));
    EXPECT_EQ(nor_flash::read(0, 0x4000), before);
}

/* ---- power cuts ---- */

enum class Boot
{
    Old,
    None,
    New,
    Mix
};

/* What the boot code takes from the flash: a signed area of config_len octets. */
Boot boot_view(const std::vector<uint8_t> &old_area, const std::vector<uint8_t> &new_area)
{
    std::vector<uint8_t> h = nor_flash::read(kArea, 6);
    uint32_t sig = h[0] | h[1] << 8 | h[2] << 16 | uint32_t(h[3]) << 24;
    if (sig != kSig)
        return Boot::None;
    uint32_t len = h[4] | h[5] << 8;
    if (len > 3066)
        return Boot::Mix;
    std::vector<uint8_t> area = nor_flash::read(kArea, std::min<uint32_t>(len + 6, 0xC00));
    if (area == old_area)
        return Boot::Old;
    if (area == new_area)
        return Boot::New;
    return Boot::Mix;
}

struct CutCase {
    const char *name;
    std::vector<Item> before;
    Op op;
    Item item;
    std::vector<Item> after;
};

class PowerCut : public ::testing::TestWithParam<CutCase>
{
};

TEST_P(PowerCut, BootReadsTheOldAreaNoAreaOrTheNewAreaNeverAMix)
{
    const CutCase &c = GetParam();
    nor_flash::Config cfg = nor_flash::xtx_config();
    cfg.size = 64 * 1024;
    const std::vector<uint8_t> old_area = area_bytes(c.before);
    const std::vector<uint8_t> new_area = area_bytes(c.after);
    std::vector<uint8_t> data = c.item.data, mask = c.item.mask;
    T_CFG_ITEM item{{c.item.offset, static_cast<uint8_t>(data.size())}, data.data(), mask.data()};
    auto run = [&](std::optional<uint64_t> cut) {
        socsup_power_on(cfg);
        install(old_area);
        nor_flash::set_status(3 << 2, 0);
        if (cut)
            nor_flash::cut_power_after(*cut);
        bool ok = c.op == Op::Add ? cfg_add_item(area_ptr(), &item) : cfg_del_item(area_ptr(), &item);
        uint64_t steps = nor_flash::steps_done();
        nor_flash::power_restore();
        EXPECT_EQ(host_rtos::heap_leak_report(), "");
        return std::make_pair(ok, steps);
    };
    auto [ok_all, total] = run(std::nullopt);
    ASSERT_TRUE(ok_all);
    ASSERT_EQ(boot_view(old_area, new_area), Boot::New);
    const std::vector<uint8_t> start = nor_flash::read(kSector, 0x400);

    int count[4] = {0, 0, 0, 0};
    Boot prev = Boot::Old;
    for (uint64_t k = 0; k <= total; ++k) {
        auto [ok, steps] = run(k);
        Boot b = boot_view(old_area, new_area);
        ++count[static_cast<int>(b)];
        ASSERT_NE(b, Boot::Mix) << "cut after " << k << " of " << total << " steps";
        /* Old, then nothing, then new: never back. */
        ASSERT_GE(static_cast<int>(b), static_cast<int>(prev)) << k;
        prev = b;
        EXPECT_EQ(ok, b == Boot::New) << k;
        if (b == Boot::New) {
            EXPECT_EQ(nor_flash::read(kSector, 0x400), start) << k;
        }
        /* A cut between lowering and restoring the protection leaves it lowered. */
        EXPECT_TRUE(nor_flash::bp_level() == 3 || nor_flash::bp_level() == 0) << k;
        (void)steps;
    }
    EXPECT_GT(count[static_cast<int>(Boot::Old)], 0);
    EXPECT_GT(count[static_cast<int>(Boot::None)], 1000); /* erase, sector start, body */
    /* Only once the signature is whole: the last step restores the protection. */
    EXPECT_EQ(count[static_cast<int>(Boot::New)], 2);
}

INSTANTIATE_TEST_SUITE_P(
    Rewrites, PowerCut,
    ::testing::Values(CutCase{"add", {A, B}, Op::Add, C, {A, B, C}},
                      CutCase{"replace", {A, B}, Op::Add, A2, {A2, B}},
                      CutCase{"remove", {A, B, C}, Op::Del, B, {A, C}}),
    [](const ::testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

/* Why the signature goes last: programming the new area in one pass, signature first,
 * leaves signed areas with missing items when the power goes in the middle. */
TEST(PowerCutOrder, SignatureFirstWouldLeaveSignedMixes)
{
    nor_flash::Config cfg = nor_flash::xtx_config();
    cfg.size = 64 * 1024;
    const std::vector<uint8_t> old_area = area_bytes({A, B});
    std::vector<uint8_t> new_area = area_bytes({A, B, C});
    int mixes = 0;
    for (uint64_t k = 16; k < 16 + new_area.size(); ++k) {
        socsup_power_on(cfg);
        install(old_area);
        nor_flash::cut_power_after(k); /* the erase takes 16 steps */
        flash_erase_locked(FLASH_ERASE_SECTOR, FMC_MAIN + kSector);
        flash_write_locked(FMC_MAIN + kArea, static_cast<uint32_t>(new_area.size()), new_area.data());
        nor_flash::power_restore();
        mixes += boot_view(old_area, new_area) == Boot::Mix;
    }
    /* Every cut once the signature is whole and before the last octet. */
    EXPECT_EQ(mixes, static_cast<int>(new_area.size()) - 4);
}

/* ---- device address and crystal in the configuration area ---- */

TEST_F(CfgStoreTest, MacAndCrystalThroughTheConfigurationArea)
{
    install(area_bytes({}));
    uint8_t bdaddr[6] = {0};
    EXPECT_EQ(read_config_bdaddr(bdaddr), READ_NOT_FIND_BDADDR);

    uint8_t mac[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_TRUE(UpdateMAC(mac));
    ASSERT_TRUE(WriteXtalToConfig(0x37));
    ASSERT_TRUE(WriteXtalToConfig(0x38)); /* replaces */
    uint8_t mac2[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    ASSERT_TRUE(UpdateMAC(mac2)); /* replaces */
    Item mac_item{MAC_ADDR_OFFSET, std::vector<uint8_t>(mac2, mac2 + 6), std::vector<uint8_t>(6, 0xFF)};
    Item xtal_item{AUTO_K_RF_OFFSET, {0x38}, {0xFF}};
    EXPECT_EQ(nor_flash::read(kArea, 6 + 15 + 5), area_bytes({mac_item, xtal_item}));
    EXPECT_EQ(read_config_bdaddr(bdaddr), READ_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(bdaddr, bdaddr + 6), mac_item.data);
    EXPECT_EQ(logged("Ready to update MAC!").size(), 2u);
    EXPECT_EQ(logged("Ready to write xtal to config!").size(), 2u);

    install(area_bytes({}, 0));
    EXPECT_EQ(read_config_bdaddr(bdaddr), READ_NOT_FIND_CONFIG);
    EXPECT_FALSE(UpdateMAC(mac));
}

}  // namespace
