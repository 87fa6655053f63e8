/*
 * Hang watch: at every task switch, checks chosen message queues against a fill
 * threshold; when one has reached it, logs the queue and then where every task
 * stopped (its saved lr and pc), so a task that no longer drains its queue shows up.
 */
#ifndef SYSTEM_TRACE_TRACE_TASK_HANG_H
#define SYSTEM_TRACE_TRACE_TASK_HANG_H

#include <stdbool.h>
#include <stdint.h>

#include "os/system_trace/trace_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Watches queue_num queues, given as queue_num pairs after it:
 *   void **p_queue_handle  address of the variable that holds the queue handle (read at
 *                          every switch, so the queue may be created later),
 *   uint32_t threshold     waiting messages at which the queue is reported.
 * At most MAX_QUEUE_OBJECTS_NUM pairs are kept; further pairs are ignored. Then installs
 * trace_queue_at_task_switch as the RTOS's task-switch hook. Returns false when that
 * hook is already taken (the pairs are stored all the same). */
bool trace_task_hang_init(uint32_t queue_num, ...);

/* The task-switch hook: logs "queue[%d]: %d item(s)" for each watched queue at or above
 * its threshold and, if any was, calls print_task_lr_at_task_switch. Never blocks or
 * allocates. Always returns false (the RTOS goes on with its own switch). */
bool trace_queue_at_task_switch(void);

/* Logs "%10s: lr 0x%x, pc 0x%x" for every task of the RTOS task list, read from the
 * context the task saved on its stack. */
void print_task_lr_at_task_switch(void);

#ifdef __cplusplus
}
#endif

#endif /* SYSTEM_TRACE_TRACE_TASK_HANG_H */
