/*
 * gap_credit_based_conn on the simulated stack: the channel table (allocation, reuse,
 * limits), outgoing and incoming setup, sending with SDU credits, receiving,
 * disconnection and registrations; the stack's L2CAP below it driven by a scripted peer
 * on the other end of a link (signaling, segmentation to the peer's MPS, L2CAP credits);
 * and stack messages naming channels or links that do not exist.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "bluetooth/gap/upperstack_config.h"
#include "gap_credit_based_conn.h"
#include "host_bt.h"
#include "host_bt_conn.h"
#include "host_rtos.h"
#include "lekit.h"
#include "sim_bus.h"
#include "test_support.h"

namespace {

using host_bt::conn::LlIn;
using host_bt::conn::LlInKind;

constexpr uint16_t LATENCY_MS = 1;
constexpr uint16_t PSM = 0x0080;

struct CocEvent {
    uint8_t type;
    uint8_t conn_id;
    uint16_t cid;
    uint8_t state;
    uint16_t cause;
    uint16_t psm;
    uint8_t credit;
    std::vector<uint8_t> data;
};
std::vector<CocEvent> events;

T_APP_RESULT coc_cb(uint8_t type, void *p)
{
    const T_LE_COC_DATA *d = static_cast<T_LE_COC_DATA *>(p);
    CocEvent e{type, 0, 0, 0, 0, 0, 0, {}};
    switch (type) {
    case GAP_COC_MSG_LE_CHANN_STATE:
        e.conn_id = d->p_le_chann_state->conn_id;
        e.cid = d->p_le_chann_state->cid;
        e.state = d->p_le_chann_state->conn_state;
        e.cause = d->p_le_chann_state->cause;
        break;
    case GAP_COC_MSG_LE_REG_PSM:
        e.psm = d->p_le_reg_psm_rsp->le_psm;
        e.cause = d->p_le_reg_psm_rsp->cause;
        break;
    case GAP_COC_MSG_LE_SET_PSM_SECURITY:
        e.cause = d->p_le_set_psm_security_rsp->cause;
        break;
    case GAP_COC_MSG_LE_SEND_DATA:
        e.conn_id = d->p_le_send_data->conn_id;
        e.cid = d->p_le_send_data->cid;
        e.cause = d->p_le_send_data->cause;
        e.credit = d->p_le_send_data->credit;
        break;
    case GAP_COC_MSG_LE_RECEIVE_DATA:
        e.conn_id = d->p_le_receive_data->conn_id;
        e.cid = d->p_le_receive_data->cid;
        e.data.assign(d->p_le_receive_data->p_data,
                      d->p_le_receive_data->p_data + d->p_le_receive_data->value_len);
        break;
    default:
        break;
    }
    events.push_back(e);
    return APP_RESULT_SUCCESS;
}

/* The stack's limits as the configuration record gives them. */
void set_upper_stack(uint8_t chann_num, uint16_t sdu_size, uint8_t rx_credits)
{
    sim_bus::poke(OTP_UPPER_BASE + offsetof(T_OTP_UPPERSTACK, le_l2c_chann_num), &chann_num, 1);
    sim_bus::poke(OTP_UPPER_BASE + offsetof(T_OTP_UPPERSTACK, le_rx_sdu_buf_size), &sdu_size, 2);
    sim_bus::poke(OTP_UPPER_BASE + offsetof(T_OTP_UPPERSTACK, le_l2c_rx_credit), &rx_credits, 1);
}

uint16_t le16(const uint8_t *p)
{
    return uint16_t(p[0] | p[1] << 8);
}

void put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

/* The far end of one link: it reads the L2CAP PDUs the node sent and answers with its
 * own, as another stack would. */
struct Peer {
    uint16_t conn = 7;
    uint8_t conn_id = 0xFF;
    uint16_t link_id = 0;
    size_t seen = 0; /* ll_sent frames already read */
    std::vector<uint8_t> partial;

