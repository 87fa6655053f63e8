/*
 * lekit dispatch: lekit_init registers the hook and logs its feature lines; every
 * listed command reaches the module that owns it (seen by that module's effect) and
 * gives the listed result; every other command is not consumed; release is always set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "gap_credit_based_conn.h"
#include "gap_ext_adv.h"
#include "host_bt.h"
#include "lekit.h"
#include "test_support.h"

namespace {

/* A zeroed upward message with room for a payload. */
struct Msg {
    alignas(T_BTIF_UP_MSG) uint8_t storage[sizeof(T_BTIF_UP_MSG) + 64] = {};
    T_BTIF_UP_MSG *get() { return reinterpret_cast<T_BTIF_UP_MSG *>(storage); }
    explicit Msg(uint16_t command) { get()->command = command; }
};

const std::vector<uint16_t> CREDIT_BASED = {329, 330, 333, 334, 337, 339, 340, 342, 343, 345, 347};
const std::vector<uint16_t> EXT_ADV = {386, 388, 390, 392, 394, 414, 433, 434, 437};
const std::vector<uint16_t> EXT_SCAN = {396, 398, 428, 432};

struct Seen {
    bool common;
    uint8_t type;
    const void *ptr;
    uint16_t cause;
};
std::vector<Seen> seen;
std::vector<uint8_t> coc_types;

void common_cb(uint8_t cb_type, void *p_cb_data)
{
    const T_GAP_CB_DATA *data = static_cast<T_GAP_CB_DATA *>(p_cb_data);
    seen.push_back(Seen{true, cb_type,
                        cb_type == GAP_MSG_VENDOR_CMD_RSP
                            ? static_cast<const void *>(data->p_gap_vendor_cmd_rsp)
                            : static_cast<const void *>(data->p_gap_vendor_evt_info),
                        0});
}

T_APP_RESULT le_cb(uint8_t cb_type, void *p_cb_data)
{
    const T_LE_CB_DATA *data = static_cast<T_LE_CB_DATA *>(p_cb_data);
    Seen s{false, cb_type, nullptr, 0};
    if (cb_type == GAP_MSG_LE_SCAN_REQ_RECEIVED_INFO)
        s.ptr = data->p_le_scan_req_received_info;
    else if (cb_type == GAP_MSG_LE_EXT_ADV_REPORT_INFO)
        s.ptr = data->p_le_ext_adv_report_info;
    else
        s.cause = data->le_cause;
    seen.push_back(s);
    return APP_RESULT_SUCCESS;
}

T_APP_RESULT coc_cb(uint8_t type, void *)
{
    coc_types.push_back(type);
    return APP_RESULT_SUCCESS;
}

class LekitDispatch : public lekit_test::Fixture {
protected:
    void SetUp() override
    {
        lekit_test::Fixture::SetUp();
        seen.clear();
        coc_types.clear();
        lekit_init();
        lekit_test::logs_clear();
        gap_register_app_cb(common_cb);
        le_register_app_cb(le_cb);
        le_coc_register_app_cb(coc_cb);
    }

    /* Calls the hook directly; checks that release is always set. */
    bool route(T_BTIF_UP_MSG *msg)
    {
        bool release = false;
        const bool consumed = lekit_handle_btif_msg(msg, &release);
        EXPECT_TRUE(release) << "command " << msg->command;
        return consumed;
    }
};

TEST_F(LekitDispatch, InitLogsFeaturesAndRegistersTheHook)
{
    host_log::reset();
    host_log::capture(true);
    gap_register_extend_cb(nullptr);
    lekit_init();

    const auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].info, 0x21103502u);
    EXPECT_EQ(logs[0].fmt,
              "lekit_init: ver %d, F_BT_LE_5_0_SUPPORT %d, F_BT_LE_5_0_AE_ADV_SUPPORT %d, "
              "F_BT_LE_5_0_AE_SCAN_SUPPORT %d, F_BT_LE_4_1_CBC_SUPPORT %d, "
              "F_BT_VENDOR_FEATURE_SUPPORT %d, F_BT_LE_6_0_AOA_AOD_SUPPORT %d, "
              "F_BT_LE_6_0_AOX_CONNLESS_SUPPORT %d");
    EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{21, 1, 1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(logs[1].fmt,
              "lekit_init: F_BT_LE_SMP_SC_OOB_SUPPORT %d, F_BT_SW_RESET_SUPPORT %d, "
              "F_BT_PATCH_FOR_CHANGE_API %d, F_BT_DLPS_API %d, F_BT_CONFIG_API %d, "
              "F_BT_VENDOR_API %d, F_BT_PATCH_FOR_CHANGE_GEN_ADDR_API %d, "
              "F_BT_PATCH_BOND_INFORMATION %d");
    EXPECT_EQ(logs[1].args, (std::vector<uint32_t>(8, 1)));

    /* The stack now offers its messages to lekit: an extended-advertising response is
     * consumed there (the application hears of it) and never reaches the stack's own
     * handling. */
    T_BTIF_LE_EXT_ADV_ENABLE_RSP rsp{0, 1};
    host_bt::deliver(BTIF_MSG_LE_EXT_ADV_ENABLE_RSP, &rsp, sizeof(rsp));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, GAP_MSG_LE_EXT_ADV_ENABLE);
    EXPECT_TRUE(host_bt::client_handled().empty());
}

