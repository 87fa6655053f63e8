// The Mesh Profile's message samples (chapter 8.3): from the published inputs the
// lower-transport PDUs the transport builds are the published ones octet for octet
// (unsegmented and segmented access messages, control messages, the friend's Segment
// Acknowledgments and the retransmitted segment), and receiving the published PDUs gives
// the published access payload or control parameters.
#include <algorithm>

#include "fixture.h"
#include "mesh_node_model.h"
#include "samples.h"

namespace {

using fakes::Bytes;
using fakes::state;
using fakes::to_hex;

std::vector<std::string> hex_pdus(const samples::Message &m)
{
    std::vector<std::string> out;
    for (const samples::Pdu &p : m.pdus)
        out.push_back(to_hex(p.pdu));
    return out;
}

class SampleTest : public TransportTest, public ::testing::WithParamInterface<std::string> {
protected:
    /* The destination as the stack writes it: a virtual address as 0x8000 + the index of
     * its label, which must hash to the published address. */
    uint16_t stack_dst(const samples::Message &m)
    {
        if (m.label_uuid.empty())
            return m.dst;
        uint16_t index = add_label(m.label_uuid);
        EXPECT_EQ(mesh_node.vir_addr_list[index].vir_addr, m.dst);
        return uint16_t(0x8000u + index);
    }
};

class AccessSample : public SampleTest {};

TEST_P(AccessSample, SendBuildsThePublishedPdus)
{
    const samples::Message &m = samples::get(GetParam());
    ASSERT_TRUE(m.access);
    make_node(m.src, m.iv_index, m.pdus.front().seq);

    mesh_msg_t msg = access_msg(m.message, stack_dst(m), !m.dev_key, m.ttl, m.szmic);
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);

    EXPECT_EQ(sent_pdus(), hex_pdus(m));
    ASSERT_EQ(state.sent.size(), m.pdus.size());
    for (size_t i = 0; i < m.pdus.size(); ++i) {
        const fakes::Sent &s = state.sent[i];
        EXPECT_EQ(s.seq, m.pdus[i].seq) << i;
        EXPECT_EQ(s.src, m.src);
        EXPECT_EQ(s.dst, m.dst);
        EXPECT_EQ(s.ttl, m.ttl);
        EXPECT_FALSE(s.ctl);
        EXPECT_EQ(s.iv_index, m.iv_index);
        EXPECT_EQ(s.net_key_index, 0u);
        EXPECT_EQ(s.msg_offset, TRANS_PDU_OFFSET);
    }
    EXPECT_EQ(mesh_node.seq, m.pdus.back().seq + 1);
    EXPECT_EQ(trans_send_check(), m.pdus.size() > 1);
}

TEST_P(AccessSample, ReceiveGivesThePublishedPayload)
{
    const samples::Message &m = samples::get(GetParam());
    ASSERT_TRUE(m.access);
    const bool unicast = (m.dst & 0x8000u) == 0;
    make_node(unicast ? m.dst : 0x0100, m.iv_index, 0x000100);
    const uint16_t dst = stack_dst(m);
    if ((m.dst & 0xC000u) == 0x8000u || (m.dst >= 0xC000u && m.dst < 0xFF00u))
        subscribe(dst);

    for (const samples::Pdu &p : m.pdus)
        receive(p.pdu, m.src, m.dst, p.seq, false, m.ttl);

    ASSERT_EQ(state.delivered.size(), 1u);
    const fakes::Delivered &d = state.delivered[0];
    EXPECT_EQ(to_hex(d.payload), to_hex(m.message));
    EXPECT_EQ(d.src, m.src);
    EXPECT_EQ(d.dst, dst);
    EXPECT_EQ(d.seq, m.pdus.front().seq); /* a segmented message: its sequence origin */
    EXPECT_EQ(d.akf, m.akf);
    EXPECT_EQ(d.aid, m.aid);
    EXPECT_EQ(d.szmic, m.szmic);
    EXPECT_EQ(d.app_key_index, 0u);
    EXPECT_EQ(d.net_key_index, 0u);

    if (m.pdus.size() > 1 && unicast) {
        /* The complete message is acknowledged by its destination at once. */
        ASSERT_EQ(state.sent.size(), 1u);
        const uint32_t seq_zero = m.pdus.front().seq & 0x1FFF;
        const Bytes ack = {0x00, uint8_t(seq_zero >> 6), uint8_t(seq_zero << 2), 0, 0, 0, 0x03};
        EXPECT_EQ(to_hex(state.sent[0].pdu), to_hex(ack));
        EXPECT_EQ(state.sent[0].src, m.dst);
        EXPECT_EQ(state.sent[0].dst, m.src);
        EXPECT_TRUE(state.sent[0].ctl);
    }
    else {
        EXPECT_TRUE(state.sent.empty()) << "group and virtual destinations are never acknowledged";
    }
}

