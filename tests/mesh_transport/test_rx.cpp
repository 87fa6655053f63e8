// Receive side of the lower transport: reassembly in any order with duplicates, the
// acknowledgment on completion and on the acknowledgment timer, re-acknowledgment of a
// finished message, the incomplete timer, replay checks, the limits of the reassembly
// contexts (more sources than contexts, segments that do not fit their message), newer
// messages replacing older ones, decryption with every matching key and the dispatch of
// control messages.
#include <algorithm>

#include "fixture.h"
#include "mesh_node_model.h"
#include "mesh_security.h"
#include "mesh_transport_links.h"

namespace {

using fakes::Bytes;
using fakes::state;
using fakes::to_hex;

constexpr uint16_t kNode = 0x0100;
constexpr uint16_t kPeer = 0x0200;
constexpr uint16_t kGroup = 0xC001;
constexpr uint32_t kIv = 0x1000;

Bytes pattern(size_t n, uint8_t start = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(start + 5 * i);
    return b;
}

/* Upper-transport encryption as a sender does it, with the toolbox. */
Bytes seal(const Bytes &payload, uint32_t seq, uint16_t src, uint16_t dst, bool szmic = false,
           const Bytes &key = sample_keys::app_key, bool akf = true)
{
    Bytes out = payload;
    out.resize(payload.size() + (szmic ? 8 : 4));
    uint8_t nonce[13];
    app_nonce_gen(nonce, akf, szmic, seq, src, dst, kIv);
    app_encrypt(key.data(), nonce, out.data(), uint16_t(payload.size()), nullptr, szmic,
                out.data() + payload.size());
    return out;
}

/* The segments of an upper-transport PDU with SeqZero from origin. octet0 holds AKF/AID
 * (access) or the opcode (control). */
std::vector<Bytes> segment(const Bytes &upper, uint32_t origin, bool ctl, uint8_t octet0,
                           bool szmic = false)
{
    const size_t size = ctl ? 8 : 12;
    const size_t count = (upper.size() + size - 1) / size;
    std::vector<Bytes> out;
    for (size_t n = 0; n < count; ++n) {
        uint32_t h = (szmic ? 1u << 23 : 0u) | (origin & 0x1FFF) << 10 | uint32_t(n) << 5 |
                     uint32_t(count - 1);
        Bytes pdu = {uint8_t(0x80 | octet0), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h)};
        size_t end = std::min(upper.size(), (n + 1) * size);
        pdu.insert(pdu.end(), upper.begin() + long(n * size), upper.begin() + long(end));
        out.push_back(pdu);
    }
    return out;
}

Bytes ack_pdu(uint32_t seq_zero, uint32_t block_ack, bool obo = false)
{
    uint32_t f = (obo ? 0x8000u : 0u) | (seq_zero & 0x1FFF) << 2;
    return {0x00,
            uint8_t(f >> 8),
            uint8_t(f),
            uint8_t(block_ack >> 24),
            uint8_t(block_ack >> 16),
            uint8_t(block_ack >> 8),
            uint8_t(block_ack)};
}

constexpr uint8_t kAid = 0x40 | 0x26; /* AKF 1, the sample application key's AID */

class RxTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        start();
    }
    void start()
    {
        make_node(kNode, kIv, 0x000010);
        ASSERT_GE(dev_key_add(kPeer, 1, sample_keys::net_key.data()), 0); /* the peer's */
    }

    /* An access message from src to dst with origin seq, in segments. */
    std::vector<Bytes> message(const Bytes &payload, uint32_t origin, uint16_t src = kPeer,
                               uint16_t dst = kNode)
    {
        return segment(seal(payload, origin, src, dst), origin, false, kAid);
    }

    void rx(const Bytes &pdu, uint32_t seq, uint16_t src = kPeer, uint16_t dst = kNode,
            uint8_t ttl = 5)
    {
        receive(pdu, src, dst, seq, false, ttl);
    }
    void rx_ctl(const Bytes &pdu, uint32_t seq, uint16_t src = kPeer, uint16_t dst = kNode)
    {
        receive(pdu, src, dst, seq, true);
    }

    std::vector<std::string> acks_to(uint16_t dst)
    {
        std::vector<std::string> out;
        for (const fakes::Sent &s : state.sent) {
            if (s.dst == dst && s.ctl && !s.pdu.empty() && s.pdu[0] == 0)
                out.push_back(to_hex(s.pdu));
        }
        return out;
    }
};

