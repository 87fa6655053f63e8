// The PB-ADV bearer on its own: link establishment and close, segmentation, reassembly in
// any order, acknowledgment, refused input, the link's timeouts, and its resources.
#include <algorithm>
#include <cstring>
#include <functional>

#include "gap_scheduler.h"
#include "mesh_node.h"
#include "pbadv_packets.h"
#include "prov_fixture.h"

namespace prov_test {
namespace {

using prov_samples::to_hex;

constexpr uint32_t LINK = 0x11223344;

struct Event {
    prov_generic_cb_type_t type;
    Bytes data;
};
std::vector<Event> events;
std::function<void(const Event &)> on_event;

void record(prov_generic_cb_type_t type, uint8_t *pbuffer, uint16_t len)
{
    events.push_back(Event{type, pbuffer != nullptr ? Bytes(pbuffer, pbuffer + len) : Bytes()});
    if (on_event)
        on_event(events.back());
}

Bytes message(size_t n, uint8_t seed)
{
    Bytes m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = static_cast<uint8_t>(seed + 7 * i);
    return m;
}

class PbAdv : public ProvTest {
protected:
    void SetUp() override
    {
        ProvTest::SetUp();
        events.clear();
        on_event = nullptr;
        pb_adv_init(record);
    }
    void TearDown() override
    {
        on_event = nullptr;
        ProvTest::TearDown();
    }
    /* Device side: the link opened by the peer with link id. */
    void open(uint32_t link_id = LINK)
    {
        deliver(pbadv::link_open(link_id, s.device_uuid));
        run_ms(100);
        take_sent();
        ASSERT_EQ(pb_adv_ctx[0].fsm, PB_ADV_LINK_STATE_OPENED);
    }
    static std::vector<Bytes> delivered()
    {
        std::vector<Bytes> out;
        for (const auto &e : events)
            if (e.type == PB_GENERIC_CB_MSG)
                out.push_back(e.data);
        return out;
    }
    static size_t count(prov_generic_cb_type_t type)
    {
        return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                                 [type](const Event &e) { return e.type == type; }));
    }
    static size_t acks(const std::vector<Bytes> &sent, uint8_t trans)
    {
        size_t n = 0;
        for (const auto &p : sent) {
            pbadv::Parsed f = pbadv::parse(p);
            n += f.ok && f.gpcf == 1 && f.trans == trans;
        }
        return n;
    }
    void deliver_all(const std::vector<Bytes> &packets)
    {
        for (const auto &p : packets)
            deliver(p);
    }
};

/* ---- link ---- */

TEST_F(PbAdv, LinkOpenIsTakenOnlyForThisDevice)
{
    Bytes other = s.device_uuid;
    other[15] ^= 1;
    deliver(pbadv::link_open(LINK, other));
    Bytes short_open = pbadv::link_open(LINK, s.device_uuid);
    short_open.pop_back();
    deliver(short_open);
    EXPECT_EQ(logged(rx_fail(4)), 1u);
    run_ms(50);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_FALSE(pb_adv_link_check());

    deliver(pbadv::link_open(LINK, s.device_uuid));
    run_ms(50);
    EXPECT_EQ(take_sent(), std::vector<Bytes>{pbadv::link_ack(LINK)});
    EXPECT_TRUE(pb_adv_link_check());
    EXPECT_EQ(count(PB_GENERIC_CB_LINK_OPENED), 1u);

    /* Repeated by a provisioner that missed the Link Ack: acknowledged again, once open. */
    deliver(pbadv::link_open(LINK, s.device_uuid));
    run_ms(50);
    EXPECT_EQ(take_sent(), std::vector<Bytes>{pbadv::link_ack(LINK)});
    EXPECT_EQ(count(PB_GENERIC_CB_LINK_OPENED), 1u);

    /* Another provisioner meanwhile. */
    deliver(pbadv::link_open(LINK + 1, s.device_uuid));
    run_ms(50);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(logged("pb_adv_receive: Link Busy!"), 1u);
    EXPECT_EQ(pb_adv_ctx[0].link_id, LINK);
}

