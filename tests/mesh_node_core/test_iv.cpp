/*
 * The IV Update procedure on the virtual clock: the ten-minute timer posts to the mesh
 * task, whose handler counts ticks; received IV states are adopted or refused by the
 * duration, distance, recovery and pending rules.
 */
#include <gtest/gtest.h>

#include "mesh_rpl.h"
#include "node_fixture.h"

namespace {

using host_rtos::hours;
using host_rtos::sec;

constexpr uint32_t kN = 0x1000;

class IvTest : public NodeCoreTest {
protected:
    void expect_state(uint32_t iv_index, bool flag)
    {
        EXPECT_EQ(mesh_node.iv_index, iv_index);
        EXPECT_EQ(mesh_node.iv_update_flag, flag ? 1 : 0);
    }

    /* Enters the in-progress state at kN + 1 through a received beacon, 96 hours
     * after provisioning; the tick count starts again at 0. */
    void enter_update()
    {
        provision(kN);
        run_for(hours(96));
        ASSERT_EQ(iv_index_update_try(kN + 1, true), 0u);
        expect_state(kN + 1, true);
        doubles::journal.clear();
    }
};

TEST_F(IvTest, TimerTicksEveryTenMinutesThroughTheMeshTask)
{
    provision(kN);
    EXPECT_EQ(host_rtos::timer_name(mesh_node.iv_timer), "iv");
    uint32_t id = 0xFF;
    EXPECT_TRUE(os_timer_id_get(&mesh_node.iv_timer, &id));
    EXPECT_EQ(id, uint32_t(MESH_IV_INDEX_TIMER_ID));

    run_for(sec(599));
    EXPECT_EQ(mesh_node.iv_timer_count, 0u);
    run_for(sec(1));
    EXPECT_EQ(mesh_node.iv_timer_count, 1u);
    run_for(hours(10));
    EXPECT_EQ(mesh_node.iv_timer_count, 61u);
    EXPECT_EQ(host_mesh::handled_count(MESH_IV_TIMEOUT), 61u);
    EXPECT_EQ(host_mesh::refused_count(), 0u);

    /* Starting again keeps the one timer and restarts the count. */
    iv_index_timer_start();
    EXPECT_EQ(mesh_node.iv_timer_count, MESH_IV_INDEX_48W);
    EXPECT_EQ(host_rtos::timer_count(), 1u);

    iv_index_timer_stop();
    EXPECT_EQ(mesh_node.iv_timer, nullptr);
    EXPECT_EQ(host_rtos::timer_count(), 0u);
    run_for(hours(1));
    EXPECT_EQ(host_mesh::handled_count(MESH_IV_TIMEOUT), 61u);
    iv_index_timer_stop(); /* twice is harmless */
}

TEST_F(IvTest, TimerThatCannotBeCreatedIsReported)
{
    /* Take every timer of the RTOS's pool. */
    std::vector<void *> taken;
    for (;;) {
        void *t = nullptr;
        if (!os_timer_create(&t, "filler", 99, 1000, false, [](void *) {}))
            break;
        taken.push_back(t);
    }
    ASSERT_EQ(taken.size(), host_rtos::config().max_timers);
    iv_index_timer_start();
    EXPECT_EQ(mesh_node.iv_timer, nullptr);
    EXPECT_EQ(log_count("iv_index_timer_start: fail to create timer!"), 1u);
    for (void *&t : taken)
        os_timer_delete(&t);

    /* With a timer free again it works. */
    iv_index_timer_start();
    EXPECT_NE(mesh_node.iv_timer, nullptr);
}

TEST_F(IvTest, BeaconRefusedAt95HoursAndAdoptedAt96)
{
    provision(kN);
    run_for(hours(95));
    EXPECT_EQ(mesh_node.iv_timer_count, 570u);
    EXPECT_EQ(iv_index_update_try(kN + 1, true), MESH_IV_UPDATE_TRY_TOO_EARLY);
    EXPECT_EQ(iv_index_update_try(kN + 1, true), 1888u);
    expect_state(kN, false);
    EXPECT_EQ(log_count("iv_index_update_try: Change iv index 4096->4097, flag 0->1, pend 0, test 0, "
                        "timer count 95Hours, ret = 1888!"),
              2u);
    EXPECT_TRUE(doubles::journal.empty());

    run_for(hours(1));
    EXPECT_EQ(mesh_node.iv_timer_count, 576u);
    mesh_seq_use();
    uint32_t seq_before = mesh_node.seq;
    EXPECT_EQ(iv_index_update_try(kN + 1, true), 0u);
    expect_state(kN + 1, true);
    EXPECT_EQ(iv_index_get_tx_value(), kN);
    EXPECT_EQ(mesh_node.iv_timer_count, 0u);
    EXPECT_EQ(mesh_node.seq, seq_before); /* the sequence continues */
    EXPECT_EQ(host_mesh::flash_iv_index(), kN + 1);
    EXPECT_EQ(host_mesh::flash_iv_update_flag(), true);
    EXPECT_EQ(host_mesh::rpl_clear_count(), 1u);
    EXPECT_EQ(host_mesh::nmc_clear_count(), 1u);
    EXPECT_EQ(doubles::journal, (std::vector<std::string>{"fn_iv", "snb_proxy"}));
    EXPECT_EQ(log_count("iv_index_update: Change iv index 4096->4097, flag 0->1, pend 0, distance 1, "
                        "timer count 96Hours!"),
              1u);
}

TEST_F(IvTest, InProgressReturnsToNormalAfter96HoursOnTheTimer)
{
    enter_update();
    mesh_seq_use();
    run_for(hours(96) - sec(600));
    expect_state(kN + 1, true);
    run_for(sec(600));
    expect_state(kN + 1, false);
    EXPECT_EQ(mesh_node.seq, 0u);
    EXPECT_EQ(iv_index_get_tx_value(), kN + 1);
    EXPECT_EQ(log_count("iv_index_handle_timeout: iv index 0x00001001, back to normal state"), 1u);
    EXPECT_EQ(doubles::journal,
              (std::vector<std::string>{"trans_send_check", "fn_iv", "snb_proxy"}));
    /* Returning to normal does not advance the IV index: nothing is cleared. */
    EXPECT_EQ(host_mesh::rpl_clear_count(), 1u);
}

TEST_F(IvTest, NinetySixHoursCountFromTheChangeNotFromTheTimersTick)
{
    /* Entered seven minutes after a tick of the timer, through a beacon and through the
     * node's own start: the return to normal, on the timer or by a beacon, comes 96
     * whole hours later, not at the 576th tick of the timer's old rhythm. */
    for (bool own : {false, true}) {
        SCOPED_TRACE(own ? "own start" : "received");
        provision(kN);
        run_for(hours(96) + sec(420));
        if (own)
            iv_index_transit_to_iv_update();
        else
            ASSERT_EQ(iv_index_update_try(kN + 1, true), 0u);
        expect_state(kN + 1, true);
        run_for(hours(96) - sec(1));
        expect_state(kN + 1, true);
        EXPECT_EQ(mesh_node.iv_timer_count, 575u);
        EXPECT_EQ(iv_index_update_try(kN + 1, false), MESH_IV_UPDATE_TRY_TOO_EARLY);
        run_for(sec(1));
        expect_state(kN + 1, false);
        iv_index_timer_stop();
    }
}

TEST_F(IvTest, SegmentedSendsDeferTheReturnUntil144Hours)
{
    enter_update();
    doubles::trans_busy = true;
    run_for(hours(96));
    expect_state(kN + 1, true);
    EXPECT_EQ(mesh_node.iv_pend_flag, 1);
    EXPECT_EQ(log_count("iv_index_handle_timeout: iv index 0x00001001, back to normal state pend"), 1u);

    /* While pending, a received return to normal is refused without asking again. */
    size_t checks = doubles::count("trans_send_check");
    EXPECT_EQ(iv_index_update_try(kN + 1, false), MESH_IV_UPDATE_TRY_PENDING);
    EXPECT_EQ(iv_index_update_try(kN + 1, false), 1906u);
    EXPECT_EQ(doubles::count("trans_send_check"), checks);

    run_for(hours(48) - sec(600));
    expect_state(kN + 1, true);
    EXPECT_EQ(mesh_node.iv_timer_count, 863u);
    run_for(sec(600));
    /* The 144-hour tick returns to normal although segments are still under way. */
    expect_state(kN + 1, false);
    EXPECT_EQ(mesh_node.iv_pend_flag, 0);
    EXPECT_EQ(mesh_node.seq, 0u);
    EXPECT_EQ(doubles::count("fn_iv"), 1u);
    /* Ticks 576 to 863 each found segments under way. */
    EXPECT_EQ(log_count("back to normal state pend"), 288u);
}

TEST_F(IvTest, PendingReturnDoesNotBlockAJumpFurtherAhead)
{
    enter_update();
    doubles::trans_busy = true;
    run_for(hours(96));
    ASSERT_EQ(mesh_node.iv_pend_flag, 1);
    iv_index_test_mode_set(true);
    /* Two steps ahead is not the return to normal: the pending rule does not apply. */
    EXPECT_EQ(iv_index_update_try(kN + 2, true), 0u);
    expect_state(kN + 2, true);
    EXPECT_EQ(mesh_node.iv_pend_flag, 0);
}

TEST_F(IvTest, TransportEndingItsSegmentsCompletesAPendingReturn)
{
    enter_update();
    doubles::trans_busy = true;
    run_for(hours(96));
    ASSERT_EQ(mesh_node.iv_pend_flag, 1);
    /* What the transport does when its last segmented transmission ends. */
    doubles::trans_busy = false;
    iv_index_update(mesh_node.iv_index, false);
    expect_state(kN + 1, false);
    EXPECT_EQ(mesh_node.iv_pend_flag, 0);
}

TEST_F(IvTest, ReceivedReturnToNormalWhileSegmentsAreUnderWaySetsPending)
{
    enter_update();
    run_for(hours(96) - sec(600));
    doubles::trans_busy = true;
    /* 95 hours 50 minutes: too early in any case. */
    EXPECT_EQ(iv_index_update_try(kN + 1, false), 1888u);
    EXPECT_EQ(mesh_node.iv_pend_flag, 0);
    run_for(sec(600)); /* the tick itself defers */
    ASSERT_EQ(mesh_node.iv_pend_flag, 1);

    mesh_node.iv_pend_flag = 0;
    EXPECT_EQ(iv_index_update_try(kN + 1, false), MESH_IV_UPDATE_TRY_SEG_BUSY);
    EXPECT_EQ(mesh_node.iv_pend_flag, 1);
    expect_state(kN + 1, true);
    EXPECT_EQ(log_count("pend 1, test 0, timer count 96Hours, ret = 1900!"), 1u);

    doubles::trans_busy = false;
    mesh_node.iv_pend_flag = 0;
    EXPECT_EQ(iv_index_update_try(kN + 1, false), 0u);
    expect_state(kN + 1, false);
}

TEST_F(IvTest, RecoveryBy42StepsRightAfterStartUpAndRefusalOf43)
{
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag);
        host_mesh::rpl_free();
        rpl_init(4);
        iv_index_set(kN);
        mesh_node.iv_update_flag = 0;
        iv_index_timer_start(); /* as after a restore: tick count 48384 */
        ASSERT_EQ(mesh_node.iv_timer_count, 48384u);
        mesh_seq_set(777);

