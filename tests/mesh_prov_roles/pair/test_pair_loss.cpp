// Both provisioning roles over a radio that loses packets. Each advertising event is
// dropped on its way with a probability drawn from the test's seed, or by a pattern
// that drops or holds back a chosen packet. Provisioning still completes with every
// Provisioning PDU across, lost segments sent again and segments taken in any order;
// the same seed gives the same run; a peer that falls silent makes the other side end
// the link with the reason its state calls for and give back every block it holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pair_fixture.h"
#include "pair_radio.h"

namespace pair_test {
namespace {

// Provisioning PDU types.
constexpr int kInvite = 0, kCapabilities = 1, kStartPdu = 2, kPublicKeyPdu = 3;
constexpr int kInputComplete = 4, kConfirmation = 5, kRandom = 6, kData = 7, kCompletePdu = 8;

constexpr uint8_t kCloseTransactionTimeout = 1, kCloseProvisioningFail = 2;
constexpr uint8_t kBearerAdv = 1;

struct Method {
    const char *name;
    uint8_t start[5];
    std::vector<uint8_t> value;
    bool oob_key;
};

const Method kNoOob{"NoOob", {0, 0, 0, 0, 0}, {}, false};
const Method kStaticOob{"StaticOob", {0, 0, 1, 0, 0}, {0x6b, 0xa2, 0x77, 0x01, 0xde, 0x44}, false};
const Method kOutputNumeric{"OutputNumeric", {0, 0, 2, 3, 6}, {0x0f, 0x42, 0x3f}, false};
const Method kInputNumeric{"InputNumeric", {0, 0, 3, 2, 3}, {0x01, 0x00}, false};
const Method kInputAlphanumeric{"InputAlphanumeric", {0, 0, 3, 3, 4}, {'A', 'B', 'C', 'D'}, false};
const Method kOobKeyInput{"OobKeyInputNumeric", {0, 1, 3, 2, 3}, {0x01, 0x00}, true};

bool input_oob(const Method &m)
{
    return m.start[2] == 3;
}

// The Provisioning PDUs each side sends in a successful procedure, in order.
std::vector<int> provisioner_pdus()
{
    return {kInvite, kStartPdu, kPublicKeyPdu, kConfirmation, kRandom, kData};
}

std::vector<int> device_pdus(const Method &m)
{
    std::vector<int> t{kCapabilities};
    if (!m.oob_key)
        t.push_back(kPublicKeyPdu);
    if (input_oob(m))
        t.push_back(kInputComplete);
    for (int x : {kConfirmation, kRandom, kCompletePdu})
        t.push_back(x);
    return t;
}

// The first Transaction Start of a Provisioning PDU of the given type (any when -1),
// with at least min_seg_n continuations.
bool is_start(const Packet &p, int type, int min_seg_n, PbAdv &pdu)
{
    return pb_adv_of(p.data, pdu) && pdu.gpcf == kGpcfStart && pdu.body.size() >= 4 &&
           (type < 0 || (pdu.body[3] & 0x3F) == type) && pdu.info >= min_seg_n;
}

class LossyPairTest : public PairTest {
protected:
    void use(const Method &m)
    {
        method(m.start, m.value);
        if (m.oob_key) {
            const auto &s = prov_samples::sample();
            world.api(dev).set_oob_key(s.device_private_key.data(), s.device_public_key.data());
            world.api(prov).set_oob_key(nullptr, s.device_public_key.data());
        }
    }

    // Provisions the device and waits until both links are released: the provisioner
    // closes its link after completion, or, when every Link Close it sends is lost, the
    // device's idle link closes by itself.
    void provision_and_release()
    {
        ASSERT_TRUE(provision(120000));
        ASSERT_TRUE(world.run_until(
            [&] { return world.state(dev).link_check == 0 && world.state(prov).link_check == 0; },
            90000));
        const auto pe = world.events(prov);
        const auto de = world.events(dev);
        ASSERT_EQ(count(pe, kComplete), 1u);
        ASSERT_EQ(count(de, kComplete), 1u);
        EXPECT_EQ(count(pe, kFail), 0u);
        EXPECT_EQ(count(de, kFail), 0u);
        EXPECT_EQ(first(pe, kComplete)->addr, 0x0002);
        EXPECT_EQ(first(de, kComplete)->addr, 0x0002);
        expect_device_provisioned(0x0002);
        expect_both_idle();
        for (int i : {dev, prov})
            EXPECT_EQ(world.api(i).log_count("pb_adv_receive: fail, ret = 8"), 0u)
                << "no frame check sequence failed on a radio that only loses packets";
    }

