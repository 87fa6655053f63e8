/*
 * The simulated host stack and controller: request queue, refusals and failures by
 * message type, upward delivery through the hook, application messages, links,
 * buffers, and the stack reading the configuration records gap_config writes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "bluetooth/gap/upperstack_config.h"
#include "gap_config.h"
#include "gap_vendor_cmd.h"
#include "host_bt.h"
#include "host_rtos.h"
#include "test_support.h"

namespace {

using HostBt = lekit_test::Fixture;

std::vector<uint16_t> hook_seen;
bool hook_consumes = false;
bool hook_releases = true;

bool test_hook(T_BTIF_UP_MSG *msg, bool *release)
{
    hook_seen.push_back(msg->command);
    *release = hook_releases;
    return hook_consumes;
}

void use_test_hook(bool consumes, bool releases)
{
    hook_seen.clear();
    hook_consumes = consumes;
    hook_releases = releases;
    gap_register_extend_cb(test_hook);
}

T_GAP_CONN_STATE_CHANGE conn_change(const T_IO_MSG &m)
{
    T_GAP_CONN_STATE_CHANGE c;
    std::memcpy(&c, &m.u.param, sizeof(c));
    return c;
}

TEST_F(HostBt, RefusalsCountPerAnswerType)
{
    uint8_t p[1] = {0};
    host_bt::refuse_next(BTIF_MSG_LE_DISCONN_RSP, 1);
    EXPECT_TRUE(btif_vendor_cmd_req(0xFC01, 1, p)); /* another type: not affected */
    host_bt::refuse_next(BTIF_MSG_VENDOR_CMD_RSP, 2);
    EXPECT_FALSE(btif_vendor_cmd_req(0xFC01, 1, p));
    EXPECT_FALSE(btif_vendor_cmd_req(0xFC01, 1, p));
    EXPECT_TRUE(btif_vendor_cmd_req(0xFC01, 1, p));
    host_bt::refuse_next(host_bt::ANY_REQUEST, 1);
    EXPECT_FALSE(btif_vendor_cmd_req(0xFC01, 1, p));
    EXPECT_TRUE(btif_vendor_cmd_req(0xFC01, 1, p));
    EXPECT_EQ(host_bt::requests().size(), 3u);
    EXPECT_EQ(host_bt::pending(), 3u);
}

TEST_F(HostBt, FailuresApplyInOrderThenSuccess)
{
    use_test_hook(false, true);
    std::vector<uint16_t> causes;
    host_bt::set_client_handler(BTIF_MSG_VENDOR_CMD_RSP, [&](T_BTIF_UP_MSG *m) {
        causes.push_back(m->p.vendor_cmd_rsp.cause);
    });
    host_bt::fail_next(BTIF_MSG_VENDOR_CMD_RSP, 0x0101, 2);
    host_bt::fail_next(host_bt::ANY_REQUEST, 0x0202, 1);
    uint8_t p[1] = {0};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(btif_vendor_cmd_req(0xFC01, 1, p));
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(causes, (std::vector<uint16_t>{0x0101, 0x0101, 0x0202, 0}));
}

TEST_F(HostBt, VendorCompletionRepeatsSubOpcodeAndFeature)
{
    struct Seen {
        uint16_t command;
        bool cmpl;
        std::vector<uint8_t> params;
    };
    std::vector<Seen> seen;
    host_bt::set_client_handler(BTIF_MSG_VENDOR_CMD_RSP, [&](T_BTIF_UP_MSG *m) {
        const T_BTIF_VENDOR_CMD_RSP &r = m->p.vendor_cmd_rsp;
        seen.push_back({r.command, r.is_cmpl_evt, {r.param, r.param + r.param_len}});
    });
    uint8_t le[3] = {0x13, 1, 0}, plat[3] = {0x05, 0x1E, 1}, lps[3] = {0x05, 3, 0}, other[2] = {7, 8};
    btif_vendor_cmd_req(0xFD80, 3, le);
    btif_vendor_cmd_req(0xFD82, 3, plat);
    btif_vendor_cmd_req(0xFC6E, 3, lps);
    btif_vendor_cmd_req(0xFC01, 2, other);
    ASSERT_TRUE(host_rtos::run_until_idle());
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].params, (std::vector<uint8_t>{0x13}));
    EXPECT_EQ(seen[1].params, (std::vector<uint8_t>{0x05, 0x1E}));
    EXPECT_TRUE(seen[2].params.empty());
    EXPECT_TRUE(seen[3].params.empty());
    for (const auto &s : seen)
        EXPECT_TRUE(s.cmpl);
    EXPECT_EQ(seen[3].command, 0xFC01);
}

