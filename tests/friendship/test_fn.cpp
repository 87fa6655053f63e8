/*
 * Friend role on the virtual clock: Friend Request and the delayed offer, the first poll,
 * the friend queue with its order, bound and replacement rules, subscription lists,
 * Friend Clear in both directions, poll timeout, IV Update and Key Refresh delivered
 * through Friend Updates, and friendship control messages that must change nothing.
 * The LPNs are scripted: their PDUs go through the real lower transport.
 */
#include <algorithm>

#include "fixture.h"
#include "mesh_security.h"
#include "mesh_node_model.h"

namespace {

using fakes::Bytes;
using fakes::hex;
using fakes::to_hex;

constexpr uint16_t kFriend = 0x2345;
constexpr uint16_t kLpn = 0x1201;
constexpr uint16_t kLpn2 = 0x1301;
constexpr uint16_t kPeer = 0x0003;

struct RequestParams {
    uint8_t criteria = 0x02; /* 4 entries, factors 1 */
    uint8_t rx_delay = 80;
    uint32_t poll_to = 100; /* 10 s */
    uint16_t pr_addr = 0;
    uint8_t element_num = 1;
    uint16_t lpn_counter = 0;

    Bytes bytes() const
    {
        return Bytes{criteria,
                     rx_delay,
                     uint8_t(poll_to >> 16),
                     uint8_t(poll_to >> 8),
                     uint8_t(poll_to),
                     uint8_t(pr_addr >> 8),
                     uint8_t(pr_addr),
                     element_num,
                     uint8_t(lpn_counter >> 8),
                     uint8_t(lpn_counter)};
    }
};

/* Observable state of a friend's LPN slot. */
struct SlotView {
    int state;
    uint16_t lpn_addr;
    bool fsn;
    uint8_t free_count;
    uint8_t sub_count;
    uint16_t frnd_key_index;
    bool operator==(const SlotView &o) const
    {
        return state == o.state && lpn_addr == o.lpn_addr && fsn == o.fsn &&
               free_count == o.free_count && sub_count == o.sub_count &&
               frnd_key_index == o.frnd_key_index;
    }
};

SlotView view(uint8_t i)
{
    const fn_frnd_info_t &s = fn_ctx.frnd_info[i];
    return SlotView{int(s.frnd_state), s.lpn_addr, s.fsn, s.frnd_queue.free_count, s.sub_count,
                    s.frnd_key_index};
}

/* Entries of a slot's queue, oldest first. */
std::vector<const fn_cache_pkt_t *> queue_of(uint8_t i)
{
    std::vector<const fn_cache_pkt_t *> out;
    for (const fn_cache_pkt_t *p = fn_ctx.frnd_info[i].frnd_queue.head; p != nullptr; p = p->pnext)
        out.push_back(p);
    return out;
}

class FnTest : public FriendshipTest {
protected:
    /* Answers to polls stay with the scheduler while the clock stands still. */
    FnTest() { task_num = 64; }

    void request(uint16_t lpn, const RequestParams &p, int8_t rssi = -50, uint16_t key = 0)
    {
        receive_ctl(TRANS_FRND_REQ, p.bytes(), lpn, MESH_GROUP_ADDR_ALL_FRND, peer_seq++, 0, key,
                    rssi);
    }

    /* Request, offer, first poll: the friendship key entry of the new friendship. */
    uint16_t establish(uint16_t lpn = kLpn, const RequestParams &p = RequestParams())
    {
        request(lpn, p);
        uint8_t slot = 0;
        while (slot < fn_ctx.lpn_num && fn_ctx.frnd_info[slot].lpn_addr != lpn)
            ++slot;
        EXPECT_LT(slot, fn_ctx.lpn_num);
        if (slot >= fn_ctx.lpn_num)
            return 0;
        /* Until the offer is out (the LPN polls in the second after it). */
        for (int t = 0;
             t <= MESH_FN_OFFER_DELAY_MAX && fn_ctx.frnd_info[slot].frnd_state != FN_FSM_OFFER;
             t += 10)
            advance_ms(10);
        EXPECT_EQ(fn_ctx.frnd_info[slot].frnd_state, FN_FSM_OFFER);
        uint16_t key = fn_ctx.frnd_info[slot].frnd_key_index;
        poll(lpn, 0, key);
        EXPECT_EQ(fn_ctx.frnd_info[slot].frnd_state, FN_FSM_ESTABLISHED);
        return key;
    }

    void poll(uint16_t lpn, uint8_t fsn, uint16_t key)
    {
        receive_ctl(TRANS_FRND_POLL, Bytes{fsn}, lpn, kFriend, peer_seq++, 0, key);
    }

    /* An unsegmented access PDU from a peer (its content is not decrypted here). */
    void access(uint16_t dst, uint8_t ttl = 5, uint16_t src = kPeer, uint8_t tag = 0,
                uint16_t key = 0)
    {
        Bytes pdu = hex("66a1a2a3a4a5a6a7a8a9");
        pdu[1] = tag;
        receive(pdu, src, dst, peer_seq++, false, ttl, key);
    }

    /* The PDU octet that tags an access message sent by access(). */
    static int tag_of(const fakes::Sent &s) { return s.ctl || s.pdu.size() < 2 ? -1 : s.pdu[1]; }

    uint32_t peer_seq = 0x000100;
};

/* ---- Friend Request and Offer ---- */

TEST_F(FnTest, TwoRequestsGetOffersAfterTheirOwnDelaysWithTheirOwnCredentials)
{
    make_friend(kFriend, 2, 4);
    RequestParams p;
    p.criteria = 0x7a; /* 4 entries, ReceiveWindowFactor 2.5, RSSIFactor 2.5 */
    request(kLpn, p, -100);  /* (5 x 20 + 5 x 100) / 2 = 300 ms */
    request(kLpn2, p, -40); /* (100 + 200) / 2 = 150 ms */
    EXPECT_EQ(fn_notices, (std::vector<Notice>{{0, FN_CB_TYPE_ESTABLISHING, kLpn},
                                               {1, FN_CB_TYPE_ESTABLISHING, kLpn2}}));
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_REQ);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_counter, 0);
    EXPECT_EQ(fn_ctx.frnd_info[1].frnd_counter, 1);
    EXPECT_NE(fn_ctx.frnd_info[0].frnd_key_index, fn_ctx.frnd_info[1].frnd_key_index);
    EXPECT_TRUE(net_key_is_frnd_key(fn_ctx.frnd_info[0].frnd_key_index));
    EXPECT_TRUE(net_key_is_frnd_key(fn_ctx.frnd_info[1].frnd_key_index));

    advance_ms(149);
    EXPECT_TRUE(fakes::state.sent.empty());
    advance_ms(1);
    ASSERT_EQ(fakes::state.sent.size(), 1u);
    EXPECT_EQ(fakes::state.sent[0].dst, kLpn2);
    EXPECT_EQ(to_hex(fakes::state.sent[0].pdu), "04" "14" "04" "0a" "d8" "0001");
    advance_ms(150);
    ASSERT_EQ(fakes::state.sent.size(), 2u);
    EXPECT_EQ(fakes::state.sent[1].dst, kLpn);
    EXPECT_EQ(to_hex(fakes::state.sent[1].pdu), "04" "14" "04" "0a" "9c" "0000");
    for (const fakes::Sent &s : fakes::state.sent) {
        EXPECT_EQ(s.src, kFriend);
        EXPECT_EQ(s.ttl, 0);
        EXPECT_EQ(s.net_key_index, 0u);
        EXPECT_EQ(s.type, GAP_SCHED_TYPE_ADV);
    }
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_OFFER);
    EXPECT_EQ(fn_ctx.frnd_info[1].frnd_state, FN_FSM_OFFER);
}

