/*
 * Friendship in the simulator: whole nodes (lattice with both friendship roles, the mesh
 * stack, the GAP scheduler and the simulated controller, each node its own module copy)
 * on the radio medium.
 *
 * Node 0 is a low power node (0x0001) that does not scan; nodes 1 (0x0002) and 2 (0x0003)
 * are friends, node 1 heard by the LPN at -45 dBm, node 2 at -80 dBm; node 3 (0x0004)
 * sends messages and hears both friends but not the LPN. The LPN befriends the better
 * candidate, keeps its subscription list there, receives while it sleeps what is sent
 * to it and its group (unsegmented and segmented, in order, each once), follows an IV
 * Update through its friend, notices its friend gone after eight polls, finds the other
 * one (which has the old friend clear its state), and follows a Key Refresh through the
 * new friend.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runner.h"

namespace {

constexpr sim::Time MS = 1000000u;
constexpr uint32_t kLpn = 0, kFriendA = 1, kFriendB = 2, kSender = 3;
constexpr uint16_t kGroup = 0xC001;
constexpr uint32_t kIv = 0x12345678;

const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kNewNetKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};

/* Friendship notifications by type (sim_friendship_t). */
enum { LPN_ESTABLISHED = 0, LPN_NO_OFFER = 1, LPN_NO_UPDATE = 2, LPN_LOST = 3 };
enum { FN_ESTABLISHING = 0, FN_NO_POLL = 1, FN_ESTABLISHED = 2, FN_LOST = 3 };
enum { STATE_IDLE = 0, STATE_ESTABLISHED = 3 };

uint16_t addr_of(uint32_t node)
{
    return static_cast<uint16_t>(0x0001 + node);
}

/* A vendor message of the simulated nodes' model, tagged; size octets in all (more than
 * 11 makes it a segmented message). */
std::vector<uint8_t> message(uint8_t tag, size_t size)
{
    std::vector<uint8_t> p(size, 0);
    p[0] = 0xC1;
    p[1] = 0x5D;
    p[2] = 0x00;
    p[3] = tag;
    for (size_t i = 4; i < size; ++i)
        p[i] = static_cast<uint8_t>(tag + i);
    return p;
}

class SimFriendship : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::RunnerOptions o;
        o.nodes = 4;
        o.seed = 23;
        r = std::make_unique<sim::Runner>(o);
        ASSERT_TRUE(r->ok()) << r->error();
        r->medium().connect(kLpn, kFriendA, -45);
        r->medium().connect(kLpn, kFriendB, -80);
        r->medium().connect(kFriendA, kFriendB, -50);
        r->medium().connect(kSender, kFriendA, -50);
        r->medium().connect(kSender, kFriendB, -50);
        for (uint32_t i = 0; i < 4; ++i) {
            sim_mesh_setup_t m;
            std::memset(&m, 0, sizeof(m));
            m.unicast_addr = addr_of(i);
            m.iv_index = kIv;
            m.ttl = 5;
            std::memcpy(m.net_key, kNetKey, 16);
            m.has_app_key = 1;
            std::memcpy(m.app_key, kAppKey, 16);
            if (i == kLpn) {
                m.sub_num = 1;
                m.sub_addr[0] = kGroup;
            }
            m.seq = 0x1000 * (i + 1);
            r->mesh_setup(i, m);
        }
        r->on_access([this](const sim::AccessRx &rx) {
            if (rx.node == kLpn && rx.payload.size() >= 4)
                lpn_tags.push_back(rx.payload[3]);
        });
        r->run_for(50 * MS);
    }

    void TearDown() override { EXPECT_EQ(r->stop(), 0u); }

    void run_s(double s) { r->run_for(static_cast<sim::Time>(s * 1000) * MS); }
    sim_friendship_t f(uint32_t node) { return r->friendship(node); }

    /* The LPN's search: a poll every 2 s, PollTimeout 10 s, offers delayed by their
     * reception (RSSIFactor 2.5). */
    int search()
    {
        sim_lpn_params_t p;
        std::memset(&p, 0, sizeof(p));
        p.poll_interval = 20;
        p.poll_timeout = 100;
        p.min_queue_size_log = 2;
        p.rssi_factor = 3;
        p.rx_delay = 10;
        return r->lpn_start(kLpn, p);
    }

    void send(uint8_t tag, uint16_t dst, size_t size)
    {
        ASSERT_EQ(r->access_send(kSender, dst, 5, message(tag, size)), 0);
        r->run_for(200 * MS);
    }

    /* IV Update or Key Refresh step on every node but the LPN (which must learn it from
     * its friend). */
    void iv_update_all(int op)
    {
        for (uint32_t n : {kFriendA, kFriendB, kSender})
            r->iv_update(n, op);
    }

    std::unique_ptr<sim::Runner> r;
    std::vector<uint8_t> lpn_tags;
};