    void connect()
    {
        LlIn in;
        in.kind = LlInKind::Connected;
        in.conn = conn;
        in.role = GAP_LINK_ROLE_SLAVE;
        const uint8_t addr[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
        std::memcpy(in.peer_addr, addr, 6);
        in.interval = 24;
        host_bt::conn::ll_event(in);
        for (uint8_t i = 0; i < GAP_MAX_LINKS; ++i)
            if (gap_link_table[i].is_used && std::memcmp(gap_link_table[i].remote_bd, addr, 6) == 0)
                conn_id = i;
        ASSERT_NE(conn_id, 0xFF);
        link_id = gap_link_table[conn_id].link_id;
        EXPECT_EQ(gap_link_table[conn_id].conn_interval, 24);
    }

    /* L2CAP PDUs (channel id, information payload) the node sent since the last call. */
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> received()
    {
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
        const auto &frames = host_bt::conn::ll_sent();
        for (; seen < frames.size(); ++seen) {
            const auto &f = frames[seen];
            EXPECT_LE(f.payload.size(), 27u);
            if (f.llid == host_bt::conn::LLID_START)
                partial = f.payload;
            else
                partial.insert(partial.end(), f.payload.begin(), f.payload.end());
            if (partial.size() >= 4 && partial.size() == 4u + le16(partial.data())) {
                out.emplace_back(le16(&partial[2]), std::vector<uint8_t>(partial.begin() + 4, partial.end()));
                partial.clear();
            }
        }
        return out;
    }

    void send(uint16_t cid, const std::vector<uint8_t> &info)
    {
        std::vector<uint8_t> pdu;
        put16(pdu, uint16_t(info.size()));
        put16(pdu, cid);
        pdu.insert(pdu.end(), info.begin(), info.end());
        for (size_t off = 0; off < pdu.size(); off += 27) {
            LlIn in;
            in.kind = LlInKind::Data;
            in.conn = conn;
            in.llid = off == 0 ? host_bt::conn::LLID_START : host_bt::conn::LLID_CONTINUATION;
            in.payload.assign(pdu.begin() + off, pdu.begin() + std::min(pdu.size(), off + 27));
            host_bt::conn::ll_event(in);
        }
    }

    void signal(uint8_t code, uint8_t id, const std::vector<uint16_t> &fields)
    {
        std::vector<uint8_t> d;
        for (uint16_t f : fields)
            put16(d, f);
        std::vector<uint8_t> info = {code, id};
        put16(info, uint16_t(d.size()));
        info.insert(info.end(), d.begin(), d.end());
        send(0x0005, info);
    }
};

class GapCoc : public lekit_test::Fixture {
protected:
    void SetUp() override
    {
        lekit_test::Fixture::SetUp();
        events.clear();
        lekit_init();
        le_coc_register_app_cb(coc_cb);
        host_bt::set_latency_ms(LATENCY_MS);
        set_upper_stack(2, 300, 4);
        ASSERT_TRUE(le_coc_init(2));
        lekit_test::logs_clear();
    }

    void run() { ASSERT_TRUE(host_rtos::run_until_idle()); }

    /* An outgoing channel the peer accepts with the given MTU, MPS and credits. */
    uint16_t open_channel(Peer &peer, uint16_t mtu, uint16_t mps, uint16_t credits)
    {
        EXPECT_EQ(le_coc_create(peer.conn_id, PSM), GAP_CAUSE_SUCCESS);
        run();
        const auto pdus = peer.received();
        EXPECT_EQ(pdus.size(), 1u);
        if (pdus.empty())
            return 0;
        const std::vector<uint8_t> &req = pdus[0].second;
        EXPECT_EQ(req[0], 0x14); /* LE Credit Based Connection Request */
        EXPECT_EQ(le16(&req[4]), PSM);
        const uint16_t scid = le16(&req[6]);
        peer.signal(0x15, req[1], {0x0050, mtu, mps, credits, 0});
        run();
        return scid;
    }
};

TEST_F(GapCoc, InitReadsTheStackLimits)
{
    EXPECT_EQ(gap_coc_mtu, 300);
    EXPECT_EQ(gap_coc_mtu_max, 300);
    EXPECT_EQ(gap_credits_init, 4);
    EXPECT_EQ(gap_credits_local, 4);
    EXPECT_EQ(gap_param_chann_num, 2);

    EXPECT_FALSE(le_coc_init(3));
    auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "le_coc_init falied: chann_num %d > efuse setting %d");
    EXPECT_EQ(logs[0].args, (std::vector<uint32_t>{3, 2}));

