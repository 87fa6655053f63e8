/* The scheduler's public header compiles as C11. */
#include "gap_scheduler.h"

int gap_scheduler_header_c11(void)
{
    gap_sched_state_t state = {0};
    state.scan = GAP_SCHED_STATE_ACTIVE;
    return (int)sizeof(gap_sched_task_t) + state.device_state;
}
