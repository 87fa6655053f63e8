/*
 * gap_ext_scan against the simulated controller on the virtual clock: parameters sent
 * only when changed, the per-PHY records, the scan state in the shared device state
 * with every change reported, a failure and a refusal at every step, reports handed to
 * the application with their buffer given back, and the scan timeout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "gap_ext_scan.h"
#include "host_bt.h"
#include "host_bt_ext.h"
#include "host_bt_radio.h"
#include "host_rtos.h"
#include "lekit.h"
#include "test_support.h"

namespace {

constexpr uint16_t LATENCY_MS = 2;

struct Report {
    uint16_t event_type;
    uint8_t data_status;
    uint8_t addr[6];
    uint8_t adv_sid;
    std::vector<uint8_t> data;
    bool had_buffer;
};
std::vector<Report> reports;

T_APP_RESULT app_cb(uint8_t type, void *p)
{
    if (type != GAP_MSG_LE_EXT_ADV_REPORT_INFO)
        return APP_RESULT_SUCCESS;
    const T_BTIF_LE_EXT_ADV_REPORT_INFO *r = static_cast<T_LE_CB_DATA *>(p)->p_le_ext_adv_report_info;
    Report out{r->event_type, r->data_status, {}, r->adv_sid, {}, r->p_data != nullptr};
    std::memcpy(out.addr, r->bd_addr, 6);
    if (r->p_data != nullptr)
        out.data.assign(r->p_data, r->p_data + r->data_len);
    reports.push_back(out);
    return APP_RESULT_SUCCESS;
}

/* The scan states reported with gap_send_dev_state, with their causes. */
std::vector<std::pair<uint8_t, uint16_t>> scan_reports()
{
    std::vector<std::pair<uint8_t, uint16_t>> out;
    for (const T_IO_MSG &m : host_bt::app_msgs()) {
        if (m.subtype != GAP_MSG_LE_DEV_STATE_CHANGE)
            continue;
        T_GAP_DEV_STATE_CHANGE c;
        std::memcpy(&c, &m.u.param, sizeof(c));
        out.emplace_back(uint8_t(c.new_state.gap_scan_state), c.cause);
    }
    return out;
}

using States = std::vector<std::pair<uint8_t, uint16_t>>;

class GapExtScan : public lekit_test::Fixture {
protected:
    void SetUp() override
    {
        lekit_test::Fixture::SetUp();
        reports.clear();
        lekit_init();
        le_register_app_cb(app_cb);
        host_bt::set_latency_ms(LATENCY_MS);
        lekit_test::logs_clear();
    }

    uint8_t scan_state() { return gap_device_state.gap_scan_state; }

    void start_scanning()
    {
        ASSERT_EQ(le_ext_scan_start(), GAP_CAUSE_SUCCESS);
        ASSERT_TRUE(host_rtos::run_until_idle());
        ASSERT_EQ(scan_state(), GAP_SCAN_STATE_SCANNING);
    }
};

