/*
 * Proxy contexts: segmentation of proxy PDUs to the link's ATT MTU, reassembly with
 * its error cases and SAR timer, the bounded reassembly buffer, the proxy filter and
 * the proxy configuration messages secured with the proxy nonce (opened and built
 * here by a reference written over the toolbox's primitives).
 */
#include <cstring>

#include "mesh_beacon.h"
#include "mesh_node.h"
#include "mesh_security.h"
#include "stack_fixture.h"

namespace stack_test {
namespace {

struct Received {
    uint8_t ctx;
    uint8_t type;
    Bytes pdu;
};

std::vector<Bytes> sent;
std::vector<Received> received;
bool send_ok = true;

bool record_send(uint8_t link, uint8_t *pdata, uint16_t len)
{
    (void)link;
    sent.emplace_back(pdata, pdata + len);
    return send_ok;
}

bool record_receive(uint8_t ctx_id, proxy_pdu_type_t type, uint8_t *pvalue, uint16_t len)
{
    received.push_back({ctx_id, static_cast<uint8_t>(type), Bytes(pvalue, pvalue + len)});
    return true;
}

/* Proxy configuration PDU as a client builds it: CTL 1, TTL 0, DST 0, proxy nonce. */
Bytes ref_cfg_secure(uint32_t iv_index, uint32_t seq, uint16_t src, const Bytes &msg,
                     uint16_t dst = 0, uint8_t ctl_ttl = 0x80, bool proxy_nonce = true)
{
    uint8_t enc[16], priv[16];
    uint8_t nid = mesh_k2(enc, priv, kNetKey, kMasterP, 1);
    Bytes pdu = {static_cast<uint8_t>(((iv_index & 1) << 7) | nid),
                 ctl_ttl,
                 static_cast<uint8_t>(seq >> 16),
                 static_cast<uint8_t>(seq >> 8),
                 static_cast<uint8_t>(seq),
                 static_cast<uint8_t>(src >> 8),
                 static_cast<uint8_t>(src),
                 static_cast<uint8_t>(dst >> 8),
                 static_cast<uint8_t>(dst)};
    for (uint8_t v : msg)
        pdu.push_back(v);
    pdu.resize(pdu.size() + 8);
    uint8_t nonce[13], counter[16];
    if (proxy_nonce)
        proxy_nonce_gen(nonce, seq, src, iv_index);
    else
        net_nonce_gen(nonce, true, ctl_ttl & 0x7F, seq, src, iv_index);
    net_encrypt(enc, nonce, &pdu[7], static_cast<uint16_t>(2 + msg.size()), true);
    privacy_counter_gen(counter, iv_index, &pdu[7]);
    net_obfuscate(&pdu[1], &pdu[1], priv, counter);
    return pdu;
}

/* Opens a proxy configuration PDU; the message, or empty when it does not verify. */
Bytes ref_cfg_open(uint32_t iv_index, const Bytes &in, uint16_t *psrc)
{
    uint8_t enc[16], priv[16];
    mesh_k2(enc, priv, kNetKey, kMasterP, 1);
    Bytes pdu = in;
    uint8_t counter[16], nonce[13];
    privacy_counter_gen(counter, iv_index, &pdu[7]);
    net_obfuscate(&pdu[1], &pdu[1], priv, counter);
    if (pdu[1] != 0x80)
        return {};
    uint32_t seq = (uint32_t(pdu[2]) << 16) | (uint32_t(pdu[3]) << 8) | pdu[4];
    *psrc = static_cast<uint16_t>((pdu[5] << 8) | pdu[6]);
    proxy_nonce_gen(nonce, seq, *psrc, iv_index);
    if (!net_decrypt(enc, nonce, &pdu[7], &pdu[7], static_cast<uint16_t>(pdu.size() - 15), true))
        return {};
    if (pdu[7] != 0 || pdu[8] != 0)
        return {};
    return Bytes(pdu.begin() + 9, pdu.end() - 8);
}

class ProxyCtxTest : public StackTest {
public:
    void SetUp() override
    {
        StackTest::SetUp();
        provision(0x0100, kIv);
        sent.clear();
        received.clear();
        send_ok = true;
        ASSERT_TRUE(proxy_ctx_init(2));
        ctx = proxy_ctx_allocate(record_send, record_receive);
        ASSERT_EQ(ctx, 0);
        ASSERT_TRUE(proxy_ctx_set_link(ctx, kLink));
        /* One notification carries a whole configuration PDU. */
        ASSERT_TRUE(proxy_ctx_set_mtu(ctx, 69));
    }
    /* Reassembled PDUs after writing the segments; the results of each write. */
    std::vector<bool> write(const std::vector<Bytes> &segments)
    {
        std::vector<bool> r;
        for (const Bytes &s : segments)
            r.push_back(proxy_ctx_receive(ctx, s.data(), static_cast<uint16_t>(s.size())));
        return r;
    }
    /* The proxy configuration messages the context sent back, opened. */
    std::vector<Bytes> cfg_answers()
    {
        std::vector<Bytes> out;
        for (const Bytes &s : sent) {
            EXPECT_EQ(s[0], PROXY_PDU_TYPE_PROXY_CFG);
            uint16_t src = 0;
            out.push_back(ref_cfg_open(kIv, Bytes(s.begin() + 1, s.end()), &src));
            EXPECT_EQ(src, 0x0100);
        }
        return out;
    }
    /* Hands a configuration message from client 0x0200 the way the proxy service does:
     * authenticate, then handle the plaintext. */
    bool configure(const Bytes &msg, uint32_t seq = 1)
    {
        Bytes pdu = ref_cfg_secure(kIv, seq, 0x0200, msg);
        if (!proxy_cfg_receive(ctx, pdu.data(), static_cast<uint16_t>(pdu.size())))
            return false;
        return proxy_cfg_handle_msg(ctx, pdu.data() + 9, static_cast<uint16_t>(pdu.size() - 17));
    }
    static constexpr uint32_t kIv = 0x12345678;
    static constexpr uint8_t kLink = 1;
    uint8_t ctx = MESH_PROXY_CTX_ID_INVALID;
};

TEST_F(ProxyCtxTest, AllocatesUpToTheConfiguredCount)
{
    EXPECT_EQ(proxy_ctx_allocate(record_send, record_receive), 1);
    EXPECT_EQ(proxy_ctx_allocate(record_send, record_receive), MESH_PROXY_CTX_ID_INVALID);
    EXPECT_EQ(proxy_ctx_get_link(1), MESH_PROXY_LINK_INVALID);
    EXPECT_EQ(proxy_ctx_get_link(7), MESH_PROXY_LINK_INVALID);
    EXPECT_FALSE(proxy_ctx_set_link(7, 0));
    EXPECT_EQ(proxy_ctx_find_by_link(kLink), ctx);
    EXPECT_EQ(proxy_ctx_find_by_link(3), MESH_PROXY_CTX_ID_INVALID);
}

TEST_F(ProxyCtxTest, SegmentsToTheMtuAndReassemblesBack)
{
    struct Case {
        uint16_t mtu;
        uint16_t len;
        std::vector<size_t> segment_sizes; /* octets after the SAR octet */
    };
    const Case cases[] = {
        {23, 0, {0}},        {23, 19, {19}},     {23, 20, {19, 1}},
        {23, 65, {19, 19, 19, 8}}, {33, 65, {29, 29, 7}}, {69, 65, {65}}, {517, 65, {65}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mtu " << c.mtu << " len " << c.len);
        sent.clear();
        received.clear();
        ASSERT_TRUE(proxy_ctx_set_mtu(ctx, c.mtu));
        Bytes pdu(c.len);
        for (size_t i = 0; i < pdu.size(); ++i)
            pdu[i] = static_cast<uint8_t>(i * 7 + 1);
        ASSERT_TRUE(proxy_send(ctx, PROXY_PDU_TYPE_PROV_PDU, pdu.data(), c.len));
        ASSERT_EQ(sent.size(), c.segment_sizes.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].size(), c.segment_sizes[i] + 1);
            uint8_t sar = sent.size() == 1 ? 0 : i == 0 ? 1 : i + 1 == sent.size() ? 3 : 2;
            EXPECT_EQ(sent[i][0], (sar << 6) | PROXY_PDU_TYPE_PROV_PDU);
        }
        /* The peer's context reassembles exactly the PDU. */
        EXPECT_EQ(write(sent), std::vector<bool>(sent.size(), true));
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].type, PROXY_PDU_TYPE_PROV_PDU);
        EXPECT_EQ(received[0].pdu, pdu);
        EXPECT_FALSE(proxy_ctx_sar_busy(ctx));
    }
    EXPECT_FALSE(proxy_ctx_set_mtu(ctx, 22));
}

