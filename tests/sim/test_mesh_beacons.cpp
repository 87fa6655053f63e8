/*
 * Secure network beacons across a simulated network of 20 relay nodes in a 4 x 5 grid
 * (each node hears its neighbours left, right, above and below), every node running the
 * real beacon module, IV index logic and key store:
 *  - one node enters IV Update; the others follow from the beacons, nobody returns to
 *    normal before 96 hours in the in-progress state, everybody returns after them, and
 *    access messages across the grid arrive before, during and after the change;
 *  - one node given the new key moves to phase 2 and then revokes the old key; its
 *    beacons move every other node (given the new key as Config Key Refresh would give
 *    it) through phase 2 and back to normal on the new key, and afterwards a node that
 *    holds the new key only receives traffic from across the grid;
 *  - a node switched off across a whole IV Update catches up through IV index recovery
 *    when it comes back with the IV index it had stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "runner.h"
#include "sim_test_util.h"

namespace {

using sim_test::MS;
constexpr sim::Time SEC = 1000 * MS;
constexpr sim::Time MINUTE = 60 * SEC;
constexpr sim::Time HOUR = 60 * MINUTE;

constexpr uint32_t kCols = 5;
constexpr uint32_t kRows = 4;
constexpr uint32_t kNodes = kCols * kRows;
constexpr uint32_t kIv = 0x00001000;
/* Beacons every 60 s: quick enough to cross the grid in minutes, few enough to run
 * hundreds of virtual hours in a few seconds. */
constexpr uint16_t kSnbInterval = 600;

const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kNewNetKey[16] = {0xf7, 0xa2, 0xa4, 0x4f, 0x8e, 0x8a, 0x80, 0x29,
                                0x06, 0x4f, 0x17, 0x3d, 0xdc, 0x1e, 0x2b, 0x00};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};

uint16_t addr_of(uint32_t node)
{
    return static_cast<uint16_t>(0x0100 + node);
}

/* A vendor message of the simulated nodes' model carrying a tag. */
std::vector<uint8_t> message(uint8_t tag)
{
    return {0xC1, 0x5D, 0x00, tag, static_cast<uint8_t>(~tag)};
}

class SimBeacons : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::RunnerOptions o;
        o.nodes = kNodes;
        o.seed = 19;
        o.adv_delay_max_us = 10000;
        r = std::make_unique<sim::Runner>(o);
        ASSERT_TRUE(r->ok()) << r->error();
        /* Links from the grid positions, 10 m apart: neighbours within 10 m hear each
         * other, the signal weaker with the distance. */
        for (uint32_t a = 0; a < kNodes; ++a)
            for (uint32_t b = a + 1; b < kNodes; ++b) {
                const int dx = int(a % kCols) - int(b % kCols);
                const int dy = int(a / kCols) - int(b / kCols);
                if (dx * dx + dy * dy <= 1)
                    r->medium().connect(a, b, -60);
            }
        /* The nodes come up three seconds apart: nodes that all started together would
         * send their beacons at the same instants and never hear each other's. */
        for (uint32_t i = 0; i < kNodes; ++i) {
            setup(i, kIv, kNetKey);
            r->run_for(3 * SEC);
        }
        r->on_access([this](const sim::AccessRx &rx) {
            if (rx.payload.size() == 5 && rx.payload[0] == 0xC1)
                received[rx.payload[3]].insert(rx.node);
        });
        r->record(false);
        r->run_for(100 * MS);
    }

    void TearDown() override { EXPECT_EQ(r->stop(), 0u); }

    /* What provisioning, configuration or a restore from storage would give node i. */
    void setup(uint32_t i, uint32_t iv_index, const uint8_t net_key[16], uint32_t seq = 0)
    {
        sim_mesh_setup_t m;
        std::memset(&m, 0, sizeof(m));
        m.unicast_addr = addr_of(i);
        m.iv_index = iv_index;
        m.ttl = 10;
        m.relay = 1;
        std::memcpy(m.net_key, net_key, 16);
        m.has_app_key = 1;
        std::memcpy(m.app_key, kAppKey, 16);
        m.net_trans_count = 2;
        m.net_trans_steps = 1;
        m.relay_retrans_count = 2;
        m.relay_retrans_steps = 1;
        m.seq = seq != 0 ? seq : 0x100 * (i + 1);
        m.snb = 1;
        m.snb_interval = kSnbInterval;
        r->mesh_setup(i, m);
    }

    /* Node from sends a tagged message to dst; the tag's receivers are collected. */
    void send(uint32_t from, uint16_t dst, uint8_t tag)
    {
        ASSERT_EQ(r->access_send(from, dst, 10, message(tag)), 0) << "tag " << int(tag);
        r->run_for(2 * SEC);
    }

    /* Corner to corner both ways, and to all nodes from the middle. */
    void exchange(uint8_t tag, const std::set<uint32_t> &off = {})
    {
        send(0, addr_of(kNodes - 1), tag);
        EXPECT_EQ(received[tag], std::set<uint32_t>{kNodes - 1}) << "tag " << int(tag);
        send(kNodes - 1, addr_of(0), tag + 1);
        EXPECT_EQ(received[tag + 1], std::set<uint32_t>{0}) << "tag " << int(tag + 1);
        send(7, 0xFFFF, tag + 2);
        std::set<uint32_t> all;
        for (uint32_t i = 0; i < kNodes; ++i)
            if (i != 7 && off.count(i) == 0)
                all.insert(i);
        EXPECT_EQ(received[tag + 2], all) << "tag " << int(tag + 2);
    }

    sim_mesh_state_t state(uint32_t node) { return r->mesh_state(node); }

    std::unique_ptr<sim::Runner> r;
    std::map<uint8_t, std::set<uint32_t>> received;
};