TEST_F(LekitDispatch, VendorResponseIsSeenAndNotConsumed)
{
    Msg m(BTIF_MSG_VENDOR_CMD_RSP);
    m.get()->p.vendor_cmd_rsp.command = 0xFC01; /* not a lekit opcode: common callback */
    EXPECT_FALSE(route(m.get()));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].common);
    EXPECT_EQ(seen[0].type, GAP_MSG_VENDOR_CMD_RSP);
    EXPECT_EQ(seen[0].ptr, &m.get()->p.vendor_cmd_rsp);
}

TEST_F(LekitDispatch, VendorEventIsSeenAndNotConsumed)
{
    Msg m(BTIF_MSG_VENDOR_EVT_INFO);
    EXPECT_FALSE(route(m.get()));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, GAP_MSG_VENDOR_EVT_INFO);
    EXPECT_EQ(seen[0].ptr, &m.get()->p.vendor_evt_info);
}

TEST_F(LekitDispatch, SoftwareResetResponseGivesTheCause)
{
    Msg m(BTIF_MSG_SW_RESET_RSP);
    m.get()->p.sw_reset_rsp.cause = 0x1234;
    EXPECT_TRUE(route(m.get()));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, GAP_MSG_GAP_SW_RESET);
    EXPECT_EQ(seen[0].cause, 0x1234);
}

/* The stack's own handling sees the link still in place; the library then completes
 * it (conn state DISCONNECTED, link released). */
TEST_F(LekitDispatch, DisconnectionIsHandledByTheStackFirstThenCompleted)
{
    for (uint16_t command : {BTIF_MSG_LE_DISCONN_RSP, BTIF_MSG_LE_DISCONN_IND}) {
        const uint8_t conn_id = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
        ASSERT_NE(conn_id, 0xFF);
        const uint16_t link_id = gap_link_table[conn_id].link_id;
        bool link_present_for_stack = false;
        host_bt::set_client_handler(command, [&](T_BTIF_UP_MSG *) {
            link_present_for_stack = le_link_find_by_link_id(link_id) != nullptr;
        });
        host_bt::clear_app_msgs();
        const size_t before = host_bt::client_handled().size();
        Msg m(command);
        m.get()->p.le_disconn_rsp.link_id = link_id; /* both records start with link_id, cause */
        m.get()->p.le_disconn_rsp.cause = 0;
        m.get()->p.le_disconn_rsp.reason = 0x13;
        EXPECT_TRUE(route(m.get()));
        ASSERT_EQ(host_bt::client_handled().size(), before + 1) << command;
        EXPECT_EQ(host_bt::client_handled().back(), command);
        EXPECT_TRUE(link_present_for_stack) << command;
        EXPECT_FALSE(gap_link_table[conn_id].is_used) << command;
        ASSERT_FALSE(host_bt::app_msgs().empty());
        EXPECT_EQ(host_bt::app_msgs()[0].subtype, GAP_MSG_LE_CONN_STATE_CHANGE);
    }
    /* Only the indication is confirmed. */
    EXPECT_EQ(host_bt::disconn_cfms().size(), 1u);
}

