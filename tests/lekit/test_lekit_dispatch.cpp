/*
 * lekit dispatch: lekit_init registers the hook and logs its feature lines; every
 * listed command reaches its handler with the right argument and gives the listed
 * result; every other command is not consumed; release is always set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "host_bt.h"
#include "lekit.h"
#include "route_doubles.h"
#include "test_support.h"

namespace {

/* A zeroed upward message with room for a payload. */
struct Msg {
    alignas(T_BTIF_UP_MSG) uint8_t storage[sizeof(T_BTIF_UP_MSG) + 64] = {};
    T_BTIF_UP_MSG *get() { return reinterpret_cast<T_BTIF_UP_MSG *>(storage); }
    explicit Msg(uint16_t command) { get()->command = command; }
};

struct Route {
    uint16_t command;
    const char *handler;
};

const std::vector<uint16_t> CREDIT_BASED = {329, 330, 333, 334, 337, 339, 340, 342, 343, 345, 347};
const std::vector<uint16_t> EXT_ADV = {386, 388, 390, 392, 394, 414, 433, 434, 437};
const std::vector<uint16_t> EXT_SCAN = {396, 398, 428, 432};

std::vector<uint16_t> common_cb_types;
std::vector<void *> common_cb_ptrs;

void common_cb(uint8_t cb_type, void *p_cb_data)
{
    common_cb_types.push_back(cb_type);
    const T_GAP_CB_DATA *data = static_cast<T_GAP_CB_DATA *>(p_cb_data);
    common_cb_ptrs.push_back(cb_type == GAP_MSG_VENDOR_CMD_RSP
                                 ? static_cast<void *>(data->p_gap_vendor_cmd_rsp)
                                 : static_cast<void *>(data->p_gap_vendor_evt_info));
}