// ---- reassembly ----

class OrderTest : public RxTest, public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(OrderTest, ReassemblesInAnyOrderWithDuplicates)
{
    const Bytes payload = pattern(40);
    const uint32_t origin = 0x003000;
    std::vector<Bytes> segs = message(payload, origin); /* 4 segments */
    ASSERT_EQ(segs.size(), 4u);
    uint32_t seq = origin;
    for (int n : GetParam())
        rx(segs[size_t(n)], seq++);
    ASSERT_EQ(state.delivered.size(), 1u);
    EXPECT_EQ(to_hex(state.delivered[0].payload), to_hex(payload));
    EXPECT_EQ(state.delivered[0].seq, origin);
    EXPECT_EQ(acks_to(kPeer), (std::vector<std::string>{to_hex(ack_pdu(origin, 0xF))}));
    EXPECT_EQ(state.sent[0].src, kNode);
    EXPECT_EQ(host_rtos::timer_count(), 0u) << "both timers end with the message";
    /* The replay list records the sequence number of the segment that completed it. */
    EXPECT_EQ(state.rpl.at(kPeer).second, seq - 1);
}

INSTANTIATE_TEST_SUITE_P(Orders, OrderTest,
                         ::testing::Values(std::vector<int>{0, 1, 2, 3}, std::vector<int>{3, 2, 1, 0},
                                           std::vector<int>{2, 0, 2, 3, 0, 1},
                                           std::vector<int>{1, 1, 1, 3, 0, 2}));

TEST_F(RxTest, RepeatedSegmentOfAFinishedMessageIsAcknowledgedAgain)
{
    const uint32_t origin = 0x000400;
    std::vector<Bytes> segs = message(pattern(20), origin);
    rx(segs[0], origin);
    rx(segs[1], origin + 1);
    ASSERT_EQ(state.delivered.size(), 1u);
    rx(segs[1], origin + 7); /* the sender missed our acknowledgment */
    rx(segs[0], origin + 8);
    EXPECT_EQ(state.delivered.size(), 1u);
    EXPECT_EQ(acks_to(kPeer), std::vector<std::string>(3, to_hex(ack_pdu(origin, 0b11))));
}

TEST_F(RxTest, AcknowledgmentTimerSendsTheBlockAckSoFar)
{
    const uint32_t origin = 0x000400;
    std::vector<Bytes> segs = message(pattern(40), origin); /* 4 segments */
    rx(segs[0], origin, kPeer, kNode, 9);
    rx(segs[2], origin + 2, kPeer, kNode, 2);
    /* 150 ms + TTL 9 (the first segment's) x 50 ms + 4 segments x 3 ms = 612 ms */
    advance_ms(611);
    EXPECT_TRUE(state.sent.empty());
    advance_ms(1);
    EXPECT_EQ(acks_to(kPeer), (std::vector<std::string>{to_hex(ack_pdu(origin, 0b0101))}));
    advance_ms(5000);
    EXPECT_EQ(state.sent.size(), 1u) << "the timer waits for the next segment";
    rx(segs[1], origin + 5);
    advance_ms(612);
    EXPECT_EQ(acks_to(kPeer).back(), to_hex(ack_pdu(origin, 0b0111)));
    rx(segs[3], origin + 6);
    EXPECT_EQ(acks_to(kPeer).back(), to_hex(ack_pdu(origin, 0b1111)));
    EXPECT_EQ(state.delivered.size(), 1u);
}

TEST_F(RxTest, IncompleteMessageIsGivenUpAfterTenSecondsOfSilence)
{
    const uint32_t origin = 0x000400;
    std::vector<Bytes> segs = message(pattern(40), origin);
    const size_t blocks = heap_blocks();
    rx(segs[0], origin);
    EXPECT_EQ(heap_blocks(), blocks + 1);
    advance_ms(9000);
    rx(segs[1], origin + 1); /* restarts the incomplete timer */
    advance_ms(9999);
    EXPECT_EQ(log_count("incomplete"), 0u);
    const size_t acks = state.sent.size();
    advance_ms(1);
    EXPECT_EQ(log_count("trans_handle_timeout: rx[0] incomplete!"), 1u);
    EXPECT_EQ(state.sent.size(), acks) << "no acknowledgment when giving up";
    EXPECT_EQ(heap_blocks(), blocks);
    EXPECT_EQ(host_rtos::timer_count(), 0u);
    EXPECT_EQ(trans_rx_ctx[0].receive, 0u);

    /* Late segments of the abandoned message stay ignored; the source's next message is
     * received. */
    for (size_t i = 0; i < segs.size(); ++i)
        rx(segs[i], origin + 10 + uint32_t(i));
    EXPECT_TRUE(state.delivered.empty());
    EXPECT_EQ(state.sent.size(), acks);
    EXPECT_EQ(trans_rx_ctx[0].pbuffer, nullptr);
    std::vector<Bytes> next = message(pattern(20), origin + 0x20);
    rx(next[0], origin + 0x20);
    rx(next[1], origin + 0x21);
    EXPECT_EQ(state.delivered.size(), 1u);
}

