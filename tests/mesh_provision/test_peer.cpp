// Provisioning over PB-ADV against a scripted provisioner across a lossy, reordering
// medium; and provisioners that fall silent.
#include <algorithm>
#include <cstring>

#include "mesh_node.h"
#include "pbadv_packets.h"
#include "peer.h"
#include "prov_fixture.h"

namespace prov_test {
namespace {

using prov_samples::to_hex;

std::vector<std::string> hexes(const std::vector<Bytes> &v)
{
    std::vector<std::string> out;
    for (const auto &b : v)
        out.push_back(to_hex(b));
    return out;
}

class ProvPeer : public ProvTest {
protected:
    std::vector<Bytes> sample_device_pdus() const
    {
        return {s.pdu("capabilities"), s.pdu("device_public_key"), s.pdu("device_confirmation"),
                s.pdu("device_random"), s.pdu("complete")};
    }
    /* Times at which the device sent this packet. */
    static std::vector<host_rtos::Time> sent_at(const Bytes &pdu)
    {
        std::vector<host_rtos::Time> out;
        for (const auto &p : doubles::sent)
            if (p.pdu == pdu)
                out.push_back(p.at);
        return out;
    }
    static bool is_ack(const Bytes &pdu) { return pdu.size() == 6 && (pdu[5] & 3) == 1; }
};

struct LossCase {
    uint64_t seed;
    double loss;
    uint32_t max_delay_ms;
};

TEST_F(ProvPeer, ProvisioningCompletesAcrossLossAndReordering)
{
    const LossCase cases[] = {{1, 0.0, 0},   {2, 0.0, 40},  {3, 0.2, 20},  {4, 0.2, 40},
                              {5, 0.3, 30},  {6, 0.3, 60},  {7, 0.4, 40},  {8, 0.25, 80}};
    size_t reordered = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + " loss " + std::to_string(c.loss) + " delay " +
                     std::to_string(c.max_delay_ms));
        TearDown();
        SetUp();
        start_sample_device();
        peer::Config cfg;
        cfg.seed = c.seed;
        cfg.loss_to_device = c.loss;
        cfg.loss_to_peer = c.loss;
        cfg.max_delay_ms = c.max_delay_ms;
        peer::Provisioner prov(s, cfg);
        prov.start();
        for (int i = 0; i < 600 && !prov.done(); ++i)
            run_ms(100);
        ASSERT_TRUE(prov.done()) << "stopped at step " << prov.step();
        run_ms(90000);

        EXPECT_EQ(hexes(prov.received()), hexes(sample_device_pdus()));
        ASSERT_TRUE(device_role::provisioned);
        EXPECT_EQ(to_hex(device_role::dev_key), to_hex(s.device_key));
        EXPECT_EQ(to_hex(device_role::data.net_key, 16), to_hex(s.net_key));
        EXPECT_EQ(device_role::data.unicast_address, 0x0b0c);
        EXPECT_EQ(device_role::data.iv_index, 0x01020304u);
        EXPECT_TRUE(device_role::of(PROV_CB_TYPE_FAIL).empty());
        /* Every device segment lost on the way was sent again. */
        for (const auto &lost : prov.lost_from_device()) {
            if (is_ack(lost) || (lost[5] & 3) == 3)
                continue;
            EXPECT_GE(sent_at(lost).size(), 2u) << to_hex(lost);
        }
        if (c.loss > 0) {
            EXPECT_GT(prov.lost_from_device().size() + prov.lost_to_device(), 0u);
        }
        reordered += prov.reordered();
        EXPECT_FALSE(pb_adv_link_check());
        EXPECT_EQ(prov_blocks(), 0u);
        EXPECT_EQ(pb_adv_ctx[0].timer, nullptr);
    }
    /* Some continuations overtook their Transaction Start. */
    EXPECT_GT(reordered, 0u);
}

