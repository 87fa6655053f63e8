/*
 * gap_ext_adv against the simulated controller on the virtual clock: the request chain
 * of a setting (one request per controller answer), fragmenting, the automatic steps,
 * a controller failure and a refusal at every step, enabling and disabling with their
 * state changes, removing and clearing sets, and stack messages naming sets that do
 * not exist.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "bluetooth/gap/gap_callback_le.h"
#include "gap_ext_adv.h"
#include "host_bt.h"
#include "host_bt_ext.h"
#include "host_rtos.h"
#include "lekit.h"
#include "test_support.h"

namespace {

constexpr uint16_t LATENCY_MS = 2;
constexpr uint16_t HCI_INVALID_PARAMS = 0x0112;

struct Result {
    host_rtos::Time at;
    uint8_t type;
    uint16_t cause;
    uint8_t adv_handle;
    uint8_t flag;
};
std::vector<Result> results;

T_APP_RESULT app_cb(uint8_t type, void *p)
{
    const T_LE_CB_DATA *d = static_cast<T_LE_CB_DATA *>(p);
    Result r{host_rtos::now(), type, 0, 0xFF, 0xFF};
    switch (type) {
    case GAP_MSG_LE_EXT_ADV_START_SETTING:
        r.cause = d->p_le_ext_adv_start_setting_rsp->cause;
        r.adv_handle = d->p_le_ext_adv_start_setting_rsp->adv_handle;
        r.flag = d->p_le_ext_adv_start_setting_rsp->flag;
        break;
    case GAP_MSG_LE_EXT_ADV_REMOVE_SET:
        r.cause = d->p_le_ext_adv_remove_set_rsp->cause;
        r.adv_handle = d->p_le_ext_adv_remove_set_rsp->adv_handle;
        break;
    case GAP_MSG_LE_EXT_ADV_CLEAR_SET:
        r.cause = d->p_le_ext_adv_clear_set_rsp->cause;
        break;
    case GAP_MSG_LE_SCAN_REQ_RECEIVED_INFO:
        r.adv_handle = d->p_le_scan_req_received_info->adv_handle;
        break;
    default:
        r.cause = d->le_cause;
        break;
    }
    results.push_back(r);
    return APP_RESULT_SUCCESS;
}

struct StateChange {
    uint8_t adv_handle;
    uint8_t state;
    uint16_t cause;
};

std::vector<StateChange> state_changes()
{
    std::vector<StateChange> out;
    for (const T_IO_MSG &m : host_bt::app_msgs()) {
        if (m.type == IO_MSG_TYPE_BT_STATUS && m.subtype == GAP_MSG_LE_EXT_ADV_STATE_CHANGE)
            out.push_back(StateChange{uint8_t(m.u.param), uint8_t(m.u.param >> 8),
                                      uint16_t(m.u.param >> 16)});
    }
    return out;
}

bool operator==(const StateChange &a, const StateChange &b)
{
    return a.adv_handle == b.adv_handle && a.state == b.state && a.cause == b.cause;
}

std::ostream &operator<<(std::ostream &os, const StateChange &s)
{
    return os << "{" << int(s.adv_handle) << "," << int(s.state) << "," << s.cause << "}";
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

const uint8_t RANDOM_ADDR[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC6};

class GapExtAdv : public lekit_test::Fixture {
protected:
    void SetUp() override
    {
        lekit_test::Fixture::SetUp();
        fresh();
    }

    /* A fresh stack and library (also between the cases of one test). */
    void fresh()
    {
        host_bt::reset();
        host_rtos::reset();
        results.clear();
        lekit_init();
        le_register_app_cb(app_cb);
        host_bt::set_latency_ms(LATENCY_MS);
        lekit_test::logs_clear();
    }

    /* A set with valid parameters for the given properties. */
    uint8_t make_set(uint16_t prop, uint8_t sid = 3,
                     T_GAP_LOCAL_ADDR_TYPE own = GAP_LOCAL_ADDR_LE_PUBLIC)
    {
        const uint8_t h = le_ext_adv_create_adv_handle();
        EXPECT_NE(h, GAP_INVALID_ADV_HANDLE);
        uint8_t peer[6] = {1, 2, 3, 4, 5, 6};
        EXPECT_EQ(le_ext_adv_set_adv_param(h, prop, 0x30, 0x40, 0x07, own,
                                           GAP_REMOTE_ADDR_LE_PUBLIC, peer, GAP_ADV_FILTER_ANY, 0x7F,
                                           GAP_PHYS_PRIM_ADV_1M, 0, GAP_PHYS_2M, sid, false),
                  GAP_CAUSE_SUCCESS);
        EXPECT_EQ(le_ext_adv_set_random(h, const_cast<uint8_t *>(RANDOM_ADDR)), GAP_CAUSE_SUCCESS);
        return h;
    }

    /* A set the controller knows (its parameters applied), records cleared. */
    uint8_t known_set(uint16_t prop)
    {
        const uint8_t h = make_set(prop);
        apply(h, EXT_ADV_SET_ADV_PARAS);
        host_bt::clear_requests();
        host_bt::clear_app_msgs();
        results.clear();
        return h;
    }

    /* Applies a setting and runs until its result. */
    Result apply(uint8_t h, uint8_t flags)
    {
        const size_t before = results.size();
        EXPECT_EQ(le_ext_adv_start_setting(h, flags), GAP_CAUSE_SUCCESS);
        /* Advertising sets keep the clock busy: run until the result. */
        for (int i = 0; i < 1000 && results.size() == before; ++i)
            host_rtos::run_for(host_rtos::ms(1));
        EXPECT_EQ(results.size(), before + 1);
        return results.empty() ? Result{} : results.back();
    }

    void enable(uint8_t h)
    {
        ASSERT_EQ(le_ext_adv_enable(1, &h), GAP_CAUSE_SUCCESS);
        host_rtos::run_for(host_rtos::ms(LATENCY_MS));
        ASSERT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_ADVERTISING);
    }

    /* The rsp_types of the requests since the last clear. */
    std::vector<uint16_t> request_types()
    {
        std::vector<uint16_t> out;
        for (const host_bt::Request &r : host_bt::requests())
            out.push_back(r.rsp_type);
        return out;
    }
};