TEST_F(FnTest, MinimumQueueSizeAgainstTheFriendsQueue)
{
    make_friend(kFriend, 2, 4);
    RequestParams p;
    p.criteria = 0x03; /* 8 entries */
    request(kLpn, p);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_IDLE);
    EXPECT_EQ(log_count("fn_handle_frnd_req: FrndReq MinQueueSize(8) is bigger than the fn "
                        "capability(4)"),
              1u);
    fn_deinit();
    fn_params_t params{8};
    ASSERT_TRUE(fn_init(2, &params, FriendshipTest::fn_cb));
    request(kLpn, p);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_REQ);
}

struct BadRequest {
    const char *name;
    Bytes params;
    uint8_t ttl;
    uint16_t dst;
    bool frnd_key;
    uint16_t src;
};

TEST_F(FnTest, RequestsThatMustBeIgnored)
{
    make_friend(kFriend, 2, 4);
    /* An established friendship provides friendship credentials to send on. */
    uint16_t frnd_key = establish(kLpn2);
    fakes::state.sent.clear();
    fn_notices.clear();
    RequestParams ok;
    const Bytes ok_bytes = ok.bytes();
    auto with = [&](void (*f)(RequestParams &)) {
        RequestParams p = ok;
        f(p);
        return p.bytes();
    };
    const BadRequest cases[] = {
        {"min queue size 0", with([](RequestParams &p) { p.criteria = 0x00; }), 0, 0xFFFD, false,
         kLpn},
        {"poll timeout 9", with([](RequestParams &p) { p.poll_to = 9; }), 0, 0xFFFD, false, kLpn},
        {"poll timeout 0", with([](RequestParams &p) { p.poll_to = 0; }), 0, 0xFFFD, false, kLpn},
        {"poll timeout 0x34bc00", with([](RequestParams &p) { p.poll_to = 0x34BC00; }), 0, 0xFFFD,
         false, kLpn},
        {"receive delay 9", with([](RequestParams &p) { p.rx_delay = 9; }), 0, 0xFFFD, false, kLpn},
        {"no element", with([](RequestParams &p) { p.element_num = 0; }), 0, 0xFFFD, false, kLpn},
        {"group previous", with([](RequestParams &p) { p.pr_addr = 0xC001; }), 0, 0xFFFD, false,
         kLpn},
        {"virtual previous", with([](RequestParams &p) { p.pr_addr = 0x9736; }), 0, 0xFFFD, false,
         kLpn},
        {"9 octets", Bytes(ok_bytes.begin(), ok_bytes.end() - 1), 0, 0xFFFD, false, kLpn},
        {"11 octets", [&] { Bytes b = ok.bytes(); b.push_back(0); return b; }(), 0, 0xFFFD, false,
         kLpn},
        {"empty", Bytes(), 0, 0xFFFD, false, kLpn},
        {"TTL 1", ok.bytes(), 1, 0xFFFD, false, kLpn},
        {"to the friend's address", ok.bytes(), 0, kFriend, false, kLpn},
        {"to all nodes", ok.bytes(), 0, 0xFFFF, false, kLpn},
        {"on friendship credentials", ok.bytes(), 0, 0xFFFD, true, kLpn},
        {"from a group address", ok.bytes(), 0, 0xFFFD, false, 0xC001},
        {"from the unassigned address", ok.bytes(), 0, 0xFFFD, false, 0x0000},
    };
    const SlotView before = view(0);
    const uint16_t keys_before = net_key_valid_num();
    for (const BadRequest &c : cases) {
        SCOPED_TRACE(c.name);
        receive_ctl(TRANS_FRND_REQ, c.params, c.src, c.dst, peer_seq++, c.ttl,
                    c.frnd_key ? frnd_key : 0);
        advance_ms(MESH_FN_OFFER_DELAY_MAX + MESH_FRIENDSHIP_TIMEOUT_PERIOD);
        EXPECT_TRUE(view(0) == before);
        EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_ESTABLISHED);
        EXPECT_EQ(fn_ctx.frnd_info[1].frnd_state, FN_FSM_IDLE);
        EXPECT_EQ(net_key_valid_num(), keys_before);
        EXPECT_TRUE(fakes::state.sent.empty());
        EXPECT_TRUE(fn_notices.empty());
        /* Keep the friendship alive. */
        receive_ctl(TRANS_FRND_POLL, hex("00"), kLpn2, kFriend, peer_seq++, 0, frnd_key);
        fakes::state.sent.clear();
    }
}

TEST_F(FnTest, PollTimeoutBoundsAreAcceptedAndNoFreeKeyIsRefused)
{
    cfg.net_key_num = 3; /* master, two friendship keys */
    make_friend(kFriend, 2, 4);
    RequestParams p;
    p.poll_to = 0x34BBFF;
    request(kLpn, p);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_REQ);
    p.poll_to = 0x00000A;
    request(kLpn2, p);
    EXPECT_EQ(fn_ctx.frnd_info[1].frnd_state, FN_FSM_REQ);
    /* Every slot taken. */
    request(0x1401, p);
    EXPECT_EQ(log_count("fn_handle_frnd_req: no lpn(2) or frnd key(3) space for new FrndReq"), 1u);
}

TEST_F(FnTest, NoPollWithinASecondOfTheOfferEndsTheSlot)
{
    make_friend(kFriend);
    request(kLpn, RequestParams(), -60); /* delay 100 ms */
    const uint16_t key = fn_ctx.frnd_info[0].frnd_key_index;
    advance_ms(100);
    ASSERT_EQ(fakes::count_sent(TRANS_FRND_OFFER), 1u);
    /* A poll with FSN 1 does not start the friendship. */
    poll(kLpn, 1, key);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_OFFER);
    EXPECT_EQ(fakes::state.sent.size(), 1u);
    advance_ms(999);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_OFFER);
    advance_ms(1);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_IDLE);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_INVALID) << "credentials deleted";
    EXPECT_EQ(fn_notices.back(), (Notice{0, FN_CB_TYPE_ESTABLISH_FAIL_NO_POLL, kLpn}));
    EXPECT_EQ(log_count("fn_handle_timeout: Friendship no poll after offer, lpn addr = 0x1201"),
              1u);
    EXPECT_EQ(host_rtos::timer_count(), 0u);
}