TEST_F(RxTest, GroupMessageIsDeliveredButNeverAcknowledged)
{
    subscribe(kGroup);
    const uint32_t origin = 0x000400;
    std::vector<Bytes> segs =
        segment(seal(pattern(30), origin, kPeer, kGroup), origin, false, kAid);
    rx(segs[2], origin, kPeer, kGroup);
    EXPECT_EQ(host_rtos::timer_count(), 1u) << "only the incomplete timer";
    advance_ms(2000);
    rx(segs[0], origin + 1, kPeer, kGroup);
    rx(segs[1], origin + 2, kPeer, kGroup);
    ASSERT_EQ(state.delivered.size(), 1u);
    EXPECT_EQ(state.delivered[0].dst, kGroup);
    EXPECT_TRUE(state.sent.empty());
}

TEST_F(RxTest, SequenceOriginAcrossTheSeqZeroWrap)
{
    /* SeqZero 0x1FFF in a segment numbered 0x002005 belongs to origin 0x001FFF. */
    std::vector<Bytes> segs = message(pattern(20), 0x001FFF);
    rx(segs[1], 0x002005);
    rx(segs[0], 0x002006);
    ASSERT_EQ(state.delivered.size(), 1u);
    EXPECT_EQ(state.delivered[0].seq, 0x001FFFu);

    /* SeqZero 0x0005 in a segment numbered 0x000003: no earlier origin exists. */
    std::vector<Bytes> bad = message(pattern(20), 0x000005, 0x0300);
    rx(bad[0], 0x000003, 0x0300);
    EXPECT_EQ(log_count("trans_receive: fail, rx invalid seq 0x000003 and zero 0x0005"), 1u);
    EXPECT_TRUE(state.sent.size() == 1u); /* only the first message's acknowledgment */
}

// ---- replay ----

TEST_F(RxTest, ReplayedMessagesAreDropped)
{
    const Bytes pdu = [] {
        Bytes p = {kAid};
        Bytes s = seal(pattern(5), 0x000700, kPeer, kNode);
        p.insert(p.end(), s.begin(), s.end());
        return p;
    }();
    rx(pdu, 0x000700);
    rx(pdu, 0x000700); /* the same network PDU again */
    EXPECT_EQ(state.delivered.size(), 1u);

    /* Segments older than the replay list's entry are dropped silently... */
    std::vector<Bytes> old = message(pattern(20), 0x000600);
    rx(old[0], 0x000600);
    rx(old[1], 0x000601);
    EXPECT_EQ(state.delivered.size(), 1u);
    EXPECT_TRUE(state.sent.empty());
    EXPECT_EQ(trans_rx_ctx[0].pbuffer, nullptr);

    /* ...and answered with BlockAck 0 when the list says -2. */
    state.rpl_forced = true;
    state.rpl_forced_result = -2;
    rx(old[0], 0x000800);
    EXPECT_EQ(acks_to(kPeer), (std::vector<std::string>{to_hex(ack_pdu(0x000600, 0))}));
    state.rpl_forced_result = -3;
    rx(old[0], 0x000801);
    EXPECT_EQ(state.sent.size(), 1u);
}

TEST_F(RxTest, RefusedByTheReplayListAfterDecryption)
{
    state.rpl[kPeer] = {kIv, 0x000900};
    Bytes pdu = {kAid};
    Bytes s = seal(pattern(5), 0x000700, kPeer, kNode);
    pdu.insert(pdu.end(), s.begin(), s.end());
    rx(pdu, 0x000700);
    EXPECT_TRUE(state.delivered.empty());
    ASSERT_FALSE(state.rpl_calls.empty());
    EXPECT_TRUE(state.rpl_calls.back().update);
    EXPECT_EQ(state.rpl_calls.back().result, -1);
}

