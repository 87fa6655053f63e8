/* Hang watch: queues against thresholds at the task switch, and the saved lr and pc of
 * every task in both context-frame shapes. */
#include "trace_fixture.h"

#include <cstdint>

#include "os/os_kernel.h"
#include "os/os_msg.h"
#include "os/system_trace/trace_task_hang.h"

using namespace host_rtos;

namespace {

bool other_switch_hook()
{
    return false;
}

void idle(void *) {}

struct Item {
    uint32_t word;
};

void fill(void *queue, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i) {
        Item item{i};
        ASSERT_TRUE(os_msg_send(queue, &item, 0));
    }
}

using HangWatch = TraceTest;

TEST_F(HangWatch, KeepsTheFirstEightOfTenPairs)
{
    void *q[10] = {};
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(os_msg_queue_create(&q[i], 4, sizeof(Item)));
    /* The two pairs beyond the eighth name full queues with threshold 1: kept, they
     * would be reported. */
    fill(q[8], 4);
    fill(q[9], 4);
    EXPECT_TRUE(trace_task_hang_init(10, &q[0], 4u, &q[1], 4u, &q[2], 4u, &q[3], 4u, &q[4], 4u,
                                     &q[5], 4u, &q[6], 4u, &q[7], 4u, &q[8], 1u, &q[9], 1u));
    EXPECT_EQ(queue_handle_num, 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(q_queue_handle[i], &q[i]) << i;
        EXPECT_EQ(queue_threshold[i], 4u) << i;
    }
    EXPECT_EQ(patch_vTaskSwitchContext, &trace_queue_at_task_switch);
    EXPECT_FALSE(trace_queue_at_task_switch());
    EXPECT_TRUE(messages().empty());
}

TEST_F(HangWatch, TakenHookIsLeftAloneAndThePairsAreStoredAllTheSame)
{
    void *q = nullptr;
    patch_vTaskSwitchContext = other_switch_hook;
    EXPECT_FALSE(trace_task_hang_init(1, &q, 7u));
    EXPECT_EQ(patch_vTaskSwitchContext, &other_switch_hook);
    EXPECT_EQ(queue_handle_num, 1u);
    EXPECT_EQ(q_queue_handle[0], &q);
    EXPECT_EQ(queue_threshold[0], 7u);

    /* Our own hook counts as taken too: a second call replaces the pairs only. */
    patch_vTaskSwitchContext = nullptr;
    EXPECT_TRUE(trace_task_hang_init(1, &q, 7u));
    void *r = nullptr;
    EXPECT_FALSE(trace_task_hang_init(1, &r, 2u));
    EXPECT_EQ(patch_vTaskSwitchContext, &trace_queue_at_task_switch);
    EXPECT_EQ(q_queue_handle[0], &r);
    EXPECT_EQ(queue_threshold[0], 2u);
    EXPECT_EQ(critical_depth(), 0u);
}

/* The scenario the watch exists for: a task stops draining its queue; when the queue
 * reaches its threshold, the next task switch logs the queue and where every task
 * stopped. */
TEST_F(HangWatch, QueueAtThresholdAtTaskSwitchLogsQueueAndEveryTask)
{
    void *events = nullptr; /* watched before the queue exists */
    void *spare = nullptr;
    ASSERT_TRUE(trace_task_hang_init(2, &events, 3u, &spare, 1u));

    TaskHandle_t consumer = task_create("consumer", idle, nullptr, 2);
    TaskHandle_t gone = task_create("gone", idle, nullptr, 1);
    TaskHandle_t app = task_create("app", idle, nullptr, 1);
    ASSERT_TRUE(consumer && gone && app);
    task_delete(gone); /* leaves an empty slot between the tasks */
    task_set_saved_frame(timer_task(), false, 0x00804411u, 0x00804520u);
    task_set_saved_frame(consumer, true, 0x00812345u, 0x0081ABCEu);
    task_set_saved_frame(app, false, 0x0080FF01u, 0x00820000u);

    ASSERT_TRUE(os_msg_queue_create(&events, 8, sizeof(Item)));
    task_bind_queue(consumer, events);

    /* Below the threshold: switches log nothing. */
    fill(events, 2);
    EXPECT_GT(run_ready(), 0u);
    EXPECT_TRUE(messages().empty());

    /* The third item reaches it: the switch to the consumer logs. */
    fill(events, 1);
    EXPECT_GT(run_ready(), 0u);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "queue[0]: 3 item(s)",
                              "   Tmr Svc: lr 0x804411, pc 0x804520",
                              "  consumer: lr 0x812345, pc 0x81abce",
                              "       app: lr 0x80ff01, pc 0x820000",
                          }));
    EXPECT_EQ(critical_depth(), 0u);
}

