/*
 * Vendor commands: every function's opcode and parameter block octet for octet, its
 * refusals (nothing sent), a stack refusal reported as GAP_CAUSE_SEND_REQ_FAILED; the
 * priority command's mask, levels and link list; every response mapped to its
 * callback and data; vendor events to the common callback.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "gap_vendor_cmd.h"
#include "host_bt.h"
#include "lekit_handlers.h"
#include "sim_bus.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* ---- Application callbacks ---- */

struct CbRecord {
    bool common;
    uint8_t type;
    uint16_t cause;        /* bare-cause results */
    uint8_t adv_data_type; /* GAP_MSG_LE_VENDOR_ADV_3_DATA_SET */
    const void *ptr;       /* pointer results */
};
std::vector<CbRecord> cbs;

T_APP_RESULT app_cb(uint8_t type, void *p)
{
    const T_LE_CB_DATA *d = static_cast<T_LE_CB_DATA *>(p);
    CbRecord r{false, type, 0, 0xFF, nullptr};
    if (type == GAP_MSG_LE_VENDOR_ADV_3_DATA_SET) {
        r.cause = d->p_le_vendor_adv_3_data_set_rsp->cause;
        r.adv_data_type = d->p_le_vendor_adv_3_data_set_rsp->type;
    } else {
        r.cause = d->le_cause;
    }
    cbs.push_back(r);
    return APP_RESULT_SUCCESS;
}

void common_cb(uint8_t type, void *p)
{
    const T_GAP_CB_DATA *d = static_cast<T_GAP_CB_DATA *>(p);
    cbs.push_back(CbRecord{true, type, 0, 0xFF,
                           type == GAP_MSG_VENDOR_CMD_RSP
                               ? static_cast<const void *>(d->p_gap_vendor_cmd_rsp)
                               : static_cast<const void *>(d->p_gap_vendor_evt_info)});
}