TEST_F(HostBt, ResetDropsQueuedAnswers)
{
    use_test_hook(true, true);
    uint8_t p[1] = {0};
    ASSERT_TRUE(btif_vendor_cmd_req(0xFC01, 1, p));
    host_bt::reset();
    host_rtos::run_until_idle();
    EXPECT_TRUE(host_bt::client_handled().empty());
    EXPECT_EQ(host_bt::pending(), 0u);
}

TEST_F(HostBt, HookDecidesConsumptionAndRelease)
{
    T_BTIF_SW_RESET_RSP rsp{0};
    host_bt::deliver(BTIF_MSG_SW_RESET_RSP, &rsp, sizeof(rsp)); /* no hook yet */
    EXPECT_EQ(host_bt::client_handled(), (std::vector<uint16_t>{BTIF_MSG_SW_RESET_RSP}));

    use_test_hook(true, true);
    host_bt::deliver(BTIF_MSG_SW_RESET_RSP, &rsp, sizeof(rsp));
    EXPECT_EQ(hook_seen.size(), 1u);
    EXPECT_EQ(host_bt::client_handled().size(), 1u);

    use_test_hook(false, false);
    host_bt::deliver(BTIF_MSG_SW_RESET_RSP, &rsp, sizeof(rsp));
    EXPECT_EQ(host_bt::client_handled().size(), 2u);
    EXPECT_EQ(host_bt::held_messages(), 1u); /* kept for the hook; freed by reset */
}

TEST_F(HostBt, ApplicationMessagesCarryPackedStates)
{
    const uint8_t peer[6] = {1, 2, 3, 4, 5, 6};
    const uint8_t id = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_MASTER, peer, 1);
    ASSERT_EQ(host_bt::app_msgs().size(), 1u);
    const T_IO_MSG m = host_bt::app_msgs()[0];
    EXPECT_EQ(m.type, IO_MSG_TYPE_BT_STATUS);
    EXPECT_EQ(m.subtype, GAP_MSG_LE_CONN_STATE_CHANGE);
    EXPECT_EQ(m.u.param & 0xFFFFu, static_cast<uint32_t>(id | GAP_CONN_STATE_CONNECTED << 8));
    EXPECT_EQ(conn_change(m).conn_id, id);

    host_bt::clear_app_msgs();
    gap_device_state.gap_init_state = GAP_INIT_STATE_STACK_READY;
    gap_device_state.gap_scan_state = GAP_SCAN_STATE_SCANNING;
    gap_send_dev_state(0x0123);
    ASSERT_EQ(host_bt::app_msgs().size(), 1u);
    EXPECT_EQ(host_bt::app_msgs()[0].subtype, GAP_MSG_LE_DEV_STATE_CHANGE);
    EXPECT_EQ(host_bt::app_msgs()[0].u.param, 0x01230000u | 0x21u);

    host_bt::set_app_msg_sink([](const T_IO_MSG &) { return false; });
    T_IO_MSG any{};
    EXPECT_FALSE(gap_send_msg_to_app(&any));
}

TEST_F(HostBt, LinkTable)
{
    const uint8_t peer[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    uint8_t ids[GAP_MAX_LINKS];
    for (uint8_t i = 0; i < GAP_MAX_LINKS; ++i)
        ids[i] = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE, peer, 0);
    EXPECT_EQ(host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE), 0xFF);
    EXPECT_EQ(le_get_active_link_num(), GAP_MAX_LINKS);
    EXPECT_NE(gap_link_table[ids[0]].link_id, gap_link_table[ids[1]].link_id);
    EXPECT_EQ(le_link_find_by_link_id(gap_link_table[ids[2]].link_id), &gap_link_table[ids[2]]);
    EXPECT_EQ(le_link_find_by_link_id(0xEEEE), nullptr);

    uint8_t addr[6], type = 9;
    ASSERT_TRUE(le_get_conn_addr(ids[1], addr, &type));
    EXPECT_EQ(std::memcmp(addr, peer, 6), 0);
    EXPECT_EQ(type, 0);
    T_GAP_CONN_INFO info;
    ASSERT_TRUE(le_get_conn_info(ids[1], &info));
    EXPECT_EQ(info.role, GAP_LINK_ROLE_SLAVE);

    le_link_release(&gap_link_table[ids[1]]);
    EXPECT_FALSE(gap_link_table[ids[1]].is_used);
    EXPECT_EQ(gap_link_table[ids[1]].conn_id, ids[1]);
    EXPECT_FALSE(le_get_conn_addr(ids[1], addr, &type));
    EXPECT_FALSE(le_link_check_conn_id_internal("t", ids[1]));
    EXPECT_TRUE(le_link_check_conn_id_internal("t", ids[0]));
    EXPECT_FALSE(le_link_check_conn_id_internal("t", GAP_MAX_LINKS));
}