/* ---- Friend Poll and Update ---- */

TEST_F(FnTest, AnswerToAPollIsOnAirBeforeTheReceiveDelayEnds)
{
    const uint8_t delays[] = {10, 15, 16, 80, 255};
    make_friend(kFriend, 2, 4);
    for (uint8_t d : delays) {
        SCOPED_TRACE(int(d));
        RequestParams p;
        p.rx_delay = d;
        fakes::state.sent.clear();
        uint16_t key = establish(kLpn, p);
        ASSERT_FALSE(fakes::state.sent.empty());
        const fakes::Sent &upd = fakes::state.sent.back();
        EXPECT_EQ(upd.opcode(), TRANS_FRND_UPDATE);
        EXPECT_EQ(upd.type, GAP_SCHED_TYPE_FN_ADV);
        EXPECT_EQ(upd.idle_time, d > 15 ? d - 15u : 0u);
        EXPECT_EQ(upd.net_key_index, key);
        EXPECT_EQ(to_hex(upd.pdu), "02" "00" "12345678" "00");
    }
    EXPECT_EQ(log_count("re-establishing with lpn addr = 0x1201"), 4u);
}

TEST_F(FnTest, MessagesForTheLpnAreDeliveredInOrderEachOnce)
{
    RequestParams p;
    p.element_num = 2;
    make_friend(kFriend, 2, 8);
    uint16_t key = establish(kLpn, p);
    ASSERT_EQ(fn_lpn_sub_add(0, 0xC001), 0);
    fakes::state.sent.clear();

    access(kLpn, 5, kPeer, 1);         /* to the LPN */
    access(0xC001, 5, kPeer, 2);       /* to a group it subscribed */
    access(0xFFFF, 2, kPeer, 3);       /* to all nodes, the lowest TTL stored */
    access(kLpn + 1, 5, kPeer, 4);     /* to its second element */
    access(0xC002, 5, kPeer, 50);      /* to another group */
    access(0x1500, 5, kPeer, 51);      /* to another node */
    access(kLpn, 1, kPeer, 52);        /* TTL 1 */
    access(0xC001, 5, kLpn + 1, 53);   /* from the LPN itself */
    access(0xFFFD, 5, kPeer, 54);      /* to all friends */
    EXPECT_TRUE(fakes::state.sent.empty());
    auto q = queue_of(0);
    ASSERT_EQ(q.size(), 5u); /* the Friend Update sent first, then the four */
    EXPECT_EQ(q[0]->ttl, 0);
    EXPECT_EQ(q[1]->ttl, 4) << "stored with TTL - 1";
    EXPECT_EQ(q[3]->ttl, 1);

    /* The first answer is asked for again: the same Friend Update, now with MD 1. */
    poll(kLpn, 0, key);
    ASSERT_EQ(fakes::state.sent.size(), 1u);
    EXPECT_EQ(to_hex(fakes::state.sent[0].pdu), "02" "00" "12345678" "01");
    EXPECT_EQ(log_count("fn_handle_frnd_poll: send frnd update, flags key refresh 0 iv update 0, "
                        "md 1"),
              1u);

    std::vector<int> tags;
    uint8_t fsn = 1;
    for (int i = 0; i < 6; ++i) {
        poll(kLpn, fsn, key);
        fsn ^= 1;
        tags.push_back(tag_of(fakes::state.sent.back()));
    }
    EXPECT_EQ(tags, (std::vector<int>{1, 2, 3, 4, -1, -1}));
    const fakes::Sent &first = fakes::state.sent[1];
    EXPECT_EQ(first.src, kPeer);
    EXPECT_EQ(first.dst, kLpn);
    EXPECT_EQ(first.ttl, 4);
    EXPECT_EQ(first.seq, 0x000102u) << "the message keeps its sequence number";
    EXPECT_EQ(first.net_key_index, key);
    EXPECT_EQ(first.type, GAP_SCHED_TYPE_FN_ADV);
    /* An empty queue answers with a Friend Update, MD 0; repeated, the same one. */
    EXPECT_EQ(to_hex(fakes::state.sent[5].pdu), "02" "00" "12345678" "00");
    EXPECT_EQ(to_hex(fakes::state.sent[6].pdu), "02" "00" "12345678" "00");
    EXPECT_NE(fakes::state.sent[5].seq, fakes::state.sent[6].seq)
        << "the update was acknowledged: the next one is new";
    EXPECT_EQ(queue_of(0).size(), 1u);
}

TEST_F(FnTest, APollRepeatingTheFsnGetsTheSameMessageAgain)
{
    make_friend(kFriend);
    uint16_t key = establish();
    access(kLpn, 5, kPeer, 7);
    access(kLpn, 5, kPeer, 8);
    fakes::state.sent.clear();
    poll(kLpn, 1, key);
    poll(kLpn, 1, key);
    poll(kLpn, 1, key);
    poll(kLpn, 0, key);
    ASSERT_EQ(fakes::state.sent.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(tag_of(fakes::state.sent[i]), 7);
        EXPECT_EQ(fakes::state.sent[i].seq, fakes::state.sent[0].seq);
        EXPECT_EQ(fakes::state.sent[i].pdu, fakes::state.sent[0].pdu);
    }
    EXPECT_EQ(tag_of(fakes::state.sent[3]), 8);
}

TEST_F(FnTest, PollsFromAnotherAddressOrOnOtherCredentialsAreNotServed)
{
    make_friend(kFriend, 2, 4);
    uint16_t key = establish(kLpn);
    uint16_t key2 = establish(kLpn2);
    fakes::state.sent.clear();
    poll(kLpn, 1, key2);     /* the other LPN's credentials */
    poll(kLpn + 1, 1, key);  /* its second element: not its address */
    poll(kLpn2, 1, key);
    EXPECT_TRUE(fakes::state.sent.empty());
    EXPECT_FALSE(fn_ctx.frnd_info[0].fsn);
    EXPECT_FALSE(fn_ctx.frnd_info[1].fsn);
}