TEST_F(ProxyCtxTest, SendNeedsALinkAndStopsOnARefusedSegment)
{
    uint8_t pdu[40] = {};
    send_ok = false;
    EXPECT_FALSE(proxy_send(ctx, PROXY_PDU_TYPE_NET_PDU, pdu, sizeof(pdu)));
    EXPECT_EQ(sent.size(), 1u);
    send_ok = true;
    sent.clear();
    ASSERT_TRUE(proxy_ctx_set_link(ctx, MESH_PROXY_LINK_INVALID));
    EXPECT_FALSE(proxy_send(ctx, PROXY_PDU_TYPE_NET_PDU, pdu, sizeof(pdu)));
    EXPECT_TRUE(sent.empty());
}

TEST_F(ProxyCtxTest, ReassemblyRefusesBrokenSequences)
{
    const Bytes first = {0x40, 1, 2}, cont = {0x80, 3}, last = {0xC0, 4};
    const Bytes whole = {0x00, 9, 9}, first_beacon = {0x41, 1}, last_beacon = {0xC1, 2};
    Bytes big_cont(1 + 64, 0x80);
    big_cont[0] = 0x80;
    struct Case {
        const char *name;
        std::vector<Bytes> writes;
        std::vector<bool> results;
        std::vector<Bytes> delivered;
    };
    const Case cases[] = {
        {"first cont last", {first, cont, last}, {true, true, true}, {{1, 2, 3, 4}}},
        {"continuation without first", {cont}, {false}, {}},
        {"last without first", {last}, {false}, {}},
        {"first inside a pdu", {first, first}, {true, false}, {}},
        {"complete inside a pdu", {first, whole}, {true, false}, {}},
        {"other type continues", {first, last_beacon}, {true, false}, {}},
        {"over-long total", {first, big_cont}, {true, false}, {}},
        {"new pdu after a refusal", {first, cont, first_beacon, first_beacon, last_beacon},
         {true, true, false, true, true}, {{1, 2}}},
        {"empty write", {Bytes{}}, {false}, {}},
        {"complete pdu of 65 octets", {Bytes(66, 0x00)}, {true}, {Bytes(65, 0x00)}},
        {"complete pdu of 66 octets", {Bytes(67, 0x00)}, {false}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        ASSERT_TRUE(proxy_ctx_set_link(ctx, kLink));
        EXPECT_EQ(write(c.writes), c.results);
        ASSERT_EQ(received.size(), c.delivered.size());
        for (size_t i = 0; i < received.size(); ++i)
            EXPECT_EQ(received[i].pdu, c.delivered[i]);
    }
}

TEST_F(ProxyCtxTest, SarTimeoutDiscardsTheHalfReceivedPdu)
{
    EXPECT_EQ(write({{0x40, 1, 2}}), std::vector<bool>{true});
    run_ms(MESH_PROXY_SAR_TIMEOUT_PERIOD - 100);
    EXPECT_TRUE(proxy_ctx_sar_busy(ctx));
    /* Each segment restarts the timer. */
    EXPECT_EQ(write({{0x80, 3}}), std::vector<bool>{true});
    run_ms(MESH_PROXY_SAR_TIMEOUT_PERIOD - 100);
    EXPECT_TRUE(proxy_ctx_sar_busy(ctx));
    run_ms(200);
    EXPECT_FALSE(proxy_ctx_sar_busy(ctx));
    EXPECT_EQ(log_count("proxy_ctx_handle_sar_timeout"), 1u);
    EXPECT_EQ(write({{0xC0, 4}}), std::vector<bool>{false});
    EXPECT_TRUE(received.empty());
}

TEST_F(ProxyCtxTest, DetachingTheLinkFreesTheReassembly)
{
    EXPECT_EQ(write({{0x40, 1, 2}}), std::vector<bool>{true});
    ASSERT_TRUE(proxy_ctx_set_link(ctx, MESH_PROXY_LINK_INVALID));
    EXPECT_FALSE(proxy_ctx_sar_busy(ctx));
    run_ms(MESH_PROXY_SAR_TIMEOUT_PERIOD + 100);
    EXPECT_EQ(log_count("proxy_ctx_handle_sar_timeout"), 0u);
}

TEST_F(ProxyCtxTest, FilterFollowsTheConfigurationMessages)
{
    /* The initial filter of a context is an empty accept list: nothing passes. */
    EXPECT_FALSE(proxy_filter(ctx, 0x0300));
    struct Step {
        Bytes msg;
        uint8_t type;
        uint16_t size;
        std::vector<std::pair<uint16_t, bool>> checks;
    };
    const Step steps[] = {
        {{0x01, 0x03, 0x00, 0xC0, 0x01}, 0, 2, {{0x0300, true}, {0xC001, true}, {0x0301, false}}},
        {{0x01, 0x03, 0x00}, 0, 2, {{0x0300, true}}}, /* already there */
        {{0x02, 0x03, 0x00, 0x07, 0x77}, 0, 1, {{0x0300, false}, {0xC001, true}}},
        {{0x00, 0x01}, 1, 0, {{0x0300, true}, {0xC001, true}}},
        {{0x01, 0x04, 0x00}, 1, 1, {{0x0400, false}, {0x0300, true}}},
        {{0x01}, 1, 1, {{0x0400, false}}}, /* empty list */
    };
    uint32_t seq = 1;
    for (const Step &s : steps) {
        SCOPED_TRACE(to_hex(s.msg));
        sent.clear();
        ASSERT_TRUE(configure(s.msg, seq++));
        for (const auto &c : s.checks)
            EXPECT_EQ(proxy_filter(ctx, c.first), c.second) << std::hex << c.first;
        auto answers = cfg_answers();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], (Bytes{0x03, s.type, static_cast<uint8_t>(s.size >> 8),
                                     static_cast<uint8_t>(s.size)}));
    }
    /* A new connection starts with the context's initial filter again. */
    ASSERT_TRUE(proxy_ctx_set_link(ctx, kLink));
    EXPECT_FALSE(proxy_filter(ctx, 0x0300));
    ASSERT_TRUE(proxy_ctx_set_filter_type(ctx, PROXY_CFG_FILTER_TYPE_BLACK_LIST));
    ASSERT_TRUE(proxy_ctx_set_link(ctx, 2));
    EXPECT_TRUE(proxy_filter(ctx, 0x0300));
}

