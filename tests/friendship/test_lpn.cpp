/*
 * Low power role on the virtual clock: the request and the choice of an offer, the
 * receive delay and window of every poll, the polling cadence, Friend Updates with MD,
 * IV Update and Key Refresh, messages from the friend, the subscription list, friend
 * loss after unanswered polls and a new search, leaving with Friend Clear, and friendship
 * control messages that must change nothing. The friends are scripted: their PDUs go
 * through the real lower transport, delivered only while the LPN listens.
 */
#include <algorithm>

#include "fixture.h"
#include "mesh_security.h"

namespace {

using fakes::Bytes;
using fakes::hex;
using fakes::to_hex;

constexpr uint16_t kLpn = 0x1201;
constexpr uint16_t kFriend = 0x2345;
constexpr uint16_t kFriend2 = 0x2fe3;
constexpr uint16_t kPeer = 0x0003;

lpn_req_params_t req_params(uint32_t interval = 100, uint32_t timeout = 600)
{
    lpn_req_params_t p{};
    p.poll_interval = interval;
    p.poll_timeout = timeout;
    p.criteria.min_queue_size_log = 2;
    p.criteria.rx_window_factor = 1;
    p.criteria.rssi_factor = 1;
    return p;
}

Bytes offer_params(uint8_t rx_window = 20, uint16_t counter = 0x0100, uint8_t queue = 4,
                   int8_t rssi = -60)
{
    return Bytes{rx_window, queue, 10, uint8_t(rssi), uint8_t(counter >> 8), uint8_t(counter)};
}

Bytes update_params(uint8_t flags, uint32_t iv_index, uint8_t md)
{
    return Bytes{flags, uint8_t(iv_index >> 24), uint8_t(iv_index >> 16), uint8_t(iv_index >> 8),
                 uint8_t(iv_index), md};
}

/* Observable state of an LPN slot. */
struct SlotView {
    int state;
    bool fsn;
    uint8_t poll_count;
    uint16_t offer_src;
    uint8_t tran_num;
    bool operator==(const SlotView &o) const
    {
        return state == o.state && fsn == o.fsn && poll_count == o.poll_count &&
               offer_src == o.offer_src && tran_num == o.tran_num;
    }
};

SlotView view(uint8_t i = 0)
{
    const lpn_frnd_info_t *s = lpn_frnd_info_get(i);
    return SlotView{int(s->lpn_state), s->fsn, s->poll_count, s->offer_src, s->tran_num};
}

class LpnTest : public FriendshipTest {
protected:
    const lpn_frnd_info_t *slot(uint8_t i = 0) { return lpn_frnd_info_get(i); }

    void offer(uint16_t from, const Bytes &params, int8_t rssi = -50)
    {
        receive_ctl(TRANS_FRND_OFFER, params, from, kLpn, friend_seq++, 0, 0, rssi);
    }

    /* A Friend Update from the friend, delivered only while the LPN listens. */
    bool update(uint8_t flags, uint32_t iv_index, uint8_t md, uint16_t from = kFriend,
                int key = -1, uint8_t loop = 0)
    {
        if (!fakes::listening())
            return false;
        uint16_t k = key < 0 ? slot()->frnd_key_index : uint16_t(key);
        receive_ctl(TRANS_FRND_UPDATE, update_params(flags, iv_index, md), from, kLpn, friend_seq++,
                    0, k, -50, loop);
        return true;
    }

    /* Request, one offer from kFriend, the first poll and its update: the friendship key. */
    uint16_t establish(const lpn_req_params_t &p = req_params(), uint8_t rx_window = 20)
    {
        EXPECT_EQ(lpn_req(0, 0, &p), LPN_REQ_REASON_SUCCESS);
        advance_ms(100);
        offer(kFriend, offer_params(rx_window));
        advance_ms(MESH_LPN_FRND_OFFER_CHOOSE_DELAY);
        EXPECT_EQ(slot()->lpn_state, LPN_FSM_POLL);
        advance_ms(mesh_node.frnd_rx_delay + 1);
        EXPECT_TRUE(update(0, samples::iv_index, 0));
        EXPECT_EQ(slot()->lpn_state, LPN_FSM_ESTABLISHED);
        return slot()->frnd_key_index;
    }

    std::vector<fakes::Sent> polls() { return fakes::sent_with(TRANS_FRND_POLL); }

