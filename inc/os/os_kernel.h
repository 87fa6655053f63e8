/*
 * RTOS internals that run-time diagnostics read in place: the task list, the waiting
 * count of a queue object, the two heaps' counters and free lists, the timer
 * create/delete counters, and the two patch hooks the RTOS calls.
 *
 * Words here are 32-bit on the chip; pointers take the host's width on a host build.
 */
#ifndef OS_KERNEL_H
#define OS_KERNEL_H

#include <stdbool.h>
#include <stdint.h>

#include "os/os_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Task list: at most OS_TASK_LIST_SIZE task control blocks. */
#define OS_TASK_LIST_SIZE 8
#define OS_TASK_NAME_SIZE 12

/* Start of a task control block. pxTopOfStack points at the task's saved context:
 * r4-r11 and the exception return value (9 words) when bit 4 of that value is set,
 * 16 more floating-point words (25 in all) when it is clear; then the hardware frame
 * r0, r1, r2, r3, r12, lr, pc, xPSR. */
typedef struct os_tcb
{
    volatile uint32_t *pxTopOfStack;
    uint32_t uxReserved[12];
    char pcTaskName[OS_TASK_NAME_SIZE];
} TCB_t;

typedef TCB_t *TaskHandle_t;

typedef struct
{
    TaskHandle_t xTaskHandle[OS_TASK_LIST_SIZE]; /* NULL in a free slot */
    uint32_t xTaskCount;
} TaskHandleList_t;

extern TaskHandleList_t *pTaskHandleList;

/* Exception-return bit that tells a saved context without floating-point registers. */
#define OS_EXC_RETURN_NO_FP_BIT (1u << 4)

/* A queue handle points at the queue object; the number of messages waiting in it is
 * the 32-bit word at this offset. */
#define OS_QUEUE_MESSAGES_WAITING_OFFSET 56

/* Heap block header; the free list of heap i starts at xStart[i] and ends with a block
 * of size 0. */
typedef struct A_BLOCK_LINK
{
    struct A_BLOCK_LINK *pxNextFreeBlock;
    uint32_t xBlockSize : 28;
    uint32_t xRamType : 3;
    uint32_t xAllocateBit : 1;
} BlockLink_t;

extern uint32_t xHeapTotalSize[RAM_TYPE_NUM];
extern uint32_t xFreeBytesRemaining[RAM_TYPE_NUM];
extern uint32_t xMinimumEverFreeBytesRemaining[RAM_TYPE_NUM];
extern BlockLink_t xStart[RAM_TYPE_NUM];

/* Software timer counters at a fixed address: timers created and deleted so far, each
 * counting up and wrapping at 16 bits. */
#define OS_TIMER_COUNTER_ADDR 0x00200E54u

typedef struct
{
    uint16_t uxTimerCreateCount;
    uint16_t uxTimerDeleteCount;
} os_timer_counter_t;

/* Patch hooks, NULL when free. patch_vTaskSwitchContext is called at every task
 * switch. patch_osif_os_timer_create is called before a timer is created, with the
 * creation's arguments (see OS_TIMER_CREATE_PATCH_FUNC); when it returns true the
 * creation is skipped and its result is *p_ret. A function of the longer signature is
 * installed with a cast through void (*)(void), the generic function pointer type. */
typedef bool (*BOOL_PATCH_FUNC)(void);
typedef bool (*OS_TIMER_CREATE_PATCH_FUNC)(void **pp_handle, const char *p_timer_name,
                                           uint32_t timer_id, uint32_t interval_ms,
                                           bool reload, void (*p_timer_callback)(void *),
                                           bool *p_ret);

extern BOOL_PATCH_FUNC patch_vTaskSwitchContext;
extern BOOL_PATCH_FUNC patch_osif_os_timer_create;

#ifdef __cplusplus
}
#endif

#endif /* OS_KERNEL_H */
