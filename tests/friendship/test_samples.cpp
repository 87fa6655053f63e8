/*
 * The friendship messages of the Mesh Profile's sample data (chapter 8.3, messages #1
 * to #15, and the friendship credentials of 8.2.3), sent and received octet for octet:
 * low power node 1201 befriends 2345, which stores the two segments of message #6 for
 * it, acknowledges them on its behalf and delivers them.
 */
#include "fixture.h"

namespace {

using fakes::Bytes;
using fakes::hex;
using fakes::to_hex;

constexpr uint16_t kLpn = 0x1201;
constexpr uint16_t kFriend = 0x2345;
constexpr uint16_t kOtherFriend = 0x2fe3;

/* The sample request's parameters: criteria 0x4b, ReceiveDelay 80 ms, PollTimeout
 * 0x057e40 (10 hours). */
lpn_req_params_t sample_request()
{
    lpn_req_params_t p{};
    p.poll_timeout = 0x057e40;
    p.poll_interval = 100; /* 10 s */
    p.criteria.min_queue_size_log = 3;
    p.criteria.rx_window_factor = 1;
    p.criteria.rssi_factor = 2;
    return p;
}

void expect_credentials(uint16_t index)
{
    ASSERT_LT(index, mesh_node.net_key_num);
    const net_key_list_t &entry = mesh_node.net_key_list[index];
    EXPECT_EQ(entry.key_state, MESH_KEY_STATE_NORMAL1);
    EXPECT_TRUE(net_key_is_frnd_key(index));
    EXPECT_EQ(entry.net_key_index_g, 0x8000u | 0u);
    ASSERT_NE(entry.pnet_key[0], nullptr);
    const samples::Credentials &c = samples::friendship_credentials();
    EXPECT_EQ(entry.pnet_key[0]->nid, c.nid);
    EXPECT_EQ(to_hex(Bytes(entry.pnet_key[0]->encrypt_key, entry.pnet_key[0]->encrypt_key + 16)),
              to_hex(c.encryption_key));
    EXPECT_EQ(to_hex(Bytes(entry.pnet_key[0]->privacy_key, entry.pnet_key[0]->privacy_key + 16)),
              to_hex(c.privacy_key));
}

class SamplesTest : public FriendshipTest {
protected:
    /* The friend of the samples: 2345 with ReceiveWindow 50 and FriendCounter 0x072f,
     * the LPN's request (message #1) received at -70 dBm. Returns the friendship key. */
    uint16_t friend_with_request()
    {
        make_friend(kFriend, 2, 8);
        mesh_node.frnd_rx_window = 0x32;
        fn_ctx.fn_counter = 0x072f;
        const samples::Message &m1 = samples::get("Message #1");
        receive(m1.pdus[0].pdu, m1.src, m1.dst, m1.pdus[0].seq, true, m1.ttl, 0, -70);
        return fn_ctx.frnd_info[0].frnd_key_index;
    }
};

TEST_F(SamplesTest, LowPowerNodeRequestOffersPollAndUpdate)
{
    make_lpn(kLpn);
    mesh_node.frnd_rx_delay = 0x50;
    lpn_req_params_t params = sample_request();
    ASSERT_EQ(lpn_req(0, 0, &params), LPN_REQ_REASON_SUCCESS);

    /* Message #1. */
    const samples::Message &m1 = samples::get("Message #1");
    ASSERT_EQ(fakes::state.sent.size(), 1u);
    const fakes::Sent &req = fakes::state.sent[0];
    EXPECT_EQ(to_hex(req.pdu), to_hex(m1.pdus[0].pdu));
    EXPECT_EQ(req.seq, m1.pdus[0].seq);
    EXPECT_EQ(req.src, m1.src);
    EXPECT_EQ(req.dst, m1.dst);
    EXPECT_EQ(req.ttl, m1.ttl);
    EXPECT_TRUE(req.ctl);
    EXPECT_EQ(req.iv_index, m1.iv_index);
    EXPECT_EQ(req.net_key_index, 0u);
    EXPECT_EQ(req.type, GAP_SCHED_TYPE_LPN_ADV);
    EXPECT_EQ(req.idle_time, 90u);
    EXPECT_EQ(req.scan_time, 1010u);
    EXPECT_TRUE(req.task_cb);

    /* Messages #2 and #3: two offers in the request's window; the first is chosen. */
    advance_ms(95);
    ASSERT_TRUE(fakes::listening());
    const samples::Message &m2 = samples::get("Message #2");
    receive(m2.pdus[0].pdu, m2.src, m2.dst, m2.pdus[0].seq, true, m2.ttl, 0, -60);
    advance_ms(50);
    const samples::Message &m3 = samples::get("Message #3");
    receive(m3.pdus[0].pdu, m3.src, m3.dst, m3.pdus[0].seq, true, m3.ttl, 0, -50);
    EXPECT_EQ(log_count("lpn_handle_frnd_offer: rx frnd offer from 0x2345, rx window = 50, queue "
                        "size = 3, sub list = 8, rssi = -70:-60"),
              1u);
    EXPECT_EQ(log_count("rx frnd offer from 0x2fe3"), 1u);

    /* 400 ms after the first offer: the friendship credentials and the first poll. */
    advance_ms(349);
    EXPECT_EQ(fakes::state.sent.size(), 1u);
    advance_ms(1);
    ASSERT_EQ(fakes::state.sent.size(), 2u);
    EXPECT_EQ(log_count("lpn_handle_timeout: Friendship establishing with fr addr = 0x2345"), 1u);
    const lpn_frnd_info_t *info = lpn_frnd_info_get(0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->lpn_state, LPN_FSM_POLL);
    EXPECT_EQ(info->offer_src, kFriend);
    expect_credentials(info->frnd_key_index);
    /* The request's window was ended early. */
    ASSERT_EQ(fakes::state.windows.size(), 1u);
    EXPECT_TRUE(fakes::state.windows[0].quit);
    EXPECT_EQ(fakes::state.windows[0].close_ms, 495u);

    /* Message #4. */
    const samples::Message &m4 = samples::get("Message #4");
    const fakes::Sent &poll = fakes::state.sent[1];
    EXPECT_EQ(to_hex(poll.pdu), to_hex(m4.pdus[0].pdu));
    EXPECT_EQ(poll.seq, m4.pdus[0].seq);
    EXPECT_EQ(poll.src, kLpn);
    EXPECT_EQ(poll.dst, kFriend);
    EXPECT_EQ(poll.ttl, 0);
    EXPECT_EQ(poll.net_key_index, info->frnd_key_index);
    EXPECT_EQ(poll.type, GAP_SCHED_TYPE_LPN_ADV);
    EXPECT_EQ(poll.idle_time, 0x50u);  /* ReceiveDelay, no widening */
    EXPECT_EQ(poll.scan_time, 0x32u); /* the offer's ReceiveWindow */

    /* Message #5 within the receive window: established. */
    advance_ms(0x50 + 5);
    ASSERT_TRUE(fakes::listening());
    const samples::Message &m5 = samples::get("Message #5");
    receive(m5.pdus[0].pdu, m5.src, m5.dst, m5.pdus[0].seq, true, m5.ttl, info->frnd_key_index);
    EXPECT_EQ(info->lpn_state, LPN_FSM_ESTABLISHED);
    EXPECT_EQ(info->fn_addr, kFriend);
    EXPECT_EQ(lpn_notices, (std::vector<Notice>{{0, LPN_CB_TYPE_ESTABLISH_SUCCESS, kFriend}}));
    EXPECT_EQ(fakes::state.hb_triggers, std::vector<hb_trigger_type_t>{HB_TRIGGER_LPN});
    EXPECT_EQ(lpn_frnd_key_get(0), info->frnd_key_index);
    EXPECT_TRUE(lpn_frnd_exist());
    EXPECT_FALSE(fakes::listening());
    EXPECT_TRUE(fakes::state.windows.back().quit);
}

TEST_F(SamplesTest, FriendOffersAfterItsDelayDerivesTheCredentialsAndUpdates)
{
    friend_with_request();
    const samples::Message &m1 = samples::get("Message #1");
    EXPECT_EQ(fn_notices, (std::vector<Notice>{{0, FN_CB_TYPE_ESTABLISHING, kLpn}}));
    /* Offer delay (1.5 x 50 + 2 x 70) = 215 ms. */
    EXPECT_EQ(log_count("calculate frnd offer delay = 215"), 1u);
    advance_ms(214);
    EXPECT_TRUE(fakes::state.sent.empty());
    advance_ms(1);
    ASSERT_EQ(fakes::state.sent.size(), 1u);

    /* Message #2's layout; this friend offers 8 queue entries and 10 subscription list
     * entries where the sample's offers 3 and 8. */
    const samples::Message &m2 = samples::get("Message #2");
    Bytes expected = m2.pdus[0].pdu;
    expected[2] = 8;
    expected[3] = MESH_FRIENDSHIP_SUB_LIST_SIZE;
    const fakes::Sent &offer = fakes::state.sent[0];
    EXPECT_EQ(to_hex(offer.pdu), to_hex(expected));
    EXPECT_EQ(offer.seq, m2.pdus[0].seq);
    EXPECT_EQ(offer.src, kFriend);
    EXPECT_EQ(offer.dst, m1.src);
    EXPECT_EQ(offer.ttl, 0);
    EXPECT_EQ(offer.net_key_index, 0u);
    EXPECT_EQ(offer.type, GAP_SCHED_TYPE_ADV);
    EXPECT_EQ(offer.idle_time, 0u);
    EXPECT_EQ(fn_ctx.fn_counter, 0x0730);

    uint16_t frnd_key = fn_ctx.frnd_info[0].frnd_key_index;
    expect_credentials(frnd_key);

    /* Message #4, then message #5 in answer. */
    advance_ms(300);
    mesh_seq_set(0x014834);
    const samples::Message &m4 = samples::get("Message #4");
    receive(m4.pdus[0].pdu, m4.src, m4.dst, m4.pdus[0].seq, true, m4.ttl, frnd_key);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_ESTABLISHED);
    ASSERT_EQ(fakes::state.sent.size(), 2u);
    const samples::Message &m5 = samples::get("Message #5");
    const fakes::Sent &upd = fakes::state.sent[1];
    EXPECT_EQ(to_hex(upd.pdu), to_hex(m5.pdus[0].pdu));
    EXPECT_EQ(upd.seq, m5.pdus[0].seq);
    EXPECT_EQ(upd.src, kFriend);
    EXPECT_EQ(upd.dst, kLpn);
    EXPECT_EQ(upd.ttl, 0);
    EXPECT_EQ(upd.net_key_index, frnd_key);
    EXPECT_EQ(upd.type, GAP_SCHED_TYPE_FN_ADV);
    EXPECT_EQ(upd.idle_time, 0x50u - MESH_FN_TX_AHEAD);
    EXPECT_EQ(fn_notices.back(), (Notice{0, FN_CB_TYPE_ESTABLISH_SUCCESS, kLpn}));
    EXPECT_EQ(log_count("fn_handle_frnd_poll: idx = 0 friendship established, lpn addr = 0x1201, "
                        "poll timeout = 36000000ms"),
              1u);
}

