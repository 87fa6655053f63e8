/* GAP parameters and scan response, configuration, host-stack status messages, links
 * and disconnect callbacks. */
#include <cstring>
#include <type_traits>

#include "bluetooth/gap/gap_msg.h"
#include "gap_vendor_cmd.h"
#include "host_bt.h"
#include "host_mesh.h"
#include "sched_fixture.h"

/* The scheduler declares lekit's vendor command itself: it must match lekit's. */
static_assert(std::is_same<decltype(le_vendor_modify_bt_le_fw_policy),
                           T_GAP_CAUSE(uint32_t, uint32_t)>::value,
              "fw policy command signature");

namespace sched_test {
namespace {

std::vector<uint8_t> scan_rsp()
{
    return host_bt::radio::adv_param(GAP_PARAM_SCAN_RSP_DATA);
}

TEST_F(SchedTest, ConfigurationLoadsScanAndAdvertisingParameters)
{
    boot(false);
    using host_bt::radio::adv_param;
    using host_bt::radio::scan_param;
    EXPECT_EQ(gap_scheduler.task_num, GAP_SCHED_TASK_NUM);
    EXPECT_EQ(scan_param(GAP_PARAM_SCAN_MODE), std::vector<uint8_t>{0});
    EXPECT_EQ(scan_param(GAP_PARAM_SCAN_INTERVAL), (std::vector<uint8_t>{0x20, 0}));
    EXPECT_EQ(scan_param(GAP_PARAM_SCAN_WINDOW), (std::vector<uint8_t>{0x20, 0}));
    EXPECT_EQ(scan_param(GAP_PARAM_SCAN_FILTER_POLICY), std::vector<uint8_t>{0});
    EXPECT_EQ(scan_param(GAP_PARAM_SCAN_FILTER_DUPLICATES), std::vector<uint8_t>{0});
    EXPECT_EQ(adv_param(GAP_PARAM_ADV_EVENT_TYPE), std::vector<uint8_t>{3});
    EXPECT_EQ(adv_param(GAP_PARAM_ADV_DIRECT_ADDR_TYPE), std::vector<uint8_t>{0});
    EXPECT_EQ(adv_param(GAP_PARAM_ADV_DIRECT_ADDR), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(adv_param(GAP_PARAM_ADV_CHANNEL_MAP), std::vector<uint8_t>{7});
    EXPECT_EQ(adv_param(GAP_PARAM_ADV_FILTER_POLICY), std::vector<uint8_t>{0});
    EXPECT_EQ(adv_param(GAP_PARAM_ADV_INTERVAL_MIN), (std::vector<uint8_t>{0x20, 0}));
    EXPECT_EQ(adv_param(GAP_PARAM_ADV_INTERVAL_MAX), (std::vector<uint8_t>{0x20, 0}));
    EXPECT_EQ(scan_rsp(), (std::vector<uint8_t>{0x03, 0x19, 0x00, 0x00, 0x02, 0x0A, 0x00, 0x09,
                                                0x09, 'v', 't', 'x', '_', 'm', 'e', 's', 'h'}));
    EXPECT_EQ(gap_scheduler.interwave_scan_interval, GAP_SCHED_INTERWAVE_SCAN_INTERVAL);
    EXPECT_EQ(gap_scheduler.interwave_scan_window, GAP_SCHED_INTERWAVE_SCAN_WINDOW);
}

TEST_F(SchedTest, DeviceNameGoesIntoTheScanResponse)
{
    boot(false);
    struct Case {
        const char *name;
        uint16_t len;
        size_t stored; /* name octets in the scan response */
    };
    const Case cases[] = {
        {"node", 4, 4},
        {"node\0junk", 9, 4},                           /* the text ends at its NUL */
        {"abcdef", 3, 3},                               /* at most len */
        {"abcdefghijklmnopqrstuvwxyz0123", 30, 22},     /* cut to fit 31 octets */
        {"abcdefghijklmnopqrstuv", 22, 22},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char buf[40] = {};
        std::memcpy(buf, c.name, c.len);
        ASSERT_TRUE(gap_sched_params_set(GAP_SCHED_PARAMS_DEVICE_NAME, buf, c.len));
        const std::vector<uint8_t> rsp = scan_rsp();
        ASSERT_EQ(rsp.size(), c.stored + SCAN_RSP_NAME_OFFSET);
        EXPECT_LE(rsp.size(), size_t(SCAN_RSP_MAX_LEN));
        EXPECT_EQ(rsp[SCAN_RSP_NAME_LEN_OFFSET], c.stored + 1);
        EXPECT_EQ(rsp[SCAN_RSP_NAME_LEN_OFFSET + 1], 0x09);
        EXPECT_EQ(std::string(rsp.begin() + SCAN_RSP_NAME_OFFSET, rsp.end()),
                  std::string(c.name, c.stored));
        /* Appearance and TX power structures stay in front. */
        EXPECT_EQ(rsp[0], 0x03);
        EXPECT_EQ(rsp[1], 0x19);
        EXPECT_EQ(rsp[4], 0x02);
        EXPECT_EQ(rsp[5], 0x0A);
    }
    EXPECT_FALSE(gap_sched_params_set(GAP_SCHED_PARAMS_DEVICE_NAME, nullptr, 4));
}

TEST_F(SchedTest, AppearanceAndTxPowerGoIntoTheScanResponse)
{
    boot(false);
    uint16_t appearance = 0x1234;
    ASSERT_TRUE(gap_sched_params_set(GAP_SCHED_PARAMS_APPEARANCE, &appearance, 2));
    int8_t power = -4;
    ASSERT_TRUE(gap_sched_params_set(GAP_SCHED_PARAMS_TX_POWER, &power, 1));
    const std::vector<uint8_t> rsp = scan_rsp();
    ASSERT_EQ(rsp.size(), 17u);
    EXPECT_EQ(rsp[SCAN_RSP_APPEARANCE_OFFSET], 0x34);
    EXPECT_EQ(rsp[SCAN_RSP_APPEARANCE_OFFSET + 1], 0x12);
    EXPECT_EQ(rsp[SCAN_RSP_POWER_OFFSET], 0xFC);
    uint8_t stored[2] = {};
    ASSERT_EQ(le_get_gap_param(GAP_PARAM_APPEARANCE, stored), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(stored[0], 0x34);
    EXPECT_EQ(stored[1], 0x12);
}

TEST_F(SchedTest, ParameterLengthsAndTypes)
{
    boot(false);
    uint8_t one = 1;
    uint16_t two = 0x30;
    uint32_t four = 0;
    struct Case {
        gap_sched_params_type_t type;
        void *value;
        uint16_t len;
        bool ok;
    };
    const Case cases[] = {
        {GAP_SCHED_PARAMS_TX_POWER, &one, 1, true},
        {GAP_SCHED_PARAMS_TX_POWER, &two, 2, false},
        {GAP_SCHED_PARAMS_TX_POWER, nullptr, 1, false},
        {GAP_SCHED_PARAMS_APPEARANCE, &one, 1, false},
        {GAP_SCHED_PARAMS_APPEARANCE, nullptr, 2, false},
        {GAP_SCHED_PARAMS_BG_SCAN, &one, 1, true},
        {GAP_SCHED_PARAMS_BG_SCAN, &two, 2, false},
        {GAP_SCHED_PARAMS_SCAN_INTERVAL, &two, 2, true},
        {GAP_SCHED_PARAMS_SCAN_INTERVAL, &one, 1, false},
        {GAP_SCHED_PARAMS_SCAN_WINDOW, &four, 4, false},
        {GAP_SCHED_PARAMS_INTERWAVE_SCAN_INTERVAL, &two, 2, true},
        {GAP_SCHED_PARAMS_INTERWAVE_SCAN_WINDOW, nullptr, 2, false},
        {GAP_SCHED_PARAMS_TASK_NUM, &one, 1, true},
        {GAP_SCHED_PARAMS_TASK_NUM, &two, 2, false},
        {static_cast<gap_sched_params_type_t>(9), &one, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " len " << c.len);
        EXPECT_EQ(gap_sched_params_set(c.type, c.value, c.len), c.ok);
    }
    EXPECT_EQ(gap_scheduler.task_num, 1);
    EXPECT_TRUE(gap_scheduler.bg_scan);
    /* BG_SCAN is the only parameter read back; the others answer true and write nothing. */
    uint8_t out = 0xEE;
    EXPECT_TRUE(gap_sched_params_get(GAP_SCHED_PARAMS_BG_SCAN, &out, 1));
    EXPECT_EQ(out, 1);
    EXPECT_FALSE(gap_sched_params_get(GAP_SCHED_PARAMS_BG_SCAN, &out, 2));
    EXPECT_FALSE(gap_sched_params_get(GAP_SCHED_PARAMS_BG_SCAN, nullptr, 1));
    out = 0xEE;
    EXPECT_TRUE(gap_sched_params_get(GAP_SCHED_PARAMS_SCAN_INTERVAL, &out, 1));
    EXPECT_EQ(out, 0xEE);
}

TEST_F(SchedTest, UnchangedScanValueDoesNotAskForAReload)
{
    boot(true);
    uint16_t same = GAP_SCHED_SCAN_INTERVAL;
    ASSERT_TRUE(gap_sched_params_set(GAP_SCHED_PARAMS_SCAN_INTERVAL, &same, 2));
    EXPECT_FALSE(gap_scheduler.scan_modify);
    uint16_t changed = 0x21;
    ASSERT_TRUE(gap_sched_params_set(GAP_SCHED_PARAMS_INTERWAVE_SCAN_WINDOW, &changed, 2));
    EXPECT_TRUE(gap_scheduler.interwave_scan_modify);
    EXPECT_EQ(gap_scheduler.interwave_scan_window, 0x21);
}

mesh_inner_msg_t status(uint16_t sub_type, uint32_t parm)
{
    mesh_inner_msg_t m{};
    m.type = MESH_BT_STATUS_UPDATE;
    m.sub_type = sub_type;
    m.parm = parm;
    return m;
}

TEST_F(SchedTest, OutdatedDeviceStateIsIgnored)
{
    boot(false);
    /* The stack reports scanning, but by now it is idle again. */
    T_GAP_DEV_STATE old = gap_device_state;
    old.gap_scan_state = GAP_SCAN_STATE_SCANNING;
    uint8_t octet;
    std::memcpy(&octet, &old, 1);
    uint8_t current;
    std::memcpy(&current, &gap_device_state, 1);
    host_log::clear();
    mesh_inner_msg_t m = status(GAP_MSG_LE_DEV_STATE_CHANGE, octet);
    gap_sched_handle_bt_status_msg(&m);
    EXPECT_EQ(gap_scheduler.state.scan, GAP_SCHED_STATE_IDLE);
    const host_log::Record *r = host_log::find_last("gap state outdated");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->message, host_log::format("gap_sched_handle_bt_status_msg: gap state outdated "
                                           "0x%x, curr 0x%x!",
                                           {uint32_t(octet), uint32_t(current)}));
    /* Only status messages are looked at. */
    m.type = MESH_APP_MSG;
    m.parm = current;
    gap_sched_handle_bt_status_msg(&m);
    gap_sched_handle_bt_status_msg(nullptr);
    EXPECT_EQ(sim_app::stats().mesh_run, 1u);
}

uint32_t conn_parm(uint8_t conn_id, uint8_t state, uint16_t cause)
{
    return conn_id | (uint32_t(state) << 8) | (uint32_t(cause) << 16);
}

std::vector<std::pair<int, gap_sched_link_t>> disc_calls;
void disc_a(gap_sched_link_t l) { disc_calls.push_back({0, l}); }
void disc_b(gap_sched_link_t l) { disc_calls.push_back({1, l}); }

TEST_F(SchedTest, ConnectionStateKeepsTheLinkRoleAndCallsDisconnectCallbacksInOrder)
{
    boot(false);
    disc_calls.clear();
    EXPECT_FALSE(gap_sched_disc_cb_reg(nullptr));
    ASSERT_TRUE(gap_sched_disc_cb_reg(disc_a));
    ASSERT_TRUE(gap_sched_disc_cb_reg(disc_b));
    EXPECT_FALSE(gap_sched_link_check());

    struct Case {
        uint8_t role;
        gap_sched_link_role_t expect;
    };
    for (const Case &c : {Case{GAP_LINK_ROLE_MASTER, GAP_SCHED_LINK_ROLE_MASTER},
                          Case{GAP_LINK_ROLE_SLAVE, GAP_SCHED_LINK_ROLE_SLAVE}}) {
        const uint8_t conn_id = host_bt::link_create(GAP_CONN_STATE_CONNECTED, c.role);
        ASSERT_EQ(conn_id, 0);
        run_ms(1); /* the stack's connection message reaches the mesh task */
        EXPECT_EQ(gap_scheduler.state.link[0], c.expect);
        EXPECT_TRUE(gap_sched_link_check());
        mesh_inner_msg_t m = status(GAP_MSG_LE_CONN_STATE_CHANGE,
                                    conn_parm(0, GAP_CONN_STATE_DISCONNECTED, 0x13));
        gap_sched_handle_bt_status_msg(&m);
        EXPECT_EQ(gap_scheduler.state.link[0], GAP_SCHED_LINK_ROLE_IDLE);
        EXPECT_FALSE(gap_sched_link_check());
        le_link_release(&gap_link_table[0]);
    }
    EXPECT_EQ(disc_calls, (std::vector<std::pair<int, gap_sched_link_t>>{{0, 0}, {1, 0}, {0, 0}, {1, 0}}));
    /* A second disconnection of an idle link calls nobody. */
    mesh_inner_msg_t again = status(GAP_MSG_LE_CONN_STATE_CHANGE,
                                    conn_parm(0, GAP_CONN_STATE_DISCONNECTED, 0));
    gap_sched_handle_bt_status_msg(&again);
    EXPECT_EQ(disc_calls.size(), 4u);

    /* A link other than 0 is beyond the scheduler's one link. */
    host_log::clear();
    mesh_inner_msg_t other = status(GAP_MSG_LE_CONN_STATE_CHANGE,
                                    conn_parm(1, GAP_CONN_STATE_CONNECTED, 0));
    gap_sched_handle_bt_status_msg(&other);
    EXPECT_EQ(gap_scheduler.state.link[0], GAP_SCHED_LINK_ROLE_IDLE);
    EXPECT_EQ(host_log::count("exceed the maximum supported link num 1"), 1u);

    /* Set-up in progress also counts as a link. */
    gap_scheduler.state.initiator = GAP_SCHED_STATE_START;
    EXPECT_TRUE(gap_sched_link_check());
    gap_scheduler.state.initiator = GAP_SCHED_STATE_IDLE;
}

TEST_F(SchedTest, DisconnectCallbackRegistrationFailsWithoutMemory)
{
    boot(false);
    host_rtos::heap_fail_nth(1);
    EXPECT_FALSE(gap_sched_disc_cb_reg(disc_a));
    EXPECT_TRUE(gap_sched_disc_cb_reg(disc_a));
    EXPECT_EQ(gap_scheduler.link_disc_cb_q.count, 1u);
}

TEST_F(SchedTest, StartWithoutMemoryLeavesTheSchedulerInert)
{
    boot(false);
    EXPECT_EQ(sim_app::shutdown(), "");
    /* The task array is the first allocation of the start. */
    gap_scheduler.task_num = GAP_SCHED_TASK_NUM;
    host_rtos::heap_fail_nth(1);
    host_log::clear();
    gap_sched_init();
    EXPECT_EQ(gap_scheduler.task, nullptr);
    EXPECT_EQ(gap_sched_task_get(), nullptr);
    gap_sched_run(GAP_SCHED_RUN_TYPE_UNKNOWN);
    gap_sched_scan(true);
    gap_sched_quit(nullptr);
    gap_sched_adv_done(GAP_SCHED_ADV_END_TYPE_SUCCESS);
    EXPECT_EQ(host_log::count("gap_sched_init: fail, no memory"), 1u);
    gap_sched_deinit();
    boot(false);
}

/* A second start is refused with a log message: the pool, the current task and the timer
 * of the first stay (TearDown's leak report holds every block to account). */
TEST_F(SchedTest, SecondStartIsRefusedWithoutLeaking)
{
    boot(true);
    submit(GAP_SCHED_TYPE_ADV, 0x01);
    gap_sched_task_p const pool = gap_scheduler.task;
    plt_timer_t const timer = gap_scheduler.timer;
    gap_sched_task_p const current = gap_scheduler.ptask_cur;
    const size_t timers = host_rtos::timer_count();
    host_log::clear();
    gap_sched_init();
    EXPECT_EQ(host_log::count("gap_sched_init: fail, already started"), 1u);
    EXPECT_EQ(gap_scheduler.task, pool);
    EXPECT_EQ(gap_scheduler.timer, timer);
    EXPECT_EQ(gap_scheduler.ptask_cur, current);
    EXPECT_EQ(host_rtos::timer_count(), timers);
    settle();
    ASSERT_EQ(completions.size(), 1u);
    /* Stopped, it starts again. */
    EXPECT_EQ(sim_app::shutdown(), "");
    boot(true);
    EXPECT_NE(gap_scheduler.task, nullptr);
}

/* A start that cannot allocate its pool gives its timer back, so a later start can
 * succeed without leaking it. */
TEST_F(SchedTest, FailedStartReleasesItsTimer)
{
    boot(false);
    EXPECT_EQ(sim_app::shutdown(), "");
    const size_t timers = host_rtos::timer_count();
    gap_scheduler.task_num = GAP_SCHED_TASK_NUM;
    host_rtos::heap_fail_nth(1);
    gap_sched_init();
    EXPECT_EQ(gap_scheduler.task, nullptr);
    EXPECT_EQ(gap_scheduler.timer, nullptr);
    EXPECT_EQ(host_rtos::timer_count(), timers);
    gap_sched_init();
    EXPECT_NE(gap_scheduler.task, nullptr);
    EXPECT_EQ(host_rtos::timer_count(), timers + 1);
    gap_sched_deinit();
    EXPECT_EQ(host_rtos::timer_count(), timers);
    boot(false);
}

TEST_F(SchedTest, TimerIsCreatedAtStartAndReleasedAtStop)
{
    boot(true);
    ASSERT_NE(gap_scheduler.timer, nullptr);
    EXPECT_EQ(host_rtos::timer_name(gap_scheduler.timer), "gst");
    const size_t timers = host_rtos::timer_count();
    gap_sched_deinit();
    EXPECT_EQ(host_rtos::timer_count(), timers - 1);
    EXPECT_EQ(gap_scheduler.ptask_cur, nullptr);
    boot(true);
}

}  // namespace
}  // namespace sched_test