    lekit_test::logs_clear();
    host_rtos::heap_fail_nth(1);
    EXPECT_FALSE(le_coc_init(1));
    logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "le_coc_init: alloc failed");
    /* A table that was replaced is not leaked. */
    ASSERT_TRUE(le_coc_init(2));
    ASSERT_TRUE(le_coc_init(2));
    EXPECT_EQ(host_rtos::heap_live_count(), 1u);
}

TEST_F(GapCoc, SetParam)
{
    uint8_t threshold = 4;
    EXPECT_EQ(le_coc_set_param(COC_PARAM_CREDITS_THRESHOLD, 1, &threshold), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(gap_credits_threshold, 4);
    threshold = 5;
    EXPECT_EQ(le_coc_set_param(COC_PARAM_CREDITS_THRESHOLD, 1, &threshold), GAP_CAUSE_INVALID_PARAM);
    uint16_t mtu = 300;
    EXPECT_EQ(le_coc_set_param(COC_PARAM_LOCAL_MTU, 2, &mtu), GAP_CAUSE_SUCCESS);
    mtu = 301;
    EXPECT_EQ(le_coc_set_param(COC_PARAM_LOCAL_MTU, 2, &mtu), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_coc_set_param(COC_PARAM_LOCAL_MTU, 1, &mtu), GAP_CAUSE_INVALID_PARAM);
    lekit_test::logs_clear();
    EXPECT_EQ(le_coc_set_param(static_cast<T_LE_COC_PARAM_TYPE>(0x402), 1, &threshold), GAP_CAUSE_INVALID_PARAM);
    const auto logs = lekit_test::logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].fmt, "le_coc_set_param: invalid param 0x%x");
    EXPECT_EQ(gap_coc_mtu, 300);
}

TEST_F(GapCoc, OutgoingChannelThroughTheStacksSignaling)
{
    Peer peer;
    peer.connect();
    ASSERT_EQ(le_coc_create(peer.conn_id, PSM), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, GAP_CHANN_STATE_CONNECTING);
    EXPECT_EQ(events[0].cid, 0);
    /* The stack was asked with the module's MTU, credits and threshold. */
    ASSERT_EQ(host_bt::requests().size(), 1u);
    const std::vector<uint8_t> &p = host_bt::requests()[0].params;
    EXPECT_EQ(p, (std::vector<uint8_t>{uint8_t(peer.link_id), uint8_t(peer.link_id >> 8), 0x80, 0, 0x2C,
                                       0x01, 4, 0, 2, 0}));
    run();
    /* The stack answered with the local channel id: stored in the pending entry. */
    EXPECT_NE(gap_chann_table[0].cid, 0);
    const uint16_t cid = gap_chann_table[0].cid;
    const auto pdus = peer.received();
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].first, 0x0005);
    const std::vector<uint8_t> &req = pdus[0].second;
    ASSERT_EQ(req.size(), 14u);
    EXPECT_EQ(req[0], 0x14);
    EXPECT_EQ(le16(&req[4]), PSM);
    EXPECT_EQ(le16(&req[6]), cid);   /* source CID */
    EXPECT_EQ(le16(&req[8]), 300);   /* MTU */
    EXPECT_EQ(le16(&req[10]), 247);  /* MPS */
    EXPECT_EQ(le16(&req[12]), 4);    /* initial credits */

    peer.signal(0x15, req[1], {0x0050, 120, 40, 3, 0});
    run();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].state, GAP_CHANN_STATE_CONNECTED);
    EXPECT_EQ(events[1].cid, cid);
    uint16_t v = 0;
    ASSERT_EQ(le_coc_get_chann_param(COC_CHANN_PARAM_MTU, &v, cid), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(v, 120); /* min(remote 120, local 300) */
    ASSERT_EQ(le_coc_get_chann_param(COC_CHANN_PARAM_MAX_CREDITS, &v, cid), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(v, 4);
    ASSERT_EQ(le_coc_get_chann_param(COC_CHANN_PARAM_CUR_CREDITS, &v, cid), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(gap_chann_table[0].remote_credits, 3);
    const host_bt::conn::ChannelView ch = host_bt::conn::channel(peer.link_id, cid);
    EXPECT_TRUE(ch.open);
    EXPECT_EQ(ch.remote_cid, 0x0050);
    EXPECT_EQ(ch.peer_mps, 40);
}

TEST_F(GapCoc, PeerRefusesTheChannel)
{
    Peer peer;
    peer.connect();
    ASSERT_EQ(le_coc_create(peer.conn_id, PSM), GAP_CAUSE_SUCCESS);
    run();
    const auto pdus = peer.received();
    ASSERT_EQ(pdus.size(), 1u);
    peer.signal(0x15, pdus[0].second[1], {0, 0, 0, 0, 0x0002}); /* PSM not supported */
    run();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].state, GAP_CHANN_STATE_DISCONNECTED);
    EXPECT_EQ(events[1].cause, 0x0202);
    EXPECT_FALSE(gap_chann_table[0].is_used);
}

