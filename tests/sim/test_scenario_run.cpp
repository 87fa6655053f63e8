/*
 * What a meshsim scenario does beside its traffic, on whole simulated nodes:
 *  - events: an IV Update started by one node and carried across a line of relays by the
 *    secure network beacons (and back to normal), a Key Refresh through its three
 *    phases, a node power-cycled back from its flash alone (IV index, IV Update state,
 *    sequence number, keys, Key Refresh phase, subscription, publication) that delivers
 *    afterwards;
 *  - roles and configuration over the air: a low power node finds its friend and gets
 *    what is sent to it and its group through the friend queue; a configuring node gives
 *    other nodes their application key, binding, subscription and publication with its
 *    Configuration Client, after which the publication reaches the subscribers;
 *  - the scenario file's events, roles and configuration, and its errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runner.h"
#include "scenario.h"
#include "scenario_run.h"
#include "scenario_test_util.h"

namespace {

using sim_test::MS;
using sim_test::ScenarioRunner;

/* Five relays in a line, each hearing its neighbours only. */
const char *const kEvents = R"({
    "seed": 5,
    "nodes": {"count": 5, "layout": "line", "spacing": 10},
    "radio": {"model": "range", "range": 15},
    "traffic": [],
    "events": [
        {"at_ms": 1000, "type": "iv_update", "node": 2},
        {"at_ms": 9000, "type": "power_cycle", "node": 4, "off_ms": 500},
        {"at_ms": 12000, "type": "iv_update", "node": 2},
        {"at_ms": 21000, "type": "key_refresh", "node": 0, "step_ms": 6000}
    ]
})";

// Runs kEvents in stages and checks each stage before the next event fires. Since `until` only
// moves time forward, the stages must stay in time order. Node 2 is the middle of five nodes 10 m
// apart with a 15 m range, so what it starts needs two hops to reach node 0 and two to reach node
// 4.
TEST(ScenarioRun, IvUpdateKeyRefreshAndPowerCycleAcrossTheLine)
{
    // Built from the scenario alone, so all five nodes start as provisioned relays; the assertion
    // at 500 ms depends on that.
    ScenarioRunner t(kEvents);
    // Every later IV check is made against this starting index. After the first iv_update each
    // node should be at iv + 1 with the update flag set. After the second one the index stays at
    // iv + 1 and the flag clears.
    const uint32_t iv = t.s.iv_index;
    // Taken before the Key Refresh starts at 21 s, so the end of the test can show that the
    // network moved to a different NID.
    const uint8_t old_nid = t.r->mesh_state(0).tx_nid;
    // 500 ms is before the first event at 1000 ms, so this checks the state the scenario starts
    // in.
    t.until(500 * MS);
    // ASSERT stops the test here, because a node that is not provisioned would make every later
    // check meaningless.
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(t.r->mesh_state(i).provisioned, 1u) << "node " << i;

    /* The IV Update reaches every node by beacons, hop by hop (two from the middle). */
    t.until(6500 * MS);
    // 6.5 s is 5.5 s after node 2 started the update, which leaves time for the beacons to cross
    // two hops in each direction.
    for (uint32_t i = 0; i < 5; ++i) {
        const sim_mesh_state_t st = t.r->mesh_state(i);
        EXPECT_EQ(st.iv_index, iv + 1) << "node " << i;
        EXPECT_EQ(st.iv_update, 1u) << "node " << i;
        // Exactly one such timeline line per node, so no node entered the in-progress state twice.
        EXPECT_EQ(t.count("node" + std::to_string(i) + ": in progress"), 1u) << t.timeline();
    }
    /* Node 4 sends before its power cycle: its sequence number moves on. */
    EXPECT_EQ(t.send(4, t.s.nodes[0].address, 1), 0);
    // `got` maps a message tag to the set of nodes that received it. Here only the destination,
    // node 0, may appear.
    EXPECT_EQ(t.got[1], std::set<uint32_t>{0});
    // Read after the send, so it already counts the sequence numbers that send used. The restored
    // value must not fall below it.
    const uint32_t seq_before = t.r->mesh_state(4).seq;
    // Without this, a sequence number of 0 would make the later `EXPECT_GE` pass even if nothing
    // had been stored.
    ASSERT_GT(seq_before, 0u);

    /* Off at 9 s, on again half a second later with what it had stored. */
    t.until(10000 * MS);
    // The power cycle starts at 9 s and lasts 500 ms, so node 4 is back by 9.5 s. Both timeline
    // lines must appear exactly once by 10 s.
    EXPECT_EQ(t.count("node4 switched off, stored IV index"), 1u) << t.timeline();
    EXPECT_EQ(t.count("node4 back from its stored state"), 1u) << t.timeline();
    sim_mesh_state_t st = t.r->mesh_state(4);
    // Everything from here to the send comes from flash, because node 4 missed no event while it
    // was off.
    EXPECT_EQ(st.iv_index, iv + 1);
    EXPECT_EQ(st.iv_update, 1u) << "still in the IV Update it stored";
    EXPECT_GE(st.seq, seq_before) << "no sequence number used twice";
    EXPECT_EQ(t.send(4, t.s.nodes[0].address, 2), 0);
    // Node 0 has already seen messages from node 4. Delivery therefore shows that the resumed
    // sequence numbers are higher than anything in node 0's replay list.
    EXPECT_EQ(t.got[2], std::set<uint32_t>{0}) << "node 0's replay list takes it";

    /* Back to normal at 12 s, started by node 2 and followed by everyone. */
    t.until(20000 * MS);
    // At 20 s, 8 s after node 2's second iv_update, every node must keep iv + 1 but with the
    // update flag cleared.
    for (uint32_t i = 0; i < 5; ++i) {
        st = t.r->mesh_state(i);
        EXPECT_EQ(st.iv_index, iv + 1) << "node " << i;
        EXPECT_EQ(st.iv_update, 0u) << "node " << i;
        // Checked only after the return to normal, when the index used for sending must be the new
        // one, iv + 1.
        EXPECT_EQ(st.iv_tx, iv + 1) << "node " << i;
        // One "normal" line per node, matched by prefix so the index printed after it does not
        // matter.
        EXPECT_EQ(t.count("node" + std::to_string(i) + ": normal, IV index"), 1u) << t.timeline();
    }

    /* Key Refresh from 21 s: the new key everywhere, phase 2 at node 0 after 6 s, phase 3
     * after 12 s; beacons carry both. */
    t.until(21500 * MS);
    // Half a second after the refresh starts at node 0, all five nodes must already be in phase 1.
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(t.r->mesh_state(i).key_refresh_phase, 1u) << "node " << i;
    // With a 6 s step from 21 s, phase 2 comes at 27 s and phase 3 at 33 s. Waiting until 48 s
    // leaves 15 s for the beacons to carry the last phase four hops to node 4.
    t.until(48000 * MS);
    const uint8_t new_nid = t.r->mesh_state(0).tx_nid;
    // The NID comes from the network key, so a changed NID shows that node 0 now sends with the
    // new key.
    EXPECT_NE(new_nid, old_nid);
    for (uint32_t i = 0; i < 5; ++i) {
        st = t.r->mesh_state(i);
        // Phase 0 after "phase 3 done" means the refresh has finished and the node is back in
        // normal operation.
        EXPECT_EQ(st.key_refresh_phase, 0u) << "node " << i;
        // Every node must send with node 0's new NID, otherwise traffic between them would not be
        // opened.
        EXPECT_EQ(st.tx_nid, new_nid) << "node " << i;
        EXPECT_EQ(t.count("node" + std::to_string(i) + ": phase 1"), 1u) << t.timeline();
        // Each node logs phase 1 and its completion exactly once; a phase repeated from a late
        // beacon would break the count.
        EXPECT_EQ(t.count("node" + std::to_string(i) + ": phase 3 done"), 1u) << t.timeline();
    }
    /* Across the line on the new key, both ways. */
    EXPECT_EQ(t.send(0, t.s.nodes[4].address, 3), 0);
    // The extra length argument makes this a segmented message, so segments and their
    // acknowledgements cross all four hops on the new key.
    EXPECT_EQ(t.send(4, t.s.nodes[0].address, 4, 30), 0);
    EXPECT_EQ(t.got[3], std::set<uint32_t>{4});
    EXPECT_EQ(t.got[4], std::set<uint32_t>{0});
}

