/*
 * Software timer use from the RTOS's timer counters: timers in use = creations minus
 * deletions, in 16-bit arithmetic so that either counter may have wrapped.
 */
#include <stddef.h>

#include "os/os_kernel.h"
#include "os/system_trace/trace_timer.h"
#include "platform/plt_reg.h"

static_assert(TIMER_COUNTER_ADDR == OS_TIMER_COUNTER_ADDR, "the RTOS keeps its counters there");

/* Timers in use: one 32-bit read gives a consistent pair {create count, delete count}
 * (create count in the low half). */
static uint16_t timers_in_use(void)
{
    uint32_t word = plt_reg_read32(TIMER_COUNTER_ADDR);
    uint16_t created = (uint16_t)(word & 0xFFFFu);
    uint16_t deleted = (uint16_t)(word >> 16);
    return (uint16_t)(created - deleted);
}

/* Timers of the pool left free when `used` exist; none when the pool is exhausted. */
static uint16_t timers_left(uint32_t pool, uint16_t used)
{
    return used < pool ? (uint16_t)(pool - used) : 0;
}

static void lower_minimum(uint16_t remain)
{
    if (remain < timer_info.minimum_ever_remain_num)
        timer_info.minimum_ever_remain_num = remain;
}

extern "C" bool trace_timer_init(void)
{
    timer_info.minimum_ever_remain_num = MAX_TIMER_NUM;
    if (patch_osif_os_timer_create != NULL)
        return false;
    /* The hook's type stands for any function; the RTOS calls it with the creation's
     * arguments. The cast goes through the generic function pointer type. */
    patch_osif_os_timer_create =
        (BOOL_PATCH_FUNC)(void (*)(void))(OS_TIMER_CREATE_PATCH_FUNC)trace_os_timer_create;
    return true;
}

extern "C" bool trace_os_timer_create(void **pp_handle, const char *p_timer_name, uint32_t timer_id,
                                      uint32_t interval_ms, bool reload,
                                      void (*p_timer_callback)(void *), bool *ret)
{
    (void)pp_handle;
    (void)p_timer_name;
    (void)timer_id;
    (void)interval_ms;
    (void)reload;
    (void)p_timer_callback;
    (void)ret;
    /* Called before the creation: once it is done, one timer more is in use. */
    lower_minimum(timers_left(MAX_TIMER_NUM - 1, timers_in_use()));
    return false;
}

extern "C" void trace_timer(void)
{
    uint16_t used = timers_in_use();
    timer_info.curr_used_num = used;
    lower_minimum(timers_left(MAX_TIMER_NUM, used));
}
