/*
 * Access messages end to end across the simulated air: unsegmented and segmented
 * messages over 1 to 5 relay hops with seeded link loss, each delivered to its
 * destination's access layer exactly once; lost segments sent again until acknowledged;
 * a network PDU replayed later dropped by the replay list; group messages reaching every
 * subscriber and no one else; relays that leave TTL 1 alone and relay a PDU once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runner.h"
#include "sim_test_util.h"

namespace {

using sim_test::MS;

const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};

constexpr uint16_t kGroup = 0xC001;
constexpr int kStatSent = 1;  /* mesh_msg_send_stat_t */
constexpr int kStatAcked = 2;
constexpr int kStatTimeout = 6;

/* Node i has unicast address 0x0101 + i. */
uint16_t addr_of(uint32_t node) { return static_cast<uint16_t>(0x0101 + node); }

/* A vendor message (3-octet opcode of company 0x005D) of len octets whose octet 3 and 4
 * tell the messages apart. */
std::vector<uint8_t> message(uint8_t id, size_t len)
{
    std::vector<uint8_t> p(len, 0);
    p[0] = 0xC1;
    p[1] = 0x5D;
    p[2] = 0x00;
    p[3] = id;
    for (size_t i = 4; i < len; ++i)
        p[i] = static_cast<uint8_t>(id * 31 + i);
    return p;
}

/* Segments of an access payload of len octets with the 4-octet TransMIC: one when the
 * upper-transport PDU fits 15 octets, else 12 octets a segment. */
uint32_t segments_of(size_t len) { return len + 4 <= 15 ? 0 : static_cast<uint32_t>((len + 4 + 11) / 12); }

struct NodeSetup {
    std::vector<uint16_t> subs;
    bool keys = true;
};

/* A runner whose nodes are given the sample keys directly; links are the caller's. */
struct Mesh {
    std::unique_ptr<sim::Runner> r;
    /* Access messages received, by node and message id. */
    std::map<std::pair<uint32_t, uint8_t>, int> rx;

    Mesh(uint32_t nodes, uint64_t seed, uint8_t repeats, const std::vector<NodeSetup> &setup = {})
    {
        sim::RunnerOptions o;
        o.nodes = nodes;
        o.seed = seed;
        r = std::make_unique<sim::Runner>(o);
        EXPECT_TRUE(r->ok()) << r->error();
        r->on_access([this](const sim::AccessRx &a) {
            if (a.payload.size() >= 4 && a.payload[0] == 0xC1)
                rx[{a.node, a.payload[3]}]++;
        });
        for (uint32_t i = 0; i < nodes; ++i) {
            const NodeSetup ns = i < setup.size() ? setup[i] : NodeSetup{};
            if (!ns.keys)
                continue;
            sim_mesh_setup_t m;
            std::memset(&m, 0, sizeof(m));
            m.unicast_addr = addr_of(i);
            m.iv_index = 0x12345678;
            m.ttl = 7;
            m.relay = 1;
            std::memcpy(m.net_key, kNetKey, 16);
            m.has_app_key = 1;
            std::memcpy(m.app_key, kAppKey, 16);
            m.sub_num = static_cast<uint8_t>(ns.subs.size());
            for (size_t s = 0; s < ns.subs.size() && s < SIM_MESH_SUB_MAX; ++s)
                m.sub_addr[s] = ns.subs[s];
            m.net_trans_count = repeats;
            m.net_trans_steps = 1;
            m.relay_retrans_count = repeats;
            m.relay_retrans_steps = 1;
            m.seq = 0x100 * (i + 1);
            r->mesh_setup(i, m);
        }
        r->run_for(50 * MS);
    }

    /* Nodes 0..n-1 in a line, each hearing only its neighbours. */
    void line(uint32_t n, double loss)
    {
        for (uint32_t a = 0; a + 1 < n; ++a)
            r->medium().connect(a, a + 1, -50, loss);
    }

    int got(uint32_t node, uint8_t id) const
    {
        auto it = rx.find({node, id});
        return it == rx.end() ? 0 : it->second;
    }
};

/* ---- 1 to 5 relay hops, seeded loss ---- */

