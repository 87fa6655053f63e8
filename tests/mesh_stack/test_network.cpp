/*
 * Network layer: the published sample network PDUs built byte for byte by net_send and
 * opened by the receive path; relay (TTL rules, TTL decrement, retransmissions, delay,
 * friendship credentials relayed with the master ones), the message cache, own-source
 * PDUs, the IVI rule, malformed PDUs and net_send's refusals.
 */
#include <cjson/cJSON.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "gap_scheduler.h"
#include "mesh_node.h"
#include "samples.h"
#include "stack_fixture.h"

namespace stack_test {
namespace {

struct Sample {
    std::string name;
    bool friendship;
    NetHeader h;
    Bytes transport;
    Bytes pdu;
};

uint32_t hex_number(const std::string &s)
{
    return static_cast<uint32_t>(std::stoul(s, nullptr, 16));
}

std::string member(const cJSON *o, const char *name)
{
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(o, name);
    return cJSON_IsString(m) ? m->valuestring : "";
}

/* Every network PDU of the two sample files with the fields that secure it. */
std::vector<Sample> all_samples()
{
    std::vector<Sample> out;
    const cJSON *msgs = samples::at(samples::root(), {"messages", "list"});
    const cJSON *m;
    cJSON_ArrayForEach(m, msgs)
    {
        const cJSON *p;
        cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(m, "network_pdus"))
        {
            Sample s;
            s.name = member(m, "name") + " seq " + member(p, "seq");
            s.friendship = member(m, "credentials") == "friendship";
            s.h.iv_index = hex_number(member(m, "iv_index"));
            s.h.ctl = member(m, "ctl") == "01";
            s.h.ttl = static_cast<uint8_t>(hex_number(member(p, "ttl")));
            s.h.seq = hex_number(member(p, "seq"));
            s.h.src = static_cast<uint16_t>(hex_number(member(m, "src")));
            s.h.dst = static_cast<uint16_t>(hex_number(member(m, "dst")));
            s.transport = from_hex(member(p, "lower_transport_pdu"));
            s.pdu = from_hex(member(p, "network_pdu"));
            out.push_back(s);
        }
    }
    std::ifstream in(MESH_NETWORK_SAMPLES);
    std::stringstream text;
    text << in.rdbuf();
    cJSON *root = cJSON_Parse(text.str().c_str());
    EXPECT_NE(root, nullptr) << "cannot read " << MESH_NETWORK_SAMPLES;
    cJSON_ArrayForEach(m, cJSON_GetObjectItemCaseSensitive(root, "list"))
    {
        Sample s;
        s.name = member(m, "name");
        s.friendship = member(m, "credentials") == "friendship";
        s.h.iv_index = hex_number(member(m, "iv_index"));
        s.h.ctl = member(m, "ctl") == "01";
        s.h.ttl = static_cast<uint8_t>(hex_number(member(m, "ttl")));
        s.h.seq = hex_number(member(m, "seq"));
        s.h.src = static_cast<uint16_t>(hex_number(member(m, "src")));
        s.h.dst = static_cast<uint16_t>(hex_number(member(m, "dst")));
        s.transport = from_hex(member(m, "lower_transport_pdu"));
        s.pdu = from_hex(member(m, "network_pdu"));
        out.push_back(s);
    }
    cJSON_Delete(root);
    return out;
}

using NetworkTest = StackTest;

TEST_F(NetworkTest, SampleCollectionIsComplete)
{
    /* 6 network PDUs of the security samples, 9 of the network samples; 4 of them with
     * friendship credentials. */
    auto all = all_samples();
    EXPECT_EQ(all.size(), 15u);
    size_t frnd = 0;
    for (const Sample &s : all)
        frnd += s.friendship ? 1 : 0;
    EXPECT_EQ(frnd, 4u);
}

TEST_F(NetworkTest, SendBuildsEveryPublishedNetworkPdu)
{
    provision(0x0100);
    uint16_t frnd = add_frnd_key();
    for (const Sample &s : all_samples()) {
        SCOPED_TRACE(s.name);
        mesh_node.iv_index = s.h.iv_index;
        clear_air();
        ASSERT_EQ(send(s.h, s.transport, s.friendship ? frnd : 0), MESH_MSG_SEND_CAUSE_SUCCESS);
        run_ms(200);
        auto pdus = air_pdus();
        /* Network transmit count 0 (set by provisioning here): one transmission. */
        ASSERT_EQ(pdus.size(), 1u);
        EXPECT_EQ(to_hex(pdus[0]), to_hex(s.pdu));
    }
    EXPECT_EQ(free_tasks(), size_t(GAP_SCHED_TASK_NUM) - 1);
}

TEST_F(NetworkTest, ReceiveOpensEveryPublishedNetworkPdu)
{
    provision(0x0100);
    uint16_t frnd = add_frnd_key();
    for (const Sample &s : all_samples()) {
        SCOPED_TRACE(s.name);
        mesh_node.iv_index = s.h.iv_index;
        nmc_clear();
        fakes.trans_rx.clear();
        hear(s.pdu);
        ASSERT_EQ(fakes.trans_rx.size(), 1u);
        const mesh_msg_t &m = fakes.trans_rx[0].msg;
        EXPECT_EQ(to_hex(fakes.trans_rx[0].pdu), to_hex(s.transport));
        EXPECT_EQ(m.src, s.h.src);
        EXPECT_EQ(m.dst, s.h.dst);
        EXPECT_EQ(m.seq, s.h.seq);
        EXPECT_EQ(m.ttl, s.h.ttl);
        EXPECT_EQ(m.ctl, s.h.ctl);
        EXPECT_EQ(m.iv_index, s.h.iv_index);
        EXPECT_EQ(m.net_key_index, s.friendship ? frnd : 0);
        EXPECT_EQ(m.rssi, -50);
    }
}

TEST_F(NetworkTest, NetworkTransmitRepeatsWithItsInterval)
{
    provision(0x0100);
    mesh_node.net_trans_count = 2;
    mesh_node.net_trans_steps = 4; /* 50 ms */
    NetHeader h;
    h.src = 0x0100;
    ASSERT_EQ(send(h, {0x66, 1, 2, 3, 4, 5, 6, 7, 8, 9}), MESH_MSG_SEND_CAUSE_SUCCESS);
    run_ms(500);
    auto pdus = air_pdus();
    auto times = air_times();
    ASSERT_EQ(pdus.size(), 3u);
    EXPECT_EQ(pdus[1], pdus[0]);
    EXPECT_EQ(pdus[2], pdus[0]);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_GE(times[i] - times[i - 1], ms(50));
}

/* ---- relay ---- */

struct RelayCase {
    const char *name;
    bool relay_on;
    uint8_t ttl;
    uint16_t dst;
    bool relayed;
};

TEST_F(NetworkTest, RelayRules)
{
    const RelayCase cases[] = {
        {"TTL 0 is not relayed", true, 0, 0xC000, false},
        {"TTL 1 is not relayed", true, 1, 0xC000, false},
        {"TTL 2 is relayed", true, 2, 0xC000, true},
        {"TTL 127 is relayed", true, 127, 0x0200, true},
        {"relay feature off", false, 5, 0xC000, false},
        {"to this node's own element", true, 5, 0x0101, false},
    };
    uint32_t seq = 0x10;
    for (const RelayCase &c : cases) {
        SCOPED_TRACE(c.name);
        /* Each case on a fresh node. */
        TearDown();
        SetUp();
        provision(0x0100, 0x12345678, c.relay_on);
        mesh_node.relay_retrans_count = 0;
        mesh_element_create(0);
        NetHeader h;
        h.ttl = c.ttl;
        h.dst = c.dst;
        h.seq = ++seq;
        Bytes transport = {0x66, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01};
        hear(ref_secure(kNetKey, kMasterP, 1, h, transport));
        run_ms(300);
        /* The transport sees the PDU whether or not it is relayed. */
        EXPECT_EQ(fakes.trans_rx.size(), 1u);
        auto pdus = air_pdus();
        ASSERT_EQ(pdus.size(), c.relayed ? 1u : 0u);
        if (c.relayed) {
            NetHeader out;
            Bytes out_transport;
            ASSERT_TRUE(ref_open(kNetKey, kMasterP, 1, h.iv_index, pdus[0], &out, &out_transport));
            EXPECT_EQ(out.ttl, c.ttl - 1);
            EXPECT_EQ(out.seq, h.seq);
            EXPECT_EQ(out.src, h.src);
            EXPECT_EQ(out.dst, h.dst);
            EXPECT_EQ(out.ctl, h.ctl);
            EXPECT_EQ(out_transport, transport);
            EXPECT_EQ(net().relayed, 1u);
        }
    }
}

TEST_F(NetworkTest, RelayWaitsARandomDelayThenRepeatsWithTheRelayInterval)
{
    provision(0x0100, 0x12345678, true);
    mesh_node.relay_retrans_count = 2;
    mesh_node.relay_retrans_steps = 2; /* 30 ms */
    NetHeader h;
    h.ttl = 4;
    host_rtos::Time heard = host_rtos::now();
    hear(ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3, 4, 5}));
    run_ms(500);
    auto times = air_times();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[0] - heard, ms(MESH_RELAY_DELAY_MIN_MS));
    EXPECT_LT(times[0] - heard, ms(MESH_RELAY_DELAY_MIN_MS + MESH_RELAY_DELAY_RANGE_MS + 10));
    EXPECT_GE(times[1] - times[0], ms(30));
    EXPECT_GE(times[2] - times[1], ms(30));
    /* The relay is no longer in flight once its task completed. */
    EXPECT_EQ(mesh_node.relay_parallel_num, 0u);
}