TEST_F(FnTest, ASegmentedMessageIsStoredAsItsSegments)
{
    make_friend(kFriend);
    uint16_t key = establish();
    fakes::state.sent.clear();
    /* 30 octets of upper-transport PDU: segments of 12, 12 and 6 octets, SeqZero 0x0105. */
    Bytes upper(30);
    for (size_t i = 0; i < upper.size(); ++i)
        upper[i] = uint8_t(0xA0 + i);
    const uint32_t origin = 0x002105;
    for (uint8_t k = 0; k < 3; ++k) {
        uint32_t header = (1u << 23) | (uint32_t(origin & 0x1FFF) << 10) | (uint32_t(k) << 5) | 2u;
        Bytes pdu{uint8_t(0xC0 | 0x26), uint8_t(header >> 16), uint8_t(header >> 8),
                  uint8_t(header)};
        size_t n = k < 2 ? 12 : 6;
        pdu.insert(pdu.end(), upper.begin() + 12 * k, upper.begin() + 12 * k + n);
        receive(pdu, kPeer, kLpn, origin + k + 7 /* retransmitted later */, false, 9);
    }
    EXPECT_EQ(log_count("fn_cache: cache a seg(seg num = 3, len = 30) pkt for lpn addr[0x1201] "
                        "from node[0x0003]!"),
              1u);
    auto q = queue_of(0);
    ASSERT_EQ(q.size(), 4u);
    for (uint8_t k = 0; k < 3; ++k) {
        const fn_cache_pkt_t *e = q[1 + k];
        SCOPED_TRACE(int(k));
        EXPECT_EQ(e->pkt_len, k < 2 ? 16 : 10);
        uint32_t header = (1u << 23) | (uint32_t(origin & 0x1FFF) << 10) | (uint32_t(k) << 5) | 2u;
        EXPECT_EQ(e->trans_pkt[0], 0xE6) << "SEG, AKF and AID";
        EXPECT_EQ(e->trans_pkt[1], uint8_t(header >> 16));
        EXPECT_EQ(e->trans_pkt[2], uint8_t(header >> 8));
        EXPECT_EQ(e->trans_pkt[3], uint8_t(header));
        EXPECT_EQ(Bytes(e->trans_pkt + 4, e->trans_pkt + e->pkt_len),
                  Bytes(upper.begin() + 12 * k, upper.begin() + 12 * k + (k < 2 ? 12 : 6)));
        EXPECT_EQ(e->seq, origin + k);
        EXPECT_EQ(e->ttl, 8);
        EXPECT_EQ(e->src, kPeer);
        EXPECT_EQ(e->ctl, 0);
    }
    (void)key;
}

TEST_F(FnTest, ControlMessagesAndAcknowledgmentsForTheLpn)
{
    make_friend(kFriend);
    uint16_t key = establish();
    /* Unsegmented control (a heartbeat) is stored; a segmented one is not. */
    receive(hex("0a05000f"), kPeer, kLpn, peer_seq++, true, 5);
    EXPECT_EQ(log_count("fn_cache: cache a ctrl pkt(type = 10, len = 4) for lpn addr[0x1201] from "
                        "node[0x0003]!"),
              1u);
    receive(hex("8a140000" "0102030405060708"), kPeer, kLpn, 0x000500, true, 5);
    EXPECT_EQ(log_count("fn_cache: cache a ctrl pkt(type = 10, len = 8) for lpn addr[0x1201] from "
                        "node[0x0003]!"),
              1u);
    EXPECT_EQ(queue_of(0).size(), 2u);

    /* Acknowledgments of one of the LPN's messages (SeqZero 0x10): the newer replaces
     * the older; an older one is dropped. */
    auto ack = [&](uint32_t seq, uint32_t block) {
        Bytes pdu{0x00, 0x00, 0x40, uint8_t(block >> 24), uint8_t(block >> 16), uint8_t(block >> 8),
                  uint8_t(block)};
        receive(pdu, kPeer, kLpn, seq, true, 5);
    };
    ack(0x000600, 0x1);
    ack(0x000602, 0x3);
    ack(0x000601, 0x7);
    auto q = queue_of(0);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[2]->seq, 0x000602u);
    EXPECT_EQ(q[2]->trans_pkt[6], 0x03);
    /* A malformed acknowledgment is not stored. */
    receive(hex("000040"), kPeer, kLpn, 0x000603, true, 5);
    EXPECT_EQ(queue_of(0).size(), 3u);
    (void)key;
}

/* ---- queue bound and replacement ---- */

TEST_F(FnTest, AQueueUnderAFloodKeepsItsBoundAndItsNewestMessages)
{
    make_friend(kFriend, 2, 4);
    uint16_t key = establish();
    /* The Friend Update the LPN has not acknowledged stays at the head. */
    for (int i = 1; i <= 100; ++i) {
        access(kLpn, 5, kPeer, uint8_t(i));
        const fn_frnd_queue_t &fq = fn_ctx.frnd_info[0].frnd_queue;
        size_t len = queue_of(0).size();
        ASSERT_LE(len, 4u);
        ASSERT_EQ(len + fq.free_count, 4u);
        ASSERT_EQ(fq.tail, queue_of(0).back());
        ASSERT_EQ(fq.head->ttl, 0) << "the Friend Update at the head stays";
    }
    EXPECT_EQ(log_count("fn_frnd_queue_add: frnd queue is full, one pkt is discard, lpn index = 0, "
                        "lpn addr = 0x1201"),
              97u);
    fakes::state.sent.clear();
    uint8_t fsn = 1;
    for (int i = 0; i < 5; ++i) {
        poll(kLpn, fsn, key);
        fsn ^= 1;
    }
    std::vector<int> tags;
    for (const fakes::Sent &s : fakes::state.sent)
        tags.push_back(tag_of(s));
    EXPECT_EQ(tags, (std::vector<int>{98, 99, 100, -1, -1}));

    /* A message at the head (sent, not acknowledged): the oldest message goes, and the
     * next poll's FSN does not take a message that was never sent with it. */
    access(kLpn, 5, kPeer, 101);
    poll(kLpn, 0, key); /* acknowledges the update, gets 101 */
    EXPECT_EQ(tag_of(fakes::state.sent.back()), 101);
    for (int i = 102; i <= 111; ++i)
        access(kLpn, 5, kPeer, uint8_t(i));
    auto q = queue_of(0);
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[0]->trans_pkt[1], 108);
    EXPECT_EQ(q[3]->trans_pkt[1], 111);
    fakes::state.sent.clear();
    fsn = 1; /* acknowledges 101, which left the queue */
    for (int i = 0; i < 4; ++i) {
        poll(kLpn, fsn, key);
        fsn ^= 1;
    }
    tags.clear();
    for (const fakes::Sent &s : fakes::state.sent)
        tags.push_back(tag_of(s));
    EXPECT_EQ(tags, (std::vector<int>{108, 109, 110, 111}));
}

