/*
 * Checks the platform OS wrappers (timers, queues, heap, critical sections, mutexes and reset)
 * against the host RTOS and its virtual clock. Timer callbacks append to the shared fired list,
 * which the fixture empties before each test. Timing results are read from the virtual clock in
 * whole milliseconds.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform_fixture.h"
#include "platform_misc.h"
#include "platform_os.h"

namespace {

// Shared by every test; each timer expiry appends its identifier and the virtual time when it
// fired.
std::vector<std::pair<uint32_t, uint64_t>> fired; /* (timer id, time in ms) */

void on_timer(plt_timer_t t)
{
    // Dividing by ms(1) truncates the virtual time to whole milliseconds, so expiries compare
    // against exact integers.
    fired.emplace_back(plt_timer_get_id(t), host_rtos::now() / host_rtos::ms(1));
}

class PlatformOs : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        // Without this, expiries recorded by an earlier test would be counted by the next one.
        fired.clear();
    }
};

TEST_F(PlatformOs, TimerCreateKeepsPeriodAndIdentifierApart)
{
    // The period (250) and the identifier (7) differ, so swapping them would show. The timer is
    // one-shot: it fires once at 250 ms during the 1000 ms run and is then inactive.
    plt_timer_t t = plt_timer_create("t", 250, false, 7, on_timer);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(plt_timer_get_id(t), 7u);
    EXPECT_FALSE(plt_timer_is_active(t));
    plt_timer_start(t, 0);
    EXPECT_TRUE(plt_timer_is_active(t));
    host_rtos::run_for(host_rtos::ms(1000));
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0], std::make_pair(7u, uint64_t{250}));
    EXPECT_FALSE(plt_timer_is_active(t));
    plt_timer_delete(t, 0);
}

TEST_F(PlatformOs, ChangePeriodRestartsWithTheNewPeriod)
{
    plt_timer_t t = plt_timer_create("t", 1000, true, 3, on_timer);
    plt_timer_start(t, 0);
    // At 400 ms the period changes to 100 and counting restarts there. Expiries follow at 500 and
    // 600 ms; the next one would fall at 700, after the run ends at 650.
    host_rtos::run_for(host_rtos::ms(400));
    plt_timer_change_period(t, 100, 0);
    EXPECT_TRUE(plt_timer_is_active(t));
    host_rtos::run_for(host_rtos::ms(250));
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].second, 500u);
    EXPECT_EQ(fired[1].second, 600u);
    plt_timer_stop(t, 0);
    EXPECT_FALSE(plt_timer_is_active(t));
    // After the stop, a further second of virtual time must add no expiry.
    host_rtos::run_for(host_rtos::ms(1000));
    EXPECT_EQ(fired.size(), 2u);
    plt_timer_delete(t, 0);
}

TEST_F(PlatformOs, RefusedCreationsGiveNullHandles)
{
    // A zero period is refused before any allocation. Each heap_fail_nth(1) makes the next
    // allocation fail, and a count of 2 shows that both creations reached the heap.
    EXPECT_EQ(plt_timer_create("zero", 0, false, 1, on_timer), nullptr);
    host_rtos::heap_fail_nth(1);
    EXPECT_EQ(plt_os_queue_create(4, 8), nullptr);
    host_rtos::heap_fail_nth(1);
    EXPECT_EQ(plt_mutex_create(), nullptr);
    EXPECT_EQ(host_rtos::heap_injected_failures(), 2u);
    /* Queries on a null handle answer "not running", identifier 0. */
    plt_timer_t none = nullptr;
    EXPECT_FALSE(plt_timer_is_active(none));
    EXPECT_EQ(plt_timer_get_id(none), 0u);
}

