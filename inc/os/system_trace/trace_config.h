/*
 * Run-time trace of the RTOS: sizes, fixed addresses, and the records the trace
 * modules fill for a reader (a debugger or the application).
 *
 * The records are defined (weakly) in the trace library; an application that wants
 * them at a place of its own defines them itself with these types.
 */
#ifndef SYSTEM_TRACE_TRACE_CONFIG_H
#define SYSTEM_TRACE_TRACE_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_TASK_COUNT_FOR_DEBUG 8      /* slots of the RTOS task list */
#define configMAX_TASK_NAME_LEN 10      /* task name octets kept in STACK_INFO */
#define TRACE_HEAP_TYPE_NUM 2           /* the data heap and the buffer heap */
#define TRACE_HEAP_MAX_NUMBER_IN_BLOCK_LIST 16
#define MAX_TIMER_NUM 32                /* the RTOS's software timer pool */
#define MAX_QUEUE_OBJECTS_NUM 8         /* queues watched at a task switch */

/* Fixed addresses of the RTOS and of the low-power counters. */
#define TIMER_COUNTER_ADDR 0x00200E54u  /* {create count, delete count}, 16 bits each */
#define MAIN_STACK_START_ADDRESS 0x00203400u
#define LPS_WK_COUNT_ADDR 0x00201B1Cu
#define LPS_WK_TIME_ADDR 0x00201B20u
#define LPS_TOTAL_TIME 0x00201B24u

/* Sizes of the free blocks of one heap, in free-list order; number of them kept. */
typedef struct
{
    uint32_t number;
    uint32_t size[TRACE_HEAP_MAX_NUMBER_IN_BLOCK_LIST];
} BLOCK_SIZE_LIST;

/* Snapshot of one heap (octets). */
typedef struct
{
    uint32_t total_size;
    uint32_t curr_remain_size;
    uint32_t minimum_ever_free_size;
    BLOCK_SIZE_LIST free_size_list;
} HEAP_INFO;

/* Software timers in use now, and the fewest ever left free. */
typedef struct
{
    uint16_t curr_used_num;
    uint16_t minimum_ever_remain_num;
} TIMER_INFO;

/* Stack use of one task. */
typedef struct
{
    uint32_t task_id;
    uint32_t minimum_ever_remain_size;
    char task_name[configMAX_TASK_NAME_LEN];
} TASK_STACK_INFO_BLOCK;

typedef struct
{
    uint32_t task_number;
    TASK_STACK_INFO_BLOCK task_stack_info[MAX_TASK_COUNT_FOR_DEBUG];
    uint32_t main_stack_minimum_ever_remain_size;
} STACK_INFO;

/* Fill level of one message queue. */
typedef struct
{
    uint16_t capacity_num;
    uint16_t curr_num_in_queue;
    uint16_t maximum_ever_num_in_queue;
    uint16_t reserved;
} QUEUE_INFO;

/* Filled by trace_heap (one per heap, indexed by RAM_TYPE). */
extern HEAP_INFO heap_info[TRACE_HEAP_TYPE_NUM];
/* Filled by trace_timer_init, trace_timer and the timer-creation hook. */
extern TIMER_INFO timer_info;
/* Kept for other trace modules; nothing in this library fills them. */
extern STACK_INFO stack_info;
extern QUEUE_INFO queue_info[MAX_QUEUE_OBJECTS_NUM];

#ifdef __cplusplus
}
#endif

#endif /* SYSTEM_TRACE_TRACE_CONFIG_H */
