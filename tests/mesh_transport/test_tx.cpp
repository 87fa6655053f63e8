// Transmit side of the lower transport: the choice between unsegmented and segmented
// PDUs, the transmit queue, retransmission on the timer and on partial acknowledgments,
// the end of a transmission (acknowledged, cancelled, given up) with the outcome told to
// the model, the errors of upper-transport encryption, missing buffers, memory and
// timers, the IV Update interplay, and Heartbeat messages.
#include <algorithm>

#include "fixture.h"
#include "mesh_node_model.h"
#include "mesh_security.h"

namespace {

using fakes::Bytes;
using fakes::state;
using fakes::to_hex;

constexpr uint16_t kNode = 0x0100;
constexpr uint16_t kPeer = 0x0200;
constexpr uint16_t kGroup = 0xC001;

Bytes pattern(size_t n, uint8_t start = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(start + 3 * i);
    return b;
}

uint32_t header24(const Bytes &pdu)
{
    return uint32_t(pdu[1]) << 16 | uint32_t(pdu[2]) << 8 | pdu[3];
}
uint32_t seg_o(const Bytes &pdu)
{
    return (header24(pdu) >> 5) & 0x1F;
}
uint32_t seg_n(const Bytes &pdu)
{
    return header24(pdu) & 0x1F;
}
uint32_t seq_zero(const Bytes &pdu)
{
    return (header24(pdu) >> 10) & 0x1FFF;
}

class TxTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        make_node(kNode, 0x1000, 0x000200);
        /* A device key for the peer, so device-key messages to it can be built. */
        ASSERT_GE(dev_key_add(kPeer, 1, sample_keys::app_key.data()), 0);
    }

    /* Hands every PDU on air to the air, letting segment chains continue. */
    void settle()
    {
        while (fakes::complete_tasks() != 0) {
        }
    }

    /* A Segment Acknowledgment from src to the node. */
    void ack(uint16_t src, uint32_t seq_zero_value, uint32_t block_ack, bool obo = false,
             uint16_t dst = kNode)
    {
        uint32_t field = (obo ? 0x8000u : 0u) | (seq_zero_value & 0x1FFF) << 2;
        Bytes pdu = {0x00,
                     uint8_t(field >> 8),
                     uint8_t(field),
                     uint8_t(block_ack >> 24),
                     uint8_t(block_ack >> 16),
                     uint8_t(block_ack >> 8),
                     uint8_t(block_ack)};
        receive(pdu, src, dst, ++peer_seq, true);
    }

    /* Upper-transport PDU of the sent segments (their data in SegO order). */
    Bytes reassemble(size_t first, size_t count)
    {
        std::vector<Bytes> parts(32);
        for (size_t i = first; i < first + count; ++i) {
            const Bytes &pdu = state.sent[i].pdu;
            parts[seg_o(pdu)] = Bytes(pdu.begin() + 4, pdu.end());
        }
        Bytes out;
        for (const Bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    uint32_t peer_seq = 0x5000;
};

// ---- unsegmented or segmented ----

struct SizeCase {
    const char *name;
    bool ctl;
    bool szmic;
    bool seg;
    size_t len;
    mesh_msg_send_cause_t cause;
    uint32_t segments; /* 0: unsegmented */
    size_t first_pdu_len;
};

void PrintTo(const SizeCase &c, std::ostream *os)
{
    *os << c.name;
}

class SizeTest : public TxTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeTest, ChoosesTheFormat)
{
    const SizeCase &c = GetParam();
    const size_t blocks = heap_blocks();
    mesh_msg_t msg = c.ctl ? control_msg(0x20, pattern(c.len), kPeer)
                           : access_msg(pattern(c.len), kPeer, true, 7, c.szmic);
    msg.seg = c.seg;
    ASSERT_EQ(trans_send(&msg), c.cause);
    if (c.cause != MESH_MSG_SEND_CAUSE_SUCCESS) {
        EXPECT_TRUE(state.sent.empty());
        EXPECT_FALSE(trans_send_check());
        EXPECT_EQ(heap_blocks(), blocks);
        EXPECT_GE(log_count("trans_send: fail, upper transport pdu length"), 1u);
        return;
    }
    ASSERT_FALSE(state.sent.empty());
    const Bytes &first = state.sent[0].pdu;
    EXPECT_EQ(first.size(), c.first_pdu_len);
    if (c.segments == 0) {
        EXPECT_EQ(first[0] & 0x80, 0);
        EXPECT_EQ(state.sent.size(), 1u);
        EXPECT_FALSE(trans_send_check());
        return;
    }
    EXPECT_EQ(first[0] & 0x80, 0x80);
    EXPECT_EQ(seg_n(first) + 1, c.segments);
    EXPECT_EQ(trans_tx_ctx.seg_num, c.segments);
    EXPECT_EQ(state.sent.size(), std::min<size_t>(c.segments, TRANS_TX_SEG_CREDIT));
    settle();
    ASSERT_EQ(state.sent.size(), c.segments);
    const size_t size = c.ctl ? 8 : 12;
    const size_t ut_len = c.len + (c.ctl ? 0 : (c.szmic ? 8 : 4));
    EXPECT_EQ(reassemble(0, c.segments).size(), ut_len);
    for (size_t i = 0; i < c.segments; ++i) {
        const Bytes &pdu = state.sent[i].pdu;
        EXPECT_EQ(seg_o(pdu), i);
        EXPECT_EQ(pdu.size() - 4, i + 1 < c.segments ? size : ut_len - size * (c.segments - 1));
        EXPECT_EQ(seq_zero(pdu), trans_tx_ctx.seq_origin & 0x1FFF);
        EXPECT_EQ((header24(pdu) >> 23) & 1, c.ctl ? 0u : uint32_t(c.szmic));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeTest,
    ::testing::Values(
        SizeCase{"access11", false, false, false, 11, MESH_MSG_SEND_CAUSE_SUCCESS, 0, 16},
        SizeCase{"access12", false, false, false, 12, MESH_MSG_SEND_CAUSE_SUCCESS, 2, 16},
        SizeCase{"control11", true, false, false, 11, MESH_MSG_SEND_CAUSE_SUCCESS, 0, 12},
        SizeCase{"control12", true, false, false, 12, MESH_MSG_SEND_CAUSE_SUCCESS, 2, 12},
        SizeCase{"control0", true, false, false, 0, MESH_MSG_SEND_CAUSE_SUCCESS, 0, 1},
        SizeCase{"szmic1", false, true, false, 1, MESH_MSG_SEND_CAUSE_SUCCESS, 1, 13},
        SizeCase{"forced", false, false, true, 1, MESH_MSG_SEND_CAUSE_SUCCESS, 1, 9},
        SizeCase{"forcedControl", true, false, true, 3, MESH_MSG_SEND_CAUSE_SUCCESS, 1, 7},
        SizeCase{"access380", false, false, false, 380, MESH_MSG_SEND_CAUSE_SUCCESS, 32, 16},
        SizeCase{"szmic376", false, true, false, 376, MESH_MSG_SEND_CAUSE_SUCCESS, 32, 16},
        SizeCase{"control256", true, false, false, 256, MESH_MSG_SEND_CAUSE_SUCCESS, 32, 12},
        SizeCase{"access381", false, false, false, 381, MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED,
                 0, 0},
        SizeCase{"szmic377", false, true, false, 377, MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED, 0,
                 0},
        SizeCase{"control257", true, false, false, 257, MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED,
                 0, 0},
        SizeCase{"forcedEmptyControl", true, false, true, 0,
                 MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED, 0, 0}),
    [](const ::testing::TestParamInfo<SizeCase> &info) { return std::string(info.param.name); });

TEST_F(TxTest, ThirtyTwoSegmentsStartWithEveryBitWaiting)
{
    mesh_msg_t msg = access_msg(pattern(380), kPeer);
    fakes::hold_tasks(task_num); /* nothing can be handed over yet */
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    EXPECT_EQ(trans_tx_ctx.seg_num, 32u);
    EXPECT_EQ(trans_tx_ctx.send, 0xFFFFFFFFu);
    EXPECT_TRUE(state.sent.empty());
}

// ---- retransmission, acknowledgments, outcome ----

TEST_F(TxTest, RetransmitsOnTheTimerThenGivesUp)
{
    mesh_msg_t msg = access_msg(pattern(20), kPeer); /* 2 segments, TTL 7 */
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    settle();
    ASSERT_EQ(state.sent.size(), 2u);
    const uint32_t origin = state.sent[0].seq;

    /* 200 ms + 2 segments x 15 ms + TTL 7 x 50 ms = 580 ms per pass */
    for (size_t pass = 1; pass <= 2; ++pass) {
        advance_ms(579);
        settle();
        EXPECT_EQ(state.sent.size(), 2u * pass);
        advance_ms(1);
        settle();
        ASSERT_EQ(state.sent.size(), 2u * (pass + 1));
        for (size_t i = 2 * pass; i < 2 * pass + 2; ++i) {
            EXPECT_EQ(seq_zero(state.sent[i].pdu), origin & 0x1FFF);
            EXPECT_EQ(state.sent[i].pdu, state.sent[i - 2].pdu) << "same segment again";
            EXPECT_GT(state.sent[i].seq, state.sent[i - 1].seq) << "a fresh sequence number";
        }
        EXPECT_TRUE(state.model_outcomes.empty());
    }
    /* Each segment went out trans_retrans_count + 1 = 3 times; the next expiry gives up. */
    advance_ms(580);
    settle();
    EXPECT_EQ(state.sent.size(), 6u);
    ASSERT_EQ(state.model_outcomes.size(), 1u);
    EXPECT_EQ(state.model_outcomes[0].first, MESH_MSG_SEND_STAT_TIMEOUT);
    EXPECT_EQ(state.model_outcomes[0].second, msg.access_opcode);
    EXPECT_EQ(log_count("trans_retransmit: fail, tx timeout!"), 1u);
    EXPECT_FALSE(trans_send_check());
    EXPECT_EQ(host_rtos::timer_count(), 0u);
}

TEST_F(TxTest, GroupDestinationEndsInTimeoutWithoutWarning)
{
    mesh_msg_t msg = access_msg(pattern(30), kGroup); /* 3 segments */
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    for (int i = 0; i < 10; ++i) {
        settle();
        advance_ms(1000);
    }
    EXPECT_EQ(state.sent.size(), 9u) << "three times each segment";
    ASSERT_EQ(state.model_outcomes.size(), 1u);
    EXPECT_EQ(state.model_outcomes[0].first, MESH_MSG_SEND_STAT_TIMEOUT);
    EXPECT_EQ(log_count("tx timeout"), 0u);
}

TEST_F(TxTest, PartialAcknowledgmentResendsOnlyTheMissingSegments)
{
    mesh_msg_t msg = access_msg(pattern(40), kPeer); /* 4 segments */
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    settle();
    ASSERT_EQ(state.sent.size(), 4u);
    const uint32_t origin = trans_tx_ctx.seq_origin;

    advance_ms(100);
    ack(kPeer, origin, 0b0101);
    settle();
    ASSERT_EQ(state.sent.size(), 6u);
    EXPECT_EQ(seg_o(state.sent[4].pdu), 1u);
    EXPECT_EQ(seg_o(state.sent[5].pdu), 3u);
    EXPECT_EQ(log_count("acked by 0x0200 (obo=0)"), 1u);

    /* The new pass restarted the timer for 2 segments: 200 + 30 + 350 ms. */
    advance_ms(579);
    settle();
    EXPECT_EQ(state.sent.size(), 6u);
    advance_ms(1);
    settle();
    EXPECT_EQ(state.sent.size(), 8u);

    ack(kPeer, origin, 0b1111);
    ASSERT_EQ(state.model_outcomes.size(), 1u);
    EXPECT_EQ(state.model_outcomes[0].first, MESH_MSG_SEND_STAT_ACKED);
    EXPECT_FALSE(trans_send_check());
    advance_ms(5000);
    settle();
    EXPECT_EQ(state.sent.size(), 8u);
}

TEST_F(TxTest, AcknowledgmentDuringTheFirstPassDoesNotRestartTheTimer)
{
    mesh_msg_t msg = access_msg(pattern(56), kPeer); /* 5 segments: 3 chains start */
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(state.sent.size(), 3u);
    advance_ms(300);
    /* Segments 0 and 1 acknowledged while 3 and 4 still wait for a buffer: one more
     * segment is handed over, the timer keeps its expiry (200 + 75 + 350 = 625 ms). */
    ack(kPeer, trans_tx_ctx.seq_origin, 0b00011);
    EXPECT_EQ(state.sent.size(), 4u);
    EXPECT_EQ(seg_o(state.sent[3].pdu), 3u);
    advance_ms(324);
    EXPECT_EQ(state.sent.size(), 4u);
    advance_ms(1);
    EXPECT_EQ(state.sent.size(), 5u) << "expiry at 625 ms lets the last segment go";
    EXPECT_EQ(seg_o(state.sent[4].pdu), 4u);
}

struct AckCase {
    const char *name;
    bool obo;
    uint32_t block_ack;
    mesh_msg_send_stat_t stat;
};

void PrintTo(const AckCase &c, std::ostream *os)
{
    *os << c.name;
}

class AckOutcome : public TxTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckOutcome, EndsTheTransmission)
{
    const AckCase &c = GetParam();
    mesh_msg_t msg = access_msg(pattern(20), kPeer);
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    ack(c.obo ? 0x0300 : kPeer, trans_tx_ctx.seq_origin, c.block_ack, c.obo);
    ASSERT_EQ(state.model_outcomes.size(), 1u);
    EXPECT_EQ(state.model_outcomes[0].first, c.stat);
    EXPECT_EQ(state.model_outcomes[0].second, msg.access_opcode);
    EXPECT_FALSE(trans_send_check());
    EXPECT_EQ(trans_tx_ctx.timer, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AckOutcome,
    ::testing::Values(AckCase{"acked", false, 0b11, MESH_MSG_SEND_STAT_ACKED},
                      AckCase{"ackedObo", true, 0b11, MESH_MSG_SEND_STAT_ACKED_OBO},
                      AckCase{"extraBits", false, 0xFFFFFFFF, MESH_MSG_SEND_STAT_ACKED},
                      AckCase{"cancel", false, 0, MESH_MSG_SEND_STAT_ACKED_CANCEL},
                      AckCase{"oboCancel", true, 0, MESH_MSG_SEND_STAT_ACKED_OBO_CANCEL}),
    [](const ::testing::TestParamInfo<AckCase> &info) { return std::string(info.param.name); });

TEST_F(TxTest, AcknowledgmentsOfAnotherMessageAreIgnored)
{
    mesh_msg_t msg = access_msg(pattern(20), kPeer);
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    settle();
    const uint32_t origin = trans_tx_ctx.seq_origin;
    ack(kPeer, origin + 1, 0b11);                /* another SeqZero */
    ack(0x0300, origin, 0b11);                   /* another node, not on behalf */
    ack(kPeer, origin, 0b11, false, kNode + 1);  /* to another address */
    EXPECT_EQ(log_count("trans_receive: fail, something wrong in ack!"), 2u);
    EXPECT_TRUE(state.model_outcomes.empty());
    EXPECT_TRUE(trans_send_check());
    EXPECT_EQ(state.sent.size(), 2u);
}

TEST_F(TxTest, AcknowledgmentWithoutTransmissionIsOnlyLogged)
{
    ack(kPeer, 0x123, 0b1);
    EXPECT_EQ(log_count("trans_receive: seq_zero[0x000123] seg 0x00000001 re-acked"), 1u);
    EXPECT_TRUE(state.sent.empty());
}

TEST_F(TxTest, StaleTimerMessageIsIgnored)
{
    mesh_msg_t msg = access_msg(pattern(20), kPeer);
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    settle();
    /* An expiry handled while the timer runs again (it was restarted after posting). */
    trans_handle_timeout(MESH_TRANS_TX_TIMER_ID, trans_tx_ctx.timer);
    settle();
    EXPECT_EQ(state.sent.size(), 2u);
    trans_handle_timeout(99, nullptr); /* unknown identifiers too */
    EXPECT_EQ(state.sent.size(), 2u);
}

// ---- queue ----

TEST_F(TxTest, QueuesWhileASegmentedMessageRuns)
{
    std::vector<mesh_msg_t> msgs;
    for (uint8_t i = 0; i < 5; ++i) {
        msgs.push_back(access_msg(pattern(20, uint8_t(0x40 + i)), kPeer));
        msgs.back().access_opcode = 0x40u + i;
    }
    ASSERT_EQ(trans_send(&msgs[0]), MESH_MSG_SEND_CAUSE_SUCCESS);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(trans_send(&msgs[i]), MESH_MSG_SEND_CAUSE_SUCCESS);
    EXPECT_EQ(trans_tx_queue.count, 3u);
    EXPECT_EQ(log_count("trans_send: seg msg pushed, current queue size 3!"), 1u);
    const size_t blocks = heap_blocks();
    EXPECT_EQ(trans_send(&msgs[4]), MESH_MSG_SEND_CAUSE_TRANS_TX_BUSY);
    EXPECT_EQ(heap_blocks(), blocks);

    /* An unsegmented message is never queued, and uses a sequence number meanwhile. */
    mesh_msg_t unseg = access_msg(pattern(3), kPeer);
    unseg.pmodel_info = nullptr;
    ASSERT_EQ(trans_send(&unseg), MESH_MSG_SEND_CAUSE_SUCCESS);
    settle();
    ASSERT_EQ(state.sent.size(), 3u);

    /* Each end starts the oldest waiting message, encrypted with the sequence number
     * current at that moment, which is its first segment's and its SeqZero's. */
    for (uint32_t n = 1; n <= 3; ++n) {
        const uint32_t seq_at_start = mesh_node.seq;
        const size_t first = state.sent.size();
        ack(kPeer, trans_tx_ctx.seq_origin, 0b11);
        EXPECT_EQ(state.model_outcomes.back().second, 0x40u + n - 1);
        EXPECT_EQ(log_count("trans_tx_queue_pop: seg msg poped, current queue size " +
                            std::to_string(3 - n) + "!"),
                  1u);
        settle();
        ASSERT_EQ(state.sent.size(), first + 2);
        EXPECT_EQ(state.sent[first].seq, seq_at_start);
        EXPECT_EQ(trans_tx_ctx.seq_origin, seq_at_start);
        EXPECT_EQ(seq_zero(state.sent[first].pdu), seq_at_start & 0x1FFF);

        /* The upper-transport PDU is the payload encrypted with that number. */
        Bytes payload = pattern(20, uint8_t(0x40 + n));
        Bytes sealed = payload;
        sealed.resize(24);
        uint8_t nonce[13];
        app_nonce_gen(nonce, true, false, seq_at_start, kNode, kPeer, mesh_node.iv_index);
        app_encrypt(sample_keys::app_key.data(), nonce, sealed.data(), 20, nullptr, false,
                    sealed.data() + 20);
        EXPECT_EQ(to_hex(reassemble(first, 2)), to_hex(sealed));
    }
    ack(kPeer, trans_tx_ctx.seq_origin, 0b11);
    EXPECT_EQ(state.model_outcomes.size(), 4u);
    EXPECT_FALSE(trans_send_check());
    EXPECT_EQ(trans_tx_queue.count, 0u);
}

TEST_F(TxTest, CompletionCallbackMayQueueBeyondAFullQueue)
{
    std::vector<mesh_msg_t> msgs;
    for (uint8_t i = 0; i < 6; ++i)
        msgs.push_back(access_msg(pattern(20, i), kPeer));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(trans_send(&msgs[i]), MESH_MSG_SEND_CAUSE_SUCCESS);

    static TxTest *self;
    static std::vector<mesh_msg_send_cause_t> causes;
    static std::vector<mesh_msg_t> *pmsgs;
    self = this;
    pmsgs = &msgs;
    causes.clear();
    fakes::model_send_hook = [](mesh_msg_send_stat_t, uint32_t) {
        if (!causes.empty())
            return;
        /* Three older messages wait: one more is accepted, a second is not. */
        causes.push_back(trans_send(&(*pmsgs)[4]));
        causes.push_back(trans_send(&(*pmsgs)[5]));
        (void)self;
    };
    ack(kPeer, trans_tx_ctx.seq_origin, 0b11);
    ASSERT_EQ(causes.size(), 2u);
    EXPECT_EQ(causes[0], MESH_MSG_SEND_CAUSE_SUCCESS);
    EXPECT_EQ(causes[1], MESH_MSG_SEND_CAUSE_TRANS_TX_BUSY);
    EXPECT_TRUE(trans_send_check()) << "the oldest waiting message started after the callback";
    EXPECT_EQ(trans_tx_queue.count, 3u);
    EXPECT_FALSE(trans_tx_queue_delayed_pop);
}

TEST_F(TxTest, CompletionCallbackStartsAtOnceWhenNothingWaits)
{
    mesh_msg_t first = access_msg(pattern(20), kPeer);
    mesh_msg_t next = access_msg(pattern(20, 9), kPeer);
    ASSERT_EQ(trans_send(&first), MESH_MSG_SEND_CAUSE_SUCCESS);
    static mesh_msg_t *pnext;
    static mesh_msg_send_cause_t cause;
    pnext = &next;
    cause = MESH_MSG_SEND_CAUSE_NO_MEMORY;
    fakes::model_send_hook = [](mesh_msg_send_stat_t, uint32_t) {
        fakes::model_send_hook = nullptr;
        pnext->seq = mesh_node.seq;
        cause = trans_send(pnext);
    };
    ack(kPeer, trans_tx_ctx.seq_origin, 0b11);
    EXPECT_EQ(cause, MESH_MSG_SEND_CAUSE_SUCCESS);
    EXPECT_TRUE(trans_send_check());
    EXPECT_EQ(trans_tx_queue.count, 0u);
}

TEST_F(TxTest, QueuedMessageThatCannotBeEncryptedIsReportedAndSkipped)
{
    ASSERT_EQ(app_key_add(0, 0x124, sample_keys::dev_key_1201.data()), 1u);
    mesh_model_bind_one(&model_info, 1, true);
    mesh_msg_t running = access_msg(pattern(20), kPeer);
    mesh_msg_t doomed = access_msg(pattern(20), kPeer);
    doomed.app_key_index = 1;
    doomed.access_opcode = 0xD0;
    mesh_msg_t fine = access_msg(pattern(20), kPeer);
    fine.access_opcode = 0xF0;
    ASSERT_EQ(trans_send(&running), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(trans_send(&doomed), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(trans_send(&fine), MESH_MSG_SEND_CAUSE_SUCCESS);
    app_key_delete(1);

    ack(kPeer, trans_tx_ctx.seq_origin, 0b11);
    ASSERT_EQ(state.model_outcomes.size(), 2u);
    EXPECT_EQ(state.model_outcomes[1], std::make_pair(MESH_MSG_SEND_STAT_FAIL, uint32_t(0xD0)));
    EXPECT_EQ(log_count("trans_access_encrypt: fail, cause = 11!"), 1u);
    EXPECT_TRUE(trans_send_check());
    EXPECT_EQ(trans_tx_queue.count, 0u);
    ack(kPeer, trans_tx_ctx.seq_origin, 0b11);
    EXPECT_EQ(state.model_outcomes.back(), std::make_pair(MESH_MSG_SEND_STAT_ACKED, uint32_t(0xF0)));
}

// ---- encryption errors ----

struct CauseCase {
    const char *name;
    void (*setup)(mesh_msg_t &msg);
    mesh_msg_send_cause_t cause;
};

void PrintTo(const CauseCase &c, std::ostream *os)
{
    *os << c.name;
}

class EncryptError : public TxTest,
                     public ::testing::WithParamInterface<std::tuple<CauseCase, bool>> {};

TEST_P(EncryptError, NothingIsSent)
{
    const CauseCase &c = std::get<0>(GetParam());
    const bool segmented = std::get<1>(GetParam());
    ASSERT_EQ(app_key_add(0, 0x124, sample_keys::dev_key_1201.data()), 1u); /* not bound */
    const size_t blocks = heap_blocks();
    const uint32_t seq = mesh_node.seq;
    mesh_msg_t msg = access_msg(pattern(segmented ? 30 : 5), kPeer);
    c.setup(msg);
    EXPECT_EQ(trans_send(&msg), c.cause);
    EXPECT_TRUE(state.sent.empty());
    EXPECT_FALSE(trans_send_check());
    EXPECT_EQ(heap_blocks(), blocks);
    EXPECT_EQ(mesh_node.seq, seq) << "no sequence number used";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptError,
    ::testing::Combine(
        ::testing::Values(
            CauseCase{"virtualBeyondTable", [](mesh_msg_t &m) { m.dst = 0x8000 | 3; },
                      MESH_MSG_SEND_CAUSE_INVALID_VIR_ADDR},
            CauseCase{"virtualFreeEntry", [](mesh_msg_t &m) { m.dst = 0x8000 | 1; },
                      MESH_MSG_SEND_CAUSE_INVALID_VIR_ADDR},
            CauseCase{"noDeviceKey",
                      [](mesh_msg_t &m) {
                          m.akf = 0;
                          m.dst = 0x0400;
                          m.src = 0x0401;
                      },
                      MESH_MSG_SEND_CAUSE_INVALID_DST},
            CauseCase{"appKeyBeyondTable", [](mesh_msg_t &m) { m.app_key_index = 3; },
                      MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_INDEX},
            CauseCase{"appKeyUnused", [](mesh_msg_t &m) { m.app_key_index = 2; },
                      MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_STATE},
            CauseCase{"appKeyNotBound", [](mesh_msg_t &m) { m.app_key_index = 1; },
                      MESH_MSG_SEND_CAUSE_APP_KEY_NOT_BOUND_TO_MODEL},
            CauseCase{"netKeyBeyondTable",
                      [](mesh_msg_t &m) {
                          m.akf = 0;
                          m.net_key_index = 3;
                      },
                      MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_INDEX},
            CauseCase{"netKeyUnused",
                      [](mesh_msg_t &m) {
                          m.akf = 0;
                          m.net_key_index = 2;
                      },
                      MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_STATE}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<CauseCase, bool>> &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "Segmented" : "Unsegmented");
    });

TEST_F(TxTest, UnboundKeyIsFineWithoutASendingModel)
{
    ASSERT_EQ(app_key_add(0, 0x124, sample_keys::dev_key_1201.data()), 1u);
    mesh_msg_t msg = access_msg(pattern(5), kPeer);
    msg.pmodel_info = nullptr;
    msg.app_key_index = 1;
    EXPECT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(state.sent.size(), 1u);
    EXPECT_FALSE(state.sent[0].task_cb);
}

TEST_F(TxTest, FriendshipCredentialsOnRequest)
{
    const uint16_t frnd = add_friendship_key();
    state.lpn_frnd_key[0] = frnd;
    mesh_msg_t plain = access_msg(pattern(5), kPeer);
    mesh_msg_t via_friend = access_msg(pattern(5), kPeer);
    via_friend.frnd_flag = 1;
    ASSERT_EQ(trans_send(&plain), MESH_MSG_SEND_CAUSE_SUCCESS);
    via_friend.seq = mesh_node.seq;
    ASSERT_EQ(trans_send(&via_friend), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(state.sent.size(), 2u);
    EXPECT_EQ(state.sent[0].net_key_index, 0u);
    EXPECT_EQ(state.sent[1].net_key_index, frnd);
}

// ---- unsegmented details ----

TEST_F(TxTest, UnsegmentedOutcomeGoesToTheModelWhenAdvertised)
{
    mesh_msg_t msg = access_msg(pattern(5), kPeer);
    msg.net_trans_count = 4;
    msg.net_trans_steps = 2;
    msg.delay_time = 30;
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(state.sent.size(), 1u);
    EXPECT_TRUE(state.sent[0].task_cb);
    EXPECT_EQ(state.sent[0].net_trans_count, 4u);
    EXPECT_EQ(state.sent[0].net_trans_steps, 2u);
    EXPECT_EQ(state.sent[0].delay_time, 30u);
    EXPECT_TRUE(state.model_outcomes.empty());
    fakes::complete_tasks();
    ASSERT_EQ(state.model_outcomes.size(), 1u);
    EXPECT_EQ(state.model_outcomes[0], std::make_pair(MESH_MSG_SEND_STAT_SENT, msg.access_opcode));
}

TEST_F(TxTest, NetworkLayerResultIsPassedOn)
{
    state.net_send_result = MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_STATE;
    mesh_msg_t msg = control_msg(0x30, pattern(2), kPeer);
    EXPECT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_STATE);
}

TEST_F(TxTest, DelayAppliesToTheFirstSegmentOnly)
{
    mesh_msg_t msg = access_msg(pattern(30), kPeer);
    msg.delay_time = 50;
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(state.sent.size(), 3u);
    EXPECT_EQ(state.sent[0].delay_time, 50u);
    EXPECT_EQ(state.sent[1].delay_time, 0u);
    EXPECT_EQ(state.sent[2].delay_time, 0u);
}

// ---- missing buffers, memory, timers ----

TEST_F(TxTest, NoSchedulerBuffer)
{
    fakes::hold_tasks(task_num);
    const uint32_t seq = mesh_node.seq;
    mesh_msg_t unseg = access_msg(pattern(5), kPeer);
    EXPECT_EQ(trans_send(&unseg), MESH_MSG_SEND_CAUSE_NO_BUFFER_AVAILABLE);
    mesh_features_t hb_features{};
    EXPECT_EQ(trans_hb(kGroup, 0, 5, hb_features), MESH_MSG_SEND_CAUSE_NO_BUFFER_AVAILABLE);
    EXPECT_EQ(mesh_node.seq, seq);

    /* Segments wait; the retransmission timer resumes once buffers are back. */
    mesh_msg_t seg = access_msg(pattern(20), kPeer);
    seg.seq = mesh_node.seq;
    ASSERT_EQ(trans_send(&seg), MESH_MSG_SEND_CAUSE_SUCCESS);
    EXPECT_TRUE(state.sent.empty());
    fakes::release_held_tasks();
    advance_ms(580);
    settle();
    ASSERT_EQ(state.sent.size(), 2u);
    EXPECT_EQ(state.sent[0].seq, seg.seq) << "the first segment still carries the origin";
    EXPECT_EQ(seg_o(state.sent[1].pdu), 1u);
}

TEST_F(TxTest, MemoryFailures)
{
    const size_t blocks = heap_blocks();
    mesh_msg_t first = access_msg(pattern(20), kPeer);
    host_rtos::heap_fail_nth(1);
    EXPECT_EQ(trans_send(&first), MESH_MSG_SEND_CAUSE_NO_MEMORY);
    EXPECT_EQ(log_count("trans_send: failed to allocate memory"), 1u);
    EXPECT_EQ(heap_blocks(), blocks);

    mesh_msg_t running = access_msg(pattern(20), kPeer);
    ASSERT_EQ(trans_send(&running), MESH_MSG_SEND_CAUSE_SUCCESS);
    const size_t busy_blocks = heap_blocks();
    mesh_msg_t queued = access_msg(pattern(20), kPeer);
    host_rtos::heap_fail_nth(2); /* the copy is made, the queue entry is refused */
    EXPECT_EQ(trans_send(&queued), MESH_MSG_SEND_CAUSE_NO_MEMORY);
    EXPECT_EQ(log_count("trans_send: failed to allocate entry memory"), 1u);
    EXPECT_EQ(heap_blocks(), busy_blocks);
    EXPECT_EQ(trans_tx_queue.count, 0u);
}

TEST_F(TxTest, WithoutTimerOnlyAcknowledgmentsAdvance)
{
    std::vector<void *> timers;
    for (;;) {
        void *t = nullptr;
        if (!os_timer_create(&t, "fill", 99, 1000, false, [](void *) {}))
            break;
        timers.push_back(t);
    }
    mesh_msg_t msg = access_msg(pattern(40), kPeer);
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    EXPECT_EQ(log_count("trans_tx_timer_start: fail, timer is not created"), 1u);
    settle();
    advance_ms(10000);
    settle();
    EXPECT_EQ(state.sent.size(), 4u);
    ack(kPeer, trans_tx_ctx.seq_origin, 0b0011);
    settle();
    EXPECT_EQ(state.sent.size(), 6u);
    ack(kPeer, trans_tx_ctx.seq_origin, 0b1111);
    EXPECT_EQ(state.model_outcomes.back().first, MESH_MSG_SEND_STAT_ACKED);
    for (void *t : timers)
        os_timer_delete(&t);
}

TEST_F(TxTest, RefusedTimerMessageIsLogged)
{
    mesh_msg_t msg = access_msg(pattern(20), kPeer);
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    settle();
    state.inner_msg_refuse = 1;
    advance_ms(2000);
    EXPECT_EQ(state.inner_msg_refused, 1u);
    EXPECT_EQ(log_count("trans_timeout_cb: fail, send message failed!"), 1u);
    EXPECT_EQ(state.sent.size(), 2u) << "the lost expiry sends nothing";
}

// ---- IV index and sequence numbers ----

TEST_F(TxTest, EndOfTransmissionCompletesAPendingIvUpdate)
{
    iv_index_test_mode_set(true);
    iv_index_update(mesh_node.iv_index + 1, true); /* in progress: sends with the old index */
    const uint32_t iv = mesh_node.iv_index;
    mesh_msg_t msg = access_msg(pattern(20), kPeer);
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    EXPECT_EQ(iv_index_update_try(iv, false), MESH_IV_UPDATE_TRY_SEG_BUSY);
    EXPECT_TRUE(mesh_node.iv_pend_flag);
    EXPECT_TRUE(mesh_node.iv_update_flag);

    ack(kPeer, trans_tx_ctx.seq_origin, 0b11);
    EXPECT_EQ(state.model_outcomes.back().first, MESH_MSG_SEND_STAT_ACKED);
    EXPECT_FALSE(mesh_node.iv_update_flag);
    EXPECT_FALSE(mesh_node.iv_pend_flag);
    EXPECT_EQ(mesh_node.iv_index, iv);
    EXPECT_EQ(log_count("trans_retransmit: iv index 0x00001001, back to normal state"), 1u);
}

TEST_F(TxTest, ChangedIvIndexCancels)
{
    mesh_msg_t msg = access_msg(pattern(40), kPeer);
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    iv_index_update(mesh_node.iv_index + 1, false);
    settle(); /* the fourth segment is no longer sent */
    EXPECT_EQ(state.sent.size(), 3u);
    EXPECT_GE(log_count("trans_send_seg: fail, iv index(0x001001) mismatch origin(0x001000)"), 1u);
    advance_ms(1000);
    ASSERT_EQ(state.model_outcomes.size(), 1u);
    EXPECT_EQ(state.model_outcomes[0].first, MESH_MSG_SEND_STAT_CANCEL);
    EXPECT_FALSE(trans_send_check());
}

TEST_F(TxTest, TooManySequenceNumbersSinceTheOriginCancel)
{
    mesh_msg_t msg = access_msg(pattern(40), kPeer);
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    mesh_seq_set(trans_tx_ctx.seq_origin + 0x2000);
    settle();
    EXPECT_EQ(state.sent.size(), 3u);
    EXPECT_GE(log_count("too big than origin"), 1u);
    ack(kPeer, trans_tx_ctx.seq_origin, 0b0001);
    ASSERT_EQ(state.model_outcomes.size(), 1u);
    EXPECT_EQ(state.model_outcomes[0].first, MESH_MSG_SEND_STAT_CANCEL);
}

// ---- heartbeat ----

TEST_F(TxTest, Heartbeat)
{
    mesh_features_t hb_features{};
    hb_features.relay = 1;
    hb_features.frnd = 1;
    mesh_features_t all{};
    all.relay = all.proxy = all.frnd = all.lpn = 1;
    const uint32_t seq = mesh_node.seq;
    ASSERT_EQ(trans_hb(kGroup, 0, 0x85, hb_features), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(trans_hb(kPeer, 1, 3, all), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(state.sent.size(), 2u);
    EXPECT_EQ(to_hex(state.sent[0].pdu), "0a050005");
    EXPECT_EQ(to_hex(state.sent[1].pdu), "0a03000f");
    EXPECT_EQ(state.sent[0].src, kNode);
    EXPECT_EQ(state.sent[0].dst, kGroup);
    EXPECT_EQ(state.sent[0].ttl, 5u);
    EXPECT_TRUE(state.sent[0].ctl);
    EXPECT_EQ(state.sent[0].seq, seq);
    EXPECT_EQ(state.sent[1].seq, seq + 1);
    EXPECT_EQ(state.sent[1].net_key_index, 1u);
    EXPECT_EQ(state.sent[0].iv_index, mesh_node.iv_index);
    EXPECT_FALSE(state.sent[0].task_cb);
}

}  // namespace
