/* Sending beacons: the published samples octet for octet, periods and jitter on the
 * virtual clock, the subnets' turns, the repetition settings, and the beacons that are
 * skipped. */
#include <algorithm>
#include <cstring>
#include <set>

#include "beacon_fixture.h"
#include "beacon_samples.h"
#include "gap_scheduler.h"
#include "host_bt_radio.h"
#include "host_mesh.h"
#include "mesh_bearer.h"
#include "mesh_proxy_ctx.h"
#include "mesh_security.h"
#include "os/os_timer.h"

namespace beacon_test {
namespace {

const Bytes kKeyA = hex("7dd7364cd842ad18c17c2b820c84c3d6");
const Bytes kKeyB = hex("f7a2a44f8e8a8029064f173ddc1e2b00");
const Bytes kKeyC = hex("3bbb6f1fbd53e157417f308ce7aec58f");

Bytes net_id_of(const Bytes &key)
{
    uint8_t id[8];
    mesh_k3(id, key.data());
    return Bytes(id, id + 8);
}

/* The Network ID field of a sent secure network beacon. */
Bytes net_id_in(const SentPdu &s)
{
    return Bytes(s.pdu.begin() + 2, s.pdu.begin() + 10);
}

std::vector<Time> gaps(const std::vector<SentPdu> &sent)
{
    std::vector<Time> out;
    for (size_t i = 1; i < sent.size(); ++i)
        out.push_back(sent[i].at - sent[i - 1].at);
    return out;
}

using BeaconSendTest = BeaconTest;

TEST_F(BeaconSendTest, UnprovisionedDeviceBeaconSamplesAreSentOctetForOctet)
{
    const auto samples = beacon_samples::udb();
    ASSERT_EQ(samples.size(), 3u);
    bool with_uri = false, without_uri = false;
    for (const auto &s : samples) {
        SCOPED_TRACE(s.label);
        doubles::sent.clear();
        std::memcpy(mesh_node.dev_uuid, s.dev_uuid.data(), 16);
        mesh_node.oob_info = s.oob_info;
        mesh_node.uri_flag = 0;
        if (!s.uri_data.empty()) {
            beacon_uri_hash_gen(s.uri_data.data(), uint16_t(s.uri_data.size()));
            EXPECT_EQ(mesh_node.uri_flag, 1);
            /* The hash advertised is the first four octets of s1(URI Data). */
            const Bytes first_four(s.uri_hash.begin(), s.uri_hash.begin() + 4);
            EXPECT_EQ(to_hex(mesh_node.uri_hash, 4), to_hex(first_four));
            with_uri = true;
        } else {
            without_uri = true;
        }

        beacon_start();
        EXPECT_EQ(mesh_node.features.udb, 1u);
        ASSERT_EQ(doubles::sent.size(), 1u);
        const SentPdu &p = doubles::sent[0];
        EXPECT_EQ(p.type, BEARER_PKT_TYPE_MESH_BEACON);
        EXPECT_TRUE(p.header_free);
        EXPECT_EQ(to_hex(p.pdu), to_hex(s.beacon));
        EXPECT_EQ(p.pdu.size(), s.uri_data.empty() ? 19u : 23u);
        EXPECT_EQ(log_count("beacon_udb_send: udb = "), 1u);
        EXPECT_EQ(to_hex(dump_after("beacon_udb_send: udb = ")), to_hex(s.beacon));
        beacon_stop();
        EXPECT_EQ(mesh_node.features.udb, 0u);
        host_log::clear();
    }
    EXPECT_TRUE(with_uri && without_uri);
}

TEST_F(BeaconSendTest, SecureNetworkBeaconSamplesAreSentOctetForOctet)
{
    const auto samples = beacon_samples::snb();
    ASSERT_EQ(samples.size(), 3u);
    bool iv_update_seen = false;
    for (const auto &s : samples) {
        SCOPED_TRACE(s.label);
        doubles::sent.clear();
        doubles::proxy.clear();
        provision(s.iv_index);
        mesh_node.iv_update_flag = s.iv_update;
        iv_update_seen |= s.iv_update;
        ASSERT_EQ(add_net_key(0, s.net_key), 0u);
        const net_key_t *key = mesh_node.net_key_list[0].pnet_key[0];
        ASSERT_EQ(to_hex(key->net_id, 8), to_hex(s.network_id));
        ASSERT_EQ(to_hex(key->beacon_key, 16), to_hex(s.beacon_key));
        /* The test's own builder agrees with the sample too. */
        const Bytes built_here = make_snb(s.net_key, s.key_refresh, s.iv_update, s.iv_index);
        EXPECT_EQ(to_hex(built_here), to_hex(s.beacon));

        beacon_start();
        EXPECT_EQ(mesh_node.features.snb, 1u);
        ASSERT_EQ(doubles::sent.size(), 1u);
        EXPECT_EQ(doubles::sent[0].type, BEARER_PKT_TYPE_MESH_BEACON);
        EXPECT_TRUE(doubles::sent[0].header_free);
        EXPECT_EQ(to_hex(doubles::sent[0].pdu), to_hex(s.beacon));
        EXPECT_EQ(log_count("beacon_snb_send: NetKey index = 0, snb = "), 1u);
        EXPECT_EQ(to_hex(dump_after("beacon_snb_send: NetKey index = 0, snb = ")),
                  to_hex(s.beacon));

        beacon_t built{};
        ASSERT_TRUE(beacon_snb_gen(0, &built));
        EXPECT_EQ(to_hex(reinterpret_cast<uint8_t *>(&built), 22), to_hex(s.beacon));

        /* The same beacon over the proxy connection. */
        beacon_snb_send_via_proxy();
        ASSERT_EQ(doubles::proxy.size(), 1u);
        EXPECT_EQ(doubles::proxy[0].ctx_id, 0xFF);
        EXPECT_EQ(doubles::proxy[0].type, PROXY_PDU_TYPE_MESH_BEACON);
        EXPECT_EQ(doubles::proxy[0].dst, 0u);
        EXPECT_EQ(to_hex(doubles::proxy[0].data), to_hex(s.beacon));
        EXPECT_EQ(to_hex(dump_after("beacon_snb_send_via_proxy: snb = ")), to_hex(s.beacon));

        beacon_stop();
        EXPECT_EQ(mesh_node.features.snb, 0u);
        net_key_delete(0);
        iv_index_timer_stop();
        host_log::clear();
    }
    EXPECT_TRUE(iv_update_seen);
}

TEST_F(BeaconSendTest, BeaconGoesOnAirAsAMeshBeaconAdStructure)
{
    doubles::on_air = true;
    const auto s = beacon_samples::snb().front();
    provision(s.iv_index);
    add_net_key(0, s.net_key);
    beacon_start();
    run_for(ms(100));
    ASSERT_EQ(host_bt::radio::events().size(), 1u);
    const auto &ev = host_bt::radio::events().front();
    EXPECT_EQ(ev.pdu_type, host_bt::radio::PDU_ADV_NONCONN_IND);
    Bytes expected(2 + s.beacon.size());
    expected[0] = 0x17;
    expected[1] = 0x2B;
    std::copy(s.beacon.begin(), s.beacon.end(), expected.begin() + 2);
    EXPECT_EQ(to_hex(ev.payload), to_hex(expected));
}

TEST_F(BeaconSendTest, OwnBeaconFollowsTheKeyRefreshPhase)
{
    /* Phase by phase: the key the beacon is built with and its Key Refresh flag. */
    provision(0x1000);
    ASSERT_EQ(add_net_key(0, kKeyA), 0u);
    struct Step {
        const char *name;
        const Bytes &key;
        bool kr;
    };
    const Step steps[] = {
        {"NORMAL1", kKeyA, false}, {"UPDATE1", kKeyA, false}, {"REFRESH1", kKeyB, true},
        {"NORMAL2", kKeyB, false}, {"UPDATE2", kKeyB, false}, {"REFRESH2", kKeyC, true},
        {"NORMAL1 again", kKeyC, false},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        SCOPED_TRACE(steps[i].name);
        if (i == 1) {
            ASSERT_TRUE(net_key_update(0, 0, kKeyB.data()));
        } else if (i == 4) {
            ASSERT_TRUE(net_key_update(0, 0, kKeyC.data()));
        } else if (i > 0) {
            ASSERT_TRUE(net_key_refresh(0));
        }
        doubles::sent.clear();
        beacon_send();
        ASSERT_EQ(doubles::sent.size(), 1u);
        EXPECT_EQ(to_hex(doubles::sent[0].pdu),
                  to_hex(make_snb(steps[i].key, steps[i].kr, false, 0x1000)));
    }
}

TEST_F(BeaconSendTest, SecureNetworkBeaconPeriodFollowsTheInterval)
{
    struct Case {
        uint16_t snb_interval;
        Time period;
    };
    for (const Case &c : {Case{0, ms(10000)}, Case{20, ms(2000)}}) {
        SCOPED_TRACE(c.snb_interval);
        doubles::sent.clear();
        mesh_node.snb_interval = c.snb_interval;
        provision(0);
        add_net_key(0, kKeyA);
        const Time t0 = host_rtos::now();
        beacon_start();
        ASSERT_NE(beacon_timer, nullptr);
        EXPECT_EQ(host_rtos::timer_name(beacon_timer), "beacon");
        EXPECT_EQ(plt_timer_get_id(beacon_timer), uint32_t(MESH_BEACON_TIMER_ID));
        run_for(c.period * 5 + ms(1));
        ASSERT_EQ(doubles::sent.size(), 6u);
        EXPECT_EQ(doubles::sent[0].at, t0);
        for (Time g : gaps(doubles::sent))
            EXPECT_EQ(g, c.period);
        beacon_stop();
        net_key_delete(0);
        iv_index_timer_stop();
    }
}

TEST_F(BeaconSendTest, UnprovisionedDeviceBeaconPeriodIsJittered)
{
    struct Case {
        uint16_t udb_interval;
        Time base;
    };
    for (const Case &c : {Case{0, ms(3000)}, Case{10, ms(1000)}}) {
        SCOPED_TRACE(c.udb_interval);
        doubles::sent.clear();
        mesh_node.udb_interval = c.udb_interval;
        beacon_start();
        run_for(c.base * 40);
        ASSERT_GE(doubles::sent.size(), 30u);
        std::set<Time> distinct;
        for (Time g : gaps(doubles::sent)) {
            EXPECT_GE(g, c.base);
            EXPECT_LE(g, c.base + ms(255));
            EXPECT_EQ(g % ms(1), 0u);
            distinct.insert(g);
        }
        EXPECT_GE(distinct.size(), 10u);
        beacon_stop();
    }
}

TEST_F(BeaconSendTest, SubnetsTakeTurnsInEntryOrder)
{
    mesh_node.snb_interval = 10;
    provision(0);
    ASSERT_EQ(add_net_key(0, kKeyA), 0u);
    ASSERT_EQ(add_net_key(1, kKeyB), 1u);
    ASSERT_EQ(add_net_key(2, kKeyC), 2u);
    ASSERT_EQ(add_frnd_key(0), 3u);
    const std::vector<Bytes> ids = {net_id_of(kKeyA), net_id_of(kKeyB), net_id_of(kKeyC)};
    auto entry_of = [&](const SentPdu &s) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (net_id_in(s) == ids[i])
                return int(i);
        return -1;
    };

