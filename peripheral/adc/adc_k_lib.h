/*
 * ADC calibration: converts raw 12-bit ADC samples into volts with the per-chip
 * coefficients that production wrote into eFuse.
 *
 * The calibration area is 31 eFuse octets read from the RAM copy of the eFuse. It holds
 * one quadratic polynomial per sampling mode (V = a * x^2 / 1e8 + b * x / 1e5 + c / 10)
 * and, on layout version 1, a resistance value. Older parts carry older layouts
 * (versions -1 and -2) with the bypass single-ended polynomial only.
 */
#ifndef ADC_K_LIB_H
#define ADC_K_LIB_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* RAM copy of the eFuse: the octet at eFuse offset p is the low octet of the 32-bit
 * word at EFUSE_ON_RAM_BASE + p. */
#define EFUSE_ON_RAM_BASE 0x002027B4u

#define EFUSE_ADC_NUM       31 /* calibration octets in eFuse */
#define EFUSE_ADC_READ_NUM  33 /* with the two read markers */
#define EFUSE_ADC_READ_HEAD 0x55u
#define EFUSE_ADC_READ_TAIL 0xAAu

/* Value of ADC_K_Version before any read. */
#define ADC_K_VERSION_NOT_READ 0xAA

#define COEFFICIENT_A_EXPONENT 100000000.0
#define COEFFICIENT_B_EXPONENT 100000.0
#define COEFFICIENT_C_EXPONENT 10.0

typedef enum ADC_SampleMode
{
    DIVIDE_SINGLE_MODE = 1,
    BYPASS_SINGLE_MODE = 2,
    DIVIDE_DIFFERENTIAL_MODE = 3,
    BYPASS_DIFFERENTIAL_MODE = 4
} ADC_SampleMode;

typedef int8_t ADC_ErrorStatus;
enum
{
    NO_ERROR = 0,
    PARAMETER_ERROR = -1,
    RAM_DATA_ERROR = -2,
    NO_CALIBRATION = -3,
    VERSION_ERROR = -4
};

/* One calibration polynomial. Coefficient_B is stored in 24 bits and sign-extended;
 * Sign_Bit_B is bit 7 of its most significant stored octet (1 when negative). */
typedef struct ADC_K_Value
{
    int16_t Coefficient_A;
    int32_t Coefficient_B;
    int16_t Coefficient_C;
    uint8_t Sign_Bit_B;
} ADC_K_Value;

/* Module state. It is visible for diagnostics; applications only read it. */
extern const uint16_t EFUSE_ADC_Addr[EFUSE_ADC_NUM];
extern uint8_t EFUSE_ADC_Read_Value[EFUSE_ADC_READ_NUM];
/* 0xAA before a read; then the layout version 0 or 1, -1 or -2 for the older layouts,
 * -3 for an unprogrammed area, or any other octet found in the version field. */
extern int16_t ADC_K_Version;
extern ADC_K_Value ADC_Divide_Single_Value;
extern ADC_K_Value ADC_Bypass_Single_Value;
extern ADC_K_Value ADC_Divide_Diff_Value;
extern ADC_K_Value ADC_Bypass_Diff_Value;
extern uint16_t ADC_Resistance_Value;

/* Reads the calibration area and decodes it. True when coefficients were loaded. */
bool ADC_CalibrationInit(void);

/* Voltage of a 12-bit sample (0..4095) in the given mode. On failure the result is 0.0
 * and the reason is written to *pErrorStatus (which is left alone on success). */
float ADC_GetVoltage(ADC_SampleMode vSampleMode, uint16_t vSampleData,
                     ADC_ErrorStatus *pErrorStatus);

/* Resistance value of a version-1 part; 0 for every other layout. */
uint16_t ADC_GetResistance(void);

#ifdef __cplusplus
}
#endif

#endif /* ADC_K_LIB_H */