TEST_F(FnTest, AFloodOfSegmentsAndGroupsKeepsEveryQueueBounded)
{
    make_friend(kFriend, 2, 3);
    RequestParams p;
    p.criteria = 0x01; /* 2 entries */
    uint16_t key = establish(kLpn, p);
    uint16_t key2 = establish(kLpn2, p);
    ASSERT_EQ(fn_lpn_sub_add(0, 0xC001), 0);
    ASSERT_EQ(fn_lpn_sub_add(1, 0xC001), 0);
    for (uint32_t i = 0; i < 40; ++i) {
        Bytes upper(20 + (i * 37) % 360, uint8_t(i));
        /* Both LPNs subscribe to the group: each stores its own copy. */
        const uint32_t origin = 0x3000 + i * 40;
        const uint8_t n = uint8_t((upper.size() + 11) / 12);
        for (uint8_t k = 0; k < n && k < 32; ++k) {
            uint32_t header = (uint32_t(origin & 0x1FFF) << 10) | (uint32_t(k) << 5) | (n - 1u);
            Bytes pdu{0xE6, uint8_t(header >> 16), uint8_t(header >> 8), uint8_t(header)};
            size_t len = std::min<size_t>(12, upper.size() - 12 * k);
            pdu.insert(pdu.end(), upper.begin() + 12 * k, upper.begin() + 12 * k + len);
            receive(pdu, uint16_t(kPeer + i % 3), 0xC001, origin + k, false, 6);
        }
        access(kLpn, 5, kPeer, uint8_t(i));
        for (uint8_t slot = 0; slot < 2; ++slot) {
            const fn_frnd_queue_t &fq = fn_ctx.frnd_info[slot].frnd_queue;
            ASSERT_LE(queue_of(slot).size(), 3u);
            ASSERT_EQ(queue_of(slot).size() + fq.free_count, 3u);
        }
    }
    EXPECT_EQ(queue_of(1).back()->dst, 0xC001);
    EXPECT_EQ(queue_of(0).back()->dst, kLpn);
    (void)key;
    (void)key2;
}

/* ---- subscription list ---- */

TEST_F(FnTest, SubscriptionListAddRemoveAndConfirm)
{
    make_friend(kFriend);
    uint16_t key = establish();
    fakes::state.sent.clear();
    auto list = [&](uint8_t opcode, uint8_t tran, std::vector<uint16_t> addrs) {
        Bytes params{tran};
        for (uint16_t a : addrs) {
            params.push_back(uint8_t(a >> 8));
            params.push_back(uint8_t(a));
        }
        receive_ctl(opcode, params, kLpn, kFriend, peer_seq++, 0, key);
    };
    list(TRANS_FRND_SUB_LIST_ADD, 0, {0xC001, 0x9736, 0x0005, 0xC001, 0xFFFF});
    EXPECT_EQ(fn_ctx.frnd_info[0].sub_count, 3);
    EXPECT_EQ(log_count("fn_lpn_sub_add: ret = 0, lpn idx = 0, addr = 0xc001"), 1u);
    EXPECT_EQ(log_count("fn_lpn_sub_add: ret = 1, lpn idx = 0, addr = 0x0005"), 1u);
    EXPECT_EQ(log_count("fn_lpn_sub_add: ret = 3, lpn idx = 0, addr = 0xc001"), 1u);
    ASSERT_EQ(fakes::state.sent.size(), 1u);
    const fakes::Sent &conf = fakes::state.sent[0];
    EXPECT_EQ(to_hex(conf.pdu), "0900");
    EXPECT_EQ(conf.dst, kLpn);
    EXPECT_EQ(conf.ttl, 0);
    EXPECT_EQ(conf.net_key_index, key);
    EXPECT_EQ(conf.type, GAP_SCHED_TYPE_FN_ADV);
    EXPECT_EQ(conf.idle_time, 80u);

    list(TRANS_FRND_SUB_LIST_ADD, 1, {0xC002, 0xC003, 0xC004, 0xC005, 0xC006});
    list(TRANS_FRND_SUB_LIST_ADD, 2, {0xC007, 0xC008, 0xC009});
    EXPECT_EQ(fn_ctx.frnd_info[0].sub_count, MESH_FRIENDSHIP_SUB_LIST_SIZE);
    EXPECT_EQ(log_count("fn_lpn_sub_add: ret = 2, lpn idx = 0, addr = 0xc009"), 1u);
    EXPECT_EQ(to_hex(fakes::state.sent.back().pdu), "0902") << "confirmed even when refused";

    access(0xC008, 5, kPeer, 1);
    list(TRANS_FRND_SUB_LIST_RM, 3, {0xC008, 0xC00A, 0x0007});
    EXPECT_EQ(fn_ctx.frnd_info[0].sub_count, MESH_FRIENDSHIP_SUB_LIST_SIZE - 1);
    EXPECT_EQ(log_count("fn_lpn_sub_remove: ret = 0, lpn idx = 0, addr = 0xc008"), 1u);
    EXPECT_EQ(log_count("fn_lpn_sub_remove: ret = 2, lpn idx = 0, addr = 0xc00a"), 1u);
    EXPECT_EQ(log_count("fn_lpn_sub_remove: ret = 1, lpn idx = 0, addr = 0x0007"), 1u);
    EXPECT_EQ(to_hex(fakes::state.sent.back().pdu), "0903");
    const size_t stored = queue_of(0).size();
    access(0xC008, 5, kPeer, 2);
    access(0x9736, 5, kPeer, 3);
    EXPECT_EQ(queue_of(0).size(), stored + 1) << "only the virtual address is still listed";
}

TEST_F(FnTest, SubscriptionListMessagesThatMustBeIgnored)
{
    make_friend(kFriend, 2, 4);
    uint16_t key = establish(kLpn);
    uint16_t key2 = establish(kLpn2);
    fakes::state.sent.clear();
    struct Case {
        const char *name;
        Bytes params;
        uint16_t src;
        uint16_t dst;
        uint8_t ttl;
        uint16_t key;
    };
    const Case cases[] = {
        {"only the transaction number", hex("01"), kLpn, kFriend, 0, key},
        {"from the other LPN's address", hex("01c001"), kLpn2, kFriend, 0, key},
        {"from the LPN's second element", hex("01c001"), kLpn + 1, kFriend, 0, key},
        {"on the master key", hex("01c001"), kLpn, kFriend, 0, 0},
        {"TTL 1", hex("01c001"), kLpn, kFriend, 1, key},
        {"to another address", hex("01c001"), kLpn, 0x2346, 0, key},
        {"to all friends", hex("01c001"), kLpn, 0xFFFD, 0, key},
        {"twelve octets", hex("01c001c002c003c004c005c0"), kLpn, kFriend, 0, key},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t opcode : {uint8_t(TRANS_FRND_SUB_LIST_ADD), uint8_t(TRANS_FRND_SUB_LIST_RM)})
            EXPECT_TRUE(handle_ctl(true, opcode, c.params, c.src, c.dst, c.ttl, c.key));
        EXPECT_EQ(fn_ctx.frnd_info[0].sub_count, 0);
        EXPECT_EQ(fn_ctx.frnd_info[1].sub_count, 0);
        EXPECT_TRUE(fakes::state.sent.empty());
    }
    (void)key2;
}