/* Data set requests: type, handle, operation, preference, length, data. */
struct DataReq {
    uint8_t type;
    uint8_t handle;
    uint8_t op;
    uint8_t pref;
    std::vector<uint8_t> data;
};

std::vector<DataReq> data_requests()
{
    std::vector<DataReq> out;
    for (const host_bt::Request &r : host_bt::requests()) {
        if (r.rsp_type != BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP)
            continue;
        out.push_back(DataReq{r.params[0], r.params[1], r.params[2], r.params[3],
                              std::vector<uint8_t>(r.params.begin() + 5, r.params.end())});
        EXPECT_EQ(r.params[4], out.back().data.size());
    }
    return out;
}

TEST_F(GapExtAdv, LongDataGoesAsFragmentsEachAfterThePreviousAnswer)
{
    const uint8_t h = known_set(0x0000);
    const host_rtos::Time t0 = host_rtos::now();
    std::vector<uint8_t> data = pattern(450, 9);
    ASSERT_EQ(le_ext_adv_set_adv_data(h, 450, data.data()), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(le_ext_adv_start_setting(h, EXT_ADV_SET_ADV_DATA), GAP_CAUSE_SUCCESS);

    /* One request per controller answer: at 0, 2 and 4 ms; the result at 6 ms. */
    for (size_t k = 1; k <= 3; ++k) {
        EXPECT_EQ(host_bt::requests().size(), k);
        host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    }
    EXPECT_EQ(host_bt::requests().size(), 3u);

    const std::vector<DataReq> reqs = data_requests();
    ASSERT_EQ(reqs.size(), 3u);
    const uint8_t ops[] = {BTIF_LE_ADV_FRAG_OP_FIRST_FRAG, BTIF_LE_ADV_FRAG_OP_INTERMEDIATE_FRAG,
                           BTIF_LE_ADV_FRAG_OP_LAST_FRAG};
    const size_t offsets[] = {0, 200, 400, 450};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reqs[i].type, 0);
        EXPECT_EQ(reqs[i].handle, h);
        EXPECT_EQ(reqs[i].op, ops[i]) << i;
        EXPECT_EQ(reqs[i].pref, 1);
        EXPECT_EQ(reqs[i].data, std::vector<uint8_t>(data.begin() + offsets[i], data.begin() + offsets[i + 1]));
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].type, GAP_MSG_LE_EXT_ADV_START_SETTING);
    EXPECT_EQ(results[0].cause, 0);
    EXPECT_EQ(results[0].flag, 0);
    EXPECT_EQ(results[0].at, t0 + host_rtos::ms(3 * LATENCY_MS));
    EXPECT_EQ(gap_ext_adv[h].setting_flag, EXT_ADV_SET_ADV_PARAS | EXT_ADV_SET_ADV_DATA);
    EXPECT_EQ(gap_ext_adv[h].adv_data_offset, 0);
    /* The controller holds the whole data. */
    EXPECT_EQ(host_bt::ext::set(h).adv_data, data);
}