struct Sent {
    uint8_t id;
    size_t len;
    bool cut; /* the last link is down while the first pass goes out */
};

TEST(SimMeshMessages, UnsegmentedAndSegmentedMessagesCrossOneToFiveRelayHopsOnce)
{
    /* Source node 0, relays 1..hops, destination hops + 1; every link loses a tenth of
     * the PDUs, and every PDU goes out three times (network and relay retransmission).
     * Message 2 is sent while the last link is down for its first pass: its segments
     * are lost there and must be sent again. */
    const std::vector<Sent> msgs = {{1, 8, false}, {2, 30, true}, {3, 11, false}, {4, 20, false}};
    uint64_t resent_total = 0;
    for (uint32_t hops = 1; hops <= 5; ++hops) {
        for (uint64_t seed : {7u, 21u, 1234u}) {
            SCOPED_TRACE("hops " + std::to_string(hops) + ", seed " + std::to_string(seed));
            const uint32_t n = hops + 2, dst = hops + 1;
            Mesh m(n, seed, 2);
            m.line(n, 0.1);
            uint32_t segments = 0;
            uint32_t segmented = 0, unsegmented = 0;
            for (const Sent &s : msgs) {
                if (s.cut)
                    m.r->medium().set_link(dst - 1, dst, sim::Link{true, -50, 1.0});
                ASSERT_EQ(m.r->access_send(0, addr_of(dst), 0xFF, message(s.id, s.len)), 0);
                segments += segments_of(s.len);
                (segments_of(s.len) ? segmented : unsegmented)++;
                if (s.cut) {
                    m.r->run_for(300 * MS);
                    EXPECT_EQ(m.got(dst, s.id), 0) << "the last link was down";
                    m.r->medium().set_link(dst - 1, dst, sim::Link{true, -50, 0.1});
                }
                m.r->run_for(5000 * MS);
            }
            for (const Sent &s : msgs)
                for (uint32_t i = 0; i < n; ++i)
                    EXPECT_EQ(m.got(i, s.id), i == dst ? 1 : 0)
                        << "message " << int(s.id) << " at node " << i;
            EXPECT_GT(m.r->medium().stats().lost, 0u) << "the links lost PDUs";

            const sim_mesh_stats_t src = m.r->mesh_stats(0);
            const sim_mesh_stats_t d = m.r->mesh_stats(dst);
            /* The sender learnt every outcome: unsegmented ones sent; segmented ones
             * acknowledged by the destination, or (when every acknowledgment of a
             * complete message was lost on the way back while the segments had used
             * their three transmissions) timed out although delivered. Nothing else. */
            EXPECT_EQ(src.send_stat[kStatSent], unsegmented);
            EXPECT_EQ(src.send_stat[kStatAcked] + src.send_stat[kStatTimeout], segmented);
            EXPECT_GE(src.send_stat[kStatAcked], 1u);
            EXPECT_GE(src.seg_acks_taken, src.send_stat[kStatAcked]);
            EXPECT_GE(d.seg_acks_sent, segmented);
            /* Lost segments were sent again: message 2's at least. */
            EXPECT_GT(src.seg_sent, segments);
            resent_total += src.seg_sent - segments;
            EXPECT_EQ(d.access_rx, msgs.size());
            /* Every relay took part, once per PDU it heard first. */
            for (uint32_t i = 1; i <= hops; ++i)
                EXPECT_GT(m.r->mesh_stats(i).relayed, 0u) << "relay " << i;
        }
    }
    EXPECT_GT(resent_total, 0u);
}

