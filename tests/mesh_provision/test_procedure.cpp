// The procedure's resources, its timer and timeout, and the loss of a PB-GATT link.
#include <cstring>

#include "host_crypto.h"
#include "host_mesh.h"
#include "mesh_node.h"
#include "os/os_timer.h"
#include "prov_fixture.h"

namespace prov_test {
namespace {

class ProvProcedure : public ProvTest {
protected:
    void SetUp() override
    {
        ProvTest::SetUp();
        device_role::reset();
        prov_init();
        ASSERT_NE(prov_ctx.pctx_tmp, nullptr);
    }
    static Bytes public_key() { return Bytes(prov_ctx.pctx_tmp->public_key, prov_ctx.pctx_tmp->public_key + 64); }
    static std::vector<prov_cb_fail_t> failures()
    {
        std::vector<prov_cb_fail_t> out;
        for (const auto &c : device_role::of(PROV_CB_TYPE_FAIL))
            out.push_back(c.data.prov_fail);
        return out;
    }
};

TEST_F(ProvProcedure, AllocateTakesScratchKeyPairAndTimer)
{
    EXPECT_EQ(prov_blocks(), 1u);
    ASSERT_NE(prov_ctx.timer, nullptr);
    EXPECT_EQ(host_rtos::timer_name(prov_ctx.timer), "prov");
    EXPECT_EQ(plt_timer_get_id(prov_ctx.timer), 7u);
    EXPECT_FALSE(plt_timer_is_active(prov_ctx.timer));

    /* Again: the same scratch and timer, a fresh key pair. */
    prov_ctx_tmp_t *tmp = prov_ctx.pctx_tmp;
    void *timer = prov_ctx.timer;
    const Bytes before = public_key();
    EXPECT_TRUE(prov_allocate());
    EXPECT_EQ(prov_ctx.pctx_tmp, tmp);
    EXPECT_EQ(prov_ctx.timer, timer);
    EXPECT_NE(public_key(), before);
    EXPECT_EQ(prov_blocks(), 1u);

    /* 60 s from the last restart. */
    prov_timer_restart();
    run_ms(30000);
    prov_timer_restart();
    run_ms(59999);
    EXPECT_EQ(host_mesh::handled_count(MESH_PROVISIONING_TIMEOUT), 0u);
    run_ms(2);
    EXPECT_EQ(host_mesh::handled_count(MESH_PROVISIONING_TIMEOUT), 1u);

    const size_t timers = host_rtos::timer_count();
    prov_ctx.fsm = PROV_START;
    prov_free();
    EXPECT_EQ(prov_ctx.pctx_tmp, nullptr);
    EXPECT_EQ(prov_ctx.timer, nullptr);
    EXPECT_EQ(prov_ctx.fsm, 0);
    EXPECT_EQ(prov_blocks(), 0u);
    EXPECT_EQ(host_rtos::timer_count(), timers - 1);
}

TEST_F(ProvProcedure, AllocationFailureIsReportedWithoutKeyGeneration)
{
    prov_free();
    const uint64_t ecc = host_crypto::counters().ecc;
    host_rtos::heap_fail_nth(1);
    EXPECT_FALSE(prov_allocate());
    EXPECT_EQ(logged("prov_allocate: failed to allocate memory!"), 1u);
    EXPECT_EQ(host_crypto::counters().ecc, ecc);
    EXPECT_NE(prov_ctx.timer, nullptr);
    EXPECT_EQ(prov_ctx.pctx_tmp, nullptr);
    EXPECT_FALSE(prov_ecc_key_gen());
    /* The next call completes what is missing. */
    EXPECT_TRUE(prov_allocate());
    EXPECT_EQ(host_crypto::counters().ecc, ecc + 1);
}

void no_op(void *) {}

TEST_F(ProvProcedure, TimerShortageIsReported)
{
    prov_free();
    /* Every timer the RTOS has left is taken. */
    std::vector<void *> taken;
    for (;;) {
        void *h = nullptr;
        if (!os_timer_create(&h, "fill", 99, 1000, false, no_op) || h == nullptr)
            break;
        taken.push_back(h);
    }
    ASSERT_FALSE(taken.empty());
    EXPECT_FALSE(prov_allocate());
    EXPECT_EQ(logged("prov_allocate: fail to create timer"), 1u);
    EXPECT_NE(prov_ctx.pctx_tmp, nullptr) << "the scratch and its key pair are in place";
    EXPECT_EQ(prov_ctx.timer, nullptr);
    prov_timer_restart();
    prov_timer_stop();

    Bytes uuid = s.device_uuid;
    EXPECT_FALSE(pb_adv_link_open(0, uuid.data()));
    EXPECT_EQ(logged("pb_adv_link_open: fail, timer is not created"), 1u);
    deliver(s.transactions[0].packets[0]);
    EXPECT_EQ(logged("pb_adv_receive: fail, timer is not created"), 1u);
    EXPECT_FALSE(pb_adv_link_check());
    run_ms(100);
    EXPECT_TRUE(take_sent().empty());

    for (void *h : taken)
        os_timer_delete(&h);
    EXPECT_TRUE(prov_allocate());
    deliver(s.transactions[0].packets[0]);
    EXPECT_TRUE(pb_adv_link_check());
}

struct TimeoutCase {
    const char *what;
    uint8_t fsm;
    mesh_node_state_t node_state;
    bool fails;
    bool new_key;
};

TEST_F(ProvProcedure, ProcedureTimeoutEndsTheProcedureAndTheBearer)
{
    const TimeoutCase cases[] = {
        {"unprovisioned device in a procedure", PROV_PUBLIC_KEY, UNPROV_DEVICE, true, true},
        {"provisioned node in a procedure", PROV_RANDOM, PROV_NODE, true, false},
        {"no procedure", 0, UNPROV_DEVICE, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        device_role::callbacks.clear();
        device_role::disconnects.clear();
        mesh_node.node_state = c.node_state;
        prov_ctx.fsm = c.fsm;
        const Bytes before = public_key();
        prov_timer_restart();
        run_ms(60001);
        EXPECT_EQ(prov_ctx.fsm, 0);
        const auto f = failures();
        if (c.fails) {
            ASSERT_EQ(f.size(), 1u);
            EXPECT_EQ(f[0].fail_type, PROV_CB_FAIL_TYPE_PROCEDURE_TIMEOUT);
        } else {
            EXPECT_TRUE(f.empty());
        }
        EXPECT_EQ(public_key() != before, c.new_key);
        EXPECT_EQ(device_role::disconnects, std::vector<uint8_t>{PB_ADV_LINK_CLOSE_PROVISIONING_FAIL});
    }
}

TEST_F(ProvProcedure, TimeoutOfATimerStartedAgainIsIgnored)
{
    prov_ctx.fsm = PROV_CONFIRMATION;
    prov_timer_restart();
    prov_handle_timeout();
    EXPECT_EQ(logged("prov_handle_timeout: timer restarted, timeout ignored"), 1u);
    EXPECT_EQ(prov_ctx.fsm, PROV_CONFIRMATION);
    EXPECT_TRUE(failures().empty());
    EXPECT_TRUE(device_role::disconnects.empty());
}

TEST_F(ProvProcedure, TimeoutMessageRefusedByTheQueueIsLogged)
{
    host_mesh::task_stop();
    prov_timeout_cb(prov_ctx.timer);
    EXPECT_EQ(logged("prov_timeout_cb: send message failed!"), 1u);
    pb_adv_timeout_cb(nullptr);
    EXPECT_EQ(logged("pb_adv_timeout_cb: send message failed!"), 1u);
}

TEST_F(ProvProcedure, PbGattLinkLossEndsTheProcedureUnlessPbAdvCarriesIt)
{
    /* A PB-ADV link is open: the loss of a GATT link does not concern the procedure. */
    deliver(s.transactions[0].packets[0]);
    ASSERT_TRUE(pb_adv_link_check());
    prov_ctx.fsm = PROV_CONFIRMATION;
    prov_timer_restart();
    prov_handle_disconnect();
    EXPECT_EQ(prov_ctx.fsm, PROV_CONFIRMATION);
    EXPECT_TRUE(plt_timer_is_active(prov_ctx.timer));
    EXPECT_TRUE(failures().empty());
    pb_adv_link_close(0, PB_ADV_LINK_CLOSE_SUCCESS);

    const Bytes before = public_key();
    prov_handle_disconnect();
    EXPECT_EQ(prov_ctx.fsm, 0);
    EXPECT_FALSE(plt_timer_is_active(prov_ctx.timer));
    const auto f = failures();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].fail_type, PROV_CB_FAIL_TYPE_BEARER_LOSS);
    EXPECT_EQ(f[0].bearer_type, 2);
    EXPECT_NE(public_key(), before);
    EXPECT_TRUE(device_role::disconnects.empty());

    /* Without a procedure only the timer stops. */
    prov_handle_disconnect();
    EXPECT_EQ(failures().size(), 1u);
}

}  // namespace
}  // namespace prov_test