// ---- limits of the contexts ----

TEST_F(RxTest, MoreSourcesThanContextsNeitherExhaustMemoryNorStarveReassembly)
{
    subscribe(kGroup);
    const uint32_t origin = 0x000400;
    std::vector<Bytes> a = message(pattern(40, 1), origin, 0x0201);
    std::vector<Bytes> b = message(pattern(40, 2), origin, 0x0202);
    rx(a[0], origin, 0x0201);
    rx(b[0], origin, 0x0202);
    const size_t blocks = heap_blocks();

    /* A flood of other sources, to the node and to a group: refused at once. */
    for (uint16_t src = 0x0300; src < 0x0340; ++src) {
        std::vector<Bytes> c = message(pattern(40, 3), origin, src);
        rx(c[0], origin, src);
        std::vector<Bytes> g = segment(seal(pattern(40), origin, src, kGroup), origin, false, kAid);
        rx(g[0], origin + 1, src, kGroup);
        EXPECT_EQ(heap_blocks(), blocks);
        fakes::complete_tasks();
    }
    EXPECT_EQ(state.sent.size(), 0x40u) << "one BlockAck 0 per unicast message, none to a group";
    for (const fakes::Sent &s : state.sent)
        EXPECT_EQ(to_hex(s.pdu), to_hex(ack_pdu(origin, 0)));

    for (size_t i = 1; i < 4; ++i) {
        rx(a[i], origin + uint32_t(i), 0x0201);
        rx(b[i], origin + uint32_t(i), 0x0202);
    }
    ASSERT_EQ(state.delivered.size(), 2u);
    EXPECT_EQ(to_hex(state.delivered[0].payload), to_hex(pattern(40, 1)));
    EXPECT_EQ(to_hex(state.delivered[1].payload), to_hex(pattern(40, 2)));

    /* Contexts are free again: a third source now gets one. */
    std::vector<Bytes> c = message(pattern(20, 3), 0x000500, 0x0303);
    rx(c[0], 0x000500, 0x0303);
    rx(c[1], 0x000501, 0x0303);
    EXPECT_EQ(state.delivered.size(), 3u);
}

TEST_F(RxTest, BufferNotAllocatedCancelsTheSender)
{
    std::vector<Bytes> segs = message(pattern(20), 0x000400);
    host_rtos::heap_fail_nth(1);
    rx(segs[0], 0x000400);
    EXPECT_EQ(log_count("trans_receive: rx failed to allocate buffer"), 1u);
    EXPECT_EQ(acks_to(kPeer), (std::vector<std::string>{to_hex(ack_pdu(0x000400, 0))}));
    rx(segs[0], 0x000401);
    rx(segs[1], 0x000402);
    EXPECT_EQ(state.delivered.size(), 1u);
}

struct BadSegment {
    const char *name;
    Bytes (*make)(const std::vector<Bytes> &segs);
    bool first_goes_before; /* a valid segment of the message comes first */
};

void PrintTo(const BadSegment &c, std::ostream *os)
{
    *os << c.name;
}

class BadSegmentTest : public RxTest, public ::testing::WithParamInterface<BadSegment> {};

TEST_P(BadSegmentTest, IsRefusedWithoutTouchingTheBuffer)
{
    const BadSegment &c = GetParam();
    const uint32_t origin = 0x000400;
    std::vector<Bytes> segs = message(pattern(30), origin); /* 3 segments, SegN 2 */
    if (c.first_goes_before)
        rx(segs[0], origin);
    const size_t blocks = heap_blocks();
    const uint32_t receive = trans_rx_ctx[0].receive;
    rx(c.make(segs), origin + 1);
    EXPECT_GE(log_count("trans_receive: fail,"), 1u);
    EXPECT_EQ(heap_blocks(), blocks);
    EXPECT_EQ(trans_rx_ctx[0].receive, receive);
    EXPECT_TRUE(state.delivered.empty());
    EXPECT_TRUE(state.sent.empty());
    if (c.first_goes_before) {
        /* The message itself still completes. */
        rx(segs[1], origin + 2);
        rx(segs[2], origin + 3);
        EXPECT_EQ(state.delivered.size(), 1u);
    }
}