TEST_F(NetworkTest, FriendshipCredentialsAreRelayedWithTheMasterCredentials)
{
    provision(0x0100, 0x12345678, true);
    mesh_node.relay_retrans_count = 0;
    add_frnd_key();
    NetHeader h;
    h.ttl = 3;
    h.src = 0x0003;
    h.dst = 0x1201;
    Bytes transport = {0x66, 9, 8, 7, 6};
    hear(ref_secure(kNetKey, kFrndP, 9, h, transport));
    run_ms(300);
    auto pdus = air_pdus();
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0][0] & 0x7F, 0x68); /* master NID */
    NetHeader out;
    Bytes out_transport;
    ASSERT_TRUE(ref_open(kNetKey, kMasterP, 1, h.iv_index, pdus[0], &out, &out_transport));
    EXPECT_EQ(out.ttl, 2);
    EXPECT_EQ(out_transport, transport);
}

TEST_F(NetworkTest, RelaysInFlightAreBounded)
{
    provision(0x0100, 0x12345678, true);
    mesh_node.relay_parallel_max = 2;
    NetHeader h;
    h.ttl = 5;
    for (uint32_t seq = 1; seq <= 4; ++seq) {
        h.seq = seq;
        hear(ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3}));
    }
    EXPECT_EQ(net().relayed, 2u);
    EXPECT_EQ(net().relay_dropped, 2u);
    EXPECT_EQ(fakes.trans_rx.size(), 4u);
    run_ms(1000);
    EXPECT_EQ(mesh_node.relay_parallel_num, 0u);
}