TEST_F(LekitDispatch, CreditBasedMessagesGoToTheChannelModule)
{
    for (uint16_t command : CREDIT_BASED) {
        Msg m(command);
        EXPECT_TRUE(route(m.get())) << command;
    }
    /* The two registration answers reach the channel module's application callback. */
    EXPECT_EQ(coc_types, (std::vector<uint8_t>{GAP_COC_MSG_LE_SET_PSM_SECURITY, GAP_COC_MSG_LE_REG_PSM}));
    EXPECT_TRUE(seen.empty());
}

TEST_F(LekitDispatch, ExtendedAdvertisingMessagesGiveTheModulesResult)
{
    for (uint16_t command : EXT_ADV) {
        Msg m(command);
        if (command == BTIF_MSG_LE_EXT_ADV_MODE_RSP) {
            m.get()->p.le_ext_adv_mode_rsp.le_max_ext_adv_len = 1650;
            m.get()->p.le_ext_adv_mode_rsp.le_max_num_of_adv_sets = 4;
        }
        const bool passed_on = command == BTIF_MSG_LE_HIGH_DUTY_ADV_TIMEOUT_INFO ||
                               command == BTIF_MSG_LE_EXT_ADV_MODE_RSP;
        EXPECT_EQ(route(m.get()), !passed_on) << command;
        if (command == BTIF_MSG_LE_SCAN_REQ_RECEIVED_INFO) {
            ASSERT_FALSE(seen.empty());
            EXPECT_EQ(seen.back().type, GAP_MSG_LE_SCAN_REQ_RECEIVED_INFO);
            EXPECT_EQ(seen.back().ptr, &m.get()->p.le_scan_req_received_info);
        }
    }
    uint16_t max_len = 0;
    ASSERT_EQ(le_ext_adv_get_param(GAP_PARAM_EXT_ADV_MAX_DATA_LEN, &max_len), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(max_len, 1650);
}

TEST_F(LekitDispatch, ExtendedScanMessagesAreAlwaysConsumed)
{
    for (uint16_t command : EXT_SCAN) {
        seen.clear();
        host_bt::clear_app_msgs();
        Msg m(command);
        EXPECT_TRUE(route(m.get())) << command;
        if (command == BTIF_MSG_LE_EXT_ADV_REPORT_INFO) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].type, GAP_MSG_LE_EXT_ADV_REPORT_INFO);
            EXPECT_EQ(seen[0].ptr, &m.get()->p.le_ext_adv_report_info);
        } else if (command == BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP) {
            /* Accepted parameters are followed by the scan request, nothing else yet. */
            ASSERT_EQ(host_bt::requests().size(), 1u);
            EXPECT_EQ(host_bt::requests()[0].rsp_type, BTIF_MSG_LE_EXT_SCAN_RSP);
            EXPECT_TRUE(host_bt::app_msgs().empty());
        } else {
            /* Parameter, scan and timeout answers each report the scan state. */
            ASSERT_EQ(host_bt::app_msgs().size(), 1u) << command;
            EXPECT_EQ(host_bt::app_msgs()[0].subtype, GAP_MSG_LE_DEV_STATE_CHANGE);
        }
    }
}

TEST_F(LekitDispatch, EveryOtherCommandIsNotConsumed)
{
    std::set<uint16_t> routed = {14, 15, 34, 302, 303};
    for (const auto *group : {&CREDIT_BASED, &EXT_ADV, &EXT_SCAN})
        routed.insert(group->begin(), group->end());
    unsigned checked = 0;
    for (uint32_t command = 0; command <= 0xFFFF; ++command) {
        if (routed.count(static_cast<uint16_t>(command)))
            continue;
        /* Every value near the routed ranges, and a sample of the rest. */
        if (command > 600 && command % 97 != 0 && command != 0xFFFF)
            continue;
        Msg m(static_cast<uint16_t>(command));
        EXPECT_FALSE(route(m.get())) << command;
        ++checked;
    }
    EXPECT_GT(checked, 600u);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(coc_types.empty());
    EXPECT_TRUE(host_bt::app_msgs().empty());
}

TEST_F(LekitDispatch, ConnectionIndicationGoesOnToTheStack)
{
    T_BTIF_LE_CONN_IND ind{0x0010, 0, {1, 2, 3, 4, 5, 6}};
    host_bt::deliver(BTIF_MSG_LE_CONN_IND, &ind, sizeof(ind));
    EXPECT_EQ(host_bt::client_handled(), (std::vector<uint16_t>{BTIF_MSG_LE_CONN_IND}));
    EXPECT_TRUE(seen.empty());
}

}  // namespace