TEST_F(GapExtScan, StartSendsParametersThenScanning)
{
    uint8_t phys = GAP_EXT_SCAN_PHYS_ALL;
    ASSERT_EQ(le_ext_scan_set_param(GAP_PARAM_EXT_SCAN_PHYS, 1, &phys), GAP_CAUSE_SUCCESS);
    T_GAP_LE_EXT_SCAN_PARAM coded{GAP_SCAN_MODE_PASSIVE, 0x0100, 0x0080};
    ASSERT_EQ(le_ext_scan_set_phy_param(LE_SCAN_PHY_LE_CODED, &coded), GAP_CAUSE_SUCCESS);
    uint16_t duration = 0x1234;
    ASSERT_EQ(le_ext_scan_set_param(GAP_PARAM_EXT_SCAN_DURATION, 2, &duration), GAP_CAUSE_SUCCESS);
    duration = 0;
    le_ext_scan_set_param(GAP_PARAM_EXT_SCAN_DURATION, 2, &duration);

    ASSERT_EQ(le_ext_scan_start(), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_START);
    ASSERT_EQ(host_bt::requests().size(), 1u);
    /* Own type, filter, PHYs, then the 1M record and the Coded record. */
    EXPECT_EQ(host_bt::requests()[0].rsp_type, BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP);
    EXPECT_EQ(host_bt::requests()[0].params,
              (std::vector<uint8_t>{0, 0, 5, 1, 0x40, 0x00, 0x20, 0x00, 0, 0x00, 0x01, 0x80, 0x00}));
    host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    ASSERT_EQ(host_bt::requests().size(), 2u);
    EXPECT_EQ(host_bt::requests()[1].rsp_type, BTIF_MSG_LE_EXT_SCAN_RSP);
    /* enable, filter duplicates, duration, period */
    EXPECT_EQ(host_bt::requests()[1].params, (std::vector<uint8_t>{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_START);
    host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_SCANNING);
    EXPECT_TRUE(host_bt::ext::scanning());
    EXPECT_EQ(scan_reports(), (States{{GAP_SCAN_STATE_START, 0}, {GAP_SCAN_STATE_SCANNING, 0}}));
}

TEST_F(GapExtScan, CodedOnlySendsTheCodedRecord)
{
    uint8_t phys = GAP_EXT_SCAN_PHYS_CODED_BIT;
    ASSERT_EQ(le_ext_scan_set_param(GAP_PARAM_EXT_SCAN_PHYS, 1, &phys), GAP_CAUSE_SUCCESS);
    T_GAP_LE_EXT_SCAN_PARAM coded{GAP_SCAN_MODE_PASSIVE, 0x0300, 0x0100};
    le_ext_scan_set_phy_param(LE_SCAN_PHY_LE_CODED, &coded);
    ASSERT_EQ(le_ext_scan_start(), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(host_bt::requests()[0].params,
              (std::vector<uint8_t>{0, 0, 4, 0, 0x00, 0x03, 0x00, 0x01}));
}

TEST_F(GapExtScan, SecondStartAndStopOutsideScanningAreRefused)
{
    EXPECT_EQ(le_ext_scan_stop(), GAP_CAUSE_INVALID_STATE);
    start_scanning();
    host_bt::clear_requests();
    lekit_test::logs_clear();
    EXPECT_EQ(le_ext_scan_start(), GAP_CAUSE_INVALID_STATE);
    EXPECT_TRUE(host_bt::requests().empty());
    const auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "le_ext_scan_start: invalid state %d");
    EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{GAP_SCAN_STATE_SCANNING}));
}

TEST_F(GapExtScan, UnchangedParametersAreNotSentAgain)
{
    start_scanning();
    ASSERT_EQ(le_ext_scan_stop(), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_STOP);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_IDLE);
    EXPECT_FALSE(host_bt::ext::scanning());

    host_bt::clear_requests();
    start_scanning();
    ASSERT_EQ(host_bt::requests().size(), 1u);
    EXPECT_EQ(host_bt::requests()[0].rsp_type, BTIF_MSG_LE_EXT_SCAN_RSP);

    /* Filter duplicates, duration and period do not mark the parameters changed; the
     * address type, filter policy, PHYs and PHY records do. */
    le_ext_scan_stop();
    host_rtos::run_until_idle();
    uint8_t one = 1;
    uint16_t two = 2;
    ASSERT_EQ(le_ext_scan_set_param(GAP_PARAM_EXT_SCAN_FILTER_DUPLICATES, 1, &one), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(le_ext_scan_set_param(GAP_PARAM_EXT_SCAN_PERIOD, 2, &two), GAP_CAUSE_SUCCESS);
    EXPECT_FALSE(gap_set_ext_scan_param);
    ASSERT_EQ(le_ext_scan_set_param(GAP_PARAM_EXT_SCAN_FILTER_POLICY, 1, &one), GAP_CAUSE_SUCCESS);
    EXPECT_TRUE(gap_set_ext_scan_param);
}