    uint32_t friend_seq = 0x014820;
};

/* ---- request ---- */

struct RefusedRequest {
    const char *name;
    uint8_t index;
    uint16_t key;
    lpn_req_params_t params;
    lpn_req_reason_t reason;
};

TEST_F(LpnTest, RequestsThatAreRefused)
{
    make_lpn(kLpn, 2);
    ASSERT_EQ(net_key_add(0x0777, samples::net_key.data()), 1u);
    auto with = [](void (*f)(lpn_req_params_t &)) {
        lpn_req_params_t p = req_params();
        f(p);
        return p;
    };
    const RefusedRequest cases[] = {
        {"PollTimeout 9", 0, 0,
         with([](lpn_req_params_t &p) {
             p.poll_timeout = 9;
             p.poll_interval = 1;
         }),
         LPN_REQ_REASON_REQ_PARAMS_INVALID},
        {"PollTimeout 0x34bc00", 0, 0, with([](lpn_req_params_t &p) { p.poll_timeout = 0x34BC00; }),
         LPN_REQ_REASON_REQ_PARAMS_INVALID},
        {"PollTimeout equal to the interval", 0, 0,
         with([](lpn_req_params_t &p) { p.poll_timeout = p.poll_interval; }),
         LPN_REQ_REASON_REQ_PARAMS_INVALID},
        {"interval 0", 0, 0, with([](lpn_req_params_t &p) { p.poll_interval = 0; }),
         LPN_REQ_REASON_REQ_PARAMS_INVALID},
        {"queue size 0", 0, 0, with([](lpn_req_params_t &p) { p.criteria.min_queue_size_log = 0; }),
         LPN_REQ_REASON_REQ_PARAMS_INVALID},
        {"key beyond the table", 0, 5, req_params(), LPN_REQ_REASON_NET_KEY_INDEX_INVALID},
        {"free key entry", 0, 3, req_params(), LPN_REQ_REASON_NET_KEY_INDEX_INVALID},
        {"slot beyond", 2, 0, req_params(), LPN_REQ_REASON_FRND_INDEX_INVALID},
    };
    for (const RefusedRequest &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lpn_req(c.index, c.key, &c.params), c.reason);
    }
    EXPECT_TRUE(fakes::state.sent.empty());
    EXPECT_EQ(host_rtos::timer_count(), 0u);

    lpn_req_params_t ok = req_params();
    ok.poll_timeout = 0x34BBFF;
    ASSERT_EQ(lpn_req(0, 0, &ok), LPN_REQ_REASON_SUCCESS);
    EXPECT_EQ(lpn_req(1, 0, &ok), LPN_REQ_REASON_FRND_ON_SAME_NET_KEY_INDEX);
    EXPECT_EQ(lpn_req(0, 1, &ok), LPN_REQ_REASON_FRND_ALREADY_EXIST_OR_ESTABLISING);
    EXPECT_EQ(lpn_req(1, 1, &ok), LPN_REQ_REASON_SUCCESS);
    EXPECT_EQ(fakes::count_sent(TRANS_FRND_REQ), 2u);
}

TEST_F(LpnTest, NoOfferEndsTheSearchAfter1100ms)
{
    make_lpn(kLpn);
    lpn_req_params_t p = req_params();
    ASSERT_EQ(lpn_req(0, 0, &p), LPN_REQ_REASON_SUCCESS);
    EXPECT_EQ(log_count("frnd_req: index = 0"), 1u);
    advance_ms(89);
    EXPECT_FALSE(fakes::listening()) << "radio idle before the offers can come";
    advance_ms(1);
    EXPECT_TRUE(fakes::listening());
    advance_ms(1009);
    EXPECT_EQ(slot()->lpn_state, LPN_FSM_WAIT_OFFER);
    EXPECT_TRUE(lpn_notices.empty());
    advance_ms(1);
    EXPECT_EQ(slot()->lpn_state, LPN_FSM_IDLE);
    EXPECT_EQ(lpn_notices, (std::vector<Notice>{{0, LPN_CB_TYPE_ESTABLISH_FAIL_NO_OFFER, 0}}));
    EXPECT_FALSE(fakes::listening());
    EXPECT_EQ(host_rtos::timer_count(), 0u);
    EXPECT_EQ(net_key_valid_num(), 1u);
}

TEST_F(LpnTest, OffersThatAreNotTaken)
{
    make_lpn(kLpn);
    lpn_req_params_t p = req_params();
    ASSERT_EQ(lpn_req(0, 0, &p), LPN_REQ_REASON_SUCCESS);
    advance_ms(100);
    offer(kFriend, offer_params(0));
    EXPECT_EQ(log_count("lpn_handle_frnd_offer: fail, rx window = 0"), 1u);
    offer(0xC001, offer_params());
    offer(0x0000, offer_params());
    receive_ctl(TRANS_FRND_OFFER, offer_params(), kFriend, 0x1202, friend_seq++, 0);
    Bytes short_offer = offer_params();
    short_offer.pop_back();
    receive_ctl(TRANS_FRND_OFFER, short_offer, kFriend, kLpn, friend_seq++, 0);
    EXPECT_EQ(slot()->offer_src, 0);
    advance_ms(1000);
    EXPECT_EQ(lpn_notices.back(), (Notice{0, LPN_CB_TYPE_ESTABLISH_FAIL_NO_OFFER, 0}));
}

