/*
 * Bit pools, octet utilities, random octets and system reset. The functions are
 * provided by the mesh stack outside the library.
 */
#ifndef PLATFORM_MISC_H
#define PLATFORM_MISC_H

#include <stdbool.h>
#include <stdint.h>

#include "platform/wdg.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Octets of storage for a bit pool of bit_num bits. */
#define plt_bit_pool_size(bit_num) (((bit_num) + 7) / 8)

/* Resets the system through the watchdog; the reason is not used. */
#define plt_reset(reason)                                                                          \
    do                                                                                             \
    {                                                                                              \
        (void)(reason);                                                                            \
        WDG_SystemReset(RESET_ALL, UPPER_CMD_RESET);                                               \
    } while (0)

/* Fills len octets with random values. */
void plt_rand(void *pbuf, uint32_t len);

/* Reverses the order of len octets in place. */
void plt_swap1(void *pbuf, uint32_t len);

/* Bit pools: bit n is bit n % 8 of octet n / 8. */
bool plt_bit_pool_get(const void *pool, uint32_t bit);
void plt_bit_pool_set(void *pool, uint32_t bit, bool value);
/* Number of set bits in the first octet_num octets. */
uint32_t plt_bit_pool_count(const void *pool, uint32_t octet_num);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_MISC_H */