TEST_F(SamplesTest, FriendAcknowledgesOnBehalfStoresAndDeliversTheSegments)
{
    uint16_t frnd_key = friend_with_request();
    advance_ms(300);
    receive_ctl(TRANS_FRND_POLL, hex("00"), kLpn, kFriend, 2, 0, frnd_key);
    ASSERT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_ESTABLISHED);
    fakes::state.sent.clear();

    /* Message #6 from 0003 to the LPN: stored, and acknowledged by the friend (#9). */
    mesh_node.ttl = 0x0b;
    mesh_seq_set(0x014836);
    const samples::Message &m6 = samples::get("Message #6");
    for (const samples::Pdu &p : m6.pdus)
        receive(p.pdu, m6.src, m6.dst, p.seq, false, m6.ttl, 0);
    const samples::Message &m9 = samples::get("Message #9");
    ASSERT_EQ(fakes::state.sent.size(), 1u);
    const fakes::Sent &ack = fakes::state.sent[0];
    EXPECT_EQ(to_hex(ack.pdu), to_hex(m9.pdus[0].pdu));
    EXPECT_EQ(ack.seq, m9.pdus[0].seq);
    EXPECT_EQ(ack.src, m9.src);
    EXPECT_EQ(ack.dst, m9.dst);
    EXPECT_EQ(ack.ttl, m9.ttl);
    EXPECT_TRUE(fakes::state.delivered.empty()) << "not for this node";
    EXPECT_EQ(log_count("fn_cache: cache a seg(seg num = 2, len = 24) pkt for lpn addr[0x1201] "
                        "from node[0x0003]!"),
              1u);

    /* The LPN polls for them: segment 0 (#11's PDU; sent with the message's first
     * sequence number), segment 1 (#15), then an empty queue. */
    const samples::Message &m11 = samples::get("Message #11");
    const samples::Message &m15 = samples::get("Message #15");
    receive_ctl(TRANS_FRND_POLL, hex("01"), kLpn, kFriend, 3, 0, frnd_key);
    receive_ctl(TRANS_FRND_POLL, hex("00"), kLpn, kFriend, 4, 0, frnd_key);
    receive_ctl(TRANS_FRND_POLL, hex("01"), kLpn, kFriend, 5, 0, frnd_key);
    ASSERT_EQ(fakes::state.sent.size(), 4u);
    const fakes::Sent &s0 = fakes::state.sent[1];
    EXPECT_EQ(to_hex(s0.pdu), to_hex(m11.pdus[0].pdu));
    EXPECT_EQ(s0.seq, m6.pdus[0].seq);
    EXPECT_EQ(s0.src, m11.src);
    EXPECT_EQ(s0.dst, m11.dst);
    EXPECT_EQ(s0.ttl, m11.ttl);
    EXPECT_FALSE(s0.ctl);
    EXPECT_EQ(s0.net_key_index, frnd_key);
    EXPECT_EQ(s0.type, GAP_SCHED_TYPE_FN_ADV);
    const fakes::Sent &s1 = fakes::state.sent[2];
    EXPECT_EQ(to_hex(s1.pdu), to_hex(m15.pdus[0].pdu));
    EXPECT_EQ(s1.seq, m15.pdus[0].seq);
    EXPECT_EQ(s1.ttl, m15.ttl);
    EXPECT_EQ(s1.net_key_index, frnd_key);
    EXPECT_EQ(to_hex(fakes::state.sent[3].pdu), "02001234567800");
}