/* ---- Friend Clear ---- */

TEST_F(FnTest, AFriendClearFromTheNewFriendEndsTheFriendship)
{
    make_friend(kFriend);
    RequestParams p;
    p.lpn_counter = 0x0010;
    uint16_t key = establish(kLpn, p);
    fakes::state.sent.clear();
    /* A counter older than the friendship's: confirmed, friendship kept. */
    receive_ctl(TRANS_FRND_CLEAR, hex("1201000f"), 0x3000, kFriend, 0x40, 7);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_ESTABLISHED);
    ASSERT_EQ(fakes::state.sent.size(), 1u);
    EXPECT_EQ(to_hex(fakes::state.sent[0].pdu), "06" "1201000f");
    /* The new friend's, one request later. */
    receive_ctl(TRANS_FRND_CLEAR, hex("12010011"), 0x3000, kFriend, 0x41, 7);
    ASSERT_EQ(fakes::state.sent.size(), 2u);
    const fakes::Sent &conf = fakes::state.sent[1];
    EXPECT_EQ(to_hex(conf.pdu), "06" "12010011");
    EXPECT_EQ(conf.dst, 0x3000);
    EXPECT_EQ(conf.ttl, 7);
    EXPECT_EQ(conf.net_key_index, 0u);
    EXPECT_EQ(conf.type, GAP_SCHED_TYPE_ADV);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_IDLE);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_INVALID);
    EXPECT_EQ(fn_notices.back(), (Notice{0, FN_CB_TYPE_FRND_LOST, kLpn}));
    EXPECT_EQ(log_count("fn_handle_frnd_clear: rx frnd clear with lpn(0x1201)"), 1u);
    /* Messages for the old LPN are no longer stored. */
    access(kLpn, 5);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_queue.free_count, fn_ctx.queue_size);
}

TEST_F(FnTest, FriendClearToThePreviousFriendIsRepeatedUntilConfirmed)
{
    make_friend(kFriend);
    RequestParams p;
    p.pr_addr = 0x3000;
    p.poll_to = 100; /* 10 s: repetitions until 20 s */
    p.lpn_counter = 5;
    uint16_t key = establish(kLpn, p);
    const uint64_t t0 = now_ms();
    /* Keep the friendship through the whole run. */
    std::vector<uint64_t> clears;
    for (int i = 0; i < 400; ++i) {
        for (const fakes::Sent &s : fakes::state.sent) {
            if (s.opcode() == TRANS_FRND_CLEAR)
                clears.push_back(s.time_ms - t0);
        }
        fakes::state.sent.clear();
        if (i % 50 == 0)
            poll(kLpn, 0, key);
        advance_ms(100);
    }
    EXPECT_EQ(clears, (std::vector<uint64_t>{0, 1000, 3000, 7000, 15000}));
    EXPECT_EQ(fn_ctx.frnd_info[0].clear_timer, nullptr);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_ESTABLISHED);
}

TEST_F(FnTest, FriendClearConfirmOnlyFromThePreviousFriendStopsTheRepetition)
{
    make_friend(kFriend);
    RequestParams p;
    p.pr_addr = 0x3000;
    p.poll_to = 1000;
    uint16_t key = establish(kLpn, p);
    ASSERT_EQ(fakes::count_sent(TRANS_FRND_CLEAR), 1u);
    const fakes::Sent clear = fakes::sent_with(TRANS_FRND_CLEAR)[0];
    EXPECT_EQ(to_hex(clear.pdu), "05" "1201" "0000");
    EXPECT_EQ(clear.dst, 0x3000);
    EXPECT_EQ(clear.ttl, 127);
    EXPECT_EQ(clear.net_key_index, 0u);
    EXPECT_EQ(log_count("frnd_clear: lpn idx 0, pr addr 0x3000"), 1u);

    receive_ctl(TRANS_FRND_CLEAR_CONF, hex("12010000"), 0x3001, kFriend, 0x50, 5);
    EXPECT_EQ(log_count("fn_handle_frnd_clear_conf: fail, [0x3000, 0x3001]"), 1u);
    EXPECT_NE(fn_ctx.frnd_info[0].clear_timer, nullptr);
    advance_ms(1000);
    EXPECT_EQ(fakes::count_sent(TRANS_FRND_CLEAR), 2u);
    receive_ctl(TRANS_FRND_CLEAR_CONF, hex("12010000"), 0x3000, kFriend, 0x51, 5);
    EXPECT_EQ(log_count("fn_handle_frnd_clear_conf: previous friend node addr = 0x3000"), 1u);
    EXPECT_EQ(fn_ctx.frnd_info[0].clear_timer, nullptr);
    poll(kLpn, 0, key);
    advance_ms(60000);
    EXPECT_EQ(fakes::count_sent(TRANS_FRND_CLEAR), 2u);
}

TEST_F(FnTest, NoFriendClearWhenThereWasNoOtherFriend)
{
    make_friend(kFriend);
    RequestParams p;
    p.pr_addr = kFriend; /* this node itself */
    establish(kLpn, p);
    p.pr_addr = 0;
    establish(kLpn2, p);
    advance_ms(5000);
    EXPECT_EQ(fakes::count_sent(TRANS_FRND_CLEAR), 0u);
    EXPECT_EQ(fn_ctx.frnd_info[0].clear_timer, nullptr);
}

/* ---- poll timeout, renewal, end ---- */

TEST_F(FnTest, PollTimeoutEndsTheFriendship)
{
    make_friend(kFriend);
    RequestParams p;
    p.poll_to = 20; /* 2 s */
    uint16_t key = establish(kLpn, p);
    for (int i = 0; i < 5; ++i) {
        advance_ms(1900);
        poll(kLpn, uint8_t((i + 1) & 1), key);
    }
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_ESTABLISHED);
    advance_ms(1999);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_ESTABLISHED);
    advance_ms(1);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_IDLE);
    EXPECT_EQ(fn_notices.back(), (Notice{0, FN_CB_TYPE_FRND_LOST, kLpn}));
    EXPECT_EQ(log_count("fn_handle_timeout: Friendship timeout lost, lpn addr = 0x1201"), 1u);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_INVALID);
}