// Node 2 is off from 1 s to 14 s. The refresh starts at 2 s with a 4 s step, so phase 3 comes at
// 10 s. Node 2 misses all three phases and comes back still holding only the old key.
TEST(ScenarioRun, NodeDownMissesTheKeyRefreshAndComesBackWithTheOldKey)
{
    ScenarioRunner t(R"({
        "seed": 8,
        "nodes": {"count": 3, "layout": "line", "spacing": 10},
        "radio": {"model": "range", "range": 15},
        "traffic": [],
        "events": [
            {"at_ms": 1000, "type": "down", "node": 2},
            {"at_ms": 2000, "type": "key_refresh", "node": 0, "step_ms": 4000},
            {"at_ms": 14000, "type": "up", "node": 2}
        ]
    })");
    // 1.5 s falls between node 2 going down and the refresh starting.
    t.until(1500 * MS);
    EXPECT_FALSE(t.r->running(2));
    // A return of 0 only means the message was sent; the empty set below shows that nobody
    // received it.
    EXPECT_EQ(t.send(0, t.s.nodes[2].address, 1), 0);
    EXPECT_TRUE(t.got[1].empty()) << "a node that is down receives nothing";
    // Node 2 came up at 14 s, so by 16 s it has restored its stored state.
    t.until(16000 * MS);
    EXPECT_TRUE(t.r->running(2));
    EXPECT_EQ(t.count("node2 back from its stored state"), 1u) << t.timeline();
    // Nodes 0 and 1 stayed up and finished the refresh, so they are back in phase 0 on the new
    // key.
    EXPECT_EQ(t.r->mesh_state(0).key_refresh_phase, 0u);
    EXPECT_EQ(t.r->mesh_state(1).key_refresh_phase, 0u);
    /* It never held the new key: what is secured with it does not open for it. */
    EXPECT_NE(t.r->mesh_state(2).tx_nid, t.r->mesh_state(0).tx_nid);
    // Node 0 now secures its messages with the new key, which node 2 never received.
    EXPECT_EQ(t.send(0, t.s.nodes[2].address, 2), 0);
    EXPECT_TRUE(t.got[2].empty());
    // A nonzero count shows that node 2 did hear the messages and dropped them for want of a
    // matching key, rather than never hearing them.
    EXPECT_GT(t.r->mesh_stats(2).net_rx_no_key, 0u);
}