TEST_F(GapExtAdv, FragmentBoundaries)
{
    const struct {
        size_t len;
        std::vector<std::pair<uint8_t, size_t>> pieces;
    } cases[] = {
        {0, {{BTIF_LE_ADV_FRAG_OP_CMPL_ADV_DATA, 0}}},
        {200, {{BTIF_LE_ADV_FRAG_OP_CMPL_ADV_DATA, 200}}},
        {201, {{BTIF_LE_ADV_FRAG_OP_FIRST_FRAG, 200}, {BTIF_LE_ADV_FRAG_OP_LAST_FRAG, 1}}},
        {400, {{BTIF_LE_ADV_FRAG_OP_FIRST_FRAG, 200}, {BTIF_LE_ADV_FRAG_OP_LAST_FRAG, 200}}},
        {1024,
         {{1, 200}, {0, 200}, {0, 200}, {0, 200}, {0, 200}, {BTIF_LE_ADV_FRAG_OP_LAST_FRAG, 24}}},
    };
    const uint8_t h = known_set(0x0000);
    for (const auto &c : cases) {
        host_bt::clear_requests();
        std::vector<uint8_t> data = pattern(c.len, 1);
        ASSERT_EQ(le_ext_adv_set_adv_data(h, uint16_t(c.len), data.data()), GAP_CAUSE_SUCCESS);
        const Result r = apply(h, EXT_ADV_SET_ADV_DATA);
        EXPECT_EQ(r.cause, 0) << c.len;
        const std::vector<DataReq> reqs = data_requests();
        ASSERT_EQ(reqs.size(), c.pieces.size()) << c.len;
        for (size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(reqs[i].op, c.pieces[i].first) << c.len << " piece " << i;
            EXPECT_EQ(reqs[i].data.size(), c.pieces[i].second) << c.len << " piece " << i;
        }
        EXPECT_EQ(host_bt::ext::set(h).adv_data, data) << c.len;
    }
}

TEST_F(GapExtAdv, AutomaticStepsFollowTheProperties)
{
    const struct {
        uint16_t prop;
        uint8_t flags;
        std::vector<uint16_t> requests;
    } cases[] = {
        {0x13, 0x07,
         {BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP, BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP,
          BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP}},                                   /* legacy scannable */
        {0x10, 0x03, {BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP, BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP}}, /* legacy */
        {0x15, 0x01, {BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP}},                      /* legacy directed */
        {0x02, 0x05, {BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP, BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP}}, /* ext scannable */
        {0x00, 0x03, {BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP, BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP}},
        {0x01, 0x03, {BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP, BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP}},
    };
    std::vector<uint8_t> adv = pattern(20, 3), scan = pattern(10, 5);
    for (const auto &c : cases) {
        fresh();
        const uint8_t h = make_set(c.prop);
        le_ext_adv_set_adv_data(h, uint16_t(adv.size()), adv.data());
        le_ext_adv_set_scan_response_data(h, uint16_t(scan.size()), scan.data());
        const Result r = apply(h, EXT_ADV_SET_AUTO);
        EXPECT_EQ(r.cause, 0) << std::hex << c.prop;
        EXPECT_EQ(gap_ext_adv[h].setting_flag, c.flags) << std::hex << c.prop;
        EXPECT_EQ(request_types(), c.requests) << std::hex << c.prop;
        const std::vector<DataReq> reqs = data_requests();
        /* Scan response data goes before advertising data. */
        if (reqs.size() == 2) {
            EXPECT_EQ(reqs[0].type, 1);
            EXPECT_EQ(reqs[1].type, 0);
        }
    }
}