TEST_F(FnTest, ARenewedRequestRestartsTheSlotAndKeepsTheSubscriptions)
{
    make_friend(kFriend);
    uint16_t key = establish();
    ASSERT_EQ(fn_lpn_sub_add(0, 0xC001), 0);
    access(kLpn, 5);
    const net_key_t before = *tx_key(key);
    RequestParams p;
    p.lpn_counter = 1;
    request(kLpn, p);
    EXPECT_EQ(log_count("fn_handle_frnd_req: re-establishing with lpn addr = 0x1201"), 1u);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_REQ);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_key_index, key);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_counter, 1);
    EXPECT_EQ(fn_ctx.frnd_info[0].sub_count, 1);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_queue.free_count, fn_ctx.queue_size);
    EXPECT_EQ(fn_ctx.frnd_info[1].frnd_state, FN_FSM_IDLE);
    ASSERT_NE(tx_key(key), nullptr);
    EXPECT_NE(to_hex(Bytes(before.encrypt_key, before.encrypt_key + 16)),
              to_hex(Bytes(tx_key(key)->encrypt_key, tx_key(key)->encrypt_key + 16)));
    advance_ms(200);
    poll(kLpn, 0, key);
    EXPECT_EQ(fn_ctx.frnd_info[0].frnd_state, FN_FSM_ESTABLISHED);
}

TEST_F(FnTest, FnClearEndsEveryFriendship)
{
    make_friend(kFriend, 3, 4);
    establish(kLpn);
    establish(kLpn2);
    request(0x1401, RequestParams());
    fn_notices.clear();
    fn_clear();
    for (uint8_t i = 0; i < 3; ++i)
        EXPECT_EQ(fn_ctx.frnd_info[i].frnd_state, FN_FSM_IDLE);
    EXPECT_EQ(fn_notices.size(), 3u);
    EXPECT_EQ(log_count("fn_clear: lpn count 3"), 1u);
    EXPECT_EQ(net_key_valid_num(), 1u);
    EXPECT_EQ(host_rtos::timer_count(), 0u);
}

TEST_F(FnTest, LookupsOfEstablishedFriendships)
{
    make_friend(kFriend, 2, 4);
    RequestParams p;
    p.element_num = 3;
    p.poll_to = 0x1234;
    uint16_t key = establish(kLpn, p);
    request(kLpn2, RequestParams());
    EXPECT_EQ(fn_get_lpn(kLpn, key), 0);
    EXPECT_EQ(fn_get_lpn(kLpn, 0), fn_ctx.lpn_num);
    EXPECT_EQ(fn_get_lpn(kLpn2, fn_ctx.frnd_info[1].frnd_key_index), fn_ctx.lpn_num)
        << "not established";
    EXPECT_EQ(fn_get_lpn1(kLpn + 2, 0), 0);
    EXPECT_EQ(fn_get_lpn1(kLpn + 3, 0), -1);
    EXPECT_EQ(fn_get_lpn1(kLpn, 1), -1);
    EXPECT_EQ(fn_get_master_key(kLpn, key), 0u);
    EXPECT_EQ(fn_get_master_key(kLpn + 1, key), mesh_node.net_key_num);
    EXPECT_EQ(fn_get_poll_to(kLpn, 0), 0x1234u);
    EXPECT_EQ(fn_get_poll_to(kLpn + 1, 0), 0u);
}

TEST_F(FnTest, FrndUpdateSendsAtOnceOnlyForASlotInUse)
{
    make_friend(kFriend, 2, 4);
    uint16_t key = establish();
    fakes::state.sent.clear();
    frnd_update(0, FRND_UPDATE_FLAG_IV_UPDATE, true);
    frnd_update(1, 0, false);
    frnd_update(200, 0, false);
    ASSERT_EQ(fakes::state.sent.size(), 1u);
    EXPECT_EQ(to_hex(fakes::state.sent[0].pdu), "02" "02" "12345678" "01");
    EXPECT_EQ(fakes::state.sent[0].net_key_index, key);
    EXPECT_EQ(fakes::state.sent[0].type, GAP_SCHED_TYPE_FN_ADV);
    EXPECT_EQ(log_count("frnd_update: lpn addr = 0x1201, flag = 2, md = 1"), 1u);
}

/* ---- IV Update and Key Refresh ---- */

TEST_F(FnTest, IvUpdateReachesTheLpnThroughAFriendUpdate)
{
    make_friend(kFriend);
    uint16_t key = establish();
    access(kLpn, 5, kPeer, 1);
    iv_index_transit_to_iv_update();
    ASSERT_EQ(mesh_node.iv_index, samples::iv_index + 1);
    fakes::state.sent.clear();
    poll(kLpn, 1, key); /* the message */
    poll(kLpn, 0, key); /* the update queued behind it */
    poll(kLpn, 1, key); /* empty: a new update with the same state */
    ASSERT_EQ(fakes::state.sent.size(), 3u);
    EXPECT_EQ(tag_of(fakes::state.sent[0]), 1);
    EXPECT_EQ(to_hex(fakes::state.sent[1].pdu), "02" "02" "12345679" "00");
    EXPECT_EQ(fakes::state.sent[1].iv_index, samples::iv_index) << "sent with the old IV index";
    EXPECT_EQ(to_hex(fakes::state.sent[2].pdu), "02" "02" "12345679" "00");
    EXPECT_EQ(log_count("send frnd update, flags key refresh 0 iv update 1, md 0"), 2u);

    /* Back to normal. */
    iv_index_transit_to_normal();
    poll(kLpn, 0, key);
    EXPECT_EQ(to_hex(fakes::state.sent.back().pdu), "02" "00" "12345679" "00");
    EXPECT_EQ(fakes::state.sent.back().iv_index, samples::iv_index + 1);
}

TEST_F(FnTest, KeyRefreshReachesTheLpnThroughFriendUpdates)
{
    make_friend(kFriend);
    uint16_t key = establish();
    const Bytes new_key = hex("00112233445566778899aabbccddeeff");
    /* Phase 1: the new network key, and friendship credentials from it. */
    ASSERT_TRUE(net_key_update(0, samples::net_key_index_g, new_key.data()));
    fn_frnd_key_upd(0);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_UPDATE1);
    /* Phase 2. */
    mesh_key_refresh(1, 0);
    EXPECT_EQ(key_state(0), MESH_KEY_STATE_REFRESH1);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_REFRESH1);
    fakes::state.sent.clear();
    poll(kLpn, 1, key);
    ASSERT_EQ(fakes::state.sent.size(), 1u);
    EXPECT_EQ(to_hex(fakes::state.sent[0].pdu), "02" "01" "12345678" "00");
    /* The update goes out on the new credentials: those of the new key. */
    const net_key_t *k = tx_key(key);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k, mesh_node.net_key_list[key].pnet_key[1]);
    uint8_t enc[16], priv[16];
    const uint8_t p[9] = {0x01, 0x12, 0x01, 0x23, 0x45, 0x00, 0x00, 0x00, 0x00};
    uint8_t nid = mesh_k2(enc, priv, new_key.data(), p, 9);
    EXPECT_EQ(k->nid, nid);
    EXPECT_EQ(Bytes(k->encrypt_key, k->encrypt_key + 16), Bytes(enc, enc + 16));
    /* Phase 3: back to normal, the flag clears. */
    mesh_key_refresh(1, 0);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_NORMAL2);
    poll(kLpn, 0, key);
    EXPECT_EQ(to_hex(fakes::state.sent.back().pdu), "02" "00" "12345678" "00");
}

