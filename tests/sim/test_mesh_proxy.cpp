/*
 * Proxy over GATT in the simulator: a node with no advertising neighbour connects as
 * proxy client to a proxy node and reaches a node three hops away through it, both
 * directions; the proxy's filter keeps from the client what it did not ask for until
 * the client adds the address; the proxy node advertises the Mesh Proxy Service with
 * the Network ID of its subnet; segments that break the proxy protocol close the link,
 * undecryptable PDUs are dropped; a link lost mid-PDU and a PDU left half-received
 * until the SAR timeout leave the proxy usable.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "runner.h"
#include "sim_test_util.h"

namespace {

using sim_test::MS;
using sim_test::command_output;
using sim_test::have_tshark;

const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};

constexpr uint16_t kGroup = 0xC00A;
constexpr uint32_t kClient = 0, kProxy = 1, kFar = 4;

uint16_t addr_of(uint32_t node) { return static_cast<uint16_t>(0x0101 + node); }

/* A vendor message (company 0x005D) whose octet 3 tells the messages apart. */
std::vector<uint8_t> message(uint8_t id, size_t len)
{
    std::vector<uint8_t> p(len, 0);
    p[0] = 0xC1;
    p[1] = 0x5D;
    p[2] = 0x00;
    p[3] = id;
    for (size_t i = 4; i < len; ++i)
        p[i] = static_cast<uint8_t>(id * 7 + i);
    return p;
}

/* Client 0 hears no one over the air; proxy 1 and relays 2, 3 and node 4 in a line.
 * Every node subscribes its model to kGroup. */
struct ProxyMesh {
    std::unique_ptr<sim::Runner> r;

    explicit ProxyMesh(uint64_t seed)
    {
        sim::RunnerOptions o;
        o.nodes = 5;
        o.seed = seed;
        r = std::make_unique<sim::Runner>(o);
        EXPECT_TRUE(r->ok()) << r->error();
        for (uint32_t i = 0; i < o.nodes; ++i) {
            sim_mesh_setup_t m;
            std::memset(&m, 0, sizeof(m));
            m.unicast_addr = addr_of(i);
            m.iv_index = 0x12345678;
            m.ttl = 7;
            m.relay = i != kClient ? 1 : 0;
            std::memcpy(m.net_key, kNetKey, 16);
            m.has_app_key = 1;
            std::memcpy(m.app_key, kAppKey, 16);
            m.sub_num = 1;
            m.sub_addr[0] = kGroup;
            m.net_trans_count = 2;
            m.net_trans_steps = 1;
            m.relay_retrans_count = 2;
            m.relay_retrans_steps = 1;
            m.seq = 0x100 * (i + 1);
            r->mesh_setup(i, m);
        }
        for (uint32_t a = kProxy; a < kFar; ++a)
            r->medium().connect(a, a + 1, -50, 0.0);
        r->run_for(50 * MS);
    }

    /* Access messages with id `id` the node's model received from src. */
    int got(uint32_t node, uint16_t src, uint8_t id) const
    {
        int n = 0;
        for (const sim::AccessRx &a : r->access_rx())
            if (a.node == node && a.src == src && a.payload.size() >= 4 && a.payload[0] == 0xC1 &&
                a.payload[3] == id)
                n++;
        return n;
    }

    /* Connects the client to the proxy and waits until the proxy's notifications are
     * on at the client. */
    void connect_client(uint16_t mtu = 0)
    {
        ASSERT_EQ(r->proxy_start(kProxy), 0);
        ASSERT_EQ(r->proxy_connect(kClient, kProxy, mtu), 0);
        for (int i = 0; i < 100 && !r->proxy_state(kClient).ready; ++i)
            r->run_for(20 * MS);
        ASSERT_EQ(r->proxy_state(kClient).ready, 1);
    }
};

struct MtuCase {
    uint64_t seed;
    uint16_t mtu; /* the client's offer; 0 the default */
    uint16_t expect_mtu;
};