TEST_F(LpnTest, TheBetterOfTwoFriendsAnswersFirstAndIsChosen)
{
    /* Each candidate delays its offer by its reception of the request (the friend role's
     * own computation): the one that hears the LPN better answers first. */
    make_lpn(kLpn);
    lpn_req_params_t p = req_params();
    p.criteria.rx_window_factor = 0;
    p.criteria.rssi_factor = 3;
    mesh_node.frnd_rx_window = 20;
    const uint16_t near_delay = fn_offer_delay(p.criteria, -45); /* (40 + 225) / 2 = 132 */
    const uint16_t far_delay = fn_offer_delay(p.criteria, -85);  /* (40 + 425) / 2 = 232 */
    ASSERT_LT(near_delay, far_delay);
    ASSERT_EQ(lpn_req(0, 0, &p), LPN_REQ_REASON_SUCCESS);
    advance_ms(near_delay);
    ASSERT_TRUE(fakes::listening());
    offer(kFriend2, offer_params(30, 0x0200), -45);
    advance_ms(far_delay - near_delay);
    ASSERT_TRUE(fakes::listening());
    offer(kFriend, offer_params(20, 0x0100), -85);
    EXPECT_EQ(slot()->offer_src, kFriend2);
    advance_ms(MESH_LPN_FRND_OFFER_CHOOSE_DELAY - (far_delay - near_delay) - 1);
    EXPECT_TRUE(polls().empty());
    advance_ms(1);
    ASSERT_EQ(polls().size(), 1u);
    EXPECT_EQ(polls()[0].dst, kFriend2);
    EXPECT_EQ(polls()[0].scan_time, 30u);
    EXPECT_EQ(slot()->offer_rssi, -45);
    /* The credentials are those of this pair: LPNCounter 0, FriendCounter 0x0200. */
    const uint8_t pp[9] = {0x01, 0x12, 0x01, 0x2f, 0xe3, 0x00, 0x00, 0x02, 0x00};
    uint8_t enc[16], priv[16];
    uint8_t nid = mesh_k2(enc, priv, samples::net_key.data(), pp, 9);
    const net_key_t *k = tx_key(slot()->frnd_key_index);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->nid, nid);
    EXPECT_EQ(Bytes(k->privacy_key, k->privacy_key + 16), Bytes(priv, priv + 16));
}

TEST_F(LpnTest, NoFreeKeyEntryForTheCredentialsEndsTheSearch)
{
    cfg.net_key_num = 2;
    make_lpn(kLpn);
    lpn_req_params_t p = req_params();
    ASSERT_EQ(lpn_req(0, 0, &p), LPN_REQ_REASON_SUCCESS);
    advance_ms(100);
    offer(kFriend, offer_params());
    ASSERT_EQ(net_key_add(0x0777, samples::net_key.data()), 1u); /* the last free entry */
    advance_ms(400);
    EXPECT_EQ(slot()->lpn_state, LPN_FSM_IDLE);
    EXPECT_EQ(lpn_notices, (std::vector<Notice>{{0, LPN_CB_TYPE_ESTABLISH_FAIL_NO_OFFER, 0}}));
    EXPECT_TRUE(polls().empty());
}

/* ---- polling ---- */

struct WindowCase {
    uint8_t rx_delay;
    uint8_t widen;
    uint8_t rx_window;
    uint32_t idle;
    uint32_t scan;
    uint32_t retry;
};

