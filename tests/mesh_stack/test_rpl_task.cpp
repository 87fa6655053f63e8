/*
 * Replay protection list across IV index generations, and the mesh task's queue and
 * handler table.
 */
#include "mesh_node.h"
#include "stack_fixture.h"

namespace stack_test {
namespace {

using RplTest = StackTest;

TEST_F(RplTest, SequenceNumbersOnlyGoForward)
{
    provision(0x0100, 100);
    ASSERT_TRUE(rpl_init(4));
    EXPECT_EQ(rpl_check(100, 0x0200, 10, true), 0);
    EXPECT_LT(rpl_check(100, 0x0200, 10, true), 0); /* replay */
    EXPECT_LT(rpl_check(100, 0x0200, 9, true), 0);  /* older */
    EXPECT_EQ(rpl_check(100, 0x0200, 11, false), 0);
    EXPECT_EQ(rpl_check(100, 0x0200, 11, false), 0); /* only read: not recorded */
    EXPECT_EQ(rpl_check(100, 0x0200, 11, true), 0);
    EXPECT_EQ(rpl_used(0), 1u);
}

TEST_F(RplTest, TwoIvGenerations)
{
    provision(0x0100, 100);
    ASSERT_TRUE(rpl_init(4));
    /* The previous IV index has its own list. */
    EXPECT_EQ(rpl_check(99, 0x0200, 50, true), 0);
    EXPECT_EQ(rpl_check(100, 0x0200, 1, true), 0);
    /* Once heard with the newer IV index, a source cannot go back to the older one. */
    EXPECT_LT(rpl_check(99, 0x0200, 51, true), 0);
    /* Other IV indexes are refused. */
    EXPECT_LT(rpl_check(98, 0x0300, 1, true), 0);
    EXPECT_LT(rpl_check(101, 0x0300, 1, true), 0);

    /* The IV index advances: the current list becomes the previous one. */
    mesh_node.iv_index = 101;
    rpl_clear();
    EXPECT_EQ(rpl_clear_count(), 1u);
    EXPECT_LT(rpl_check(100, 0x0200, 1, true), 0); /* kept from before */
    EXPECT_EQ(rpl_check(100, 0x0200, 2, true), 0);
    EXPECT_EQ(rpl_check(101, 0x0200, 1, true), 0); /* new IV index: numbers start over */
    EXPECT_LT(rpl_check(100, 0x0200, 3, true), 0);
    /* Two steps forget the oldest generation. */
    mesh_node.iv_index = 102;
    rpl_clear();
    EXPECT_EQ(rpl_used(0), 0u);
    EXPECT_EQ(rpl_used(1), 1u);
    EXPECT_LT(rpl_check(100, 0x0200, 9, true), 0);
}

TEST_F(RplTest, AFullListRefusesNewSources)
{
    provision(0x0100, 100);
    ASSERT_TRUE(rpl_init(2));
    EXPECT_EQ(rpl_check(100, 0x0201, 1, true), 0);
    EXPECT_EQ(rpl_check(100, 0x0202, 1, true), 0);
    EXPECT_EQ(rpl_check(100, 0x0203, 1, true), -2);
    EXPECT_EQ(rpl_check(100, 0x0202, 2, true), 0); /* known sources go on */
    rpl_reset();
    EXPECT_EQ(rpl_used(0), 0u);
    EXPECT_EQ(rpl_check(100, 0x0203, 1, true), 0);
}

using TaskTest = StackTest;

uint32_t seen_parm;

void app_handler(mesh_inner_msg_t *pmsg)
{
    seen_parm = pmsg->parm;
}

TEST_F(TaskTest, HandlersAndQueue)
{
    mesh_task_stats_t before;
    mesh_task_stats_get(&before);
    EXPECT_EQ(before.run, 1u); /* started by the scheduler's first device-state report */
    EXPECT_TRUE(mesh_is_running());

    /* The application message has no handler of the stack's own. */
    mesh_inner_msg_t msg{};
    msg.type = MESH_APP_MSG;
    msg.parm = 0x1234;
    seen_parm = 0;
    mesh_inner_msg_handler_pf previous = mesh_inner_msg_handler_set(MESH_APP_MSG, app_handler);
    ASSERT_TRUE(mesh_inner_msg_send(&msg));
    run_ms(1);
    EXPECT_EQ(seen_parm, 0x1234u);
    mesh_inner_msg_handler_set(MESH_APP_MSG, previous);

    /* A type out of range, and one without a handler, are counted. */
    msg.type = MESH_INNER_MSG_TYPE_NUM;
    mesh_inner_msg_dispatch(&msg);
    msg.type = MESH_RELAY_TIMEOUT;
    mesh_inner_msg_dispatch(&msg);
    mesh_task_stats_t after;
    mesh_task_stats_get(&after);
    EXPECT_EQ(after.unhandled - before.unhandled, 2u);

    /* Heartbeat timers go through the queue to the stack's handlers. */
    provision(0x0100);
    hb_pub_t pub{};
    pub.dst = 0xC100;
    pub.count_log = 1;
    pub.period_log = 1;
    ASSERT_TRUE(hb_pub_set(&pub));
    run_ms(1100);
    mesh_task_stats_get(&after);
    EXPECT_EQ(after.handled[MESH_HB_PUB_TIMEOUT] - before.handled[MESH_HB_PUB_TIMEOUT], 1u);

    /* A full queue refuses. */
    msg.type = MESH_APP_MSG;
    size_t accepted = 0;
    for (int i = 0; i < MESH_INNER_MSG_NUM + 4; ++i)
        accepted += mesh_inner_msg_send(&msg) ? 1 : 0;
    EXPECT_LE(accepted, size_t(MESH_INNER_MSG_NUM));
    mesh_task_stats_get(&after);
    EXPECT_GE(after.refused - before.refused, 4u);
    run_ms(10);
}

}  // namespace
}  // namespace stack_test
