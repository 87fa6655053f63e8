/*
 * Friendship control messages: decoding of every message at its one valid length and
 * refusal of every other length, encoding back to the same octets, and the offer delay.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "friendship_fn.h"
#include "mesh_node.h"

namespace {

using fakes::Bytes;
using fakes::hex;

struct ParseCase {
    uint8_t opcode;
    const char *params;
};

/* One valid message of each kind (the first three are the Mesh Profile's messages #1,
 * #2 and #5 of chapter 8.3). */
const ParseCase kValid[] = {
    {TRANS_FRND_REQ, "4b50057e400000010000"},
    {TRANS_FRND_OFFER, "320308ba072f"},
    {TRANS_FRND_UPDATE, "001234567800"},
    {TRANS_FRND_POLL, "01"},
    {TRANS_FRND_CLEAR, "12010007"},
    {TRANS_FRND_CLEAR_CONF, "12010007"},
    {TRANS_FRND_SUB_LIST_ADD, "05c001c002c003c004c005"},
    {TRANS_FRND_SUB_LIST_RM, "06c001"},
    {TRANS_FRND_SUB_LIST_CONF, "07"},
};

TEST(FriendshipMessages, EveryMessageDecodesAndEncodesBackToTheSameOctets)
{
    for (const ParseCase &c : kValid) {
        SCOPED_TRACE(c.params);
        Bytes params = hex(c.params);
        frnd_msg_t msg;
        ASSERT_TRUE(frnd_msg_parse(c.opcode, params.data(), uint16_t(params.size()), &msg));
        uint8_t out[1 + FRND_SUB_LIST_LEN_MAX] = {};
        uint8_t len = frnd_msg_build(&msg, out);
        ASSERT_EQ(len, params.size() + 1);
        EXPECT_EQ(out[0], c.opcode);
        EXPECT_EQ(fakes::to_hex(Bytes(out + 1, out + len)), c.params);
    }
}

TEST(FriendshipMessages, FieldsOfThePublishedRequestOfferAndUpdate)
{
    frnd_msg_t msg;
    Bytes req = hex("4b50057e400000010000");
    ASSERT_TRUE(frnd_msg_parse(TRANS_FRND_REQ, req.data(), uint16_t(req.size()), &msg));
    EXPECT_EQ(msg.req.criteria.min_queue_size_log, 3);
    EXPECT_EQ(msg.req.criteria.rx_window_factor, 1);
    EXPECT_EQ(msg.req.criteria.rssi_factor, 2);
    EXPECT_EQ(msg.req.criteria.rfu, 0);
    EXPECT_EQ(msg.req.rx_delay, 0x50);
    EXPECT_EQ(msg.req.poll_to, 0x057e40u);
    EXPECT_EQ(msg.req.pr_addr, 0x0000);
    EXPECT_EQ(msg.req.element_num, 1);
    EXPECT_EQ(msg.req.lpn_counter, 0x0000);

    Bytes offer = hex("320308ba072f");
    ASSERT_TRUE(frnd_msg_parse(TRANS_FRND_OFFER, offer.data(), uint16_t(offer.size()), &msg));
    EXPECT_EQ(msg.offer.rx_window, 0x32);
    EXPECT_EQ(msg.offer.queue_size, 3);
    EXPECT_EQ(msg.offer.sub_list_size, 8);
    EXPECT_EQ(msg.offer.rssi, -70);
    EXPECT_EQ(msg.offer.frnd_counter, 0x072f);

    Bytes upd = hex("031234567901");
    ASSERT_TRUE(frnd_msg_parse(TRANS_FRND_UPDATE, upd.data(), uint16_t(upd.size()), &msg));
    EXPECT_EQ(msg.update.flags, FRND_UPDATE_FLAG_KEY_REFRESH | FRND_UPDATE_FLAG_IV_UPDATE);
    EXPECT_EQ(msg.update.iv_index, 0x12345679u);
    EXPECT_EQ(msg.update.md, 1);
}

