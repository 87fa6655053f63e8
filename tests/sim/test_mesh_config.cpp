/*
 * A node configured over the air: a configuration client node reaches a server node
 * two relays away with the server's device key, gives it an application key, binds it
 * to its model, sets its publication to a group, its relay and network transmit states
 * and its heartbeat publication, and subscribes other nodes to the group. Every status
 * comes back with Success; then the server's publication reaches the subscribers (and
 * no one else), its heartbeats reach their destination, and Node Reset leaves it
 * unprovisioned with nothing stored.
 *
 *   client 0 -- relay 1 -- relay 2 -- server 3 -- relay 4 -- subscriber 5
 *                  |
 *            subscriber 6
 *
 * Subscriber 5 is reachable only through the server, which relays nothing until the
 * client sets its Relay state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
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

/* Configuration opcodes and status codes of the Bluetooth Mesh Profile. */
constexpr uint32_t kAppKeyAdd = 0x00, kAppKeyStatus = 0x8003;
constexpr uint32_t kModelAppBind = 0x803D, kModelAppStatus = 0x803E;
constexpr uint32_t kModelPubSet = 0x03, kModelPubStatus = 0x8019;
constexpr uint32_t kModelSubAdd = 0x801B, kModelSubStatus = 0x801F;
constexpr uint32_t kRelaySet = 0x8027, kRelayStatus = 0x8028;
constexpr uint32_t kNetTransmitSet = 0x8024, kNetTransmitStatus = 0x8025;
constexpr uint32_t kHbPubSet = 0x8039, kHbPubStatus = 0x06;
constexpr uint32_t kHbSubSet = 0x803B, kHbSubGet = 0x803A, kHbSubStatus = 0x803C;
constexpr uint32_t kNodeReset = 0x8049, kNodeResetStatus = 0x804A;
constexpr uint8_t kSuccess = 0x00;

/* The simulated nodes' vendor model (company 0x005D), in the node core's form. */
constexpr uint32_t kModel = 0x0001005D;
constexpr uint16_t kGroup = 0xC005;
constexpr uint16_t kAppKeyIndex = 0x123;

constexpr uint32_t kClient = 0, kServer = 3, kRelayBehind = 4, kSub5 = 5, kSub6 = 6;

uint16_t addr_of(uint32_t node) { return static_cast<uint16_t>(0x0201 + node); }

void dev_key_of(uint32_t node, uint8_t out[16])
{
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<uint8_t>(0xD0 + node * 16 + i);
}

struct ConfigMesh {
    std::unique_ptr<sim::Runner> r;
    std::map<uint32_t, std::vector<std::vector<uint8_t>>> rx; /* vendor messages, by node */

    explicit ConfigMesh(uint64_t seed)
    {
        sim::RunnerOptions o;
        o.nodes = 7;
        o.seed = seed;
        r = std::make_unique<sim::Runner>(o);
        EXPECT_TRUE(r->ok()) << r->error();
        r->on_access([this](const sim::AccessRx &a) {
            if (!a.payload.empty() && a.payload[0] == 0xC1)
                rx[a.node].push_back(a.payload);
        });
        for (uint32_t a = 0; a + 1 <= kSub5; ++a)
            r->medium().connect(a, a + 1, -50, 0.0);
        r->medium().connect(1, kSub6, -50, 0.0);
        for (uint32_t i = 0; i < o.nodes; ++i) {
            sim_mesh_setup_t m;
            std::memset(&m, 0, sizeof(m));
            m.unicast_addr = addr_of(i);
            m.iv_index = 0x00000042;
            m.ttl = 7;
            m.relay = i == kServer ? 0 : 1;
            std::memcpy(m.net_key, kNetKey, 16);
            /* The server starts with the network key only; the others have the
             * application key bound to their model already. */
            m.has_app_key = i == kServer ? 0 : 1;
            m.app_key_index = kAppKeyIndex;
            std::memcpy(m.app_key, kAppKey, 16);
            dev_key_of(i, m.dev_key);
            m.net_trans_count = 1;
            m.net_trans_steps = 1;
            m.relay_retrans_count = 1;
            m.relay_retrans_steps = 1;
            m.seq = 0x1000 * (i + 1);
            m.store = i == kServer ? 1 : 0;
            r->mesh_setup(i, m);
        }
        r->run_for(50 * MS);
    }

    sim_cfg_req_t request(uint32_t opcode, uint32_t target) const
    {
        sim_cfg_req_t q;
        std::memset(&q, 0, sizeof(q));
        q.opcode = opcode;
        q.dst = addr_of(target);
        dev_key_of(target, q.dev_key);
        q.element_addr = addr_of(target);
        q.model_id = kModel;
        q.app_key_index = kAppKeyIndex;
        return q;
    }

