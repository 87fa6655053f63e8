/*
 * Heartbeat publication (periodic count and period, triggered by feature changes),
 * subscription (filter, count, hops, end of the period) and the transport ping.
 */
#include <cstring>

#include "mesh_node.h"
#include "stack_fixture.h"

namespace stack_test {
namespace {

class HeartbeatTest : public StackTest {
public:
    void SetUp() override
    {
        StackTest::SetUp();
        provision(0x0100);
    }
    /* A heartbeat as the transport hands it over. */
    bool receive_hb(uint16_t src, uint16_t dst, uint8_t init_ttl, uint8_t ttl,
                    Bytes params = {})
    {
        if (params.empty())
            params = {init_ttl, 0x00, 0x01};
        mesh_msg_t msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.pbuffer = params.data();
        msg.msg_len = static_cast<uint16_t>(params.size());
        msg.ctl = 1;
        msg.trans_opcode = 0x0A;
        msg.src = src;
        msg.dst = dst;
        msg.ttl = ttl;
        return hb_handle_msg(&msg);
    }
    size_t heartbeats_sent()
    {
        size_t n = 0;
        for (const TransTx &t : fakes.trans_tx)
            n += (t.msg.ctl && t.msg.trans_opcode == 0x0A) ? 1 : 0;
        return n;
    }
};

TEST(HeartbeatLog, LogValues)
{
    const uint32_t values[] = {0, 1, 2, 3, 4, 5, 8, 9, 0x8000, 0x8001, 0xFFFF};
    const uint8_t logs[] = {0, 1, 2, 3, 3, 4, 4, 5, 0x10, 0x11, 0x11};
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); ++i)
        EXPECT_EQ(hb_log_value(values[i]), logs[i]) << values[i];
}

TEST_F(HeartbeatTest, PeriodicPublicationSendsCountHeartbeatsAtItsPeriod)
{
    mesh_node.features.relay = MESH_FEATURE_ENABLE;
    hb_pub_t pub{};
    pub.dst = 0xC100;
    pub.count_log = 3;  /* 4 heartbeats */
    pub.period_log = 2; /* every 2 s */
    pub.ttl = 6;
    pub.features = HB_FEATURE_RELAY;
    pub.net_key_index = 0;
    ASSERT_TRUE(hb_pub_set(&pub));
    run_ms(1900);
    EXPECT_EQ(heartbeats_sent(), 0u);
    run_ms(20000);
    ASSERT_EQ(heartbeats_sent(), 4u);
    const TransTx &t = fakes.trans_tx[0];
    EXPECT_EQ(t.payload, (Bytes{6, 0x00, HB_FEATURE_RELAY}));
    EXPECT_EQ(t.msg.dst, 0xC100);
    EXPECT_EQ(t.msg.src, 0x0100);
    EXPECT_EQ(t.msg.ttl, 6);
    EXPECT_EQ(t.msg.net_key_index, 0);
    hb_pub_t now;
    hb_pub_get(&now);
    EXPECT_EQ(now.count_log, 0);
}

TEST_F(HeartbeatTest, PublicationStatesOutOfRangeAreRefused)
{
    hb_pub_t pub{};
    pub.dst = 0xC100;
    pub.period_log = 0x12;
    EXPECT_FALSE(hb_pub_set(&pub));
    pub.period_log = 1;
    pub.count_log = 0x12;
    EXPECT_FALSE(hb_pub_set(&pub));
    pub.count_log = 0xFF; /* without end */
    pub.ttl = 0x80;
    EXPECT_FALSE(hb_pub_set(&pub));
    pub.ttl = 5;
    pub.net_key_index = 0x123; /* unknown NetKey */
    EXPECT_FALSE(hb_pub_set(&pub));
    pub.net_key_index = 0;
    EXPECT_TRUE(hb_pub_set(&pub));
    run_ms(10500);
    EXPECT_EQ(heartbeats_sent(), 10u);
}

TEST_F(HeartbeatTest, TriggeredHeartbeatOnlyForFeaturesInTheMask)
{
    hb_pub_t pub{};
    pub.dst = 0x0200;
    pub.ttl = 3;
    pub.features = HB_FEATURE_LPN | HB_FEATURE_FRND;
    ASSERT_TRUE(hb_pub_set(&pub)); /* no period: triggered only */
    hb_msg_send(HB_TRIGGER_RELAY);
    hb_msg_send(HB_TRIGGER_PROXY);
    EXPECT_EQ(heartbeats_sent(), 0u);
    hb_msg_send(HB_TRIGGER_LPN);
    hb_msg_send(HB_TRIGGER_FRND);
    EXPECT_EQ(heartbeats_sent(), 2u);
    run_ms(60000);
    EXPECT_EQ(heartbeats_sent(), 2u);
}

