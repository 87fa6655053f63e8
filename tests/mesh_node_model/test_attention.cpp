/*
 * The attention timer on the virtual clock.
 */
#include <gtest/gtest.h>

#include "node_env.h"

namespace {

using host_rtos::ms;

struct AttnEvent {
    uint64_t at_ms;
    uint8_t element;
    uint32_t left_ms;
    bool operator==(const AttnEvent &o) const
    {
        return at_ms == o.at_ms && element == o.element && left_ms == o.left_ms;
    }
};

std::ostream &operator<<(std::ostream &os, const AttnEvent &e)
{
    return os << "{" << e.at_ms << " e" << int(e.element) << " " << e.left_ms << "}";
}

std::vector<AttnEvent> g_attn;

void record_attn(uint8_t element_index, uint32_t left_ms)
{
    g_attn.push_back({host_rtos::now() / ms(1), element_index, left_ms});
}

class AttentionTest : public NodeEnvTest {
protected:
    void SetUp() override
    {
        NodeEnvTest::SetUp();
        g_attn.clear();
        configure_with_elements({0, 0});
    }
};

TEST_F(AttentionTest, TickIsKeptWithinItsLimits)
{
    struct Case {
        uint32_t asked, kept;
    } cases[] = {{0, 1000}, {5, 1000}, {9, 1000}, {10, 10}, {250, 250}, {1000, 1000}, {1001, 1000}};
    for (const Case &c : cases) {
        attn_timer_set(c.asked, record_attn);
        EXPECT_EQ(mesh_node.attn_interval, c.kept) << c.asked;
        EXPECT_EQ(mesh_node.attn_cb, record_attn);
    }
}

TEST_F(AttentionTest, RemainingSecondsRoundUp)
{
    struct Case {
        uint32_t left_ms;
        uint8_t seconds;
    } cases[] = {{0, 0}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {1500, 2}, {255000, 255}};
    for (const Case &c : cases) {
        mesh_element_get(1)->attn_timer = c.left_ms;
        EXPECT_EQ(attn_timer_get(1), c.seconds) << c.left_ms;
    }
    EXPECT_EQ(attn_timer_get(2), 0);
}

TEST_F(AttentionTest, TwoElementsCountDownOnOneTimer)
{
    attn_timer_set(400, record_attn);
    attn_timer_start(0, 1);
    EXPECT_EQ(host_rtos::timer_name(mesh_node.attn_timer), "attn");
    EXPECT_EQ(plt_timer_get_id(mesh_node.attn_timer), uint32_t(MESH_ATTN_TIMER_ID));
    run_for(ms(400));
    attn_timer_start(1, 2);
    EXPECT_EQ(host_rtos::timer_count(), 1u);
    EXPECT_EQ(attn_timer_get(0), 1);
    EXPECT_EQ(attn_timer_get(1), 2);
    run_for(ms(5000));
    std::vector<AttnEvent> expected = {
        {0, 0, 1000},    /* start of element 0 */
        {400, 0, 600},   /* tick */
        {400, 1, 2000},  /* start of element 1 */
        {800, 0, 200},
        {800, 1, 1600},
        {1200, 0, 0},    /* 200 left is not more than a tick: attention over */
        {1200, 1, 1200},
        {1600, 1, 800},
        {2000, 1, 400},
        {2400, 1, 0},
    };
    EXPECT_EQ(g_attn, expected);
    /* Nobody is left in attention: the timer is gone. */
    EXPECT_EQ(mesh_node.attn_timer, nullptr);
    EXPECT_EQ(host_rtos::timer_count(), 0u);
    EXPECT_EQ(host_mesh::handled_count(MESH_ATTN_TIMEOUT), 6u);
}

TEST_F(AttentionTest, RestartingAnElementDuringItsAttention)
{
    attn_timer_set(1000, nullptr);
    attn_timer_start(0, 3);
    run_for(ms(2000));
    EXPECT_EQ(attn_timer_get(0), 1);
    attn_timer_start(0, 5);
    EXPECT_EQ(attn_timer_get(0), 5);
    run_for(ms(4000));
    EXPECT_EQ(attn_timer_get(0), 1);
    EXPECT_NE(mesh_node.attn_timer, nullptr);
    run_for(ms(1000));
    EXPECT_EQ(attn_timer_get(0), 0);
    EXPECT_EQ(mesh_node.attn_timer, nullptr);
}

TEST_F(AttentionTest, UnknownElementOrZeroSecondsDoNothing)
{
    attn_timer_set(100, record_attn);
    attn_timer_start(2, 5);
    attn_timer_start(0, 0);
    EXPECT_TRUE(g_attn.empty());
    EXPECT_EQ(mesh_node.attn_timer, nullptr);
}

TEST_F(AttentionTest, TickNeverSetRunsAtTheMaximum)
{
    attn_timer_start(0, 2);
    EXPECT_EQ(mesh_node.attn_interval, 1000u);
    run_for(ms(1999));
    EXPECT_EQ(attn_timer_get(0), 1);
    run_for(ms(1));
    EXPECT_EQ(attn_timer_get(0), 0);
    EXPECT_EQ(mesh_node.attn_timer, nullptr);
}

TEST_F(AttentionTest, StopDeletesTheTimer)
{
    attn_timer_start(0, 10);
    attn_timer_stop();
    EXPECT_EQ(mesh_node.attn_timer, nullptr);
    attn_timer_stop();
    EXPECT_EQ(host_rtos::timer_count(), 0u);
}

}  // namespace