class VendorCmd : public lekit_test::Fixture {
protected:
    void SetUp() override
    {
        lekit_test::Fixture::SetUp();
        cbs.clear();
        le_register_app_cb(app_cb);
        gap_register_app_cb(common_cb);
        link_a = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
        link_b = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_MASTER);
        link_connecting = host_bt::link_create(GAP_CONN_STATE_CONNECTING, GAP_LINK_ROLE_MASTER);
        gap_link_table[link_a].link_id = 0x0123;
        gap_link_table[link_b].link_id = 0x0ABC;
    }

    /* The one command the controller received since the last check. */
    ::testing::AssertionResult sent(uint16_t opcode, const Bytes &params)
    {
        const auto reqs = host_bt::requests();
        host_bt::clear_requests();
        if (reqs.size() != 1)
            return ::testing::AssertionFailure() << reqs.size() << " commands sent";
        if (reqs[0].rsp_type != BTIF_MSG_VENDOR_CMD_RSP || reqs[0].opcode != opcode)
            return ::testing::AssertionFailure() << "opcode 0x" << std::hex << reqs[0].opcode;
        if (reqs[0].params != params) {
            auto f = ::testing::AssertionFailure() << "params";
            for (uint8_t b : reqs[0].params)
                f << ' ' << std::hex << int(b);
            return f;
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult nothing_sent()
    {
        const size_t n = host_bt::requests().size();
        host_bt::clear_requests();
        if (n != 0)
            return ::testing::AssertionFailure() << n << " commands sent";
        return ::testing::AssertionSuccess();
    }

    uint8_t link_a = 0, link_b = 0, link_connecting = 0;
};

/* ---- Parameter blocks ---- */

struct CmdCase {
    std::string name;
    std::function<T_GAP_CAUSE()> call;
    uint16_t opcode;
    Bytes params;
};

Bytes data_31()
{
    Bytes d(31);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(0xA0 + i);
    return d;
}

Bytes concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<CmdCase> command_cases(uint8_t link_a)
{
    static Bytes d31 = data_31();
    static uint8_t small[3] = {0x02, 0x01, 0x06};
    std::vector<CmdCase> c = {
        {"lps_bootup_3",
         [] { return gap_set_lps_bootup_active_time(3) ? GAP_CAUSE_SUCCESS : GAP_CAUSE_ERROR_UNKNOWN; },
         0xFC6E, {0x05, 0x03, 0x00}},
        {"lps_bootup_2048",
         [] { return gap_set_lps_bootup_active_time(2048) ? GAP_CAUSE_SUCCESS : GAP_CAUSE_ERROR_UNKNOWN; },
         0xFC6E, {0x05, 0x00, 0x08}},
        {"adv_3_data_enable", [] { return le_vendor_adv_3_data_enable(true); }, 0xFD80, {0x04, 0x01}},
        {"adv_3_data_disable", [] { return le_vendor_adv_3_data_enable(false); }, 0xFD80, {0x04, 0x00}},
        {"adv_38_data", [] { return le_vendor_adv_3_data_set(GAP_ADV_VENDOR_ADV_38_DATA, 3, small); },
         0xFD80, {0x05, 0x03, 0x02, 0x01, 0x06}},
        {"adv_39_data", [] { return le_vendor_adv_3_data_set(GAP_ADV_VENDOR_ADV_39_DATA, 3, small); },
         0xFD80, {0x06, 0x03, 0x02, 0x01, 0x06}},
        {"scanrsp_38_data",
         [] { return le_vendor_adv_3_data_set(GAP_ADV_VENDOR_SCANRSP_38_DATA, 3, small); },
         0xFD80, {0x07, 0x03, 0x02, 0x01, 0x06}},
        {"scanrsp_39_data_31",
         [] { return le_vendor_adv_3_data_set(GAP_ADV_VENDOR_SCANRSP_39_DATA, 31, d31.data()); },
         0xFD80, concat({0x08, 0x1F}, d31)},
        {"adv_data_empty", [] { return le_vendor_adv_3_data_set(GAP_ADV_VENDOR_ADV_38_DATA, 0, nullptr); },
         0xFD80, {0x05, 0x00}},
        {"drop_acl_data",
         [link_a] { return le_vendor_drop_acl_data(link_a, 0xF00F, 0x1234, 0x07); },
         0xFD80, {0x0D, 0x23, 0x01, 0x0F, 0xF0, 0x34, 0x12, 0x07}},
        {"fw_policy", [] { return le_vendor_modify_bt_le_fw_policy(0xE0000000, 0); },
         0xFD80, {0x10, 0x00, 0x00, 0x00, 0xE0, 0x00, 0x00, 0x00, 0x00}},
        {"fw_policy_mixed", [] { return le_vendor_modify_bt_le_fw_policy(0x01020304, 0xA1B2C3D4); },
         0xFD80, {0x10, 0x04, 0x03, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1}},
        {"coding_s8", [] { return le_ae_coding_scheme(GAP_AE_CODING_SCHEME_S8); }, 0xFD80, {0x12, 0x02}},
        {"coding_s2", [] { return le_ae_coding_scheme(GAP_AE_CODING_SCHEME_S2); }, 0xFD80, {0x12, 0x03}},
        {"ae_scheme", [] { return le_vendor_ae_scheme(); }, 0xFD82, {0x05, 0x10, 0x01}},
        {"measure_clk_on", [] { return le_vendor_measure_master_clk_freq_mode(true); },
         0xFD82, {0x05, 0x1E, 0x01}},
        {"measure_clk_off", [] { return le_vendor_measure_master_clk_freq_mode(false); },
         0xFD82, {0x05, 0x1E, 0x00}},
        {"passthrough",
         [] {
             static uint8_t p[4] = {9, 8, 7, 6};
             return gap_vendor_cmd_req(0xFC01, 4, p);
         },
         0xFC01, {9, 8, 7, 6}},
        {"priority_reset",
         [] {
             T_GAP_VENDOR_PRIORITY_PARAM p = {};
             p.set_priority_mode = GAP_VENDOR_RESET_PRIORITY;
             p.link_priority_mode = GAP_VENDOR_SET_ALL_LINK_PRIORITY;
             p.link_priority_level = 11; /* ignored by the reset form */
             return le_vendor_set_priority(&p);
         },
         0xFD80, {0x13, 0x01, 0x00}},
    };
    return c;
}

TEST_F(VendorCmd, ParameterBlocks)
{
    for (const CmdCase &c : command_cases(link_a)) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), GAP_CAUSE_SUCCESS);
        EXPECT_TRUE(sent(c.opcode, c.params));
    }
}

