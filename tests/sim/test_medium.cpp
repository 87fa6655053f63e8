/* The radio medium alone, fed with synthetic advertising events: who hears what, when,
 * and what goes to the capture. */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "medium.h"

namespace {

using sim::Medium;
using sim::Time;

constexpr Time MS = 1000000u;
constexpr Time AIR = 208000u;    /* 10 octets of data at 1 Mbit/s */
constexpr Time GAP = 150000u;

/* An event of node `node` starting at t with a PDU on each channel of `channels`. */
sim_adv_event_t event(uint32_t node, uint32_t serial, Time t, std::vector<uint8_t> channels = {37, 38, 39})
{
    sim_adv_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.serial = serial;
    ev.pdu_type = 0x2;
    ev.adv_addr[0] = static_cast<uint8_t>(node + 1);
    ev.payload_len = 4;
    ev.payload[0] = 0x03;
    ev.payload[1] = 0xFF;
    ev.payload[2] = static_cast<uint8_t>(node);
    ev.payload[3] = static_cast<uint8_t>(serial);
    for (uint8_t ch : channels) {
        ev.pdus[ev.pdu_count].start_ns = t;
        ev.pdus[ev.pdu_count].end_ns = t + AIR;
        ev.pdus[ev.pdu_count].channel = ch;
        ev.pdu_count++;
        t += AIR + GAP;
    }
    return ev;
}

struct Heard {
    uint32_t node;
    Time at;
    uint8_t from;   /* payload[2]: the sender */
};

struct MediumTest : ::testing::Test {
    MediumTest() : m(6, 1234)
    {
        m.record_deliveries(true);
        m.set_receiver([this](uint32_t node, Time at, const sim_rx_t &rx) {
            heard.push_back(Heard{node, at, rx.payload[2]});
        });
    }
    std::set<uint32_t> receivers() const
    {
        std::set<uint32_t> s;
        for (const Heard &h : heard)
            s.insert(h.node);
        return s;
    }
    void scan_all(Time at)
    {
        for (uint32_t i = 0; i < m.nodes(); ++i)
            m.scan(i, at, true, 0x20, 0x20);
    }
    Medium m;
    std::vector<Heard> heard;
};

TEST_F(MediumTest, OnlyLinkedScanningNodesHearAnEventOnceAtTheEndOfItsFirstPdu)
{
    m.connect(0, 1);
    m.connect(0, 2, -70);
    m.connect(0, 3);
    m.set_link(0, 4, sim::Link{true, -55, 0.0}); /* one way: 0 reaches 4 */
    /* 5: not linked. 3: linked but not scanning. */
    for (uint32_t i : {1u, 2u, 4u, 5u})
        m.scan(i, 0, true, 0x20, 0x20);
    m.transmit(0, event(0, 1, 10 * MS));
    ASSERT_EQ(m.next_due(), 10 * MS + AIR);
    m.run_until(20 * MS);
    EXPECT_EQ(receivers(), (std::set<uint32_t>{1, 2, 4}));
    for (const Heard &h : heard) {
        EXPECT_EQ(h.at, 10 * MS + AIR);
        EXPECT_EQ(h.from, 0);
    }
    ASSERT_EQ(m.deliveries().size(), 3u);
    EXPECT_EQ(m.deliveries()[1].rssi, -70);
    EXPECT_EQ(m.deliveries()[2].rssi, -55);
    EXPECT_EQ(m.stats().pdus, 3u);
    EXPECT_EQ(m.stats().not_listening, 1u); /* node 3 */
}

TEST_F(MediumTest, ReceiverMustListenThroughTheWholePdu)
{
    m.connect_all();
    const Time s = 10 * MS;
    struct Case {
        const char *what;
        Time on;
        Time off;      /* 0: stays on */
        bool heard;
    };
    const Case cases[] = {
        {"on before, stays on", 0, 0, true},
        {"on exactly at the start", s, 0, true},
        {"on during the PDU", s + 1, 0, false},
        {"off exactly at the end", 0, s + AIR, true},
        {"off during the PDU", 0, s + AIR - 1, false},
        {"off before", 0, s - 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Medium mm(2, 1);
        mm.connect(0, 1);
        std::vector<Heard> got;
        mm.set_receiver([&got](uint32_t n, Time at, const sim_rx_t &) { got.push_back({n, at, 0}); });
        mm.scan(1, c.on, true, 0x20, 0x20);
        mm.transmit(0, event(0, 1, s));
        if (c.off != 0) {
            mm.run_until(c.off - 1);
            mm.scan(1, c.off, false, 0, 0);
        }
        mm.run_until(s + 5 * MS);
        EXPECT_EQ(got.size(), c.heard ? 1u : 0u);
    }
}

TEST_F(MediumTest, ScanWindowShorterThanIntervalHearsOnlyInsideWindows)
{
    /* interval 10 ms (16 units), window 5 ms (8 units), from t = 0. */
    struct Case {
        Time start;
        bool heard;
    };
    const Case cases[] = {{1 * MS, true}, {5 * MS - AIR, true}, {5 * MS - AIR + 1, false},
                          {7 * MS, false}, {10 * MS, true}, {24 * MS, true}, {26 * MS, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        Medium mm(2, 1);
        mm.connect(0, 1);
        int got = 0;
        mm.set_receiver([&got](uint32_t, Time, const sim_rx_t &) { got++; });
        mm.scan(1, 0, true, 16, 8);
        mm.transmit(0, event(0, 1, c.start));
        mm.run_until(c.start + 5 * MS);
        EXPECT_EQ(got, c.heard ? 1 : 0);
    }
}

/* Overlapping PDUs on the same channel collide at a receiver that both senders reach;
 * a receiver reached by one sender only hears it. */
TEST_F(MediumTest, OverlappingPdusCollideAtReceiversInRangeOfBoth)
{
    m.connect(0, 2);
    m.connect(1, 2);
    m.connect(0, 3);   /* 3 hears only 0 */
    m.connect(1, 4);   /* 4 hears only 1 */
    scan_all(0);
    m.transmit(0, event(0, 1, 10 * MS));
    m.transmit(1, event(1, 1, 10 * MS + AIR / 2));
    m.run_until(20 * MS);
    EXPECT_EQ(receivers(), (std::set<uint32_t>{3, 4}));
    EXPECT_EQ(m.stats().collisions, 2u); /* node 2, twice */

    /* Back to back (the second starts when the first ends): no collision. */
    heard.clear();
    m.transmit(0, event(0, 2, 30 * MS, {37}));
    m.transmit(1, event(1, 2, 30 * MS + AIR, {37}));
    m.run_until(40 * MS);
    EXPECT_EQ(receivers(), (std::set<uint32_t>{2, 3, 4}));
    /* Overlap on different channels: no collision either. */
    heard.clear();
    m.transmit(0, event(0, 3, 50 * MS, {37}));
    m.transmit(1, event(1, 3, 50 * MS, {38}));
    m.run_until(60 * MS);
    EXPECT_EQ(receivers(), (std::set<uint32_t>{2, 3, 4}));
}

TEST_F(MediumTest, TransmittingNodeDoesNotHear)
{
    m.connect_all();
    scan_all(0);
    m.transmit(0, event(0, 1, 10 * MS, {37}));
    m.transmit(1, event(1, 1, 10 * MS, {39})); /* on another channel, same time */
    m.run_until(20 * MS);
    for (const Heard &h : heard) {
        EXPECT_FALSE(h.node == 1 && h.from == 0);
        EXPECT_FALSE(h.node == 0 && h.from == 1);
    }
    EXPECT_EQ(heard.size(), 8u); /* nodes 2..5 hear both */
}

TEST_F(MediumTest, LossIsDrawnFromTheSeed)
{
    auto run = [](uint64_t seed) {
        Medium mm(8, seed);
        mm.connect_all(-50, 0.4);
        mm.record_deliveries(true);
        for (uint32_t i = 0; i < 8; ++i)
            mm.scan(i, 0, true, 0x20, 0x20);
        for (uint32_t k = 0; k < 200; ++k)
            mm.transmit(k % 8, event(k % 8, k, (10 + 10 * k) * MS));
        mm.run_until(10000 * MS);
        std::vector<std::pair<uint32_t, uint64_t>> out;
        for (const sim::Delivery &d : mm.deliveries())
            out.push_back({d.receiver, d.pdu});
        return std::make_pair(out, mm.stats());
    };
    const auto a = run(7), b = run(7), c = run(8);
    EXPECT_EQ(a.first, b.first);
    EXPECT_NE(a.first, c.first);
    const double total = 200.0 * 7;
    EXPECT_EQ(a.second.deliveries + a.second.lost, 1400u);
    EXPECT_NEAR(a.second.lost / total, 0.4, 0.05);
}

TEST_F(MediumTest, EveryPduIsCapturedInTimeOrder)
{
    m.record_air(true);
    m.transmit(0, event(0, 1, 10 * MS));
    m.transmit(1, event(1, 1, 10 * MS + AIR / 2)); /* interleaves with 0's PDUs */
    m.run_until(20 * MS);
    ASSERT_EQ(m.air().size(), 6u);
    for (size_t i = 1; i < m.air().size(); ++i)
        EXPECT_LE(m.air()[i - 1].end, m.air()[i].end);
    EXPECT_EQ(m.air()[0].sender, 0u);
    EXPECT_EQ(m.air()[1].sender, 1u);
    EXPECT_EQ(m.air()[0].channel, 37);
    EXPECT_EQ(m.air()[2].channel, 38);
}

}  // namespace