TEST_F(LpnTest, ReceiveDelayWindowAndRetryIntervalOfEveryPoll)
{
    const WindowCase cases[] = {
        {10, 0, 20, 10, 20, 300},
        {100, 0, 250, 100, 250, 350},
        {10, 6, 20, 7, 26, 300},
        {2, 10, 20, 0, 30, 300},
        {255, 255, 255, 128, 510, 765},
    };
    make_lpn(kLpn);
    for (const WindowCase &c : cases) {
        SCOPED_TRACE(int(c.rx_delay));
        mesh_node.frnd_rx_delay = c.rx_delay;
        mesh_node.frnd_rx_widen = c.widen;
        fakes::state.sent.clear();
        lpn_req_params_t p = req_params();
        ASSERT_EQ(lpn_req(0, 0, &p), LPN_REQ_REASON_SUCCESS);
        EXPECT_EQ(to_hex(fakes::state.sent[0].params()).substr(2, 2),
                  to_hex(Bytes{c.rx_delay})) << "ReceiveDelay of the request";
        advance_ms(100);
        offer(kFriend, offer_params(c.rx_window));
        advance_ms(400);
        ASSERT_EQ(polls().size(), 1u);
        const fakes::Sent poll = polls()[0];
        EXPECT_EQ(poll.type, GAP_SCHED_TYPE_LPN_ADV);
        EXPECT_EQ(poll.idle_time, c.idle);
        EXPECT_EQ(poll.scan_time, c.scan);
        EXPECT_TRUE(poll.task_cb);
        EXPECT_EQ(lpn_poll_retry_interval(0), c.retry);
        /* Listening exactly in the window. */
        if (c.idle > 0) {
            advance_ms(c.idle - 1);
            EXPECT_FALSE(fakes::listening());
            advance_ms(1);
        }
        EXPECT_TRUE(fakes::listening());
        advance_ms(c.scan - 1);
        EXPECT_TRUE(fakes::listening());
        advance_ms(1);
        EXPECT_FALSE(fakes::listening());
        /* No answer: the same poll again after the retry interval and up to 255 ms. */
        if (c.retry > c.idle + c.scan) {
            advance_ms(c.retry - c.idle - c.scan - 1);
            EXPECT_EQ(polls().size(), 1u);
            advance_ms(1);
        }
        advance_ms(255);
        ASSERT_EQ(polls().size(), 2u);
        EXPECT_EQ(polls()[1].pdu, polls()[0].pdu);
        uint64_t gap = polls()[1].time_ms - polls()[0].time_ms;
        EXPECT_GE(gap, c.retry);
        EXPECT_LE(gap, c.retry + 255);
        lpn_deinit();
        net_key_delete(1);
        ASSERT_TRUE(lpn_init(1, FriendshipTest::lpn_cb));
    }
}

TEST_F(LpnTest, PollsEveryPollIntervalAfterAnUpdateAndTheWindowEndsWithTheAnswer)
{
    make_lpn(kLpn);
    const uint16_t key = establish(req_params(10, 100)); /* 1 s */
    EXPECT_EQ(fakes::state.quits.size(), 2u) << "the request's window and the first poll's";
    std::vector<uint64_t> times;
    for (int i = 0; i < 5; ++i) {
        size_t before = polls().size();
        advance_ms(999);
        ASSERT_EQ(polls().size(), before);
        advance_ms(1);
        ASSERT_EQ(polls().size(), before + 1);
        times.push_back(now_ms());
        EXPECT_EQ(polls().back().params(), Bytes{uint8_t((i + 1) & 1)}) << "FSN toggles";
        EXPECT_EQ(polls().back().net_key_index, key);
        advance_ms(mesh_node.frnd_rx_delay + 3);
        ASSERT_TRUE(update(0, samples::iv_index, 0));
        EXPECT_FALSE(fakes::listening()) << "the window ends with the answer";
        EXPECT_TRUE(fakes::state.windows.back().quit);
        EXPECT_EQ(fakes::state.windows.back().close_ms - fakes::state.windows.back().open_ms, 3u);
    }
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_EQ(times[i] - times[i - 1], 1000u + mesh_node.frnd_rx_delay + 3);
    EXPECT_EQ(slot()->poll_count, 0);
}

TEST_F(LpnTest, MoreDataPollsAtOnceAndAnUpdateWithMdTwoIsIgnored)
{
    make_lpn(kLpn);
    establish();
    advance_ms(10000);
    ASSERT_EQ(polls().size(), 2u);
    advance_ms(11);
    const SlotView before = view();
    ASSERT_TRUE(update(0, samples::iv_index, 2));
    EXPECT_TRUE(view() == before);
    EXPECT_TRUE(fakes::listening());
    EXPECT_EQ(polls().size(), 2u);
    ASSERT_TRUE(update(0, samples::iv_index, 1));
    ASSERT_EQ(polls().size(), 3u);
    EXPECT_EQ(polls()[2].time_ms, now_ms());
    EXPECT_EQ(polls()[1].params(), hex("01"));
    EXPECT_EQ(polls()[2].params(), hex("00"));
    EXPECT_EQ(slot()->poll_count, 1);
}

TEST_F(LpnTest, AMessageFromTheFriendIsFollowedByAPollWithTheOtherFsn)
{
    make_lpn(kLpn);
    const uint16_t key = establish();
    advance_ms(10000 + 11);
    ASSERT_EQ(polls().size(), 2u);
    receive(hex("66a1a2a3a4a5a6a7a8a9"), kPeer, 0xFFFF, 0x000800, false, 4, key);
    ASSERT_EQ(polls().size(), 3u);
    EXPECT_EQ(polls()[2].params(), hex("00"));
    EXPECT_TRUE(fakes::state.windows.back().quit) << "the message ended the window";
    EXPECT_EQ(log_count("lpn_handle_cache_pkt: fail"), 0u);
    /* The same message on the master key (not from the friend) changes nothing. */
    receive(hex("66a1a2a3a4a5a6a7a8a9"), kPeer, 0xFFFF, 0x000801, false, 4, 0);
    EXPECT_EQ(polls().size(), 3u);
}