TEST_F(ProvPeer, DroppedSegmentIsSentAgain)
{
    start_sample_device();
    const Bytes segment1 = s.transactions[10].packets[1];
    ASSERT_EQ(s.transactions[10].name, "Provisioning Public Key (Device)");
    peer::Config cfg;
    cfg.drop_first = segment1;
    peer::Provisioner prov(s, cfg);
    prov.start();
    for (int i = 0; i < 300 && !prov.done(); ++i)
        run_ms(100);
    ASSERT_TRUE(prov.done());
    ASSERT_EQ(prov.lost_from_device(), std::vector<Bytes>{segment1});
    /* The whole transaction went out again one period (2 x 4 x 5 x 10 + 100 ms) later. */
    const auto times = sent_at(segment1);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[1] - times[0], ms(500));
    EXPECT_EQ(sent_at(s.transactions[10].packets[0]).size(), 2u);
    EXPECT_EQ(sent_at(s.transactions[10].packets[2]).size(), 2u);
    EXPECT_EQ(hexes(prov.received()), hexes(sample_device_pdus()));
    EXPECT_TRUE(device_role::provisioned);
}

TEST_F(ProvPeer, ProvisionerSilentWithATransactionOutstandingClosesTheLinkAfter30Seconds)
{
    start_sample_device();
    const Bytes before(prov_ctx.pctx_tmp->public_key, prov_ctx.pctx_tmp->public_key + 64);
    peer::Config cfg;
    cfg.silent_at_device_trans = 0x80;  // the device's Capabilities go unanswered
    peer::Provisioner prov(s, cfg);
    prov.start();
    run_ms(2000);
    const Bytes capabilities = s.transactions[4].packets[0];
    const auto first = sent_at(capabilities);
    ASSERT_FALSE(first.empty());
    run_ms(40000);

    const auto times = sent_at(capabilities);
    EXPECT_GE(times.size(), 90u);
    const Bytes close = pbadv::link_close(0x23af5850, PB_ADV_LINK_CLOSE_TRANSACTION_TIMEOUT);
    const auto closes = sent_at(close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_GE(closes[0] - times.front(), ms(30000));
    EXPECT_LE(closes[0] - times.front(), ms(30400));
    EXPECT_GT(closes[0], times.back());

    const auto fails = device_role::of(PROV_CB_TYPE_FAIL);
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].data.prov_fail.fail_type, PROV_CB_FAIL_TYPE_BEARER_TIMEOUT);
    EXPECT_EQ(fails[0].data.prov_fail.bearer_type, 1);
    EXPECT_EQ(prov_ctx.fsm, 0);
    EXPECT_FALSE(plt_timer_is_active(prov_ctx.timer));
    /* The link's buffers and timer are gone; the procedure keeps only its scratch, with a
     * new key pair for the next attempt. */
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(pb_adv_ctx[0].timer, nullptr);
    EXPECT_EQ(prov_blocks(), 1u);
    EXPECT_NE(Bytes(prov_ctx.pctx_tmp->public_key, prov_ctx.pctx_tmp->public_key + 64), before);
    /* And the next provisioner is served. */
    deliver(pbadv::link_open(0x55667788, s.device_uuid));
    EXPECT_TRUE(pb_adv_link_check());
}

TEST_F(ProvPeer, ProvisionerSilentWhileTheDeviceWaitsEndsTheProcedureAfter60Seconds)
{
    start_sample_device();
    peer::Config cfg;
    cfg.silent_from_step = 2;  // the Start is acknowledged, its Public Key never comes
    peer::Provisioner prov(s, cfg);
    prov.start();
    run_ms(3000);
    ASSERT_EQ(prov_ctx.fsm, PROV_PUBLIC_KEY);
    const auto cap_times = sent_at(s.transactions[4].packets[0]);
    ASSERT_EQ(cap_times.size(), 1u);
    run_ms(70000);

    const auto fails = device_role::of(PROV_CB_TYPE_FAIL);
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].data.prov_fail.fail_type, PROV_CB_FAIL_TYPE_PROCEDURE_TIMEOUT);
    EXPECT_EQ(device_role::disconnects, std::vector<uint8_t>{PB_ADV_LINK_CLOSE_PROVISIONING_FAIL});
    const Bytes close = pbadv::link_close(0x23af5850, PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
    const auto closes = sent_at(close);
    ASSERT_EQ(closes.size(), 3u);
    /* 60 s after the last PDU the device sent (its Capabilities). */
    EXPECT_EQ(closes[0] - cap_times[0], ms(60000));
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(pb_adv_ctx[0].timer, nullptr);
    EXPECT_EQ(prov_blocks(), 1u);
}

}  // namespace
}  // namespace prov_test