TEST_F(GapExtScan, SetParamChecksTypeLengthAndValue)
{
    const struct {
        T_LE_EXT_SCAN_PARAM_TYPE param;
        uint8_t len;
        uint16_t value;
        bool ok;
    } cases[] = {
        {GAP_PARAM_EXT_SCAN_LOCAL_ADDR_TYPE, 1, 3, true},
        {GAP_PARAM_EXT_SCAN_LOCAL_ADDR_TYPE, 1, 4, false},
        {GAP_PARAM_EXT_SCAN_LOCAL_ADDR_TYPE, 2, 1, false},
        {GAP_PARAM_EXT_SCAN_FILTER_POLICY, 1, 2, true},
        {GAP_PARAM_EXT_SCAN_PHYS, 1, 5, true},
        {GAP_PARAM_EXT_SCAN_PHYS, 1, 6, false},
        {GAP_PARAM_EXT_SCAN_FILTER_DUPLICATES, 1, 2, true},
        {GAP_PARAM_EXT_SCAN_FILTER_DUPLICATES, 0, 1, false},
        {GAP_PARAM_EXT_SCAN_DURATION, 2, 500, true},
        {GAP_PARAM_EXT_SCAN_DURATION, 1, 5, false},
        {GAP_PARAM_EXT_SCAN_PERIOD, 2, 7, true},
        {GAP_PARAM_EXT_SCAN_PERIOD, 4, 7, false},
        {static_cast<T_LE_EXT_SCAN_PARAM_TYPE>(0x346), 1, 0, false},
        {static_cast<T_LE_EXT_SCAN_PARAM_TYPE>(0x240), 1, 0, false},
    };
    for (const auto &c : cases) {
        lekit_test::logs_clear();
        uint8_t buf[4] = {uint8_t(c.value), uint8_t(c.value >> 8), 0, 0};
        const T_GAP_CAUSE r = le_ext_scan_set_param(c.param, c.len, buf);
        EXPECT_EQ(r, c.ok ? GAP_CAUSE_SUCCESS : GAP_CAUSE_INVALID_PARAM) << std::hex << c.param;
        if (!c.ok) {
            const auto logs = lekit_test::logs();
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_EQ(logs[0].fmt, "le_ext_scan_set_param: invalid param 0x%x");
            EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{uint32_t(c.param)}));
            continue;
        }
        uint8_t back[2] = {0xEE, 0xEE};
        ASSERT_EQ(le_ext_scan_get_param(c.param, back), GAP_CAUSE_SUCCESS);
        EXPECT_EQ(back[0], uint8_t(c.value));
        if (c.len == 2)
            EXPECT_EQ(back[1], uint8_t(c.value >> 8));
        else
            EXPECT_EQ(back[1], 0xEE); /* one octet written */
    }
    uint8_t v;
    EXPECT_EQ(le_ext_scan_get_param(static_cast<T_LE_EXT_SCAN_PARAM_TYPE>(0x346), &v), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_ext_scan_set_param(GAP_PARAM_EXT_SCAN_PHYS, 1, nullptr), GAP_CAUSE_INVALID_PARAM);
    T_GAP_LE_EXT_SCAN_PARAM rec{1, 0x40, 0x20};
    EXPECT_EQ(le_ext_scan_set_phy_param(static_cast<T_LE_EXT_SCAN_PHY_TYPE>(2), &rec), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_ext_scan_set_phy_param(LE_SCAN_PHY_LE_1M, nullptr), GAP_CAUSE_INVALID_PARAM);
}

/* Every request of a scan's start and stop is refused by the stack or failed by the
 * controller in turn; each time the state lands where the module says. */
TEST_F(GapExtScan, AFailureOrRefusalAtEveryStep)
{
    /* Parameters refused: nothing starts. */
    host_bt::refuse_next(BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP);
    EXPECT_EQ(le_ext_scan_start(), GAP_CAUSE_INVALID_STATE);
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_IDLE);
    EXPECT_TRUE(scan_reports().empty());

    /* Parameters failed: back to idle with the cause, and sent again next time. */
    host_bt::fail_next(BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP, 0x0112);
    ASSERT_EQ(le_ext_scan_start(), GAP_CAUSE_SUCCESS);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_IDLE);
    EXPECT_EQ(scan_reports(), (States{{GAP_SCAN_STATE_START, 0}, {GAP_SCAN_STATE_IDLE, 0x0112}}));
    EXPECT_TRUE(gap_set_ext_scan_param);

    /* Scan request refused after the parameters: idle, reported. */
    host_bt::clear_app_msgs();
    host_bt::clear_requests();
    ASSERT_EQ(le_ext_scan_start(), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(host_bt::requests()[0].rsp_type, BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP);
    host_bt::refuse_next(BTIF_MSG_LE_EXT_SCAN_RSP);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_IDLE);
    EXPECT_EQ(scan_reports(), (States{{GAP_SCAN_STATE_START, 0}, {GAP_SCAN_STATE_IDLE, 0}}));
    EXPECT_FALSE(gap_set_ext_scan_param);

    /* Scan failed at the controller. */
    host_bt::clear_app_msgs();
    host_bt::fail_next(BTIF_MSG_LE_EXT_SCAN_RSP, 0x010C);
    ASSERT_EQ(le_ext_scan_start(), GAP_CAUSE_SUCCESS);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(scan_reports(), (States{{GAP_SCAN_STATE_START, 0}, {GAP_SCAN_STATE_IDLE, 0x010C}}));

    /* Scan request refused with unchanged parameters. */
    host_bt::refuse_next(BTIF_MSG_LE_EXT_SCAN_RSP);
    EXPECT_EQ(le_ext_scan_start(), GAP_CAUSE_INVALID_STATE);
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_IDLE);

    /* Stop refused, then failed: scanning goes on. */
    start_scanning();
    host_bt::clear_app_msgs();
    host_bt::refuse_next(BTIF_MSG_LE_EXT_SCAN_RSP);
    EXPECT_EQ(le_ext_scan_stop(), GAP_CAUSE_INVALID_STATE);
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_SCANNING);
    host_bt::fail_next(BTIF_MSG_LE_EXT_SCAN_RSP, 0x011F);
    ASSERT_EQ(le_ext_scan_stop(), GAP_CAUSE_SUCCESS);
    host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_SCANNING);
    EXPECT_EQ(scan_reports(), (States{{GAP_SCAN_STATE_STOP, 0}, {GAP_SCAN_STATE_SCANNING, 0x011F}}));
}