TEST_P(AccessSample, ReceiveInReverseOrder)
{
    const samples::Message &m = samples::get(GetParam());
    make_node((m.dst & 0x8000u) == 0 ? m.dst : 0x0100, m.iv_index, 0x000100);
    const uint16_t dst = stack_dst(m);
    if ((m.dst & 0xC000u) == 0x8000u || (m.dst >= 0xC000u && m.dst < 0xFF00u))
        subscribe(dst);
    for (auto it = m.pdus.rbegin(); it != m.pdus.rend(); ++it)
        receive(it->pdu, m.src, m.dst, it->seq, false, m.ttl);
    ASSERT_EQ(state.delivered.size(), 1u);
    EXPECT_EQ(to_hex(state.delivered[0].payload), to_hex(m.message));
}

INSTANTIATE_TEST_SUITE_P(Published, AccessSample,
                         ::testing::Values("Message #6", "Message #16", "Message #18",
                                           "Message #19", "Message #20", "Message #21",
                                           "Message #22", "Message #23", "Message #24"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return "m" + info.param.substr(info.param.find('#') + 1);
                         });

class ControlSample : public SampleTest {};

TEST_P(ControlSample, SendBuildsThePublishedPdu)
{
    const samples::Message &m = samples::get(GetParam());
    ASSERT_TRUE(m.control);
    make_node(m.src, m.iv_index, m.pdus.front().seq);
    uint16_t net_key_index = m.friendship ? add_friendship_key() : 0;

    mesh_msg_t msg = control_msg(m.opcode, m.parameters, m.dst, m.ttl);
    msg.net_key_index = net_key_index;
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);

    EXPECT_EQ(sent_pdus(), hex_pdus(m));
    ASSERT_EQ(state.sent.size(), 1u);
    EXPECT_EQ(state.sent[0].seq, m.pdus[0].seq);
    EXPECT_TRUE(state.sent[0].ctl);
    EXPECT_EQ(state.sent[0].ttl, m.ttl);
    EXPECT_EQ(state.sent[0].net_key_index, net_key_index);
}

TEST_P(ControlSample, ReceiveGivesThePublishedParameters)
{
    const samples::Message &m = samples::get(GetParam());
    features.fn = MESH_FEATURE_ENABLE; /* all-friends (message #1) and friendship handling */
    features.lpn = MESH_FEATURE_ENABLE;
    make_node(m.dst == 0xFFFD ? 0x2345 : m.dst, m.iv_index, 0x000100);
    uint16_t net_key_index = m.friendship ? add_friendship_key() : 0;
    state.lpn_consumes = true;

    receive(m.pdus[0].pdu, m.src, m.dst, m.pdus[0].seq, true, m.ttl, net_key_index);

    /* Offered to heartbeat, ping, the friend and the low power node, in that order. */
    ASSERT_EQ(state.control.size(), 4u);
    const char *order[] = {"hb", "ping", "fn", "lpn"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(state.control[i].first, order[i]);
        EXPECT_EQ(to_hex(state.control[i].second.payload), to_hex(m.parameters));
        EXPECT_EQ(state.control[i].second.trans_opcode, m.opcode);
        EXPECT_EQ(state.control[i].second.src, m.src);
    }
    EXPECT_TRUE(state.delivered.empty());
    /* Friendship control messages (opcodes 1 to 9) on friendship credentials are not
     * reported to the low power node as cached messages. */
    EXPECT_TRUE(state.lpn_cache_pkt.empty());
}

INSTANTIATE_TEST_SUITE_P(Published, ControlSample,
                         ::testing::Values("Message #1", "Message #2", "Message #3", "Message #4",
                                           "Message #5"),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             return "m" + info.param.substr(info.param.find('#') + 1);
                         });