// Two neighbours: node 1 is off from 1.0 s to 1.2 s and starts an IV Update at 3 s. Node 0 can
// only follow it if node 1's beacons restart after the power cycle.
TEST(ScenarioRun, PowerCycledNodeSendsBeaconsAgain)
{
    /* Node 1 comes back from a power cycle and then starts an IV Update: node 0 can only
     * learn of it from node 1's beacons. */
    ScenarioRunner t(R"({
        "seed": 2,
        "nodes": {"count": 2, "layout": "line", "spacing": 10},
        "radio": {"model": "range", "range": 15},
        "traffic": [],
        "events": [
            {"at_ms": 1000, "type": "power_cycle", "node": 1, "off_ms": 200},
            {"at_ms": 3000, "type": "iv_update", "node": 1}
        ]
    })");
    // 8 s leaves 5 s after the update starts for node 1's beacons to reach node 0.
    t.until(8000 * MS);
    EXPECT_EQ(t.count("node1 back from its stored state"), 1u) << t.timeline();
    EXPECT_EQ(t.r->mesh_state(0).iv_update, 1u) << t.timeline();
    EXPECT_EQ(t.r->mesh_state(0).iv_index, t.s.iv_index + 1);
}

/* configurer 0 -- publisher 1 -- subscriber 2: both configured over the air, in an IV
 * Update and holding a new key (Key Refresh phase 1) when each is power-cycled. They come
 * back from nothing but their flash. */
TEST(ScenarioRun, PowerCycleRestoresKeysSubscriptionAndPublicationFromFlash)
{
    // The timeline: node 0 configures nodes 1 and 2 from the start. The IV Update begins at 6 s
    // and phase 1 at 8 s. Node 1 is off 9.0–9.5 s and node 2 is off 9.2–9.5 s. Phase 2 comes at 14
    // s and phase 3 at 18 s. Node 2 is power-cycled again at 23–23.3 s.
    ScenarioRunner t(R"({
        "seed": 21,
        "nodes": {"count": 3, "layout": "line", "spacing": 10},
        "radio": {"model": "range", "range": 15},
        "configuration": {
            "by": 0, "nodes": [1, 2],
            "subscriptions": [{"node": 2, "group": "0xC002"}],
            "publications": [{"node": 1, "to": "0xC002"}]
        },
        "traffic": [],
        "events": [
            {"at_ms": 6000, "type": "iv_update", "node": 0},
            {"at_ms": 8000, "type": "key_refresh", "node": 0, "phase": 1},
            {"at_ms": 9000, "type": "power_cycle", "node": 1, "off_ms": 500},
            {"at_ms": 9200, "type": "power_cycle", "node": 2, "off_ms": 300},
            {"at_ms": 14000, "type": "key_refresh", "node": 0, "phase": 2},
            {"at_ms": 18000, "type": "key_refresh", "node": 0, "phase": 3},
            {"at_ms": 23000, "type": "power_cycle", "node": 2, "off_ms": 300}
        ]
    })");
    const uint32_t iv = t.s.iv_index;
    // The byte at index 3 is the tag the test later reads from `got`. It is set to 1, then 2, 3
    // and 4 before each publication, and each time `got` is read with that same number.
    std::vector<uint8_t> p = {0xC1, 0x5D, 0x00, 1, 1, 2, 3};
    // A publishing flow from node 1 with no destination of its own. The run fills `dst` with node
    // 1's publication address, which is checked after the second send.
    sim::Flow pub;
    pub.from = 1;
    pub.publish = true;
    uint16_t dst = 0;

    // 8.5 s falls after phase 1 starts at 8 s and before the first power cycle at 9 s, so the
    // state recorded next is the one the nodes must store.
    t.until(8500 * MS);
    // Both nodes named in the configuration must be configured before anything is published.
    ASSERT_EQ(t.run->counts().configured, 2u) << t.timeline();
    const uint8_t old_nid = t.r->mesh_state(0).tx_nid;
    ASSERT_NE(old_nid, 0xFF);
    ASSERT_EQ(t.run->send(pub, p, dst), 0);
    // 400 ms for the single hop from publisher 1 to subscriber 2.
    t.until(t.r->now() + 400 * MS);
    EXPECT_EQ(t.got[1], std::set<uint32_t>{2});
    // Sized 3 so that a node number can index it directly; slot 0 stays unused.
    uint32_t seq_before[3] = {0, 0, 0};
    for (uint32_t i = 1; i <= 2; ++i) {
        const sim_mesh_state_t st = t.r->mesh_state(i);
        // These are preconditions: the power cycles are meant to restore a node that is in the IV
        // Update and holds the new key.
        ASSERT_EQ(st.key_refresh_phase, 1u) << "node " << i << "\n" << t.timeline();
        ASSERT_EQ(st.iv_update, 1u) << "node " << i;
        seq_before[i] = st.seq;
    }
    // Node 1 has just published, so its sequence number must have moved on. Otherwise the later
    // `EXPECT_GE` would be empty.
    ASSERT_GT(seq_before[1], 0u);

    // Both nodes are back by 9.5 s, and 11 s is still before phase 2 at 14 s.
    t.until(11000 * MS);
    for (uint32_t i = 1; i <= 2; ++i) {
        const std::string who = "node" + std::to_string(i);
        // The text with a leading space matches each node's switch-off line once.
        EXPECT_EQ(t.count(who + " switched off"), 1u) << t.timeline();
        EXPECT_EQ(t.count(who + " back from its stored state"), 1u) << t.timeline();
        const sim_mesh_state_t st = t.r->mesh_state(i);
        EXPECT_EQ(st.provisioned, 1u) << who;
        EXPECT_EQ(st.iv_index, iv + 1) << who;
        EXPECT_EQ(st.iv_update, 1u) << who << ": still in the IV Update it stored";
        EXPECT_GE(st.seq, seq_before[i]) << who << ": no sequence number used twice";
        // In phase 1 a node holds the new key but still sends with the old one, so its NID stays
        // old_nid.
        EXPECT_EQ(st.key_refresh_phase, 1u) << who << ": still holds the new key";
        EXPECT_EQ(st.tx_nid, old_nid) << who << ": and still sends with the old one";
        EXPECT_EQ(st.app_keys, 1u) << who;
        EXPECT_EQ(st.model_app_keys, 1u) << who;
        // `stored_items` must be nonzero, which shows the node holds stored state.
        EXPECT_GT(st.stored_items, 0u) << who;
    }
    // The subscription restored from flash is the one that lets the next publication reach node 2.
    EXPECT_EQ(t.r->mesh_state(2).model_subs, 1u);
    EXPECT_EQ(t.r->mesh_state(1).model_pub_addr, 0xC002);

    /* The restored publication reaches the restored subscriber; the subscriber's replay
     * list and the publisher's resumed sequence numbers agree. */
    p[3] = 2;
    ASSERT_EQ(t.run->send(pub, p, dst), 0);
    EXPECT_EQ(dst, 0xC002);
    t.until(t.r->now() + 1000 * MS);
    EXPECT_EQ(t.got[2], std::set<uint32_t>{2}) << t.timeline();

    /* Phases 2 and 3 from node 0 reach them by beacons: the stored new key is the one
     * the network moves to. */
    t.until(22000 * MS);
    // After 18 s node 0 is back in normal operation on the new key.
    const uint8_t new_nid = t.r->mesh_state(0).tx_nid;
    EXPECT_NE(new_nid, old_nid);
    for (uint32_t i = 1; i <= 2; ++i) {
        // Nodes 1 and 2 learned phases 2 and 3 only from node 0's beacons, because no event
        // targets them.
        EXPECT_EQ(t.r->mesh_state(i).key_refresh_phase, 0u) << "node " << i << "\n" << t.timeline();
        EXPECT_EQ(t.r->mesh_state(i).tx_nid, new_nid) << "node " << i;
    }
    // Tag 3 checks delivery once the whole network has moved to the new key.
    p[3] = 3;
    ASSERT_EQ(t.run->send(pub, p, dst), 0);
    t.until(t.r->now() + 1000 * MS);
    EXPECT_EQ(t.got[3], std::set<uint32_t>{2});

    /* A second power cycle, after phases taken from beacons: back on the new key and
     * still delivering. */
    t.until(25000 * MS);
    // A count of 2 covers the power cycle at 9.2 s and the one at 23 s. The second restores state
    // that was reached from beacons, not from an event.
    EXPECT_EQ(t.count("node2 back from its stored state"), 2u) << t.timeline();
    EXPECT_EQ(t.r->mesh_state(2).key_refresh_phase, 0u);
    // The stored key and phase after the refresh must bring node 2 back on the new NID.
    EXPECT_EQ(t.r->mesh_state(2).tx_nid, new_nid);
    p[3] = 4;
    ASSERT_EQ(t.run->send(pub, p, dst), 0);
    t.until(t.r->now() + 1000 * MS);
    // Delivery after the second restart shows that the sequence numbers stored at that point were
    // also resumed correctly.
    EXPECT_EQ(t.got[4], std::set<uint32_t>{2});
}

