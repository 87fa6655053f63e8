/* Bit pools and octet order: small utilities the node core and the stack share. */
#include "platform_misc.h"

bool plt_bit_pool_get(const void *pool, uint32_t bit)
{
    const uint8_t *p = (const uint8_t *)pool;
    return ((p[bit / 8] >> (bit % 8)) & 1u) != 0;
}

void plt_bit_pool_set(void *pool, uint32_t bit, bool value)
{
    uint8_t *p = (uint8_t *)pool;
    if (value)
    {
        p[bit / 8] = (uint8_t)(p[bit / 8] | (1u << (bit % 8)));
    }
    else
    {
        p[bit / 8] = (uint8_t)(p[bit / 8] & ~(1u << (bit % 8)));
    }
}

uint32_t plt_bit_pool_count(const void *pool, uint32_t octet_num)
{
    const uint8_t *p = (const uint8_t *)pool;
    uint32_t n = 0;
    for (uint32_t i = 0; i < octet_num; i++)
    {
        for (uint8_t v = p[i]; v != 0; v = (uint8_t)(v & (v - 1)))
        {
            n++;
        }
    }
    return n;
}

void plt_swap1(void *pbuf, uint32_t len)
{
    uint8_t *p = (uint8_t *)pbuf;
    for (uint32_t i = 0; i < len / 2; i++)
    {
        uint8_t t = p[i];
        p[i] = p[len - 1 - i];
        p[len - 1 - i] = t;
    }
}