TEST_F(NetworkTest, CacheDropsASecondCopyAndItIsNotRelayedTwice)
{
    provision(0x0100, 0x12345678, true);
    mesh_node.relay_retrans_count = 0;
    NetHeader h;
    h.ttl = 5;
    Bytes pdu = ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3});
    hear(pdu);
    hear(pdu);
    /* The same PDU relayed by a neighbour (TTL one less) is the same message too. */
    h.ttl = 4;
    hear(ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3}));
    run_ms(300);
    EXPECT_EQ(fakes.trans_rx.size(), 1u);
    EXPECT_EQ(air_pdus().size(), 1u);
    EXPECT_EQ(net().rx_cached, 2u);
    /* A new sequence number from the same source passes. */
    h.seq = 2;
    hear(ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3}));
    EXPECT_EQ(fakes.trans_rx.size(), 2u);
}

TEST_F(NetworkTest, CacheForgetsTheOldestEntry)
{
    provision(0x0100);
    mesh_node.nmc_size = 4;
    nmc_init();
    for (uint32_t seq = 1; seq <= 5; ++seq)
        EXPECT_FALSE(nmc_check(0x0200, seq));
    EXPECT_EQ(nmc_count(), 4u);
    EXPECT_TRUE(nmc_check(0x0200, 5));
    EXPECT_TRUE(nmc_check(0x0200, 2));
    EXPECT_FALSE(nmc_check(0x0200, 1)); /* evicted */
    nmc_clear();
    EXPECT_EQ(nmc_count(), 0u);
    EXPECT_FALSE(nmc_check(0x0200, 5));
}

