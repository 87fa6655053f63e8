/* The trace headers compile as C11 and declare what a C application calls. */
#include "os/system_trace/trace_config.h"
#include "os/system_trace/trace_heap.h"
#include "os/system_trace/trace_task_hang.h"
#include "os/system_trace/trace_timer.h"

static void *watched_queue;

int trace_headers_c11_use(void)
{
    int ok = trace_task_hang_init(1, &watched_queue, (uint32_t)4);
    ok += trace_timer_init();
    trace_heap();
    trace_timer();
    return ok + (int)heap_info[0].free_size_list.number + (int)timer_info.curr_used_num +
           (int)sizeof(stack_info) + (int)sizeof(queue_info[0]);
}
