/*
 * Provisioning in a meshsim scenario, on the two node images of a provisioning firmware:
 * the provisioner provisions the devices listed (one method each), gives them the
 * scenario's addresses and keeps their device keys, then configures them over the air
 * with those keys; traffic then crosses them. Over PB-ADV or over a PB-GATT connection.
 * A device the provisioner cannot reach (or loses) fails, is reported, stays
 * unprovisioned and is left out of the configuration.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "scenario_test_util.h"

namespace {

using sim_test::MS;
using sim_test::ScenarioRunner;

struct ProvCase {
    const char *name;
    const char *device; /* the device's provisioning member */
    const char *shown;  /* what the timeline names as its method */
};

class ScenarioProvisioning : public ::testing::TestWithParam<ProvCase> {
};

/* A provisioner and three devices in a line, 10 m apart, each hearing its neighbours;
 * the provisioner is carried to each device (walk), so the last one, three hops away,
 * is provisioned too. The method under test is given to the far device, the two
 * others use no OOB and static OOB. */
TEST_P(ScenarioProvisioning, ProvisionsConfiguresAndDelivers)
{
    const std::string json = std::string(R"({
        "seed": 21,
        "nodes": [{"role": "provisioner"}, {"x": 10}, {"x": 20}, {"x": 30}],
        "radio": {"model": "range", "range": 15},
        "provisioning": {"start_ms": 400, "walk": true, "devices": [
            {"node": 1}, {"node": 2, "method": "static"}, )") +
                             GetParam().device + R"(]},
        "configuration": {"subscriptions": [{"node": 3, "group": "0xC007"}]},
        "traffic": []
    })";
    ScenarioRunner t(json, SIM_NODE_PROVISIONER_MODULE, SIM_NODE_DEVICE_MODULE);
    ASSERT_TRUE(t.r->ok());
    for (uint32_t d = 1; d <= 3; ++d) {
        EXPECT_EQ(t.r->prov_status(d).role, SIM_PROV_ROLE_DEVICE);
        EXPECT_EQ(t.r->mesh_state(d).provisioned, 0u) << "device " << d << " starts unprovisioned";
    }
    t.until(30000 * MS);
    const sim::ScenarioRun::Counts &c = t.run->counts();
    EXPECT_EQ(c.provisioned, 3u) << t.timeline();
    EXPECT_EQ(c.prov_failed, 0u) << t.timeline();
    EXPECT_EQ(c.configured, 3u) << t.timeline();
    EXPECT_GT(c.prov_ms_max, 0.0);
    EXPECT_LE(c.prov_ms_mean(), c.prov_ms_max);
    EXPECT_EQ(t.count(std::string("provisioned node3 (0x0004) by node0 over PB-ADV, ") +
                      GetParam().shown),
              1u)
        << t.timeline();
    const sim_prov_status_t p = t.r->prov_status(0);
    EXPECT_EQ(p.completed, 3u);
    for (uint32_t d = 1; d <= 3; ++d) {
        const sim_prov_status_t st = t.r->prov_status(d);
        EXPECT_EQ(st.provisioned, 1u) << "device " << d;
        /* The scenario's address, given by the provisioner. */
        EXPECT_EQ(st.addr, t.s.nodes[d].address) << "device " << d;
        EXPECT_EQ(t.r->mesh_state(d).unicast_addr, t.s.nodes[d].address);
        EXPECT_EQ(t.r->mesh_state(d).iv_index, t.s.iv_index);
        EXPECT_EQ(st.auth_refused, 0u) << "device " << d;
    }
    /* The last device's key is the provisioner's last one. */
    EXPECT_EQ(0, std::memcmp(p.dev_key, t.r->prov_status(3).dev_key, 16));
    /* Walked back: the provisioner hears its neighbour again and no one else. */
    EXPECT_TRUE(t.r->medium().link(0, 1).connected);
    EXPECT_FALSE(t.r->medium().link(0, 3).connected);
    /* Configured over the air with the device keys: the application key reaches the far
     * device through the relays, and so does its group. */
    EXPECT_EQ(t.send(0, t.s.nodes[3].address, 1), 0);
    EXPECT_EQ(t.got[1], std::set<uint32_t>{3}) << t.timeline();
    EXPECT_EQ(t.send(1, 0xC007, 2, 20), 0);
    EXPECT_EQ(t.got[2], std::set<uint32_t>{3}) << "segmented, to the subscriber";
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ScenarioProvisioning,
    ::testing::Values(
        ProvCase{"NoOob", R"({"node": 3, "method": "none"})", "no OOB"},
        ProvCase{"Static", R"({"node": 3, "method": "static",
                  "static_oob": "0102030405060708090a0b0c0d0e0f10"})",
                 "static OOB"},
        ProvCase{"OutputNumeric", R"({"node": 3, "method": "output", "action": "numeric", "size": 8})",
                 "output OOB (numeric, 8)"},
        ProvCase{"OutputBeep", R"({"node": 3, "method": "output", "action": "beep", "size": 1})",
                 "output OOB (beep, 1)"},
        ProvCase{"OutputAlphanumeric",
                 R"({"node": 3, "method": "output", "action": "alphanumeric", "size": 8})",
                 "output OOB (alphanumeric, 8)"},
        ProvCase{"InputTwist", R"({"node": 3, "method": "input", "action": "twist", "size": 3})",
                 "input OOB (twist, 3)"},
        ProvCase{"InputAlphanumeric",
                 R"({"node": 3, "method": "input", "action": "alphanumeric", "size": 6})",
                 "input OOB (alphanumeric, 6)"}),
    [](const ::testing::TestParamInfo<ProvCase> &i) { return std::string(i.param.name); });

