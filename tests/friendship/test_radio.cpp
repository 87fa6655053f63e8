/*
 * The low power node on the real GAP scheduler and simulated controller: each poll is
 * one advertising event, then the radio stays off for the receive delay, then the
 * receiver is on for the receive window and goes off as soon as the friend's answer is
 * in; messages the friend holds arrive poll by poll; a silent friend is given up after
 * eight polls. And the friend node the same way: its offer after the computed delay,
 * its answer to a poll on air in the low power node's receive window. All times on the
 * virtual clock.
 */
#include <gtest/gtest.h>

#include "friendship_lpn.h"
#include "host_bt_radio.h"
#include "lpn_radio.h"

namespace {

using host_rtos::ms;
using host_rtos::Time;

class RadioTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(lpn_radio::stop(), ""); }

    /* Receiver switchings from t on. */
    static std::vector<host_bt::radio::ScanSwitch> switches_from(Time t)
    {
        std::vector<host_bt::radio::ScanSwitch> out;
        for (const auto &s : host_bt::radio::scan_switches())
            if (s.at_ns >= t)
                out.push_back(s);
        return out;
    }

    static const lpn_radio::Heard &last_poll()
    {
        static lpn_radio::Heard none{};
        const auto &h = lpn_radio::heard();
        for (auto it = h.rbegin(); it != h.rend(); ++it)
            if (it->opcode == TRANS_FRND_POLL)
                return *it;
        return none;
    }
};

TEST_F(RadioTest, APollIsOneEventThenTheReceiveDelayThenAWindowEndedByTheAnswer)
{
    lpn_radio::Options o;
    o.poll_interval = 10;
    o.rx_delay = 50;
    o.rx_window = 100;
    ASSERT_TRUE(lpn_radio::start(o));
    const uint64_t events_before = host_bt::radio::events().size();
    host_rtos::run_for(ms(1100));
    const lpn_radio::Heard poll = last_poll();
    ASSERT_GT(poll.end_ns, 0u);
    /* One advertising event for the poll (and nothing else sent). */
    EXPECT_EQ(host_bt::radio::events().size(), events_before + 1);
    auto sw = switches_from(poll.start_ns);
    ASSERT_GE(sw.size(), 2u);
    EXPECT_TRUE(sw[0].on);
    /* The receiver waits the receive delay after the event (radio idle)... */
    EXPECT_GE(sw[0].at_ns, poll.end_ns + ms(o.rx_delay));
    EXPECT_LE(sw[0].at_ns, poll.end_ns + ms(o.rx_delay) + host_bt::radio::command_latency_ns() * 2);
    /* ...and goes off at the answer (delivered at ReceiveDelay + 2 ms), well before the
     * 100 ms window would end. */
    EXPECT_FALSE(sw[1].on);
    EXPECT_LE(sw[1].at_ns - sw[0].at_ns, ms(5));
    EXPECT_EQ(lpn_radio::answers_sent(), lpn_radio::answers_received());
}

TEST_F(RadioTest, WithoutAnAnswerTheWindowLastsTheReceiveWindowAndTheFriendIsLost)
{
    lpn_radio::Options o;
    o.poll_interval = 10;
    o.rx_window = 40;
    o.friend_answers = false;
    ASSERT_TRUE(lpn_radio::start(o));
    const Time t0 = host_rtos::now();
    host_rtos::run_for(ms(1100));
    const lpn_radio::Heard poll = last_poll();
    auto sw = switches_from(poll.start_ns);
    ASSERT_GE(sw.size(), 2u);
    EXPECT_TRUE(sw[0].on);
    EXPECT_FALSE(sw[1].on);
    EXPECT_GE(sw[1].at_ns - sw[0].at_ns, ms(o.rx_window));
    EXPECT_LE(sw[1].at_ns - sw[0].at_ns,
              ms(o.rx_window) + 2 * host_bt::radio::command_latency_ns());
    host_rtos::run_for(ms(8 * 600));
    /* The first poll (answered: it established the friendship), then eight in vain. */
    EXPECT_EQ(lpn_radio::usage(0, host_rtos::now()).polls, 1u + MESH_LPN_FRND_POLL_TIMES);
    (void)t0;
    ASSERT_FALSE(lpn_radio::notices().empty());
    EXPECT_EQ(lpn_radio::notices().back(),
              std::make_pair(int(LPN_CB_TYPE_FRIENDSHIP_LOST), uint16_t(0x2345)));
    EXPECT_FALSE(host_bt::radio::receiving());
}