TEST(FriendshipMessages, EveryOtherLengthIsRefusedWithoutReadingBeyondIt)
{
    for (const ParseCase &c : kValid) {
        Bytes valid = hex(c.params);
        for (size_t len = 0; len <= 40; ++len) {
            bool ok_len = len == valid.size();
            if (c.opcode == TRANS_FRND_SUB_LIST_ADD || c.opcode == TRANS_FRND_SUB_LIST_RM)
                ok_len = len >= 1 && len <= FRND_SUB_LIST_LEN_MAX;
            /* Exactly len octets: a read beyond them is caught by the sanitizers. */
            std::vector<uint8_t> buf(valid.begin(), valid.begin() + std::min(len, valid.size()));
            buf.resize(len, 0xC0);
            frnd_msg_t msg;
            EXPECT_EQ(frnd_msg_parse(c.opcode, len ? buf.data() : nullptr, uint16_t(len), &msg),
                      ok_len)
                << "opcode " << int(c.opcode) << " length " << len;
        }
    }
}

TEST(FriendshipMessages, SubscriptionListsCarryAtMostFiveAddresses)
{
    frnd_msg_t msg;
    /* An even length: the trailing octet is no address. */
    Bytes even = hex("09c001c0");
    ASSERT_TRUE(frnd_msg_parse(TRANS_FRND_SUB_LIST_ADD, even.data(), 4, &msg));
    EXPECT_EQ(msg.sub_list.tran_num, 9);
    ASSERT_EQ(msg.sub_list.addr_num, 1);
    EXPECT_EQ(msg.sub_list.group_addr[0], 0xc001);
    /* Twelve octets (only a segmented message can carry them) are refused. */
    Bytes twelve(12, 0xC0);
    EXPECT_FALSE(frnd_msg_parse(TRANS_FRND_SUB_LIST_ADD, twelve.data(), 12, &msg));
    /* The encoder cuts a longer list. */
    msg.opcode = TRANS_FRND_SUB_LIST_RM;
    msg.sub_list.tran_num = 1;
    msg.sub_list.addr_num = 9;
    for (int i = 0; i < FRND_SUB_LIST_ADDR_MAX; ++i)
        msg.sub_list.group_addr[i] = uint16_t(0xC100 + i);
    uint8_t out[32] = {};
    EXPECT_EQ(frnd_msg_build(&msg, out), 12);
    EXPECT_EQ(fakes::to_hex(Bytes(out, out + 12)), "0801c100c101c102c103c104");
}

TEST(FriendshipMessages, OtherOpcodesAreNoFriendshipMessages)
{
    uint8_t params[16] = {};
    frnd_msg_t msg;
    for (uint8_t opcode : {uint8_t(0), uint8_t(10), uint8_t(11), uint8_t(80), uint8_t(127)}) {
        for (uint16_t len : {uint16_t(0), uint16_t(1), uint16_t(4), uint16_t(6), uint16_t(10)})
            EXPECT_FALSE(frnd_msg_parse(opcode, params, len, &msg));
        msg.opcode = opcode;
        EXPECT_EQ(frnd_msg_build(&msg, params), 0);
    }
}

struct DelayCase {
    uint8_t rw_factor;
    uint8_t rssi_factor;
    uint8_t rx_window;
    int8_t rssi;
    uint16_t delay;
};

TEST(FriendshipMessages, OfferDelayFromReceiveWindowAndRssiFactors)
{
    const DelayCase cases[] = {
        {0, 0, 20, -60, 100},    /* (2 x 20 + 2 x 60) / 2 = 80, raised to 100 */
        {3, 3, 20, -100, 300},   /* (5 x 20 + 5 x 100) / 2 */
        {1, 2, 50, -70, 215},    /* (3 x 50 + 4 x 70) / 2 */
        {3, 3, 255, -128, 957},  /* the largest a request can give */
        {3, 3, 255, -127, 955},  /* halves are dropped */
        {0, 0, 20, 60, 1100},    /* (40 - 120) / 2 < 0: as 16 bits far beyond, lowered */
        {0, 0, 20, 10, 100},     /* (40 - 20) / 2 = 10, raised */
        {2, 1, 100, 0, 200},
        {0, 3, 0, -50, 125},
    };
    mesh_node = mesh_node_t{};
    for (const DelayCase &c : cases) {
        mesh_node.frnd_rx_window = c.rx_window;
        frnd_criteria_t criteria{};
        criteria.rx_window_factor = c.rw_factor & 3;
        criteria.rssi_factor = c.rssi_factor & 3;
        criteria.min_queue_size_log = 1;
        EXPECT_EQ(fn_offer_delay(criteria, c.rssi), c.delay)
            << int(c.rw_factor) << "/" << int(c.rssi_factor) << " " << int(c.rx_window) << " "
            << int(c.rssi);
    }
    mesh_node = mesh_node_t{};
}

}  // namespace