/*   configurer 0 -- relay 1 -- friend 2 -- relay 4
 *                                  |
 *                              low power 3
 * Node 0 configures nodes 1 and 4 over the air: node 1 publishes to 0xC002, node 4
 * subscribes to it; the low power node subscribes to it directly. */
const char *const kRoles = R"({
    "seed": 11,
    "nodes": [{"x": 0, "y": 0}, {"x": 10, "y": 0}, {"x": 20, "y": 0, "role": "friend"},
              {"x": 20, "y": 10, "role": "lpn"}, {"x": 30, "y": 0}],
    "radio": {"model": "range", "range": 12},
    "configuration": {
        "by": 0, "nodes": [1, 4],
        "subscriptions": [{"node": 4, "group": "0xC002"}, {"node": 3, "group": "0xC002"}],
        "publications": [{"node": 1, "to": "0xC002"}]
    },
    "traffic": []
})";

// With a 12 m range, node 3 at (20, 10) is 10 m from node 2 but about 14.1 m from nodes 1 and 4.
// It therefore hears only its friend, and everything reaches it through the friend queue.
TEST(ScenarioRun, ConfigurationOverTheAirAndAFriendServingALowPowerNode)
{
    ScenarioRunner t(kRoles);
    // The role comes from the scenario file; the next two checks show that a low power node does
    // not relay and a friend does.
    ASSERT_EQ(t.s.nodes[3].role, sim::Role::lpn);
    EXPECT_FALSE(t.s.nodes[3].relay);
    EXPECT_TRUE(t.s.nodes[2].relay);
    /* Before its configuration node 1 has no application key: nothing to publish with. */
    EXPECT_EQ(t.r->mesh_state(1).app_keys, 0u);
    // 10 s gives time for the configuration messages and for the friendship to be set up.
    t.until(10000 * MS);
    // The expected text names node 1 as 0x0002 and prints the group address in lower case.
    EXPECT_EQ(t.count("configured node1 (0x0002) over the air by node0: app key, binding, "
                      "publication to 0xc002"),
              1u)
        << t.timeline();
    EXPECT_EQ(t.count("configured node4 (0x0005) over the air by node0: app key, binding, "
                      "subscription 0xc002"),
              1u)
        << t.timeline();
    EXPECT_EQ(t.run->counts().configured, 2u);
    // Node 4 needs one application key, one binding and one subscription to receive the
    // publication.
    sim_mesh_state_t st = t.r->mesh_state(4);
    EXPECT_EQ(st.app_keys, 1u);
    EXPECT_EQ(st.model_app_keys, 1u);
    EXPECT_EQ(st.model_subs, 1u);
    EXPECT_EQ(t.r->mesh_state(1).model_pub_addr, 0xC002);
    // Node 3 is befriended by node 2, whose address is 0x0003.
    EXPECT_EQ(t.count("node3 (low power) befriended by node2 (0x0003)"), 1u) << t.timeline();
    const sim_friendship_t f = t.r->friendship(2);
    // Friend slot 0 holds the low power node's address.
    EXPECT_EQ(f.fn_lpn[0], t.s.nodes[3].address);
    // The friend keeps two subscriptions for its low power node.
    EXPECT_EQ(f.fn_sub_count[0], 2u) << "its group and all nodes";

    /* The publication reaches both subscribers, the sleeping one through its friend. */
    std::vector<uint8_t> p = {0xC1, 0x5D, 0x00, 7, 1, 2, 3};
    // The run counts two receivers of node 1's publication to 0xC002: nodes 3 and 4. Node 2
    // forwards for node 3 but is not a subscriber itself.
    ASSERT_EQ(t.run->receivers(1, 0xC002), 2u);
    sim::Flow pub;
    pub.from = 1;
    pub.publish = true;
    uint16_t dst = 0;
    ASSERT_EQ(t.run->send(pub, p, dst), 0);
    EXPECT_EQ(dst, 0xC002);
    // 3 s leaves time for node 3 to poll its friend and collect the queued message.
    t.until(t.r->now() + 3000 * MS);
    EXPECT_EQ(t.got[7], (std::set<uint32_t>{3, 4}));
    /* Unsegmented and segmented to the low power node, from across the relays. */
    EXPECT_EQ(t.send(0, t.s.nodes[3].address, 8), 0);
    EXPECT_EQ(t.send(0, t.s.nodes[3].address, 9, 30), 0);
    t.until(t.r->now() + 2000 * MS);
    EXPECT_EQ(t.got[8], std::set<uint32_t>{3});
    EXPECT_EQ(t.got[9], std::set<uint32_t>{3});
}