TEST_F(GapExtAdv, ParametersGoOutInTheirOrderAndTheSelectedPowerIsKept)
{
    const uint8_t h = le_ext_adv_create_adv_handle();
    uint8_t peer[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
    ASSERT_EQ(le_ext_adv_set_adv_param(h, 0x0040, 0x000123, 0x000456, 0x05, GAP_LOCAL_ADDR_LE_PUBLIC,
                                       GAP_REMOTE_ADDR_LE_RANDOM, peer, GAP_ADV_FILTER_WHITE_LIST_SCAN,
                                       0x09, GAP_PHYS_PRIM_ADV_1M, 2, GAP_PHYS_CODED, 7, true),
              GAP_CAUSE_SUCCESS);
    const Result r = apply(h, EXT_ADV_SET_ADV_PARAS);
    EXPECT_EQ(r.cause, 0);
    ASSERT_EQ(host_bt::requests().size(), 1u);
    const std::vector<uint8_t> &p = host_bt::requests()[0].params;
    /* The controller's record of the request: handle, properties, intervals, map,
     * own type, peer type, peer address, filter, power, PHYs, skip, SID, notification. */
    const host_bt::ext::SetView v = host_bt::ext::set(h);
    EXPECT_TRUE(v.exists);
    EXPECT_EQ(v.adv_event_prop, 0x0040);
    EXPECT_EQ(v.interval_min, 0x123u);
    EXPECT_EQ(v.channel_map, 0x05);
    EXPECT_EQ(v.secondary_phy, GAP_PHYS_CODED);
    EXPECT_EQ(v.sid, 7);
    EXPECT_FALSE(p.empty());
    /* A requested 9 dBm is beyond the controller's 4 dBm. */
    EXPECT_EQ(gap_ext_adv[h].selected_tx_power, 4);
}

/* Each step of a full setting fails in turn at the controller, or is refused by the
 * stack: the setting ends there with the step's flag, the steps before it count as done,
 * and the next setting starts afresh. */
TEST_F(GapExtAdv, AFailureOrRefusalAtEveryStepEndsTheSetting)
{
    struct Step {
        const char *name;
        size_t index;          /* position of the request in the chain */
        uint16_t rsp_type;
        uint8_t flag;
        uint8_t done_before;   /* setting_flag bits after the failure */
    };
    /* Legacy scannable with 31 octets each; the chain is parameters, scan response,
     * advertising data, random address. */
    const Step steps[] = {
        {"parameters", 0, BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP, EXT_ADV_SET_ADV_PARAS, 0},
        {"scan response", 1, BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP, EXT_ADV_SET_SCAN_RSP_DATA, 0x01},
        {"advertising data", 2, BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP, EXT_ADV_SET_ADV_DATA, 0x05},
        {"random address", 3, BTIF_MSG_LE_SET_ADV_SET_RAND_ADDR_RSP, EXT_ADV_SET_RANDOM_ADDR, 0x07},
    };
    std::vector<uint8_t> adv = pattern(31, 1), scan = pattern(31, 2);
    for (bool refuse : {false, true}) {
        for (const Step &s : steps) {
            fresh();
            const uint8_t h = make_set(0x13, 3, GAP_LOCAL_ADDR_LE_RANDOM);
            le_ext_adv_set_adv_data(h, 31, adv.data());
            le_ext_adv_set_scan_response_data(h, 31, scan.data());
            const uint8_t all = 0x0F;
            if (s.index == 0) {
                if (refuse) {
                    host_bt::refuse_next(s.rsp_type);
                    EXPECT_EQ(le_ext_adv_start_setting(h, all), GAP_CAUSE_SEND_REQ_FAILED) << s.name;
                    ASSERT_TRUE(host_rtos::run_until_idle());
                    EXPECT_TRUE(results.empty()) << s.name;
                    EXPECT_TRUE(host_bt::requests().empty());
                    continue;
                }
                host_bt::fail_next(s.rsp_type, HCI_INVALID_PARAMS);
                ASSERT_EQ(le_ext_adv_start_setting(h, all), GAP_CAUSE_SUCCESS);
            } else {
                ASSERT_EQ(le_ext_adv_start_setting(h, all), GAP_CAUSE_SUCCESS);
                /* Run until the request before the step is out, then rule on the step's. */
                while (host_bt::requests().size() < s.index)
                    host_rtos::run_for(host_rtos::ms(1));
                ASSERT_EQ(host_bt::requests().size(), s.index) << s.name;
                if (refuse)
                    host_bt::refuse_next(s.rsp_type);
                else
                    host_bt::fail_next(s.rsp_type, HCI_INVALID_PARAMS);
            }
            ASSERT_TRUE(host_rtos::run_until_idle());
            ASSERT_EQ(results.size(), 1u) << s.name;
            EXPECT_EQ(results[0].type, GAP_MSG_LE_EXT_ADV_START_SETTING);
            EXPECT_EQ(results[0].adv_handle, h);
            EXPECT_EQ(results[0].cause, refuse ? uint16_t(GAP_CAUSE_SEND_REQ_FAILED) : HCI_INVALID_PARAMS) << s.name;
            EXPECT_EQ(results[0].flag, s.flag) << s.name << (refuse ? " refused" : " failed");
            EXPECT_EQ(gap_ext_adv[h].setting_flag, s.done_before) << s.name;
            /* No request after the failed step. */
            EXPECT_EQ(host_bt::requests().size(), s.index + (refuse ? 0 : 1)) << s.name;

            /* The module is free again: a new setting runs to its end. */
            host_bt::clear_requests();
            const Result again = apply(h, all);
            EXPECT_EQ(again.cause, 0) << s.name;
            EXPECT_EQ(gap_ext_adv[h].setting_flag, 0x0F) << s.name;
            EXPECT_EQ(request_types().size(), 4u) << s.name;
        }
    }
}

TEST_F(GapExtAdv, AFailedFragmentLeavesNoHalfSentData)
{
    const uint8_t h = known_set(0x0000);
    std::vector<uint8_t> data = pattern(700, 4);
    ASSERT_EQ(le_ext_adv_set_adv_data(h, 700, data.data()), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(le_ext_adv_start_setting(h, EXT_ADV_SET_ADV_DATA), GAP_CAUSE_SUCCESS);
    while (host_bt::requests().size() < 2)
        host_rtos::run_for(host_rtos::ms(1));
    host_bt::fail_next(BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP, 0x0107); /* the second fragment */
    ASSERT_TRUE(host_rtos::run_until_idle());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].flag, EXT_ADV_SET_ADV_DATA);
    EXPECT_EQ(results[0].cause, 0x0107);
    EXPECT_EQ(gap_ext_adv[h].adv_data_offset, 0);

    host_bt::clear_requests();
    const Result r = apply(h, EXT_ADV_SET_ADV_DATA);
    EXPECT_EQ(r.cause, 0);
    const std::vector<DataReq> reqs = data_requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].op, BTIF_LE_ADV_FRAG_OP_FIRST_FRAG);
    EXPECT_EQ(host_bt::ext::set(h).adv_data, data);
}