TEST_F(ProxyCtxTest, FilterListIsBounded)
{
    Bytes add = {0x01};
    for (uint16_t a = 1; a <= MESH_PROXY_FILTER_SIZE + 3; ++a) {
        add.push_back(0x10);
        add.push_back(static_cast<uint8_t>(a));
    }
    ASSERT_TRUE(configure(add));
    uint16_t addrs[MESH_PROXY_FILTER_SIZE + 4] = {};
    uint8_t type = 0xFF;
    EXPECT_EQ(proxy_filter_get(ctx, &type, addrs, MESH_PROXY_FILTER_SIZE + 4),
              MESH_PROXY_FILTER_SIZE);
    EXPECT_EQ(type, PROXY_CFG_FILTER_TYPE_WHITE_LIST);
    EXPECT_TRUE(proxy_filter(ctx, 0x1001));
    EXPECT_FALSE(proxy_filter(ctx, static_cast<uint16_t>(0x1000 + MESH_PROXY_FILTER_SIZE + 1)));
}

TEST_F(ProxyCtxTest, LearnsTheClientsSourceAddress)
{
    proxy_filter_learn_src(ctx, 0x0200);
    proxy_filter_learn_src(ctx, 0xC000); /* not unicast */
    EXPECT_TRUE(proxy_filter(ctx, 0x0200));
    EXPECT_FALSE(proxy_filter(ctx, 0xC000));
    ASSERT_TRUE(configure({0x00, 0x01}));
    ASSERT_TRUE(configure({0x01, 0x02, 0x00}, 2));
    EXPECT_FALSE(proxy_filter(ctx, 0x0200));
    proxy_filter_learn_src(ctx, 0x0200);
    EXPECT_TRUE(proxy_filter(ctx, 0x0200));
}