TEST_F(PbAdv, LinkOpenRefusedWhilePbGattProvisionsOrWhenProvisioned)
{
    doubles::gatt_link = 0;
    deliver(pbadv::link_open(LINK, s.device_uuid));
    EXPECT_EQ(logged(rx_fail(2)), 1u);
    EXPECT_FALSE(pb_adv_link_check());
    doubles::gatt_link = 0xFF;

    mesh_node.node_state = PROV_NODE;
    deliver(pbadv::link_open(LINK, s.device_uuid));
    EXPECT_FALSE(pb_adv_link_check());
    run_ms(50);
    EXPECT_TRUE(take_sent().empty());
    EXPECT_TRUE(events.empty());
}

TEST_F(PbAdv, LinkCloseEndsTheLinkAndFreesEverything)
{
    open();
    deliver(pbadv::start(LINK, 0, 1, 43, pbadv::fcs(message(43, 1)), Bytes(20, 1)));
    Bytes out = message(65, 3);
    ASSERT_TRUE(pb_adv_send(0, out.data(), static_cast<uint16_t>(out.size())));
    EXPECT_EQ(prov_blocks(), 2u) << "transmit and reassembly buffers";

    Bytes short_close = pbadv::link_close(LINK, 2);
    short_close.pop_back();
    deliver(short_close);
    EXPECT_EQ(logged(rx_fail(4)), 1u);
    deliver(pbadv::link_close(LINK + 1, 2));
    EXPECT_TRUE(pb_adv_link_check());

    deliver(pbadv::link_close(LINK, 2));
    EXPECT_FALSE(pb_adv_link_check());
    ASSERT_EQ(count(PB_GENERIC_CB_LINK_CLOSED), 1u);
    EXPECT_EQ(events.back().data, Bytes{2});
    EXPECT_EQ(logged("pb_adv_receive: Link Closed by remoted device, reason 2!"), 1u);
    EXPECT_EQ(prov_blocks(), 0u);
    EXPECT_EQ(pb_adv_ctx[0].timer, nullptr);
    /* Nothing more goes out for the closed link. */
    take_sent();
    run_ms(2000);
    EXPECT_TRUE(take_sent().empty());
}

TEST_F(PbAdv, InitOnAnOpenLinkReleasesIt)
{
    open();
    Bytes out = message(30, 1);
    ASSERT_TRUE(pb_adv_send(0, out.data(), static_cast<uint16_t>(out.size())));
    ASSERT_EQ(prov_blocks(), 1u);
    pb_adv_init(record);
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(prov_blocks(), 0u);
    EXPECT_EQ(pb_adv_ctx[0].timer, nullptr);
    open(LINK + 5);
    EXPECT_TRUE(pb_adv_send(0, out.data(), static_cast<uint16_t>(out.size())));
}

/* ---- sending ---- */