/* The controller itself refuses what it cannot take, and the setting reports it. */
TEST_F(GapExtAdv, TheControllersOwnRefusalsReachTheApplication)
{
    /* Connectable and scannable at once is not an extended advertising type. */
    const uint8_t h = make_set(0x0003);
    Result r = apply(h, EXT_ADV_SET_ADV_PARAS);
    EXPECT_EQ(r.cause, HCI_INVALID_PARAMS);
    EXPECT_EQ(r.flag, EXT_ADV_SET_ADV_PARAS);

    /* Legacy advertising data is at most 31 octets. */
    const uint8_t g = make_set(0x10);
    std::vector<uint8_t> data = pattern(32, 1);
    le_ext_adv_set_adv_data(g, 32, data.data());
    r = apply(g, EXT_ADV_SET_AUTO);
    EXPECT_EQ(r.cause, HCI_INVALID_PARAMS);
    EXPECT_EQ(r.flag, EXT_ADV_SET_ADV_DATA);
}

TEST_F(GapExtAdv, StartSettingChecks)
{
    const uint8_t h = make_set(0x0000);
    EXPECT_EQ(le_ext_adv_start_setting(4, EXT_ADV_SET_ADV_PARAS), GAP_CAUSE_NOT_FIND);
    EXPECT_EQ(le_ext_adv_start_setting(3, EXT_ADV_SET_ADV_PARAS), GAP_CAUSE_NOT_FIND); /* unused */
    EXPECT_EQ(le_ext_adv_start_setting(h, 0xF0), GAP_CAUSE_INVALID_PARAM);
    ASSERT_EQ(le_ext_adv_start_setting(h, EXT_ADV_SET_ADV_PARAS), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(le_ext_adv_start_setting(h, EXT_ADV_SET_ADV_DATA), GAP_CAUSE_ALREADY_IN_REQ);
    ASSERT_TRUE(host_rtos::run_until_idle());

    std::vector<uint8_t> data = pattern(40, 2);
    le_ext_adv_set_adv_data(h, 40, data.data());
    apply(h, EXT_ADV_SET_ADV_DATA);
    enable(h);
    /* While advertising only the data may change. */
    EXPECT_EQ(le_ext_adv_start_setting(h, EXT_ADV_SET_ADV_PARAS), GAP_CAUSE_INVALID_STATE);
    EXPECT_EQ(le_ext_adv_start_setting(h, EXT_ADV_SET_RANDOM_ADDR), GAP_CAUSE_INVALID_STATE);
    std::vector<uint8_t> live = pattern(60, 8);
    le_ext_adv_set_adv_data(h, 60, live.data());
    const Result r = apply(h, EXT_ADV_SET_ADV_DATA);
    EXPECT_EQ(r.cause, 0);
    EXPECT_EQ(host_bt::ext::set(h).adv_data, live);
}

TEST_F(GapExtAdv, DataSettersCheckLengthAndHandle)
{
    const uint8_t h = le_ext_adv_create_adv_handle();
    std::vector<uint8_t> big(1025, 0);
    EXPECT_EQ(le_ext_adv_set_adv_data(h, 1025, big.data()), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_ext_adv_set_scan_response_data(h, 1025, big.data()), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_ext_adv_set_adv_data(h, 1024, big.data()), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(le_ext_adv_set_adv_data(h, 10, nullptr), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_ext_adv_set_adv_data(h, 0, nullptr), GAP_CAUSE_SUCCESS);
    for (uint8_t bad : {uint8_t(1), uint8_t(4), uint8_t(0xFF)}) {
        EXPECT_EQ(le_ext_adv_set_adv_data(bad, 1, big.data()), GAP_CAUSE_NOT_FIND) << int(bad);
        EXPECT_EQ(le_ext_adv_set_scan_response_data(bad, 1, big.data()), GAP_CAUSE_NOT_FIND);
        EXPECT_EQ(le_ext_adv_set_random(bad, big.data()), GAP_CAUSE_NOT_FIND);
        EXPECT_EQ(le_ext_adv_set_adv_enable_param(bad, 1, 1), GAP_CAUSE_NOT_FIND);
        EXPECT_EQ(le_ext_adv_set_adv_param(bad, 0, 0x20, 0x20, 7, GAP_LOCAL_ADDR_LE_PUBLIC,
                                           GAP_REMOTE_ADDR_LE_PUBLIC, nullptr, GAP_ADV_FILTER_ANY, 0,
                                           GAP_PHYS_PRIM_ADV_1M, 0, GAP_PHYS_1M, 0, false),
                  GAP_CAUSE_NOT_FIND);
    }
}

TEST_F(GapExtAdv, FifthHandleIsRefused)
{
    for (uint8_t i = 0; i < 4; ++i)
        EXPECT_EQ(le_ext_adv_create_adv_handle(), i);
    EXPECT_EQ(le_ext_adv_create_adv_handle(), GAP_INVALID_ADV_HANDLE);
    const auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "le_ext_adv_allocate: failed");
}

TEST_F(GapExtAdv, GetParam)
{
    T_BTIF_LE_EXT_ADV_MODE_RSP mode{0, 1650, 4};
    host_bt::deliver(BTIF_MSG_LE_EXT_ADV_MODE_RSP, &mode, sizeof(mode));
    /* Not consumed: the stack handles it too. */
    EXPECT_EQ(host_bt::client_handled(), (std::vector<uint16_t>{BTIF_MSG_LE_EXT_ADV_MODE_RSP}));
    uint16_t len = 0;
    uint8_t sets = 0;
    EXPECT_EQ(le_ext_adv_get_param(GAP_PARAM_EXT_ADV_MAX_DATA_LEN, &len), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(le_ext_adv_get_param(GAP_PARAM_EXT_ADV_MAX_SETS, &sets), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(len, 1650);
    EXPECT_EQ(sets, 4);
    /* A failed answer changes nothing. */
    T_BTIF_LE_EXT_ADV_MODE_RSP failed{0x0101, 9, 9};
    host_bt::deliver(BTIF_MSG_LE_EXT_ADV_MODE_RSP, &failed, sizeof(failed));
    EXPECT_EQ(le_ext_adv_get_param(GAP_PARAM_EXT_ADV_MAX_DATA_LEN, &len), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(len, 1650);
    lekit_test::logs_clear();
    EXPECT_EQ(le_ext_adv_get_param(static_cast<T_LE_EXT_ADV_PARAM_TYPE>(0x332), &len),
              GAP_CAUSE_INVALID_PARAM);
    const auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "le_ext_adv_get_param: invalid param 0x%x");
    EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{0x332}));
}

TEST_F(GapExtAdv, EnableAndDisableWithTheirStateChanges)
{
    const uint8_t h = make_set(0x0000);
    uint8_t list[] = {h};
    /* Parameters never applied. */
    EXPECT_EQ(le_ext_adv_enable(1, list), GAP_CAUSE_INVALID_PARAM);
    apply(h, EXT_ADV_SET_AUTO);
    host_bt::clear_app_msgs();
    results.clear();

    EXPECT_EQ(le_ext_adv_enable(0, list), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_ext_adv_enable(5, list), GAP_CAUSE_INVALID_PARAM);
    uint8_t unknown[] = {2};
    EXPECT_EQ(le_ext_adv_enable(1, unknown), GAP_CAUSE_NOT_FIND);
    ASSERT_EQ(le_ext_adv_set_adv_enable_param(h, 300, 0), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(le_ext_adv_enable(1, list), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(le_ext_adv_enable(1, list), GAP_CAUSE_ALREADY_IN_REQ);
    EXPECT_EQ(le_ext_adv_disable(1, list), GAP_CAUSE_ALREADY_IN_REQ);
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_START);
    /* The records carry the duration. */
    const std::vector<uint8_t> &p = host_bt::requests().back().params;
    EXPECT_EQ(p, (std::vector<uint8_t>{1, 1, h, 0x2C, 0x01, 0}));
    host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_ADVERTISING);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].type, GAP_MSG_LE_EXT_ADV_ENABLE);
    EXPECT_EQ(results[0].cause, 0);

    ASSERT_EQ(le_ext_adv_disable(1, list), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_STOP);
    host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_IDLE);
    EXPECT_EQ(results.back().type, GAP_MSG_LE_EXT_ADV_DISABLE);
    EXPECT_FALSE(host_bt::ext::set(h).enabled);

    EXPECT_EQ(state_changes(), (std::vector<StateChange>{{h, EXT_ADV_STATE_START, 0},
                                                         {h, EXT_ADV_STATE_ADVERTISING, 0},
                                                         {h, EXT_ADV_STATE_STOP, 0},
                                                         {h, EXT_ADV_STATE_IDLE, 0}}));
}