TEST(SimMeshProxy, ClientReachesANodeThreeHopsAwayThroughTheProxyBothWays)
{
    /* At ATT_MTU 23 a network PDU of an access message (up to 29 octets) does not fit one
     * 20-octet write: it crosses in two proxy segments each way. */
    for (const MtuCase &c : {MtuCase{3, 0, 69}, MtuCase{77, 0, 69}, MtuCase{5, 23, 23}}) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + ", mtu " + std::to_string(c.mtu));
        ProxyMesh m(c.seed);
        const std::string dir = sim_test::temp_dir();
        const std::string pcap = dir + "/proxy.pcap";
        ASSERT_TRUE(m.r->open_capture(pcap));
        m.connect_client(c.mtu);
        const sim_proxy_state_t server = m.r->proxy_state(kProxy);
        EXPECT_EQ(server.attached, 1);
        EXPECT_EQ(server.client, 0);
        EXPECT_EQ(server.filter_type, 0) << "a new client starts with an accept list";
        EXPECT_EQ(server.filter_count, 0);
        const sim_proxy_state_t client = m.r->proxy_state(kClient);
        EXPECT_EQ(client.client, 1);
        EXPECT_EQ(client.mtu, c.expect_mtu);
        EXPECT_EQ(server.mtu, c.expect_mtu);

        /* Unsegmented and segmented (more than one proxy segment at this MTU too). */
        ASSERT_EQ(m.r->access_send(kClient, addr_of(kFar), 7, message(1, 8)), 0);
        m.r->run_for(2000 * MS);
        ASSERT_EQ(m.r->access_send(kClient, addr_of(kFar), 7, message(2, 60)), 0);
        m.r->run_for(4000 * MS);
        EXPECT_EQ(m.got(kFar, addr_of(kClient), 1), 1);
        EXPECT_EQ(m.got(kFar, addr_of(kClient), 2), 1);
        /* The proxy learned the client's address from what it sent. */
        const sim_proxy_state_t learned = m.r->proxy_state(kProxy);
        ASSERT_EQ(learned.filter_count, 1);
        EXPECT_EQ(learned.filter[0], addr_of(kClient));

        /* The answer comes back over the air and through the proxy. */
        ASSERT_EQ(m.r->access_send(kFar, addr_of(kClient), 7, message(3, 8)), 0);
        m.r->run_for(2000 * MS);
        ASSERT_EQ(m.r->access_send(kFar, addr_of(kClient), 7, message(4, 40)), 0);
        m.r->run_for(4000 * MS);
        EXPECT_EQ(m.got(kClient, addr_of(kFar), 3), 1);
        EXPECT_EQ(m.got(kClient, addr_of(kFar), 4), 1);
        ASSERT_TRUE(m.r->close_capture());

        /* tshark follows the discovery and decodes the proxy PDUs inside the writes and
         * notifications of the proxy characteristics. */
        if (have_tshark() &&
            command_output("tshark -G protocols 2>/dev/null").find("btmproxy") != std::string::npos) {
            const std::string lines =
                command_output(m.r->tshark_command(pcap) +
                    " -Y btmproxy -T fields -e btatt.opcode -e btmproxy.type -e btmproxy.sar "
                    "2>/dev/null");
            size_t in = 0, out = 0, segmented = 0;
            for (size_t at = 0; at < lines.size();) {
                size_t end = lines.find('\n', at);
                if (end == std::string::npos)
                    end = lines.size();
                const std::string line = lines.substr(at, end - at);
                in += line.rfind("0x52", 0) == 0;
                out += line.rfind("0x1b", 0) == 0;
                segmented += line.size() > 2 && line.back() != '0';
                at = end + 1;
            }
            EXPECT_GE(in, 4u) << lines;
            EXPECT_GE(out, 2u) << lines;
            if (c.mtu == 23)
                EXPECT_GT(segmented, 0u) << lines;
            else
                EXPECT_EQ(segmented, 0u) << lines;
        }
        EXPECT_EQ(m.r->stop(), 0u) << "heap blocks left behind";
        if (getenv("KEEP_PCAP") == nullptr)
            sim_test::remove_dir(dir);
    }
}