TEST_F(ProxyCtxTest, ConfigurationPdusMustAuthenticate)
{
    const Bytes msg = {0x00, 0x01};
    struct Case {
        const char *name;
        Bytes pdu;
        bool accepted;
    };
    /* Each case its own sequence number, rising: none is refused as a replay. */
    Bytes tampered = ref_cfg_secure(kIv, 12, 0x0200, msg);
    tampered[10] ^= 1;
    Bytes wrong_iv = ref_cfg_secure(kIv + 2, 18, 0x0200, msg);
    const Case cases[] = {
        {"previous iv index", ref_cfg_secure(kIv - 1, 10, 0x0200, msg), true},
        {"valid", ref_cfg_secure(kIv, 11, 0x0200, msg), true},
        {"tampered", tampered, false},
        {"network nonce", ref_cfg_secure(kIv, 13, 0x0200, msg, 0, 0x80, false), false},
        {"ttl not 0", ref_cfg_secure(kIv, 14, 0x0200, msg, 0, 0x81), false},
        {"access pdu", ref_cfg_secure(kIv, 15, 0x0200, msg, 0, 0x00), false},
        {"destination set", ref_cfg_secure(kIv, 16, 0x0200, msg, 0x0100), false},
        {"group source", ref_cfg_secure(kIv, 17, 0xC000, msg), false},
        {"iv index two ahead", wrong_iv, false},
        {"no message octet", ref_cfg_secure(kIv, 19, 0x0200, {}), false},
        {"shortest", ref_cfg_secure(kIv, 20, 0x0200, {0x07}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pdu = c.pdu;
        EXPECT_EQ(proxy_cfg_receive(ctx, pdu.data(), static_cast<uint16_t>(pdu.size())),
                  c.accepted);
        if (c.accepted) {
            EXPECT_EQ(Bytes(pdu.begin() + 9, pdu.end() - 8), std::string(c.name) == "shortest" ? Bytes{0x07} : msg);
        }
    }
    Bytes too_long(MESH_PROXY_SAR_BUFFER_LEN + 1, 0);
    EXPECT_FALSE(proxy_cfg_receive(ctx, too_long.data(), static_cast<uint16_t>(too_long.size())));
}

TEST_F(ProxyCtxTest, ReplayedConfigurationMessagesAreDropped)
{
    const Bytes msg = {0x00, 0x01};
    struct Step {
        const char *name;
        uint32_t iv_index;
        uint32_t seq;
        uint16_t src;
        bool tamper;
        bool accepted;
    };
    const Step steps[] = {
        {"first", kIv, 30, 0x0200, false, true},
        {"same sequence number", kIv, 30, 0x0200, false, false},
        {"older sequence number", kIv, 29, 0x0200, false, false},
        {"same number, another source", kIv, 30, 0x0201, false, true},
        {"forged, far ahead", kIv, 0x7FFFFF, 0x0200, true, false},
        {"next (the forgery was not recorded)", kIv, 31, 0x0200, false, true},
        {"previous iv index, higher number", kIv - 1, 40, 0x0200, false, false},
        {"the other source again", kIv, 30, 0x0201, false, false},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.name);
        Bytes pdu = ref_cfg_secure(st.iv_index, st.seq, st.src, msg);
        if (st.tamper)
            pdu[10] ^= 1;
        EXPECT_EQ(proxy_cfg_receive(ctx, pdu.data(), static_cast<uint16_t>(pdu.size())),
                  st.accepted);
    }
    EXPECT_GE(log_count("replayed"), 4u);
    /* A new connection is a new client: what it sends starts a new record. */
    ASSERT_TRUE(proxy_ctx_set_link(ctx, kLink));
    Bytes again = ref_cfg_secure(kIv, 30, 0x0200, msg);
    EXPECT_TRUE(proxy_cfg_receive(ctx, again.data(), static_cast<uint16_t>(again.size())));
}

TEST_F(ProxyCtxTest, TheNetworkLayerTellsTheFilterTheClientsSource)
{
    /* A valid network PDU from the client over the proxy connection: its source joins
     * the accept list without any configuration message. */
    NetHeader h;
    h.src = 0x0234;
    h.dst = 0x0100;
    h.seq = 7;
    Bytes pdu = ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3});
    EXPECT_FALSE(proxy_filter(ctx, 0x0234));
    net_receive(BEARER_TYPE_GATT, pdu.data(), static_cast<uint16_t>(pdu.size()), ctx);
    EXPECT_TRUE(proxy_filter(ctx, 0x0234));
    /* One that does not open teaches nothing. */
    h.src = 0x0235;
    h.seq = 8;
    pdu = ref_secure(kNetKey, kMasterP, 1, h, {0x66, 1, 2, 3});
    pdu.back() ^= 1;
    net_receive(BEARER_TYPE_GATT, pdu.data(), static_cast<uint16_t>(pdu.size()), ctx);
    EXPECT_FALSE(proxy_filter(ctx, 0x0235));
}