TEST_F(SimBeacons, IvUpdateSpreadsByBeaconsAndEndsAfterNinetySixHours)
{
    for (uint32_t i = 0; i < kNodes; ++i) {
        const sim_mesh_state_t s = state(i);
        ASSERT_EQ(s.provisioned, 1u);
        ASSERT_EQ(s.iv_index, kIv);
        ASSERT_EQ(s.iv_update, 0u);
    }
    exchange(10);
    /* Off the ten-minute tick of the nodes' IV index timers, which started with them. */
    r->run_for(7 * MINUTE);

    /* Node 12, in the middle of the grid, starts the procedure. */
    const uint32_t starter = 12;
    r->iv_update(starter, 1);
    const sim::Time t0 = r->now();
    ASSERT_EQ(state(starter).iv_index, kIv + 1);
    ASSERT_EQ(state(starter).iv_update, 1u);
    ASSERT_EQ(state(starter).iv_tx, kIv);

    /* Watched every minute: when each node entered the in-progress state (after the
     * minute before it was seen normal) and when it was first seen normal again. */
    std::vector<sim::Time> entered(kNodes, 0), left(kNodes, 0);
    std::vector<sim::Time> last_normal(kNodes, t0);
    entered[starter] = t0;
    last_normal[starter] = t0;
    bool traffic_during = false;
    bool traffic_mixed = false;
    while (r->now() < t0 + 110 * HOUR) {
        r->run_for(MINUTE);
        for (uint32_t i = 0; i < kNodes; ++i) {
            const sim_mesh_state_t s = state(i);
            if (s.iv_update) {
                ASSERT_EQ(s.iv_index, kIv + 1) << "node " << i;
                ASSERT_EQ(s.iv_tx, kIv) << "node " << i;
                ASSERT_EQ(left[i], 0u) << "node " << i << " went back into IV Update";
                if (entered[i] == 0)
                    entered[i] = r->now();
            } else if (s.iv_index == kIv) {
                ASSERT_EQ(entered[i], 0u) << "node " << i << " went back to the old index";
                last_normal[i] = r->now();
            } else {
                ASSERT_EQ(s.iv_index, kIv + 1) << "node " << i;
                ASSERT_NE(entered[i], 0u) << "node " << i << " skipped the in-progress state";
                ASSERT_EQ(s.iv_tx, kIv + 1);
                if (left[i] == 0) {
                    left[i] = r->now();
                    /* It entered after it was last seen normal at the old index: 96
                     * hours in progress reach past that moment + 96 hours. */
                    EXPECT_GE(left[i], last_normal[i] + 96 * HOUR) << "node " << i;
                }
            }
        }
        /* Once every node is in progress: messages across the grid. */
        if (!traffic_during &&
            std::all_of(entered.begin(), entered.end(), [](sim::Time t) { return t != 0; })) {
            traffic_during = true;
            EXPECT_LT(r->now(), t0 + HOUR) << "the grid followed within the hour";
            exchange(20);
        }
        /* While some nodes are back to normal and others still in progress. */
        const size_t back = static_cast<size_t>(
            std::count_if(left.begin(), left.end(), [](sim::Time t) { return t != 0; }));
        if (!traffic_mixed && back > 0 && back < kNodes) {
            traffic_mixed = true;
            exchange(25);
        }
    }
    EXPECT_TRUE(traffic_during);
    EXPECT_TRUE(traffic_mixed);
    for (uint32_t i = 0; i < kNodes; ++i) {
        EXPECT_NE(left[i], 0u) << "node " << i << " never returned to normal";
        /* The starter returns on its own timer at 96 hours; the others on theirs or on
         * its beacons, well before the 144-hour limit. */
        EXPECT_LE(left[i], entered[i] + 97 * HOUR) << "node " << i;
        const sim_mesh_state_t s = state(i);
        EXPECT_EQ(s.iv_index, kIv + 1);
        EXPECT_EQ(s.iv_update, 0u);
        /* Returning to normal starts the sequence numbers again. */
        EXPECT_LT(s.seq, 0x100u) << "node " << i;
    }
    EXPECT_GE(left[starter], t0 + 96 * HOUR);
    EXPECT_LT(left[starter], t0 + 96 * HOUR + MINUTE);
    exchange(30);
}