TEST_F(PlatformOs, QueueOfFixedSizeItems)
{
    plt_os_queue_handle_t q = plt_os_queue_create(2, sizeof(uint32_t));
    ASSERT_NE(q, nullptr);
    uint32_t a = 11, b = 22, c = 33, out = 0;
    EXPECT_TRUE(plt_os_queue_send(q, &a, 0));
    EXPECT_TRUE(plt_os_queue_send(q, &b, 0));
    // The capacity is two items, so a third send with no wait fails. Receives return items in send
    // order, and a receive from the empty queue fails.
    EXPECT_FALSE(plt_os_queue_send(q, &c, 0));
    EXPECT_TRUE(plt_os_queue_receive(q, &out, 0));
    EXPECT_EQ(out, 11u);
    EXPECT_TRUE(plt_os_queue_receive(q, &out, 0));
    EXPECT_EQ(out, 22u);
    EXPECT_FALSE(plt_os_queue_receive(q, &out, 0));
    os_msg_queue_delete(q);
}

TEST_F(PlatformOs, MallocNamesItsCallerAndFreeIgnoresTheHeapKind)
{
    void *p = plt_malloc(40, RAM_TYPE_DATA_ON);
    void *z = plt_zalloc(16, RAM_TYPE_BUFFER_ON);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(static_cast<uint8_t *>(z)[i], 0);
    auto blocks = host_rtos::heap_live_blocks();
    ASSERT_EQ(blocks.size(), 2u);
    // Blocks are listed in allocation order, and each block records the name of the calling
    // function, which for a gtest body is TestBody.
    EXPECT_EQ(blocks[0].func, "TestBody");
    EXPECT_EQ(blocks[0].size, 40u);
    EXPECT_EQ(blocks[0].heap, RAM_TYPE_DATA_ON);
    EXPECT_EQ(blocks[1].heap, RAM_TYPE_BUFFER_ON);
    // The heap kinds are swapped on purpose. No live blocks and no bad frees show that plt_free
    // ignores its heap argument.
    plt_free(p, RAM_TYPE_BUFFER_ON);
    plt_free(z, RAM_TYPE_DATA_ON);
    EXPECT_EQ(host_rtos::heap_live_count(), 0u);
    EXPECT_EQ(host_rtos::heap_bad_frees(), 0u);
}

TEST_F(PlatformOs, CriticalSectionsNest)
{
    // The value returned by each enter goes back to the matching exit, innermost first, and the
    // depth counts the nesting.
    uint32_t outer = plt_critical_enter();
    uint32_t inner = plt_critical_enter();
    EXPECT_EQ(host_rtos::critical_depth(), 2u);
    plt_critical_exit(inner);
    EXPECT_EQ(host_rtos::critical_depth(), 1u);
    plt_critical_exit(outer);
    EXPECT_EQ(host_rtos::critical_depth(), 0u);
}

TEST_F(PlatformOs, MutexTakeAndGive)
{
    plt_mutex_t m = plt_mutex_create();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(plt_mutex_take(m, 0));
    // The same caller cannot take the mutex twice: the second take fails instead of waiting. A
    // give without holding the mutex also fails.
    EXPECT_FALSE(plt_mutex_take(m, 0xFFFFFFFFu));
    EXPECT_TRUE(plt_mutex_give(m));
    EXPECT_FALSE(plt_mutex_give(m));
    plt_mutex_delete(m);
    EXPECT_EQ(host_rtos::heap_live_count(), 0u);
}

TEST_F(PlatformOs, ResetGoesThroughTheWatchdog)
{
    int mode = -1, reason = -1;
    host_rtos::set_system_reset_hook([&](int m, int r) {
        mode = m;
        reason = r;
    });
    // The reset hook receives RESET_ALL and UPPER_CMD_RESET; the argument 42 does not appear in
    // either.
    plt_reset(42);
    EXPECT_EQ(host_rtos::system_reset_count(), 1u);
    EXPECT_EQ(mode, RESET_ALL);
    EXPECT_EQ(reason, UPPER_CMD_RESET);
}

}  // namespace