TEST(SimMeshProxy, TheFilterKeepsOutGroupTrafficUntilTheClientAddsTheGroup)
{
    ProxyMesh m(11);
    m.connect_client();
    /* Node 4 and node 2 publish to the group every node subscribes to. */
    ASSERT_EQ(m.r->access_send(kFar, kGroup, 7, message(5, 8)), 0);
    m.r->run_for(2000 * MS);
    EXPECT_GE(m.got(2, addr_of(kFar), 5), 1) << "the group message crossed the line";
    EXPECT_EQ(m.got(kProxy, addr_of(kFar), 5), 1);
    EXPECT_EQ(m.got(kClient, addr_of(kFar), 5), 0) << "the proxy forwarded an address not asked for";

    ASSERT_EQ(m.r->proxy_filter(kClient, 1 /* Add Addresses */, {kGroup}), 0);
    m.r->run_for(1000 * MS);
    const sim_proxy_state_t client = m.r->proxy_state(kClient);
    EXPECT_EQ(client.status_received, 1);
    EXPECT_EQ(client.status_filter_type, 0);
    EXPECT_EQ(client.status_list_size, 1);
    const sim_proxy_state_t server = m.r->proxy_state(kProxy);
    ASSERT_EQ(server.filter_count, 1);
    EXPECT_EQ(server.filter[0], kGroup);

    ASSERT_EQ(m.r->access_send(kFar, kGroup, 7, message(6, 8)), 0);
    m.r->run_for(2000 * MS);
    EXPECT_EQ(m.got(kClient, addr_of(kFar), 6), 1);
    /* Other unicast traffic still stays out: node 2 to node 4. */
    ASSERT_EQ(m.r->access_send(2, addr_of(kFar), 7, message(7, 8)), 0);
    m.r->run_for(2000 * MS);
    EXPECT_EQ(m.got(kFar, addr_of(2), 7), 1);
    /* The Filter Status goes to proxy configuration, not to the network layer. */
    EXPECT_EQ(m.r->mesh_stats(kClient).net_rx, 1u)
        << "something besides the group message reached the client's network layer";
}

TEST(SimMeshProxy, TheProxyAdvertisesItsServiceWithTheNetworkId)
{
    ProxyMesh m(5);
    ASSERT_EQ(m.r->proxy_start(kProxy), 0);
    m.r->run_for(7000 * MS);
    const sim_mesh_state_t st = m.r->mesh_state(kProxy);
    int seen = 0;
    for (const sim::BearerRx &b : m.r->bearer_rx()) {
        if (b.node != 2 || b.adv_type != 0 /* connectable undirected */)
            continue;
        if (std::memcmp(b.addr, m.r->address(kProxy), SIM_ADV_ADDR_LEN) != 0)
            continue;
        /* Flags, the UUID list with 0x1828, service data: 0x1828, type 0, Network ID. */
        const std::vector<uint8_t> head = {0x02, 0x01, 0x06, 0x03, 0x02, 0x28, 0x18,
                                           0x0C, 0x16, 0x28, 0x18, 0x00};
        ASSERT_EQ(b.data.size(), 20u);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), b.data.begin()));
        EXPECT_EQ(std::memcmp(b.data.data() + 12, st.tx_net_id, 8), 0);
        seen++;
    }
    EXPECT_GE(seen, 2) << "about one advertisement every 3 s";
}

/* ---- a client that breaks the proxy protocol ---- */

/* Runs until neither end has the proxy link attached (false after max_ms). */
bool wait_closed(ProxyMesh &m, uint32_t max_ms)
{
    for (uint32_t t = 0; t < max_ms; t += 20) {
        if (!m.r->proxy_state(kClient).attached && !m.r->proxy_state(kProxy).attached)
            return true;
        m.r->run_for(20 * MS);
    }
    return false;
}