// Parses into a scenario that starts from the defaults. `err` receives the message if parsing
// fails, which the assertion prints.
TEST(ScenarioFile, ReadsEventsRolesAndConfiguration)
{
    sim::Scenario s = sim::default_scenario();
    std::string err;
    // The events are given out of time order on purpose, so the check below can show that they are
    // sorted.
    ASSERT_TRUE(sim::parse_scenario(R"({
        "nodes": [{"x": 0}, {"x": 10, "role": "friend"}, {"x": 20, "role": "lpn"}, {"x": 30}],
        "keys": {"beacon_interval_ms": 5000},
        "configuration": {"by": "first", "start_ms": 100,
                          "subscriptions": [{"node": 3, "group": "0xC010"}],
                          "publications": [{"node": "last", "to": "all", "ttl": 3}]},
        "traffic": [{"from": 3, "publish": true}, {"from": 0, "to": "0xc010"}],
        "events": [
            {"at_ms": 9000, "type": "up", "node": 1},
            {"at_ms": 5000, "type": "key_refresh", "node": 0, "phase": 1,
             "net_key": "00112233445566778899aabbccddeeff"},
            {"at_ms": 7000, "type": "down", "node": "last"},
            {"at_ms": 6000, "type": "power_cycle", "node": 2, "off_ms": 250}
        ]
    })", "t.json", s, err)) << err;
    ASSERT_EQ(s.nodes.size(), 4u);
    EXPECT_EQ(s.nodes[1].role, sim::Role::friend_node);
    // A friend relays.
    EXPECT_TRUE(s.nodes[1].relay);
    EXPECT_EQ(s.nodes[2].role, sim::Role::lpn);
    // A low power node does not relay.
    EXPECT_FALSE(s.nodes[2].relay);
    EXPECT_EQ(s.beacon_interval_ms, 5000u);
    // `"by": "first"` names node 0 as the configuring node, which turns on configuration over the
    // air.
    EXPECT_TRUE(s.configuration.over_air);
    // The configuration has no `nodes` member, and here the list comes out as every node except
    // the configuring one.
    EXPECT_EQ(s.configuration.nodes, (std::vector<uint32_t>{1, 2, 3}));
    // `"last"` resolves to node 3 of four, and `"all"` becomes 0xFFFF.
    EXPECT_EQ(sim::publication_of(s, 3), 0xFFFF);
    EXPECT_EQ(sim::subscriptions_of(s, 3), std::vector<uint16_t>{0xC010});
    ASSERT_EQ(s.traffic.size(), 2u);
    EXPECT_TRUE(s.traffic[0].publish);
    // The group address is accepted in lower case and read as 0xC010.
    EXPECT_EQ(s.traffic[1].to, 0xC010);
    /* In time order. */
    ASSERT_EQ(s.events.size(), 4u);
    // They were sorted by at_ms: 5000 key_refresh, 6000 power_cycle, 7000 down, 9000 up, although
    // the file lists them in the order 9000, 5000, 7000, 6000.
    EXPECT_EQ(s.events[0].type, sim::Event::key_refresh);
    EXPECT_EQ(s.events[0].phase, 1u);
    EXPECT_TRUE(s.events[0].has_key);
    // The last byte of the given net_key string, "ff", was read into the key.
    EXPECT_EQ(s.events[0].net_key[15], 0xff);
    EXPECT_EQ(s.events[1].type, sim::Event::power_cycle);
    EXPECT_EQ(s.events[1].off_ms, 250u);
    EXPECT_EQ(s.events[2].type, sim::Event::down);
    // `"last"` resolves to node 3.
    EXPECT_EQ(s.events[2].node, 3u);
    EXPECT_EQ(s.events[3].type, sim::Event::up);

    /* A file with its own nodes drops the built-in events and configuration. */
    s = sim::default_scenario();
    // The defaults contain events, so the emptiness check that follows proves the file dropped
    // them.
    ASSERT_FALSE(s.events.empty());
    ASSERT_TRUE(sim::parse_scenario(R"({"nodes": {"count": 3}})", "t.json", s, err)) << err;
    EXPECT_TRUE(s.events.empty());
    EXPECT_FALSE(s.configuration.over_air);
}