TEST(SimMeshMessages, SegmentsLostOnTheLastLinkAreSentAgainAndAcknowledged)
{
    /* No random loss; the link into the destination is down while the first pass of a
     * three-segment message goes out. Every segment must be sent again, the message
     * reassembled once, acknowledged, and the sender told so. (Over five relays the
     * first acknowledgment, sent when the receiver's acknowledgment timer of 150 +
     * 50 x TTL ms runs out, reaches the sender only during its third pass; with every
     * segment then sent three times the transport ends the transmission as timed out
     * on that acknowledgment, although the third pass completes the message. The table
     * above allows that outcome.) */
    for (uint32_t hops = 1; hops <= 4; ++hops) {
        SCOPED_TRACE("hops " + std::to_string(hops));
        const uint32_t n = hops + 2, dst = hops + 1;
        Mesh m(n, 40 + hops, 2);
        m.line(n, 0.0);
        m.r->medium().set_link(dst - 1, dst, sim::Link{true, -50, 1.0});
        ASSERT_EQ(m.r->access_send(0, addr_of(dst), 0xFF, message(1, 30)), 0);
        m.r->run_for(600 * MS);
        EXPECT_EQ(m.got(dst, 1), 0);
        EXPECT_EQ(m.r->mesh_stats(dst).net_rx, 0u) << "nothing came through the cut";
        m.r->medium().set_link(dst - 1, dst, sim::Link{true, -50, 0.0});
        m.r->run_for(5000 * MS);
        EXPECT_EQ(m.got(dst, 1), 1);
        const sim_mesh_stats_t src = m.r->mesh_stats(0);
        const sim_mesh_stats_t d = m.r->mesh_stats(dst);
        EXPECT_GE(src.seg_sent, 2u * segments_of(30)) << "each segment sent again";
        EXPECT_LE(src.seg_sent, 3u * segments_of(30));
        EXPECT_EQ(src.send_stat[kStatAcked], 1u);
        EXPECT_EQ(src.send_stat[kStatTimeout], 0u);
        EXPECT_GE(d.seg_acks_sent, 1u);
        EXPECT_GE(src.seg_acks_taken, 1u);
    }
}

/* ---- replay ---- */

TEST(SimMeshMessages, ReplayedNetworkPduIsDroppedByTheReplayList)
{
    /* 0 source, 1 relay, 2 subscriber of the group; 3 holds no keys and replays what
     * it is given; 4, a subscriber that only hears node 3, has never heard the message.
     */
    std::vector<NodeSetup> setup(5);
    setup[2].subs = {kGroup};
    setup[3].keys = false;
    setup[4].subs = {kGroup};
    Mesh m(5, 3, 1, setup);
    m.line(3, 0.0);
    m.r->medium().connect(2, 3);
    m.r->medium().connect(3, 4);

    const sim::Time t0 = m.r->now();
    ASSERT_EQ(m.r->access_send(0, kGroup, 0xFF, message(1, 8)), 0);
    m.r->run_for(1000 * MS);
    ASSERT_EQ(m.got(2, 1), 1);
    ASSERT_EQ(m.got(4, 1), 0);
    /* The first network PDU node 2 heard after the send: message 1 as it came in. */
    std::vector<uint8_t> captured;
    for (const sim::BearerRx &b : m.r->bearer_rx())
        if (b.node == 2 && b.at > t0 && b.data.size() > 2 && b.data[1] == 0x2A) {
            captured = b.data;
            break;
        }
    ASSERT_FALSE(captured.empty());

    /* More messages from the same source, enough to push message 1 out of node 2's
     * network message cache (30 entries): only the replay list can stop it now. */
    for (uint8_t id = 2; id < 2 + 32; ++id) {
        ASSERT_EQ(m.r->access_send(0, kGroup, 0xFF, message(id, 8)), 0);
        m.r->run_for(150 * MS);
    }
    m.r->run_for(500 * MS);
    for (uint8_t id = 2; id < 2 + 32; ++id)
        ASSERT_EQ(m.got(2, id), 1) << int(id);

    auto replay = [&m, &captured]() {
        sim_send_t s;
        std::memset(&s, 0, sizeof(s));
        std::memcpy(s.adv_data, captured.data(), captured.size());
        s.adv_len = static_cast<uint8_t>(captured.size());
        s.type = 2; /* ADV, sent once */
        m.r->send(3, s);
        m.r->run_for(500 * MS);
    };
    const sim_mesh_stats_t before2 = m.r->mesh_stats(2);
    replay();
    const sim_mesh_stats_t after2 = m.r->mesh_stats(2);
    const sim_mesh_stats_t after4 = m.r->mesh_stats(4);
    /* Node 4 takes the replayed PDU as the valid message it is... */
    EXPECT_EQ(m.got(4, 1), 1);
    EXPECT_EQ(after4.net_rx_ok, 1u);
    /* ...node 2 lets it through the network layer (the cache has forgotten it) and the
     * replay list stops it before the access layer. */
    EXPECT_EQ(after2.net_rx_ok, before2.net_rx_ok + 1);
    EXPECT_EQ(after2.access_rx, before2.access_rx);
    EXPECT_EQ(m.got(2, 1), 1);

    /* Replayed once more: node 4's cache has it now. */
    replay();
    EXPECT_EQ(m.got(4, 1), 1);
    EXPECT_EQ(m.r->mesh_stats(4).net_rx_cached, 1u);
}