TEST_F(HangWatch, ReportsEveryQueueAtOrAboveItsThresholdByEntry)
{
    struct Case {
        uint32_t waiting;
        uint32_t threshold;
        bool reported;
    };
    const Case cases[] = {
        {0, 1, false}, {1, 1, true}, {4, 5, false}, {6, 5, true}, {8, 8, true}, {0, 0, true},
    };
    void *q[6] = {};
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(os_msg_queue_create(&q[i], 8, sizeof(Item)));
        fill(q[i], cases[i].waiting);
    }
    trace_task_hang_init(6, &q[0], cases[0].threshold, &q[1], cases[1].threshold, &q[2],
                         cases[2].threshold, &q[3], cases[3].threshold, &q[4], cases[4].threshold,
                         &q[5], cases[5].threshold);
    for (int i = 0; i < 8; ++i)
        if (pTaskHandleList->xTaskHandle[i])
            task_delete(pTaskHandleList->xTaskHandle[i]); /* only the timer task stays */
    EXPECT_FALSE(trace_queue_at_task_switch());
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i)
        if (cases[i].reported)
            want.push_back("queue[" + std::to_string(i) + "]: " + std::to_string(cases[i].waiting) +
                           " item(s)");
    std::vector<std::string> got = messages();
    ASSERT_EQ(got.size(), want.size() + 1); /* then one task line */
    got.pop_back();
    EXPECT_EQ(got, want);
}

TEST_F(HangWatch, EntriesWithoutAQueueAreSkipped)
{
    void *not_created = nullptr;
    void *full = nullptr;
    ASSERT_TRUE(os_msg_queue_create(&full, 2, sizeof(Item)));
    fill(full, 2);
    /* No handle variable, a variable that holds no queue yet, then a real one. */
    trace_task_hang_init(3, static_cast<void **>(nullptr), 0u, &not_created, 0u, &full, 2u);
    EXPECT_FALSE(trace_queue_at_task_switch());
    std::vector<std::string> got = messages();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "queue[2]: 2 item(s)");
    EXPECT_EQ(host_log::count("queue["), 1u);

    /* Emptied again: silence. */
    host_log::clear();
    Item item{};
    ASSERT_TRUE(os_msg_recv(full, &item, 0));
    EXPECT_FALSE(trace_queue_at_task_switch());
    EXPECT_TRUE(messages().empty());
}

/* Hand-laid task stacks, as the chip's context switch leaves them: the saved context
 * (r4-r11, EXC_RETURN[, s16-s31]) then the hardware frame r0-r3, r12, lr, pc, xPSR. */
struct HandTask {
    TCB_t tcb;
    char after[4]; /* what follows the name field in memory */
    uint32_t stack[40];
};

void lay_frame(HandTask &t, uint32_t exc_return, uint32_t lr, uint32_t pc)
{
    for (uint32_t &w : t.stack)
        w = 0xDEADBEEFu; /* anything read from the wrong place shows */
    t.stack[8] = exc_return;
    size_t hw = (exc_return & 0x10u) ? 9 : 25;
    t.stack[hw + 5] = lr;
    t.stack[hw + 6] = pc;
    t.tcb.pxTopOfStack = t.stack;
}

TEST_F(HangWatch, LrAndPcFromBothFrameShapesOfEveryExceptionReturn)
{
    /* Bit 4 of EXC_RETURN set: nine saved words; clear: twenty-five. */
    const struct {
        uint32_t exc_return;
        const char *name;
    } cases[] = {
        {0xFFFFFFFDu, "psp"},    {0xFFFFFFEDu, "psp_fp"}, {0xFFFFFFF9u, "msp"},
        {0xFFFFFFE9u, "msp_fp"}, {0xFFFFFFF1u, "hnd"},    {0xFFFFFFE1u, "hnd_fp"},
    };
    static HandTask tasks[6];
    TaskHandleList_t list{};
    std::vector<std::string> want;
    for (int i = 0; i < 6; ++i) {
        HandTask &t = tasks[i];
        std::memset(&t.tcb, 0, sizeof(t.tcb));
        std::snprintf(t.tcb.pcTaskName, sizeof(t.tcb.pcTaskName), "%s", cases[i].name);
        uint32_t lr = 0x00800001u + 0x100u * static_cast<uint32_t>(i);
        uint32_t pc = 0x00900000u + 0x10u * static_cast<uint32_t>(i);
        lay_frame(t, cases[i].exc_return, lr, pc);
        list.xTaskHandle[i + (i >= 3 ? 2 : 0)] = &t.tcb; /* slots 3 and 4 stay empty */
        char line[64];
        std::snprintf(line, sizeof(line), "%10s: lr 0x%x, pc 0x%x", cases[i].name, lr, pc);
        want.push_back(line);
    }
    list.xTaskCount = 6;
    pTaskHandleList = &list;
    print_task_lr_at_task_switch();
    EXPECT_EQ(messages(), want);
}

TEST_F(HangWatch, TaskNameFillingItsWholeFieldIsNotReadBeyond)
{
    static HandTask t;
    std::memset(&t, 0, sizeof(t));
    std::memcpy(t.tcb.pcTaskName, "ABCDEFGHIJKL", OS_TASK_NAME_SIZE); /* no terminator */
    std::memcpy(t.after, "XYZ", 4);
    lay_frame(t, 0xFFFFFFFDu, 0x10u, 0x20u);
    TaskHandleList_t list{};
    list.xTaskHandle[7] = &t.tcb;
    list.xTaskCount = 1;
    pTaskHandleList = &list;
    print_task_lr_at_task_switch();
    EXPECT_EQ(messages(), (std::vector<std::string>{"ABCDEFGHIJKL: lr 0x10, pc 0x20"}));

    /* No task list at all: nothing to log. */
    host_log::clear();
    pTaskHandleList = nullptr;
    print_task_lr_at_task_switch();
    EXPECT_TRUE(messages().empty());
}

}  // namespace