/* The client reconnects and an access message still reaches node 4 through the proxy. */
void expect_proxy_works(ProxyMesh &m, uint8_t id)
{
    ASSERT_EQ(m.r->proxy_connect(kClient, kProxy), 0);
    for (int i = 0; i < 100 && !m.r->proxy_state(kClient).ready; ++i)
        m.r->run_for(20 * MS);
    ASSERT_EQ(m.r->proxy_state(kClient).ready, 1);
    ASSERT_EQ(m.r->access_send(kClient, addr_of(kFar), 7, message(id, 8)), 0);
    m.r->run_for(2000 * MS);
    EXPECT_EQ(m.got(kFar, addr_of(kClient), id), 1);
}

struct BadInput {
    const char *what;
    std::vector<std::vector<uint8_t>> segments; /* written in turn */
    bool closes;                                /* the proxy ends the connection */
};

TEST(SimMeshProxy, SegmentsThatBreakTheProtocolCloseTheLinkOthersAreDropped)
{
    auto seg = [&](uint8_t hdr, size_t len) {
        std::vector<uint8_t> v(len, 0x5A);
        v[0] = hdr;
        return v;
    };
    const std::vector<BadInput> cases = {
        {"continuation without a first segment", {seg(0x80, 10)}, true},
        {"last segment without a first", {seg(0xC0, 10)}, true},
        {"a first segment inside another PDU", {seg(0x40, 10), seg(0x40, 10)}, true},
        {"a last segment of another type", {seg(0x40, 10), seg(0xC1, 10)}, true},
        {"a PDU above the reassembly buffer", {seg(0x40, 60), seg(0x80, 60)}, true},
        {"a provisioning PDU on the proxy service", {seg(0x03, 10)}, true},
        {"a reserved message type", {seg(0x3F, 10)}, true},
        {"a network PDU no key opens", {seg(0x00, 25)}, false},
        {"a proxy configuration PDU no key opens", {seg(0x02, 25)}, false},
        {"a beacon of an unknown type", {seg(0x01, 23)}, false},
    };
    for (const BadInput &c : cases) {
        SCOPED_TRACE(c.what);
        ProxyMesh m(19);
        m.connect_client();
        for (const auto &s : c.segments)
            ASSERT_EQ(m.r->proxy_write_raw(kClient, s), 0);
        if (c.closes) {
            EXPECT_TRUE(wait_closed(m, 1000));
        } else {
            m.r->run_for(1000 * MS);
            EXPECT_EQ(m.r->proxy_state(kProxy).attached, 1);
            EXPECT_EQ(m.r->proxy_state(kClient).ready, 1);
            /* Still usable on the same link. */
            ASSERT_EQ(m.r->access_send(kClient, addr_of(kFar), 7, message(8, 8)), 0);
            m.r->run_for(2000 * MS);
            EXPECT_EQ(m.got(kFar, addr_of(kClient), 8), 1);
            ASSERT_EQ(m.r->proxy_disconnect(kClient), 0);
            ASSERT_TRUE(wait_closed(m, 1000));
        }
        expect_proxy_works(m, 9);
        EXPECT_EQ(m.r->stop(), 0u) << "heap blocks left behind";
    }
}

TEST(SimMeshProxy, ALinkLostMidPduFreesTheContextAndAHalfPduTimesOut)
{
    ProxyMesh m(23);
    m.connect_client();
    std::vector<uint8_t> first(15, 0x11);
    first[0] = 0x40; /* first segment of a network PDU */
    ASSERT_EQ(m.r->proxy_write_raw(kClient, first), 0);
    m.r->run_for(200 * MS);
    ASSERT_EQ(m.r->proxy_disconnect(kClient), 0);
    ASSERT_TRUE(wait_closed(m, 1000));
    /* The new connection starts clean: its first segment is not taken as inside the
     * old PDU, and the filter is empty again. */
    EXPECT_EQ(m.r->proxy_state(kProxy).filter_count, 0);
    expect_proxy_works(m, 10);

    /* A first segment and nothing more: the proxy gives up after its SAR timeout (20 s)
     * and closes the link, not before. */
    ASSERT_EQ(m.r->proxy_write_raw(kClient, first), 0);
    m.r->run_for(15000 * MS);
    EXPECT_EQ(m.r->proxy_state(kProxy).attached, 1);
    EXPECT_TRUE(wait_closed(m, 7000));
    expect_proxy_works(m, 11);
    EXPECT_EQ(m.r->stop(), 0u) << "heap blocks left behind";
}