TEST_F(GapCoc, SendingCutsSdusToThePeersMpsAndSpendsCredits)
{
    Peer peer;
    peer.connect();
    const uint16_t cid = open_channel(peer, 120, 30, 3);
    events.clear();
    std::vector<uint8_t> sdu(100);
    for (size_t i = 0; i < sdu.size(); ++i)
        sdu[i] = uint8_t(i * 3 + 1);
    ASSERT_EQ(le_coc_send_data(cid, sdu.data(), uint16_t(sdu.size())), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(gap_chann_table[0].cur_credit, 3);
    EXPECT_EQ(host_bt::buffers_outstanding(), 0u);
    run();
    /* 102 octets (SDU length first) in K-frames of at most 30: the peer's three
     * credits carry three frames, then the stack waits. */
    auto pdus = peer.received();
    ASSERT_EQ(pdus.size(), 3u);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < pdus.size(); ++i) {
        EXPECT_EQ(pdus[i].first, 0x0050);
        EXPECT_EQ(pdus[i].second.size(), 30u);
        got.insert(got.end(), pdus[i].second.begin() + (i == 0 ? 2 : 0), pdus[i].second.end());
    }
    EXPECT_EQ(le16(pdus[0].second.data()), 100);
    EXPECT_TRUE(events.empty()); /* not yet delivered */
    EXPECT_EQ(host_bt::conn::channel(peer.link_id, cid).peer_credits, 0);

    peer.signal(0x16, 9, {0x0050, 5}); /* LE Flow Control Credit */
    run();
    pdus = peer.received();
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].second.size(), 12u);
    got.insert(got.end(), pdus[0].second.begin(), pdus[0].second.end());
    EXPECT_EQ(got, sdu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, GAP_COC_MSG_LE_SEND_DATA);
    EXPECT_EQ(events[0].cause, 0);
    EXPECT_EQ(events[0].credit, 4);
    EXPECT_EQ(host_bt::conn::channel(peer.link_id, cid).min_peer_credits, 0);
}

TEST_F(GapCoc, SendChecksInOrder)
{
    Peer peer;
    peer.connect();
    const uint16_t cid = open_channel(peer, 100, 100, 50);
    std::vector<uint8_t> data(101, 0x5A);
    struct Case {
        uint16_t cid;
        uint8_t *p;
        uint16_t len;
        T_GAP_CAUSE cause;
        const char *log;
    };
    const Case cases[] = {
        {0x0077, data.data(), 10, GAP_CAUSE_INVALID_PARAM, "le_coc_send_data: invalid cid"},
        {cid, data.data(), 101, GAP_CAUSE_INVALID_PDU_SIZE, "le_coc_send_data: invalid pdu size"},
        {cid, nullptr, 10, GAP_CAUSE_INVALID_PARAM, nullptr},
        {cid, data.data(), 0, GAP_CAUSE_INVALID_PARAM, nullptr},
    };
    for (const Case &c : cases) {
        lekit_test::logs_clear();
        EXPECT_EQ(le_coc_send_data(c.cid, c.p, c.len), c.cause) << c.len;
        if (c.log != nullptr) {
            bool found = false;
            for (const auto &l : lekit_test::logs())
                found = found || l.fmt == c.log;
            EXPECT_TRUE(found) << c.log;
        }
    }
    EXPECT_TRUE(host_bt::requests().size() >= 1);
    const size_t before = host_bt::requests().size();
    /* Exactly the MTU is accepted. */
    EXPECT_EQ(le_coc_send_data(cid, data.data(), 100), GAP_CAUSE_SUCCESS);
    /* No buffer from the stack. */
    host_bt::buffer_fail_next();
    EXPECT_EQ(le_coc_send_data(cid, data.data(), 10), GAP_CAUSE_NO_RESOURCE);
    /* Refused by the stack: the buffer goes back. */
    host_bt::refuse_next(BTIF_MSG_LE_CREDIT_BASED_DATA_RSP);
    EXPECT_EQ(le_coc_send_data(cid, data.data(), 10), GAP_CAUSE_SEND_REQ_FAILED);
    EXPECT_EQ(host_bt::buffers_outstanding(), 0u);
    EXPECT_EQ(host_bt::requests().size(), before + 1);
}