/* Without walking the provisioner reaches the device beside it only: PB-ADV is not
 * relayed. The far device fails, stays an unprovisioned device and is not configured;
 * the near one is provisioned and configured all the same. */
TEST(ScenarioProvisioningFailure, DeviceOutOfReachIsReportedAndLeftOut)
{
    ScenarioRunner t(R"({
        "seed": 4,
        "nodes": [{"role": "provisioner"}, {"x": 10}, {"x": 20}],
        "radio": {"model": "range", "range": 15},
        "provisioning": {"start_ms": 400, "devices": [{"node": 2}, {"node": 1}]},
        "traffic": []
    })", SIM_NODE_PROVISIONER_MODULE, SIM_NODE_DEVICE_MODULE);
    ASSERT_TRUE(t.r->ok());
    t.until(120000 * MS);
    const sim::ScenarioRun::Counts &c = t.run->counts();
    EXPECT_EQ(c.provisioned, 1u) << t.timeline();
    EXPECT_EQ(c.prov_failed, 1u) << t.timeline();
    EXPECT_EQ(t.count("not prov node2 over PB-ADV, no OOB: "), 1u) << t.timeline();
    EXPECT_EQ(t.count("provisioned node1 (0x0002)"), 1u) << t.timeline();
    EXPECT_EQ(t.count("not config node2: not provisioned"), 1u) << t.timeline();
    EXPECT_EQ(t.count("configured node1 (0x0002) over the air by node0"), 1u) << t.timeline();
    EXPECT_EQ(t.r->mesh_state(2).provisioned, 0u);
    const sim_prov_status_t far = t.r->prov_status(2);
    EXPECT_EQ(far.provisioned, 0u);
    EXPECT_EQ(far.link, 0u);
    EXPECT_EQ(far.pb_adv_blocks, 0u);
    /* The provisioner let its failed procedure go. */
    const sim_prov_status_t p = t.r->prov_status(0);
    EXPECT_EQ(p.fsm, 0u);
    EXPECT_EQ(p.link, 0u);
    EXPECT_EQ(p.pb_adv_blocks, 0u);
    EXPECT_EQ(t.send(0, t.s.nodes[1].address, 5), 0);
    EXPECT_EQ(t.got[5], std::set<uint32_t>{1});
}

/* A device switched off before the provisioner reaches it fails at once and is skipped;
 * switched on again it is the unprovisioned device it was (beacons and all), and events
 * meant for a provisioned node leave it alone. */
