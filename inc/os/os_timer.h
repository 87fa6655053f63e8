/*
 * RTOS software timers. A timer is named by the address of the caller's handle
 * variable; the handle stays NULL when creation is refused. On expiry the callback runs
 * in the RTOS timer context with the timer's handle as its argument.
 */
#ifndef OS_TIMER_H
#define OS_TIMER_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a timer (not started) with the given name, identifier, period and reload
 * flag; false and *pp_handle untouched when refused (period 0, no timer left). */
bool os_timer_create(void **pp_handle, const char *p_timer_name, uint32_t timer_id,
                     uint32_t interval_ms, bool reload, void (*p_timer_callback)(void *));

/* (Re)starts the timer with its current period, counted from now. */
bool os_timer_start(void **pp_handle);

/* Changes the period and (re)starts the timer, counted from now. */
bool os_timer_restart(void **pp_handle, uint32_t interval_ms);

/* Stops the timer; a stopped timer never fires until started again. */
bool os_timer_stop(void **pp_handle);

/* Deletes the timer; the caller clears its copy of the handle afterwards. */
bool os_timer_delete(void **pp_handle);

/* *p_timer_state becomes non-zero while the timer runs, zero otherwise. */
bool os_timer_state_get(void **pp_handle, uint32_t *p_timer_state);

/* *p_timer_id becomes the identifier given at creation. */
bool os_timer_id_get(void **pp_handle, uint32_t *p_timer_id);

#ifdef __cplusplus
}
#endif

#endif /* OS_TIMER_H */
