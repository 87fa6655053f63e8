/*
 * Heap snapshot: fills heap_info with the size counters of both RTOS heaps and the
 * sizes of their first free blocks.
 */
#ifndef SYSTEM_TRACE_TRACE_HEAP_H
#define SYSTEM_TRACE_TRACE_HEAP_H

#include "os/system_trace/trace_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* For each heap, inside one RTOS critical section per heap: total, current free and
 * minimum-ever free octets, and the sizes of up to TRACE_HEAP_MAX_NUMBER_IN_BLOCK_LIST
 * free blocks in free-list order (blocks of size 0 are not counted). */
void trace_heap(void);

#ifdef __cplusplus
}
#endif

#endif /* SYSTEM_TRACE_TRACE_HEAP_H */
