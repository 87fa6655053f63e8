#include "adc_digest.h"

#include <stdio.h>
#include <string.h>

#include "adc_k_lib.h"

namespace
{

const uint32_t kAdcOffset = 0xDD; /* eFuse offset of the first calibration octet */

struct poly
{
    int a, b, c;
};

void put_le(uint8_t *e, int pos, const poly &p)
{
    uint32_t b = (uint32_t)p.b & 0xFFFFFFu;
    e[pos - 1] = (uint8_t)p.a;
    e[pos] = (uint8_t)(p.a >> 8);
    e[pos + 1] = (uint8_t)b;
    e[pos + 2] = (uint8_t)(b >> 8);
    e[pos + 3] = (uint8_t)(b >> 16);
    e[pos + 4] = (uint8_t)p.c;
    e[pos + 5] = (uint8_t)(p.c >> 8);
}

/* Layout version 1: four polynomials, resistance, version. */
void layout_v1(uint8_t e[EFUSE_ADC_NUM], const poly p[4])
{
    memset(e, 0xFF, EFUSE_ADC_NUM);
    for (int i = 0; i < 4; i++)
    {
        put_le(e, 1 + 7 * i, p[i]);
    }
    e[28] = 0x34;
    e[29] = 0x12;
    e[30] = 1;
}

uint32_t bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

} // namespace

int adc_digest(adc_efuse_write_pf efuse_write)
{
    /* Coefficients of the size production writes, of both signs, and extremes. */
    static const poly sets[][4] = {
        {{-113, 88123, -3}, {25, 45110, 12}, {-7, 176200, -1625}, {3, 90555, -810}},
        {{32767, 8388607, 32767}, {-32768, -8388608, -32768}, {1, 1, 1}, {-1, -1, -1}},
        {{0, 0, 0}, {12345, -4000000, 9999}, {-20000, 7000000, -5000}, {77, -77, 7}},
    };
    static const uint16_t xs[] = {0, 1, 2, 3, 97, 511, 1000, 1024, 2047, 2048, 3000, 4094, 4095};
    int failed = 0;

    for (size_t s = 0; s < sizeof(sets) / sizeof(sets[0]); s++)
    {
        uint8_t area[EFUSE_ADC_NUM];
        layout_v1(area, sets[s]);
        efuse_write(kAdcOffset, area, sizeof(area));
        ADC_K_Version = ADC_K_VERSION_NOT_READ;
        if (!ADC_CalibrationInit())
        {
            printf("set %lu: calibration not loaded\n", (unsigned long)s);
            failed++;
            continue;
        }
        for (int mode = DIVIDE_SINGLE_MODE; mode <= BYPASS_DIFFERENTIAL_MODE; mode++)
        {
            printf("set %lu mode %d:", (unsigned long)s, mode);
            for (uint16_t x : xs)
            {
                ADC_ErrorStatus st = NO_ERROR;
                float v = ADC_GetVoltage((ADC_SampleMode)mode, x, &st);
                printf(" %08lx", (unsigned long)bits(v));
                if (st != NO_ERROR)
                {
                    printf("/e%d", st);
                }
            }
            printf("\n");
        }
    }
    return failed;
}