TEST_F(GapCoc, CreditsRunOutAndComeBackWithEachDataResponse)
{
    Peer peer;
    peer.connect();
    const uint16_t cid = open_channel(peer, 100, 100, 50);
    events.clear();
    uint8_t d[10] = {};
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(le_coc_send_data(cid, d, sizeof(d)), GAP_CAUSE_SUCCESS) << i;
    lekit_test::logs_clear();
    EXPECT_EQ(le_coc_send_data(cid, d, sizeof(d)), GAP_CAUSE_NO_RESOURCE);
    EXPECT_EQ(lekit_test::logs()[0].fmt, "le_coc_send_data: invalid credit");
    run();
    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].type, GAP_COC_MSG_LE_SEND_DATA);
        EXPECT_EQ(events[i].credit, i + 1);
    }
    EXPECT_EQ(le_coc_send_data(cid, d, sizeof(d)), GAP_CAUSE_SUCCESS);
}

TEST_F(GapCoc, IncomingChannelReceivingAndCreditReturn)
{
    Peer peer;
    peer.connect();
    ASSERT_EQ(le_coc_reg_psm(PSM, 1), GAP_CAUSE_SUCCESS);
    run();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, GAP_COC_MSG_LE_REG_PSM);
    EXPECT_EQ(events[0].psm, PSM);
    EXPECT_EQ(events[0].cause, 0);
    events.clear();

    peer.signal(0x14, 3, {PSM, 0x0045, 200, 23, 10});
    run();
    /* Indication, entry CONNECTING, confirmation accepted, completion. */
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].state, GAP_CHANN_STATE_CONNECTING);
    EXPECT_EQ(events[1].state, GAP_CHANN_STATE_CONNECTED);
    const uint16_t cid = events[0].cid;
    auto pdus = peer.received();
    ASSERT_EQ(pdus.size(), 1u);
    const std::vector<uint8_t> &rsp = pdus[0].second;
    EXPECT_EQ(rsp[0], 0x15);
    EXPECT_EQ(rsp[1], 3);
    EXPECT_EQ(le16(&rsp[4]), cid);
    EXPECT_EQ(le16(&rsp[6]), 300);
    EXPECT_EQ(le16(&rsp[10]), 4);   /* credits given */
    EXPECT_EQ(le16(&rsp[12]), 0);   /* success */
    const uint16_t mps = le16(&rsp[8]);
    events.clear();

    /* A 90-octet SDU in frames of the local MPS uses all four credits. */
    std::vector<uint8_t> sdu(90);
    for (size_t i = 0; i < sdu.size(); ++i)
        sdu[i] = uint8_t(0xC0 ^ i);
    std::vector<uint8_t> stream;
    put16(stream, 90);
    stream.insert(stream.end(), sdu.begin(), sdu.end());
    const size_t frame = 23;
    ASSERT_LE(frame, mps);
    for (size_t off = 0; off < stream.size(); off += frame)
        peer.send(cid, std::vector<uint8_t>(stream.begin() + off, stream.begin() + std::min(stream.size(), off + frame)));
    run();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, GAP_COC_MSG_LE_RECEIVE_DATA);
    EXPECT_EQ(events[0].cid, cid);
    EXPECT_EQ(events[0].data, sdu);
    /* Credits went back to the peer (threshold 2): never below zero on either count. */
    int credit_sum = 0;
    for (const auto &pdu : peer.received()) {
        if (pdu.first == 0x0005 && pdu.second[0] == 0x16) {
            EXPECT_EQ(le16(&pdu.second[4]), cid); /* the sender's own channel */
            credit_sum += le16(&pdu.second[6]);
        }
    }
    EXPECT_EQ(credit_sum, 4);
    const host_bt::conn::ChannelView ch = host_bt::conn::channel(peer.link_id, cid);
    EXPECT_EQ(ch.local_credits, 4);
    EXPECT_GE(ch.min_local_credits, 0);
    EXPECT_EQ(host_bt::conn::protocol_errors(), 0u);
}

