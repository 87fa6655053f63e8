#include "platform_os.h"

#include <stddef.h>

plt_os_queue_handle_t plt_os_queue_create(uint32_t item_num, uint32_t item_size)
{
    void *handle = NULL;
    os_msg_queue_create(&handle, item_num, item_size);
    return handle;
}

plt_mutex_t plt_mutex_create(void)
{
    void *handle = NULL;
    os_mutex_create(&handle);
    return handle;
}

plt_timer_t plt_timer_create(const char *name, uint32_t period_ms, bool reload, uint32_t timer_id,
                             plt_timer_cb_pf pf_cb)
{
    void *handle = NULL;
    os_timer_create(&handle, name, timer_id, period_ms, reload, pf_cb);
    return handle;
}

bool plt_timer_is_active(plt_timer_t timer)
{
    uint32_t state = 0;
    os_timer_state_get(&timer, &state);
    return state != 0;
}

uint32_t plt_timer_get_id(plt_timer_t timer)
{
    uint32_t timer_id = 0;
    os_timer_id_get(&timer, &timer_id);
    return timer_id;
}

/* Two passes of a ten-instruction loop body per microsecond at the chip's core clock;
 * the count is fixed, not measured. */
#define PLT_DELAY_US_PASSES 2u

void plt_delay_us(uint32_t t)
{
    for (volatile uint32_t i = 0; i < PLT_DELAY_US_PASSES * t; i = i + 1)
    {
        __asm__ volatile("nop\n\tnop\n\tnop\n\tnop\n\tnop\n\t"
                         "nop\n\tnop\n\tnop\n\tnop\n\tnop");
    }
}

uint32_t plt_time_diff(uint32_t begin_ms, uint32_t begin_us, uint32_t end_ms, uint32_t end_us)
{
    uint32_t diff_ms = end_ms - begin_ms;
    if (diff_ms > PLT_TIME_DIFF_US_LIMIT_MS)
    {
        return diff_ms;
    }
    uint32_t diff_us = end_us - begin_us;
    if (end_us <= begin_us)
    {
        diff_us += PLT_TIME_READ_US_MAX_VALUE;
    }
    return diff_us | PLT_TIME_DIFF_US_FLAG;
}