/* ---- secure network beacons over the proxy link ---- */

constexpr uint32_t kIv = 0x12345678;

TEST(SimMeshProxy, ANewClientLearnsTheIvUpdateFromTheBeaconItGetsOnConnecting)
{
    /* The proxy is in IV Update before the client connects; the client hears nothing
     * over the air, so only the beacon the proxy sends a new client can tell it. */
    ProxyMesh m(37);
    m.r->iv_update(kProxy, 1);
    ASSERT_EQ(m.r->mesh_state(kProxy).iv_update, 1u);
    m.r->run_for(1000 * MS);
    EXPECT_EQ(m.r->mesh_state(kClient).iv_index, kIv);
    m.connect_client();
    m.r->run_for(500 * MS);
    const sim_mesh_state_t client = m.r->mesh_state(kClient);
    EXPECT_EQ(client.iv_index, kIv + 1);
    EXPECT_EQ(client.iv_update, 1u);
    EXPECT_EQ(client.iv_tx, kIv);
    EXPECT_EQ(m.r->stop(), 0u) << "heap blocks left behind";
}

struct BeaconWay {
    const char *what;
    uint32_t starter; /* the node whose IV Update the other learns over the link */
    uint32_t follower;
};

TEST(SimMeshProxy, AnIvUpdateCrossesTheProxyLinkBothWays)
{
    /* Beacons go from a proxy to its client, and a client's beacon counts at the proxy
     * as one heard over the air. Test mode lets both return to normal at once. */
    for (const BeaconWay &c : {BeaconWay{"proxy to client", kProxy, kClient},
                               BeaconWay{"client to proxy", kClient, kProxy}}) {
        SCOPED_TRACE(c.what);
        ProxyMesh m(41);
        /* Only the proxy and its client: no relay may pass the beacon around. */
        m.r->medium().disconnect(kProxy, 2);
        m.connect_client();
        m.r->iv_update(kClient, 2);
        m.r->iv_update(kProxy, 2);
        m.r->run_for(500 * MS);
        ASSERT_EQ(m.r->mesh_state(c.follower).iv_index, kIv);
        m.r->iv_update(c.starter, 1);
        m.r->run_for(500 * MS);
        sim_mesh_state_t f = m.r->mesh_state(c.follower);
        EXPECT_EQ(f.iv_index, kIv + 1);
        EXPECT_EQ(f.iv_update, 1u);
        m.r->iv_update(c.starter, 0);
        m.r->run_for(500 * MS);
        f = m.r->mesh_state(c.follower);
        EXPECT_EQ(f.iv_index, kIv + 1);
        EXPECT_EQ(f.iv_update, 0u);
        EXPECT_EQ(f.iv_tx, kIv + 1);
        /* Messages still cross at the new index. */
        ASSERT_EQ(m.r->access_send(kClient, addr_of(kProxy), 7, message(15, 8)), 0);
        m.r->run_for(1000 * MS);
        EXPECT_EQ(m.got(kProxy, addr_of(kClient), 15), 1);
        EXPECT_EQ(m.r->stop(), 0u) << "heap blocks left behind";
    }
}

/* ---- Node Identity ---- */

struct FindCase {
    const char *what;
    uint32_t target;    /* the node the client looks for */
    bool connects;
};