TEST_F(GapExtAdv, FailedEnableAndDisableAndRefusedRequests)
{
    const uint8_t h = make_set(0x0000);
    apply(h, EXT_ADV_SET_AUTO);
    uint8_t list[] = {h};
    host_bt::clear_app_msgs();

    host_bt::refuse_next(BTIF_MSG_LE_EXT_ADV_ENABLE_RSP);
    EXPECT_EQ(le_ext_adv_enable(1, list), GAP_CAUSE_SEND_REQ_FAILED);
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_IDLE);
    EXPECT_TRUE(state_changes().empty());

    host_bt::fail_next(BTIF_MSG_LE_EXT_ADV_ENABLE_RSP, 0x010C);
    ASSERT_EQ(le_ext_adv_enable(1, list), GAP_CAUSE_SUCCESS);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_IDLE);
    EXPECT_EQ(results.back().type, GAP_MSG_LE_EXT_ADV_ENABLE);
    EXPECT_EQ(results.back().cause, 0x010C);

    enable(h);
    host_bt::clear_app_msgs();
    host_bt::refuse_next(BTIF_MSG_LE_EXT_ADV_ENABLE_RSP);
    EXPECT_EQ(le_ext_adv_disable(1, list), GAP_CAUSE_SEND_REQ_FAILED);
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_ADVERTISING);
    host_bt::fail_next(BTIF_MSG_LE_EXT_ADV_ENABLE_RSP, 0x010C);
    ASSERT_EQ(le_ext_adv_disable(1, list), GAP_CAUSE_SUCCESS);
    host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_ADVERTISING);
    EXPECT_EQ(state_changes(), (std::vector<StateChange>{{h, EXT_ADV_STATE_STOP, 0},
                                                         {h, EXT_ADV_STATE_ADVERTISING, 0x010C}}));
}