Bytes with_header(Bytes pdu, uint32_t seg_o, uint32_t seg_n)
{
    uint32_t h = uint32_t(pdu[1]) << 16 | uint32_t(pdu[2]) << 8 | pdu[3];
    h = (h & ~0x3FFu) | (seg_o & 0x1F) << 5 | (seg_n & 0x1F);
    pdu[1] = uint8_t(h >> 16);
    pdu[2] = uint8_t(h >> 8);
    pdu[3] = uint8_t(h);
    return pdu;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSegmentTest,
    ::testing::Values(
        BadSegment{"segOBeyondSegN", [](const std::vector<Bytes> &s) { return with_header(s[1], 5, 2); },
                   false},
        BadSegment{"segOBeyondSegNOfRunning",
                   [](const std::vector<Bytes> &s) { return with_header(s[1], 31, 31); }, true},
        BadSegment{"largerSegNThanRunning",
                   [](const std::vector<Bytes> &s) { return with_header(s[1], 7, 9); }, true},
        BadSegment{"smallerSegNThanRunning",
                   [](const std::vector<Bytes> &s) {
                       Bytes p = with_header(s[1], 1, 1);
                       p.resize(4 + 5);
                       return p;
                   },
                   true},
        BadSegment{"longerThanASegment",
                   [](const std::vector<Bytes> &s) {
                       Bytes p = s[2];
                       p.resize(4 + 13, 0xAA);
                       return p;
                   },
                   false},
        BadSegment{"shortMiddleSegment",
                   [](const std::vector<Bytes> &s) {
                       Bytes p = s[1];
                       p.resize(4 + 11);
                       return p;
                   },
                   true},
        BadSegment{"headerOnly", [](const std::vector<Bytes> &s) { return Bytes(s[1].begin(), s[1].begin() + 4); },
                   true},
        BadSegment{"truncatedHeader",
                   [](const std::vector<Bytes> &s) { return Bytes(s[1].begin(), s[1].begin() + 2); },
                   true}),
    [](const ::testing::TestParamInfo<BadSegment> &info) { return std::string(info.param.name); });

TEST_F(RxTest, AccessSegmentOnAControlMessageBufferIsRefused)
{
    /* A control message's buffer holds 8 octets per segment; an access segment of the
     * same origin would write 12 at offset 12 of a 16-octet buffer. */
    const uint32_t origin = 0x000400;
    std::vector<Bytes> ctl = segment(pattern(16), origin, true, 0x20);
    rx_ctl(ctl[0], origin);
    std::vector<Bytes> acc = message(pattern(20), origin);
    rx(acc[1], origin + 1);
    EXPECT_EQ(log_count("does not match the message of 2 segments"), 1u);
    /* The other way round a control segment of an access message is refused too. */
    std::vector<Bytes> acc2 = message(pattern(20), origin + 0x40, 0x0205);
    rx(acc2[0], origin + 0x40, 0x0205);
    Bytes ctl_on_access = ctl[1];
    ctl_on_access[1] = acc2[0][1];
    ctl_on_access[2] = acc2[0][2];
    ctl_on_access[3] = uint8_t((acc2[0][3] & 0xE0) | 0x21); /* SegO 1, SegN 1 */
    receive(ctl_on_access, 0x0205, kNode, origin + 0x41, true);
    EXPECT_EQ(log_count("does not match the message of 2 segments"), 2u);
    rx_ctl(ctl[1], origin + 2);
    ASSERT_EQ(state.control.size(), 2u); /* heartbeat and ping were offered */
    EXPECT_EQ(to_hex(state.control[0].second.payload), to_hex(pattern(16)));
}

// ---- newer and older messages of one source ----

TEST_F(RxTest, NewerMessageReplacesTheOneBeingReassembled)
{
    std::vector<Bytes> older = message(pattern(30, 1), 0x000400);
    std::vector<Bytes> newer = message(pattern(30, 2), 0x000410);
    rx(older[0], 0x000400);
    rx(older[1], 0x000401);
    const size_t blocks = heap_blocks();
    rx(newer[2], 0x000410);
    EXPECT_EQ(log_count("trans_receive: quit the segmented msg to rx new!"), 1u);
    EXPECT_EQ(heap_blocks(), blocks) << "the older buffer went, the newer took its place";
    rx(older[2], 0x000402); /* a late segment of the abandoned message */
    EXPECT_EQ(acks_to(kPeer), (std::vector<std::string>{to_hex(ack_pdu(0x000400, 0))}));
    rx(newer[0], 0x000411);
    rx(newer[1], 0x000412);
    ASSERT_EQ(state.delivered.size(), 1u);
    EXPECT_EQ(to_hex(state.delivered[0].payload), to_hex(pattern(30, 2)));
}