TEST_F(RadioTest, MessagesTheFriendHoldsArriveOnePerPollInOneBurst)
{
    lpn_radio::Options o;
    o.poll_interval = 100;
    ASSERT_TRUE(lpn_radio::start(o));
    for (int i = 0; i < 3; ++i)
        lpn_radio::queue_message();
    const Time t0 = host_rtos::now();
    host_rtos::run_for(ms(10000 + 500));
    EXPECT_EQ(lpn_radio::messages_received(), 3u);
    /* The regular poll, one after each message, and the update with MD 0 ends it. */
    EXPECT_EQ(lpn_radio::usage(t0, host_rtos::now()).polls, 4u);
    EXPECT_EQ(lpn_radio::answers_sent(), lpn_radio::answers_received());
}

TEST_F(RadioTest, TheRadioIsOnForAShareThatFallsWithThePollInterval)
{
    double shares[3] = {};
    const uint32_t intervals[3] = {10, 100, 1000};
    for (int i = 0; i < 3; ++i) {
        lpn_radio::Options o;
        o.poll_interval = intervals[i];
        ASSERT_TRUE(lpn_radio::start(o));
        const Time t0 = host_rtos::now();
        host_rtos::run_for(host_rtos::sec(1000));
        const lpn_radio::Usage u = lpn_radio::usage(t0, host_rtos::now());
        shares[i] = u.share();
        /* One poll an interval after each answer (which comes some 15 ms after the poll). */
        EXPECT_LE(u.polls, 1000u * 10 / intervals[i]);
        EXPECT_GE(u.polls, uint64_t(1000.0 / (intervals[i] / 10.0 + 0.05)));
        EXPECT_EQ(lpn_radio::stop(), "");
    }
    EXPECT_GT(shares[0], shares[1]);
    EXPECT_GT(shares[1], shares[2]);
    EXPECT_LT(shares[0], 0.02) << "a poll a second keeps the radio on less than 2%";

    lpn_radio::Options scanning;
    scanning.lpn = false;
    ASSERT_TRUE(lpn_radio::start(scanning));
    const Time t0 = host_rtos::now();
    host_rtos::run_for(host_rtos::sec(100));
    EXPECT_GT(lpn_radio::usage(t0, host_rtos::now()).share(), 0.999);
}

}  // namespace

namespace {

/* Events the friend node sent with this control opcode from t on. */
std::vector<lpn_radio::Heard> sent_from(host_rtos::Time t, uint8_t opcode)
{
    std::vector<lpn_radio::Heard> out;
    for (const lpn_radio::Heard &h : lpn_radio::heard())
        if (h.start_ns >= t && h.opcode == opcode)
            out.push_back(h);
    return out;
}

class FriendRadioTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(lpn_radio::stop(), ""); }
};

TEST_F(FriendRadioTest, TheFriendsAnswerIsOnAirWhileTheLowPowerNodeListens)
{
    const uint8_t delays[] = {10, 80, 200};
    const uint8_t window = 20;
    for (uint8_t rx_delay : delays) {
        SCOPED_TRACE(int(rx_delay));
        ASSERT_TRUE(lpn_radio::start_friend(window));
        /* The offer: (1.5 x 20 + 1 x 55) = 85 ms, raised to 100 ms after the request. */
        const host_rtos::Time t_req = host_rtos::now();
        lpn_radio::lpn_sends_request(rx_delay, 100);
        host_rtos::run_for(ms(300));
        auto offers = sent_from(t_req, TRANS_FRND_OFFER);
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_GE(offers[0].start_ns, t_req + ms(100));
        EXPECT_LE(offers[0].start_ns, t_req + ms(110));

        /* The first poll, as the LPN's event ends now: its window is [delay, delay + 20). */
        const host_rtos::Time t_poll = host_rtos::now();
        lpn_radio::lpn_sends_poll(0);
        host_rtos::run_for(ms(600));
        auto updates = sent_from(t_poll, TRANS_FRND_UPDATE);
        ASSERT_EQ(updates.size(), 11u) << "a friend's answer is advertised in 11 events";
        EXPECT_EQ(updates[0].params, (std::vector<uint8_t>{0, 0x12, 0x34, 0x56, 0x78, 0}));
        const host_rtos::Time open = t_poll + ms(rx_delay);
        const host_rtos::Time close = open + ms(window);
        size_t inside = 0;
        for (const lpn_radio::Heard &u : updates)
            inside += (u.start_ns >= open && u.end_ns <= close) ? 1 : 0;
        EXPECT_GE(inside, 2u) << "heard in the window, with a spare";
        EXPECT_GE(updates[0].start_ns, t_poll + ms(rx_delay > 15 ? rx_delay - 15 : 0));
        EXPECT_LT(updates[0].start_ns, open) << "on air before the window opens";
        EXPECT_EQ(lpn_radio::stop(), "");
    }
    ASSERT_TRUE(lpn_radio::start_friend(window)); /* for TearDown */
}

}  // namespace