TEST_F(LpnTest, AMessageInsteadOfTheFirstUpdateIsReported)
{
    make_lpn(kLpn);
    lpn_req_params_t p = req_params();
    ASSERT_EQ(lpn_req(0, 0, &p), LPN_REQ_REASON_SUCCESS);
    advance_ms(100);
    offer(kFriend, offer_params());
    advance_ms(400 + 11);
    receive(hex("0a05000f"), kPeer, kLpn, 0x000900, true, 4, slot()->frnd_key_index);
    EXPECT_EQ(log_count("lpn_handle_cache_pkt: fail, lpn misses the first frnd update & fn "
                        "discarded it!"),
              1u);
    EXPECT_EQ(polls().size(), 2u);
    EXPECT_EQ(slot()->lpn_state, LPN_FSM_POLL);
}

/* ---- friend loss ---- */

TEST_F(LpnTest, EightUnansweredPollsLoseTheFriendAndANewSearchNamesIt)
{
    make_lpn(kLpn);
    establish(req_params(50, 600)); /* 5 s */
    fakes::state.hb_triggers.clear();
    const size_t answered = polls().size();
    advance_ms(5000 + 8 * (300 + 255));
    EXPECT_EQ(polls().size(), answered + 8);
    auto p = polls();
    for (size_t i = answered + 1; i < p.size(); ++i) {
        EXPECT_GE(p[i].time_ms - p[i - 1].time_ms, 300u);
        EXPECT_LE(p[i].time_ms - p[i - 1].time_ms, 555u);
        EXPECT_EQ(p[i].pdu, p[answered].pdu) << "the same FSN each time";
    }
    EXPECT_EQ(slot()->lpn_state, LPN_FSM_IDLE);
    EXPECT_EQ(lpn_notices.back(), (Notice{0, LPN_CB_TYPE_FRIENDSHIP_LOST, kFriend}));
    EXPECT_EQ(fakes::state.hb_triggers, std::vector<hb_trigger_type_t>{HB_TRIGGER_LPN});
    EXPECT_EQ(log_count("lpn_handle_timeout: frnd poll fail!"), 1u);
    EXPECT_EQ(net_key_valid_num(), 1u) << "credentials deleted";
    EXPECT_EQ(lpn_frnd_key_get(0), mesh_node.net_key_num);
    EXPECT_EQ(slot()->fn_addr, kFriend);

    /* A new search: PreviousAddress names the lost friend, the LPNCounter is the next. */
    lpn_req_params_t rp = req_params();
    ASSERT_EQ(lpn_req(0, 0, &rp), LPN_REQ_REASON_SUCCESS);
    const fakes::Sent req = fakes::sent_with(TRANS_FRND_REQ).back();
    EXPECT_EQ(to_hex(req.params()).substr(10), "2345" "01" "0001");
}

TEST_F(LpnTest, NoUpdateAfterTheFirstPollEndsTheEstablishment)
{
    make_lpn(kLpn);
    lpn_req_params_t p = req_params();
    ASSERT_EQ(lpn_req(0, 0, &p), LPN_REQ_REASON_SUCCESS);
    advance_ms(100);
    offer(kFriend, offer_params());
    advance_ms(400 + 8 * 555);
    EXPECT_EQ(polls().size(), 8u);
    EXPECT_EQ(slot()->lpn_state, LPN_FSM_IDLE);
    EXPECT_EQ(lpn_notices.back().type, LPN_CB_TYPE_ESTABLISH_FAIL_NO_UPDATE);
    EXPECT_TRUE(fakes::state.hb_triggers.empty());
    EXPECT_EQ(net_key_valid_num(), 1u);
}

