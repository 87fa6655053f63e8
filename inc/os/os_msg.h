/*
 * RTOS message queues: FIFOs of fixed-size items copied in and out. The recording
 * forms pass the calling function and source line.
 */
#ifndef OS_MSG_H
#define OS_MSG_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wait argument meaning "until it can be done". */
#define OS_WAIT_FOREVER 0xFFFFFFFFu

/* Creates a queue of msg_num items of msg_size octets; false and *pp_handle untouched
 * when refused. */
bool os_msg_queue_create_intern(void **pp_handle, uint32_t msg_num, uint32_t msg_size,
                                const char *p_func, uint32_t file_line);

bool os_msg_queue_delete_intern(void *p_handle, const char *p_func, uint32_t file_line);

/* Number of items waiting in the queue. */
bool os_msg_queue_peek_intern(void *p_handle, uint32_t *p_msg_num, const char *p_func,
                              uint32_t file_line);

/* Copies one item into the queue; false when the queue is full. */
bool os_msg_send_intern(void *p_handle, void *p_msg, uint32_t wait_ms, const char *p_func,
                        uint32_t file_line);

/* Copies the oldest item out and removes it; false when the queue is empty. */
bool os_msg_recv_intern(void *p_handle, void *p_msg, uint32_t wait_ms, const char *p_func,
                        uint32_t file_line);

#define os_msg_queue_create(pp_handle, msg_num, msg_size) \
    os_msg_queue_create_intern((pp_handle), (msg_num), (msg_size), __func__, __LINE__)
#define os_msg_queue_delete(p_handle) \
    os_msg_queue_delete_intern((p_handle), __func__, __LINE__)
#define os_msg_queue_peek(p_handle, p_msg_num) \
    os_msg_queue_peek_intern((p_handle), (p_msg_num), __func__, __LINE__)
#define os_msg_send(p_handle, p_msg, wait_ms) \
    os_msg_send_intern((p_handle), (p_msg), (wait_ms), __func__, __LINE__)
#define os_msg_recv(p_handle, p_msg, wait_ms) \
    os_msg_recv_intern((p_handle), (p_msg), (wait_ms), __func__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif /* OS_MSG_H */
