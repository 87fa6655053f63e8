/*
 * The chip's platform services, as much of them as the target test programs need on
 * the emulated board: heap over newlib's malloc, interrupt masking, a millisecond tick
 * that the test advances, software timers on that tick, and a log transport that counts
 * records.
 */
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "os_mem.h"
#include "os_sched.h"
#include "os_sync.h"
#include "os_timer.h"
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

/* ---- software timers ---- */

#define TARGET_TIMER_NUM 16

typedef struct
{
    bool used;
    bool active;
    uint32_t id;
    uint32_t period_ms;
    uint32_t due_ms;
    bool reload;
    void (*cb)(void *);
} target_timer_t;

static target_timer_t target_timers[TARGET_TIMER_NUM];

static target_timer_t *target_timer_of(void **pp_handle)
{
    if (pp_handle == NULL || *pp_handle == NULL)
    {
        return NULL;
    }
    target_timer_t *t = (target_timer_t *)*pp_handle;
    if (t < target_timers || t >= target_timers + TARGET_TIMER_NUM || !t->used)
    {
        return NULL;
    }
    return t;
}

bool os_timer_create(void **pp_handle, const char *p_timer_name, uint32_t timer_id,
                     uint32_t interval_ms, bool reload, void (*p_timer_callback)(void *))
{
    (void)p_timer_name;
    if (pp_handle == NULL || interval_ms == 0 || p_timer_callback == NULL)
    {
        return false;
    }
    for (unsigned i = 0; i < TARGET_TIMER_NUM; i++)
    {
        target_timer_t *t = &target_timers[i];
        if (!t->used)
        {
            memset(t, 0, sizeof(*t));
            t->used = true;
            t->id = timer_id;
            t->period_ms = interval_ms;
            t->reload = reload;
            t->cb = p_timer_callback;
            *pp_handle = t;
            return true;
        }
    }
    return false;
}

bool os_timer_start(void **pp_handle)
{
    target_timer_t *t = target_timer_of(pp_handle);
    if (t == NULL)
    {
        return false;
    }
    t->active = true;
    t->due_ms = target_time_ms + t->period_ms;
    return true;
}

bool os_timer_restart(void **pp_handle, uint32_t interval_ms)
{
    target_timer_t *t = target_timer_of(pp_handle);
    if (t == NULL || interval_ms == 0)
    {
        return false;
    }
    t->period_ms = interval_ms;
    return os_timer_start(pp_handle);
}

bool os_timer_stop(void **pp_handle)
{
    target_timer_t *t = target_timer_of(pp_handle);
    if (t == NULL)
    {
        return false;
    }
    t->active = false;
    return true;
}

bool os_timer_delete(void **pp_handle)
{
    target_timer_t *t = target_timer_of(pp_handle);
    if (t == NULL)
    {
        return false;
    }
    memset(t, 0, sizeof(*t));
    return true;
}

bool os_timer_state_get(void **pp_handle, uint32_t *p_timer_state)
{
    target_timer_t *t = target_timer_of(pp_handle);
    if (t == NULL || p_timer_state == NULL)
    {
        return false;
    }
    *p_timer_state = t->active ? 1u : 0u;
    return true;
}

bool os_timer_id_get(void **pp_handle, uint32_t *p_timer_id)
{
    target_timer_t *t = target_timer_of(pp_handle);
    if (t == NULL || p_timer_id == NULL)
    {
        return false;
    }
    *p_timer_id = t->id;
    return true;
}

unsigned target_timer_count(void)
{
    unsigned n = 0;
    for (unsigned i = 0; i < TARGET_TIMER_NUM; i++)
    {
        n += target_timers[i].used ? 1u : 0u;
    }
    return n;
}

void target_timers_advance(uint32_t ms)
{
    const uint32_t end = target_time_ms + ms;
    for (;;)
    {
        target_timer_t *next = NULL;
        for (unsigned i = 0; i < TARGET_TIMER_NUM; i++)
        {
            target_timer_t *t = &target_timers[i];
            if (t->used && t->active && (int32_t)(end - t->due_ms) >= 0 &&
                (next == NULL || (int32_t)(t->due_ms - next->due_ms) < 0))
            {
                next = t;
            }
        }
        if (next == NULL)
        {
            break;
        }
        if ((int32_t)(next->due_ms - target_time_ms) > 0)
        {
            target_time_ms = next->due_ms;
        }
        if (next->reload)
        {
            next->due_ms += next->period_ms;
        }
        else
        {
            next->active = false;
        }
        next->cb(next);
    }
    target_time_ms = end;
}