TEST_F(LpnTest, LeavingTheFriendSendsFriendClear)
{
    make_lpn(kLpn);
    const uint16_t key = establish();
    EXPECT_FALSE(lpn_clear(1));
    fakes::state.sent.clear();
    ASSERT_TRUE(lpn_clear(0));
    ASSERT_EQ(fakes::state.sent.size(), 1u);
    const fakes::Sent &clear = fakes::state.sent[0];
    EXPECT_EQ(to_hex(clear.pdu), "05" "1201" "0000");
    EXPECT_EQ(clear.dst, kFriend);
    EXPECT_EQ(clear.ttl, 127);
    EXPECT_EQ(clear.net_key_index, 0u);
    EXPECT_EQ(log_count("frnd_clear: fn idx 0, fn addr 0x2345"), 1u);
    EXPECT_EQ(slot()->lpn_state, LPN_FSM_IDLE);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_INVALID);
    EXPECT_EQ(lpn_notices.back(), (Notice{0, LPN_CB_TYPE_FRIENDSHIP_LOST, kFriend}));
    EXPECT_FALSE(lpn_clear(0));
    EXPECT_FALSE(lpn_frnd_exist());
    advance_ms(60000);
    EXPECT_TRUE(polls().size() <= 2u);
}

/* ---- subscription list ---- */

TEST_F(LpnTest, SubscriptionListMessagesAndTheirConfirmation)
{
    make_lpn(kLpn);
    uint16_t addrs[7] = {0xC001, 0xC002, 0xC003, 0xC004, 0xC005, 0xC006, 0xC007};
    EXPECT_FALSE(frnd_sub_list_add_rm(0, addrs, 1, true)) << "no friend yet";
    const uint16_t key = establish();
    fakes::state.sent.clear();
    ASSERT_TRUE(frnd_sub_list_add_rm(0, addrs, 7, true));
    ASSERT_EQ(fakes::state.sent.size(), 1u);
    const fakes::Sent &add = fakes::state.sent[0];
    EXPECT_EQ(to_hex(add.pdu), "07" "00" "c001c002c003c004c005");
    EXPECT_EQ(add.dst, kFriend);
    EXPECT_EQ(add.ttl, 0);
    EXPECT_EQ(add.net_key_index, key);
    EXPECT_EQ(add.type, GAP_SCHED_TYPE_LPN_ADV);
    EXPECT_EQ(add.idle_time, mesh_node.frnd_rx_delay);
    EXPECT_EQ(add.scan_time, 20u);
    EXPECT_FALSE(add.task_cb);

    /* Confirmations: another number, from another node, on the master key: nothing. */
    advance_ms(mesh_node.frnd_rx_delay + 1);
    receive_ctl(TRANS_FRND_SUB_LIST_CONF, hex("01"), kFriend, kLpn, friend_seq++, 0, key);
    receive_ctl(TRANS_FRND_SUB_LIST_CONF, hex("00"), kFriend2, kLpn, friend_seq++, 0, key);
    receive_ctl(TRANS_FRND_SUB_LIST_CONF, hex("00"), kFriend, kLpn, friend_seq++, 0, 0);
    EXPECT_EQ(slot()->tran_num, 0);
    receive_ctl(TRANS_FRND_SUB_LIST_CONF, hex("00"), kFriend, kLpn, friend_seq++, 0, key);
    EXPECT_EQ(slot()->tran_num, 1);
    EXPECT_EQ(log_count("lpn_handle_msg: trans num 0 acked"), 1u);
    ASSERT_TRUE(frnd_sub_list_add_rm(0, addrs + 5, 2, false));
    EXPECT_EQ(to_hex(fakes::state.sent.back().pdu), "08" "01" "c006c007");
    EXPECT_FALSE(frnd_sub_list_add_rm(3, addrs, 2, false));
}

/* ---- IV Update and Key Refresh through the friend ---- */

TEST_F(LpnTest, IvUpdateComesThroughFriendUpdates)
{
    make_lpn(kLpn);
    establish(req_params(10, 100));
    mesh_node.iv_timer_count = MESH_IV_INDEX_192H;
    advance_ms(1000 + 12);
    ASSERT_TRUE(update(FRND_UPDATE_FLAG_IV_UPDATE, samples::iv_index + 1, 0));
    EXPECT_EQ(mesh_node.iv_index, samples::iv_index + 1);
    EXPECT_EQ(mesh_node.iv_update_flag, 1);
    EXPECT_EQ(iv_index_get_tx_value(), samples::iv_index);
    mesh_node.iv_timer_count = MESH_IV_INDEX_192H;
    advance_ms(1000 + 12);
    ASSERT_TRUE(update(0, samples::iv_index + 1, 0));
    EXPECT_EQ(mesh_node.iv_update_flag, 0);
    EXPECT_EQ(iv_index_get_tx_value(), samples::iv_index + 1);
    /* An older IV index is not taken. */
    advance_ms(1000 + 12);
    ASSERT_TRUE(update(0, samples::iv_index, 0));
    EXPECT_EQ(mesh_node.iv_index, samples::iv_index + 1);
    EXPECT_EQ(polls().back().iv_index, samples::iv_index + 1);
}

