/*
 * Heap snapshot: fills heap_info with the size counters of both RTOS heaps and the
 * sizes of their first free blocks.
 */
#ifndef SYSTEM_TRACE_TRACE_HEAP_H
#define SYSTEM_TRACE_TRACE_HEAP_H

#include "os/system_trace/trace_config.h"

/* Blocks the free-list walk visits at most (sized or not), so that a damaged list that
 * cycles or runs on through blocks of size 0 cannot keep the RTOS lock forever. */
#define TRACE_HEAP_MAX_WALK_STEPS 64

#ifdef __cplusplus
extern "C" {
#endif

/* For each heap, inside one RTOS critical section per heap: total, current free and
 * minimum-ever free octets, and the sizes of up to TRACE_HEAP_MAX_NUMBER_IN_BLOCK_LIST
 * free blocks in free-list order (blocks of size 0 are not counted). The walk ends at a
 * null link or after TRACE_HEAP_MAX_WALK_STEPS blocks, whichever comes first. */
void trace_heap(void);

#ifdef __cplusplus
}
#endif

#endif /* SYSTEM_TRACE_TRACE_HEAP_H */