TEST_F(NetworkTest, OwnSourceIsDroppedAndOwnSendsAreCached)
{
    provision(0x0100, 0x12345678, true);
    mesh_element_create(0); /* elements 0x0100 and 0x0101 */
    NetHeader h;
    h.ttl = 5;
    h.src = 0x0101;
    h.seq = 7;
    hear(ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3}));
    EXPECT_EQ(net().rx_own, 1u);
    EXPECT_TRUE(fakes.trans_rx.empty());
    run_ms(300);
    EXPECT_TRUE(air_pdus().empty());
    /* What the node sends itself is in its cache. */
    h.src = 0x0100;
    h.seq = 9;
    ASSERT_EQ(send(h, {0x66, 4, 5}), MESH_MSG_SEND_CAUSE_SUCCESS);
    EXPECT_TRUE(nmc_check(0x0100, 9));
}

TEST_F(NetworkTest, BadAddressesAreDropped)
{
    provision(0x0100);
    NetHeader h;
    h.src = 0xC001; /* a group address cannot send */
    hear(ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3}));
    h.src = 0x0200;
    h.dst = 0x0000;
    hear(ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3}));
    EXPECT_EQ(net().rx_bad_addr, 2u);
    EXPECT_TRUE(fakes.trans_rx.empty());
}

/* ---- IV index ---- */

TEST_F(NetworkTest, IviSelectsTheCurrentOrThePreviousIvIndex)
{
    struct Case {
        uint32_t node_iv;
        uint32_t pdu_iv;
        bool accepted;
    };
    const Case cases[] = {
        {0x12345678, 0x12345678, true},  {0x12345678, 0x12345677, true},
        {0x12345679, 0x12345678, true},  {0x12345678, 0x12345676, false},
        {0x12345678, 0x12345679, false}, {0x00000000, 0xFFFFFFFF, false},
        {0x00000001, 0x00000000, true},
    };
    provision(0x0100);
    uint32_t seq = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.node_iv << " " << c.pdu_iv);
        mesh_node.iv_index = c.node_iv;
        fakes.trans_rx.clear();
        NetHeader h;
        h.iv_index = c.pdu_iv;
        h.seq = seq++;
        hear(ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3}));
        ASSERT_EQ(fakes.trans_rx.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(fakes.trans_rx[0].msg.iv_index, c.pdu_iv);
        }
    }
}

TEST_F(NetworkTest, BothKeyRefreshSlotsAreTried)
{
    provision(0x0100);
    uint8_t new_key[16];
    for (int i = 0; i < 16; ++i)
        new_key[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_TRUE(net_key_update(0, 0, new_key)); /* phase 1: old and new */
    NetHeader h;
    hear(ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1}));
    h.seq = 2;
    hear(ref_secure(new_key, kMasterP, 1, h, {0x66, 2}));
    ASSERT_EQ(fakes.trans_rx.size(), 2u);
    EXPECT_EQ(fakes.trans_rx[0].msg.net_key_loop, 0);
    EXPECT_EQ(fakes.trans_rx[1].msg.net_key_loop, 1);
    /* A key the node does not have is not accepted. */
    h.seq = 3;
    uint8_t other[16] = {1};
    hear(ref_secure(other, kMasterP, 1, h, {0x66, 3}));
    EXPECT_EQ(fakes.trans_rx.size(), 2u);
    EXPECT_EQ(net().rx_no_key, 1u);
}