    /* Sends the request from the client and waits for the status with the given
     * opcode from the target; an unacknowledged message may be lost to a collision on
     * the way, so, as a configuration client does, the request is sent again after 2 s
     * without an answer (three times at most). */
    std::optional<sim_cfg_status_t> ask(const sim_cfg_req_t &q, uint32_t status_opcode)
    {
        const size_t seen = r->cfg_status().size();
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_EQ(r->cfg_request(kClient, q), 0) << "request 0x" << std::hex << q.opcode;
            for (int step = 0; step < 20; ++step) {
                r->run_for(100 * MS);
                const std::vector<sim::CfgStatus> &all = r->cfg_status();
                for (size_t i = seen; i < all.size(); ++i)
                    if (all[i].node == kClient && all[i].st.src == q.dst &&
                        all[i].st.opcode == status_opcode)
                        return all[i].st;
            }
        }
        return std::nullopt;
    }

    size_t got(uint32_t node, uint8_t id) const
    {
        auto it = rx.find(node);
        size_t n = 0;
        if (it != rx.end())
            for (const auto &p : it->second)
                n += p.size() >= 4 && p[3] == id;
        return n;
    }
};

std::vector<uint8_t> message(uint8_t id)
{
    return {0xC1, 0x5D, 0x00, id, 0x10, 0x20, 0x30};
}

class SimMeshConfig : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SimMeshConfig, ClientConfiguresServerThroughRelaysThenPublicationAndHeartbeatsFlow)
{
    ConfigMesh m(GetParam());
    const uint16_t server = addr_of(kServer);
    sim_mesh_state_t st = m.r->mesh_state(kServer);
    ASSERT_EQ(st.provisioned, 1);
    EXPECT_EQ(st.app_keys, 0);
    EXPECT_EQ(st.relay, 0);
    EXPECT_EQ(st.stored_items, 0u);
    /* Without an application key the server cannot publish. */
    EXPECT_NE(m.r->publish(kServer, message(1)), 0);

    /* AppKey Add, through two relays, segmented (20 octets of access payload). */
    sim_cfg_req_t q = m.request(kAppKeyAdd, kServer);
    std::memcpy(q.key, kAppKey, 16);
    auto s = m.ask(q, kAppKeyStatus);
    ASSERT_TRUE(s.has_value()) << "AppKey Status";
    EXPECT_EQ(s->status, kSuccess);
    EXPECT_EQ(s->app_key_index, kAppKeyIndex);
    EXPECT_EQ(s->net_key_index, 0);

    s = m.ask(m.request(kModelAppBind, kServer), kModelAppStatus);
    ASSERT_TRUE(s.has_value()) << "Model App Status";
    EXPECT_EQ(s->status, kSuccess);
    EXPECT_EQ(s->element_addr, server);
    EXPECT_EQ(s->model_id, kModel);

    q = m.request(kModelPubSet, kServer);
    q.addr = kGroup;
    q.pub_ttl = 6;
    s = m.ask(q, kModelPubStatus);
    ASSERT_TRUE(s.has_value()) << "Model Publication Status";
    EXPECT_EQ(s->status, kSuccess);
    EXPECT_EQ(s->addr, kGroup);
    EXPECT_EQ(s->pub_app_key_index, kAppKeyIndex);
    EXPECT_EQ(s->pub_ttl, 6);

    q = m.request(kRelaySet, kServer);
    q.state = 1;
    q.count = 2;
    q.steps = 3;
    s = m.ask(q, kRelayStatus);
    ASSERT_TRUE(s.has_value()) << "Relay Status";
    EXPECT_EQ(s->value, 1);
    EXPECT_EQ(s->transmit, (3 << 3) | 2);

    q = m.request(kNetTransmitSet, kServer);
    q.count = 3;
    q.steps = 2;
    s = m.ask(q, kNetTransmitStatus);
    ASSERT_TRUE(s.has_value()) << "Network Transmit Status";
    EXPECT_EQ(s->transmit, (2 << 3) | 3);

    st = m.r->mesh_state(kServer);
    EXPECT_EQ(st.app_keys, 1);
    EXPECT_EQ(st.model_app_keys, 1);
    EXPECT_EQ(st.model_pub_addr, kGroup);
    EXPECT_EQ(st.relay, 1);
    EXPECT_EQ(st.net_trans_count, 3);
    EXPECT_EQ(st.net_trans_steps, 2);
    EXPECT_GT(st.stored_items, 0u) << "accepted changes are stored";

    /* Published before anyone subscribes: no node takes it. */
    ASSERT_EQ(m.r->publish(kServer, message(5)), 0);
    m.r->run_for(1000 * MS);
    for (uint32_t node = 0; node < 7; ++node)
        EXPECT_EQ(m.got(node, 5), 0u) << "node " << node;