TEST_F(VendorCmd, StackRefusalIsSendReqFailed)
{
    for (const CmdCase &c : command_cases(link_a)) {
        SCOPED_TRACE(c.name);
        host_bt::refuse_next(BTIF_MSG_VENDOR_CMD_RSP);
        const T_GAP_CAUSE cause = c.call();
        if (c.opcode == 0xFC6E)
            EXPECT_EQ(cause, GAP_CAUSE_ERROR_UNKNOWN); /* the bool form gives false */
        else
            EXPECT_EQ(cause, GAP_CAUSE_SEND_REQ_FAILED);
        EXPECT_TRUE(nothing_sent());
    }
}

TEST_F(VendorCmd, Refusals)
{
    uint8_t data[32] = {};
    EXPECT_FALSE(gap_set_lps_bootup_active_time(2));
    EXPECT_FALSE(gap_set_lps_bootup_active_time(2049));
    EXPECT_FALSE(gap_set_lps_bootup_active_time(0));
    EXPECT_FALSE(gap_set_lps_bootup_active_time(0xFFFF));
    EXPECT_TRUE(nothing_sent());

    EXPECT_EQ(le_vendor_adv_3_data_set(GAP_ADV_VENDOR_ADV_38_DATA, 32, data), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_vendor_adv_3_data_set(GAP_ADV_VENDOR_ADV_39_DATA, 1, nullptr), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_vendor_adv_3_data_set(static_cast<T_GAP_ADV_VENDOR_DATA_TYPE>(4), 1, data),
              GAP_CAUSE_INVALID_PARAM);
    EXPECT_TRUE(nothing_sent());

    const uint8_t unused = 3;
    ASSERT_FALSE(gap_link_table[unused].is_used);
    for (uint8_t conn_id : {link_connecting, unused, uint8_t(GAP_MAX_LINKS), uint8_t(0xFF)})
        EXPECT_EQ(le_vendor_drop_acl_data(conn_id, 1, 2, 3), GAP_CAUSE_NON_CONN) << int(conn_id);
    EXPECT_TRUE(nothing_sent());

    EXPECT_EQ(le_vendor_set_priority(nullptr), GAP_CAUSE_INVALID_PARAM);
    EXPECT_TRUE(nothing_sent());
}

TEST_F(VendorCmd, PriorityLevelCheck)
{
    for (int level = 0; level <= 10; ++level)
        EXPECT_TRUE(le_vendor_check_priority_level(static_cast<T_GAP_VENDOR_PRIORITY_LEVEL>(level)));
    EXPECT_FALSE(le_vendor_check_priority_level(GAP_VENDOR_RESERVED_PRIORITY));
    EXPECT_FALSE(le_vendor_check_priority_level(static_cast<T_GAP_VENDOR_PRIORITY_LEVEL>(255)));
}

/* ---- Priority command ---- */

T_GAP_VENDOR_PRIORITY_PARAM priority(uint8_t mode, uint8_t link_mode)
{
    T_GAP_VENDOR_PRIORITY_PARAM p = {};
    p.set_priority_mode = mode;
    p.link_priority_mode = link_mode;
    return p;
}