/* A peer that breaks the protocol (an SDU above the local MTU, a frame above the
 * local MPS) loses the channel: the stack asks to disconnect it. */
TEST_F(GapCoc, PeerBreakingTheProtocolLosesTheChannel)
{
    for (bool oversize_sdu : {true, false}) {
        Peer peer;
        peer.conn = oversize_sdu ? 7 : 8;
        peer.connect();
        peer.seen = host_bt::conn::ll_sent().size();
        le_coc_reg_psm(PSM, 1);
        run();
        events.clear();
        peer.signal(0x14, 3, {PSM, 0x0045, 200, 100, 10});
        run();
        ASSERT_EQ(events.size(), 2u);
        const uint16_t cid = events.back().cid;
        peer.received();
        const uint64_t errors = host_bt::conn::protocol_errors();
        std::vector<uint8_t> frame;
        if (oversize_sdu) {
            put16(frame, 301); /* local MTU 300 */
            frame.resize(20, 1);
        } else {
            put16(frame, 290);
            frame.resize(248, 1); /* local MPS 247 */
        }
        peer.send(cid, frame);
        run();
        EXPECT_EQ(host_bt::conn::protocol_errors(), errors + 1);
        const auto pdus = peer.received();
        ASSERT_EQ(pdus.size(), 1u);
        EXPECT_EQ(pdus[0].second[0], 0x06); /* Disconnection Request */
        events.clear();
        peer.signal(0x07, pdus[0].second[1], {0x0045, cid});
        run();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].state, GAP_CHANN_STATE_DISCONNECTED);
        EXPECT_TRUE(events[0].data.empty()); /* nothing was delivered */
    }
}

TEST_F(GapCoc, FullTableRefusesCreateAndAnswersIncomingWithNoResources)
{
    Peer peer;
    peer.connect();
    ASSERT_EQ(le_coc_reg_psm(PSM, 1), GAP_CAUSE_SUCCESS);
    run();
    ASSERT_EQ(le_coc_create(peer.conn_id, PSM), GAP_CAUSE_SUCCESS);
    /* A second create before the first is answered reuses the pending entry. */
    lekit_test::logs_clear();
    ASSERT_EQ(le_coc_create(peer.conn_id, PSM), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(lekit_test::logs()[0].fmt, "le_coc_chann_allocate: already exist");
    EXPECT_FALSE(gap_chann_table[1].is_used);
    peer.signal(0x14, 8, {PSM, 0x0046, 100, 50, 3});
    run();
    EXPECT_TRUE(gap_chann_table[1].is_used);
    /* Both entries used now. */
    EXPECT_EQ(le_coc_create(peer.conn_id, PSM), GAP_CAUSE_CONN_LIMIT);
    peer.received();
    host_bt::clear_requests();
    peer.signal(0x14, 9, {PSM, 0x0047, 100, 50, 3});
    run();
    /* The module answered 0x0204 and the stack told the peer: no resources. */
    bool confirmed = false;
    for (const host_bt::Request &r : host_bt::requests())
        if (r.rsp_type == 0 && r.params.size() == 12)
            confirmed = le16(&r.params[10]) == BTIF_L2C_LE_CONN_NO_RESOURCES;
    EXPECT_TRUE(confirmed);
    bool refused = false;
    for (const auto &pdu : peer.received())
        if (pdu.first == 0x0005 && pdu.second[0] == 0x15 && pdu.second[1] == 9)
            refused = le16(&pdu.second[12]) == 0x0004;
    EXPECT_TRUE(refused);
}

TEST_F(GapCoc, CreateChecks)
{
    EXPECT_EQ(le_coc_create(0, PSM), GAP_CAUSE_NON_CONN);
    EXPECT_EQ(le_coc_create(GAP_MAX_LINKS, PSM), GAP_CAUSE_NON_CONN);
    EXPECT_EQ(le_coc_create(0xFF, PSM), GAP_CAUSE_NON_CONN);
    Peer peer;
    peer.connect();
    host_bt::refuse_next(BTIF_MSG_LE_CREDIT_BASED_CONN_RSP);
    EXPECT_EQ(le_coc_create(peer.conn_id, PSM), GAP_CAUSE_SEND_REQ_FAILED);
    EXPECT_FALSE(gap_chann_table[0].is_used);
    EXPECT_TRUE(events.empty());
    /* A failed request is reported as a disconnected channel with the stack's cause. */
    host_bt::fail_next(BTIF_MSG_LE_CREDIT_BASED_CONN_RSP, 0x0104);
    ASSERT_EQ(le_coc_create(peer.conn_id, PSM), GAP_CAUSE_SUCCESS);
    run();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].state, GAP_CHANN_STATE_DISCONNECTED);
    EXPECT_EQ(events[1].cause, 0x0104);
    EXPECT_FALSE(gap_chann_table[0].is_used);
}

