/*
 * Access layer: opcode parsing, delivery to the models whose address, subscription or
 * fixed group matches and whose key binding allows the message, and the send calls
 * (their message record for the transport and their refusals), publication included.
 */
#include <cstring>
#include <deque>

#include "mesh_node.h"
#include "stack_fixture.h"

namespace stack_test {
namespace {

TEST(AccessOpcode, ParseTable)
{
    struct Case {
        Bytes in;
        uint8_t len;
        uint32_t opcode;
    };
    const Case cases[] = {
        {{}, 0, 0},
        {{0x00}, 1, 0x00},
        {{0x7E, 0x55}, 1, 0x7E},
        {{0x7F}, 0, 0},               /* reserved */
        {{0x80}, 0, 0},               /* two-octet opcode cut short */
        {{0x82, 0x02}, 2, 0x8202},
        {{0xBF, 0xFF, 0x00}, 2, 0xBFFF},
        {{0xC0, 0x5D}, 0, 0},         /* three-octet opcode cut short */
        {{0xC0, 0x5D, 0x00}, 3, 0xC05D00},
        {{0xFF, 0x12, 0x34, 0x99}, 3, 0xFF1234},
    };
    for (const Case &c : cases) {
        uint32_t opcode = 0xDEADBEEF;
        uint8_t len = access_opcode_parse(c.in.data(), static_cast<uint16_t>(c.in.size()), &opcode);
        EXPECT_EQ(len, c.len) << to_hex(c.in);
        if (c.len != 0) {
            EXPECT_EQ(opcode, c.opcode) << to_hex(c.in);
            EXPECT_EQ(access_opcode_len(opcode), c.len);
        } else {
            EXPECT_EQ(opcode, 0xDEADBEEFu) << "untouched on failure";
        }
    }
    EXPECT_EQ(access_opcode_len(0x7F), 0);
    EXPECT_EQ(access_opcode_len(0xC000), 0);
    EXPECT_EQ(access_opcode_len(0x1000000), 0);
}

/* Received messages per model. */
struct Seen {
    const mesh_model_info_t *model;
    uint32_t opcode;
    uint16_t dst;
};
std::vector<Seen> seen;

bool record(mesh_msg_p pmesh_msg)
{
    seen.push_back({pmesh_msg->pmodel_info, pmesh_msg->access_opcode, pmesh_msg->dst});
    return true;
}

class AccessTest : public StackTest {
public:
    void SetUp() override
    {
        StackTest::SetUp();
        seen.clear();
        /* Element 1 with two models: A bound to the AppKey, B not bound. */
        ASSERT_TRUE(mesh_element_create(0));
        for (mesh_model_info_t *m : {&a, &b}) {
            std::memset(m, 0, sizeof(*m));
            m->model_id = MESH_MODEL_TRANSFORM(m == &a ? 0x1000 : 0x1001);
            m->model_receive = record;
            ASSERT_TRUE(mesh_model_reg(1, m));
        }
        provision(0x0100);
        mesh_model_bind_one(&a, 0, true);
        mesh_node.vir_addr_list[0].vir_addr = 0xB529;
        mesh_node.vir_addr_list[0].count = 1;
        cfg_server_info()->model_receive = record;
    }
    void TearDown() override
    {
        cfg_server_info()->model_receive = nullptr;
        StackTest::TearDown();
    }

    /* access_dispatch of a message "decrypted" with the AppKey (akf) or DevKey. */
    void deliver(uint16_t dst, bool akf, Bytes payload = {0x82, 0x02, 0x01})
    {
        mesh_msg_t msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.pbuffer = payload.data();
        msg.msg_len = static_cast<uint16_t>(payload.size());
        msg.src = 0x0200;
        msg.dst = dst;
        msg.akf = akf;
        msg.app_key_index = 0;
        access_dispatch(&msg);
    }
    std::vector<const mesh_model_info_t *> receivers()
    {
        std::vector<const mesh_model_info_t *> out;
        for (const Seen &s : seen)
            out.push_back(s.model);
        seen.clear();
        return out;
    }

