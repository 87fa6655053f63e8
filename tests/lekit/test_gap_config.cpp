/*
 * gap_config: every setter changes exactly its field of the two configuration records,
 * with the clamps of the link-number and pool-size setters; bit fields keep their
 * neighbours; the unaligned extended-advertising word is written octet by octet.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bluetooth/gap/upperstack_config.h"
#include "gap_config.h"
#include "sim_bus.h"
#include "test_support.h"

namespace {

constexpr size_t UPPER_LEN = sizeof(T_OTP_UPPERSTACK);
constexpr size_t CTRL_LEN = OTP_STRUCT_EXT_ADV_CONFIG_OFFSET + 4 + 16; /* past the last field */

struct Records {
    std::vector<uint8_t> upper = std::vector<uint8_t>(UPPER_LEN);
    std::vector<uint8_t> ctrl = std::vector<uint8_t>(CTRL_LEN);
};

Records read_records()
{
    Records r;
    sim_bus::peek(OTP_UPPER_BASE, r.upper.data(), UPPER_LEN);
    sim_bus::peek(OTP_STRUCT_BASE, r.ctrl.data(), CTRL_LEN);
    return r;
}

/* Both records, and a margin around them, filled with one background pattern. */
Records fill_records(uint8_t background)
{
    std::vector<uint8_t> margin(UPPER_LEN + 32, background);
    sim_bus::poke(OTP_UPPER_BASE - 16, margin.data(), margin.size());
    std::vector<uint8_t> ctrl(CTRL_LEN + 32, background);
    sim_bus::poke(OTP_STRUCT_BASE - 16, ctrl.data(), ctrl.size());
    return read_records();
}