// Messages #6 to #9 from the sender's side: node 0003 sends the two segments, the friend
// of 1201 acknowledges segment 1 only (#7), the sender retransmits segment 0 with the next
// sequence number (#8), the friend acknowledges both (#9) and the model learns that the
// message was acknowledged on behalf of the low power node.
TEST_F(TransportTest, SampleSenderRetransmitsWhatTheFriendDidNotAcknowledge)
{
    const samples::Message &m6 = samples::get("Message #6");
    const samples::Message &m7 = samples::get("Message #7");
    const samples::Message &m8 = samples::get("Message #8");
    const samples::Message &m9 = samples::get("Message #9");
    make_node(0x0003, m6.iv_index, m6.pdus[0].seq);

    mesh_msg_t msg = access_msg(m6.message, m6.dst, false, m6.ttl);
    ASSERT_EQ(trans_send(&msg), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(sent_pdus(), hex_pdus(m6));
    fakes::complete_tasks();

    receive(m7.pdus[0].pdu, m7.src, m7.dst, m7.pdus[0].seq, true, m7.ttl);
    ASSERT_EQ(state.sent.size(), 3u);
    EXPECT_EQ(to_hex(state.sent[2].pdu), to_hex(m8.pdus[0].pdu));
    EXPECT_EQ(state.sent[2].seq, m8.pdus[0].seq);
    EXPECT_TRUE(state.model_outcomes.empty());

    receive(m9.pdus[0].pdu, m9.src, m9.dst, m9.pdus[0].seq, true, m9.ttl);
    ASSERT_EQ(state.model_outcomes.size(), 1u);
    EXPECT_EQ(state.model_outcomes[0].first, MESH_MSG_SEND_STAT_ACKED_OBO);
    EXPECT_EQ(state.model_outcomes[0].second, m6.message[0]);
    EXPECT_FALSE(trans_send_check());
    EXPECT_EQ(trans_tx_ctx.timer, nullptr);
    EXPECT_EQ(state.sent.size(), 3u);
}

// The same exchange from the friend's side: it reassembles message #6 for its low power
// node 1201, acknowledges on the node's behalf from its own address with the published
// PDUs #7 (after the acknowledgment timer, segment 1 only) and #9 (at once, complete),
// stores the message in the friend queue and records it in the replay list without
// delivering it to its own access layer.
TEST_F(TransportTest, SampleFriendAcknowledgesOnBehalfOfItsLowPowerNode)
{
    const samples::Message &m6 = samples::get("Message #6");
    const samples::Message &m7 = samples::get("Message #7");
    const samples::Message &m8 = samples::get("Message #8");
    const samples::Message &m9 = samples::get("Message #9");
    make_node(0x2345, m6.iv_index, m7.pdus[0].seq);
    mesh_node.ttl = m7.ttl;
    state.fn_cache_check_result = true;

    receive(m6.pdus[1].pdu, m6.src, m6.dst, m6.pdus[1].seq, false, m6.ttl);
    EXPECT_TRUE(state.sent.empty());
    /* 150 ms + 50 ms per unit of the first segment's TTL (4) + 3 ms per segment (2) */
    advance_ms(355);
    EXPECT_TRUE(state.sent.empty());
    advance_ms(1);
    ASSERT_EQ(sent_pdus(), hex_pdus(m7));
    EXPECT_EQ(state.sent[0].seq, m7.pdus[0].seq);
    EXPECT_EQ(state.sent[0].src, m7.src);
    EXPECT_EQ(state.sent[0].dst, m7.dst);
    EXPECT_EQ(state.sent[0].ttl, m7.ttl);
    EXPECT_EQ(state.sent[0].idle_time, uint32_t(TRANS_SEG_ACK_IDLE_TIME));

    receive(m8.pdus[0].pdu, m8.src, m8.dst, m8.pdus[0].seq, false, m8.ttl);
    ASSERT_EQ(state.sent.size(), 2u);
    EXPECT_EQ(to_hex(state.sent[1].pdu), to_hex(m9.pdus[0].pdu));
    EXPECT_EQ(state.sent[1].seq, m9.pdus[0].seq);

    ASSERT_EQ(state.fn_cached.size(), 1u);
    EXPECT_EQ(to_hex(state.fn_cached[0].payload), to_hex(m6.upper_transport_pdu));
    EXPECT_EQ(state.fn_cached[0].seq, m6.pdus[0].seq);
    EXPECT_TRUE(state.delivered.empty());
    ASSERT_FALSE(state.rpl_calls.empty());
    const fakes::RplCall &last = state.rpl_calls.back();
    EXPECT_TRUE(last.update);
    EXPECT_EQ(last.seq, m8.pdus[0].seq);
    EXPECT_EQ(last.src, m6.src);

    /* No acknowledgment timer is left running. */
    advance_ms(20000);
    EXPECT_EQ(state.sent.size(), 2u);
}

// Messages #11 and #15: the friend hands the two segments of message #6 to the low power
// node 1201 on the friendship credentials, segment 1 last. The node reassembles and
// decrypts the message with its device key, reports each PDU as delivered by the friend,
// and never acknowledges (the friend did that on its behalf).
TEST_F(TransportTest, SampleLowPowerNodeReceivesFromItsFriend)
{
    const samples::Message &m6 = samples::get("Message #6");
    const samples::Message &m11 = samples::get("Message #11");
    const samples::Message &m15 = samples::get("Message #15");
    features.lpn = MESH_FEATURE_ENABLE;
    make_node(0x1201, m6.iv_index, 0x000010);
    uint16_t frnd = add_friendship_key();

    receive(m11.pdus[0].pdu, m11.src, m11.dst, m11.pdus[0].seq, false, m11.ttl, frnd);
    receive(m15.pdus[0].pdu, m15.src, m15.dst, m15.pdus[0].seq, false, m15.ttl, frnd);

    ASSERT_EQ(state.delivered.size(), 1u);
    EXPECT_EQ(to_hex(state.delivered[0].payload), to_hex(m6.message));
    EXPECT_EQ(state.delivered[0].seq, m6.pdus[0].seq);
    EXPECT_EQ(state.delivered[0].net_key_index, 0u) << "decrypted under the master key's index";
    EXPECT_EQ(state.lpn_cache_pkt, (std::vector<uint16_t>{frnd, frnd}));
    advance_ms(1000);
    EXPECT_TRUE(state.sent.empty());
    EXPECT_GE(log_count("trans_seg_ack: lpn don't ack on frnd key!"), 1u);
}

}  // namespace
