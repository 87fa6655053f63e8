/*
 * The chip's platform services, as much of them as the target test programs need on
 * the emulated board: heap over newlib's malloc, interrupt masking, a millisecond tick
 * that the test advances, and a log transport that counts records.
 */
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "os_mem.h"
#include "os_sched.h"
#include "os_sync.h"
#include "target_platform.h"
#include "trace.h"

uint32_t target_log_records;
uint32_t target_time_ms;

void *os_mem_alloc_intern(RAM_TYPE ram_type, size_t size, const char *p_func, uint32_t file_line)
{
    (void)ram_type;
    (void)p_func;
    (void)file_line;
    return malloc(size);
}

void *os_mem_zalloc_intern(RAM_TYPE ram_type, size_t size, const char *p_func, uint32_t file_line)
{
    (void)ram_type;
    (void)p_func;
    (void)file_line;
    return calloc(1, size);
}

void os_mem_free(void *p_block)
{
    free(p_block);
}

uint32_t os_lock(void)
{
    uint32_t primask;
    __asm volatile("mrs %0, primask\n cpsid i" : "=r"(primask)::"memory");
    return primask;
}

void os_unlock(uint32_t flags)
{
    __asm volatile("msr primask, %0" ::"r"(flags) : "memory");
}

uint32_t os_sys_time_get(void)
{
    return target_time_ms;
}

void os_delay(uint32_t ms)
{
    target_time_ms += ms;
}

void log_buffer(uint32_t info, const char *p_fmt, uint32_t param_num, ...)
{
    (void)info;
    (void)p_fmt;
    (void)param_num;
    target_log_records++;
}

void log_direct(uint32_t info, const char *p_fmt, ...)
{
    (void)info;
    (void)p_fmt;
    target_log_records++;
}

uint32_t trace_binary(uint32_t info, uint16_t length, const void *p_data)
{
    (void)info;
    (void)length;
    (void)p_data;
    return 0;
}
