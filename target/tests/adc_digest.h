/* ADC calibration over a set of eFuse calibration areas: prints every decoded voltage as
 * its float bit pattern, so the host and the emulated Cortex-M4 can be compared. */
#ifndef ADC_DIGEST_H
#define ADC_DIGEST_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Programs len octets at eFuse offset `offset` of the eFuse's RAM copy. */
typedef void (*adc_efuse_write_pf)(uint32_t offset, const uint8_t *data, size_t len);

/* Prints the results; returns the number of calibration areas that failed to load. */
int adc_digest(adc_efuse_write_pf efuse_write);

#ifdef __cplusplus
}
#endif

#endif /* ADC_DIGEST_H */
