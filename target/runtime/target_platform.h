/* What the target test programs can see of the board's platform substitutes. */
#ifndef TARGET_PLATFORM_H
#define TARGET_PLATFORM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Log records sent since start. */
extern uint32_t target_log_records;
/* The RTOS tick in milliseconds; os_delay advances it. */
extern uint32_t target_time_ms;

#ifdef __cplusplus
}
#endif

#endif /* TARGET_PLATFORM_H */
