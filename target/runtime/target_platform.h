/* What the target test programs can see of the board's platform substitutes. */
#ifndef TARGET_PLATFORM_H
#define TARGET_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* Log records sent since start. */
extern uint32_t target_log_records;
/* The RTOS tick in milliseconds; os_delay and target_timers_advance advance it. */
extern uint32_t target_time_ms;

/* Software timers of the RTOS: a small fixed table. Time runs only when the test says:
 * target_timers_advance moves the tick on by ms, firing every timer that falls due on
 * the way, earliest first (a callback may start, stop or delete timers). */
void target_timers_advance(uint32_t ms);
/* Timers created and not deleted. */
unsigned target_timer_count(void);

#ifdef __cplusplus
}
#endif

#endif /* TARGET_PLATFORM_H */