void put8(std::vector<uint8_t> &rec, size_t off, uint8_t v)
{
    rec.at(off) = v;
}
void put16(std::vector<uint8_t> &rec, size_t off, uint16_t v)
{
    rec.at(off) = static_cast<uint8_t>(v);
    rec.at(off + 1) = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &rec, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        rec.at(off + i) = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(const std::vector<uint8_t> &rec, size_t off)
{
    return static_cast<uint16_t>(rec.at(off) | rec.at(off + 1) << 8);
}
uint32_t get32(const std::vector<uint8_t> &rec, size_t off)
{
    return static_cast<uint32_t>(rec.at(off)) | static_cast<uint32_t>(rec.at(off + 1)) << 8 |
           static_cast<uint32_t>(rec.at(off + 2)) << 16 |
           static_cast<uint32_t>(rec.at(off + 3)) << 24;
}

struct SetterCase {
    std::string name;
    std::function<void()> call;
    /* Turns the records as they were before the call into the records expected after. */
    std::function<void(Records &)> expect;
};

std::vector<SetterCase> setter_cases()
{
    std::vector<SetterCase> c;
    c.push_back({"le_link_number_clamped", [] { gap_config_le_link_number(6, 5, 5); },
                 [](Records &r) {
                     put8(r.upper, 64, 4);
                     put8(r.ctrl, 48, 4);
                     put8(r.ctrl, 49, 3);
                 }});
    c.push_back({"le_link_number_at_limits", [] { gap_config_le_link_number(4, 4, 3); },
                 [](Records &r) {
                     put8(r.upper, 64, 4);
                     put8(r.ctrl, 48, 4);
                     put8(r.ctrl, 49, 3);
                 }});
    c.push_back({"le_link_number_below_limits", [] { gap_config_le_link_number(2, 1, 0); },
                 [](Records &r) {
                     put8(r.upper, 64, 2);
                     put8(r.ctrl, 48, 1);
                     put8(r.ctrl, 49, 0);
                 }});
    c.push_back({"le_link_number_max_octets", [] { gap_config_le_link_number(255, 255, 255); },
                 [](Records &r) {
                     put8(r.upper, 64, 4);
                     put8(r.ctrl, 48, 4);
                     put8(r.ctrl, 49, 3);
                 }});
    c.push_back({"bt_bd_addr",
                 [] {
                     uint8_t addr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
                     gap_config_bt_bd_addr(addr);
                 },
                 [](Records &r) {
                     const uint8_t addr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
                     std::memcpy(&r.ctrl[51], addr, 6);
                 }});
    c.push_back({"ae_parameter", [] { gap_config_ae_parameter(); },
                 [](Records &r) { put32(r.ctrl, 210, 0x010420C6); }});
    c.push_back({"cccd_not_check_set", [] { gap_config_cccd_not_check(CONFIG_GATT_CCCD_NOT_CHECK); },
                 [](Records &r) { put32(r.upper, 88, get32(r.upper, 88) | 0x40000000u); }});
    c.push_back({"cccd_not_check_clear", [] { gap_config_cccd_not_check(CONFIG_GATT_CCCD_CHECK); },
                 [](Records &r) { put32(r.upper, 88, get32(r.upper, 88) & ~0x40000000u); }});
    for (unsigned enc = 0; enc <= 7; ++enc) {
        c.push_back({"le_min_rem_sca_encoding_" + std::to_string(enc),
                     [enc] {
                         gap_config_le_min_rem_sca(CONFIG_LE_MIN_REM_SCA,
                                                   static_cast<T_GAP_SCA_FIELD_ENCODING>(enc));
                     },
                     [enc](Records &r) {
                         const uint16_t w = get16(r.upper, 32);
                         put16(r.upper, 32, static_cast<uint16_t>((w & ~0x00F0u) | 0x0080u | enc << 4));
                     }});
    }
    c.push_back({"le_min_rem_sca_flag_clear",
                 [] {
                     gap_config_le_min_rem_sca(static_cast<T_GAP_CONFIG_LE_MIN_REM_SCA_INIT>(0),
                                               GAP_SCA_251_TO_500_PPM);
                 },
                 [](Records &r) { put16(r.upper, 32, get16(r.upper, 32) & ~0x00F0u); }});
    const struct {
        uint8_t kib;
        uint32_t octets;
    } pools[] = {{0, 0}, {1, 1024}, {3, 3072}, {10, 10240}, {11, 10240}, {255, 10240}};
    for (auto p : pools) {
        c.push_back({"bte_pool_size_" + std::to_string(p.kib),
                     [p] { gap_config_bte_pool_size(p.kib); },
                     [p](Records &r) { put32(r.upper, 44, p.octets); }});
    }
    c.push_back({"bt_report_buf_num", [] { gap_config_bt_report_buf_num(0x17); },
                 [](Records &r) { put8(r.upper, 53, 0x17); }});
    c.push_back({"ccc_bits_count", [] { gap_config_ccc_bits_count(0x21, 0x42); },
                 [](Records &r) {
                     put8(r.upper, 84, 0x21);
                     put8(r.upper, 105, 0x42);
                 }});
    c.push_back({"max_attribute_table_count", [] { gap_config_max_attribute_table_count(0x33); },
                 [](Records &r) { put8(r.upper, 85, 0x33); }});
    c.push_back({"max_mtu_size", [] { gap_config_max_mtu_size(0x1234); },
                 [](Records &r) { put16(r.upper, 86, 0x1234); }});
    c.push_back({"le_key_storage_flag", [] { gap_config_le_key_storage_flag(0xBEEF); },
                 [](Records &r) { put16(r.upper, 106, 0xBEEF); }});
    c.push_back({"max_le_paired_device", [] { gap_config_max_le_paired_device(9); },
                 [](Records &r) { put8(r.upper, 115, 9); }});
    c.push_back({"bqb_enable", [] { gap_config_bqb_en(CONFIG_BQB_ENABLE); },
                 [](Records &r) { put16(r.upper, 32, get16(r.upper, 32) | 0x4000u); }});
    c.push_back({"bqb_disable", [] { gap_config_bqb_en(CONFIG_BQB_DISABLE); },
                 [](Records &r) { put16(r.upper, 32, get16(r.upper, 32) & ~0x4000u); }});
    c.push_back({"l2c_param", [] { gap_config_l2c_param(5, 6, 7); },
                 [](Records &r) {
                     put8(r.upper, 65, 5);
                     put8(r.upper, 82, 6);
                     put8(r.upper, 114, 7);
                 }});
    return c;
}

class GapConfigSetter : public lekit_test::Fixture,
                        public ::testing::WithParamInterface<SetterCase> {};

TEST_P(GapConfigSetter, WritesExactlyItsFields)
{
    const SetterCase &tc = GetParam();
    for (uint8_t background : {0x00, 0xFF, 0x5A, 0xA5}) {
        Records expected = fill_records(background);
        tc.expect(expected);
        tc.call();
        const Records actual = read_records();
        for (size_t i = 0; i < UPPER_LEN; ++i)
            ASSERT_EQ(actual.upper[i], expected.upper[i])
                << "host stack record octet +" << i << ", background 0x" << std::hex
                << int(background);
        for (size_t i = 0; i < CTRL_LEN; ++i)
            ASSERT_EQ(actual.ctrl[i], expected.ctrl[i])
                << "controller record octet +" << i << ", background 0x" << std::hex
                << int(background);
        /* Nothing written just outside the records. */
        uint8_t edge[2];
        sim_bus::peek(OTP_UPPER_BASE - 1, &edge[0], 1);
        sim_bus::peek(OTP_UPPER_BASE + UPPER_LEN, &edge[1], 1);
        EXPECT_EQ(edge[0], background);
        EXPECT_EQ(edge[1], background);
    }
}

INSTANTIATE_TEST_SUITE_P(AllSetters, GapConfigSetter, ::testing::ValuesIn(setter_cases()),
                         [](const ::testing::TestParamInfo<SetterCase> &info) {
                             return info.param.name;
                         });

using GapConfig = lekit_test::Fixture;

TEST_F(GapConfig, SetterAddressesAreTheFixedRecordAddresses)
{
    sim_bus::record(true);
    gap_config_max_le_paired_device(1);
    gap_config_le_link_number(1, 1, 1);
    const auto &acc = sim_bus::accesses();
    ASSERT_EQ(acc.size(), 4u);
    EXPECT_EQ(acc[0].addr, 0x002002BCu + 115);
    EXPECT_EQ(acc[1].addr, 0x002002BCu + 64);
    EXPECT_EQ(acc[2].addr, 0x00200164u + 48);
    EXPECT_EQ(acc[3].addr, 0x00200164u + 49);
}

TEST_F(GapConfig, UnalignedAeWordIsWrittenOctetByOctet)
{
    sim_bus::record(true);
    gap_config_ae_parameter();
    const auto &acc = sim_bus::accesses();
    ASSERT_EQ(acc.size(), 4u);
    for (size_t i = 0; i < acc.size(); ++i) {
        EXPECT_TRUE(acc[i].write);
        EXPECT_EQ(acc[i].width, 1u);
        EXPECT_EQ(acc[i].addr, OTP_STRUCT_BASE + 210 + i);
    }
}

TEST_F(GapConfig, NullAddressWritesNothing)
{
    sim_bus::record(true);
    gap_config_bt_bd_addr(nullptr);
    EXPECT_TRUE(sim_bus::accesses().empty());
}

TEST_F(GapConfig, PrintLogsTheConfiguredValues)
{
    fill_records(0);
    gap_config_cccd_not_check(CONFIG_GATT_CCCD_NOT_CHECK);
    gap_config_le_min_rem_sca(CONFIG_LE_MIN_REM_SCA, GAP_SCA_31_TO_50_PPM);
    gap_config_bt_report_buf_num(4);
    gap_config_ccc_bits_count(16, 32);
    gap_config_max_attribute_table_count(12);
    gap_config_max_mtu_size(247);
    gap_config_le_key_storage_flag(0x1F);
    gap_config_max_le_paired_device(8);
    gap_config_bte_pool_size(6);
    uint8_t addr[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xC6};
    gap_config_bt_bd_addr(addr);
    lekit_test::logs_clear();

    gap_config_print_config_param();

    const auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].info, 0x21103502u);
    EXPECT_EQ(logs[0].fmt,
              "gap_config_print_config_param: gatt_cccd_not_check %d, le_min_rem_sca_flag %d, "
              "le_min_rem_sca_encoding %d, bt_report_buf_num %d, gatt_server_ccc_bits_count %d, "
              "gatt_storage_ccc_bits_count %d, gatt_max_attribute_table_count %d, "
              "att_max_mtu_size %d");
    EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{1, 1, 5, 4, 16, 32, 12, 247}));
    EXPECT_EQ(logs[1].info, 0x21103502u);
    EXPECT_EQ(logs[1].fmt,
              "gap_config_print_config_param: le_key_storage_flag 0x%x, max_le_paired_device %d, "
              "bte_pool_size %d");
    EXPECT_EQ(logs[1].args, (std::vector<uint32_t>{0x1F, 8, 6144}));
    /* The address text exists only on the device: formatted there, sent direct. */
    EXPECT_TRUE(logs[2].direct);
    EXPECT_EQ(logs[2].info, 0x21003502u);
    EXPECT_EQ(logs[2].text, "gap_config_print_config_param:bt_bd_addr C6:05:04:03:02:01");
}

}  // namespace
