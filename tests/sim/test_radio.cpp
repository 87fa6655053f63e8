/* The medium's radio model: scanners rotating over the advertising channels, capture
 * of a much stronger PDU in a collision, airtime and collisions per node; and the
 * scenario files of meshsim: what they set and how their errors read. */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "medium.h"
#include "scenario.h"

namespace {

using sim::Medium;
using sim::Time;

// Times are nanoseconds: MS is one millisecond and GAP is 150 microseconds between two PDUs of an
// event.
constexpr Time MS = 1000000u;
constexpr Time AIR = 208000u; /* 10 octets of data at 1 Mbit/s */
constexpr Time GAP = 150000u;

// Builds one advertising event of three PDUs on channels 37, 38 and 39, each AIR long and GAP
// apart; at t = 2 ms they end at 2.208, 2.566 and 2.924 ms. payload[2] holds the sender so the
// receiver callback can tell events apart.
sim_adv_event_t event(uint32_t node, uint32_t serial, Time t)
{
    sim_adv_event_t ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.serial = serial;
    ev.pdu_type = 0x2;
    ev.adv_addr[0] = static_cast<uint8_t>(node + 1);
    ev.payload_len = 4;
    ev.payload[2] = static_cast<uint8_t>(node);
    for (uint8_t ch = 37; ch <= 39; ++ch) {
        ev.pdus[ev.pdu_count].start_ns = t;
        ev.pdus[ev.pdu_count].end_ns = t + AIR;
        ev.pdus[ev.pdu_count].channel = ch;
        ev.pdu_count++;
        t += AIR + GAP;
    }
    return ev;
}

// One delivery as seen by the callback: receiving node, time, and sender read from payload[2].
struct Heard {
    uint32_t node;
    Time at;
    uint8_t from;
};

struct RadioTest : ::testing::Test {
    explicit RadioTest(uint32_t n = 4) : m(n, 99)
    {
        // Every delivery the medium makes is appended, so tests check both who heard and how many
        // times.
        m.set_receiver([this](uint32_t node, Time at, const sim_rx_t &rx) {
            heard.push_back(Heard{node, at, rx.payload[2]});
        });
    }
    Medium m;
    std::vector<Heard> heard;
};

TEST_F(RadioTest, RotatingScannerHearsThePduOfTheChannelItListensOnOnce)
{
    m.set_channel_rotation(true);
    m.connect(0, 1);
    m.scan(1, 0, true, 16, 16); /* 10 ms per channel */
    /* One event per scan interval: the receiver is on a different channel each time,
     * hears each event exactly once, at the end of the PDU on its channel. */
    std::set<Time> offsets;
    for (uint32_t k = 0; k < 6; ++k) {
        heard.clear();
        // Events start at 2, 12, 22 ms and so on, one per 10 ms channel window, so each lands
        // while the scanner is on the next channel.
        const Time t = (10 * k + 2) * MS;
        m.transmit(0, event(0, k + 1, t));
        m.run_until(t + 5 * MS);
        ASSERT_EQ(heard.size(), 1u) << "event " << k;
        offsets.insert(heard[0].at - t);
    }
    /* The three channels' PDUs end at three different offsets: all three were used. */
    EXPECT_EQ(offsets, (std::set<Time>{AIR, 2 * AIR + GAP, 3 * AIR + 2 * GAP}));
}

TEST_F(RadioTest, WithoutRotationTheFirstPduIsHeard)
{
    m.connect(0, 1);
    m.scan(1, 0, true, 16, 16);
    m.transmit(0, event(0, 1, 2 * MS));
    m.run_until(10 * MS);
    ASSERT_EQ(heard.size(), 1u);
    // With rotation off the scanner is heard at the end of the first PDU, 2.208 ms.
    EXPECT_EQ(heard[0].at, 2 * MS + AIR);
}

// margin and the RSSIs are in dB; heard_from is the set of senders whose event node 2 must
// receive.
struct CaptureCase {
    int margin;
    int8_t rssi_a; /* 0 at receiver 2 */
    int8_t rssi_b; /* 1 at receiver 2 */
    std::set<uint8_t> heard_from;
};

class CaptureTest : public RadioTest, public ::testing::WithParamInterface<CaptureCase> {
};

TEST_P(CaptureTest, StrongerPduSurvivesByTheMarginOnly)
{
    const CaptureCase &c = GetParam();
    m.set_capture_margin(c.margin);
    m.connect(0, 2, c.rssi_a);
    m.connect(1, 2, c.rssi_b);
    m.scan(2, 0, true, 16, 16);
    m.transmit(0, event(0, 1, 2 * MS));
    // Starting 50 microseconds later, well inside the 208-microsecond PDU, makes each PDU overlap
    // its counterpart.
    m.transmit(1, event(1, 1, 2 * MS + 50000));
    m.run_until(10 * MS);
    std::set<uint8_t> from;
    for (const Heard &h : heard)
        from.insert(h.from);
    EXPECT_EQ(from, c.heard_from);
    // Each sender node 2 does not hear counts one collision and each heard one counts as captured;
    // with margin 0 both are lost, so 2 collisions and 0 captured.
    EXPECT_EQ(m.stats().collisions, 2u - c.heard_from.size());
    EXPECT_EQ(m.node_stats(2).collisions, 2u - c.heard_from.size());
    EXPECT_EQ(m.stats().captured, c.heard_from.size());
}

// The stronger PDU must lead by at least the margin: a 40 or 35 dB lead captures with a margin of
// 10, 5 dB does not, and exactly 10 dB does.
INSTANTIATE_TEST_SUITE_P(Margins, CaptureTest,
                         ::testing::Values(CaptureCase{0, -40, -80, {}},        /* no capture */
                                           CaptureCase{10, -40, -80, {0}},      /* 40 dB */
                                           CaptureCase{10, -75, -40, {1}},      /* 35 dB */
                                           CaptureCase{10, -50, -55, {}},       /* 5 dB */
                                           CaptureCase{10, -50, -60, {0}}));    /* exactly */

TEST_F(RadioTest, AirtimeIsCountedPerSender)
{
    m.connect(0, 1);
    m.transmit(0, event(0, 1, 2 * MS));
    m.transmit(0, event(0, 2, 20 * MS));
    m.run_until(40 * MS);
    // Two events of three PDUs give 6 PDUs and 6 x 208 microseconds of airtime, charged only to
    // the sender.
    EXPECT_EQ(m.node_stats(0).pdus, 6u);
    EXPECT_EQ(m.node_stats(0).airtime_ns, 6 * AIR);
    EXPECT_EQ(m.node_stats(1).airtime_ns, 0u);
}

TEST(Neighbours, LinksAreKeptPerSenderAndCanBeRemoved)
{
    // A 1000-node medium lets the links use node numbers up to 999.
    Medium m(1000, 1);
    m.connect(10, 999, -60);
    m.connect(10, 11, -45);
    EXPECT_EQ(m.neighbours(10), 2u);
    EXPECT_EQ(m.link(10, 999).rssi, -60);
    // A link reads the same from either end, with the RSSI given to connect.
    EXPECT_EQ(m.link(999, 10).rssi, -60);
    // An unlinked pair still returns a link record, with connected false.
    EXPECT_FALSE(m.link(10, 12).connected);
    m.disconnect(10, 999);
    EXPECT_EQ(m.neighbours(10), 1u);
    EXPECT_FALSE(m.link(999, 10).connected);
}

/* ---- scenarios ---- */

TEST(Scenario, BuiltInCrossesRelaysUnsegmentedAndSegmented)
{
    const sim::Scenario s = sim::default_scenario();
    ASSERT_GE(s.nodes.size(), 4u);
    /* The ends do not hear each other: messages between them need relays. */
    const double ends = s.nodes.back().x - s.nodes.front().x;
    // linked tells whether two nodes that distance apart reach each other under the scenario's
    // radio settings.
    EXPECT_FALSE(sim::linked(s, ends));
    EXPECT_TRUE(sim::linked(s, s.nodes[1].x - s.nodes[0].x));
    bool unseg = false, seg = false;
    for (const sim::Flow &f : s.traffic) {
        // 11 bytes and under count as unsegmented, matching the rule that a segmented flow needs
        // 12 or more.
        unseg = unseg || f.size <= 11;
        seg = seg || f.size > 11;
    }
    EXPECT_TRUE(unseg);
    EXPECT_TRUE(seg);
}

TEST(Scenario, FileSetsNodesRadioKeysAndTraffic)
{
    // The file is parsed over the built-in scenario, so members it leaves out keep the built-in
    // values.
    sim::Scenario s = sim::default_scenario();
    std::string err;
    ASSERT_TRUE(sim::parse_scenario(R"({
        "seed": 42, "duration": 3.5,
        "nodes": [{"x": 0, "y": 0}, {"x": 20, "y": 0, "role": "node", "address": 100},
                  {"x": 40, "y": 0}],
        "radio": {"model": "range", "range": 25, "loss": 0.1, "capture": 0},
        "keys": {"net_key": "00112233445566778899aabbccddeeff", "ttl": 7},
        "traffic": [{"from": "first", "to": "last", "segmented": true, "size": 40,
                     "times_ms": [100, 200]},
                    {"from": 1, "to": "all", "period_ms": 500, "count": 3}]
    })", "t.json", s, err)) << err;
    EXPECT_EQ(s.seed, 42u);
    EXPECT_DOUBLE_EQ(s.duration_s, 3.5);
    ASSERT_EQ(s.nodes.size(), 3u);
    EXPECT_FALSE(s.nodes[1].relay);
    EXPECT_EQ(s.nodes[1].address, 100);
    // The third node gives no address and gets 3, while node 1 keeps the 100 given for it.
    EXPECT_EQ(s.nodes[2].address, 3);
    EXPECT_FALSE(s.path_loss_model);
    // Under the range model with range 25, nodes 20 apart are linked and nodes 40 apart are not.
    EXPECT_TRUE(sim::linked(s, 20));
    EXPECT_FALSE(sim::linked(s, 40));
    EXPECT_EQ(s.net_key[0], 0x00);
    EXPECT_EQ(s.net_key[15], 0xff);
    EXPECT_EQ(s.ttl, 7);
    ASSERT_EQ(s.traffic.size(), 2u);
    // "last" resolves to that node's address, 3, and "all" to 0xFFFF; a flow given times_ms has
    // period_ms 0.
    EXPECT_EQ(s.traffic[0].to, 3);
    EXPECT_EQ(s.traffic[0].period_ms, 0u);
    EXPECT_EQ(s.traffic[0].times_ms, (std::vector<uint32_t>{100, 200}));
    EXPECT_EQ(s.traffic[1].to, 0xFFFF);
    EXPECT_EQ(s.traffic[1].count, 3u);
}

struct ErrorCase {
    const char *json;
    const char *message;
};

class ScenarioError : public ::testing::TestWithParam<ErrorCase> {
};

TEST_P(ScenarioError, NamesFileMemberAndReason)
{
    sim::Scenario s = sim::default_scenario();
    std::string err;
    // Errors read as file name, the path of the offending member, then the reason.
    EXPECT_FALSE(sim::parse_scenario(GetParam().json, "bad.json", s, err));
    EXPECT_EQ(err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScenarioError,
    ::testing::Values(
        ErrorCase{"{", "bad.json: (document): not valid JSON near line 1"},
        ErrorCase{"[]", "bad.json: (document): must be a JSON object"},
        ErrorCase{R"({"duration": 1e30})", "bad.json: duration: must be a number from 0 to 31536000"},
        ErrorCase{R"({"speed": 1})", "bad.json: speed: unknown member"},
        ErrorCase{R"({"nodes": {"count": 0}})", "bad.json: nodes.count: must be a whole number from 1 to 10000"},
        ErrorCase{R"({"nodes": [{"x": 0}, {"x": "far"}]})", "bad.json: nodes[1].x: must be a number from -1000000 to 1000000"},
        ErrorCase{R"({"nodes": [{"address": 5}, {"address": 5}]})", "bad.json: nodes[1].address: is already another node's"},
        ErrorCase{R"({"radio": {"model": "free"}})", "bad.json: radio.model: must be \"range\" or \"pathloss\""},
        ErrorCase{R"({"radio": {"loss": 2}})", "bad.json: radio.loss: must be a number from 0 to 1"},
        ErrorCase{R"({"keys": {"app_key": "00"}})", "bad.json: keys.app_key: must be a string of 32 hexadecimal digits"},
        ErrorCase{R"({"keys": {"retransmit_interval_ms": 25}})", "bad.json: keys.retransmit_interval_ms: must be a multiple of 10"},
        ErrorCase{R"({"traffic": [{"from": 0}]})", "bad.json: traffic[0].to: is missing"},
        ErrorCase{R"({"traffic": [{"from": 9, "to": 0}]})", "bad.json: traffic[0].from: must be a node number from 0 to 8, \"first\", \"middle\" or \"last\""},
        ErrorCase{R"({"traffic": [{"from": 0, "to": 1, "segmented": true, "size": 8}]})", "bad.json: traffic[0].size: must be 12 or more for a segmented flow"},
        ErrorCase{R"({"traffic": [{"from": 2, "to": 2}]})", "bad.json: traffic[0].to: is the sending node itself"}));

TEST(Scenario, MissingFileIsNamed)
{
    sim::Scenario s;
    std::string err;
    // A file that cannot be read is reported by its path alone.
    EXPECT_FALSE(sim::load_scenario("/nonexistent/x.json", s, err));
    EXPECT_EQ(err, "/nonexistent/x.json: cannot be read");
}

}  // namespace
