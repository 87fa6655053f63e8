/*
 * Heap snapshot: the RTOS heaps' counters and the sizes of their first free blocks,
 * read in place under the RTOS lock (one heap at a time, so interrupts stay masked only
 * briefly).
 */
#include <stddef.h>

#include "os/os_kernel.h"
#include "os/os_sync.h"
#include "os/system_trace/trace_heap.h"

static_assert(TRACE_HEAP_TYPE_NUM == RAM_TYPE_NUM, "one snapshot per RTOS heap");

extern "C" void trace_heap(void)
{
    for (uint32_t heap = 0; heap < TRACE_HEAP_TYPE_NUM; ++heap)
    {
        HEAP_INFO *info = &heap_info[heap];
        uint32_t flags = os_lock();
        info->total_size = xHeapTotalSize[heap];
        info->curr_remain_size = xFreeBytesRemaining[heap];
        info->minimum_ever_free_size = xMinimumEverFreeBytesRemaining[heap];

        /* The list runs in address order from the head to an end marker of size 0. A
         * damaged list may cycle or run on through blocks of size 0, which the count of
         * sizes does not bound: the number of blocks visited does. */
        uint32_t number = 0;
        uint32_t steps = 0;
        for (const BlockLink_t *block = xStart[heap].pxNextFreeBlock;
             block != NULL && number < TRACE_HEAP_MAX_NUMBER_IN_BLOCK_LIST &&
             steps < TRACE_HEAP_MAX_WALK_STEPS;
             block = block->pxNextFreeBlock, ++steps)
        {
            uint32_t size = block->xBlockSize; /* the low 28 bits of the size word */
            if (size != 0)
                info->free_size_list.size[number++] = size;
        }
        info->free_size_list.number = number;
        os_unlock(flags);

        /* Sizes left from an earlier, longer snapshot are cleared. */
        for (uint32_t i = number; i < TRACE_HEAP_MAX_NUMBER_IN_BLOCK_LIST; ++i)
            info->free_size_list.size[i] = 0;
    }
}
