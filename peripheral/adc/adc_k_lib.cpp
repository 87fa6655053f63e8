/*
 * ADC calibration from the eFuse calibration area.
 *
 * E[i] below is EFUSE_ADC_Read_Value[i]: E[1..31] are the eFuse octets at offsets
 * 0xDD..0xFB, E[0] and E[32] mark a completed read.
 */
#include "adc_k_lib.h"

#include "platform/plt_reg.h"

const uint16_t EFUSE_ADC_Addr[EFUSE_ADC_NUM] = {
    0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC,
    0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB,
};

uint8_t EFUSE_ADC_Read_Value[EFUSE_ADC_READ_NUM];
int16_t ADC_K_Version = ADC_K_VERSION_NOT_READ;
ADC_K_Value ADC_Divide_Single_Value;
ADC_K_Value ADC_Bypass_Single_Value;
ADC_K_Value ADC_Divide_Diff_Value;
ADC_K_Value ADC_Bypass_Diff_Value;
uint16_t ADC_Resistance_Value;

namespace
{

/* Positions in EFUSE_ADC_Read_Value. */
enum
{
    E_DIVIDE_SINGLE = 1,
    E_BYPASS_SINGLE = 8,
    E_DIVIDE_DIFF = 15,
    E_BYPASS_DIFF = 22,
    E_RES_LOW = 29,
    E_RES_HIGH = 30,
    E_VERSION = 31,
    E_BYPASS_SINGLE_BE = 9, /* version -2: big-endian, shifted by one octet */
};

const int16_t VERSION_OLD_BYPASS_LE = -1;
const int16_t VERSION_OLD_BYPASS_BE = -2;
const int16_t VERSION_BLANK = -3;

const uint16_t SAMPLE_MAX = 4095;
const int32_t DIFF_ZERO = 2048;

uint8_t *const E = EFUSE_ADC_Read_Value;

void adc_read_efuse(void)
{
    E[0] = EFUSE_ADC_READ_HEAD;
    /* The low octet of the little-endian word at base + offset is the octet at that
     * address. It is read on its own: most offsets are not multiples of four, and a
     * 32-bit access there would be unaligned. */
    for (unsigned i = 0; i < EFUSE_ADC_NUM; i++)
        E[i + 1] = plt_reg_read8(EFUSE_ON_RAM_BASE + EFUSE_ADC_Addr[i]);
    E[EFUSE_ADC_READ_NUM - 1] = EFUSE_ADC_READ_TAIL;
}

bool adc_read_complete(void)
{
    return E[0] == EFUSE_ADC_READ_HEAD && E[EFUSE_ADC_READ_NUM - 1] == EFUSE_ADC_READ_TAIL;
}

/* Stores a, b, c from their raw octet values; b is 24 bits with its top octet b2. */
void adc_set_value(ADC_K_Value *v, uint16_t a, uint8_t b0, uint8_t b1, uint8_t b2, uint16_t c)
{
    uint32_t b = (uint32_t)b0 | ((uint32_t)b1 << 8) | ((uint32_t)b2 << 16);
    v->Sign_Bit_B = (uint8_t)(b2 >> 7);
    if (v->Sign_Bit_B)
        b |= 0xFF000000u;
    v->Coefficient_A = (int16_t)a;
    v->Coefficient_B = (int32_t)b;
    v->Coefficient_C = (int16_t)c;
}

/* Seven little-endian octets at E[p]: a (2), b (3), c (2). */
void adc_decode_le(ADC_K_Value *v, unsigned p)
{
    adc_set_value(v, (uint16_t)(E[p] | (E[p + 1] << 8)), E[p + 2], E[p + 3], E[p + 4],
                  (uint16_t)(E[p + 5] | (E[p + 6] << 8)));
}

/* The same fields, most significant octet first. */
void adc_decode_be(ADC_K_Value *v, unsigned p)
{
    adc_set_value(v, (uint16_t)((E[p] << 8) | E[p + 1]), E[p + 4], E[p + 3], E[p + 2],
                  (uint16_t)((E[p + 5] << 8) | E[p + 6]));
}

const ADC_K_Value *adc_mode_value(ADC_SampleMode mode)
{
    switch (mode)
    {
    case DIVIDE_SINGLE_MODE:
        return &ADC_Divide_Single_Value;
    case BYPASS_SINGLE_MODE:
        return &ADC_Bypass_Single_Value;
    case DIVIDE_DIFFERENTIAL_MODE:
        return &ADC_Divide_Diff_Value;
    default:
        return &ADC_Bypass_Diff_Value;
    }
}

float adc_fail(ADC_ErrorStatus *pErrorStatus, ADC_ErrorStatus status)
{
    if (pErrorStatus)
        *pErrorStatus = status;
    return 0.0f;
}

} // namespace