TEST(ScenarioProvisioningFailure, DeviceSwitchedOffIsSkippedAndComesBackUnprovisioned)
{
    ScenarioRunner t(R"({
        "seed": 6,
        "nodes": [{"role": "provisioner"}, {"x": 10}, {"x": 5, "y": 5}],
        "radio": {"model": "range", "range": 15},
        "provisioning": {"start_ms": 400, "devices": [{"node": 1}, {"node": 2}]},
        "traffic": [],
        "events": [{"at_ms": 100, "type": "down", "node": 1},
                   {"at_ms": 3000, "type": "up", "node": 1},
                   {"at_ms": 3500, "type": "power_cycle", "node": 1}]
    })", SIM_NODE_PROVISIONER_MODULE, SIM_NODE_DEVICE_MODULE);
    ASSERT_TRUE(t.r->ok());
    t.until(2500 * MS);
    EXPECT_FALSE(t.r->running(1));
    EXPECT_EQ(t.count("down node1 switched off, unprovisioned"), 1u) << t.timeline();
    EXPECT_EQ(t.count("not prov node1 over PB-ADV, no OOB: is switched off after 0.000 s"), 1u)
        << t.timeline();
    EXPECT_EQ(t.count("provisioned node2 (0x0003)"), 1u) << t.timeline();
    t.until(6000 * MS);
    EXPECT_TRUE(t.r->running(1));
    EXPECT_EQ(t.count("power on node1 back, an unprovisioned device"), 1u) << t.timeline();
    EXPECT_EQ(t.count("event node1 is an unprovisioned device: the event is skipped"), 1u)
        << t.timeline();
    const sim_prov_status_t st = t.r->prov_status(1);
    EXPECT_EQ(st.role, SIM_PROV_ROLE_DEVICE);
    EXPECT_EQ(st.provisioned, 0u);
    EXPECT_EQ(st.scratch, 1u) << "waiting for a provisioner again, its key pair ready";
    EXPECT_EQ(t.run->counts().provisioned, 1u);
    EXPECT_EQ(t.run->counts().prov_failed, 1u);
}

/* ---- PB-GATT ---- */

struct GattCase {
    const char *name;
    bool walk;            /* carried to each device, or provisioning from its place */
    const char *devices;  /* the devices member: nodes 1 and 3 over PB-GATT, 2 over PB-ADV */
    uint16_t mtu1, mtu3;  /* the ATT_MTU each PB-GATT connection settles on */
    const char *shown;    /* the timeline's line for node 3 */
};

class ScenarioPbGatt : public ::testing::TestWithParam<GattCase> {
};

/* PB-GATT devices beside a PB-ADV one: the provisioner connects to each PB-GATT device
 * (one connection each, at the lesser of the ATT_MTU it offers and the device's 69),
 * provisions it with the scenario's address, keeps its device key and configures it over
 * the air; the PB-ADV device takes no connection. With walk the devices stand in a line,
 * node 3 three hops away; without, all three stand within the provisioner's range. */