TEST_F(SamplesTest, LowPowerNodeReassemblesTheSegmentsItsFriendDelivers)
{
    make_lpn(kLpn);
    lpn_req_params_t params = sample_request();
    ASSERT_EQ(lpn_req(0, 0, &params), LPN_REQ_REASON_SUCCESS);
    const samples::Message &m2 = samples::get("Message #2");
    advance_ms(100);
    receive(m2.pdus[0].pdu, m2.src, m2.dst, m2.pdus[0].seq, true, 0, 0, -60);
    advance_ms(400);
    uint16_t frnd_key = lpn_frnd_info_get(0)->frnd_key_index;
    advance_ms(15);
    receive_ctl(TRANS_FRND_UPDATE, hex("001234567800"), kFriend, kLpn, 0x014834, 0, frnd_key);
    ASSERT_EQ(lpn_frnd_info_get(0)->lpn_state, LPN_FSM_ESTABLISHED);
    advance_ms(10000); /* the regular poll, FSN 1 */
    fakes::state.sent.clear();

    const samples::Message &m11 = samples::get("Message #11");
    const samples::Message &m15 = samples::get("Message #15");
    advance_ms(15);
    receive(m11.pdus[0].pdu, m11.src, m11.dst, m11.pdus[0].seq, false, m11.ttl, frnd_key);
    advance_ms(15);
    receive(m15.pdus[0].pdu, m15.src, m15.dst, m15.pdus[0].seq, false, m15.ttl, frnd_key);

    /* Config AppKey Add, decrypted with the device key of 1201. */
    ASSERT_EQ(fakes::state.delivered.size(), 1u);
    EXPECT_EQ(to_hex(fakes::state.delivered[0].payload),
              "0056341263964771734fbd76e3b40519d1d94a48");
    EXPECT_EQ(fakes::state.delivered[0].src, 0x0003);
    /* No acknowledgment on friendship credentials; one poll after each segment, with the
     * FSN toggled each time. */
    ASSERT_EQ(fakes::state.sent.size(), 2u);
    EXPECT_EQ(to_hex(fakes::state.sent[0].pdu), "0100");
    EXPECT_EQ(to_hex(fakes::state.sent[1].pdu), "0101");
    EXPECT_EQ(log_count("lpn don't ack on frnd key"), 1u) << "the complete message's";
}

}  // namespace