TEST_F(SimBeacons, KeyRefreshMovesEveryNodeThroughItsPhasesByBeacons)
{
    const uint8_t old_nid = state(0).tx_nid;
    ASSERT_NE(old_nid, 0xFF);
    exchange(10);

    /* Phase 1 everywhere: the new key in slot 1, still sending with the old one. */
    for (uint32_t i = 0; i < kNodes; ++i) {
        ASSERT_EQ(r->key_refresh(i, 1, kNewNetKey), 0) << "node " << i;
        EXPECT_EQ(state(i).key_refresh_phase, 1u);
        EXPECT_EQ(state(i).tx_nid, old_nid);
    }
    r->run_for(5 * MINUTE);
    for (uint32_t i = 0; i < kNodes; ++i)
        EXPECT_EQ(state(i).key_refresh_phase, 1u) << "node " << i;
    exchange(20);

    /* Node 0 (a corner) moves to phase 2: its beacons carry the Key Refresh flag under
     * the new key, and the grid follows. */
    ASSERT_EQ(r->key_refresh(0, 2, kNewNetKey), 0);
    const sim_mesh_state_t first = state(0);
    ASSERT_EQ(first.key_refresh_phase, 2u);
    ASSERT_NE(first.tx_nid, old_nid);
    for (int minute = 0; minute < 60; ++minute) {
        r->run_for(MINUTE);
        bool all = true;
        for (uint32_t i = 0; i < kNodes; ++i)
            all = all && state(i).key_refresh_phase == 2;
        if (all)
            break;
    }
    for (uint32_t i = 0; i < kNodes; ++i) {
        const sim_mesh_state_t s = state(i);
        EXPECT_EQ(s.key_refresh_phase, 2u) << "node " << i;
        EXPECT_EQ(s.tx_nid, first.tx_nid) << "node " << i;
        EXPECT_EQ(std::memcmp(s.tx_net_id, first.tx_net_id, 8), 0) << "node " << i;
    }
    exchange(30);

    /* Node 0 revokes the old key (phase 3, back to normal on the new key); its beacons
     * now carry the new key without the flag, and the grid follows. */
    ASSERT_EQ(r->key_refresh(0, 3, kNewNetKey), 0);
    ASSERT_EQ(state(0).key_refresh_phase, 0u);
    for (int minute = 0; minute < 60; ++minute) {
        r->run_for(MINUTE);
        bool all = true;
        for (uint32_t i = 0; i < kNodes; ++i)
            all = all && state(i).key_refresh_phase == 0;
        if (all)
            break;
    }
    for (uint32_t i = 0; i < kNodes; ++i) {
        const sim_mesh_state_t s = state(i);
        EXPECT_EQ(s.key_refresh_phase, 0u) << "node " << i;
        EXPECT_EQ(s.key_state, 4u) << "node " << i << ": NORMAL2, the new key alone";
        EXPECT_EQ(s.tx_nid, first.tx_nid) << "node " << i;
    }
    exchange(40);

    /* Node 19 (the far corner) restarts holding the new key only: what reaches it across
     * the grid was secured with the new key by the sender and by every relay. Its
     * sequence numbers resume past the ones it used, as a restore would have them. */
    const uint32_t seq = state(kNodes - 1).seq + 100;
    EXPECT_EQ(r->power_off(kNodes - 1), 0u);
    ASSERT_TRUE(r->power_on(kNodes - 1));
    setup(kNodes - 1, kIv, kNewNetKey, seq);
    r->run_for(SEC);
    EXPECT_EQ(state(kNodes - 1).key_state, 1u);
    EXPECT_EQ(state(kNodes - 1).tx_nid, first.tx_nid);
    exchange(50);
    /* A node that holds the old key only opens nothing any more. */
    EXPECT_EQ(r->power_off(kNodes - 1), 0u);
    ASSERT_TRUE(r->power_on(kNodes - 1));
    setup(kNodes - 1, kIv, kNetKey, seq + 100);
    r->run_for(SEC);
    const uint64_t opened = r->mesh_stats(kNodes - 1).net_rx_ok;
    send(0, addr_of(kNodes - 1), 60);
    EXPECT_TRUE(received[60].empty());
    const sim_mesh_stats_t s = r->mesh_stats(kNodes - 1);
    EXPECT_EQ(s.net_rx_ok, opened);
    EXPECT_GT(s.net_rx_no_key, 0u);
    /* ...and its beacons, under the old key, move nobody back. */
    r->run_for(5 * MINUTE);
    for (uint32_t i = 0; i + 1 < kNodes; ++i)
        EXPECT_EQ(state(i).key_state, 4u) << "node " << i;
}

