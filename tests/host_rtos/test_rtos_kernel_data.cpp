/* The RTOS data that run-time diagnostics read in place. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host_rtos.h"
#include "os/os_kernel.h"
#include "os/os_msg.h"
#include "os/os_timer.h"
#include "platform/plt_reg.h"
#include "sim_bus.h"

using namespace host_rtos;

namespace {

class KernelData : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_bus::reset();
        reset();
    }
};

std::vector<std::string> task_names()
{
    std::vector<std::string> v;
    // Walks every slot of the task handle list and skips empty ones.
    for (TaskHandle_t t : pTaskHandleList->xTaskHandle)
        if (t)
            v.push_back(t->pcTaskName);
    return v;
}

void nothing(void *) {}

TEST_F(KernelData, TaskListHoldsTheTimerTaskAndCreatedTasks)
{
    ASSERT_NE(pTaskHandleList, nullptr);
    // Right after reset, the list holds only the timer task.
    EXPECT_EQ(task_names(), (std::vector<std::string>{"Tmr Svc"}));
    TaskHandle_t a = task_create("mesh", nothing, nullptr, 3);
    TaskHandle_t b = task_create("a_very_long_task_name", nothing, nullptr, 2);
    EXPECT_EQ(pTaskHandleList->xTaskCount, 3u);
    // Stored names are cut to 11 characters: "a_very_long_task_name" becomes "a_very_long".
    EXPECT_EQ(task_names(), (std::vector<std::string>{"Tmr Svc", "mesh", "a_very_long"}));
    task_delete(a);
    EXPECT_EQ(pTaskHandleList->xTaskCount, 2u);
    EXPECT_EQ(task_names(), (std::vector<std::string>{"Tmr Svc", "a_very_long"}));
    /* The list has eight slots. */
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(task_create("x", nothing, nullptr, 1), nullptr);
    // The timer task, the remaining "a_very_long" task and six "x" tasks fill the eight slots, so
    // a further creation returns null.
    EXPECT_EQ(task_create("ninth", nothing, nullptr, 1), nullptr);
    (void)b;
}

/* The saved context at pxTopOfStack, read the way a debugger reads it. */
void read_lr_pc(TaskHandle_t t, uint32_t *lr, uint32_t *pc)
{
    const volatile uint32_t *sp = t->pxTopOfStack;
    // Word 8 of the saved context carries OS_EXC_RETURN_NO_FP_BIT. With the bit set, frame is 9
    // and lr and pc are at sp[14] and sp[15]; with it clear, frame is 25 and they are at sp[30]
    // and sp[31].
    size_t frame = (sp[8] & OS_EXC_RETURN_NO_FP_BIT) ? 9 : 25;
    *lr = sp[frame + 5];
    *pc = sp[frame + 6];
}

TEST_F(KernelData, SavedContextInBothFrameShapes)
{
    TaskHandle_t t = task_create("app", nothing, nullptr, 1);
    uint32_t lr = 0, pc = 0;
    // false gives a frame whose word 8 has the no-FP bit set; true gives the longer frame with the
    // bit clear.
    task_set_saved_frame(t, false, 0x00801235u, 0x00805678u);
    EXPECT_TRUE(t->pxTopOfStack[8] & OS_EXC_RETURN_NO_FP_BIT);
    read_lr_pc(t, &lr, &pc);
    EXPECT_EQ(lr, 0x00801235u);
    EXPECT_EQ(pc, 0x00805678u);
    task_set_saved_frame(t, true, 0x00811111u, 0x00822222u);
    EXPECT_FALSE(t->pxTopOfStack[8] & OS_EXC_RETURN_NO_FP_BIT);
    read_lr_pc(t, &lr, &pc);
    EXPECT_EQ(lr, 0x00811111u);
    EXPECT_EQ(pc, 0x00822222u);
}

std::vector<std::string> switches;
bool on_switch()
{
    // Records the task being switched to, or "-" when there is none.
    TaskHandle_t cur = current_task();
    switches.push_back(cur ? cur->pcTaskName : "-");
    return false;
}
void mark(void *) {}