TEST(SimMeshProxy, AClientFindsTheProxyByItsNodeIdentityAndConnects)
{
    /* Only the proxy advertises Node Identity; the client hears it over the air and
     * connects only when the hash is the one of the address it looks for. */
    for (const FindCase &c : {FindCase{"the proxy's address", kProxy, true},
                              FindCase{"another node's address", 2, false}}) {
        SCOPED_TRACE(c.what);
        ProxyMesh m(43);
        m.r->medium().connect(kClient, kProxy, -50, 0.0);
        ASSERT_EQ(m.r->proxy_start(kProxy), 0);
        ASSERT_EQ(m.r->proxy_identity(kProxy, true), 0);
        ASSERT_EQ(m.r->proxy_find(kClient, addr_of(c.target)), 0);
        for (int i = 0; i < 500 && !m.r->proxy_state(kClient).ready; ++i)
            m.r->run_for(20 * MS);
        const sim_proxy_state_t st = m.r->proxy_state(kClient);
        EXPECT_GE(st.identity_checked, 1u) << "no Node Identity advertisement was heard";
        EXPECT_EQ(st.identity_matched, c.connects ? 1u : 0u);
        EXPECT_EQ(st.ready, c.connects ? 1 : 0);
        EXPECT_EQ(m.r->medium().connected(kClient, kProxy), c.connects);
        if (c.connects) {
            ASSERT_EQ(m.r->access_send(kClient, addr_of(kFar), 7, message(16, 8)), 0);
            m.r->run_for(2000 * MS);
            EXPECT_EQ(m.got(kFar, addr_of(kClient), 16), 1);
        }
        EXPECT_EQ(m.r->stop(), 0u) << "heap blocks left behind";
    }
}

TEST(SimMeshProxy, NodeIdentityAdvertisingEndsAfterItsTime)
{
    ProxyMesh m(47);
    ASSERT_EQ(m.r->proxy_start(kProxy), 0);
    m.r->run_for(1000 * MS);
    const sim::Time t0 = m.r->now();
    ASSERT_EQ(m.r->proxy_identity(kProxy, true), 0);
    m.r->run_for(90000 * MS);
    /* What node 2 heard of the proxy's Mesh Proxy Service, by identification type. */
    sim::Time first_id = 0, last_id = 0, last_net_id = 0;
    int ids = 0;
    for (const sim::BearerRx &b : m.r->bearer_rx()) {
        if (b.node != 2 || b.at < t0 || b.data.size() < 12 ||
            std::memcmp(b.addr, m.r->address(kProxy), SIM_ADV_ADDR_LEN) != 0 ||
            b.data[9] != 0x28 || b.data[10] != 0x18)
            continue;
        if (b.data[11] == 0x01) {
            EXPECT_EQ(b.data.size(), 28u);
            if (ids++ == 0)
                first_id = b.at;
            last_id = b.at;
        } else {
            last_net_id = b.at;
        }
    }
    /* One advertisement every 3 s for 60 s. */
    EXPECT_GE(ids, 15);
    EXPECT_LE(ids, 22);
    EXPECT_LT(first_id, t0 + 4000 * MS);
    EXPECT_GT(last_id, t0 + 55000 * MS);
    EXPECT_LT(last_id, t0 + 65000 * MS) << "Node Identity outlived its time";
    EXPECT_GT(last_net_id, t0 + 85000 * MS) << "the Network ID advertising stopped with it";
    EXPECT_EQ(m.r->stop(), 0u) << "heap blocks left behind";
}

/* ---- a peer that stops answering ---- */

struct Silence {
    const char *what;
    bool power_off_proxy; /* else the two are moved out of range of each other */
};