TEST_F(HostBt, LocalDisconnection)
{
    const uint8_t id = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
    const uint8_t pending = host_bt::link_create(GAP_CONN_STATE_CONNECTING, GAP_LINK_ROLE_MASTER);
    EXPECT_EQ(le_disconnect(pending), GAP_CAUSE_NON_CONN);

    host_bt::refuse_next(BTIF_MSG_LE_DISCONN_RSP);
    EXPECT_EQ(le_disconnect(id), GAP_CAUSE_SEND_REQ_FAILED);
    EXPECT_EQ(gap_link_table[id].conn_state, GAP_CONN_STATE_CONNECTED);

    host_bt::clear_app_msgs();
    EXPECT_EQ(le_disconnect(id), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(gap_link_table[id].conn_state, GAP_CONN_STATE_DISCONNECTING);
    ASSERT_EQ(host_bt::app_msgs().size(), 1u);
    EXPECT_EQ(conn_change(host_bt::app_msgs()[0]).new_state, GAP_CONN_STATE_DISCONNECTING);

    std::vector<T_BTIF_LE_DISCONN_RSP> rsps;
    host_bt::set_client_handler(BTIF_MSG_LE_DISCONN_RSP,
                                [&](T_BTIF_UP_MSG *m) { rsps.push_back(m->p.le_disconn_rsp); });
    ASSERT_TRUE(host_rtos::run_until_idle());
    ASSERT_EQ(rsps.size(), 1u);
    EXPECT_EQ(rsps[0].link_id, gap_link_table[id].link_id);
    EXPECT_EQ(rsps[0].cause, 0);
    EXPECT_EQ(rsps[0].reason, 0x16);

    EXPECT_TRUE(btif_le_disconn_cfm(0x0042));
    EXPECT_EQ(host_bt::disconn_cfms(), (std::vector<uint16_t>{0x0042}));
}

TEST_F(HostBt, Buffers)
{
    void *a = btif_buffer_get(gap_param_ds_pool_id, 20, gap_param_ds_data_offset);
    void *b = btif_buffer_get(gap_param_ds_pool_id, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::memset(a, 0xEE, 20 + gap_param_ds_data_offset); /* the whole block is usable */
    EXPECT_EQ(host_bt::buffers_outstanding(), 2u);
    host_bt::buffer_fail_next();
    EXPECT_EQ(btif_buffer_get(gap_param_ds_pool_id, 20, 0), nullptr);
    btif_buffer_put(b);
    EXPECT_EQ(host_bt::buffers_outstanding(), 1u);
    b = btif_buffer_get(gap_param_ds_pool_id, 4, 0);
    ASSERT_NE(b, nullptr);
    btif_buffer_put(a);
    btif_buffer_put(b);
    EXPECT_EQ(host_bt::buffers_outstanding(), 0u);
}

TEST_F(HostBt, StackReadsTheConfigurationRecords)
{
    uint8_t addr[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    gap_config_bt_bd_addr(addr);
    gap_config_le_link_number(3, 2, 1);
    gap_config_l2c_param(5, 6, 7);
    gap_config_max_mtu_size(247);

    uint8_t got[6] = {};
    ASSERT_EQ(le_get_gap_param(GAP_PARAM_BD_ADDR, got), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(std::memcmp(got, addr, 6), 0);

    T_OTP_UPPERSTACK otp;
    le_load_upper_stack_efuse(&otp);
    EXPECT_EQ(otp.le_link_num, 3);
    EXPECT_EQ(otp.le_l2c_chann_num, 5);
    EXPECT_EQ(otp.le_sec_entry_num, 6);
    EXPECT_EQ(otp.psm_num, 7);
    EXPECT_EQ(otp.att_max_mtu_size, 247);
}

TEST_F(HostBt, GapParameters)
{
    gap_device_state.gap_adv_state = GAP_ADV_STATE_ADVERTISING;
    T_GAP_DEV_STATE state;
    ASSERT_EQ(le_get_gap_param(GAP_PARAM_DEV_STATE, &state), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(state.gap_adv_state, GAP_ADV_STATE_ADVERTISING);

    uint16_t appearance = 0x0340, got = 0;
    EXPECT_EQ(le_set_gap_param(GAP_PARAM_APPEARANCE, 2, &appearance), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(le_get_gap_param(GAP_PARAM_APPEARANCE, &got), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(got, 0x0340);
    EXPECT_EQ(le_set_gap_param(GAP_PARAM_APPEARANCE, 1, &appearance), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_get_gap_param(GAP_PARAM_DEVICE_NAME, &got), GAP_CAUSE_INVALID_PARAM);
}

}  // namespace
