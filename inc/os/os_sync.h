/*
 * RTOS synchronisation: mutexes, counting semaphores and the interrupt-masking
 * critical section.
 */
#ifndef OS_SYNC_H
#define OS_SYNC_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Masks interrupts and returns the previous state, to be handed to os_unlock.
 * Critical sections nest. */
uint32_t os_lock(void);
void os_unlock(uint32_t flags);

bool os_mutex_create(void **pp_handle);
bool os_mutex_delete(void *p_handle);
/* true when taken within wait_ms (0xFFFFFFFF: wait for ever). */
bool os_mutex_take(void *p_handle, uint32_t wait_ms);
/* false when the caller does not hold the mutex. */
bool os_mutex_give(void *p_handle);

bool os_sem_create(void **pp_handle, uint32_t init_count, uint32_t max_count);
bool os_sem_delete(void *p_handle);
/* true when a count was taken within wait_ms (0xFFFFFFFF: wait for ever). */
bool os_sem_take(void *p_handle, uint32_t wait_ms);
/* false when the count is already at its maximum. */
bool os_sem_give(void *p_handle);

#ifdef __cplusplus
}
#endif

#endif /* OS_SYNC_H */