    mesh_model_info_t a{}, b{};
};

TEST_F(AccessTest, DestinationAndBindingDecideTheReceivers)
{
    mesh_model_info_t *sim = nullptr;
    for (uint8_t i = 0; mesh_model_get(0, i) != nullptr; ++i)
        if (mesh_model_get(0, i)->pmodel_info->model_id == sim_app::SIM_MODEL_ID)
            sim = mesh_model_get(0, i)->pmodel_info;
    ASSERT_NE(sim, nullptr);
    model_receive_pf sim_receive = sim->model_receive;
    sim->model_receive = record;
    ASSERT_TRUE(mesh_model_sub(b.pmodel, 0xC001));
    ASSERT_TRUE(mesh_model_sub(a.pmodel, 0xC001));
    ASSERT_TRUE(mesh_model_sub(a.pmodel, 0x8000)); /* virtual entry 0 */
    using V = std::vector<const mesh_model_info_t *>;

    deliver(0x0101, true); /* element 1: A is bound, B is not */
    EXPECT_EQ(receivers(), V{&a});
    deliver(0x0100, true); /* element 0: the simulator's model is bound by provisioning */
    EXPECT_EQ(receivers(), V{sim});
    deliver(0x0102, true); /* no such element */
    EXPECT_EQ(receivers(), V{});
    deliver(0xC001, true); /* group: A subscribes and is bound; B subscribes, unbound */
    EXPECT_EQ(receivers(), V{&a});
    deliver(0xC002, true); /* group nobody subscribes to */
    EXPECT_EQ(receivers(), V{});
    deliver(0x8000, true); /* virtual destination in index form */
    EXPECT_EQ(receivers(), V{&a});
    deliver(0x8001, true);
    EXPECT_EQ(receivers(), V{});
    deliver(0xFFFF, true); /* all-nodes: every bound model */
    EXPECT_EQ(receivers(), (V{sim, &a}));
    deliver(0xFFFE, true); /* all-relays: relay is off */
    EXPECT_EQ(receivers(), V{});
    mesh_node.features.relay = MESH_FEATURE_ENABLE;
    deliver(0xFFFE, true); /* all-relays reaches models of the primary element only */
    EXPECT_EQ(receivers(), V{sim});

    /* The device key reaches the configuration server only. */
    deliver(0x0100, false);
    EXPECT_EQ(receivers(), V{cfg_server_info()});
    deliver(0x0101, false);
    EXPECT_EQ(receivers(), V{});

    /* Unbinding takes effect at once. */
    mesh_model_bind_one(&a, 0, false);
    deliver(0x0101, true);
    EXPECT_EQ(receivers(), V{});
    access_stats_t st;
    access_stats_get(&st);
    EXPECT_GE(st.unbound, 3u);
    sim->model_receive = sim_receive;
}

TEST_F(AccessTest, OpcodeIsParsedAndAMalformedOneDropped)
{
    deliver(0x0101, true, {0xC0, 0x5D, 0x00, 0x48});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].opcode, 0xC05D00u);
    seen.clear();
    deliver(0x0101, true, {0x7F, 0x00});
    deliver(0x0101, true, {0xC0});
    deliver(0x0101, true, {});
    EXPECT_TRUE(seen.empty());
    access_stats_t st;
    access_stats_get(&st);
    EXPECT_EQ(st.bad_opcode, 3u);
}

