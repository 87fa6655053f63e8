/*
 * The records the trace modules fill for a reader. Weak, so an application that wants
 * them somewhere of its own (a fixed address for a debugger script, say) defines them
 * itself and its definitions take their place.
 */
#include "os/system_trace/trace_config.h"

#define TRACE_WEAK __attribute__((weak))

extern "C"
{
TRACE_WEAK HEAP_INFO heap_info[TRACE_HEAP_TYPE_NUM];
TRACE_WEAK TIMER_INFO timer_info;
TRACE_WEAK STACK_INFO stack_info;
TRACE_WEAK QUEUE_INFO queue_info[MAX_QUEUE_OBJECTS_NUM];
}