/* ---- start-up ---- */

TEST_F(FnTest, StartChecksAndDefaults)
{
    features.fn = MESH_FEATURE_UNSUPPORTED;
    make_node(kFriend);
    fn_params_t params{1};
    EXPECT_FALSE(fn_init(2, &params, nullptr));
    EXPECT_EQ(log_count("fn_init: fail, fn feature is not supported!"), 1u);
    mesh_node.features.fn = MESH_FEATURE_DISABLE;
    EXPECT_FALSE(fn_init(uint8_t(cfg.net_key_num), &params, nullptr));
    EXPECT_EQ(log_count("fn_init: fail, lpn num is limited by net key num!"), 1u);
    ASSERT_TRUE(fn_init(uint8_t(cfg.net_key_num - 1), &params, nullptr));
    EXPECT_EQ(log_count("fn_init: cache_size shall be at least 2!"), 1u);
    EXPECT_EQ(fn_ctx.queue_size, 2);
    EXPECT_EQ(mesh_node.features.fn, MESH_FEATURE_ENABLE);
    EXPECT_EQ(mesh_node.frnd_key_num, cfg.net_key_num - 1);
    for (uint8_t i = 0; i < fn_ctx.lpn_num; ++i) {
        EXPECT_EQ(fn_ctx.frnd_info[i].frnd_queue.free_count, 2);
        EXPECT_EQ(fn_ctx.frnd_info[i].frnd_queue.cache_pkt,
                  fn_ctx.frnd_info[0].frnd_queue.cache_pkt + 2 * i);
    }
    fn_deinit();
    /* Either allocation failing leaves nothing behind. */
    for (uint64_t n = 1; n <= 2; ++n) {
        host_rtos::heap_fail_nth(n);
        params.queue_size = 4;
        EXPECT_FALSE(fn_init(2, &params, nullptr));
        EXPECT_EQ(fn_ctx.frnd_info, nullptr);
    }
    EXPECT_EQ(log_count("fn_init: fail to allocate memory!"), 2u);
}

/* ---- control messages that must change nothing ---- */

struct BadCtl {
    const char *name;
    uint8_t opcode;
    Bytes params;
    uint16_t src;
    uint16_t dst;
    uint8_t ttl;
    bool frnd_key;
    bool consumed = true;
};

TEST_F(FnTest, FriendshipControlMessagesOfWrongLengthOrSourceChangeNothing)
{
    make_friend(kFriend, 2, 4);
    RequestParams p;
    p.pr_addr = 0x3000;
    p.poll_to = 0x100000;
    uint16_t key = establish(kLpn, p);
    access(kLpn, 5, kPeer, 1);
    fakes::state.sent.clear();
    fn_notices.clear();
    const BadCtl cases[] = {
        {"poll without parameter", TRANS_FRND_POLL, Bytes(), kLpn, kFriend, 0, true},
        {"poll of 2 octets", TRANS_FRND_POLL, hex("0100"), kLpn, kFriend, 0, true},
        {"poll with padding", TRANS_FRND_POLL, hex("03"), kLpn, kFriend, 0, true},
        {"poll with TTL 1", TRANS_FRND_POLL, hex("01"), kLpn, kFriend, 1, true},
        {"poll on the master key", TRANS_FRND_POLL, hex("01"), kLpn, kFriend, 0, false},
        {"poll to another node", TRANS_FRND_POLL, hex("01"), kLpn, 0x2346, 0, true},
        {"poll to all friends", TRANS_FRND_POLL, hex("01"), kLpn, 0xFFFD, 0, true},
        {"poll from another node", TRANS_FRND_POLL, hex("01"), 0x1202, kFriend, 0, true},
        {"poll from a group", TRANS_FRND_POLL, hex("01"), 0xC001, kFriend, 0, true},
        {"clear of 3 octets", TRANS_FRND_CLEAR, hex("120100"), 0x3100, kFriend, 5, false},
        {"clear of 5 octets", TRANS_FRND_CLEAR, hex("1201000000"), 0x3100, kFriend, 5, false},
        {"clear on friendship credentials", TRANS_FRND_CLEAR, hex("12010001"), 0x3100, kFriend, 5,
         true},
        {"clear to another node", TRANS_FRND_CLEAR, hex("12010001"), 0x3100, 0x2346, 5, false},
        {"clear for another LPN", TRANS_FRND_CLEAR, hex("12020001"), 0x3100, kFriend, 5, false},
        {"clear from a group", TRANS_FRND_CLEAR, hex("12010001"), 0xC001, kFriend, 5, false},
        /* Not the friend's: the low power role may have a use for it. */
        {"confirm from another node", TRANS_FRND_CLEAR_CONF, hex("12010000"), 0x3100, kFriend, 5,
         false, false},
        {"confirm of 2 octets", TRANS_FRND_CLEAR_CONF, hex("1201"), 0x3000, kFriend, 5, false},
        {"confirm on friendship credentials", TRANS_FRND_CLEAR_CONF, hex("12010000"), 0x3000,
         kFriend, 5, true},
        {"request of 9 octets", TRANS_FRND_REQ, hex("025000006430000100"), kLpn, 0xFFFD, 0, false},
    };
    const SlotView before = view(0);
    const auto queue_before = queue_of(0);
    for (const BadCtl &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handle_ctl(true, c.opcode, c.params, c.src, c.dst, c.ttl, c.frnd_key ? key : 0),
                  c.consumed);
        EXPECT_TRUE(view(0) == before);
        EXPECT_EQ(queue_of(0), queue_before);
        EXPECT_NE(fn_ctx.frnd_info[0].clear_timer, nullptr);
        EXPECT_TRUE(fn_notices.empty());
        const bool confirm_only = c.opcode == TRANS_FRND_CLEAR && c.params.size() == 4 &&
                                  c.dst == kFriend && !c.frnd_key && c.src != 0xC001;
        if (confirm_only) {
            /* A Friend Clear for another LPN is still confirmed to its sender. */
            ASSERT_EQ(fakes::state.sent.size(), 1u);
            EXPECT_EQ(fakes::state.sent[0].opcode(), TRANS_FRND_CLEAR_CONF);
            fakes::state.sent.clear();
        }
        EXPECT_TRUE(fakes::state.sent.empty());
    }
    /* Messages of the other roles are not the friend's. */
    for (uint8_t opcode : {uint8_t(TRANS_FRND_UPDATE), uint8_t(TRANS_FRND_OFFER),
                           uint8_t(TRANS_FRND_SUB_LIST_CONF), uint8_t(TRANS_HB)})
        EXPECT_FALSE(handle_ctl(true, opcode, hex("000000000000"), kLpn, kFriend, 0, 0));
}

}  // namespace