    beacon_start();
    run_for(ms(7000));
    ASSERT_EQ(doubles::sent.size(), 8u);
    for (size_t i = 0; i < doubles::sent.size(); ++i) {
        const int e = entry_of(doubles::sent[i]);
        ASSERT_GE(e, 0) << "beacon " << i << " is not one of the three subnets'";
        if (i > 0) {
            EXPECT_EQ(e, (entry_of(doubles::sent[i - 1]) + 1) % 3) << "beacon " << i;
        }
    }
    EXPECT_EQ(log_count("beacon_snb_send: NetKey index = 3"), 0u);

    /* An unused entry is passed over. */
    net_key_delete(1);
    doubles::sent.clear();
    run_for(ms(4000));
    ASSERT_EQ(doubles::sent.size(), 4u);
    for (size_t i = 1; i < doubles::sent.size(); ++i)
        EXPECT_NE(entry_of(doubles::sent[i]), entry_of(doubles::sent[i - 1]));
    for (const SentPdu &s : doubles::sent)
        EXPECT_NE(entry_of(s), 1);
}

TEST_F(BeaconSendTest, NoBeaconWithoutASubnetOfItsOwn)
{
    provision(0);
    beacon_start();
    EXPECT_TRUE(doubles::sent.empty());

    /* A friendship-key entry whose master is gone carries no network ID. */
    add_net_key(0, kKeyA);
    ASSERT_EQ(add_frnd_key(0), 1u);
    net_key_delete(0);
    ASSERT_EQ(net_key_valid_num(), 1u);
    beacon_send();
    run_for(ms(30000));
    EXPECT_TRUE(doubles::sent.empty());
    beacon_snb_send_via_proxy();
    EXPECT_TRUE(doubles::proxy.empty());
}

TEST_F(BeaconSendTest, ConfigurationItemsAndTheirUse)
{
    struct Case {
        int type;
        Bytes value;
        bool ok;
    };
    const Case cases[] = {
        {BEACON_CFG_TYPE_UDB_RETRANS_COUNT, {3}, true},
        {BEACON_CFG_TYPE_UDB_RETRANS_COUNT, {3, 0}, false},
        {BEACON_CFG_TYPE_UDB_RETRANS_COUNT, {}, false},
        {BEACON_CFG_TYPE_UDB_RETRANS_INTERVAL, {0x34, 0x12}, true},
        {BEACON_CFG_TYPE_UDB_RETRANS_INTERVAL, {0x34}, false},
        {BEACON_CFG_TYPE_SNB_RETRANS_COUNT, {2}, true},
        {BEACON_CFG_TYPE_SNB_RETRANS_INTERVAL, {0x20, 0x00}, true},
        {BEACON_CFG_TYPE_SNB_RETRANS_INTERVAL, {0x20, 0x00, 0x00}, false},
        {4, {1}, false},
        {255, {1, 2}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " len " << c.value.size());
        const beacon_param_t before = beacon_param;
        const uint8_t none = 0;
        EXPECT_EQ(beacon_cfg(beacon_cfg_type_t(c.type), c.value.empty() ? &none : c.value.data(),
                             uint16_t(c.value.size())),
                  c.ok);
        if (!c.ok) {
            EXPECT_EQ(std::memcmp(&before, &beacon_param, sizeof(before)), 0);
        }
    }
    EXPECT_FALSE(beacon_cfg(BEACON_CFG_TYPE_UDB_RETRANS_COUNT, nullptr, 1));
    EXPECT_EQ(beacon_param.udb.retrans_count, 3u);
    EXPECT_EQ(beacon_param.udb.retrans_interval, 0x1234u);
    EXPECT_EQ(beacon_param.snb.retrans_count, 2u);
    EXPECT_EQ(beacon_param.snb.retrans_interval, 0x20u);

    /* Each kind's settings go into its advertising task. */
    beacon_send();
    ASSERT_EQ(doubles::sent.size(), 1u);
    EXPECT_EQ(doubles::sent[0].retrans_count, 3u);
    EXPECT_EQ(doubles::sent[0].retrans_interval, 0x1234u);
    provision(0);
    add_net_key(0, kKeyA);
    beacon_send();
    ASSERT_EQ(doubles::sent.size(), 2u);
    EXPECT_EQ(doubles::sent[1].retrans_count, 2u);
    EXPECT_EQ(doubles::sent[1].retrans_interval, 0x20u);

    /* A count of 0 leaves the task as the scheduler gave it. */
    const uint8_t zero = 0;
    ASSERT_TRUE(beacon_cfg(BEACON_CFG_TYPE_SNB_RETRANS_COUNT, &zero, 1));
    beacon_send();
    ASSERT_EQ(doubles::sent.size(), 3u);
    EXPECT_EQ(doubles::sent[2].retrans_count, 0u);
    EXPECT_EQ(doubles::sent[2].retrans_interval, 0u);

    beacon_deinit();
    const beacon_param_t zeroed{};
    EXPECT_EQ(std::memcmp(&zeroed, &beacon_param, sizeof(zeroed)), 0);
}

TEST_F(BeaconSendTest, RepeatedBeaconIsAdvertisedAsOften)
{
    doubles::on_air = true;
    const uint8_t count = 2;
    const uint8_t interval[2] = {20, 0};
    ASSERT_TRUE(beacon_cfg(BEACON_CFG_TYPE_UDB_RETRANS_COUNT, &count, 1));
    ASSERT_TRUE(beacon_cfg(BEACON_CFG_TYPE_UDB_RETRANS_INTERVAL, interval, 2));
    beacon_send();
    run_for(ms(500));
    EXPECT_EQ(host_bt::radio::events().size(), 3u);
}

TEST_F(BeaconSendTest, BeaconIsSkippedWithoutATaskAndTheTurnMovesOn)
{
    provision(0);
    add_net_key(0, kKeyA);
    add_net_key(1, kKeyB);
    add_net_key(2, kKeyC);
    const std::vector<Bytes> ids = {net_id_of(kKeyA), net_id_of(kKeyB), net_id_of(kKeyC)};
    auto entry_of = [&](const SentPdu &s) {
        for (size_t i = 0; i < ids.size(); ++i)
            if (net_id_in(s) == ids[i])
                return int(i);
        return -1;
    };
    beacon_send();
    ASSERT_EQ(doubles::sent.size(), 1u);
    const int first = entry_of(doubles::sent[0]);

    std::vector<void *> taken;
    while (void *t = gap_sched_task_get())
        taken.push_back(t);
    beacon_send();
    EXPECT_EQ(doubles::sent.size(), 1u);
    for (void *t : taken)
        gap_sched_task_free(t);

    beacon_send();
    ASSERT_EQ(doubles::sent.size(), 2u);
    EXPECT_EQ(entry_of(doubles::sent[1]), (first + 2) % 3);
}

TEST_F(BeaconSendTest, NoUnprovisionedDeviceBeaconWhileAProvisioningLinkIsOpen)
{
    doubles::pb_adv_link_open = true;
    beacon_start();
    run_for(ms(10000));
    EXPECT_TRUE(doubles::sent.empty());
    doubles::pb_adv_link_open = false;
    run_for(ms(3300));
    EXPECT_EQ(doubles::sent.size(), 1u);
}

TEST_F(BeaconSendTest, TimerThatCannotBeCreatedIsReportedAndOneBeaconStillSent)
{
    std::vector<void *> taken;
    for (;;) {
        void *t = nullptr;
        if (!os_timer_create(&t, "filler", 99, 1000, false, [](void *) {}))
            break;
        taken.push_back(t);
    }
    beacon_start();
    EXPECT_EQ(beacon_timer, nullptr);
    EXPECT_EQ(log_count("beacon_start: fail, timer is not created"), 1u);
    const host_log::Record *r = host_log::find_last("beacon_start: fail");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->module, "MM_BEACON");
    EXPECT_EQ(doubles::sent.size(), 1u);
    run_for(ms(30000));
    EXPECT_EQ(doubles::sent.size(), 1u);
    for (void *&t : taken)
        os_timer_delete(&t);
}