TEST_F(PbAdv, MessagesAreCutIntoStartAndContinuations)
{
    open();
    struct {
        size_t len;
        std::vector<size_t> sizes;
    } cases[] = {
        {1, {1}},           {20, {20}},         {21, {20, 1}},          {43, {20, 23}},
        {44, {20, 23, 1}},  {65, {20, 23, 22}}, {66, {20, 23, 23}},
        /* Nine segments: as many as the scheduler's pool has tasks for senders. */
        {204, {20, 23, 23, 23, 23, 23, 23, 23, 23}},
    };
    uint8_t trans = 0x80;
    for (const auto &c : cases) {
        const Bytes m = message(c.len, static_cast<uint8_t>(c.len));
        Bytes copy = m;
        ASSERT_TRUE(pb_adv_send(0, copy.data(), static_cast<uint16_t>(copy.size()))) << c.len;
        const std::vector<Bytes> sent = take_sent();
        ASSERT_EQ(sent.size(), c.sizes.size()) << c.len;
        EXPECT_EQ(sent, pbadv::segments(LINK, trans, m)) << c.len;
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(sent[i].size(), (i == 0 ? 9u : 6u) + c.sizes[i]) << c.len << " segment " << i;
        /* Acknowledged: the next transaction number, the buffer freed. */
        deliver(pbadv::trans_ack(LINK, trans));
        EXPECT_EQ(pb_adv_ctx[0].tx_trans_num, static_cast<uint8_t>(trans + 1));
        EXPECT_EQ(prov_blocks(), 0u);
        ++trans;
        run_ms(300);
    }
    EXPECT_EQ(count(PB_GENERIC_CB_MSG_ACKED), 8u);

    Bytes big(256, 1);
    EXPECT_FALSE(pb_adv_send(0, big.data(), 256));
    EXPECT_FALSE(pb_adv_send(0, big.data(), 0));
    ASSERT_TRUE(pb_adv_send(0, big.data(), 10));
    EXPECT_FALSE(pb_adv_send(0, big.data(), 10)) << "one transaction at a time";
    EXPECT_EQ(logged("pb_adv_send: Link Busy or not Opened!"), 1u);
    pb_adv_link_close(0, PB_ADV_LINK_CLOSE_SUCCESS);
    EXPECT_FALSE(pb_adv_send(0, big.data(), 10));
    EXPECT_EQ(logged("pb_adv_send: Link Busy or not Opened!"), 2u);
    EXPECT_FALSE(pb_adv_link_close(0, PB_ADV_LINK_CLOSE_SUCCESS));
    EXPECT_EQ(logged("pb_adv_link_close: Link is already closed!"), 1u);
}

TEST_F(PbAdv, AcknowledgmentsListenFirstAndOneWaitsAtATime)
{
    open();
    for (uint8_t t = 0; t < 6; ++t) {
        deliver_all(pbadv::segments(LINK, t, message(5 + t, t)));
        run_ms(100);
    }
    const auto &sent = doubles::sent;
    size_t ack_count = 0;
    for (const auto &p : sent) {
        pbadv::Parsed f = pbadv::parse(p.pdu);
        if (f.gpcf == 1) {
            ++ack_count;
            EXPECT_GE(p.idle_time, 20u);
            EXPECT_LT(p.idle_time, 50u);
        } else {
            EXPECT_EQ(p.idle_time, 0u);
        }
    }
    EXPECT_EQ(ack_count, 6u);

    /* Two transactions back to back: the second acknowledgment is skipped while the
     * first waits in the scheduler; the peer's repeat gets it. */
    take_sent();
    deliver_all(pbadv::segments(LINK, 6, message(3, 6)));
    deliver_all(pbadv::segments(LINK, 7, message(3, 7)));
    EXPECT_EQ(logged("msg_ack: last acking sending!"), 1u);
    run_ms(100);
    deliver_all(pbadv::segments(LINK, 7, message(3, 7)));
    run_ms(100);
    const auto later = take_sent();
    EXPECT_EQ(acks(later, 6), 1u);
    EXPECT_EQ(acks(later, 7), 1u);
    EXPECT_EQ(delivered().size(), 8u);
}

TEST_F(PbAdv, NoSchedulerBufferMeansThePacketWaitsForTheRetransmission)
{
    open();
    std::vector<void *> held;
    for (void *p = gap_sched_task_get(); p != nullptr; p = gap_sched_task_get())
        held.push_back(p);
    ASSERT_FALSE(held.empty());
    Bytes m = message(43, 9);
    ASSERT_TRUE(pb_adv_send(0, m.data(), static_cast<uint16_t>(m.size())));
    EXPECT_TRUE(take_sent().empty());
    EXPECT_EQ(logged("pb_adv: no scheduler buffer, packet not sent"), 2u);
    for (void *p : held)
        gap_sched_task_free(p);
    /* Period: 2 x (2 segments + 1) x (4 + 1) x 10 + 100 = 400 ms. */
    run_ms(399);
    EXPECT_TRUE(take_sent().empty());
    run_ms(2);
    EXPECT_EQ(take_sent(), pbadv::segments(LINK, 0x80, m));
}

/* ---- receiving ---- */