        /* Fill both generations of the replay list. */
        ASSERT_EQ(rpl_check(kN, 0x0005, 10, true), 0);
        rpl_clear();
        ASSERT_EQ(rpl_check(kN, 0x0006, 10, true), 0);
        ASSERT_EQ(host_mesh::rpl_used(0) + host_mesh::rpl_used(1), 2u);
        uint64_t rpl_clears = host_mesh::rpl_clear_count();
        uint64_t nmc_clears = host_mesh::nmc_clear_count();

        EXPECT_EQ(iv_index_update_try(kN + 43, flag), MESH_IV_UPDATE_TRY_TOO_FAR);
        EXPECT_EQ(iv_index_update_try(kN + 43, flag), 1876u);
        expect_state(kN, false);

        EXPECT_EQ(iv_index_update_try(kN + 42, flag), 0u);
        expect_state(kN + 42, flag);
        EXPECT_EQ(mesh_node.seq, 0u);
        EXPECT_EQ(host_mesh::rpl_clear_count() - rpl_clears, 2u);
        EXPECT_EQ(host_mesh::nmc_clear_count() - nmc_clears, 2u);
        EXPECT_EQ(host_mesh::rpl_used(0) + host_mesh::rpl_used(1), 0u);
        EXPECT_EQ(host_mesh::flash_iv_index(), kN + 42);
        EXPECT_EQ(host_mesh::flash_seq(), 0u);
        iv_index_timer_stop();
    }
}