TEST_F(HeartbeatTest, SubscriptionCountsHopsAndEndsWithItsPeriod)
{
    hb_sub_t sub{};
    sub.src = 0x0200;
    sub.dst = 0x0100;
    sub.period_log = 4; /* 8 s */
    ASSERT_TRUE(hb_sub_set(&sub));
    EXPECT_TRUE(hb_receive_filter(0x0200, 0x0100));
    EXPECT_FALSE(hb_receive_filter(0x0201, 0x0100));
    EXPECT_FALSE(hb_receive_filter(0x0200, 0xC000));

    EXPECT_TRUE(receive_hb(0x0200, 0x0100, 10, 7));  /* 4 hops */
    EXPECT_TRUE(receive_hb(0x0200, 0x0100, 10, 10)); /* 1 hop */
    EXPECT_TRUE(receive_hb(0x0300, 0x0100, 10, 9));  /* other source: consumed, not counted */
    EXPECT_TRUE(receive_hb(0x0200, 0x0100, 10, 3, {10, 0})); /* malformed */
    hb_sub_t now;
    hb_sub_get(&now);
    EXPECT_EQ(now.count, 2);
    EXPECT_EQ(now.min_hops, 1);
    EXPECT_EQ(now.max_hops, 4);
    EXPECT_EQ(now.period_log, 4);
    EXPECT_EQ(log_count("hb_handle_msg: fail, invalid length 2"), 1u);

    run_ms(8100);
    hb_sub_get(&now);
    EXPECT_EQ(now.period_log, 0);
    EXPECT_FALSE(hb_receive_filter(0x0200, 0x0100));
    EXPECT_TRUE(receive_hb(0x0200, 0x0100, 10, 9));
    hb_sub_get(&now);
    EXPECT_EQ(now.count, 2); /* kept, no longer counting */
}

TEST_F(HeartbeatTest, OtherControlMessagesAreNotHeartbeats)
{
    mesh_msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    uint8_t params[3] = {1, 2, 3};
    msg.pbuffer = params;
    msg.msg_len = 3;
    msg.ctl = 1;
    msg.trans_opcode = 0x0B;
    EXPECT_FALSE(hb_handle_msg(&msg));
    msg.ctl = 0;
    msg.trans_opcode = 0x0A;
    EXPECT_FALSE(hb_handle_msg(&msg));
}

std::vector<std::pair<uint16_t, Bytes>> pongs;

void on_pong(uint16_t src, uint8_t ttl, const uint8_t *pdata, uint16_t len)
{
    (void)ttl;
    pongs.emplace_back(src, Bytes(pdata, pdata + len));
}

TEST_F(HeartbeatTest, PingIsAnsweredWithAPong)
{
    Bytes params = {0xAB, 0xCD};
    mesh_msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.pbuffer = params.data();
    msg.msg_len = 2;
    msg.ctl = 1;
    msg.trans_opcode = 0x50;
    msg.src = 0x0200;
    msg.dst = 0x0100;
    EXPECT_TRUE(trans_handle_ping_pong_msg(&msg));
    ASSERT_EQ(fakes.trans_tx.size(), 1u);
    EXPECT_EQ(fakes.trans_tx[0].msg.trans_opcode, 0x51);
    EXPECT_EQ(fakes.trans_tx[0].msg.dst, 0x0200);
    EXPECT_EQ(fakes.trans_tx[0].payload, params);
    /* A PING to a group is not answered. */
    msg.dst = 0xC000;
    EXPECT_TRUE(trans_handle_ping_pong_msg(&msg));
    EXPECT_EQ(fakes.trans_tx.size(), 1u);
    /* A PONG goes to the application. */
    pongs.clear();
    trans_pong_cb_set(on_pong);
    msg.trans_opcode = 0x51;
    EXPECT_TRUE(trans_handle_ping_pong_msg(&msg));
    trans_pong_cb_set(nullptr);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].second, params);
    msg.trans_opcode = 0x0A;
    EXPECT_FALSE(trans_handle_ping_pong_msg(&msg));
}

}  // namespace
}  // namespace stack_test