TEST_F(LpnTest, KeyRefreshComesThroughFriendUpdates)
{
    make_lpn(kLpn);
    const uint16_t key = establish(req_params(10, 100));
    /* Phase 1, as the configuration server does it: the new keys, and the friendship
     * credentials from the new network key. */
    const Bytes new_net = hex("00112233445566778899aabbccddeeff");
    const Bytes new_app = hex("ffeeddccbbaa99887766554433221100");
    ASSERT_TRUE(net_key_update(0, samples::net_key_index_g, new_net.data()));
    ASSERT_TRUE(app_key_update(0, 0, samples::app_key_index_g, new_app.data()));
    lpn_frnd_key_upd(0);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_UPDATE1);

    /* The Key Refresh flag on the old credentials does not count. */
    advance_ms(1000 + 12);
    ASSERT_TRUE(update(FRND_UPDATE_FLAG_KEY_REFRESH, samples::iv_index, 0, kFriend, key, 0));
    EXPECT_EQ(key_state(0), MESH_KEY_STATE_UPDATE1);
    /* On the new ones: phase 2. */
    advance_ms(1000 + 12);
    ASSERT_TRUE(update(FRND_UPDATE_FLAG_KEY_REFRESH, samples::iv_index, 0, kFriend, key, 1));
    EXPECT_EQ(key_state(0), MESH_KEY_STATE_REFRESH1);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_REFRESH1);
    EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_REFRESH1);
    EXPECT_EQ(log_count("lpn_handle_frnd_upd: Key Refreshing Phase 1 -> 2!"), 1u);
    /* The polls now go out on the new credentials. */
    advance_ms(1000);
    EXPECT_EQ(tx_key(key), mesh_node.net_key_list[key].pnet_key[1]);
    /* Flag cleared: phase 3, back to normal with the new keys only. */
    advance_ms(12);
    ASSERT_TRUE(update(0, samples::iv_index, 0, kFriend, key, 1));
    EXPECT_EQ(key_state(0), MESH_KEY_STATE_NORMAL2);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_NORMAL2);
    EXPECT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_NORMAL2);
    EXPECT_EQ(mesh_node.net_key_list[0].pnet_key[0], nullptr);
    EXPECT_EQ(mesh_node.net_key_list[key].pnet_key[0], nullptr);
}

TEST_F(LpnTest, KeyRefreshSkipsToNormalWhenTheFriendIsAlreadyThere)
{
    make_lpn(kLpn);
    const uint16_t key = establish(req_params(10, 100));
    const Bytes new_net = hex("00112233445566778899aabbccddeeff");
    ASSERT_TRUE(net_key_update(0, samples::net_key_index_g, new_net.data()));
    lpn_frnd_key_upd(0);
    advance_ms(1000 + 12);
    ASSERT_TRUE(update(0, samples::iv_index, 0, kFriend, key, 1));
    EXPECT_EQ(key_state(0), MESH_KEY_STATE_NORMAL2);
    EXPECT_EQ(key_state(key), MESH_KEY_STATE_NORMAL2);
    EXPECT_EQ(log_count("Key Refreshing Phase"), 2u);
}

TEST_F(LpnTest, AccessMessagesWithTheFriendshipFlagUseTheFriendshipCredentials)
{
    make_lpn(kLpn);
    Bytes payload = hex("8202c0ffee");
    mesh_msg_t msg{};
    mesh_msg_cfg(&msg);
    auto send = [&](bool frnd) {
        Bytes buf = payload;
        buf.resize(payload.size() + 8);
        msg = mesh_msg_t{};
        mesh_msg_cfg(&msg);
        msg.pbuffer = buf.data();
        msg.msg_len = uint16_t(payload.size());
        msg.src = kLpn;
        msg.dst = 0xC001;
        msg.seq = mesh_node.seq;
        msg.iv_index = iv_index_get_tx_value();
        msg.ttl = 5;
        msg.akf = 1;
        msg.app_key_index = 0;
        msg.frnd_flag = frnd;
        EXPECT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    };
    send(true);
    EXPECT_EQ(fakes::state.sent.back().net_key_index, 0u) << "no friendship yet";
    const uint16_t key = establish();
    send(true);
    EXPECT_EQ(fakes::state.sent.back().net_key_index, key);
    send(false);
    EXPECT_EQ(fakes::state.sent.back().net_key_index, 0u);
}

/* ---- control messages that must change nothing ---- */

struct BadCtl {
    const char *name;
    uint8_t opcode;
    Bytes params;
    uint16_t src;
    uint16_t dst;
    bool frnd_key;
};

