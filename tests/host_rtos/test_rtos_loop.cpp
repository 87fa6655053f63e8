/*
 * Tests the host RTOS loop on virtual time: scheduled events, cancellation, run_until and
 * run_until_idle, and the order in which events, timers and tasks run. It also tests message
 * queues, counting semaphores, mutex ownership, nested critical sections, and how the tick and
 * microsecond counters follow one clock. Callbacks append to the shared trace vector, which SetUp
 * clears after the reset, and each "@n" suffix records the virtual milliseconds at which an entry
 * ran.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_rtos.h"
#include "os/os_msg.h"
#include "os/os_sched.h"
#include "os/os_sync.h"
#include "os/os_timer.h"
#include "platform/plt_reg.h"
#include "sim_bus.h"

using namespace host_rtos;

namespace {

std::vector<std::string> trace;

class Loop : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_bus::reset();
        reset();
        trace.clear();
    }
};

TEST_F(Loop, RunUntilJumpsToDueEntriesAndEndsAtTheTarget)
{
    schedule_at(ms(30), [] { trace.push_back("e30@" + std::to_string(now() / ms(1))); });
    schedule_at(ms(10), [] { trace.push_back("e10@" + std::to_string(now() / ms(1))); });
    EXPECT_EQ(next_due(), std::optional<Time>(ms(10)));
    // Runs the one entry due by 20 ms and returns that count; the clock still ends at the 20 ms
    // target, not at 10 ms.
    EXPECT_EQ(run_until(ms(20)), 1u);
    EXPECT_EQ(now(), ms(20));
    EXPECT_EQ(run_until(ms(100)), 1u);
    EXPECT_EQ(trace, (std::vector<std::string>{"e10@10", "e30@30"}));
    EXPECT_FALSE(next_due().has_value());
}

TEST_F(Loop, CancelledEventDoesNotRun)
{
    EventId a = schedule_after(ms(5), [] { trace.push_back("a"); });
    schedule_after(ms(5), [] { trace.push_back("b"); });
    EXPECT_TRUE(cancel(a));
    // A second cancel of the same id fails, because the event is already gone.
    EXPECT_FALSE(cancel(a));
    run_for(ms(10));
    EXPECT_EQ(trace, (std::vector<std::string>{"b"}));
}

TEST_F(Loop, RunUntilIdleStopsAtTheHorizon)
{
    schedule_at(hours(2), [] { trace.push_back("late"); });
    // The only entry lies beyond the one-hour horizon, so nothing runs and false is returned.
    EXPECT_FALSE(run_until_idle(hours(1)));
    EXPECT_TRUE(trace.empty());
    EXPECT_TRUE(run_until_idle(hours(3)));
    EXPECT_EQ(trace.size(), 1u);
    // Once the queue is empty, the clock stops at the last event (2 h), not at the 3 h horizon.
    EXPECT_EQ(now(), hours(2));
}

void *q_a;
void *q_b;
TaskHandle_t task_low, task_high;

void drain(void *param)
{
    const char *name = static_cast<const char *>(param);
    // The parameter string picks the queue: "low" drains q_a, any other name drains q_b.
    void *q = std::string(name) == "low" ? q_a : q_b;
    uint32_t v;
    while (os_msg_recv(q, &v, 0))
        trace.push_back(std::string(name) + ":" + std::to_string(v) + "@" + std::to_string(now() / ms(1)));
}

TEST_F(Loop, TimersRunBeforeTasksAndTasksByPriority)
{
    ASSERT_TRUE(os_msg_queue_create(&q_a, 4, sizeof(uint32_t)));
    ASSERT_TRUE(os_msg_queue_create(&q_b, 4, sizeof(uint32_t)));
    task_low = task_create("low", drain, const_cast<char *>("low"), 1);
    task_high = task_create("high", drain, const_cast<char *>("high"), 5);
    task_bind_queue(task_low, q_a);
    task_bind_queue(task_high, q_b);
    schedule_at(ms(10), [] {
        uint32_t v = 1;
        os_msg_send(q_a, &v, 0);
        v = 2;
        os_msg_send(q_b, &v, 0);
        trace.push_back("event");
    });
    void *t = nullptr;
    os_timer_create(&t, "t", 0, 10, false, [](void *) {
        uint32_t v = 3;
        os_msg_send(q_a, &v, 0);
        trace.push_back("timer");
    });
    os_timer_start(&t);
    run_for(ms(20));
    // All of this happens at 10 ms. The scheduled event runs, then the timer, then ready tasks by
    // priority: high (5) takes 2, and low (1) takes 1 and then the timer's 3 in FIFO order.
    EXPECT_EQ(trace, (std::vector<std::string>{"event", "timer", "high:2@10", "low:1@10", "low:3@10"}));
}

int one_at_a_time_runs;
void one_at_a_time(void *)
{
    ++one_at_a_time_runs;
    uint32_t v;
    os_msg_recv(q_a, &v, 0);
}

TEST_F(Loop, TaskThatTakesOneItemPerRunIsRunAgainWhileItemsWait)
{
    one_at_a_time_runs = 0;
    ASSERT_TRUE(os_msg_queue_create(&q_a, 8, sizeof(uint32_t)));
    TaskHandle_t t = task_create("one", one_at_a_time, nullptr, 1);
    task_bind_queue(t, q_a);
    for (uint32_t v = 0; v < 5; ++v)
        os_msg_send(q_a, &v, 0);
    run_ready();
    // The task takes one item per run, so five queued items give five runs before the loop
    // settles.
    EXPECT_EQ(one_at_a_time_runs, 5);
    uint32_t waiting = 9;
    // Peek writes the number of items still waiting, which is 0 once all five are taken.
    os_msg_queue_peek(q_a, &waiting);
    EXPECT_EQ(waiting, 0u);
}

TEST_F(Loop, QueueRefusesItsNPlusFirstItem)
{
    void *q = nullptr;
    const uint32_t n = 5;
    ASSERT_TRUE(os_msg_queue_create(&q, n, 12));
    uint8_t item[12] = {};
    for (uint32_t i = 0; i < n; ++i) {
        item[0] = static_cast<uint8_t>(i);
        item[11] = static_cast<uint8_t>(0xA0 + i);
        ASSERT_TRUE(os_msg_send(q, item, 0)) << i;
    }
    // The sixth item is refused even with the longest wait, so the send returns false and does not
    // block.
    EXPECT_FALSE(os_msg_send(q, item, 0xFFFFFFFFu));
    /* The waiting count is where diagnostics read it. */
    EXPECT_EQ(*reinterpret_cast<uint32_t *>(static_cast<uint8_t *>(q) + OS_QUEUE_MESSAGES_WAITING_OFFSET), n);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t out[12] = {};
        ASSERT_TRUE(os_msg_recv(q, out, 0));
        EXPECT_EQ(out[0], i);
        EXPECT_EQ(out[11], 0xA0 + i);
    }
    EXPECT_FALSE(os_msg_recv(q, item, 0xFFFFFFFFu));
    /* Wrapping around the storage keeps the order. */
    for (uint8_t round = 0; round < 7; ++round) {
        uint8_t a[12] = {round}, b[12] = {static_cast<uint8_t>(round + 10)}, out[12] = {};
        os_msg_send(q, a, 0);
        os_msg_send(q, b, 0);
        os_msg_recv(q, out, 0);
        EXPECT_EQ(out[0], round);
        os_msg_recv(q, out, 0);
        EXPECT_EQ(out[0], round + 10);
    }
    EXPECT_TRUE(os_msg_queue_delete(q));
    EXPECT_FALSE(os_msg_send(q, item, 0));
}

