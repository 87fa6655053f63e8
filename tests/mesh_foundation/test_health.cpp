/*
 * Health Server and Health Client: faults (current and registered), self tests, fast
 * period divisor and attention through client requests answered by the server of the
 * same node; the published Current Status and its fast period; refused messages.
 */
#include <cstring>

#include "foundation_fixture.h"
#include "mesh_node.h"

namespace fnd {
namespace {

std::vector<health_client_status_t> hstatuses;
std::vector<Bytes> hfaults;

void on_health(const health_client_status_t *s)
{
    hstatuses.push_back(*s);
    hfaults.emplace_back(s->pfaults, s->pfaults + s->fault_num);
}

bool self_test(health_server_t *server, uint8_t test_id)
{
    if (test_id != 3)
        return false;
    health_server_fault_raise(server, 0x30);
    return true;
}

class HealthTest : public FoundationTest {
public:
    void SetUp() override
    {
        FoundationTest::SetUp();
        health_.pf_test = self_test;
        mesh_model_bind_one(&health_.model, 0, true);
        ASSERT_TRUE(health_client_reg(1));
        mesh_model_bind_one(health_client_info(), 0, true);
        health_client_app_key_set(0);
        health_client_cb_set(on_health);
        hstatuses.clear();
        hfaults.clear();
    }
    /* Sends through the client and lets the server answer; the number of answers. */
    size_t exchange(const std::function<mesh_msg_send_cause_t()> &send, const std::string &req_hex)
    {
        sent.clear();
        EXPECT_EQ(send(), MESH_MSG_SEND_CAUSE_SUCCESS);
        EXPECT_EQ(sent.size(), 1u);
        if (sent.empty())
            return 0;
        Tx req = sent.back();
        EXPECT_EQ(to_hex(req.payload), to_hex(hex(req_hex)));
        EXPECT_EQ(req.msg.akf, 1) << "application key";
        sent.clear();
        deliver(req.payload, kElement1, kPrimary, true);
        size_t answers = sent.size();
        hstatuses.clear();
        hfaults.clear();
        for (const Tx &t : std::vector<Tx>(sent)) {
            EXPECT_EQ(t.msg.dst, kElement1);
            EXPECT_EQ(t.msg.akf, 1);
            deliver(t.payload, kPrimary, kElement1, true);
        }
        EXPECT_EQ(hstatuses.size(), answers);
        return answers;
    }
};

TEST_F(HealthTest, RegisteredFaultsAreReportedAndCleared)
{
    ASSERT_TRUE(health_server_fault_raise(&health_, 0x10));
    ASSERT_TRUE(health_server_fault_raise(&health_, 0x20));
    ASSERT_TRUE(health_server_fault_raise(&health_, 0x10)); /* once only */
    EXPECT_FALSE(health_server_fault_raise(&health_, HEALTH_FAULT_NONE));
    health_server_fault_clear(&health_, 0x10);
    EXPECT_EQ(Bytes(health_.cur_faults, health_.cur_faults + health_.cur_num), Bytes{0x20});

    ASSERT_EQ(exchange([] { return health_fault_get(kPrimary, 0x005D); }, "8031 5d00"), 1u);
    EXPECT_EQ(hstatuses[0].opcode, HEALTH_OP_FAULT_STATUS);
    EXPECT_EQ(hstatuses[0].company_id, 0x005D);
    EXPECT_EQ(hstatuses[0].test_id, 0);
    EXPECT_EQ(hfaults[0], (Bytes{0x10, 0x20})) << "registered faults, the cleared one too";

    EXPECT_EQ(exchange([] { return health_fault_get(kPrimary, 0x1234); }, "8031 3412"), 0u)
        << "another company's faults are not reported";
    EXPECT_EQ(exchange([] { return health_fault_clear(kPrimary, 0x005D, false); }, "8030 5d00"), 0u);
    EXPECT_EQ(health_.reg_num, 0);
    EXPECT_EQ(health_.cur_num, 1) << "current faults stay";
    health_server_fault_raise(&health_, 0x40);
    ASSERT_EQ(exchange([] { return health_fault_clear(kPrimary, 0x005D, true); }, "802f 5d00"), 1u);
    EXPECT_TRUE(hfaults[0].empty());
}

TEST_F(HealthTest, SelfTestRunsKnownTestsOnly)
{
    ASSERT_EQ(exchange([] { return health_fault_test(kPrimary, 3, 0x005D, true); }, "8032 03 5d00"), 1u);
    EXPECT_EQ(hstatuses[0].test_id, 3);
    EXPECT_EQ(hfaults[0], Bytes{0x30});
    EXPECT_EQ(exchange([] { return health_fault_test(kPrimary, 9, 0x005D, true); }, "8032 09 5d00"), 0u);
    EXPECT_EQ(health_.test_id, 3);
    EXPECT_EQ(exchange([] { return health_fault_test(kPrimary, 3, 0x0001, true); }, "8032 03 0100"), 0u);
    health_.reg_num = 0;
    EXPECT_EQ(exchange([] { return health_fault_test(kPrimary, 3, 0x005D, false); }, "8033 03 5d00"), 0u);
    EXPECT_EQ(health_.reg_num, 1) << "the unacknowledged test ran";
}

TEST_F(HealthTest, PeriodAndAttention)
{
    ASSERT_EQ(exchange([] { return health_period_set(kPrimary, 4, true); }, "8035 04"), 1u);
    EXPECT_EQ(hstatuses[0].opcode, HEALTH_OP_PERIOD_STATUS);
    EXPECT_EQ(hstatuses[0].value, 4);
    EXPECT_EQ(exchange([] { return health_period_set(kPrimary, 2, false); }, "8036 02"), 0u);
    ASSERT_EQ(exchange([] { return health_period_get(kPrimary); }, "8034"), 1u);
    EXPECT_EQ(hstatuses[0].value, 2);
    EXPECT_EQ(health_period_set(kPrimary, 16, true), MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER);

    ASSERT_EQ(exchange([] { return health_attn_set(kPrimary, 5, true); }, "8005 05"), 1u);
    EXPECT_EQ(hstatuses[0].opcode, HEALTH_OP_ATTN_STATUS);
    EXPECT_EQ(hstatuses[0].value, 5);
    host_rtos::run_for(host_rtos::ms(2000));
    ASSERT_EQ(exchange([] { return health_attn_get(kPrimary); }, "8004"), 1u);
    EXPECT_EQ(hstatuses[0].value, 3);
    EXPECT_EQ(exchange([] { return health_attn_set(kPrimary, 0, false); }, "8006 00"), 0u);
    EXPECT_EQ(attn_timer_get(0), 0);
}

TEST_F(HealthTest, MalformedRequestsAreIgnored)
{
    const char *bad[] = {"8031 5d", "8031 5d0000", "802f", "8032 03 5d", "8034 00", "8035 10",
                         "8035", "8004 00", "8005", "8005 0101"};
    for (const char *b : bad) {
        sent.clear();
        deliver(hex(b), kElement1, kPrimary, true);
        EXPECT_TRUE(sent.empty()) << b;
    }
    EXPECT_EQ(health_.fast_period_divisor, 0);
    EXPECT_EQ(attn_timer_get(0), 0);
    /* The device key is not the Health models' key. */
    Bytes m = hex("8034");
    mesh_msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.pbuffer = m.data();
    msg.msg_len = 2;
    msg.src = kElement1;
    msg.dst = kPrimary;
    msg.pmodel_info = &health_.model;
    EXPECT_FALSE(health_server_receive(&msg));
}

TEST_F(HealthTest, CurrentStatusIsPublishedFasterWhileAFaultIsPresent)
{
    mesh_model_pub_params_t p{};
    p.pub_addr = 0xC00F;
    p.pub_ttl = 4;
    p.pub_period.steps = 4; /* 4 x 1 s */
    p.pub_period.resol = 1;
    mesh_model_pub_params_set(health_.model.pmodel, p);
    health_.fast_period_divisor = 2;
    sent.clear();
    auto published = [] {
        std::vector<host_rtos::Time> at;
        for (const Tx &t : sent)
            if (t.msg.dst == 0xC00F)
                at.push_back(0);
        return at.size();
    };
    mesh_model_pub_start(health_.model.pmodel);
    ASSERT_EQ(published(), 1u);
    EXPECT_EQ(to_hex(sent.back().payload), "04005d00") << "Current Status without faults";
    host_rtos::run_for(host_rtos::ms(8100));
    EXPECT_EQ(published(), 3u) << "every 4 s without faults";
    health_server_fault_raise(&health_, 0x55);
    host_rtos::run_for(host_rtos::ms(4000));
    EXPECT_EQ(to_hex(sent.back().payload), "04005d0055");
    size_t before = published();
    host_rtos::run_for(host_rtos::ms(4000));
    EXPECT_EQ(published() - before, 4u) << "every 1 s (4 s / 2^2) while a fault is present";
}

TEST(HealthClientParse, StatusesAndRefusals)
{
    health_client_status_t s;
    Bytes m = hex("05 07 5d00 0102");
    ASSERT_TRUE(health_client_parse(3, m.data(), uint16_t(m.size()), &s));
    EXPECT_EQ(s.opcode, HEALTH_OP_FAULT_STATUS);
    EXPECT_EQ(s.test_id, 7);
    EXPECT_EQ(s.company_id, 0x005D);
    EXPECT_EQ(Bytes(s.pfaults, s.pfaults + s.fault_num), (Bytes{1, 2}));
    for (const char *b : {"05 07 5d", "04", "8037", "8037 0101", "8007", "8031 5d00", "7f"}) {
        Bytes x = hex(b);
        EXPECT_FALSE(health_client_parse(3, x.data(), uint16_t(x.size()), &s)) << b;
    }
}

}  // namespace
}  // namespace fnd