TEST_F(SimFriendship, LowPowerNodeThroughItsFriendsLifetime)
{
    /* ---- the better of two friends ---- */
    ASSERT_EQ(r->friend_start(kFriendA, 2, 8), 0);
    ASSERT_EQ(r->friend_start(kFriendB, 2, 8), 0);
    r->scan(kLpn, false);
    ASSERT_EQ(search(), 0);
    run_s(3);
    sim_friendship_t lpn = f(kLpn);
    ASSERT_EQ(lpn.lpn_state, STATE_ESTABLISHED);
    EXPECT_EQ(lpn.lpn_friend, addr_of(kFriendA)) << "the stronger candidate offered first";
    EXPECT_EQ(lpn.lpn_events[LPN_ESTABLISHED], 1u);
    sim_friendship_t a = f(kFriendA), b = f(kFriendB);
    EXPECT_EQ(a.fn_state[0], STATE_ESTABLISHED);
    EXPECT_EQ(a.fn_lpn[0], addr_of(kLpn));
    EXPECT_EQ(a.fn_events[FN_ESTABLISHED], 1u);
    EXPECT_EQ(b.fn_events[FN_ESTABLISHING], 1u) << "the other candidate offered too";
    EXPECT_EQ(b.fn_events[FN_NO_POLL], 1u);
    EXPECT_EQ(b.fn_state[0], STATE_IDLE);

    /* ---- its group at the friend ---- */
    ASSERT_EQ(r->lpn_sub_list(kLpn, {kGroup}, true), 1);
    run_s(1);
    EXPECT_EQ(f(kFriendA).fn_sub_count[0], 1);
    EXPECT_EQ(f(kLpn).lpn_tran_num, 1) << "confirmed";

    /* ---- messages while it sleeps: unsegmented and segmented, to it and its group ---- */
    send(1, addr_of(kLpn), 8);
    send(2, kGroup, 8);
    send(3, addr_of(kLpn), 30);
    send(4, kGroup, 26);
    send(5, 0xC002, 8); /* not its group */
    run_s(5);
    EXPECT_EQ(lpn_tags, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(f(kFriendA).fn_queued[0], 1) << "only its answer to the last poll is left";

    /* ---- an IV Update through the friend ---- */
    r->iv_update(kLpn, 2); /* the duration rules of the LPN are off: its clock is young */
    iv_update_all(1);
    run_s(4);
    lpn = f(kLpn);
    EXPECT_EQ(lpn.iv_index, kIv + 1);
    EXPECT_EQ(lpn.iv_update, 1);
    iv_update_all(0);
    run_s(4);
    lpn = f(kLpn);
    EXPECT_EQ(lpn.iv_index, kIv + 1);
    EXPECT_EQ(lpn.iv_update, 0);
    EXPECT_EQ(lpn.lpn_state, STATE_ESTABLISHED);

    /* ---- the friend disappears: eight polls, then a new search ---- */
    r->medium().disconnect(kLpn, kFriendA);
    const sim::Time gone = r->now();
    sim_friendship_t before = f(kLpn);
    while (f(kLpn).lpn_events[LPN_LOST] == before.lpn_events[LPN_LOST] &&
           r->now() < gone + 20000 * MS)
        r->run_for(50 * MS);
    lpn = f(kLpn);
    ASSERT_EQ(lpn.lpn_events[LPN_LOST], 1u);
    EXPECT_EQ(lpn.lpn_state, STATE_IDLE);
    EXPECT_GT(r->now() - gone, 2000 * MS) << "not before the next regular poll";
    EXPECT_LT(r->now() - gone, 2000 * MS + 8 * 600 * MS);
    EXPECT_EQ(f(kFriendA).fn_state[0], STATE_ESTABLISHED) << "its poll timeout has not run out";
    ASSERT_EQ(search(), 0);
    run_s(2.5);
    lpn = f(kLpn);
    ASSERT_EQ(lpn.lpn_state, STATE_ESTABLISHED);
    EXPECT_EQ(lpn.lpn_friend, addr_of(kFriendB));
    /* The new friend told the old one, which cleared its state before its poll timeout
     * would have (10 s after the last poll it heard), and confirmed. */
    a = f(kFriendA);
    b = f(kFriendB);
    EXPECT_EQ(a.fn_state[0], STATE_IDLE);
    EXPECT_EQ(a.fn_events[FN_LOST], 1u);
    EXPECT_LT(r->now() - gone, 10000 * MS);
    EXPECT_EQ(b.fn_state[0], STATE_ESTABLISHED);
    EXPECT_EQ(b.fn_clearing[0], 0) << "the old friend's confirmation stopped the repetition";

    /* ---- the new friend serves it ---- */
    ASSERT_EQ(r->lpn_sub_list(kLpn, {kGroup}, true), 1);
    run_s(1);
    EXPECT_EQ(f(kFriendB).fn_sub_count[0], 1);
    send(6, kGroup, 8);
    send(7, addr_of(kLpn), 20);
    run_s(5);
    EXPECT_EQ(lpn_tags, (std::vector<uint8_t>{1, 2, 3, 4, 6, 7}));

    /* ---- a Key Refresh through the new friend ---- */
    for (uint32_t n : {kLpn, kFriendB, kSender})
        ASSERT_EQ(r->key_refresh(n, 1, kNewNetKey), 0); /* the new key, as configured */
    EXPECT_EQ(f(kLpn).key_refresh_phase, 1);
    for (uint32_t n : {kFriendB, kSender})
        ASSERT_EQ(r->key_refresh(n, 2, kNewNetKey), 0);
    run_s(4);
    EXPECT_EQ(f(kLpn).key_refresh_phase, 2) << "the Key Refresh flag of the friend's update";
    for (uint32_t n : {kFriendB, kSender})
        ASSERT_EQ(r->key_refresh(n, 3, kNewNetKey), 0);
    run_s(4);
    lpn = f(kLpn);
    EXPECT_EQ(lpn.key_refresh_phase, 0);
    EXPECT_EQ(lpn.lpn_state, STATE_ESTABLISHED);
    send(8, addr_of(kLpn), 8);
    run_s(3);
    EXPECT_EQ(lpn_tags, (std::vector<uint8_t>{1, 2, 3, 4, 6, 7, 8})) << "on the new key";
}

}  // namespace