// One bad file and the exact message it must produce.
struct ErrorCase {
    const char *json;
    const char *message;
};

class ScenarioFileError : public ::testing::TestWithParam<ErrorCase> {
};

// Parsing must fail, and the message must match exactly: the file name, then the member path with
// its list index, then the reason.
TEST_P(ScenarioFileError, NamesFileMemberAndReason)
{
    sim::Scenario s = sim::default_scenario();
    std::string err;
    EXPECT_FALSE(sim::parse_scenario(GetParam().json, "bad.json", s, err));
    EXPECT_EQ(err, GetParam().message);
}

// Spliced into the raw strings to give four nodes, so the node-range messages read "from 0 to 3".
#define NODES4 R"("nodes": {"count": 4}, )"
// Provisioner at node 0, and node 3 given the role "node". The case that expects the "relays once
// provisioned" message depends on that role.
#define PROV4 R"("nodes": [{"role": "provisioner"}, {"x": 10}, {"x": 20}, {"x": 30, "role": "node"}], )"
INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioFileError,
    ::testing::Values(
        ErrorCase{R"({"nodes": [{"role": "sleeper"}]})",
                  "bad.json: nodes[0].role: must be \"relay\", \"node\", \"friend\", \"lpn\" or "
                  "\"provisioner\""},
        ErrorCase{R"({"events": {}})", "bad.json: events: must be a list of events"},
        ErrorCase{R"({"events": [{"type": "down", "node": 1}]})",
                  "bad.json: events[0].at_ms: is missing"},
        ErrorCase{R"({"events": [{"at_ms": 1, "type": "reboot", "node": 1}]})",
                  "bad.json: events[0].type: must be \"iv_update\", \"key_refresh\", "
                  "\"power_cycle\", \"down\" or \"up\""},
        ErrorCase{R"({)" NODES4 R"("events": [{"at_ms": 1, "type": "up"}]})",
                  "bad.json: events[0].node: is missing"},
        ErrorCase{R"({)" NODES4 R"("events": [{"at_ms": 1, "type": "up", "node": 4}]})",
                  "bad.json: events[0].node: must be a node number from 0 to 3, \"first\", "
                  "\"middle\" or \"last\""},
        ErrorCase{R"({"events": [{"at_ms": -1, "type": "up", "node": 1}]})",
                  "bad.json: events[0].at_ms: must be a whole number from 0 to 86400000"},
        ErrorCase{R"({"events": [{"at_ms": 1, "type": "down", "node": 1, "phase": 2}]})",
                  "bad.json: events[0].phase: belongs to a key_refresh event only"},
        ErrorCase{R"({"events": [{"at_ms": 1, "type": "down", "node": 1, "off_ms": 2}]})",
                  "bad.json: events[0].off_ms: belongs to a power_cycle event only"},
        ErrorCase{R"({"events": [{"at_ms": 1, "type": "key_refresh", "node": 1, "phase": 4}]})",
                  "bad.json: events[0].phase: must be a whole number from 1 to 3"},
        ErrorCase{R"({"events": [{"at_ms": 1, "type": "key_refresh", "node": 1, "phase": 2,
                                  "net_key": "00112233445566778899aabbccddeeff"}]})",
                  "bad.json: events[0].net_key: is given with phase 1 (or the whole procedure)"},
        ErrorCase{R"({"events": [{"at_ms": 1, "type": "key_refresh", "node": 1, "step_ms": 5}]})",
                  "bad.json: events[0].step_ms: must be a whole number from 100 to 3600000"},
        ErrorCase{R"({"keys": {"beacon_interval_ms": 150}})",
                  "bad.json: keys.beacon_interval_ms: must be a multiple of 100"},
        ErrorCase{R"({"configuration": []})", "bad.json: configuration: must be an object"},
        ErrorCase{R"({)" NODES4 R"("configuration": {"nodes": "all"}})",
                  "bad.json: configuration.nodes: needs a configuring node (configuration.by)"},
        ErrorCase{R"({"configuration": {"by": 0, "nodes": [1, 0]}})",
                  "bad.json: configuration.nodes[1]: is the configuring node itself"},
        ErrorCase{R"({"configuration": {"by": 0, "nodes": [1, 1]}})",
                  "bad.json: configuration.nodes[1]: is listed twice"},
        ErrorCase{R"({"configuration": {"subscriptions": [{"node": 1, "group": "0x0005"}]}})",
                  "bad.json: configuration.subscriptions[0].group: must be a group address from "
                  "\"0xC000\" to \"0xFEFF\""},
        ErrorCase{R"({"configuration": {"subscriptions": [
                      {"node": 1, "group": "0xC001"}, {"node": 1, "group": "0xC001"}]}})",
                  "bad.json: configuration.subscriptions[1].group: is already the node's"},
        ErrorCase{R"({"configuration": {"subscriptions": [
                      {"node": 1, "group": "0xC001"}, {"node": 1, "group": "0xC002"},
                      {"node": 1, "group": "0xC003"}, {"node": 1, "group": "0xC004"},
                      {"node": 1, "group": "0xC005"}]}})",
                  "bad.json: configuration.subscriptions[4].node: has more than 4 subscriptions"},
        ErrorCase{R"({)" NODES4 R"("configuration": {"by": 0, "nodes": [1],
                      "publications": [{"node": 2, "to": "0xC001"}]}})",
                  "bad.json: configuration.publications[0].node: is not configured over the air "
                  "(configuration.nodes)"},
        ErrorCase{R"({"configuration": {"by": 0}, "traffic": [{"from": 1, "publish": true}]})",
                  "bad.json: traffic[0].publish: the sending node has no publication "
                  "(configuration.publications)"},
        ErrorCase{R"({"traffic": [{"from": 1, "publish": true, "to": 2}]})",
                  "bad.json: traffic[0].to: is the publication's address with \"publish\": leave it out"},
        ErrorCase{R"({)" NODES4 R"("traffic": [{"from": 1, "to": "0xFF01"}]})",
                  "bad.json: traffic[0].to: must be a group address from 0xC000 to 0xFEFF"},
        ErrorCase{R"({)" NODES4 R"("traffic": [{"from": 1, "to": "elsewhere"}]})",
                  "bad.json: traffic[0].to: must be a node number from 0 to 3, \"first\", "
                  "\"middle\", \"last\", \"all\" or a group address (\"0xC001\")"},
        /* Provisioning. */
        ErrorCase{R"({)" NODES4 R"("provisioning": {"devices": [{"node": 1}]}})",
                  "bad.json: provisioning: needs a node with the role \"provisioner\""},
        ErrorCase{R"({"nodes": [{"role": "provisioner"}, {"role": "provisioner", "x": 5}],
                      "provisioning": {"devices": [{"node": 1}]}})",
                  "bad.json: nodes[1].role: is a second provisioner: one provisioner provisions "
                  "the devices"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"start_ms": 1}})",
                  "bad.json: provisioning.devices: is missing"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [{"node": 1}], "bearer": "pb-adv"}})",
                  "bad.json: provisioning.bearer: unknown member"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [{"node": 1, "bearer": 2}]}})",
                  "bad.json: provisioning.devices[0].bearer: must be \"pb-adv\" or \"pb-gatt\""},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [
                      {"node": 1, "bearer": "pb-gatt", "mtu": 22}]}})",
                  "bad.json: provisioning.devices[0].mtu: must be a whole number from 23 to 517"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [
                      {"node": 1, "bearer": "pb-gatt", "mtu": 518}]}})",
                  "bad.json: provisioning.devices[0].mtu: must be a whole number from 23 to 517"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [
                      {"node": 1, "bearer": "pb-gatt", "mtu": "69"}]}})",
                  "bad.json: provisioning.devices[0].mtu: must be a whole number from 23 to 517"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [{"node": 1, "mtu": 100}]}})",
                  "bad.json: provisioning.devices[0].mtu: belongs to the \"pb-gatt\" bearer only"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [
                      {"node": 1, "bearer": "pb-adv", "mtu": 100}]}})",
                  "bad.json: provisioning.devices[0].mtu: belongs to the \"pb-gatt\" bearer only"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [{"node": 1, "bearer": "ble"}]}})",
                  "bad.json: provisioning.devices[0].bearer: must be \"pb-adv\" or \"pb-gatt\""},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [{"node": 0}]}})",
                  "bad.json: provisioning.devices[0].node: is the provisioner itself"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [{"node": 1}, {"node": 1}]}})",
                  "bad.json: provisioning.devices[1].node: is listed twice"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [{"node": 3}]}})",
                  "bad.json: provisioning.devices[0].node: relays once provisioned (its firmware's "
                  "setting): give it the role \"relay\", \"friend\" or \"lpn\""},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [{"node": 1, "method": "oob"}]}})",
                  "bad.json: provisioning.devices[0].method: must be \"none\", \"static\", "
                  "\"output\" or \"input\""},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [{"node": 1, "size": 4}]}})",
                  "bad.json: provisioning.devices[0].size: belongs to the \"output\" and \"input\" "
                  "methods only"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [
                      {"node": 1, "method": "output", "action": "push"}]}})",
                  "bad.json: provisioning.devices[0].action: must be \"blink\", \"beep\", "
                  "\"vibrate\", \"numeric\" or \"alphanumeric\""},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [
                      {"node": 1, "method": "input", "action": "blink"}]}})",
                  "bad.json: provisioning.devices[0].action: must be \"push\", \"twist\", "
                  "\"numeric\" or \"alphanumeric\""},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [
                      {"node": 1, "method": "input", "size": 9}]}})",
                  "bad.json: provisioning.devices[0].size: must be a whole number from 1 to 8"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [
                      {"node": 1, "method": "output", "static_oob": "00112233445566778899aabbccddeeff"}]}})",
                  "bad.json: provisioning.devices[0].static_oob: belongs to the \"static\" method "
                  "only"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [
                      {"node": 1, "method": "static", "static_oob": "0011"}]}})",
                  "bad.json: provisioning.devices[0].static_oob: must be a string of 32 hexadecimal "
                  "digits"},
        ErrorCase{R"({)" PROV4 R"("provisioning": {"devices": [{"node": 1}]},
                      "configuration": {"by": 2}})",
                  "bad.json: configuration.by: must be the provisioner (node 0): it holds the "
                  "provisioned devices' keys"}));

