/*
 * Hang watch at the task switch: chosen queues against their thresholds, then the
 * saved lr and pc of every task.
 *
 * Both task-switch functions run inside the RTOS's context switch: they read RTOS data
 * in place, never block, never allocate, and live in always-on RAM so they run while
 * flash is unavailable.
 */
#include <stdarg.h>
#include <stddef.h>

#include "os/os_kernel.h"
#include "os/os_sync.h"
#include "os/system_trace/trace_task_hang.h"
#include "platform/trace.h"

#define TRACE_RAM_FUNC __attribute__((section(".ram.dataon.data")))

#define TRACE_DIRECT_INFO COMBINE_TRACE_INFO(TYPE_KESTO2, SUBTYPE_DIRECT, 0, 0)

/* Saved context at a task's pxTopOfStack: r4-r11 and the exception return value, then
 * s16-s31 when the task used the floating-point unit (bit 4 of the exception return
 * value clear); the hardware frame r0-r3, r12, lr, pc, xPSR follows. */
#define CONTEXT_WORDS_NO_FP      9u
#define CONTEXT_WORDS_FP         25u
#define CONTEXT_EXC_RETURN_INDEX 8u
#define HW_FRAME_LR_INDEX        5u
#define HW_FRAME_PC_INDEX        6u

static_assert(MAX_TASK_COUNT_FOR_DEBUG == OS_TASK_LIST_SIZE, "one dump line per task slot");
static_assert(OS_QUEUE_MESSAGES_WAITING_OFFSET % sizeof(uint32_t) == 0, "aligned count word");

/* Watched queues: the address of each handle variable and its threshold. C names, so
 * a debugger finds them. */
extern "C"
{
uint32_t queue_handle_num;
void **q_queue_handle[MAX_QUEUE_OBJECTS_NUM];
uint32_t queue_threshold[MAX_QUEUE_OBJECTS_NUM];
}

extern "C" bool trace_task_hang_init(uint32_t queue_num, ...)
{
    if (queue_num > MAX_QUEUE_OBJECTS_NUM)
        queue_num = MAX_QUEUE_OBJECTS_NUM;

    /* The hook may already run (a second call): change the table and the hook as one
     * step with respect to task switches. */
    uint32_t flags = os_lock();
    va_list ap;
    va_start(ap, queue_num);
    for (uint32_t i = 0; i < queue_num; ++i)
    {
        q_queue_handle[i] = va_arg(ap, void **);
        queue_threshold[i] = va_arg(ap, uint32_t);
    }
    va_end(ap);
    queue_handle_num = queue_num;

    bool installed = false;
    if (patch_vTaskSwitchContext == NULL)
    {
        patch_vTaskSwitchContext = trace_queue_at_task_switch;
        installed = true;
    }
    os_unlock(flags);
    return installed;
}

extern "C" TRACE_RAM_FUNC bool trace_queue_at_task_switch(void)
{
    bool reported = false;
    for (uint32_t i = 0; i < queue_handle_num; ++i)
    {
        void **p_handle = q_queue_handle[i];
        if (p_handle == NULL || *p_handle == NULL)
            continue;
        const volatile uint8_t *queue = (const volatile uint8_t *)*p_handle;
        uint32_t waiting = *(const volatile uint32_t *)(queue + OS_QUEUE_MESSAGES_WAITING_OFFSET);
        if (waiting >= queue_threshold[i])
        {
            log_direct(TRACE_DIRECT_INFO, "queue[%d]: %d item(s)", (int)i, (int)waiting);
            reported = true;
        }
    }
    if (reported)
        print_task_lr_at_task_switch();
    return false;
}

extern "C" TRACE_RAM_FUNC void print_task_lr_at_task_switch(void)
{
    TaskHandleList_t *list = pTaskHandleList;
    if (list == NULL)
        return;
    for (uint32_t i = 0; i < MAX_TASK_COUNT_FOR_DEBUG; ++i)
    {
        TaskHandle_t task = list->xTaskHandle[i];
        if (task == NULL || task->pxTopOfStack == NULL)
            continue;
        const volatile uint32_t *sp = task->pxTopOfStack;
        uint32_t exc_return = sp[CONTEXT_EXC_RETURN_INDEX];
        const volatile uint32_t *frame =
            sp + ((exc_return & OS_EXC_RETURN_NO_FP_BIT) ? CONTEXT_WORDS_NO_FP : CONTEXT_WORDS_FP);
        uint32_t lr = frame[HW_FRAME_LR_INDEX];
        uint32_t pc = frame[HW_FRAME_PC_INDEX];

        /* The name as a bounded, terminated copy: "%s" never reads past the field.
         * Copied through a volatile pointer so the compiler makes no library call (memcpy
         * lives in flash). */
        char name[OS_TASK_NAME_SIZE + 1];
        const volatile char *src = task->pcTaskName;
        for (uint32_t c = 0; c < OS_TASK_NAME_SIZE; ++c)
            name[c] = src[c];
        name[OS_TASK_NAME_SIZE] = '\0';

        log_direct(TRACE_DIRECT_INFO, "%10s: lr 0x%x, pc 0x%x", name, (unsigned)lr, (unsigned)pc);
    }
}