TEST_F(GapCoc, DisconnectBothWays)
{
    Peer peer;
    peer.connect();
    const uint16_t cid = open_channel(peer, 100, 100, 5);
    peer.received();
    events.clear();
    EXPECT_EQ(le_coc_disc(0x0099), GAP_CAUSE_INVALID_PARAM);
    host_bt::refuse_next(BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP);
    EXPECT_EQ(le_coc_disc(cid), GAP_CAUSE_SEND_REQ_FAILED);
    EXPECT_EQ(gap_chann_table[0].conn_state, GAP_CHANN_STATE_CONNECTED);
    ASSERT_EQ(le_coc_disc(cid), GAP_CAUSE_SUCCESS);
    EXPECT_EQ(gap_chann_table[0].conn_state, GAP_CHANN_STATE_DISCONNECTING);
    EXPECT_EQ(le_coc_disc(cid), GAP_CAUSE_INVALID_STATE);
    uint8_t d[4] = {};
    EXPECT_EQ(le_coc_send_data(cid, d, 4), GAP_CAUSE_INVALID_STATE);
    const auto pdus = peer.received();
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].second[0], 0x06);
    EXPECT_EQ(le16(&pdus[0].second[4]), 0x0050); /* destination: the peer's */
    EXPECT_EQ(le16(&pdus[0].second[6]), cid);
    peer.signal(0x07, pdus[0].second[1], {0x0050, cid});
    run();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, GAP_CHANN_STATE_DISCONNECTED);
    EXPECT_EQ(events[0].cause, 0);
    EXPECT_FALSE(gap_chann_table[0].is_used);

    /* The peer ends the next one: indication, confirmation, report with the cause. */
    const uint16_t cid2 = open_channel(peer, 100, 100, 5);
    events.clear();
    host_bt::clear_requests();
    peer.signal(0x06, 4, {cid2, 0x0050});
    run();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, GAP_CHANN_STATE_DISCONNECTED);
    EXPECT_EQ(events[0].cause, 0x13);
    ASSERT_EQ(host_bt::requests().size(), 1u); /* the confirmation */
    EXPECT_EQ(host_bt::requests()[0].params,
              (std::vector<uint8_t>{uint8_t(peer.link_id), uint8_t(peer.link_id >> 8), uint8_t(cid2), 0}));
}

TEST_F(GapCoc, LinkLossTakesItsChannelsDown)
{
    Peer peer;
    peer.connect();
    const uint16_t cid = open_channel(peer, 100, 100, 5);
    events.clear();
    LlIn in;
    in.kind = LlInKind::Disconnected;
    in.conn = peer.conn;
    in.reason = 0x08; /* supervision timeout */
    host_bt::conn::ll_event(in);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].cid, cid);
    EXPECT_EQ(events[0].state, GAP_CHANN_STATE_DISCONNECTED);
    EXPECT_EQ(events[0].cause, 0x08);
    EXPECT_FALSE(gap_link_table[peer.conn_id].is_used);
}