TEST_F(RxTest, HigherIvIndexReplacesTheOneBeingReassembled)
{
    std::vector<Bytes> older = message(pattern(30, 1), 0x000400);
    rx(older[0], 0x000400);
    receive(older[1], kPeer, kNode, 0x000401, false, 5, 0, kIv + 1);
    EXPECT_EQ(log_count("trans_receive: quit the segmented msg to rx new!"), 1u);
    EXPECT_EQ(trans_rx_ctx[0].seg_msg.iv_index, kIv + 1);
}

TEST_F(RxTest, FriendDeliveryReplacesTheMessageItCachedBefore)
{
    const uint16_t frnd = add_friendship_key();
    std::vector<Bytes> first = message(pattern(30, 1), 0x000400);
    std::vector<Bytes> second = message(pattern(30, 2), 0x000300); /* even an older one */
    receive(first[0], kPeer, kNode, 0x000400, false, 3, frnd);
    receive(second[0], kPeer, kNode, 0x000300, false, 3, frnd);
    EXPECT_EQ(log_count("trans_receive: lpn quit the segmented msg cached by fn!"), 1u);
    receive(second[1], kPeer, kNode, 0x000301, false, 3, frnd);
    receive(second[2], kPeer, kNode, 0x000302, false, 3, frnd);
    ASSERT_EQ(state.delivered.size(), 1u);
    EXPECT_EQ(to_hex(state.delivered[0].payload), to_hex(pattern(30, 2)));
    EXPECT_TRUE(state.sent.empty()) << "no acknowledgment on friendship credentials";
}

// ---- decryption ----

TEST_F(RxTest, EveryMatchingKeyIsTriedDuringKeyRefresh)
{
    const Bytes new_key = pattern(16, 0x77);
    ASSERT_TRUE(app_key_update(0, 0, sample_keys::app_key_index_g, new_key.data()));
    const uint8_t new_aid = mesh_k4(new_key.data());
    ASSERT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_UPDATE1);

    auto unseg = [&](const Bytes &key, uint8_t aid, uint32_t seq) {
        Bytes pdu = {uint8_t(0x40 | aid)};
        Bytes s = seal(pattern(6, uint8_t(seq)), seq, kPeer, kNode, false, key);
        pdu.insert(pdu.end(), s.begin(), s.end());
        rx(pdu, seq);
    };
    unseg(sample_keys::app_key, 0x26, 0x000500);
    unseg(new_key, new_aid, 0x000501);
    ASSERT_EQ(state.delivered.size(), 2u);
    EXPECT_EQ(to_hex(state.delivered[1].payload), to_hex(pattern(6, 0x01)));

    /* Back to one key: the old one no longer opens a message. */
    ASSERT_TRUE(app_key_refresh(0));
    ASSERT_TRUE(app_key_refresh(0));
    ASSERT_EQ(mesh_node.app_key_list[0].key_state, MESH_KEY_STATE_NORMAL2);
    unseg(sample_keys::app_key, 0x26, 0x000502);
    unseg(new_key, new_aid, 0x000503);
    ASSERT_EQ(state.delivered.size(), 3u);
    EXPECT_EQ(state.delivered[2].seq, 0x000503u);
}

TEST_F(RxTest, KeysOfAnotherSubnetAndOtherAidsAreNotTried)
{
    Bytes pdu = {kAid};
    Bytes s = seal(pattern(6), 0x000500, kPeer, kNode);
    pdu.insert(pdu.end(), s.begin(), s.end());
    receive(pdu, kPeer, kNode, 0x000500, false, 5, 2); /* arrived on network key entry 2 */
    EXPECT_TRUE(state.delivered.empty());
    EXPECT_EQ(log_count("access_receive: check AID"), 0u);

    Bytes other = pdu;
    other[0] = 0x40 | 0x11; /* no key has this AID */
    rx(other, 0x000501);
    EXPECT_TRUE(state.delivered.empty());
    EXPECT_EQ(log_count("access_receive: check AID 0x11:0x26 with AppKey 0-0"), 1u);
    EXPECT_EQ(log_count("decrypt fail"), 0u);

    Bytes broken = pdu;
    broken.back() ^= 1;
    rx(broken, 0x000502);
    EXPECT_TRUE(state.delivered.empty());
    EXPECT_EQ(log_count("access_receive: decrypt fail, app_key_index = 0, loop = 0, szmic = 0"), 1u);
}

