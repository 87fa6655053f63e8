/* The public header compiles as C11 and declares what C callers use. */
#include "adc_k_lib.h"

float adc_header_c11_use(uint16_t sample)
{
    ADC_ErrorStatus status = NO_ERROR;
    float v = 0.0f;
    if (ADC_CalibrationInit())
        v = ADC_GetVoltage(BYPASS_SINGLE_MODE, sample, &status);
    return status == NO_ERROR ? v + (float)ADC_GetResistance() : 0.0f;
}