TEST_P(ScenarioPbGatt, ConnectsProvisionsConfiguresAndDelivers)
{
    const GattCase &c = GetParam();
    const std::string json = std::string(R"({
        "seed": 31,
        "nodes": )") + (c.walk ? R"([{"role": "provisioner"}, {"x": 10}, {"x": 20}, {"x": 30}],)"
                               : R"([{"role": "provisioner"}, {"x": 10}, {"x": 5, "y": 5},
                                     {"x": 5, "y": -5}],)") + R"(
        "radio": {"model": "range", "range": 15},
        "provisioning": {"start_ms": 400, "walk": )" + (c.walk ? "true" : "false") +
                             R"(, "devices": )" + c.devices + R"(},
        "configuration": {"subscriptions": [{"node": 3, "group": "0xC00B"}]},
        "traffic": []
    })";
    ScenarioRunner t(json, SIM_NODE_PROVISIONER_MODULE, SIM_NODE_DEVICE_MODULE);
    ASSERT_TRUE(t.r->ok());
    /* While a device's procedure runs over its connection, both sides hold the ATT_MTU. */
    std::map<uint32_t, std::set<uint16_t>> mtus;
    while (t.r->now() < 30000 * MS) {
        t.until(t.r->now() + 10 * MS);
        const sim_prov_status_t p = t.r->prov_status(0);
        for (uint32_t d = 1; d <= 3; ++d) {
            const sim_prov_status_t st = t.r->prov_status(d);
            if (st.fsm != 0 && st.gatt_link != 0 && p.gatt_link != 0) {
                mtus[d].insert(p.gatt_mtu);
                mtus[d].insert(st.gatt_mtu);
            }
        }
    }
    EXPECT_EQ(mtus[1], std::set<uint16_t>{c.mtu1}) << t.timeline();
    EXPECT_EQ(mtus[2], std::set<uint16_t>{}) << "PB-ADV: no connection";
    EXPECT_EQ(mtus[3], std::set<uint16_t>{c.mtu3});
    const sim::ScenarioRun::Counts &n = t.run->counts();
    EXPECT_EQ(n.provisioned, 3u) << t.timeline();
    EXPECT_EQ(n.prov_failed, 0u) << t.timeline();
    EXPECT_EQ(n.configured, 3u) << t.timeline();
    EXPECT_EQ(t.count(c.shown), 1u) << t.timeline();
    EXPECT_EQ(t.count("provisioned node2 (0x0003) by node0 over PB-ADV, static OOB"), 1u)
        << t.timeline();
    EXPECT_EQ(t.count("over PB-GATT"), 2u) << t.timeline();
    const sim_prov_status_t p = t.r->prov_status(0);
    EXPECT_EQ(p.completed, 3u);
    EXPECT_EQ(p.gatt_connections, 2u) << "one connection per PB-GATT device";
    EXPECT_EQ(p.gatt_link, 0u) << "the provisioner ended its last connection";
    EXPECT_EQ(p.link, 0u);
    for (uint32_t d = 1; d <= 3; ++d) {
        const sim_prov_status_t st = t.r->prov_status(d);
        EXPECT_EQ(st.provisioned, 1u) << "device " << d;
        EXPECT_EQ(st.addr, t.s.nodes[d].address) << "device " << d;
        EXPECT_EQ(st.gatt_connections, d == 2 ? 0u : 1u) << "device " << d;
        EXPECT_EQ(st.gatt_refused, 0u) << "device " << d;
        EXPECT_EQ(st.gatt_link, 0u) << "device " << d;
        EXPECT_EQ(st.prov_blocks, 0u) << "device " << d;
    }
    /* Configured with the device keys PB-GATT gave: the application key and the group
     * reach node 3, and node 3 answers the provisioner. */
    EXPECT_EQ(t.send(0, 0xC00B, 3, 20), 0);
    EXPECT_EQ(t.got[3], std::set<uint32_t>{3}) << t.timeline();
    EXPECT_EQ(t.send(3, t.s.nodes[0].address, 4), 0);
    EXPECT_EQ(t.got[4], std::set<uint32_t>{0});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioPbGatt,
    ::testing::Values(
        GattCase{"WalkDefaultMtu", true, R"([{"node": 1, "bearer": "pb-gatt"},
                 {"node": 2, "method": "static"},
                 {"node": 3, "bearer": "pb-gatt", "method": "output", "action": "numeric",
                  "size": 6}])",
                 69, 69, "provisioned node3 (0x0004) by node0 over PB-GATT, output OOB (numeric, 6)"},
        GattCase{"WalkLeastMtuFirst", true, R"([{"node": 3, "bearer": "pb-gatt", "mtu": 23,
                  "method": "input", "action": "numeric", "size": 3},
                 {"node": 2, "method": "static"}, {"node": 1, "bearer": "pb-gatt"}])",
                 69, 23, "provisioned node3 (0x0004) by node0 over PB-GATT, input OOB (numeric, 3)"},
        GattCase{"InRangeLargeOffer", false, R"([{"node": 1, "bearer": "pb-gatt", "mtu": 23},
                 {"node": 2, "method": "static"},
                 {"node": 3, "bearer": "pb-gatt", "mtu": 517, "method": "static",
                  "static_oob": "ffeeddccbbaa99887766554433221100"}])",
                 23, 69, "provisioned node3 (0x0004) by node0 over PB-GATT, static OOB"}),
    [](const ::testing::TestParamInfo<GattCase> &i) { return std::string(i.param.name); });

/* A PB-GATT device out of the provisioner's range (no walk): no connection is made, the
 * device is reported with the reason and left unprovisioned and unconfigured, the
 * provisioner holds nothing of it and provisions the next device over PB-GATT. */
