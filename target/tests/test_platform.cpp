/*
 * Platform code of the node core as Thumb code: the frame check sequence, the intrusive
 * list and the time-difference arithmetic.
 */
#include <string.h>

#include "crc8ets.h"
#include "harness.h"
#include "platform_list.h"
#include "platform_os.h"

namespace
{

/* Bit-serial CRC of TS 27.010, independent of the table. */
uint8_t fcs_bitwise(const uint8_t *p, size_t n)
{
    uint8_t reg = 0xFF;
    for (size_t i = 0; i < n; ++i)
    {
        for (int b = 0; b < 8; ++b)
        {
            bool in = ((p[i] >> b) & 1) != (reg & 1);
            reg = (uint8_t)(reg >> 1);
            if (in)
            {
                reg ^= 0xE0;
            }
        }
    }
    return (uint8_t)~reg;
}

void check_fcs(void)
{
    struct
    {
        const char *data;
        uint8_t fcs;
    } known[] = {{"", 0x00}, {"00", 0x30}, {"616263", 0xDB}, {"033f01", 0x1C}, {"037301", 0xD7}};
    for (const auto &k : known)
    {
        uint8_t d[8];
        size_t n = th_hex(k.data, d, sizeof(d));
        TH_CHECK(crc8EtsGen(d, (WORD)n) == k.fcs);
        TH_CHECK(crc8EtsCheck(d, (WORD)n, k.fcs));
    }

    uint32_t x = 7;
    for (int round = 0; round < 50; round++)
    {
        uint8_t d[64];
        size_t n = (size_t)(round % 64);
        for (size_t i = 0; i < n; i++)
        {
            x = x * 1103515245u + 12345u;
            d[i] = (uint8_t)(x >> 16);
        }
        uint8_t fcs = crc8EtsGen(d, (WORD)n);
        TH_CHECK(fcs == fcs_bitwise(d, n));
        if (n > 0)
        {
            d[n / 2] ^= 0x10;
            TH_CHECK(!crc8EtsCheck(d, (WORD)n, fcs));
        }
    }
}

struct item
{
    item *pnext;
    int value;
};

int list_values(const plt_list_t *l, int *out, int cap)
{
    int n = 0;
    for (const item *p = (const item *)l->pfirst; p != NULL && n < cap; p = p->pnext)
    {
        out[n++] = p->value;
    }
    return n;
}

void check_list(void)
{
    plt_list_t l;
    memset(&l, 0, sizeof(l));
    item a = {NULL, 1}, b = {NULL, 2}, c = {NULL, 3}, d = {NULL, 4};
    int v[8];

    TH_CHECK(plt_list_pop(&l) == NULL);
    plt_list_push(&l, &a);
    plt_list_push(&l, &c);
    plt_list_insert(&l, &a, &b); /* 1 2 3 */
    plt_list_insert(&l, NULL, &d); /* 4 1 2 3 */
    TH_CHECK(l.count == 4);
    TH_CHECK(list_values(&l, v, 8) == 4 && v[0] == 4 && v[1] == 1 && v[2] == 2 && v[3] == 3);
    TH_CHECK(l.plast == (plt_list_e_t *)&c);

    plt_list_delete(&l, &b, &c); /* tail: 4 1 2 */
    TH_CHECK(l.plast == (plt_list_e_t *)&b && l.count == 3);
    plt_list_delete(&l, NULL, &d); /* head: 1 2 */
    TH_CHECK(l.pfirst == (plt_list_e_t *)&a);
    TH_CHECK(plt_list_pop(&l) == &a);
    TH_CHECK(plt_list_pop(&l) == &b);
    TH_CHECK(l.count == 0 && plt_list_pop(&l) == NULL);
}

void check_time_diff(void)
{
    const uint32_t us = PLT_TIME_DIFF_US_FLAG;
    struct
    {
        uint32_t begin_ms, begin_us, end_ms, end_us, expected;
    } cases[] = {
        {1000, 100, 2600, 1600100, us | 1600000},
        {1000, 5, 2601, 7, 1601},
        {0, 0, 3600000, 0, 3600000},
        {500, 1234, 500, 1234, us | 1677721},
        {500, 1234, 1500, 1234, us | 1677721},
        {10, 100, 10, 350, us | 250},
        {10, 1677000, 11, 500, us | (500 + 1677721 - 1677000)},
        {0xFFFFFFF0u, 1000, 0x10, 33000, us | 32000},
        {0xFFFFFFF0u, 0, 0x00000700u, 0, 0x710},
    };
    for (const auto &c : cases)
    {
        uint32_t got = plt_time_diff(c.begin_ms, c.begin_us, c.end_ms, c.end_us);
        TH_CHECK(got == c.expected);
        if (got != c.expected)
        {
            printf("  plt_time_diff(%lu, %lu, %lu, %lu) = 0x%lx\n", (unsigned long)c.begin_ms,
                   (unsigned long)c.begin_us, (unsigned long)c.end_ms, (unsigned long)c.end_us,
                   (unsigned long)got);
        }
    }
}

} // namespace

int main(void)
{
    check_fcs();
    check_list();
    check_time_diff();
    return th_finish("platform");
}