TEST_F(LpnTest, FriendshipControlMessagesOfWrongLengthOrSourceChangeNothing)
{
    make_lpn(kLpn);
    const uint16_t key = establish(req_params(10, 100));
    advance_ms(1000 + 11); /* a poll's window is open */
    ASSERT_TRUE(fakes::listening());
    fakes::state.sent.clear();
    lpn_notices.clear();
    const uint32_t iv = samples::iv_index + 1;
    const Bytes iv_upd = update_params(FRND_UPDATE_FLAG_IV_UPDATE, iv, 0);
    Bytes iv_upd_long = iv_upd;
    iv_upd_long.push_back(0);
    const BadCtl cases[] = {
        {"update of 5 octets", TRANS_FRND_UPDATE, Bytes(iv_upd.begin(), iv_upd.end() - 1), kFriend,
         kLpn, true},
        {"update of 7 octets", TRANS_FRND_UPDATE, iv_upd_long, kFriend, kLpn, true},
        {"update from another node", TRANS_FRND_UPDATE, iv_upd, kFriend2, kLpn, true},
        {"update from a group", TRANS_FRND_UPDATE, iv_upd, 0xC001, kLpn, true},
        {"update on the master key", TRANS_FRND_UPDATE, iv_upd, kFriend, kLpn, false},
        {"update to another node", TRANS_FRND_UPDATE, iv_upd, kFriend, 0x1202, true},
        {"update to all nodes", TRANS_FRND_UPDATE, iv_upd, kFriend, 0xFFFF, true},
        {"update with MD 2", TRANS_FRND_UPDATE, update_params(2, iv, 2), kFriend, kLpn, true},
        {"offer while established", TRANS_FRND_OFFER, offer_params(), kFriend2, kLpn, false},
        {"offer of 7 octets", TRANS_FRND_OFFER, hex("14040a9c000000"), kFriend2, kLpn, false},
        {"confirm of 2 octets", TRANS_FRND_SUB_LIST_CONF, hex("0000"), kFriend, kLpn, true},
        {"confirm of 0 octets", TRANS_FRND_SUB_LIST_CONF, Bytes(), kFriend, kLpn, true},
        {"clear confirm of 3 octets", TRANS_FRND_CLEAR_CONF, hex("120100"), kFriend, kLpn, false},
    };
    mesh_node.iv_timer_count = MESH_IV_INDEX_192H;
    const SlotView before = view();
    for (const BadCtl &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(handle_ctl(false, c.opcode, c.params, c.src, c.dst, 0, c.frnd_key ? key : 0))
            << "a friendship message for the LPN is consumed even when refused";
        EXPECT_TRUE(view() == before);
        EXPECT_EQ(mesh_node.iv_index, samples::iv_index);
        EXPECT_EQ(mesh_node.iv_update_flag, 0);
        EXPECT_TRUE(fakes::listening()) << "the window stays open";
        EXPECT_TRUE(fakes::state.sent.empty());
        EXPECT_TRUE(lpn_notices.empty());
    }
    /* The friend's messages are not the LPN's. */
    for (uint8_t opcode : {uint8_t(TRANS_FRND_POLL), uint8_t(TRANS_FRND_REQ),
                           uint8_t(TRANS_FRND_CLEAR), uint8_t(TRANS_HB)})
        EXPECT_FALSE(handle_ctl(false, opcode, hex("00"), kFriend, kLpn, 0, key));
    /* And the valid one does change it. */
    ASSERT_TRUE(update(FRND_UPDATE_FLAG_IV_UPDATE, iv, 0));
    EXPECT_EQ(mesh_node.iv_index, iv);
}

/* ---- start-up ---- */

TEST_F(LpnTest, StartChecks)
{
    features.lpn = MESH_FEATURE_UNSUPPORTED;
    make_node(kLpn);
    EXPECT_FALSE(lpn_init(1, nullptr));
    EXPECT_EQ(log_count("lpn_init: fail, lpn features is not supported!"), 1u);
    mesh_node.features.lpn = MESH_FEATURE_DISABLE;
    EXPECT_FALSE(lpn_init(3, nullptr)); /* 5 entries: at most 2 friendships */
    EXPECT_EQ(log_count("lpn_init: fail, fn num is limited by net key num!"), 1u);
    host_rtos::heap_fail_nth(1);
    EXPECT_FALSE(lpn_init(2, nullptr));
    EXPECT_EQ(log_count("lpn_init: fail to allocate memory!"), 1u);
    ASSERT_TRUE(lpn_init(2, nullptr));
    EXPECT_EQ(mesh_node.features.lpn, MESH_FEATURE_ENABLE);
    EXPECT_EQ(mesh_node.frnd_key_num, 2);
    EXPECT_FALSE(lpn_filter());
    frnd_poll_cb(nullptr, MESH_MSG_SEND_STAT_SENT, 7);
    EXPECT_EQ(log_count("frnd_poll_cb: fail, idx 7, fn num 2"), 1u);
}

}  // namespace