TEST_F(RxTest, DeviceKeyOnlyForOurOwnElements)
{
    auto dev_msg = [&](uint16_t src, uint16_t dst, uint32_t seq) {
        Bytes pdu = {0x00}; /* AKF 0 */
        Bytes s = seal(pattern(6, uint8_t(seq)), seq, src, dst, false, sample_keys::net_key, false);
        pdu.insert(pdu.end(), s.begin(), s.end());
        return pdu;
    };
    /* The peer's answer to us, with its device key (we are its configuration client). */
    rx(dev_msg(kPeer, kNode, 0x000500), 0x000500);
    ASSERT_EQ(state.delivered.size(), 1u);
    EXPECT_FALSE(state.delivered[0].akf);

    /* The same key, but the message is for another node that our heartbeat subscription
     * lets through: not decrypted. */
    state.hb_filter.push_back({kPeer, 0x0555});
    rx(dev_msg(kPeer, 0x0555, 0x000501), 0x000501, kPeer, 0x0555);
    EXPECT_EQ(log_count("access_receive: decrypt fail, dev_key_index = 1, szmic = 0"), 1u);

    /* No device key for either address: nothing to try. */
    rx(dev_msg(0x0777, kNode, 0x000502), 0x000502, 0x0777);
    EXPECT_EQ(state.delivered.size(), 1u);
}

// ---- control messages ----

struct DispatchCase {
    const char *name;
    bool hb, ping, fn, lpn;          /* which handler consumes */
    uint8_t fn_feature, lpn_feature; /* node features */
    std::vector<std::string> offered;
};

void PrintTo(const DispatchCase &c, std::ostream *os)
{
    *os << c.name;
}

class DispatchTest : public RxTest, public ::testing::WithParamInterface<DispatchCase> {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        features.fn = GetParam().fn_feature;
        features.lpn = GetParam().lpn_feature;
        start();
    }
};