namespace {

/* A low power node that also hears the sender directly (it scans between its polls):
 * each message reaches it twice, first from the sender, then from its friend's queue on
 * the friendship credentials. The second copy is a duplicate for its network message
 * cache but still the friend's answer to its poll; if it were dropped as unanswered the
 * node would poll again with the same FSN, the friend would send the same message again,
 * and the friendship would end after the node's poll attempts. */
TEST_F(SimFriendship, MessageHeardDirectlyStillAnswersThePoll)
{
    ASSERT_EQ(r->friend_start(kFriendA, 2, 8), 0);
    r->scan(kLpn, false);
    ASSERT_EQ(search(), 0);
    run_s(3);
    ASSERT_EQ(f(kLpn).lpn_state, STATE_ESTABLISHED);
    ASSERT_EQ(f(kLpn).lpn_friend, addr_of(kFriendA));

    r->medium().connect(kLpn, kSender, -50);
    r->scan(kLpn, true);
    for (uint8_t tag = 1; tag <= 4; ++tag)
        send(tag, addr_of(kLpn), 8);
    run_s(20);

    sim_friendship_t lpn = f(kLpn);
    EXPECT_EQ(lpn.lpn_state, STATE_ESTABLISHED);
    EXPECT_EQ(lpn.lpn_events[LPN_LOST], 0u);
    EXPECT_EQ(f(kFriendA).fn_state[0], STATE_ESTABLISHED);
    EXPECT_LE(f(kFriendA).fn_queued[0], 1) << "the queued copies were taken by its polls";
    EXPECT_EQ(lpn_tags, (std::vector<uint8_t>{1, 2, 3, 4})) << "each message once";
}

}  // namespace