TEST(SimMeshProxy, APeerThatStopsAnsweringEndsTheLinkOnTheSupervisionTimeout)
{
    /* The connection's supervision timeout is 4 s: nothing may end it before, and the
     * end still up hears of the loss as a connection timeout (HCI 0x08) after it. */
    for (const Silence &c : {Silence{"proxy powered off", true}, Silence{"out of range", false}}) {
        SCOPED_TRACE(c.what);
        ProxyMesh m(29);
        m.connect_client();
        const uint32_t before = m.r->proxy_state(kClient).disconnections;
        if (c.power_off_proxy)
            m.r->power_off(kProxy);
        else
            m.r->medium().set_conn_range(kClient, kProxy, false, m.r->now());
        /* What the client sends meanwhile does not get through. */
        ASSERT_EQ(m.r->access_send(kClient, addr_of(kFar), 7, message(12, 8)), 0);
        m.r->run_for(3500 * MS);
        EXPECT_EQ(m.r->proxy_state(kClient).attached, 1) << "ended before the timeout";
        EXPECT_TRUE(m.r->medium().connected(kClient, kProxy));
        m.r->run_for(1500 * MS);
        const sim_proxy_state_t client = m.r->proxy_state(kClient);
        EXPECT_EQ(client.attached, 0) << "the client's context was not freed";
        EXPECT_EQ(client.disconnections, before + 1);
        EXPECT_EQ(client.disc_cause, 0x08) << "not reported as a connection timeout";
        EXPECT_FALSE(m.r->medium().connected(kClient, kProxy));
        EXPECT_EQ(m.got(kFar, addr_of(kClient), 12), 0);
        if (!c.power_off_proxy) {
            /* The proxy's end timed out too, and both can meet again. */
            const sim_proxy_state_t proxy = m.r->proxy_state(kProxy);
            EXPECT_EQ(proxy.attached, 0);
            EXPECT_EQ(proxy.disc_cause, 0x08);
            m.r->medium().set_conn_range(kClient, kProxy, true, m.r->now());
            expect_proxy_works(m, 13);
        }
        EXPECT_EQ(m.r->stop(), 0u) << "heap blocks left behind";
    }
}

TEST(SimMeshProxy, NoConnectionToAProxyThatIsOffOrOutOfRange)
{
    for (const Silence &c : {Silence{"proxy powered off", true}, Silence{"out of range", false}}) {
        SCOPED_TRACE(c.what);
        ProxyMesh m(53);
        ASSERT_EQ(m.r->proxy_start(kProxy), 0);
        if (c.power_off_proxy)
            m.r->power_off(kProxy);
        else
            m.r->medium().set_conn_range(kClient, kProxy, false, m.r->now());
        ASSERT_EQ(m.r->proxy_connect(kClient, kProxy), 0);
        m.r->run_for(1000 * MS);
        EXPECT_FALSE(m.r->medium().connected(kClient, kProxy));
        EXPECT_EQ(m.r->proxy_state(kClient).attached, 0);
        /* The attempt ended: the client may try again. */
        EXPECT_EQ(m.r->proxy_connect(kClient, kProxy), 0);
        m.r->run_for(1000 * MS);
        EXPECT_EQ(m.r->proxy_state(kClient).attached, 0);
        EXPECT_EQ(m.r->stop(), 0u) << "heap blocks left behind";
    }
}

TEST(SimMeshProxy, ALinkBackInRangeBeforeTheTimeoutCarriesOn)
{
    ProxyMesh m(31);
    m.connect_client();
    m.r->medium().set_conn_range(kClient, kProxy, false, m.r->now());
    ASSERT_EQ(m.r->access_send(kClient, addr_of(kFar), 7, message(14, 8)), 0);
    m.r->run_for(2500 * MS);
    EXPECT_EQ(m.got(kFar, addr_of(kClient), 14), 0) << "crossed a link out of range";
    m.r->medium().set_conn_range(kClient, kProxy, true, m.r->now());
    m.r->run_for(4000 * MS);
    EXPECT_EQ(m.got(kFar, addr_of(kClient), 14), 1) << "the waiting PDU was lost";
    const sim_proxy_state_t client = m.r->proxy_state(kClient);
    EXPECT_EQ(client.attached, 1);
    EXPECT_EQ(client.disconnections, 0u);
    EXPECT_EQ(m.r->proxy_state(kProxy).attached, 1);
    EXPECT_EQ(m.r->stop(), 0u) << "heap blocks left behind";
}

}  // namespace