TEST_F(PbAdv, SegmentsAreReassembledInAnyOrderAndDeliveredOnce)
{
    open();
    const std::vector<std::vector<size_t>> orders = {
        {0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {2, 2, 1, 0, 0, 1}, {1, 1, 0, 2}};
    uint8_t trans = 0;
    for (const auto &order : orders) {
        events.clear();
        const Bytes m = message(65, trans);
        const auto segs = pbadv::segments(LINK, trans, m);
        for (size_t i : order)
            deliver(segs[i]);
        run_ms(100);
        ASSERT_EQ(delivered().size(), 1u) << "order starting " << order[0];
        EXPECT_EQ(delivered()[0], m);
        EXPECT_EQ(acks(take_sent(), trans), 1u);
        EXPECT_EQ(prov_blocks(), 0u);
        ++trans;
    }
}

TEST_F(PbAdv, RepeatedCompletedTransactionIsAcknowledgedNotDelivered)
{
    open();
    const auto one = pbadv::segments(LINK, 0, message(2, 1));
    const auto three = pbadv::segments(LINK, 1, message(65, 2));
    deliver_all(one);
    run_ms(100);
    deliver_all(one);
    run_ms(100);
    deliver_all(three);
    run_ms(100);
    deliver(three[2]);
    run_ms(100);
    const auto sent = take_sent();
    EXPECT_EQ(acks(sent, 0), 2u);
    EXPECT_EQ(acks(sent, 1), 2u);
    EXPECT_EQ(delivered().size(), 2u);
    EXPECT_EQ(pb_adv_ctx[0].rx_trans_num, 2);
}

TEST_F(PbAdv, PeersNextTransactionAcknowledgesOursImplicitly)
{
    open();
    deliver_all(pbadv::segments(LINK, 0, message(2, 0)));
    run_ms(100);
    Bytes m = message(12, 4);
    ASSERT_TRUE(pb_adv_send(0, m.data(), static_cast<uint16_t>(m.size())));
    events.clear();
    deliver_all(pbadv::segments(LINK, 1, message(6, 1)));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, PB_GENERIC_CB_MSG_ACKED);
    EXPECT_EQ(events[1].type, PB_GENERIC_CB_MSG);
    EXPECT_EQ(logged("pb_adv_receive: tx tran 128 being acked via piggyback!"), 1u);
    EXPECT_EQ(pb_adv_ctx[0].tx_trans_num, 0x81);
    EXPECT_EQ(pb_adv_ctx[0].tx_buffer, nullptr);
    /* A late explicit acknowledgment of it changes nothing. */
    deliver(pbadv::trans_ack(LINK, 0x80));
    deliver(pbadv::trans_ack(LINK, 0x81));
    EXPECT_EQ(logged(rx_fail(15)), 2u);
    EXPECT_EQ(count(PB_GENERIC_CB_MSG_ACKED), 1u);
}

struct BadCase {
    const char *what;
    std::function<std::vector<Bytes>(uint32_t link)> packets;
    int ret;            // 0: dropped without a log
    size_t retry = 43;  // the message whose segments the peer sends next (its length)
};

Bytes n_octets(size_t n, uint8_t v)
{
    return Bytes(n, v);
}