TEST_F(SimBeacons, NodeSwitchedOffAcrossAnIvUpdateRecoversTheIndex)
{
    const uint32_t sleeper = 4; /* a corner */
    exchange(10);
    EXPECT_EQ(r->power_off(sleeper), 0u);
    EXPECT_FALSE(r->running(sleeper));

    r->iv_update(0, 1);
    const sim::Time t0 = r->now();
    r->run_for(HOUR);
    exchange(20, {sleeper});
    r->run_for(t0 + 100 * HOUR - r->now());
    for (uint32_t i = 0; i < kNodes; ++i) {
        if (i == sleeper)
            continue;
        EXPECT_EQ(state(i).iv_index, kIv + 1) << "node " << i;
        EXPECT_EQ(state(i).iv_update, 0u) << "node " << i;
    }

    /* Back with what it had stored: the old IV index. The first beacon it hears is two
     * steps ahead (normal at the next index) and is recovered at once. */
    ASSERT_TRUE(r->power_on(sleeper));
    setup(sleeper, kIv, kNetKey);
    ASSERT_EQ(state(sleeper).iv_index, kIv);
    r->run_for(2 * MINUTE);
    const sim_mesh_state_t s = state(sleeper);
    EXPECT_EQ(s.iv_index, kIv + 1);
    EXPECT_EQ(s.iv_update, 0u);
    EXPECT_EQ(s.iv_tx, kIv + 1);
    exchange(40);
    send(sleeper, addr_of(0), 50);
    EXPECT_EQ(received[50], std::set<uint32_t>{0});
}

}  // namespace