    // Every transaction of both sides crossed once, carrying the PDUs of the method in
    // their order; every one that lost a segment sent it again.
    void expect_every_pdu_across(const Traffic &t, const Method &m)
    {
        EXPECT_EQ(t.crossed_types(prov), provisioner_pdus());
        EXPECT_EQ(t.crossed_types(dev), device_pdus(m));
        for (const Transaction &tr : t.transactions) {
            EXPECT_TRUE(tr.crossed()) << tr.from << " trans " << int(tr.trans);
            if (!tr.missing.empty()) {
                EXPECT_TRUE(tr.resent()) << tr.from << " trans " << int(tr.trans);
                for (const auto &miss : tr.missing)
                    EXPECT_GT(tr.times_sent(miss.first), miss.second)
                        << "segment " << int(miss.first) << " of " << tr.from << " trans "
                        << int(tr.trans) << " sent again after it was lost";
            }
        }
    }
};

// ---- seeded loss ----

struct LossCase {
    const char *name;
    uint64_t seed;
    double rate;
    Method method;
};

void PrintTo(const LossCase &c, std::ostream *os)
{
    *os << c.name;
}

class LossyProvisioning : public LossyPairTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossyProvisioning, CompletesWithEveryPduAcrossAndLostSegmentsSentAgain)
{
    const LossCase &c = GetParam();
    use(c.method);
    world.set_loss(c.seed, c.rate);
    provision_and_release();
    if (HasFatalFailure())
        return;
    const Traffic t = analyse(world);
    expect_every_pdu_across(t, c.method);