TEST(ScenarioPbGattFailure, DeviceOutOfRangeGetsNoConnection)
{
    ScenarioRunner t(R"({
        "seed": 5,
        "nodes": [{"role": "provisioner"}, {"x": 10}, {"x": 20}],
        "radio": {"model": "range", "range": 15},
        "provisioning": {"start_ms": 400, "devices": [
            {"node": 2, "bearer": "pb-gatt"}, {"node": 1, "bearer": "pb-gatt"}]},
        "traffic": []
    })", SIM_NODE_PROVISIONER_MODULE, SIM_NODE_DEVICE_MODULE);
    ASSERT_TRUE(t.r->ok());
    t.until(40000 * MS);
    const sim::ScenarioRun::Counts &c = t.run->counts();
    EXPECT_EQ(c.provisioned, 1u) << t.timeline();
    EXPECT_EQ(c.prov_failed, 1u) << t.timeline();
    EXPECT_EQ(t.count("not prov node2 over PB-GATT, no OOB: no connection"), 1u) << t.timeline();
    EXPECT_EQ(t.count("provisioned node1 (0x0002) by node0 over PB-GATT, no OOB"), 1u)
        << t.timeline();
    EXPECT_EQ(t.count("not config node2: not provisioned"), 1u) << t.timeline();
    EXPECT_EQ(t.count("configured node1 (0x0002) over the air by node0"), 1u) << t.timeline();
    const sim_prov_status_t far = t.r->prov_status(2);
    EXPECT_EQ(far.provisioned, 0u);
    EXPECT_EQ(far.gatt_connections, 0u);
    EXPECT_EQ(far.fsm, 0u);
    const sim_prov_status_t p = t.r->prov_status(0);
    EXPECT_EQ(p.link_open_failed, 1u);
    EXPECT_EQ(p.failed, 0u) << "no procedure ran with the far device";
    EXPECT_EQ(p.gatt_connections, 1u);
    EXPECT_EQ(p.gatt_link, 0u);
    EXPECT_EQ(p.link, 0u);
    EXPECT_EQ(p.fsm, 0u);
    EXPECT_EQ(t.r->mesh_state(2).provisioned, 0u);
}

/* A PB-GATT device switched off in the middle of its procedure (the user is typing
 * its value): the provisioner loses the connection when its supervision timeout ends
 * it, reports the lost link and goes on with the next device; switched on again the
 * device is the unprovisioned device it was, ready for another attempt. */
TEST(ScenarioPbGattFailure, DeviceDownMidProcedureLosesTheLink)
{
    ScenarioRunner t(R"({
        "seed": 5,
        "nodes": [{"role": "provisioner"}, {"x": 10}, {"x": 5, "y": 5}],
        "radio": {"model": "range", "range": 15},
        "provisioning": {"start_ms": 400, "devices": [
            {"node": 1, "bearer": "pb-gatt", "method": "input", "action": "numeric", "size": 4},
            {"node": 2, "bearer": "pb-gatt"}]},
        "traffic": [],
        "events": [{"at_ms": 1800, "type": "down", "node": 1},
                   {"at_ms": 9000, "type": "up", "node": 1}]
    })", SIM_NODE_PROVISIONER_MODULE, SIM_NODE_DEVICE_MODULE);
    ASSERT_TRUE(t.r->ok());
    /* The procedure is under way when the device goes. */
    t.until(1790 * MS);
    ASSERT_NE(t.r->prov_status(1).fsm, 0u) << t.timeline();
    ASSERT_EQ(t.r->prov_status(1).gatt_link, 1u);
    t.until(12000 * MS);
    const sim::ScenarioRun::Counts &c = t.run->counts();
    EXPECT_EQ(c.provisioned, 1u) << t.timeline();
    EXPECT_EQ(c.prov_failed, 1u) << t.timeline();
    EXPECT_EQ(t.count("not prov node1 over PB-GATT, input OOB (numeric, 4): the link was lost "
                      "(provisioner)"),
              1u)
        << t.timeline();
    EXPECT_EQ(t.count("provisioned node2 (0x0003) by node0 over PB-GATT, no OOB"), 1u)
        << t.timeline();
    EXPECT_EQ(t.count("power on node1 back, an unprovisioned device"), 1u) << t.timeline();
    const sim_prov_status_t p = t.r->prov_status(0);
    EXPECT_EQ(p.failed, 1u);
    EXPECT_EQ(p.completed, 1u);
    EXPECT_EQ(p.gatt_link, 0u);
    EXPECT_EQ(p.link, 0u);
    const sim_prov_status_t d = t.r->prov_status(1);
    EXPECT_TRUE(t.r->running(1));
    EXPECT_EQ(d.provisioned, 0u);
    EXPECT_EQ(d.gatt_link, 0u);
    EXPECT_EQ(d.scratch, 1u) << "waiting for a provisioner again, its key pair ready";
}

}  // namespace
