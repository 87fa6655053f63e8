/*
 * RTOS heap interface: two heaps, each allocation names the heap it comes from and,
 * through the recording form, the calling function and source line.
 */
#ifndef OS_MEM_H
#define OS_MEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Heap kinds. Stored in one octet where records keep it. */
typedef enum
{
    RAM_TYPE_DATA_ON = 0,   /* data heap, retained in low power */
    RAM_TYPE_BUFFER_ON = 1, /* buffer heap */
    RAM_TYPE_NUM = 2
} RAM_TYPE;

/* Older name of the data heap. */
#define RAM_TYPE_DATA_OFF RAM_TYPE_DATA_ON

/* Allocates size octets from the heap ram_type; NULL when the heap cannot supply them.
 * p_func and file_line name the caller for the heap's accounting. */
void *os_mem_alloc_intern(RAM_TYPE ram_type, size_t size, const char *p_func, uint32_t file_line);

/* As os_mem_alloc_intern, the block zero-filled. */
void *os_mem_zalloc_intern(RAM_TYPE ram_type, size_t size, const char *p_func, uint32_t file_line);

/* Returns a block to the heap it came from; NULL is ignored. */
void os_mem_free(void *p_block);

/* Octets still free in the heap ram_type. */
size_t os_mem_peek(RAM_TYPE ram_type);

#define os_mem_alloc(ram_type, size) \
    os_mem_alloc_intern((ram_type), (size), __func__, __LINE__)
#define os_mem_zalloc(ram_type, size) \
    os_mem_zalloc_intern((ram_type), (size), __func__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif /* OS_MEM_H */