TEST_F(PbAdv, RefusedInputChangesNothing)
{
    const Bytes m43 = message(43, 0x43);
    const Bytes m40 = message(40, 0x40);
    const Bytes m65 = message(65, 0x65);
    const BadCase cases[] = {
        {"continuation index 0", [](uint32_t l) { return std::vector<Bytes>{pbadv::cont(l, 1, 0, n_octets(23, 1))}; }, 13},
        {"index beyond the last segment",
         [&](uint32_t l) {
             return std::vector<Bytes>{pbadv::segments(l, 1, m43)[0], pbadv::cont(l, 1, 2, n_octets(5, 1))};
         },
         13},
        {"index 3 before the Transaction Start", [](uint32_t l) { return std::vector<Bytes>{pbadv::cont(l, 1, 3, n_octets(23, 1))}; }, 13},
        {"index 63", [](uint32_t l) { return std::vector<Bytes>{pbadv::cont(l, 1, 63, n_octets(23, 1))}; }, 13},
        {"FCS mismatch, one segment",
         [](uint32_t l) {
             Bytes d = n_octets(17, 5);
             return std::vector<Bytes>{pbadv::start(l, 1, 0, 17, pbadv::fcs(d) ^ 0x01, d)};
         },
         8},
        {"FCS mismatch, reassembled",
         [&](uint32_t l) {
             auto segs = pbadv::segments(l, 1, m43);
             segs[0][8] ^= 0x80;
             return segs;
         },
         8},
        {"SegN 0 with a Total Length above 20",
         [](uint32_t l) { return std::vector<Bytes>{pbadv::start(l, 1, 0, 21, 0, n_octets(20, 1))}; }, 7},
        {"Total Length not the data length",
         [](uint32_t l) { return std::vector<Bytes>{pbadv::start(l, 1, 0, 5, pbadv::fcs(n_octets(4, 1)), n_octets(4, 1))}; }, 7},
        {"SegN disagrees with Total Length",
         [](uint32_t l) { return std::vector<Bytes>{pbadv::start(l, 1, 2, 43, 0, n_octets(20, 1))}; }, 9},
        {"SegN 63 with Total Length 65535",
         [](uint32_t l) { return std::vector<Bytes>{pbadv::start(l, 1, 63, 0xFFFF, 0, n_octets(20, 1))}; }, 9},
        {"segmented Transaction Start shorter than 29",
         [](uint32_t l) { return std::vector<Bytes>{pbadv::start(l, 1, 1, 43, 0, n_octets(19, 1))}; }, 7},
        {"Total Length over the early reassembly buffer",
         [](uint32_t l) {
             return std::vector<Bytes>{pbadv::cont(l, 1, 1, n_octets(23, 9)), pbadv::start(l, 1, 3, 67, 0, n_octets(20, 1))};
         },
         11},
        {"continuation without data", [](uint32_t l) { return std::vector<Bytes>{pbadv::cont(l, 1, 1, {})}; }, 14},
        {"continuation longer than a segment (30 octets)",
         [](uint32_t l) { return std::vector<Bytes>{pbadv::cont(l, 1, 2, n_octets(24, 7))}; }, 0},
        {"Transaction Start longer than a packet",
         [](uint32_t l) { return std::vector<Bytes>{pbadv::start(l, 1, 1, 43, 0, n_octets(21, 1))}; }, 0},
        {"short middle continuation",
         [&](uint32_t l) {
             return std::vector<Bytes>{pbadv::segments(l, 1, m65)[0], pbadv::cont(l, 1, 1, n_octets(22, 1))};
         },
         14, 65},
        {"last continuation too long",
         [&](uint32_t l) {
             return std::vector<Bytes>{pbadv::segments(l, 1, m40)[0], pbadv::cont(l, 1, 1, n_octets(23, 1))};
         },
         14, 40},
        {"duplicate Transaction Start",
         [&](uint32_t l) {
             auto segs = pbadv::segments(l, 1, m43);
             return std::vector<Bytes>{segs[0], segs[0]};
         },
         10},
        {"transaction number ahead", [&](uint32_t l) { return pbadv::segments(l, 2, m43); }, 6},
        {"transaction number of long ago", [&](uint32_t l) { return pbadv::segments(l, 0x7F, m43); }, 6},
        {"Transaction Ack of nothing sent", [](uint32_t l) { return std::vector<Bytes>{pbadv::trans_ack(l, 0x80)}; }, 15},
        {"another Link ID", [&](uint32_t l) { return pbadv::segments(l + 1, 1, m43); }, 5},
        {"shorter than the header", [](uint32_t l) {
             Bytes h = pbadv::header(l, 1, 0);
             h.pop_back();
             return std::vector<Bytes>{h};
         },
         0},
        {"Link Ack on the open link", [](uint32_t l) { return std::vector<Bytes>{pbadv::link_ack(l)}; }, 0},
        {"bearer control opcode 3", [](uint32_t l) { return std::vector<Bytes>{pbadv::header(l, 0, 0x0F)}; }, 0},
    };
    uint32_t link = 0x5000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pb_adv_init(record);
        open(++link);
        /* One transaction completed first: the next one expected is 1. */
        deliver_all(pbadv::segments(link, 0, message(3, 0)));
        run_ms(100);
        take_sent();
        events.clear();
        host_log::clear();

        deliver_all(c.packets(link));
        run_ms(100);
        EXPECT_TRUE(delivered().empty());
        EXPECT_EQ(acks(take_sent(), 1), 0u);
        if (c.ret != 0)
            EXPECT_GE(logged(rx_fail(c.ret)), 1u);
        else
            EXPECT_EQ(logged("pb_adv_receive: fail"), 0u);
        EXPECT_TRUE(pb_adv_link_check());
        EXPECT_EQ(pb_adv_ctx[0].rx_trans_num, 1);

        /* The peer's segments of the transaction, sent twice as a peer repeats them,
         * still make exactly one message. */
        const Bytes &m = c.retry == 65 ? m65 : c.retry == 40 ? m40 : m43;
        for (int round = 0; round < 2; ++round) {
            deliver_all(pbadv::segments(link, 1, m));
            run_ms(100);
        }
        ASSERT_EQ(delivered().size(), 1u);
        EXPECT_EQ(delivered()[0], m);
        EXPECT_GE(acks(take_sent(), 1), 1u);
        EXPECT_EQ(prov_blocks(), 0u);
    }
}

