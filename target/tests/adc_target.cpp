/* ADC calibration on the emulated Cortex-M4 (soft-float): the eFuse's RAM copy is plain
 * memory on this board. */
#include "adc_digest.h"
#include "adc_k_lib.h"
#include "harness.h"

static void efuse_write(uint32_t offset, const uint8_t *data, size_t len)
{
    volatile uint8_t *ram = (volatile uint8_t *)(uintptr_t)(EFUSE_ON_RAM_BASE + offset);
    for (size_t i = 0; i < len; i++)
    {
        ram[i] = data[i];
    }
}

int main(void)
{
    TH_CHECK(adc_digest(efuse_write) == 0);
    return th_finish("adc");
}