TEST_F(ProxyCtxTest, MalformedConfigurationMessagesCloseTheLink)
{
    struct Case {
        Bytes msg;
        bool handled;
        size_t answers;
    };
    const Case cases[] = {
        {{0x00}, false, 0},             {{0x00, 0x02}, false, 0},
        {{0x00, 0x00, 0x00}, false, 0}, {{0x01, 0x01}, false, 0},
        {{0x02, 0x01, 0x02, 0x03}, false, 0},
        {{0x03, 0x00, 0x00}, false, 0}, /* status of wrong length */
        {{0x04, 0x01}, true, 0},        /* unknown opcode: ignored */
        {{0x03, 0x01, 0x00, 0x05}, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(to_hex(c.msg));
        sent.clear();
        Bytes m = c.msg;
        EXPECT_EQ(proxy_cfg_handle_msg(ctx, m.data(), static_cast<uint16_t>(m.size())), c.handled);
        EXPECT_EQ(sent.size(), c.answers);
    }
    proxy_cfg_status_t st;
    ASSERT_TRUE(proxy_cfg_status_get(ctx, &st));
    EXPECT_EQ(st.filter_type, 1);
    EXPECT_EQ(st.list_size, 5);
}

TEST_F(ProxyCtxTest, ClientMessagesOpenOnTheServer)
{
    /* A second context plays the client: what it sends, this one's reference opens. */
    uint8_t client = proxy_ctx_allocate(record_send, record_receive);
    ASSERT_TRUE(proxy_ctx_set_link(client, 2));
    ASSERT_TRUE(proxy_ctx_set_mtu(client, 69));
    const uint8_t msg[] = {0x01, 0x12, 0x34};
    ASSERT_TRUE(proxy_cfg_msg_send(client, 0, msg, sizeof(msg)));
    auto answers = cfg_answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], Bytes(msg, msg + sizeof(msg)));
    EXPECT_FALSE(proxy_cfg_msg_send(client, 5, msg, sizeof(msg)));
}

