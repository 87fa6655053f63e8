/* ADC calibration on the host, over the simulated eFuse RAM copy. */
#include "adc_digest.h"
#include "efuse_ram.h"
#include "harness.h"
#include "sim_bus.h"

static void efuse_write(uint32_t offset, const uint8_t *data, size_t len)
{
    efuse_ram::write(offset, data, len);
}

int main(void)
{
    sim_bus::reset();
    efuse_ram::install();
    TH_CHECK(adc_digest(efuse_write) == 0);
    return th_finish("adc");
}