TEST_F(VendorCmd, PriorityAllEntries)
{
    T_GAP_VENDOR_PRIORITY_PARAM p = priority(GAP_VENDOR_SET_PRIORITY, GAP_VENDOR_SET_ALL_LINK_PRIORITY);
    p.link_priority_level = 5;
    p.adv_priority = {true, 3};
    p.initiate_priority = {true, 7};
    p.scan_priority = {true, 10};
    EXPECT_EQ(le_vendor_set_priority(&p), GAP_CAUSE_SUCCESS);
    EXPECT_TRUE(sent(0xFD80, {0x13, 0x01, 0x1D, 0x05, 0x03, 0x07, 0x0A}));
}

TEST_F(VendorCmd, PriorityEachEntryAlone)
{
    const struct {
        const char *name;
        std::function<void(T_GAP_VENDOR_PRIORITY_PARAM &)> set;
        Bytes expected;
    } cases[] = {
        {"none", [](T_GAP_VENDOR_PRIORITY_PARAM &) {}, {0x13, 0x00, 0x00, 0, 0, 0, 0}},
        {"all_links",
         [](T_GAP_VENDOR_PRIORITY_PARAM &p) {
             p.link_priority_mode = GAP_VENDOR_SET_ALL_LINK_PRIORITY;
             p.link_priority_level = 0;
         },
         {0x13, 0x00, 0x01, 0, 0, 0, 0}},
        {"adv", [](T_GAP_VENDOR_PRIORITY_PARAM &p) { p.adv_priority = {true, 9}; },
         {0x13, 0x00, 0x04, 0, 9, 0, 0}},
        {"initiate", [](T_GAP_VENDOR_PRIORITY_PARAM &p) { p.initiate_priority = {true, 8}; },
         {0x13, 0x00, 0x08, 0, 0, 8, 0}},
        {"scan", [](T_GAP_VENDOR_PRIORITY_PARAM &p) { p.scan_priority = {true, 1}; },
         {0x13, 0x00, 0x10, 0, 0, 0, 1}},
        {"unflagged_levels_ignored",
         [](T_GAP_VENDOR_PRIORITY_PARAM &p) {
             p.adv_priority = {false, 11};
             p.scan_priority = {false, 11};
             p.initiate_priority = {false, 11};
             p.link_priority_level = 11; /* link mode not set */
         },
         {0x13, 0x00, 0x00, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        T_GAP_VENDOR_PRIORITY_PARAM p =
            priority(GAP_VENDOR_UPDATE_PRIORITY, GAP_VENDOR_NOT_SET_LINK_PRIORITY);
        c.set(p);
        EXPECT_EQ(le_vendor_set_priority(&p), GAP_CAUSE_SUCCESS);
        EXPECT_TRUE(sent(0xFD80, c.expected));
    }
}

TEST_F(VendorCmd, PrioritySpecificLinks)
{
    T_GAP_VENDOR_CONN_PRIORITY list[] = {{link_a, 4}, {link_b, 10}};
    T_GAP_VENDOR_PRIORITY_PARAM p =
        priority(GAP_VENDOR_UPDATE_PRIORITY, GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY);
    p.scan_priority = {true, 2};
    p.num_conn_ids = 2;
    p.p_conn_id_list = list;
    EXPECT_EQ(le_vendor_set_priority(&p), GAP_CAUSE_SUCCESS);
    EXPECT_TRUE(sent(0xFD80, {0x13, 0x00, 0x12, 0x00, 0x00, 0x00, 0x02, 0x02,
                              0x23, 0x01, 0x04, 0xBC, 0x0A, 0x0A}));
}

TEST_F(VendorCmd, PriorityElevenLinksAcceptedTwelveRefused)
{
    T_GAP_VENDOR_CONN_PRIORITY list[12];
    for (int i = 0; i < 12; ++i)
        list[i] = {i % 2 ? link_b : link_a, static_cast<uint8_t>(i % 11)};
    T_GAP_VENDOR_PRIORITY_PARAM p =
        priority(GAP_VENDOR_SET_PRIORITY, GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY);
    p.p_conn_id_list = list;

    p.num_conn_ids = 11;
    EXPECT_EQ(le_vendor_set_priority(&p), GAP_CAUSE_SUCCESS);
    Bytes expected = {0x13, 0x01, 0x02, 0, 0, 0, 0, 11};
    for (int i = 0; i < 11; ++i) {
        const uint16_t handle = gap_link_table[list[i].conn_id].link_id;
        expected.push_back(static_cast<uint8_t>(handle));
        expected.push_back(static_cast<uint8_t>(handle >> 8));
        expected.push_back(list[i].conn_priority_level);
    }
    ASSERT_EQ(expected.size(), 41u);
    EXPECT_TRUE(sent(0xFD80, expected));

    p.num_conn_ids = 12;
    EXPECT_EQ(le_vendor_set_priority(&p), GAP_CAUSE_INVALID_PARAM);
    p.num_conn_ids = 0;
    EXPECT_EQ(le_vendor_set_priority(&p), GAP_CAUSE_INVALID_PARAM);
    p.num_conn_ids = 1;
    p.p_conn_id_list = nullptr;
    EXPECT_EQ(le_vendor_set_priority(&p), GAP_CAUSE_INVALID_PARAM);
    EXPECT_TRUE(nothing_sent());
}

TEST_F(VendorCmd, PriorityRefusals)
{
    T_GAP_VENDOR_CONN_PRIORITY good = {link_a, 1};
    T_GAP_VENDOR_CONN_PRIORITY bad_level[] = {{link_a, 1}, {link_b, 11}};
    T_GAP_VENDOR_CONN_PRIORITY connecting[] = {{link_a, 1}, {link_connecting, 1}};
    T_GAP_VENDOR_CONN_PRIORITY not_connected_first[] = {{link_connecting, 11}};
    T_GAP_VENDOR_CONN_PRIORITY unused_link[] = {{3, 1}};
    T_GAP_VENDOR_CONN_PRIORITY out_of_range[] = {{GAP_MAX_LINKS, 1}};
    const struct {
        const char *name;
        std::function<void(T_GAP_VENDOR_PRIORITY_PARAM &)> set;
        T_GAP_CAUSE cause;
    } cases[] = {
        {"mode_3", [](T_GAP_VENDOR_PRIORITY_PARAM &p) { p.set_priority_mode = 3; }, GAP_CAUSE_INVALID_PARAM},
        {"all_links_level_11",
         [](T_GAP_VENDOR_PRIORITY_PARAM &p) {
             p.link_priority_mode = GAP_VENDOR_SET_ALL_LINK_PRIORITY;
             p.link_priority_level = 11;
         },
         GAP_CAUSE_INVALID_PARAM},
        {"adv_level_11", [](T_GAP_VENDOR_PRIORITY_PARAM &p) { p.adv_priority = {true, 11}; },
         GAP_CAUSE_INVALID_PARAM},
        {"initiate_level_11", [](T_GAP_VENDOR_PRIORITY_PARAM &p) { p.initiate_priority = {true, 11}; },
         GAP_CAUSE_INVALID_PARAM},
        {"scan_level_11", [](T_GAP_VENDOR_PRIORITY_PARAM &p) { p.scan_priority = {true, 11}; },
         GAP_CAUSE_INVALID_PARAM},
        {"link_level_11",
         [&](T_GAP_VENDOR_PRIORITY_PARAM &p) {
             p.link_priority_mode = GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY;
             p.num_conn_ids = 2;
             p.p_conn_id_list = bad_level;
         },
         GAP_CAUSE_INVALID_PARAM},
        {"link_connecting",
         [&](T_GAP_VENDOR_PRIORITY_PARAM &p) {
             p.link_priority_mode = GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY;
             p.num_conn_ids = 2;
             p.p_conn_id_list = connecting;
         },
         GAP_CAUSE_INVALID_STATE},
        {"connection_checked_before_level",
         [&](T_GAP_VENDOR_PRIORITY_PARAM &p) {
             p.link_priority_mode = GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY;
             p.num_conn_ids = 1;
             p.p_conn_id_list = not_connected_first;
         },
         GAP_CAUSE_INVALID_STATE},
        {"unused_link",
         [&](T_GAP_VENDOR_PRIORITY_PARAM &p) {
             p.link_priority_mode = GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY;
             p.num_conn_ids = 1;
             p.p_conn_id_list = unused_link;
         },
         GAP_CAUSE_INVALID_STATE},
        {"conn_id_out_of_range",
         [&](T_GAP_VENDOR_PRIORITY_PARAM &p) {
             p.link_priority_mode = GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY;
             p.num_conn_ids = 1;
             p.p_conn_id_list = out_of_range;
         },
         GAP_CAUSE_INVALID_STATE},
        {"good_list_bad_scan_level",
         [&](T_GAP_VENDOR_PRIORITY_PARAM &p) {
             p.link_priority_mode = GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY;
             p.num_conn_ids = 1;
             p.p_conn_id_list = &good;
             p.scan_priority = {true, 11};
         },
         GAP_CAUSE_INVALID_PARAM},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        T_GAP_VENDOR_PRIORITY_PARAM p =
            priority(GAP_VENDOR_SET_PRIORITY, GAP_VENDOR_NOT_SET_LINK_PRIORITY);
        c.set(p);
        EXPECT_EQ(le_vendor_set_priority(&p), c.cause);
        EXPECT_TRUE(nothing_sent());
    }
}

/* ---- Responses and events ---- */

/* A vendor command response record with its return parameters. */
struct Rsp {
    alignas(T_BTIF_VENDOR_CMD_RSP) uint8_t storage[sizeof(T_BTIF_VENDOR_CMD_RSP) + 8] = {};
    T_BTIF_VENDOR_CMD_RSP *get() { return reinterpret_cast<T_BTIF_VENDOR_CMD_RSP *>(storage); }
    /* stale: octets left in the buffer after the parameters, which a handler must not
     * read as parameters. */
    Rsp(uint16_t command, uint16_t cause, const Bytes &params, const Bytes &stale = {})
    {
        get()->command = command;
        get()->cause = cause;
        get()->is_cmpl_evt = true;
        get()->param_len = static_cast<uint8_t>(params.size());
        std::copy(params.begin(), params.end(), get()->param);
        std::copy(stale.begin(), stale.end(), get()->param + params.size());
    }
};

TEST_F(VendorCmd, ResponsesToApplicationCallback)
{
    const struct {
        uint16_t command;
        Bytes params;
        int type; /* -1: no callback */
        int adv_data_type;
        Bytes stale;
    } cases[] = {
        {0xFD80, {0x04}, 0xA0, -1, {}},
        {0xFD80, {0x05}, 0xA1, 0, {}},
        {0xFD80, {0x06}, 0xA1, 1, {}},
        {0xFD80, {0x07}, 0xA1, 2, {}},
        {0xFD80, {0x08, 0x55}, 0xA1, 3, {}},
        {0xFD80, {0x0D}, 0xA4, -1, {}},
        {0xFD80, {0x12}, 0xA7, -1, {}},
        {0xFD80, {0x13}, 0xA8, -1, {}},
        {0xFC6E, {}, 0xA6, -1, {}},
        {0xFC6E, {0x05}, 0xA6, -1, {}},
        {0xFD82, {0x05, 0x10}, 0xA9, -1, {}},
        {0xFD82, {0x05, 0x1E, 0x00}, 0xAA, -1, {}},
        /* Other sub-opcodes of the vendor opcodes: no callback. */
        {0xFD80, {0x00}, -1, -1, {}},
        {0xFD80, {0x03}, -1, -1, {}},
        {0xFD80, {0x09}, -1, -1, {}},
        {0xFD80, {0x10}, -1, -1, {}},
        {0xFD80, {0x11}, -1, -1, {}},
        {0xFD80, {}, -1, -1, {0x04}},
        {0xFD81, {0x04}, -1, -1, {}},
        {0xFD81, {}, -1, -1, {0x04}},
        {0xFD82, {0x05, 0x11}, -1, -1, {}},
        {0xFD82, {0x06, 0x10}, -1, -1, {}},
        {0xFD82, {0x05}, -1, -1, {0x10}},
        {0xFD82, {}, -1, -1, {0x05, 0x10}},
        {0xFC6E, {0x07}, -1, -1, {}},
    };
    for (const auto &c : cases) {
        for (uint16_t cause : {uint16_t(0), uint16_t(0x0112)}) {
            SCOPED_TRACE(::testing::Message() << std::hex << c.command << " param_len "
                                              << c.params.size() << " cause " << cause);
            cbs.clear();
            Rsp rsp(c.command, cause, c.params, c.stale);
            le_handle_vendor_cmd_rsp(rsp.get());
            if (c.type < 0) {
                EXPECT_TRUE(cbs.empty());
                continue;
            }
            ASSERT_EQ(cbs.size(), 1u);
            EXPECT_FALSE(cbs[0].common);
            EXPECT_EQ(cbs[0].type, c.type);
            EXPECT_EQ(cbs[0].cause, cause);
            if (c.adv_data_type >= 0) {
                EXPECT_EQ(cbs[0].adv_data_type, c.adv_data_type);
            }
        }
    }
}

TEST_F(VendorCmd, OtherOpcodesToCommonCallback)
{
    for (uint16_t command : {uint16_t(0xFC01), uint16_t(0xFC6F), uint16_t(0xFD83), uint16_t(0x0C03)}) {
        cbs.clear();
        Rsp rsp(command, 0, {0x01, 0x02});
        le_handle_vendor_cmd_rsp(rsp.get());
        ASSERT_EQ(cbs.size(), 1u) << command;
        EXPECT_TRUE(cbs[0].common);
        EXPECT_EQ(cbs[0].type, GAP_MSG_VENDOR_CMD_RSP);
        EXPECT_EQ(cbs[0].ptr, rsp.get());
    }
}

TEST_F(VendorCmd, VendorEventToCommonCallback)
{
    alignas(T_BTIF_VENDOR_EVT_INFO) uint8_t storage[16] = {3, 0xAA, 0xBB, 0xCC};
    auto *info = reinterpret_cast<T_BTIF_VENDOR_EVT_INFO *>(storage);
    le_handle_vendor_evt_info(info);
    ASSERT_EQ(cbs.size(), 1u);
    EXPECT_TRUE(cbs[0].common);
    EXPECT_EQ(cbs[0].type, GAP_MSG_VENDOR_EVT_INFO);
    EXPECT_EQ(cbs[0].ptr, info);
}

TEST_F(VendorCmd, NoCallbackRegisteredIsSafe)
{
    le_register_app_cb(nullptr);
    gap_register_app_cb(nullptr);
    Rsp a(0xFD80, 0, {0x05});
    le_handle_vendor_cmd_rsp(a.get());
    Rsp b(0xFC01, 0, {});
    le_handle_vendor_cmd_rsp(b.get());
    alignas(T_BTIF_VENDOR_EVT_INFO) uint8_t storage[4] = {0};
    le_handle_vendor_evt_info(reinterpret_cast<T_BTIF_VENDOR_EVT_INFO *>(storage));
    EXPECT_TRUE(cbs.empty());
}

TEST_F(VendorCmd, LowPowerStatistics)
{
    const uint32_t count = 0x11223344, time = 0x55667788, total = 0x99AABBCC;
    sim_bus::poke(0x00201B1C, &count, 4);
    sim_bus::poke(0x00201B20, &time, 4);
    sim_bus::poke(0x00201B24, &total, 4);
    uint32_t a = 0, b = 0, c = 0;
    lps_get_wakeup_time(&a, &b, &c);
    EXPECT_EQ(a, count);
    EXPECT_EQ(b, time);
    EXPECT_EQ(c, total);
}

}  // namespace
