/*
 * RTOS scheduling and time: delays and the tick time in milliseconds.
 */
#ifndef OS_SCHED_H
#define OS_SCHED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks the calling task for ms milliseconds. */
void os_delay(uint32_t ms);

/* RTOS tick time in milliseconds since start; wraps after 2^32 ms. */
uint32_t os_sys_time_get(void);

#ifdef __cplusplus
}
#endif

#endif /* OS_SCHED_H */
