/*
 * End to end through the simulated stack: a lekit request goes to the controller, its
 * answer comes back on the virtual clock through the stack's extension hook into
 * lekit, on to the application's callback, and is then passed on to the stack's own
 * handling.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "gap_vendor_cmd.h"
#include "host_bt.h"
#include "host_rtos.h"
#include "lekit.h"
#include "test_support.h"

namespace {

struct AppEvent {
    host_rtos::Time at;
    bool common;
    uint8_t type;
    uint16_t cause;
    uint8_t adv_data_type;
    std::vector<uint8_t> rsp_params; /* common callback: the record's parameters */
    uint16_t rsp_command;
};
std::vector<AppEvent> events;

T_APP_RESULT app_cb(uint8_t type, void *p)
{
    const T_LE_CB_DATA *d = static_cast<T_LE_CB_DATA *>(p);
    AppEvent e{host_rtos::now(), false, type, 0, 0xFF, {}, 0};
    if (type == GAP_MSG_LE_VENDOR_ADV_3_DATA_SET) {
        e.cause = d->p_le_vendor_adv_3_data_set_rsp->cause;
        e.adv_data_type = d->p_le_vendor_adv_3_data_set_rsp->type;
    } else {
        e.cause = d->le_cause;
    }
    events.push_back(e);
    return APP_RESULT_SUCCESS;
}

void common_cb(uint8_t type, void *p)
{
    const T_GAP_CB_DATA *d = static_cast<T_GAP_CB_DATA *>(p);
    AppEvent e{host_rtos::now(), true, type, 0, 0xFF, {}, 0};
    if (type == GAP_MSG_VENDOR_CMD_RSP) {
        const T_BTIF_VENDOR_CMD_RSP *r = d->p_gap_vendor_cmd_rsp;
        e.cause = r->cause;
        e.rsp_command = r->command;
        e.rsp_params.assign(r->param, r->param + r->param_len);
    } else {
        const T_BTIF_VENDOR_EVT_INFO *i = d->p_gap_vendor_evt_info;
        e.rsp_params.assign(i->param, i->param + i->param_len);
    }
    events.push_back(e);
}

class LekitEndToEnd : public lekit_test::Fixture {
protected:
    void SetUp() override
    {
        lekit_test::Fixture::SetUp();
        events.clear();
        lekit_init();
        le_register_app_cb(app_cb);
        gap_register_app_cb(common_cb);
        host_bt::set_latency_ms(2);
    }
};

TEST_F(LekitEndToEnd, VendorCommandAnswerReachesTheApplication)
{
    uint8_t data[3] = {0x02, 0x01, 0x06};
    ASSERT_EQ(le_vendor_adv_3_data_set(GAP_ADV_VENDOR_SCANRSP_38_DATA, 3, data), GAP_CAUSE_SUCCESS);

    /* Nothing arrives before the controller has answered. */
    host_rtos::run_ready();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(host_bt::pending(), 1u);

    ASSERT_TRUE(host_rtos::run_until_idle());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].common);
    EXPECT_EQ(events[0].type, GAP_MSG_LE_VENDOR_ADV_3_DATA_SET);
    EXPECT_EQ(events[0].adv_data_type, GAP_ADV_VENDOR_SCANRSP_38_DATA);
    EXPECT_EQ(events[0].cause, 0);
    EXPECT_EQ(events[0].at, host_rtos::ms(2));
    /* lekit only observed the response: the stack handled it afterwards. */
    EXPECT_EQ(host_bt::client_handled(), (std::vector<uint16_t>{BTIF_MSG_VENDOR_CMD_RSP}));
    EXPECT_EQ(host_bt::held_messages(), 0u);
}

