/*
 * RAM copy of the eFuse in the simulated address space.
 *
 * At boot the chip copies its eFuse into RAM; device code reads eFuse octet p at
 * base + p. The model lays that copy out as ordinary simulated RAM, unprogrammed (every
 * octet 0xFF) until a test programs octets into it. It lives in the sim_bus RAM, so
 * sim_bus::reset() clears it: call install() again after a reset.
 */
#ifndef EFUSE_RAM_H
#define EFUSE_RAM_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace efuse_ram {

constexpr uint32_t kEfuseOnRamBase = 0x002027B4u; /* where the ADC calibration reads it */
constexpr uint32_t kDefaultSize = 0x200u;

/* Lays an unprogrammed copy of `size` octets at `base`. */
void install(uint32_t base = kEfuseOnRamBase, uint32_t size = kDefaultSize);

/* Programs octets at eFuse offset `offset` (aborts the test on an offset outside the copy). */
void write(uint32_t offset, const uint8_t *data, size_t len);
void write(uint32_t offset, std::initializer_list<uint8_t> data);

/* Current octet at eFuse offset `offset`. */
uint8_t read(uint32_t offset);

uint32_t base();
uint32_t size();

}  // namespace efuse_ram

#endif