/* ---- malformed PDUs and refusals ---- */

TEST_F(NetworkTest, MalformedPdusAreDroppedWithALog)
{
    provision(0x0100);
    NetHeader h;
    Bytes good = ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3});
    for (size_t len = 0; len < 14; ++len)
        hear(Bytes(good.begin(), good.begin() + static_cast<long>(std::min(len, good.size()))));
    Bytes longest(30, 0x68);
    hear(longest);
    EXPECT_EQ(net().rx_bad_len, 15u);
    EXPECT_GE(log_count("net_receive: fail, invalid pdu length"), 15u);
    /* A control PDU whose NetMIC would leave no transport octet. */
    h.ctl = true;
    Bytes ctl = ref_secure(kNetKey, kMasterP, 1, h, {0x0A, 1, 2});
    ctl.resize(15);
    hear(ctl);
    /* Any flipped bit fails the NetMIC. */
    for (size_t i = 1; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0x10;
        hear(bad);
    }
    EXPECT_TRUE(fakes.trans_rx.empty());
}

TEST_F(NetworkTest, SendRefusalsGiveTheTaskBack)
{
    provision(0x0100);
    struct Case {
        const char *name;
        NetHeader h;
        size_t transport_len;
        uint16_t net_key_index;
        mesh_msg_send_cause_t cause;
    };
    NetHeader ok;
    ok.src = 0x0100;
    NetHeader group_src = ok;
    group_src.src = 0xC000;
    NetHeader no_dst = ok;
    no_dst.dst = 0;
    NetHeader ctl = ok;
    ctl.ctl = true;
    const Case cases[] = {
        {"empty transport pdu", ok, 0, 0, MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED},
        {"access pdu over 16 octets", ok, 17, 0, MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED},
        {"control pdu over 12 octets", ctl, 13, 0, MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED},
        {"unknown key entry", ok, 4, 7, MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_INDEX},
        {"empty key entry", ok, 4, 1, MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_INDEX},
        {"group source", group_src, 4, 0, MESH_MSG_SEND_CAUSE_INVALID_SRC},
        {"unassigned destination", no_dst, 4, 0, MESH_MSG_SEND_CAUSE_INVALID_DST},
    };
    size_t before = free_tasks();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send(c.h, Bytes(c.transport_len, 0x66), c.net_key_index), c.cause);
        EXPECT_EQ(free_tasks(), before);
    }
    EXPECT_EQ(net().tx_fail, 7u);
    EXPECT_EQ(send(ok, Bytes(16, 0x66)), MESH_MSG_SEND_CAUSE_SUCCESS);
    EXPECT_EQ(send(ctl, Bytes(12, 0x66)), MESH_MSG_SEND_CAUSE_SUCCESS);
}

TEST_F(NetworkTest, ProxyForwardsGattPdusOnlyWithTheProxyFeature)
{
    provision(0x0100, 0x12345678, true);
    mesh_node.relay_retrans_count = 0;
    NetHeader h;
    h.ttl = 5;
    Bytes pdu = ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3});
    net_receive(BEARER_TYPE_GATT, pdu.data(), static_cast<uint16_t>(pdu.size()), 0);
    run_ms(300);
    EXPECT_TRUE(air_pdus().empty());
    EXPECT_EQ(fakes.trans_rx.size(), 1u);
    mesh_node.features.proxy = MESH_FEATURE_ENABLE;
    h.seq = 2;
    pdu = ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3});
    net_receive(BEARER_TYPE_GATT, pdu.data(), static_cast<uint16_t>(pdu.size()), 0);
    run_ms(300);
    EXPECT_EQ(air_pdus().size(), 1u);
}

}  // namespace
}  // namespace stack_test