TEST_F(PbAdv, ReassemblyBufferShortageIsRecovered)
{
    open();
    const Bytes m = message(43, 3);
    const auto segs = pbadv::segments(LINK, 0, m);
    host_rtos::heap_fail_nth(1);
    deliver(segs[0]);
    EXPECT_EQ(logged(rx_fail(12)), 1u);
    host_rtos::heap_fail_nth(1);
    deliver(segs[1]);
    EXPECT_EQ(logged(rx_fail(12)), 2u);
    deliver_all(segs);
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_EQ(delivered()[0], m);
}

TEST_F(PbAdv, RoleMayCloseTheLinkFromItsCallback)
{
    open();
    on_event = [](const Event &e) {
        if (e.type == PB_GENERIC_CB_MSG)
            pb_adv_link_close(0, PB_ADV_LINK_CLOSE_PROVISIONING_FAIL);
    };
    deliver_all(pbadv::segments(LINK, 0, message(65, 1)));
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(prov_blocks(), 0u);
    EXPECT_EQ(host_rtos::heap_bad_frees(), 0u);
    const auto sent = take_sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), pbadv::link_close(LINK, 2)), 3);

    open(LINK + 1);
    deliver_all(pbadv::segments(LINK + 1, 0, message(7, 1)));
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(prov_blocks(), 0u);
}

/* ---- timeouts ---- */

TEST_F(PbAdv, IdleLinkClosesAfter80Seconds)
{
    open();
    run_ms(50000);
    /* Traffic at 50 s starts the wait again. */
    deliver_all(pbadv::segments(LINK, 0, message(4, 4)));
    run_ms(79000);
    EXPECT_TRUE(pb_adv_link_check());
    take_sent();
    run_ms(1100);
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(take_sent(), std::vector<Bytes>{pbadv::link_close(LINK, PB_ADV_LINK_CLOSE_SUCCESS)});
    ASSERT_EQ(count(PB_GENERIC_CB_LINK_CLOSED), 1u);
    EXPECT_EQ(events.back().data, Bytes{0});
    EXPECT_EQ(logged("pb_adv_handle_timeout: link idle!"), 1u);
    EXPECT_EQ(pb_adv_ctx[0].timer, nullptr);
}