TEST_F(Loop, SemaphoresCount)
{
    void *s = nullptr;
    // An initial count of 3 above a maximum of 2 is refused.
    EXPECT_FALSE(os_sem_create(&s, 3, 2));
    ASSERT_TRUE(os_sem_create(&s, 1, 2));
    EXPECT_TRUE(os_sem_take(s, 0));
    EXPECT_FALSE(os_sem_take(s, 0xFFFFFFFFu));
    EXPECT_TRUE(os_sem_give(s));
    EXPECT_TRUE(os_sem_give(s));
    // Two gives bring the count from 0 back to the maximum of 2, so a third give fails.
    EXPECT_FALSE(os_sem_give(s));
    EXPECT_TRUE(os_sem_delete(s));
    EXPECT_FALSE(os_sem_take(s, 0));
}

TEST_F(Loop, MutexIsHeldByTheContextThatTookIt)
{
    void *m = nullptr;
    ASSERT_TRUE(os_mutex_create(&m));
    // Static, so the captureless lambda below can reach it.
    static void *mutex;
    mutex = m;
    EXPECT_TRUE(os_mutex_take(m, 0));
    static bool given_by_other;
    TaskHandle_t t = task_create("other", [](void *) { given_by_other = os_mutex_give(mutex); }, nullptr, 1);
    task_notify(t);
    run_ready();
    // The mutex was taken outside the task, so the task's give fails.
    EXPECT_FALSE(given_by_other);
    EXPECT_TRUE(os_mutex_give(m));
    EXPECT_TRUE(os_mutex_delete(m));
}

TEST_F(Loop, CriticalSectionsNestAndALeftOpenOneIsReported)
{
    uint32_t f0 = os_lock();
    uint32_t f1 = os_lock();
    EXPECT_EQ(f0, 0u);
    // os_lock returns the depth before the call, 0 and then 1, and os_unlock takes that value
    // back.
    EXPECT_EQ(f1, 1u);
    os_unlock(f1);
    EXPECT_EQ(critical_depth(), 1u);
    os_unlock(f0);
    EXPECT_EQ(critical_depth(), 0u);

    // The event takes the lock and never releases it; the loop counts one unbalanced section and
    // the depth is back to 0 afterwards.
    schedule_after(ms(1), [] { (void)os_lock(); });
    run_for(ms(2));
    EXPECT_EQ(unbalanced_critical_sections(), 1u);
    EXPECT_EQ(critical_depth(), 0u);
}

TEST_F(Loop, TickAndMicrosecondCounterComeFromOneClock)
{
    Config c;
    // The clock starts 0.5 ms before 0xFFFFFFFF ms, so the 32-bit tick shows 0xFFFFFFFE.
    c.start = ms(0xFFFFFFFFull) - us(500);
    reset(c);
    EXPECT_EQ(os_sys_time_get(), 0xFFFFFFFEu);
    run_for(us(1500));
    // 1.5 ms later the clock is exactly 2^32 ms, and the 32-bit tick wraps to 0.
    EXPECT_EQ(os_sys_time_get(), 0u); /* wrapped */
    // The microsecond counter comes from the same now(): it is divided by 25 and only the low 26
    // bits are kept.
    EXPECT_EQ(us_counter(), static_cast<uint32_t>((now() / 25u) & 0x3FFFFFFu));
    EXPECT_EQ(plt_reg_read32(0x40058000u + 0x17Cu), us_counter());
    // os_delay moves virtual time on by 20 ticks, to a tick of 20.
    os_delay(20);
    EXPECT_EQ(os_sys_time_get(), 20u);
}

}  // namespace