TEST_F(GapCoc, PsmSecurityRegistration)
{
    ASSERT_EQ(le_coc_set_psm_security(PSM, true, LE_COC_SECURITY_UNAUTHEN_ENCRYT, 16), GAP_CAUSE_SUCCESS);
    ASSERT_EQ(le_coc_set_psm_security(PSM, true, static_cast<T_LE_COC_SECURITY_MODE>(6), 16), GAP_CAUSE_SUCCESS);
    host_bt::refuse_next(BTIF_MSG_LE_CREDIT_BASED_SECURITY_REG_RSP);
    EXPECT_EQ(le_coc_set_psm_security(PSM, false, LE_COC_SECURITY_NONE, 0), GAP_CAUSE_SEND_REQ_FAILED);
    host_bt::refuse_next(BTIF_MSG_LE_CREDIT_BASED_PSM_REG_RSP);
    EXPECT_EQ(le_coc_reg_psm(PSM, 1), GAP_CAUSE_SEND_REQ_FAILED);
    run();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, GAP_COC_MSG_LE_SET_PSM_SECURITY);
    EXPECT_EQ(events[0].cause, 0);
    EXPECT_NE(events[1].cause, 0);
    /* A secured PSM refuses the unencrypted link's request. */
    Peer peer;
    peer.connect();
    le_coc_reg_psm(PSM, 1);
    run();
    events.clear();
    peer.signal(0x14, 3, {PSM, 0x0045, 200, 23, 10});
    run();
    EXPECT_TRUE(events.empty());
    const auto pdus = peer.received();
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(le16(&pdus[0].second[12]), 0x0005);
}

/* Stack messages naming a channel or a link that does not exist change nothing and
 * are not confirmed. */
TEST_F(GapCoc, MessagesNamingUnknownChannelsOrLinks)
{
    Peer peer;
    peer.connect();
    const uint16_t cid = open_channel(peer, 100, 100, 5);
    events.clear();
    host_bt::clear_requests();
    const uint16_t bad_links[] = {0x0000, 0x0EEE, peer.link_id};
    const uint16_t bad_cids[] = {0x0000, 0xFFFF, uint16_t(cid + 1)};
    for (uint16_t link : bad_links) {
        for (uint16_t c : bad_cids) {
            if (link == peer.link_id && c == cid)
                continue;
            lekit_test::logs_clear();
            T_BTIF_LE_CREDIT_BASED_CHANN_RSP r{link, c, 0};
            for (uint16_t cmd : {BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP, BTIF_MSG_LE_CREDIT_BASED_DISCONN_IND,
                                 BTIF_MSG_LE_CREDIT_BASED_DATA_RSP})
                host_bt::deliver(cmd, &r, sizeof(r));
            T_BTIF_LE_CREDIT_BASED_CONN_CMPL_INFO cmpl{0, link, c, 100, 5, 4};
            host_bt::deliver(BTIF_MSG_LE_CREDIT_BASED_CONN_CMPL_INFO, &cmpl, sizeof(cmpl));
            uint8_t raw[sizeof(T_BTIF_LE_CREDIT_BASED_DATA_IND) + 8] = {};
            T_BTIF_LE_CREDIT_BASED_DATA_IND *ind = reinterpret_cast<T_BTIF_LE_CREDIT_BASED_DATA_IND *>(raw);
            ind->link_id = link;
            ind->channel = c;
            ind->value_len = 4;
            host_bt::deliver(BTIF_MSG_LE_CREDIT_BASED_DATA_IND, raw, sizeof(raw));
            bool logged = false;
            for (const auto &l : lekit_test::logs())
                logged = logged || l.fmt == "le_coc_chann_find_by_link_id: not found cid 0x%02x";
            EXPECT_TRUE(logged) << link << " " << c;
        }
    }
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(host_bt::requests().empty()); /* nothing confirmed */
    EXPECT_EQ(gap_chann_table[0].conn_state, GAP_CHANN_STATE_CONNECTED);
    EXPECT_EQ(gap_chann_table[0].cur_credit, 4);
    /* An incoming request on a link the stack does not know is refused. */
    T_BTIF_LE_CREDIT_BASED_CONN_IND ind{0x0EEE, 0x0041, PSM};
    host_bt::deliver(BTIF_MSG_LE_CREDIT_BASED_CONN_IND, &ind, sizeof(ind));
    ASSERT_EQ(host_bt::requests().size(), 1u);
    EXPECT_EQ(le16(&host_bt::requests()[0].params[10]), BTIF_L2C_LE_CONN_NO_RESOURCES);
    EXPECT_TRUE(events.empty());
    /* Channel parameters of unknown or unconnected channels. */
    uint16_t v;
    EXPECT_EQ(le_coc_get_chann_param(COC_CHANN_PARAM_MTU, &v, 0x0077), GAP_CAUSE_INVALID_PARAM);
    EXPECT_EQ(le_coc_get_chann_param(static_cast<T_LE_COC_CHANN_PARAM_TYPE>(0x413), &v, cid),
              GAP_CAUSE_INVALID_PARAM);
}

}  // namespace
