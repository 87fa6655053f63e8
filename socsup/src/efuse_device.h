/*
 * eFuse primitives of the chip's ROM (a host build supplies a substitute) and the
 * eFuse registers this library reads.
 *
 * Physical positions count octets of the eFuse itself; the boot code maps the entries
 * written there into a logical map in RAM.
 */
#ifndef EFUSE_DEVICE_H
#define EFUSE_DEVICE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* Read-protection status: the eFuse is read-protected when either bit is set. */
#define EFUSE_PROTECT_REG         0x40058F28u
#define EFUSE_PROTECT_READ_BIT_HI (1u << 8)
#define EFUSE_PROTECT_READ_BIT_LO (1u << 4)

/* Reads the octet at a physical position; non-zero when it was read. */
uint8_t efuse_one_byte_read(uint16_t position, uint8_t *p_value);

/* Programs the octet at a physical position (only while writing is enabled); true when
 * the eFuse holds the value afterwards. */
bool efuse_one_byte_write(uint16_t position, uint8_t value);

/* Switches the eFuse programming supply on or off. */
void efuse_write_enable(bool enable);

#ifdef __cplusplus
}
#endif

#endif /* EFUSE_DEVICE_H */