class LekitDispatch : public lekit_test::Fixture {
protected:
    void SetUp() override
    {
        lekit_test::Fixture::SetUp();
        common_cb_types.clear();
        common_cb_ptrs.clear();
        gap_register_app_cb(common_cb);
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
     * consumed there and never reaches the stack's own handling. */
    T_BTIF_LE_EXT_ADV_ENABLE_RSP rsp{0, 1};
    host_bt::deliver(BTIF_MSG_LE_EXT_ADV_ENABLE_RSP, &rsp, sizeof(rsp));
    ASSERT_EQ(route_doubles::calls.size(), 1u);
    EXPECT_EQ(route_doubles::calls[0].handler, "le_ext_adv_handle_btif_msg");
    EXPECT_TRUE(host_bt::client_handled().empty());
}

TEST_F(LekitDispatch, VendorResponseIsSeenAndNotConsumed)
{
    Msg m(BTIF_MSG_VENDOR_CMD_RSP);
    m.get()->p.vendor_cmd_rsp.command = 0xFC01; /* not a lekit opcode: common callback */
    EXPECT_FALSE(route(m.get()));
    ASSERT_EQ(common_cb_types, (std::vector<uint16_t>{GAP_MSG_VENDOR_CMD_RSP}));
    EXPECT_EQ(common_cb_ptrs[0], &m.get()->p.vendor_cmd_rsp);
    EXPECT_TRUE(route_doubles::calls.empty());
}

TEST_F(LekitDispatch, VendorEventIsSeenAndNotConsumed)
{
    Msg m(BTIF_MSG_VENDOR_EVT_INFO);
    EXPECT_FALSE(route(m.get()));
    ASSERT_EQ(common_cb_types, (std::vector<uint16_t>{GAP_MSG_VENDOR_EVT_INFO}));
    EXPECT_EQ(common_cb_ptrs[0], &m.get()->p.vendor_evt_info);
    EXPECT_TRUE(route_doubles::calls.empty());
}

TEST_F(LekitDispatch, SoftwareResetResponseGivesTheCause)
{
    Msg m(BTIF_MSG_SW_RESET_RSP);
    m.get()->p.sw_reset_rsp.cause = 0x1234;
    EXPECT_TRUE(route(m.get()));
    ASSERT_EQ(route_doubles::calls.size(), 1u);
    EXPECT_EQ(route_doubles::calls[0].handler, "le_handle_sw_reset_rsp");
    EXPECT_EQ(route_doubles::calls[0].value, 0x1234);
}

TEST_F(LekitDispatch, DisconnectionIsHandledByTheStackFirstThenCompleted)
{
    const struct {
        uint16_t command;
        const char *handler;
    } cases[] = {{BTIF_MSG_LE_DISCONN_RSP, "patch_le_link_handle_disconnect_rsp"},
                 {BTIF_MSG_LE_DISCONN_IND, "patch_le_link_handle_disconnect_ind"}};
    for (const auto &c : cases) {
        route_doubles::reset();
        const size_t before = host_bt::client_handled().size();
        Msg m(c.command);
        m.get()->p.le_disconn_rsp.link_id = 0x0042;
        EXPECT_TRUE(route(m.get()));
        ASSERT_EQ(host_bt::client_handled().size(), before + 1);
        EXPECT_EQ(host_bt::client_handled().back(), c.command);
        ASSERT_EQ(route_doubles::calls.size(), 1u);
        const auto &call = route_doubles::calls[0];
        EXPECT_EQ(call.handler, c.handler);
        EXPECT_EQ(call.arg, static_cast<const void *>(&m.get()->p));
        EXPECT_EQ(call.value, 0x0042);
        EXPECT_EQ(call.client_handled_before, before + 1) << "completion ran before the stack";
    }
}

TEST_F(LekitDispatch, ExtensionMessagesGiveTheirHandlersResult)
{
    const struct {
        const std::vector<uint16_t> *commands;
        const char *handler;
        bool *result;
    } groups[] = {{&CREDIT_BASED, "le_handle_credit_based_btif_msg", &route_doubles::credit_based_result},
                  {&EXT_ADV, "le_ext_adv_handle_btif_msg", &route_doubles::ext_adv_result}};
    for (const auto &g : groups) {
        for (uint16_t command : *g.commands) {
            for (bool result : {true, false}) {
                route_doubles::reset();
                *g.result = result;
                Msg m(command);
                EXPECT_EQ(route(m.get()), result) << command;
                ASSERT_EQ(route_doubles::calls.size(), 1u) << command;
                EXPECT_EQ(route_doubles::calls[0].handler, g.handler) << command;
                EXPECT_EQ(route_doubles::calls[0].command, command);
                EXPECT_EQ(route_doubles::calls[0].arg, static_cast<const void *>(m.get()));
            }
        }
    }
}

TEST_F(LekitDispatch, ExtendedScanMessagesAreAlwaysConsumed)
{
    for (uint16_t command : EXT_SCAN) {
        for (bool result : {true, false}) {
            route_doubles::reset();
            route_doubles::ext_scan_result = result;
            Msg m(command);
            EXPECT_TRUE(route(m.get())) << command;
            ASSERT_EQ(route_doubles::calls.size(), 1u);
            EXPECT_EQ(route_doubles::calls[0].handler, "le_ext_scan_handle_btif_msg");
            EXPECT_EQ(route_doubles::calls[0].command, command);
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
    EXPECT_TRUE(route_doubles::calls.empty());
    EXPECT_TRUE(common_cb_types.empty());
}

TEST_F(LekitDispatch, ConnectionIndicationGoesOnToTheStack)
{
    lekit_init();
    T_BTIF_LE_CONN_IND ind{0x0010, 0, {1, 2, 3, 4, 5, 6}};
    host_bt::deliver(BTIF_MSG_LE_CONN_IND, &ind, sizeof(ind));
    EXPECT_EQ(host_bt::client_handled(), (std::vector<uint16_t>{BTIF_MSG_LE_CONN_IND}));
    EXPECT_TRUE(route_doubles::calls.empty());
}

}  // namespace