/* ---- group ---- */

TEST(SimMeshMessages, GroupMessagesReachEverySubscriberAndNoOneElse)
{
    /* Seven nodes in a line, odd nodes and node 6 subscribed; loss on every link. Each
     * group message reaches each subscriber once; a segmented one is sent without
     * acknowledgments, every segment as often as the transport sends it. */
    std::vector<NodeSetup> setup(7);
    for (uint32_t i : {1u, 3u, 5u, 6u})
        setup[i].subs = {0xC777, kGroup};
    for (uint64_t seed : {5u, 77u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Mesh m(7, seed, 2, setup);
        m.line(7, 0.1);
        ASSERT_EQ(m.r->access_send(2, kGroup, 0xFF, message(1, 9)), 0);
        m.r->run_for(2000 * MS);
        ASSERT_EQ(m.r->access_send(2, kGroup, 0xFF, message(2, 60)), 0);
        m.r->run_for(5000 * MS);
        for (uint32_t i = 0; i < 7; ++i) {
            const int want = setup[i].subs.empty() ? 0 : 1;
            EXPECT_EQ(m.got(i, 1), want) << "node " << i;
            EXPECT_EQ(m.got(i, 2), want) << "node " << i;
            EXPECT_EQ(m.r->mesh_stats(i).seg_acks_sent, 0u) << "a group is not acknowledged";
        }
        /* Every segment went out once and then twice more (the transport's
         * retransmission count), since no acknowledgment ends a group transmission. */
        EXPECT_EQ(m.r->mesh_stats(2).seg_sent, 3u * segments_of(60));
        EXPECT_GT(m.r->medium().stats().lost, 0u);
    }
}

/* ---- relay rules ---- */

TEST(SimMeshMessages, RelaysLeaveTtlOneAloneAndRelayEachPduOnce)
{
    /* Eight nodes in a line, no loss, every PDU sent three times: node k (k hops from
     * the source) hears the message with TTL ttl - (k - 1) and relays it, once, only
     * when that is 2 or more. */
    /* TTL 1 cannot be sent at all: a PDU only gets it from a relay. */
    {
        Mesh m(2, 9, 0);
        EXPECT_NE(m.r->access_send(0, addr_of(1), 1, message(1, 8)), 0);
    }
    for (uint8_t ttl : {2, 3, 5, 7}) {
        SCOPED_TRACE("ttl " + std::to_string(ttl));
        Mesh m(8, 9, 2);
        m.line(8, 0.0);
        ASSERT_EQ(m.r->access_send(0, addr_of(7), ttl, message(1, 8)), 0);
        m.r->run_for(3000 * MS);
        for (uint32_t k = 1; k < 8; ++k) {
            SCOPED_TRACE("node " + std::to_string(k));
            const sim_mesh_stats_t s = m.r->mesh_stats(k);
            const int heard_ttl = k == 1 ? ttl : int(ttl) - int(k - 1);
            const bool hears = k == 1 || int(ttl) - int(k - 2) >= 2;
            EXPECT_EQ(s.net_rx_ok, hears ? 1u : 0u);
            EXPECT_EQ(s.relayed, hears && heard_ttl >= 2 ? 1u : 0u);
            if (hears) {
                EXPECT_GT(s.net_rx_cached, 0u) << "heard the repetitions and dropped them";
            }
        }
        EXPECT_EQ(m.got(7, 1), ttl >= 7 ? 1 : 0);
    }
}

}  // namespace