TEST_F(AccessTest, SendBuildsTheTransportRecord)
{
    mesh_node.seq = 0x000123;
    const Bytes payload = {0x82, 0x04, 0x01, 0x02};
    ASSERT_EQ(access_send(&a, 0xC001, 0, ACCESS_TTL_DEFAULT, payload.data(), 4),
              MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(fakes.trans_tx.size(), 1u);
    const mesh_msg_t &m = fakes.trans_tx[0].msg;
    EXPECT_EQ(fakes.trans_tx[0].payload, payload);
    EXPECT_EQ(m.src, 0x0101);
    EXPECT_EQ(m.dst, 0xC001);
    EXPECT_EQ(m.seq, 0x000123u);
    EXPECT_EQ(m.iv_index, 0x12345678u);
    EXPECT_EQ(m.ttl, mesh_node.ttl);
    EXPECT_EQ(m.ctl, 0);
    EXPECT_EQ(m.akf, 1);
    EXPECT_EQ(m.app_key_index, 0);
    EXPECT_EQ(m.access_opcode, 0x8204u);
    EXPECT_EQ(m.pmodel_info, &a);
    EXPECT_EQ(m.net_trans_count, MESH_MSG_RESERVED_NET_TRANS_COUNT);
    /* The sequence number is the transport's to consume. */
    EXPECT_EQ(mesh_node.seq, 0x000123u);

    /* The device key goes with a network key entry instead. */
    ASSERT_EQ(access_send_dev_key(cfg_server_info(), 0x0200, 0, 5, payload.data(), 4),
              MESH_MSG_SEND_CAUSE_SUCCESS);
    EXPECT_EQ(fakes.trans_tx[1].msg.akf, 0);
    EXPECT_EQ(fakes.trans_tx[1].msg.net_key_index, 0);
    EXPECT_EQ(fakes.trans_tx[1].msg.src, 0x0100);
    EXPECT_EQ(fakes.trans_tx[1].msg.ttl, 5);

    /* The transport's refusal is the caller's result; nothing is left allocated. */
    fakes.trans_send_cause = MESH_MSG_SEND_CAUSE_TRANS_TX_BUSY;
    EXPECT_EQ(access_send(&a, 0xC001, 0, 5, payload.data(), 4),
              MESH_MSG_SEND_CAUSE_TRANS_TX_BUSY);
}

TEST_F(AccessTest, SendRefusals)
{
    const Bytes ok = {0x82, 0x04};
    const Bytes bad_opcode = {0x7F};
    mesh_model_info_t unregistered{};
    struct Case {
        const char *name;
        const mesh_model_info_t *model;
        uint16_t dst;
        uint16_t key;
        uint8_t ttl;
        Bytes payload;
        mesh_msg_send_cause_t cause;
    };
    const Case cases[] = {
        {"unregistered model", &unregistered, 0xC001, 0, 5, ok, MESH_MSG_SEND_CAUSE_INVALID_MODEL},
        {"bad opcode", &a, 0xC001, 0, 5, bad_opcode, MESH_MSG_SEND_CAUSE_INVALID_ACCESS_OPCODE},
        {"oversized", &a, 0xC001, 0, 5, Bytes(381, 0x01), MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED},
        {"no destination", &a, 0x0000, 0, 5, ok, MESH_MSG_SEND_CAUSE_INVALID_DST},
        {"unused virtual entry", &a, 0x8001, 0, 5, ok, MESH_MSG_SEND_CAUSE_INVALID_VIR_ADDR},
        {"TTL 1", &a, 0xC001, 0, 1, ok, MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER},
        {"TTL 128", &a, 0xC001, 0, 128, ok, MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER},
        {"key entry out of range", &a, 0xC001, 9, 5, ok, MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_INDEX},
        {"empty key entry", &a, 0xC001, 1, 5, ok, MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_STATE},
        {"key not bound", &b, 0xC001, 0, 5, ok, MESH_MSG_SEND_CAUSE_APP_KEY_NOT_BOUND_TO_MODEL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(access_send(c.model, c.dst, c.key, c.ttl, c.payload.data(),
                              static_cast<uint16_t>(c.payload.size())),
                  c.cause)
            << c.name;
    EXPECT_TRUE(fakes.trans_tx.empty());
    EXPECT_EQ(access_send(&a, 0x8000, 0, 0, ok.data(), 2), MESH_MSG_SEND_CAUSE_SUCCESS);
    mesh_node.node_state = UNPROV_DEVICE;
    EXPECT_EQ(access_send(&a, 0xC001, 0, 5, ok.data(), 2), MESH_MSG_SEND_CAUSE_NODE_UNPROVISIONED);
}

TEST_F(AccessTest, PublicationUsesThePublicationState)
{
    const Bytes payload = {0x82, 0x04, 0x01};
    EXPECT_EQ(access_publish(&a, payload.data(), 3), MESH_MSG_SEND_CAUSE_INVALID_DST);
    mesh_model_pub_params_t pub{};
    pub.pub_addr = 0xC123;
    pub.pub_key_info.app_key_index = 0; /* global AppKey Index of entry 0 */
    pub.pub_ttl = 9;
    a.pmodel->pub_params = pub;
    ASSERT_EQ(access_publish(&a, payload.data(), 3), MESH_MSG_SEND_CAUSE_SUCCESS);
    ASSERT_EQ(fakes.trans_tx.size(), 1u);
    EXPECT_EQ(fakes.trans_tx[0].msg.dst, 0xC123);
    EXPECT_EQ(fakes.trans_tx[0].msg.ttl, 9);
    EXPECT_EQ(fakes.trans_tx[0].msg.src, 0x0101);
    a.pmodel->pub_params.pub_key_info.app_key_index = 0x777; /* no such key */
    EXPECT_EQ(access_publish(&a, payload.data(), 3), MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_INDEX);
}

}  // namespace
}  // namespace stack_test