bool ADC_CalibrationInit(void)
{
    adc_read_efuse();

    if (E[E_RES_LOW] == 0xFF && E[E_RES_HIGH] == 0xFF && E[E_VERSION] == 0xFF)
    {
        ADC_K_Version = VERSION_BLANK;
        return false;
    }
    if (E[E_RES_LOW] == 0xFF && E[E_RES_HIGH] == 0x00 && E[E_VERSION] == 0xFF)
    {
        ADC_K_Version = VERSION_OLD_BYPASS_BE;
    }
    else if (E[E_RES_LOW] == 0xFF && E[E_RES_HIGH] == 0xFF && E[E_VERSION] == 0x00 &&
             E[23] == 0xFF && E[24] == 0xFF && E[25] == 0xFF && E[26] == 0xFF)
    {
        ADC_K_Version = VERSION_OLD_BYPASS_LE;
    }
    else
    {
        /* Nothing is stored on these paths: the version keeps its previous value. */
        if (E[E_VERSION] == 0xFF)
            return false;
        if (E[E_DIVIDE_SINGLE] == 0xFF && E[E_BYPASS_SINGLE] == 0xFF && E[E_DIVIDE_DIFF] == 0xFF &&
            E[E_BYPASS_DIFF] == 0xFF)
            return false;
        if (E[E_VERSION] == ADC_K_VERSION_NOT_READ)
            return false;
        ADC_K_Version = E[E_VERSION];
    }

    switch (ADC_K_Version)
    {
    case 0:
    case 1:
        adc_decode_le(&ADC_Divide_Single_Value, E_DIVIDE_SINGLE);
        adc_decode_le(&ADC_Bypass_Single_Value, E_BYPASS_SINGLE);
        adc_decode_le(&ADC_Divide_Diff_Value, E_DIVIDE_DIFF);
        adc_decode_le(&ADC_Bypass_Diff_Value, E_BYPASS_DIFF);
        ADC_Resistance_Value = (uint16_t)(E[E_RES_LOW] | (E[E_RES_HIGH] << 8));
        return true;
    case VERSION_OLD_BYPASS_LE:
        adc_decode_le(&ADC_Bypass_Single_Value, E_BYPASS_SINGLE);
        return true;
    case VERSION_OLD_BYPASS_BE:
        adc_decode_be(&ADC_Bypass_Single_Value, E_BYPASS_SINGLE_BE);
        return true;
    default:
        return false;
    }
}

float ADC_GetVoltage(ADC_SampleMode vSampleMode, uint16_t vSampleData,
                     ADC_ErrorStatus *pErrorStatus)
{
    if (vSampleMode < DIVIDE_SINGLE_MODE || vSampleMode > BYPASS_DIFFERENTIAL_MODE ||
        vSampleData > SAMPLE_MAX)
        return adc_fail(pErrorStatus, PARAMETER_ERROR);

    if (!adc_read_complete())
    {
        ADC_CalibrationInit();
        if (!adc_read_complete())
            return adc_fail(pErrorStatus, RAM_DATA_ERROR);
    }

    if (ADC_K_Version == EFUSE_ADC_READ_HEAD || ADC_K_Version == ADC_K_VERSION_NOT_READ)
        return adc_fail(pErrorStatus, NO_CALIBRATION);
    if (ADC_K_Version != VERSION_OLD_BYPASS_BE && ADC_K_Version != VERSION_OLD_BYPASS_LE &&
        ADC_K_Version != 0 && ADC_K_Version != 1)
        return adc_fail(pErrorStatus, VERSION_ERROR);
    if (ADC_K_Version < 0 && vSampleMode != BYPASS_SINGLE_MODE)
        return adc_fail(pErrorStatus, PARAMETER_ERROR);

    bool differential =
        vSampleMode == DIVIDE_DIFFERENTIAL_MODE || vSampleMode == BYPASS_DIFFERENTIAL_MODE;
    int32_t x = differential ? (int32_t)vSampleData - DIFF_ZERO : (int32_t)vSampleData;
    const ADC_K_Value *k = adc_mode_value(vSampleMode);

    /* Each step is evaluated in double and rounded to float before the next one. The
     * product b * x is formed in double: it can exceed 32 bits for large b. */
    double x2 = (double)(x * x) / COEFFICIENT_A_EXPONENT;
    float v = (float)((double)k->Coefficient_A * x2);
    v = (float)((double)v + (double)k->Coefficient_B * (double)x / COEFFICIENT_B_EXPONENT);
    v = (float)((double)v + (double)k->Coefficient_C / COEFFICIENT_C_EXPONENT);

    if (!differential)
        return v < 0.0f ? 0.0f : v;
    return ADC_K_Version == 1 ? v : -v;
}

uint16_t ADC_GetResistance(void)
{
    if (!adc_read_complete())
        ADC_CalibrationInit();
    return ADC_K_Version == 1 ? ADC_Resistance_Value : 0;
}
