/*
 * Platform layer over the RTOS: timers, message queues, mutexes, memory, critical
 * sections, delays and the two time sources. Mesh code names no RTOS call directly.
 */
#ifndef PLATFORM_OS_H
#define PLATFORM_OS_H

#include <stdbool.h>
#include <stdint.h>

#include "os/os_mem.h"
#include "os/os_msg.h"
#include "os/os_sched.h"
#include "os/os_sync.h"
#include "os/os_timer.h"
#include "platform/plt_reg.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Opaque handles of RTOS objects; NULL means no object. */
typedef void *plt_timer_t;
typedef void *plt_mutex_t;
typedef void *plt_os_queue_handle_t;

/* Timer callback: runs in the RTOS timer context with the timer's handle. */
typedef void (*plt_timer_cb_pf)(plt_timer_t ptimer);

/* Free-running microsecond counter of the chip: 26 bits at 40 MHz. */
#ifndef VENDOR_BASE_ADDRESS
#define VENDOR_BASE_ADDRESS 0x40058000u
#endif
#define PLT_TIME_US_COUNTER_OFFSET 0x17Cu
#define PLT_TIME_US_COUNTER_MASK   0x3FFFFFFu
#define PLT_TIME_US_COUNTER_MHZ    40u
#define PLT_TIME_READ_US_MAX_VALUE (PLT_TIME_US_COUNTER_MASK / PLT_TIME_US_COUNTER_MHZ)

/* Above this many milliseconds plt_time_diff answers in milliseconds. */
#define PLT_TIME_DIFF_US_LIMIT_MS 1600u
/* Set in a plt_time_diff result that carries microseconds in its low 31 bits. */
#define PLT_TIME_DIFF_US_FLAG     0x80000000u

plt_os_queue_handle_t plt_os_queue_create(uint32_t item_num, uint32_t item_size);
plt_mutex_t plt_mutex_create(void);
plt_timer_t plt_timer_create(const char *name, uint32_t period_ms, bool reload, uint32_t timer_id,
                             plt_timer_cb_pf pf_cb);
bool plt_timer_is_active(plt_timer_t timer);
uint32_t plt_timer_get_id(plt_timer_t timer);

/* Busy-waits t microseconds without yielding. */
void plt_delay_us(uint32_t t);

/* Time between two readings of (plt_time_read_ms, plt_time_read_us): milliseconds with
 * bit 31 clear when more than 1600 ms apart, else microseconds with bit 31 set. */
uint32_t plt_time_diff(uint32_t begin_ms, uint32_t begin_us, uint32_t end_ms, uint32_t end_us);

/* Timers: the handle argument is the variable that holds the handle; wait_ms is
 * accepted and ignored. */
#define plt_timer_start(timer, wait_ms)                    os_timer_start(&(timer))
#define plt_timer_reset(timer, wait_ms)                    os_timer_start(&(timer))
#define plt_timer_stop(timer, wait_ms)                     os_timer_stop(&(timer))
#define plt_timer_change_period(timer, period_ms, wait_ms) os_timer_restart(&(timer), (period_ms))
#define plt_timer_delete(timer, wait_ms)                   os_timer_delete(&(timer))

/* Memory: every request names its heap; the heap kind of a free is ignored. */
#define plt_malloc(size, ram_type)                                                                 \
    os_mem_alloc_intern((RAM_TYPE)(ram_type), (size), __func__, __LINE__)
#define plt_zalloc(size, ram_type)                                                                 \
    os_mem_zalloc_intern((RAM_TYPE)(ram_type), (size), __func__, __LINE__)
#define plt_free(p, ram_type) os_mem_free(p)

/* Message queues. */
#define plt_os_queue_send(queue, pmsg, wait_ms)    os_msg_send((queue), (pmsg), (wait_ms))
#define plt_os_queue_receive(queue, pmsg, wait_ms) os_msg_recv((queue), (pmsg), (wait_ms))

/* Mutexes. */
#define plt_mutex_take(mutex, wait_ms) os_mutex_take((mutex), (wait_ms))
#define plt_mutex_give(mutex)          os_mutex_give(mutex)
#define plt_mutex_delete(mutex)        os_mutex_delete(mutex)

/* Critical sections (nesting); exit takes the value enter returned. */
#define plt_critical_enter()     os_lock()
#define plt_critical_exit(flags) os_unlock(flags)

/* Delay and time. */
#define plt_delay_ms(t)    os_delay(t)
#define plt_time_read_ms() os_sys_time_get()
#define plt_time_read_us()                                                                         \
    ((plt_reg_read32(VENDOR_BASE_ADDRESS + PLT_TIME_US_COUNTER_OFFSET) &                           \
      PLT_TIME_US_COUNTER_MASK) /                                                                  \
     PLT_TIME_US_COUNTER_MHZ)

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_OS_H */