TEST_F(PbAdv, UnansweredTransactionIsRepeatedThenTheLinkClosesAfter30Seconds)
{
    open();
    const host_rtos::Time t0 = host_rtos::now();
    Bytes m = message(20, 2);
    ASSERT_TRUE(pb_adv_send(0, m.data(), static_cast<uint16_t>(m.size())));
    run_ms(29000);
    EXPECT_TRUE(pb_adv_link_check());
    run_ms(2000);
    EXPECT_FALSE(pb_adv_link_check());

    std::vector<host_rtos::Time> times;
    for (const auto &p : doubles::sent)
        if (p.at >= t0 && p.pdu == pbadv::segments(LINK, 0x80, m)[0])
            times.push_back(p.at - t0);
    /* Every 300 ms (2 x 2 x 5 x 10 + 100) until 30 s have passed. */
    ASSERT_EQ(times.size(), 100u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_EQ(times[i] - times[i - 1], ms(300)) << i;
    EXPECT_EQ(doubles::pb_adv_packets().back(), pbadv::link_close(LINK, PB_ADV_LINK_CLOSE_TRANSACTION_TIMEOUT));
    ASSERT_EQ(count(PB_GENERIC_CB_LINK_CLOSED), 1u);
    EXPECT_EQ(events.back().data, Bytes{1});
    EXPECT_EQ(logged("pb_adv_handle_timeout: Tx tran timeout!"), 1u);
    EXPECT_EQ(prov_blocks(), 0u);
    EXPECT_EQ(pb_adv_ctx[0].timer, nullptr);
}

TEST_F(PbAdv, LinkOpenIsRepeatedEvery200MsFor30Seconds)
{
    const host_rtos::Time t0 = host_rtos::now();
    Bytes uuid = s.device_uuid;
    ASSERT_TRUE(pb_adv_link_open(0, uuid.data()));
    EXPECT_FALSE(pb_adv_link_open(0, uuid.data()));
    EXPECT_EQ(logged("pb_adv_link_open: Link Busy!"), 1u);
    run_ms(31000);
    std::vector<host_rtos::Time> times;
    for (const auto &p : doubles::sent) {
        pbadv::Parsed f = pbadv::parse(p.pdu);
        if (f.gpcf == 3 && f.info == 0) {
            EXPECT_EQ(Bytes(f.payload.begin(), f.payload.end()), s.device_uuid);
            times.push_back(p.at - t0);
        }
    }
    ASSERT_EQ(times.size(), 150u);
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_EQ(times[i] - times[i - 1], ms(200)) << i;
    EXPECT_EQ(count(PB_GENERIC_CB_LINK_OPEN_FAILED), 1u);
    EXPECT_FALSE(pb_adv_link_check());
    EXPECT_EQ(pb_adv_ctx[0].timer, nullptr);
}

TEST_F(PbAdv, LinkAckOpensOnlyTheLinkBeingOpened)
{
    Bytes uuid = s.device_uuid;
    ASSERT_TRUE(pb_adv_link_open(0, uuid.data()));
    const uint32_t id = pb_adv_ctx[0].link_id;
    deliver(pbadv::link_ack(id + 1));
    EXPECT_EQ(logged(rx_fail(5)), 1u);
    EXPECT_EQ(pb_adv_ctx[0].fsm, PB_ADV_LINK_STATE_OPENING);
    /* A transaction before the link is open is not taken. */
    deliver_all(pbadv::segments(id, 0x80, message(3, 1)));
    EXPECT_TRUE(delivered().empty());
    deliver(pbadv::link_ack(id));
    EXPECT_EQ(pb_adv_ctx[0].fsm, PB_ADV_LINK_STATE_OPENED);
    EXPECT_EQ(count(PB_GENERIC_CB_LINK_OPENED), 1u);
    /* The provisioner's numbers start at 0, the device's at 0x80. */
    EXPECT_EQ(pb_adv_ctx[0].tx_trans_num, 0x00);
    deliver_all(pbadv::segments(id, 0x80, message(3, 1)));
    EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(PbAdv, StaleTimeoutMessageIsIgnored)
{
    open();
    pb_adv_handle_timeout(MESH_PB_ADV_LINK_IDLE_TIMEOUT);
    EXPECT_EQ(logged("pb_adv_handle_timeout: Timeout Invalid!"), 1u);
    EXPECT_TRUE(pb_adv_link_check());
    EXPECT_TRUE(events.size() == 1u && events[0].type == PB_GENERIC_CB_LINK_OPENED);
}

}  // namespace
}  // namespace prov_test