TEST_F(IvTest, RecoveryOf85StepsFromTheInProgressStateIsTooFarForTheStartCount)
{
    iv_index_set(kN);
    mesh_node.iv_update_flag = 1;
    iv_index_timer_start();
    /* (kN, in progress) -> (kN + 42, normal) is 85 steps; 48384 ticks cover 84. */
    EXPECT_EQ(iv_index_update_try(kN + 42, false), 1888u);
    EXPECT_EQ(iv_index_update_try(kN + 42, true), 0u);
    expect_state(kN + 42, true);
}

TEST_F(IvTest, RefusalRulesInOrder)
{
    provision(kN);
    mesh_node.iv_timer_count = 100000;
    struct Row {
        uint32_t iv;
        bool flag;
        uint32_t code;
        bool logged;
    };
    const Row rows[] = {
        {kN - 1, false, 1865, true}, /* lower index */
        {kN - 1, true, 1865, true},
        {kN, true, 1870, false},     /* same index, flag set */
        {kN + 43, false, 1876, true},
        {kN + 0x80000000u, true, 1876, true},
        {kN, false, 1883, false},    /* no change */
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.iv << " " << r.flag);
        host_log::clear();
        EXPECT_EQ(iv_index_update_try(r.iv, r.flag), r.code);
        EXPECT_EQ(log_count("iv_index_update_try: "), r.logged ? 1u : 0u);
        expect_state(kN, false);
        EXPECT_EQ(mesh_node.iv_timer_count, 100000u);
    }
    EXPECT_TRUE(doubles::journal.empty());
}