// Checks what the parser derives for provisioning, here with the provisioner at node 1 rather than
// node 0.
TEST(ScenarioFile, ProvisioningDevicesAreConfiguredByTheProvisioner)
{
    sim::Scenario s = sim::default_scenario();
    std::string err;
    ASSERT_TRUE(sim::parse_scenario(R"({
        "nodes": [{"x": 5}, {"role": "provisioner"}, {"x": 10}, {"x": 20, "role": "friend"}],
        "provisioning": {"start_ms": 250, "walk": true, "devices": [
            {"node": 3, "method": "input", "action": "twist", "size": 2},
            {"node": 2, "bearer": "pb-adv", "method": "static"},
            {"node": 0, "bearer": "pb-gatt", "mtu": 247, "method": "output"}]},
        "configuration": {"nodes": [0], "publications": [{"node": 2, "to": "0xC003"}]}
    })", "t.json", s, err)) << err;
    // `on` is set because the file has a provisioning member; `by` is the node with the
    // provisioner role.
    const sim::Provisioning &p = s.provisioning;
    EXPECT_TRUE(p.on);
    EXPECT_EQ(p.by, 1u);
    EXPECT_EQ(p.start_ms, 250u);
    EXPECT_TRUE(p.walk);
    ASSERT_EQ(p.devices.size(), 3u);
    EXPECT_EQ(sim::method_text(p.devices[0]), "input OOB (twist, 2)");
    EXPECT_EQ(sim::method_text(p.devices[1]), "static OOB");
    EXPECT_FALSE(p.devices[1].has_static) << "drawn from the seed";
    // An output method with no action or size falls back to numeric with a size of 4.
    EXPECT_EQ(sim::method_text(p.devices[2]), "output OOB (numeric, 4)") << "the defaults";
    // A device with no bearer member gets PB-ADV.
    EXPECT_EQ(p.devices[0].bearer, sim::ProvDevice::pb_adv) << "the default";
    EXPECT_EQ(p.devices[1].bearer, sim::ProvDevice::pb_adv);
    EXPECT_EQ(p.devices[2].bearer, sim::ProvDevice::pb_gatt);
    // An mtu of 0 means none was given.
    EXPECT_EQ(p.devices[0].mtu, 0u) << "the provisioner's default offer";
    EXPECT_EQ(p.devices[2].mtu, 247u);
    // Node 1 is the provisioner, not a device, so it has no entry.
    EXPECT_EQ(sim::prov_device_of(s, 1), nullptr);
    ASSERT_NE(sim::prov_device_of(s, 3), nullptr);
    // The lookup goes by node number, not list position: node 3 is the first device listed.
    EXPECT_EQ(sim::prov_device_of(s, 3)->method, 3u);
    /* The provisioner configures what it provisioned, beside the nodes listed. */
    EXPECT_TRUE(s.configuration.over_air);
    // With no `by` member, the configuring node is the provisioner, node 1, because it holds the
    // device keys.
    EXPECT_EQ(s.configuration.by, 1u);
    // Node 0 from the file comes first, then the devices in provisioning order, 3 and 2. Node 0 is
    // also a device but appears only once.
    EXPECT_EQ(s.configuration.nodes, (std::vector<uint32_t>{0, 3, 2}));
    EXPECT_EQ(sim::publication_of(s, 2), 0xC003);

    /* Without a configuration member it configures the devices alone; a file with its
     * own nodes and no provisioning provisions nothing. */
    s = sim::default_scenario();
    // The provisioner is node 0 and the only device is node 2.
    ASSERT_TRUE(sim::parse_scenario(R"({"nodes": [{"role": "provisioner"}, {"x": 3}, {"x": 6}],
        "provisioning": {"devices": [{"node": 2}]}})", "t.json", s, err)) << err;
    // Only the provisioned device is configured; node 1 is not a device and is left out.
    EXPECT_EQ(s.configuration.nodes, std::vector<uint32_t>{2});
    EXPECT_EQ(s.configuration.by, 0u);
    s = sim::default_scenario();
    // The defaults turn provisioning on, so the next parse shows that a file with its own nodes
    // turns it off.
    ASSERT_TRUE(s.provisioning.on);
    ASSERT_TRUE(sim::parse_scenario(R"({"nodes": {"count": 3}})", "t.json", s, err)) << err;
    EXPECT_FALSE(s.provisioning.on);
}

}  // namespace