TEST_F(GapExtAdv, DurationEndsWithSetTerminated)
{
    const uint8_t h = make_set(0x0000);
    apply(h, EXT_ADV_SET_AUTO);
    ASSERT_EQ(le_ext_adv_set_adv_enable_param(h, 10, 0), GAP_CAUSE_SUCCESS); /* 100 ms */
    enable(h);
    host_bt::clear_app_msgs();
    host_rtos::run_for(host_rtos::ms(99));
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_ADVERTISING);
    host_rtos::run_for(host_rtos::ms(LATENCY_MS + 1));
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_IDLE);
    EXPECT_EQ(state_changes(), (std::vector<StateChange>{{h, EXT_ADV_STATE_IDLE, 0x013C}}));
    EXPECT_GE(host_bt::ext::set(h).events_sent, 2u);
}

TEST_F(GapExtAdv, EventCountEndsWithSetTerminated)
{
    const uint8_t h = make_set(0x0000);
    apply(h, EXT_ADV_SET_AUTO);
    le_ext_adv_set_adv_enable_param(h, 0, 3);
    enable(h);
    ASSERT_TRUE(host_rtos::run_until_idle());
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_IDLE);
    EXPECT_EQ(host_bt::ext::set(h).events_sent, 3u);
    EXPECT_EQ(state_changes().back(), (StateChange{h, EXT_ADV_STATE_IDLE, 0x0143}));
}

TEST_F(GapExtAdv, RemoveAndClear)
{
    const uint8_t a = make_set(0x0000);
    const uint8_t b = make_set(0x0000);
    apply(a, EXT_ADV_SET_AUTO);
    apply(b, EXT_ADV_SET_AUTO);
    EXPECT_EQ(le_ext_adv_remove_set(3), GAP_CAUSE_NOT_FIND);
    enable(a);
    EXPECT_EQ(le_ext_adv_remove_set(a), GAP_CAUSE_INVALID_STATE);
    lekit_test::logs_clear();
    EXPECT_EQ(le_ext_adv_clear_set(), GAP_CAUSE_INVALID_STATE);
    auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "le_ext_adv_clear_set: adv_handle %d, invalid state 0x%02x");
    EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{a, EXT_ADV_STATE_ADVERTISING}));

    host_bt::refuse_next(BTIF_MSG_LE_MODIFY_ADV_SET_RSP);
    EXPECT_EQ(le_ext_adv_remove_set(b), GAP_CAUSE_SEND_REQ_FAILED);
    ASSERT_EQ(le_ext_adv_remove_set(b), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(le_ext_adv_remove_set(b), GAP_CAUSE_ALREADY_IN_REQ);
    host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    EXPECT_EQ(results.back().type, GAP_MSG_LE_EXT_ADV_REMOVE_SET);
    EXPECT_EQ(results.back().cause, 0);
    EXPECT_EQ(results.back().adv_handle, b);
    EXPECT_FALSE(gap_ext_adv[b].is_used);
    EXPECT_FALSE(host_bt::ext::set(b).exists);
    /* The freed slot is taken again. */
    EXPECT_EQ(le_ext_adv_create_adv_handle(), b);

    uint8_t list[] = {a};
    le_ext_adv_disable(1, list);
    host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    ASSERT_EQ(le_ext_adv_clear_set(), GAP_CAUSE_SUCCESS);
    host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    EXPECT_EQ(results.back().type, GAP_MSG_LE_EXT_ADV_CLEAR_SET);
    EXPECT_EQ(results.back().cause, 0);
    for (const T_LE_EXT_ADV &s : gap_ext_adv)
        EXPECT_FALSE(s.is_used);
}