TEST_F(GapExtScan, ControllerRefusesParametersItCannotUse)
{
    T_GAP_LE_EXT_SCAN_PARAM bad{GAP_SCAN_MODE_ACTIVE, 0x0010, 0x0020}; /* window above interval */
    le_ext_scan_set_phy_param(LE_SCAN_PHY_LE_1M, &bad);
    ASSERT_EQ(le_ext_scan_start(), GAP_CAUSE_SUCCESS);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(scan_reports().back(), (std::pair<uint8_t, uint16_t>{GAP_SCAN_STATE_IDLE, 0x0112}));
}

TEST_F(GapExtScan, LegacyAdvertisingIsReportedWithItsDataAndTheBufferGoesBack)
{
    start_scanning();
    host_bt::radio::RxReport rx;
    rx.pdu_type = host_bt::radio::PDU_ADV_NONCONN_IND;
    const uint8_t addr[6] = {6, 5, 4, 3, 2, 1};
    std::memcpy(rx.adv_addr, addr, 6);
    rx.payload = {0x02, 0x01, 0x06, 0x03, 0xFF, 0xAA, 0xBB};
    host_bt::radio::receive(rx);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].event_type, host_bt::ext::REPORT_LEGACY);
    EXPECT_EQ(reports[0].data_status, host_bt::ext::DATA_COMPLETE);
    EXPECT_EQ(std::vector<uint8_t>(reports[0].addr, reports[0].addr + 6), std::vector<uint8_t>(addr, addr + 6));
    EXPECT_EQ(reports[0].data, rx.payload);
    EXPECT_EQ(host_bt::buffers_outstanding(), 0u);
    /* Duplicates are filtered by default. */
    host_bt::radio::receive(rx);
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(GapExtScan, ReportWithoutDataGivesNoBufferBack)
{
    T_BTIF_LE_EXT_ADV_REPORT_INFO info;
    std::memset(&info, 0, sizeof(info));
    info.event_type = 0x0000;
    info.data_len = 0;
    info.p_data = nullptr;
    host_bt::deliver(BTIF_MSG_LE_EXT_ADV_REPORT_INFO, &info, sizeof(info));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].had_buffer);
    /* A buffer with data goes back after the callback. */
    info.data_len = 3;
    info.p_data = static_cast<uint8_t *>(host_bt::buffer_alloc(3));
    host_bt::deliver(BTIF_MSG_LE_EXT_ADV_REPORT_INFO, &info, sizeof(info));
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(host_bt::buffers_outstanding(), 0u);
}

TEST_F(GapExtScan, DurationEndsInScanTimeout)
{
    uint16_t duration = 5; /* 50 ms */
    ASSERT_EQ(le_ext_scan_set_param(GAP_PARAM_EXT_SCAN_DURATION, 2, &duration), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(le_ext_scan_start(), GAP_CAUSE_SUCCESS);
    host_rtos::run_for(host_rtos::ms(2 * LATENCY_MS));
    ASSERT_EQ(scan_state(), GAP_SCAN_STATE_SCANNING);
    host_bt::clear_app_msgs();
    host_rtos::run_for(host_rtos::ms(49));
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_SCANNING);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(scan_state(), GAP_SCAN_STATE_IDLE);
    EXPECT_FALSE(host_bt::ext::scanning());
    EXPECT_EQ(scan_reports(), (States{{GAP_SCAN_STATE_IDLE, 0}}));
    EXPECT_TRUE(lekit_test::logs().empty());

    /* A timeout outside scanning is logged and still ends in idle. */
    T_BTIF_LE_EXT_SCAN_RSP none{0};
    host_bt::deliver(BTIF_MSG_LE_SCAN_TIMEOUT_INFO, &none, sizeof(none));
    const auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "le_scan_handle_scan_timeout_info: invalid state %d");
}

}  // namespace