TEST_F(BeaconSendTest, StartRestartsTheOneTimerAndStopEndsTheBeacons)
{
    const size_t timers = host_rtos::timer_count();
    beacon_start();
    EXPECT_EQ(host_rtos::timer_count(), timers + 1);
    run_for(ms(1000));
    beacon_start();
    EXPECT_EQ(host_rtos::timer_count(), timers + 1);
    EXPECT_EQ(doubles::sent.size(), 2u);

    /* Provisioned: the same timer now runs at the secure network beacon's period. */
    mesh_node.snb_interval = 50;
    provision(0);
    add_net_key(0, kKeyA);
    doubles::sent.clear();
    beacon_start();
    EXPECT_EQ(host_rtos::timer_count(), timers + 2); /* the IV timer joined */
    run_for(ms(20001));
    ASSERT_EQ(doubles::sent.size(), 5u);
    for (Time g : gaps(doubles::sent))
        EXPECT_EQ(g, ms(5000));
    for (const SentPdu &s : doubles::sent)
        EXPECT_EQ(s.pdu[0], MESH_BEACON_TYPE_SNB);

    beacon_stop();
    EXPECT_EQ(beacon_timer, nullptr);
    EXPECT_EQ(mesh_node.features.snb, 0u);
    EXPECT_EQ(host_rtos::timer_count(), timers + 1);
    doubles::sent.clear();
    run_for(ms(60000));
    EXPECT_TRUE(doubles::sent.empty());
    beacon_stop(); /* twice is harmless */
}