    /* The loss hit the procedure's own segments, and the bearers sent them again. */
    size_t lost = 0, packets = 0;
    for (const Packet &p : world.radio()) {
        packets++;
        lost += p.fate == Packet::kLost ? 1 : 0;
    }
    EXPECT_GT(t.segments_missing, 0u) << "this seed loses provisioning segments";
    EXPECT_GE(t.resent(), 1u);
    EXPECT_NEAR(double(lost) / double(packets), c.rate, 0.12) << lost << " of " << packets;
    std::printf("[ loss     ] %s: %zu of %zu packets lost, %zu segments missed, %zu acks missed, "
                "%zu of %zu transactions re-sent, %zu taken out of order\n",
                c.name, lost, packets, t.segments_missing, t.acks_missing, t.resent(),
                t.transactions.size(), t.out_of_order());
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, LossyProvisioning,
    ::testing::Values(LossCase{"Seed1Loss10NoOob", 1, 0.10, kNoOob},
                      LossCase{"Seed2Loss10InputNumeric", 2, 0.10, kInputNumeric},
                      LossCase{"Seed3Loss20StaticOob", 3, 0.20, kStaticOob},
                      LossCase{"Seed4Loss20InputAlphanumeric", 4, 0.20, kInputAlphanumeric},
                      LossCase{"Seed5Loss30OutputNumeric", 5, 0.30, kOutputNumeric},
                      LossCase{"Seed6Loss30InputNumeric", 6, 0.30, kInputNumeric},
                      LossCase{"Seed7Loss30OobKeyInput", 7, 0.30, kOobKeyInput}),
    [](const ::testing::TestParamInfo<LossCase> &i) { return std::string(i.param.name); });

// ---- segments out of order ----

struct OrderCase {
    const char *name;
    Verdict::Kind kind; // what happens to the first Transaction Start of a segmented PDU
    uint64_t delay_ns;
};

void PrintTo(const OrderCase &c, std::ostream *os)
{
    *os << c.name;
}

class SegmentsOutOfOrder : public LossyPairTest, public ::testing::WithParamInterface<OrderCase> {};

// The first Transaction Start of every segmented PDU (both Public Keys and the Data) is
// dropped, and so are the Continuations sent again with it: the receiver has to join the
// Continuations it got before the Start with the Start of the retransmission. Or the
// first Start is held back for 60 ms, so it arrives after its Continuations but before
// any retransmission is due.
TEST_P(SegmentsOutOfOrder, AreReassembled)
{
    const OrderCase &c = GetParam();
    use(kInputNumeric);
    std::map<std::tuple<int, uint32_t, uint8_t>, int> starts;
    world.set_pattern([&](const Packet &p) {
        Verdict v;
        PbAdv pdu;
        if (!pb_adv_of(p.data, pdu))
            return v;
        const auto key = std::make_tuple(p.from, pdu.link, pdu.trans);
        if (is_start(p, -1, 1, pdu) && ++starts[key] == 1) {
            v.kind = c.kind;
            v.delay_ns = c.delay_ns;
        } else if (c.kind == Verdict::kDrop && pdu.gpcf == kGpcfContinue && starts[key] > 1) {
            v.kind = Verdict::kDrop;
        }
        return v;
    });
    provision_and_release();
    if (HasFatalFailure())
        return;
    const Traffic t = analyse(world);
    expect_every_pdu_across(t, kInputNumeric);
    size_t segmented = 0;
    for (const Transaction &tr : t.transactions) {
        if (tr.seg_n < 1)
            continue;
        segmented++;
        EXPECT_TRUE(tr.out_of_order()) << tr.from << " trans " << int(tr.trans);
        EXPECT_TRUE(tr.crossed());
        EXPECT_EQ(tr.acks, 1) << "acknowledged once, when complete";
        if (c.kind == Verdict::kDrop) {
            EXPECT_EQ(tr.times_sent(0), 2) << "the Start came with the retransmission";
        } else {
            EXPECT_FALSE(tr.resent()) << "reassembled from the first transmission";
        }
    }
    EXPECT_EQ(segmented, 3u) << "two Public Keys and the Data";
    EXPECT_EQ(t.out_of_order(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, SegmentsOutOfOrder,
    ::testing::Values(OrderCase{"FirstStartDropped", Verdict::kDrop, 0},
                      OrderCase{"FirstStartHeldBack", Verdict::kDelay, 60000000ull}),
    [](const ::testing::TestParamInfo<OrderCase> &i) { return std::string(i.param.name); });

// ---- the same seed, the same run ----

struct RunRecord {
    std::string radio;
    std::string dev_key;
    std::vector<std::string> events;
    size_t lost = 0;
};

RunRecord run_once(uint64_t seed, double rate)
{
    RunRecord r;
    World w;
    int dev = -1, prov = -1;
    pair_setup_t ds{}, ps{};
    start_pair(w, dev, prov, ds, ps);
    if (::testing::Test::HasFatalFailure())
        return r;
    w.api(prov).set_start(kOutputNumeric.start);
    for (int i : {dev, prov})
        w.api(i).set_auth(kOutputNumeric.value.data(), uint8_t(kOutputNumeric.value.size()), 1);
    w.set_loss(seed, rate);
    EXPECT_EQ(w.api(prov).open_link(ds.uuid), 0);
    EXPECT_TRUE(w.run_until([&] { return count(w.events(dev), kComplete) == 1; }, 120000));
    w.run_ms(2000);
    r.radio = radio_text(w);
    const pair_state_t d = w.state(dev);
    r.dev_key = hex(d.dev_key0, 16);
    for (int i : {dev, prov})
        for (const pair_event_t &e : w.events(i))
            r.events.push_back(std::to_string(i) + ":" + std::to_string(e.type) + "/" +
                               std::to_string(e.a) + "/" + std::to_string(e.b) + "/" +
                               std::to_string(e.addr) + "@" + std::to_string(e.at_ns));
    for (const Packet &p : w.radio())
        r.lost += p.fate == Packet::kLost ? 1 : 0;
    for (int i : {dev, prov})
        EXPECT_EQ(w.halt(i), 0u);
    return r;
}

TEST(LossyPairRun, IsReproducibleFromItsSeed)
{
    const RunRecord a = run_once(42, 0.25);
    const RunRecord b = run_once(42, 0.25);
    const RunRecord c = run_once(43, 0.25);
    ASSERT_FALSE(a.radio.empty());
    EXPECT_GT(a.lost, 0u);
    EXPECT_EQ(a.radio, b.radio) << "the same packets at the same times with the same fates";
    EXPECT_EQ(a.events, b.events);
    EXPECT_EQ(a.dev_key, b.dev_key);
    EXPECT_NE(a.radio, c.radio) << "another seed loses other packets";
    EXPECT_FALSE(c.events.empty());
}

// ---- a peer that falls silent ----

struct SilentCase {
    const char *name;
    uint64_t seed;
    double rate;
    Method method;
    bool device_falls_silent;
    // It falls silent when the first Transaction Start of this PDU goes on air, sent by
    // the side that falls silent (own) or by the other one.
    int at_type;
    bool own;
    // What the other side does: its failure, the reason of its Link Close, and the PDU
    // of its own whose first transmission starts the time it waits.
    uint8_t fail_type;
    uint8_t fail_detail;
    uint8_t close_reason;
    int waits_from_type;
    double waits_s;
};

void PrintTo(const SilentCase &c, std::ostream *os)
{
    *os << c.name;
}

class SilentPeer : public LossyPairTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentPeer, EndsTheLinkWithTheRightReasonAndFreesEverything)
{
    const SilentCase &c = GetParam();
    use(c.method);
    world.set_loss(c.seed, c.rate);
    const int silent = c.device_falls_silent ? dev : prov;
    const int survivor = c.device_falls_silent ? prov : dev;
    const pair_state_t survivor_before = world.state(survivor);
    bool cut = false;
    uint64_t cut_at = 0;
    world.set_pattern([&](const Packet &p) {
        Verdict v;
        PbAdv pdu;
        if (!cut && p.from == (c.own ? silent : survivor) && is_start(p, c.at_type, 0, pdu)) {
            cut = true;
            cut_at = p.at;
            world.node(silent).away = true;
            v.kind = Verdict::kDrop;
        }
        return v;
    });
    ASSERT_EQ(world.api(prov).open_link(dev_setup.uuid), 0);
    ASSERT_TRUE(world.run_until([&] { return cut; }, 60000));
    /* Silent from then on; switched off a moment later, leaving nothing behind. */
    EXPECT_EQ(world.halt(silent), 0u);

    ASSERT_TRUE(world.run_until([&] { return count(world.events(survivor), kFail) > 0; }, 90000));
    world.run_ms(1000);
    const auto ev = world.events(survivor);
    ASSERT_EQ(count(ev, kFail), 1u);
    const pair_event_t f = *first(ev, kFail);
    EXPECT_EQ(f.a, c.fail_type);
    EXPECT_EQ(f.b, c.fail_detail);
    EXPECT_EQ(count(ev, kComplete), 0u);
    EXPECT_EQ(count(ev, kLinkState, kLinkClosed), 1u);

    const Traffic t = analyse(world);
    const Transaction *waited = t.first_of_type(survivor, c.waits_from_type);
    ASSERT_NE(waited, nullptr);
    EXPECT_NEAR(double(f.at_ns - waited->first_sent) / 1e9, c.waits_s, 1.5);
    EXPECT_GT(t.segments_missing, 0u) << "the seed loses segments before the peer falls silent";

    /* The link ends with a Link Close carrying the reason, and nothing follows it. */
    size_t closes = 0;
    uint64_t closed_at = 0;
    for (const LinkClose &lc : t.closes) {
        if (lc.from != survivor)
            continue;
        EXPECT_GE(lc.at, cut_at);
        EXPECT_EQ(lc.reason, c.close_reason);
        if (closes++ == 0)
            closed_at = lc.at;
    }
    EXPECT_GE(closes, 1u);
    for (const Packet &p : world.radio()) {
        PbAdv pdu;
        if (p.from == survivor && p.at > closed_at && pb_adv_of(p.data, pdu)) {
            EXPECT_EQ(pdu.gpcf, kGpcfControl) << "a PB-ADV PDU after the link was closed";
        }
    }
    if (c.close_reason == kCloseTransactionTimeout) {
        EXPECT_EQ(world.api(survivor).log_count("pb_adv_handle_timeout: Tx tran timeout!"), 1u);
    }

    /* Nothing of the link or the procedure is left. */
    const pair_state_t s = world.state(survivor);
    EXPECT_EQ(s.fsm, 0);
    EXPECT_EQ(s.link_check, 0);
    EXPECT_EQ(s.pb_adv_blocks, 0u);
    if (survivor == dev) {
        EXPECT_EQ(s.node_state, 0);
        EXPECT_EQ(s.scratch, 1);
        EXPECT_NE(hex(s.public_key, 64), hex(survivor_before.public_key, 64))
            << "a new key pair for the next attempt";
    }
    EXPECT_EQ(world.halt(survivor), 0u) << "the heap leak report of the node's shutdown";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilentPeer,
    ::testing::Values(
        /* The device has acknowledged the Start (its own Capabilities are acknowledged by
         * the Start) and waits for the provisioner's Public Key: nothing of its own is
         * outstanding, the procedure times out 60 s after its last PDU. */
        SilentCase{"ProvisionerSilentAtItsPublicKey", 11, 0.20, kNoOob, false, kPublicKeyPdu, true,
                   kFailProcedureTimeout, 0, kCloseProvisioningFail, kCapabilities, 60.0},
        /* The device's Public Key is never acknowledged: 30 s of retransmissions. */
        SilentCase{"ProvisionerSilentAtTheDevicesPublicKey", 12, 0.20, kNoOob, false, kPublicKeyPdu,
                   false, kFailBearerTimeout, kBearerAdv, kCloseTransactionTimeout, kPublicKeyPdu, 30.0},
        /* The provisioner's Public Key is never acknowledged. */
        SilentCase{"DeviceSilentAtTheProvisionersPublicKey", 13, 0.20, kStaticOob, true, kPublicKeyPdu,
                   false, kFailBearerTimeout, kBearerAdv, kCloseTransactionTimeout, kPublicKeyPdu, 30.0},
        /* The provisioner has both Public Keys across and waits for Input Complete. */
        SilentCase{"DeviceSilentAtItsInputComplete", 14, 0.20, kInputNumeric, true, kInputComplete, true,
                   kFailProcedureTimeout, 0, kCloseProvisioningFail, kPublicKeyPdu, 60.0}),
    [](const ::testing::TestParamInfo<SilentCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pair_test