TEST_F(LekitEndToEnd, AnswersComeInOrderOneLatencyApart)
{
    ASSERT_EQ(le_vendor_adv_3_data_enable(true), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(le_ae_coding_scheme(GAP_AE_CODING_SCHEME_S2), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(le_vendor_ae_scheme(), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(le_vendor_measure_master_clk_freq_mode(true), GAP_CAUSE_SUCCESS);
    ASSERT_TRUE(gap_set_lps_bootup_active_time(100));
    ASSERT_TRUE(host_rtos::run_until_idle());

    const uint8_t types[] = {GAP_MSG_LE_VENDOR_ADV_3_DATA_ENABLE, GAP_MSG_LE_AE_CODING_SCHEME,
                             GAP_MSG_LE_VENDOR_AE_SCHEME, GAP_MSG_LE_VENDOR_MEASURE_MASTER_CLK_FREQ,
                             GAP_MSG_GAP_SET_LPS_BOOTUP_ACTIVE_TIME};
    ASSERT_EQ(events.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(events[i].type, types[i]) << i;
        EXPECT_EQ(events[i].at, host_rtos::ms(2 * (i + 1))) << i;
    }
}

TEST_F(LekitEndToEnd, FailedCommandReportsTheControllersCause)
{
    host_bt::fail_next(BTIF_MSG_VENDOR_CMD_RSP, 0x0112);
    ASSERT_EQ(le_ae_coding_scheme(GAP_AE_CODING_SCHEME_S8), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(le_ae_coding_scheme(GAP_AE_CODING_SCHEME_S8), GAP_CAUSE_SUCCESS);
    ASSERT_TRUE(host_rtos::run_until_idle());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, GAP_MSG_LE_AE_CODING_SCHEME);
    EXPECT_EQ(events[0].cause, 0x0112);
    EXPECT_EQ(events[1].cause, 0);
}

TEST_F(LekitEndToEnd, RefusedCommandIsNeverAnswered)
{
    host_bt::refuse_next(BTIF_MSG_VENDOR_CMD_RSP);
    EXPECT_EQ(le_vendor_adv_3_data_enable(true), GAP_CAUSE_SEND_REQ_FAILED);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(host_bt::requests().empty());
    EXPECT_TRUE(host_bt::client_handled().empty());
}

TEST_F(LekitEndToEnd, PriorityOnLiveLinks)
{
    const uint8_t a = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
    const uint8_t b = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_MASTER);
    T_GAP_VENDOR_CONN_PRIORITY list[] = {{b, 6}, {a, 2}};
    T_GAP_VENDOR_PRIORITY_PARAM p = {};
    p.set_priority_mode = GAP_VENDOR_SET_PRIORITY;
    p.link_priority_mode = GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY;
    p.num_conn_ids = 2;
    p.p_conn_id_list = list;
    ASSERT_EQ(le_vendor_set_priority(&p), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(host_bt::requests().size(), 1u);
    const uint16_t ha = gap_link_table[a].link_id, hb = gap_link_table[b].link_id;
    EXPECT_EQ(host_bt::requests()[0].params,
              (std::vector<uint8_t>{0x13, 0x01, 0x02, 0, 0, 0, 0, 2, uint8_t(hb), uint8_t(hb >> 8), 6,
                                    uint8_t(ha), uint8_t(ha >> 8), 2}));
    ASSERT_TRUE(host_rtos::run_until_idle());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, GAP_MSG_LE_VENDOR_SET_PRIORITY);
}

TEST_F(LekitEndToEnd, UnknownOpcodeGoesToTheCommonCallback)
{
    uint8_t params[2] = {0x33, 0x44};
    ASSERT_EQ(gap_vendor_cmd_req(0xFC20, 2, params), GAP_CAUSE_SUCCESS);
    ASSERT_TRUE(host_rtos::run_until_idle());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].common);
    EXPECT_EQ(events[0].type, GAP_MSG_VENDOR_CMD_RSP);
    EXPECT_EQ(events[0].rsp_command, 0xFC20);
}

TEST_F(LekitEndToEnd, VendorEventReachesTheCommonCallback)
{
    host_bt::vendor_event({0x01, 0x02, 0x03});
    ASSERT_TRUE(host_rtos::run_until_idle());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].common);
    EXPECT_EQ(events[0].type, GAP_MSG_VENDOR_EVT_INFO);
    EXPECT_EQ(events[0].rsp_params, (std::vector<uint8_t>{0x01, 0x02, 0x03}));
    EXPECT_EQ(host_bt::client_handled(), (std::vector<uint16_t>{BTIF_MSG_VENDOR_EVT_INFO}));
}

TEST_F(LekitEndToEnd, DisconnectionsPassThroughTheStackThenTheLibrary)
{
    const uint8_t a = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
    const uint8_t b = host_bt::link_create(GAP_CONN_STATE_CONNECTED, GAP_LINK_ROLE_SLAVE);
    const uint16_t ha = gap_link_table[a].link_id, hb = gap_link_table[b].link_id;
    ASSERT_EQ(le_disconnect(a), GAP_CAUSE_SUCCESS);
    host_bt::link_remote_disconnect(b, 0x13);
    ASSERT_TRUE(host_rtos::run_until_idle());

    /* The stack's own handling recorded each reason before the library completed the
     * link: the application heard DISCONNECTED with that reason, the link is free and
     * the indication was confirmed. */
    EXPECT_EQ(host_bt::client_handled(),
              (std::vector<uint16_t>{BTIF_MSG_LE_DISCONN_RSP, BTIF_MSG_LE_DISCONN_IND}));
    std::vector<std::pair<uint8_t, uint16_t>> down;
    for (const T_IO_MSG &m : host_bt::app_msgs()) {
        T_GAP_CONN_STATE_CHANGE c;
        std::memcpy(&c, &m.u.param, sizeof(c));
        if (m.subtype == GAP_MSG_LE_CONN_STATE_CHANGE && c.new_state == GAP_CONN_STATE_DISCONNECTED)
            down.emplace_back(c.conn_id, c.disc_cause);
    }
    EXPECT_EQ(down, (std::vector<std::pair<uint8_t, uint16_t>>{{a, 0x16}, {b, 0x13}}));
    EXPECT_FALSE(gap_link_table[a].is_used);
    EXPECT_FALSE(gap_link_table[b].is_used);
    EXPECT_EQ(host_bt::disconn_cfms(), (std::vector<uint16_t>{hb}));
    EXPECT_EQ(le_link_find_by_link_id(ha), nullptr);
}

}  // namespace