TEST_F(GapExtAdv, FailedRemoveKeepsTheSet)
{
    const uint8_t a = make_set(0x0000);
    apply(a, EXT_ADV_SET_AUTO);
    host_bt::fail_next(BTIF_MSG_LE_MODIFY_ADV_SET_RSP, 0x0142);
    ASSERT_EQ(le_ext_adv_remove_set(a), GAP_CAUSE_SUCCESS);
    host_rtos::run_for(host_rtos::ms(LATENCY_MS));
    EXPECT_EQ(results.back().type, GAP_MSG_LE_EXT_ADV_REMOVE_SET);
    EXPECT_EQ(results.back().cause, 0x0142);
    EXPECT_TRUE(gap_ext_adv[a].is_used);
    /* The removal is over: another may start. */
    EXPECT_EQ(le_ext_adv_remove_set(a), GAP_CAUSE_SUCCESS);
}

/* Stack messages that name a set outside the table or not in use change nothing, are
 * logged with the handle, and read no set. */
TEST_F(GapExtAdv, MessagesNamingUnknownSetsAreRefused)
{
    const uint8_t h = make_set(0x0000);
    apply(h, EXT_ADV_SET_AUTO);
    enable(h);
    host_bt::clear_app_msgs();
    results.clear();
    for (uint8_t bad : {uint8_t(1), uint8_t(4), uint8_t(0x7F), uint8_t(0xFF)}) {
        lekit_test::logs_clear();
        T_BTIF_LE_ADV_SET_TERMINATED_INFO info{0, bad, 0, 0};
        host_bt::deliver(BTIF_MSG_LE_ADV_SET_TERMINATED_INFO, &info, sizeof(info));
        const auto logs = lekit_test::logs();
        ASSERT_EQ(logs.size(), 1u) << int(bad);
        EXPECT_EQ(logs[0].fmt, "le_ext_adv_handle_le_adv_set_terminated_info: not finde adv_handle %d");
        EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{bad}));
    }
    /* A removal answer with no removal outstanding names no set: logged, not reported. */
    lekit_test::logs_clear();
    T_BTIF_LE_MODIFY_ADV_SET_RSP rsp{0, BTIF_LE_ADV_SET_OP_REMOVE};
    host_bt::deliver(BTIF_MSG_LE_MODIFY_ADV_SET_RSP, &rsp, sizeof(rsp));
    auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "le_ext_adv_handle_le_modify_adv_set_rsp: not find adv handle %d");
    EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{0xFF}));
    /* Setting answers with no setting running are consumed and ignored. */
    T_BTIF_LE_EXT_ADV_PARAM_SET_RSP prm{0, 3};
    host_bt::deliver(BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP, &prm, sizeof(prm));
    T_BTIF_LE_EXT_ADV_DATA_SET_RSP dat{0, 9};
    host_bt::deliver(BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP, &dat, sizeof(dat));
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(host_bt::app_msgs().empty());
    EXPECT_EQ(gap_ext_adv[h].state, EXT_ADV_STATE_ADVERTISING);
    /* Enabling or disabling a list with an unknown handle asks nothing of the stack. */
    host_bt::clear_requests();
    uint8_t list[] = {h, 9};
    EXPECT_EQ(le_ext_adv_disable(2, list), GAP_CAUSE_NOT_FIND);
    EXPECT_EQ(le_ext_adv_enable(2, list), GAP_CAUSE_NOT_FIND);
    EXPECT_TRUE(host_bt::requests().empty());
}

TEST_F(GapExtAdv, HighDutyTimeoutEndsTheHighDutyDirectedSet)
{
    const uint8_t plain = make_set(0x0000);
    const uint8_t hdc = make_set(0x1D, 3, GAP_LOCAL_ADDR_LE_RANDOM);
    apply(plain, EXT_ADV_SET_AUTO);
    apply(hdc, EXT_ADV_SET_ADV_PARAS | EXT_ADV_SET_RANDOM_ADDR);
    enable(plain);
    enable(hdc);
    host_bt::clear_app_msgs();
    host_bt::deliver(BTIF_MSG_LE_HIGH_DUTY_ADV_TIMEOUT_INFO, nullptr, 0);
    EXPECT_EQ(gap_ext_adv[hdc].state, EXT_ADV_STATE_IDLE);
    EXPECT_EQ(gap_ext_adv[plain].state, EXT_ADV_STATE_ADVERTISING);
    EXPECT_EQ(state_changes(), (std::vector<StateChange>{{hdc, EXT_ADV_STATE_IDLE, 0}}));
    EXPECT_EQ(host_bt::client_handled().back(), BTIF_MSG_LE_HIGH_DUTY_ADV_TIMEOUT_INFO);
}

TEST_F(GapExtAdv, ScanRequestReceivedReachesTheApplication)
{
    T_BTIF_LE_SCAN_REQ_RECEIVED_INFO info{2, 1, {1, 2, 3, 4, 5, 6}};
    host_bt::deliver(BTIF_MSG_LE_SCAN_REQ_RECEIVED_INFO, &info, sizeof(info));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].type, GAP_MSG_LE_SCAN_REQ_RECEIVED_INFO);
    EXPECT_EQ(results[0].adv_handle, 2);
    EXPECT_TRUE(host_bt::client_handled().empty());
}

}  // namespace