TEST_F(KernelData, TaskSwitchHookRunsAtEverySwitch)
{
    switches.clear();
    patch_vTaskSwitchContext = on_switch;
    TaskHandle_t t = task_create("mesh", mark, nullptr, 1);
    void *tm = nullptr;
    os_timer_create(&tm, "x", 0, 10, false, mark);
    os_timer_start(&tm);
    // mesh is ready at time zero, but the one-shot timer is not due until 10 ms, so the hook sees
    // mesh first and the timer task second.
    task_notify(t);
    run_for(ms(20));
    /* Timers first (the timer task), then the ready task; the hook sees the task
     * switched to. */
    EXPECT_EQ(switches, (std::vector<std::string>{"mesh", "Tmr Svc"}));
}

int hook_calls;
uint32_t hook_id, hook_period;
bool hook_answer;
bool timer_create_hook(void **pp, const char *name, uint32_t id, uint32_t interval_ms, bool reload,
                       void (*cb)(void *), bool *ret)
{
    (void)pp;
    (void)name;
    (void)reload;
    (void)cb;
    ++hook_calls;
    hook_id = id;
    hook_period = interval_ms;
    *ret = false;
    // Returning false lets os_timer_create continue with its own creation; returning true makes it
    // return *ret.
    return hook_answer;
}

TEST_F(KernelData, TimerCreateHookSeesTheArgumentsAndCanTakeOver)
{
    hook_calls = 0;
    hook_answer = false;
    // The hook is cast through a plain function pointer to the patch pointer type.
    patch_osif_os_timer_create =
        reinterpret_cast<BOOL_PATCH_FUNC>(reinterpret_cast<void (*)(void)>(timer_create_hook));
    void *t = nullptr;
    EXPECT_TRUE(os_timer_create(&t, "n", 9, 321, true, mark));
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(hook_id, 9u);
    EXPECT_EQ(hook_period, 321u);
    hook_answer = true; /* handled: creation skipped, its result is *ret */
    void *u = nullptr;
    EXPECT_FALSE(os_timer_create(&u, "n", 1, 1, false, mark));
    EXPECT_EQ(u, nullptr);
    // Only the first timer exists, because the second creation was taken over by the hook.
    EXPECT_EQ(timer_count(), 1u);
}

TEST_F(KernelData, TimerCountersAtTheirFixedAddress)
{
    void *a = nullptr, *b = nullptr;
    os_timer_create(&a, "a", 0, 5, false, mark);
    os_timer_create(&b, "b", 0, 5, false, mark);
    os_timer_delete(&a);
    EXPECT_EQ(plt_reg_read16(OS_TIMER_COUNTER_ADDR), 2u);
    EXPECT_EQ(plt_reg_read16(OS_TIMER_COUNTER_ADDR + 2), 1u);
    // The low halfword counts creations (2) and the halfword at +2 counts deletions (1); read as
    // one word, that is 0x00010002.
    EXPECT_EQ(plt_reg_read32(OS_TIMER_COUNTER_ADDR), 0x00010002u);
    /* A test can set them, e.g. to a wrapped delete count. */
    plt_reg_write16(OS_TIMER_COUNTER_ADDR + 2, 0xFFFF);
    plt_reg_write16(OS_TIMER_COUNTER_ADDR, 3);
    EXPECT_EQ(plt_reg_read32(OS_TIMER_COUNTER_ADDR), 0xFFFF0003u);
    os_timer_delete(&b);
    // The deletion count goes from 0xFFFF to 0 when the 16-bit halfword wraps.
    EXPECT_EQ(plt_reg_read16(OS_TIMER_COUNTER_ADDR + 2), 0u); /* wrapped */
}

TEST_F(KernelData, ResetClearsHooksAndObjects)
{
    patch_vTaskSwitchContext = on_switch;
    void *q = nullptr;
    os_msg_queue_create(&q, 2, 2);
    task_create("t", mark, nullptr, 1);
    reset();
    EXPECT_EQ(patch_vTaskSwitchContext, nullptr);
    // After reset, only the timer task is left in the list.
    EXPECT_EQ(pTaskHandleList->xTaskCount, 1u);
    EXPECT_EQ(heap_live_count(), 0u);
    uint32_t n = 0;
    // The queue handle from before the reset no longer reads as a queue.
    EXPECT_FALSE(os_msg_queue_peek(q, &n));
}

}  // namespace
