/*
 * Configuration Client: every request as it goes out (opcode and parameters), answered
 * by the Configuration Server of the same node, and the status parsed back into the
 * record the application gets; malformed statuses are refused.
 */
#include <cstring>
#include <functional>

#include "foundation_fixture.h"
#include "mesh_node.h"

namespace fnd {
namespace {

std::vector<cfg_client_status_t> statuses;
std::vector<std::vector<uint16_t>> lists;
std::vector<Bytes> datas;

void on_status(const cfg_client_status_t *s)
{
    statuses.push_back(*s);
    lists.emplace_back(s->plist, s->plist + s->list_num);
    datas.emplace_back(s->pdata, s->pdata + s->data_len);
}

class CfgClientTest : public FoundationTest {
public:
    void SetUp() override
    {
        FoundationTest::SetUp();
        ASSERT_TRUE(cfg_client_reg(0));
        cfg_client_cb_set(on_status);
        cfg_client_net_key_set(0);
        statuses.clear();
        lists.clear();
        datas.clear();
    }
    /* Sends through the client, checks the request octets, lets the server answer and
     * hands the answer to the client; returns the parsed status. */
    cfg_client_status_t round_trip(const std::function<mesh_msg_send_cause_t()> &send,
                                   const std::string &request_hex)
    {
        sent.clear();
        EXPECT_EQ(send(), MESH_MSG_SEND_CAUSE_SUCCESS);
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty())
            return {};
        Tx req = sent.back();
        EXPECT_EQ(to_hex(req.payload), to_hex(hex(request_hex)));
        EXPECT_EQ(req.msg.akf, 0) << "device key";
        EXPECT_EQ(req.msg.dst, kPrimary);
        EXPECT_EQ(req.msg.pmodel_info, cfg_client_info());
        Bytes answer = request(req.payload);
        EXPECT_FALSE(answer.empty());
        statuses.clear();
        lists.clear();
        datas.clear();
        deliver(answer, kPrimary, kPrimary, false);
        EXPECT_EQ(statuses.size(), 1u);
        return statuses.empty() ? cfg_client_status_t{} : statuses.back();
    }
};

TEST_F(CfgClientTest, NodeStatesRoundTrip)
{
    cfg_client_status_t s = round_trip([] { return cfg_beacon_set(kPrimary, 1); }, "800a01");
    EXPECT_EQ(s.opcode, CFG_OP_BEACON_STATUS);
    EXPECT_EQ(s.src, kPrimary);
    EXPECT_EQ(s.value, 1);
    EXPECT_EQ(round_trip([] { return cfg_beacon_get(kPrimary); }, "8009").value, 1);
    EXPECT_EQ(round_trip([] { return cfg_default_ttl_set(kPrimary, 0x22); }, "800d22").value, 0x22);
    EXPECT_EQ(round_trip([] { return cfg_default_ttl_get(kPrimary); }, "800c").value, 0x22);
    EXPECT_EQ(round_trip([] { return cfg_proxy_get(kPrimary); }, "8012").value, 2);
    EXPECT_EQ(round_trip([] { return cfg_proxy_set(kPrimary, 1); }, "801301").value, 2);
    EXPECT_EQ(round_trip([] { return cfg_friend_get(kPrimary); }, "800f").value, 2);
    EXPECT_EQ(round_trip([] { return cfg_friend_set(kPrimary, 0); }, "801000").value, 2);
    s = round_trip([] { return cfg_relay_set(kPrimary, 1, 3, 9); }, "8027014b");
    EXPECT_EQ(s.opcode, CFG_OP_RELAY_STATUS);
    EXPECT_EQ(s.value, 1);
    EXPECT_EQ(s.transmit, 0x4B);
    EXPECT_EQ(round_trip([] { return cfg_relay_get(kPrimary); }, "8026").transmit, 0x4B);
    s = round_trip([] { return cfg_net_transmit_set(kPrimary, 2, 4); }, "802422");
    EXPECT_EQ(s.transmit, 0x22);
    EXPECT_EQ(round_trip([] { return cfg_net_transmit_get(kPrimary); }, "8023").transmit, 0x22);
    s = round_trip([] { return cfg_compo_data_get(kPrimary, 0); }, "800800");
    EXPECT_EQ(s.opcode, CFG_OP_COMPO_DATA_STATUS);
    EXPECT_EQ(s.value, 0);
    ASSERT_EQ(datas.back().size(), mesh_node.compo_data_size[0]);
    EXPECT_EQ(0, std::memcmp(datas.back().data(), mesh_node.compo_data[0], datas.back().size()));
    s = round_trip([] { return cfg_lpn_poll_timeout_get(kPrimary, 0x0203); }, "802d0302");
    EXPECT_EQ(s.opcode, CFG_OP_LPN_POLL_TIMEOUT_STATUS);
    EXPECT_EQ(s.addr, 0x0203);
    EXPECT_EQ(s.poll_timeout, 0u);
    /* Values a field cannot carry are refused before anything is sent. */
    sent.clear();
    EXPECT_EQ(cfg_relay_set(kPrimary, 1, 8, 0), MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER);
    EXPECT_EQ(cfg_net_transmit_set(kPrimary, 0, 32), MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER);
    EXPECT_EQ(cfg_net_key_add(kPrimary, 0x1000, kKey1), MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER);
    EXPECT_TRUE(sent.empty());
}

TEST_F(CfgClientTest, KeysRoundTrip)
{
    cfg_client_status_t s =
        round_trip([] { return cfg_net_key_add(kPrimary, 0x0123, kKey1); }, "8040 2301" + to_hex(Bytes(kKey1, kKey1 + 16)));
    EXPECT_EQ(s.opcode, CFG_OP_NET_KEY_STATUS);
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    EXPECT_EQ(s.net_key_index, 0x0123);
    s = round_trip([] { return cfg_net_key_get(kPrimary); }, "8042");
    EXPECT_EQ(s.opcode, CFG_OP_NET_KEY_LIST);
    EXPECT_EQ(lists.back(), (std::vector<uint16_t>{0x0000, 0x0123}));
    s = round_trip([] { return cfg_app_key_add(kPrimary, 0x0123, 0x0456, kKey2); },
                   "00 236145" + to_hex(Bytes(kKey2, kKey2 + 16)));
    EXPECT_EQ(s.opcode, CFG_OP_APP_KEY_STATUS);
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    EXPECT_EQ(s.net_key_index, 0x0123);
    EXPECT_EQ(s.app_key_index, 0x0456);
    s = round_trip([] { return cfg_app_key_get(kPrimary, 0x0123); }, "8001 2301");
    EXPECT_EQ(s.opcode, CFG_OP_APP_KEY_LIST);
    EXPECT_EQ(s.net_key_index, 0x0123);
    EXPECT_EQ(lists.back(), std::vector<uint16_t>{0x0456});
    s = round_trip([] { return cfg_app_key_update(kPrimary, 0x0123, 0x0456, kKey1); },
                   "01 236145" + to_hex(Bytes(kKey1, kKey1 + 16)));
    EXPECT_EQ(s.status, CFG_STATUS_CANNOT_UPDATE);
    s = round_trip([] { return cfg_net_key_update(kPrimary, 0x0123, kKey2); },
                   "8045 2301" + to_hex(Bytes(kKey2, kKey2 + 16)));
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    s = round_trip([] { return cfg_key_refresh_phase_get(kPrimary, 0x0123); }, "8015 2301");
    EXPECT_EQ(s.opcode, CFG_OP_KEY_REFRESH_PHASE_STATUS);
    EXPECT_EQ(s.value, 1);
    s = round_trip([] { return cfg_key_refresh_phase_set(kPrimary, 0x0123, 3); }, "8016 2301 03");
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    EXPECT_EQ(s.value, 0);
    s = round_trip([] { return cfg_node_identity_get(kPrimary, 0x0123); }, "8046 2301");
    EXPECT_EQ(s.opcode, CFG_OP_NODE_IDENTITY_STATUS);
    EXPECT_EQ(s.value, CFG_NODE_IDENTITY_UNSUPPORTED);
    s = round_trip([] { return cfg_node_identity_set(kPrimary, 0x0777, 1); }, "8047 7707 01");
    EXPECT_EQ(s.status, CFG_STATUS_INVALID_NET_KEY_INDEX);
    EXPECT_EQ(s.net_key_index, 0x0777);
    s = round_trip([] { return cfg_app_key_delete(kPrimary, 0x0123, 0x0456); }, "8000 236145");
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    s = round_trip([] { return cfg_net_key_delete(kPrimary, 0x0123); }, "8041 2301");
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    EXPECT_EQ(net_key_index_from_global(0x0123), mesh_node.net_key_num);
}

TEST_F(CfgClientTest, ModelsRoundTrip)
{
    cfg_client_status_t s =
        round_trip([] { return cfg_model_app_bind(kPrimary, kElement1, 0, kModelV); },
                   "803d 0101 0000 5d000200");
    EXPECT_EQ(s.opcode, CFG_OP_MODEL_APP_STATUS);
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    EXPECT_EQ(s.element_addr, kElement1);
    EXPECT_EQ(s.model_id, kModelV);
    s = round_trip([] { return cfg_model_app_get(kPrimary, kElement1, kModelV); },
                   "804d 0101 5d000200");
    EXPECT_EQ(s.opcode, CFG_OP_VENDOR_MODEL_APP_LIST);
    EXPECT_EQ(s.model_id, kModelV);
    EXPECT_EQ(lists.back(), std::vector<uint16_t>{0});
    s = round_trip([] { return cfg_model_app_bind(kPrimary, kElement1, 0, kModelA); },
                   "803d 0101 0000 0010");
    EXPECT_EQ(s.model_id, kModelA);
    s = round_trip([] { return cfg_model_app_get(kPrimary, kElement1, kModelA); }, "804b 0101 0010");
    EXPECT_EQ(s.opcode, CFG_OP_SIG_MODEL_APP_LIST);

    cfg_pub_params_t pub = {0, 1, 0x7F, 0x41, 0x2A};
    s = round_trip([&] { return cfg_model_pub_set(kPrimary, kElement1, 0xC00A, nullptr, &pub, kModelA); },
                   "03 0101 0ac0 0010 7f 41 2a 0010");
    EXPECT_EQ(s.opcode, CFG_OP_MODEL_PUB_STATUS);
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    EXPECT_EQ(s.addr, 0xC00A);
    EXPECT_EQ(s.pub.app_key_index, 0);
    EXPECT_EQ(s.pub.frnd_flag, 1);
    EXPECT_EQ(s.pub.ttl, 0x7F);
    EXPECT_EQ(s.pub.period, 0x41);
    EXPECT_EQ(s.pub.retransmit, 0x2A);
    s = round_trip([&] { return cfg_model_pub_set(kPrimary, kElement1, 0, kLabel, &pub, kModelA); },
                   "801a 0101 0073e7e4d8b9440faf8415df4c56c0e1 0010 7f 41 2a 0010");
    EXPECT_EQ(s.addr, 0xB529);
    s = round_trip([] { return cfg_model_pub_get(kPrimary, kElement1, kModelA); }, "8018 0101 0010");
    EXPECT_EQ(s.addr, 0xB529);
    EXPECT_EQ(s.pub.ttl, 0x7F);

    s = round_trip([] { return cfg_model_sub_add(kPrimary, kElement1, 0xC001, kModelV); },
                   "801b 0101 01c0 5d000200");
    EXPECT_EQ(s.opcode, CFG_OP_MODEL_SUB_STATUS);
    EXPECT_EQ(s.addr, 0xC001);
    EXPECT_EQ(s.model_id, kModelV);
    s = round_trip([] { return cfg_model_sub_va_add(kPrimary, kElement1, kLabel, kModelV); },
                   "8020 0101 0073e7e4d8b9440faf8415df4c56c0e1 5d000200");
    EXPECT_EQ(s.addr, 0xB529);
    s = round_trip([] { return cfg_model_sub_get(kPrimary, kElement1, kModelV); }, "802b 0101 5d000200");
    EXPECT_EQ(s.opcode, CFG_OP_VENDOR_MODEL_SUB_LIST);
    EXPECT_EQ(lists.back(), (std::vector<uint16_t>{0xC001, 0xB529}));
    s = round_trip([] { return cfg_model_sub_overwrite(kPrimary, kElement1, 0xC002, kModelA); },
                   "801e 0101 02c0 0010");
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    s = round_trip([] { return cfg_model_sub_delete(kPrimary, kElement1, 0xC002, kModelA); },
                   "801c 0101 02c0 0010");
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    s = round_trip([] { return cfg_model_sub_va_overwrite(kPrimary, kElement1, kLabel, kModelA); },
                   "8022 0101 0073e7e4d8b9440faf8415df4c56c0e1 0010");
    EXPECT_EQ(s.addr, 0xB529);
    s = round_trip([] { return cfg_model_sub_va_delete(kPrimary, kElement1, kLabel, kModelA); },
                   "8021 0101 0073e7e4d8b9440faf8415df4c56c0e1 0010");
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    s = round_trip([] { return cfg_model_sub_delete_all(kPrimary, kElement1, kModelV); },
                   "801d 0101 5d000200");
    EXPECT_EQ(s.addr, 0);
    s = round_trip([] { return cfg_model_sub_get(kPrimary, kElement1, kModelA); }, "8029 0101 0010");
    EXPECT_EQ(s.opcode, CFG_OP_SIG_MODEL_SUB_LIST);
    EXPECT_TRUE(lists.back().empty());
    s = round_trip([] { return cfg_model_app_unbind(kPrimary, kElement1, 0, kModelA); },
                   "803f 0101 0000 0010");
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    EXPECT_EQ(model_a()->pub_params.pub_addr, 0) << "unbinding the publication key ends it";
}

TEST_F(CfgClientTest, HeartbeatAndResetRoundTrip)
{
    hb_pub_t pub = {0x0003, 0x04, 0x05, 0x06, 0x0003, 0};
    cfg_client_status_t s =
        round_trip([&] { return cfg_hb_pub_set(kPrimary, &pub); }, "8039 0300 04 05 06 0300 0000");
    EXPECT_EQ(s.opcode, CFG_OP_HB_PUB_STATUS);
    EXPECT_EQ(s.status, CFG_STATUS_SUCCESS);
    EXPECT_EQ(s.hb_pub.dst, 0x0003);
    EXPECT_EQ(s.hb_pub.count_log, 0x04);
    EXPECT_EQ(s.hb_pub.period_log, 0x05);
    EXPECT_EQ(s.hb_pub.ttl, 0x06);
    EXPECT_EQ(s.hb_pub.features, 0x0003);
    EXPECT_EQ(round_trip([] { return cfg_hb_pub_get(kPrimary); }, "8038").hb_pub.dst, 0x0003);
    s = round_trip([] { return cfg_hb_sub_set(kPrimary, 0x0007, 0xC005, 0x03); }, "803b 0700 05c0 03");
    EXPECT_EQ(s.opcode, CFG_OP_HB_SUB_STATUS);
    EXPECT_EQ(s.hb_sub.src, 0x0007);
    EXPECT_EQ(s.hb_sub.dst, 0xC005);
    EXPECT_EQ(s.hb_sub.period_log, 0x03);
    EXPECT_EQ(round_trip([] { return cfg_hb_sub_get(kPrimary); }, "803a").hb_sub.src, 0x0007);
    /* The reset node has no address any more: its answer is parsed as it went out. */
    sent.clear();
    ASSERT_EQ(cfg_node_reset(kPrimary), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(to_hex(sent.back().payload), "8049");
    Bytes answer = request(Bytes(sent.back().payload));
    EXPECT_EQ(to_hex(answer), "804a");
    uint16_t list[1];
    ASSERT_TRUE(cfg_client_parse(kPrimary, answer.data(), uint16_t(answer.size()), &s, list, 1));
    EXPECT_EQ(s.opcode, CFG_OP_NODE_RESET_STATUS);
    EXPECT_EQ(mesh_node.node_state, UNPROV_DEVICE);
}

TEST(CfgClientParse, MalformedStatusesAreRefused)
{
    uint16_t list[4];
    cfg_client_status_t s;
    const char *bad[] = {
        "800b",                 /* Beacon Status without its state */
        "800b0100",             /* ... with one octet too many */
        "8044 00 00",           /* NetKey Status short */
        "8043 000000 00",       /* NetKey List: 3n+1 octets */
        "8019 00 0101 0000 0000 07 00 00 001000", /* Publication Status, 3-octet model */
        "802a 00 0101 0010 01", /* SIG Subscription List, odd address octets */
        "06 00 0000 00 00 00 0000 00", /* Heartbeat Publication Status short */
        "804a 00",              /* Node Reset Status with a parameter */
        "8009",                 /* a request, not a status */
        "7f",                   /* no valid opcode */
    };
    for (const char *b : bad) {
        Bytes m = hex(b);
        EXPECT_FALSE(cfg_client_parse(1, m.data(), uint16_t(m.size()), &s, list, 4)) << b;
    }
    /* A list longer than the room given is cut to it. */
    Bytes m = hex("8043 001002 003004 0050");
    ASSERT_TRUE(cfg_client_parse(1, m.data(), uint16_t(m.size()), &s, list, 4));
    EXPECT_EQ(s.list_num, 4);
    EXPECT_EQ(std::vector<uint16_t>(list, list + 4), (std::vector<uint16_t>{0x000, 0x021, 0x000, 0x043}));
}

}  // namespace
}  // namespace fnd