TEST_P(DispatchTest, OffersInOrderUntilConsumed)
{
    const DispatchCase &c = GetParam();
    state.hb_consumes = c.hb;
    state.ping_consumes = c.ping;
    state.fn_consumes = c.fn;
    state.lpn_consumes = c.lpn;
    rx_ctl({0x0A, 0x05, 0x00, 0x01}, 0x000500);
    std::vector<std::string> offered;
    for (const auto &o : state.control) {
        offered.push_back(o.first);
        EXPECT_EQ(to_hex(o.second.payload), "050001");
        EXPECT_EQ(o.second.trans_opcode, TRANS_HB);
    }
    EXPECT_EQ(offered, c.offered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchTest,
    ::testing::Values(
        DispatchCase{"heartbeat", true, false, false, false, 1, 1, {"hb"}},
        DispatchCase{"ping", false, true, false, false, 1, 1, {"hb", "ping"}},
        DispatchCase{"friend", false, false, true, false, 1, 1, {"hb", "ping", "fn"}},
        DispatchCase{"lpn", false, false, false, true, 1, 1, {"hb", "ping", "fn", "lpn"}},
        DispatchCase{"friendDisabled", false, false, true, true, 0, 1, {"hb", "ping", "lpn"}},
        DispatchCase{"noneEnabled", false, false, true, true, 2, 0, {"hb", "ping"}}),
    [](const ::testing::TestParamInfo<DispatchCase> &info) { return std::string(info.param.name); });

TEST_F(RxTest, SegmentedControlMessage)
{
    const uint32_t origin = 0x000600;
    std::vector<Bytes> segs = segment(pattern(20), origin, true, 0x30);
    ASSERT_EQ(segs.size(), 3u);
    rx_ctl(segs[2], origin);
    rx_ctl(segs[0], origin + 1);
    rx_ctl(segs[1], origin + 2);
    ASSERT_EQ(state.control.size(), 2u);
    EXPECT_EQ(to_hex(state.control[0].second.payload), to_hex(pattern(20)));
    EXPECT_EQ(state.control[0].second.trans_opcode, 0x30);
    EXPECT_EQ(acks_to(kPeer), (std::vector<std::string>{to_hex(ack_pdu(origin, 0b111))}));

    /* Opcode 0 is reserved for acknowledgments: reassembled, acknowledged, refused. */
    std::vector<Bytes> zero = segment(pattern(12), origin + 0x10, true, 0x00);
    rx_ctl(zero[0], origin + 0x10);
    rx_ctl(zero[1], origin + 0x11);
    EXPECT_EQ(log_count("trans_receive: fail, the seg ctrl msg opcode 0 is reserved!"), 1u);
    EXPECT_EQ(state.control.size(), 2u);
}

TEST_F(RxTest, MalformedUnsegmentedPdus)
{
    rx_ctl(Bytes{0x00, 0x26, 0xAC, 0x00, 0x00, 0x01}, 0x000500); /* acknowledgment, 6 octets */
    rx_ctl(Bytes{0x00, 0x26, 0xAC, 0x00, 0x00, 0x01, 0x00, 0x00}, 0x000501);
    EXPECT_EQ(log_count("trans_receive: fail, seg ack of"), 2u);
    rx(Bytes{kAid, 1, 2, 3, 4}, 0x000502); /* TransMIC only */
    EXPECT_EQ(log_count("access_receive: fail, 4 octets with a 4-octet mic"), 1u);
    mesh_msg_t empty{};
    empty.dst = kNode;
    trans_receive(&empty);
    trans_receive(nullptr);
    EXPECT_EQ(log_count("trans_receive: fail, empty pdu"), 2u);
    EXPECT_TRUE(state.delivered.empty());
    EXPECT_TRUE(state.control.empty());
    EXPECT_TRUE(state.sent.empty());
}

TEST_F(RxTest, NotForUs)
{
    Bytes pdu = {kAid};
    Bytes s = seal(pattern(6), 0x000500, kPeer, 0x0555);
    pdu.insert(pdu.end(), s.begin(), s.end());
    rx(pdu, 0x000500, kPeer, 0x0555);
    rx(message(pattern(20), 0x000501, kPeer, 0x0555)[0], 0x000501, kPeer, 0x0555);
    EXPECT_TRUE(state.delivered.empty());
    EXPECT_TRUE(state.sent.empty());
    EXPECT_EQ(log_count("rx msg type"), 0u);
    EXPECT_EQ(trans_rx_ctx[0].pbuffer, nullptr);

    /* A heartbeat subscription lets a control message through. */
    state.hb_filter.push_back({kPeer, 0xC123});
    rx_ctl({0x0A, 0x05, 0x00, 0x01}, 0x000502, kPeer, 0xC123);
    EXPECT_EQ(state.control.size(), 2u);
}

TEST_F(RxTest, LowPowerNodeHearsWhatItsFriendDelivers)
{
    const uint16_t frnd = add_friendship_key();
    receive({0x0A, 0x05, 0x00, 0x01}, kPeer, kNode, 0x000500, true, 0, frnd); /* heartbeat */
    receive(ack_pdu(0x10, 0x1), kPeer, kNode, 0x000501, true, 0, frnd);
    receive({0x01, 0x00}, kPeer, kNode, 0x000502, true, 0, frnd); /* Friend Poll */
    receive({0x09, 0x00}, kPeer, kNode, 0x000503, true, 0, frnd); /* Sub List Confirm */
    receive({0x0A, 0x05, 0x00, 0x01}, kPeer, kNode, 0x000504, true, 0, 0); /* master key */
    EXPECT_EQ(state.lpn_cache_pkt, (std::vector<uint16_t>{frnd, frnd}));
}

TEST_F(RxTest, AcknowledgmentTimerNotCreated)
{
    std::vector<void *> timers;
    for (;;) {
        void *t = nullptr;
        if (!os_timer_create(&t, "fill", 99, 1000, false, [](void *) {}))
            break;
        timers.push_back(t);
    }
    std::vector<Bytes> segs = message(pattern(20), 0x000400);
    rx(segs[0], 0x000400);
    EXPECT_EQ(log_count("trans_rx_timer_start: fail, timer is not created"), 1u);
    EXPECT_EQ(log_count("trans_rx_incomplete_timer_start: fail, timer is not created"), 1u);
    rx(segs[1], 0x000401);
    EXPECT_EQ(state.delivered.size(), 1u);
    for (void *t : timers)
        os_timer_delete(&t);
}

}  // namespace