    /* Subscriber 5 lies behind the server, which relays now. */
    for (uint32_t sub : {kSub5, kSub6}) {
        SCOPED_TRACE("subscriber " + std::to_string(sub));
        q = m.request(kModelSubAdd, sub);
        q.addr = kGroup;
        s = m.ask(q, kModelSubStatus);
        ASSERT_TRUE(s.has_value()) << "Model Subscription Status";
        EXPECT_EQ(s->status, kSuccess);
        EXPECT_EQ(s->addr, kGroup);
        EXPECT_EQ(m.r->mesh_state(sub).model_subs, 1);
    }

    /* The server's model publishes with what it was given: the group's subscribers
     * receive it once each, the relays and the client do not. */
    ASSERT_EQ(m.r->publish(kServer, message(7)), 0);
    m.r->run_for(2000 * MS);
    EXPECT_EQ(m.got(kSub5, 7), 1u);
    EXPECT_EQ(m.got(kSub6, 7), 1u);
    for (uint32_t other : {kClient, 1u, 2u, kServer, kRelayBehind})
        EXPECT_EQ(m.got(other, 7), 0u) << "node " << other;

    /* Heartbeats: subscriber 6 counts those from the server, which publishes four of
     * them, one a second, to it. */
    q = m.request(kHbSubSet, kSub6);
    q.addr = server;
    q.hb_dst = addr_of(kSub6);
    q.hb_period_log = 0x06; /* 32 s */
    s = m.ask(q, kHbSubStatus);
    ASSERT_TRUE(s.has_value()) << "Heartbeat Subscription Status";
    EXPECT_EQ(s->status, kSuccess);
    EXPECT_EQ(s->hb_sub_src, server);
    EXPECT_EQ(s->hb_sub_count_log, 0);

    q = m.request(kHbPubSet, kServer);
    q.hb_dst = addr_of(kSub6);
    q.hb_count_log = 0x03; /* 4 heartbeats */
    q.hb_period_log = 0x01; /* 1 s */
    q.hb_ttl = 7;
    s = m.ask(q, kHbPubStatus);
    ASSERT_TRUE(s.has_value()) << "Heartbeat Publication Status";
    EXPECT_EQ(s->status, kSuccess);
    EXPECT_EQ(s->hb_pub_dst, addr_of(kSub6));
    EXPECT_EQ(s->hb_pub_period_log, 0x01);
    EXPECT_EQ(s->hb_pub_ttl, 7);

    m.r->run_for(6000 * MS);
    s = m.ask(m.request(kHbSubGet, kSub6), kHbSubStatus);
    ASSERT_TRUE(s.has_value()) << "Heartbeat Subscription Status";
    EXPECT_EQ(s->hb_sub_src, server);
    /* Four heartbeats sent (unacknowledged, so one may be lost to a collision): count
     * log 3 for 4 counted, 2 for 2 or 3. */
    EXPECT_GE(s->hb_sub_count_log, 0x02);
    EXPECT_LE(s->hb_sub_count_log, 0x03);
    /* Server, relay 2, relay 1, subscriber 6: three hops. */
    EXPECT_EQ(s->hb_sub_min_hops, 3);
    EXPECT_EQ(s->hb_sub_max_hops, 3);
}

TEST_P(SimMeshConfig, NodeResetLeavesTheServerUnprovisionedWithNothingStored)
{
    ConfigMesh m(GetParam());
    sim_cfg_req_t q = m.request(kAppKeyAdd, kServer);
    std::memcpy(q.key, kAppKey, 16);
    auto s = m.ask(q, kAppKeyStatus);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->status, kSuccess);
    ASSERT_GT(m.r->mesh_state(kServer).stored_items, 0u);

    s = m.ask(m.request(kNodeReset, kServer), kNodeResetStatus);
    ASSERT_TRUE(s.has_value()) << "Node Reset Status";
    const sim_mesh_state_t st = m.r->mesh_state(kServer);
    EXPECT_EQ(st.provisioned, 0);
    EXPECT_EQ(st.net_keys, 0);
    EXPECT_EQ(st.app_keys, 0);
    EXPECT_EQ(st.stored_items, 0u);
    /* The reset node answers nothing any more. */
    q = m.request(kRelaySet, kServer);
    q.state = 1;
    EXPECT_FALSE(m.ask(q, kRelayStatus).has_value());
    EXPECT_EQ(m.r->mesh_state(kServer).stored_items, 0u);
}

/* Seeds of the nodes' random timing (advertising delays, relay delays). */
INSTANTIATE_TEST_SUITE_P(Seeds, SimMeshConfig, ::testing::Values(18u, 7u, 1234u, 99u));

}  // namespace