TEST_F(BeaconSendTest, TimeoutThatCannotBePostedIsReported)
{
    beacon_start();
    host_mesh::task_stop();
    run_for(ms(3300));
    EXPECT_EQ(log_count("beacon_timeout_cb: fail, send message failed!"), 1u);
    EXPECT_EQ(doubles::sent.size(), 1u);
}

TEST_F(BeaconSendTest, ProxyBeaconIsLoggedOnlyWhenAccepted)
{
    provision(0x1234);
    add_net_key(0, kKeyA);
    doubles::proxy_accepts = false;
    beacon_snb_send_via_proxy();
    EXPECT_EQ(doubles::proxy.size(), 1u);
    EXPECT_EQ(log_count("beacon_snb_send_via_proxy: snb = "), 0u);
    doubles::proxy_accepts = true;
    beacon_snb_send_via_proxy();
    EXPECT_EQ(log_count("beacon_snb_send_via_proxy: snb = "), 1u);

    /* Entry 0 unused: nothing to send, although another subnet is there. */
    ASSERT_EQ(add_net_key(1, kKeyB), 1u);
    net_key_delete(0);
    doubles::proxy.clear();
    beacon_snb_send_via_proxy();
    EXPECT_TRUE(doubles::proxy.empty());
}

}  // namespace
}  // namespace beacon_test