TEST_F(IvTest, TestModeIgnoresDurations)
{
    enter_update();
    iv_index_test_mode_set(true);
    run_for(sec(60));
    EXPECT_EQ(mesh_node.iv_timer_count, 0u);
    EXPECT_EQ(iv_index_update_try(kN + 1, false), 0u);
    expect_state(kN + 1, false);
    /* And straight on to the next update and a two-step jump. */
    EXPECT_EQ(iv_index_update_try(kN + 2, true), 0u);
    EXPECT_EQ(iv_index_update_try(kN + 3, false), 0u);
    expect_state(kN + 3, false);

    iv_index_test_mode_set(false);
    EXPECT_EQ(iv_index_update_try(kN + 4, true), 1888u);
}

TEST_F(IvTest, TransitionsOnRequest)
{
    provision(kN);
    iv_index_transit_to_iv_update(); /* no 96-hour check */
    expect_state(kN + 1, true);
    iv_index_transit_to_iv_update(); /* already in progress */
    expect_state(kN + 1, true);

    doubles::trans_busy = true;
    iv_index_transit_to_normal();
    expect_state(kN + 1, true);
    EXPECT_EQ(mesh_node.iv_pend_flag, 1);

    doubles::trans_busy = false;
    iv_index_transit_to_normal();
    expect_state(kN + 1, false);
}

TEST_F(IvTest, UpdateAppliesChangesUnconditionally)
{
    provision(kN);
    mesh_seq_set(500);
    /* Two steps forward (kN + 1, normal): sequence cleared. */
    iv_index_update(kN + 1, false);
    expect_state(kN + 1, false);
    EXPECT_EQ(mesh_node.seq, 0u);
    EXPECT_EQ(host_mesh::rpl_clear_count(), 1u);
    /* Distance 0: only the tick count and pending flag are reset. */
    mesh_node.iv_timer_count = 33;
    mesh_node.iv_pend_flag = 1;
    doubles::journal.clear();
    iv_index_update(kN + 1, false);
    EXPECT_EQ(mesh_node.iv_timer_count, 0u);
    EXPECT_EQ(mesh_node.iv_pend_flag, 0);
    EXPECT_TRUE(doubles::journal.empty());
}

TEST_F(IvTest, GetSetAndTransmitValue)
{
    iv_index_set(42);
    host_mesh::flash_events_clear();
    EXPECT_EQ(iv_index_get(), 42u);
    EXPECT_EQ(iv_index_get_tx_value(), 42u);
    mesh_node.iv_update_flag = 1;
    EXPECT_EQ(iv_index_get_tx_value(), 41u);
    EXPECT_TRUE(host_mesh::flash_events().empty());
}

TEST_F(IvTest, TimerMessageThatCannotBePostedIsLoggedAndLost)
{
    provision(kN);
    mesh_inner_msg_t filler{};
    filler.type = MESH_APP_MSG;
    for (int i = 0; i < MESH_INNER_MSG_NUM; ++i)
        ASSERT_TRUE(mesh_inner_msg_send(&filler));
    iv_index_timeout_cb(mesh_node.iv_timer);
    EXPECT_EQ(log_count("iv_index_timeout_cb: fail, send message failed!"), 1u);
    EXPECT_EQ(host_mesh::refused_count(), 1u);
    /* The queue drains; later ticks count again. */
    run_for(sec(600));
    EXPECT_EQ(mesh_node.iv_timer_count, 1u);
}

}  // namespace