TEST_F(ProxyCtxTest, ANewClientGetsOneSecureNetworkBeaconPerSubnet)
{
    /* Two subnets and a friendship key entry (which has no beacon of its own). */
    const uint8_t second[16] = {0xEF, 0xB2, 0x25, 0x5E, 0x64, 0x22, 0xD3, 0x30,
                                0x08, 0x8E, 0x09, 0xBB, 0x01, 0x5E, 0xD7, 0x07};
    ASSERT_LT(net_key_add(0x123, second), mesh_node.net_key_num);
    (void)add_frnd_key();
    sent.clear();
    EXPECT_EQ(proxy_ctx_beacons_send(ctx), 2);
    ASSERT_EQ(sent.size(), 2u);
    const uint8_t *keys[] = {kNetKey, second};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Bytes &b = sent[i];
        ASSERT_EQ(b.size(), 1u + MESH_BEACON_SNB_LEN);
        EXPECT_EQ(b[0], PROXY_PDU_TYPE_MESH_BEACON) << "one complete proxy PDU";
        EXPECT_EQ(b[1], 0x01) << "secure network beacon";
        EXPECT_EQ(b[2], 0x00) << "no Key Refresh, no IV Update";
        uint8_t net_id[8];
        mesh_k3(net_id, keys[i]);
        EXPECT_EQ(Bytes(b.begin() + 3, b.begin() + 11), Bytes(net_id, net_id + 8));
        EXPECT_EQ(Bytes(b.begin() + 11, b.begin() + 15), (Bytes{0x12, 0x34, 0x56, 0x78}));
    }
    /* Nothing without a link, nor on an unknown context. */
    ASSERT_TRUE(proxy_ctx_set_link(ctx, MESH_PROXY_LINK_INVALID));
    sent.clear();
    EXPECT_EQ(proxy_ctx_beacons_send(ctx), 0);
    EXPECT_EQ(proxy_ctx_beacons_send(7), 0);
    EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace stack_test
