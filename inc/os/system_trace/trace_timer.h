/*
 * Software timer use: how many RTOS timers exist now and the fewest ever left free,
 * from the RTOS's create and delete counters (16 bits each, wrapping).
 */
#ifndef SYSTEM_TRACE_TRACE_TIMER_H
#define SYSTEM_TRACE_TRACE_TIMER_H

#include <stdbool.h>
#include <stdint.h>

#include "os/system_trace/trace_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets timer_info.minimum_ever_remain_num to MAX_TIMER_NUM and installs
 * trace_os_timer_create as the RTOS's timer-creation hook. Returns false when that
 * hook is already taken (the installed hook stays). */
bool trace_timer_init(void);

/* The timer-creation hook, called by the RTOS before it creates a timer, with the
 * creation's arguments (unused here). Lowers timer_info.minimum_ever_remain_num to the
 * number of timers left once this one exists. Always returns false (the RTOS creates
 * the timer as usual). */
bool trace_os_timer_create(void **pp_handle, const char *p_timer_name, uint32_t timer_id,
                           uint32_t interval_ms, bool reload, void (*p_timer_callback)(void *),
                           bool *ret);

/* Stores the timers in use in timer_info.curr_used_num and lowers
 * timer_info.minimum_ever_remain_num to the number left free now. */
void trace_timer(void);

#ifdef __cplusplus
}
#endif

#endif /* SYSTEM_TRACE_TRACE_TIMER_H */
