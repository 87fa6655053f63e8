/*
 * Register access layer: every fixed address the device code touches (memory-mapped
 * registers, the eFuse RAM copy, the free-running microsecond counter) is read and
 * written through these six functions.
 *
 * On the target they are plain volatile accesses. On the host they go to the
 * simulated address space of the host SoC model, so the same device source runs in
 * both builds.
 */
#ifndef PLT_REG_H
#define PLT_REG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PLT_HOST_BUILD)

uint8_t plt_reg_read8(uint32_t addr);
uint16_t plt_reg_read16(uint32_t addr);
uint32_t plt_reg_read32(uint32_t addr);
void plt_reg_write8(uint32_t addr, uint8_t value);
void plt_reg_write16(uint32_t addr, uint16_t value);
void plt_reg_write32(uint32_t addr, uint32_t value);

#else

static inline uint8_t plt_reg_read8(uint32_t addr)
{
    return *(volatile uint8_t *)(uintptr_t)addr;
}
static inline uint16_t plt_reg_read16(uint32_t addr)
{
    return *(volatile uint16_t *)(uintptr_t)addr;
}
static inline uint32_t plt_reg_read32(uint32_t addr)
{
    return *(volatile uint32_t *)(uintptr_t)addr;
}
static inline void plt_reg_write8(uint32_t addr, uint8_t value)
{
    *(volatile uint8_t *)(uintptr_t)addr = value;
}
static inline void plt_reg_write16(uint32_t addr, uint16_t value)
{
    *(volatile uint16_t *)(uintptr_t)addr = value;
}
static inline void plt_reg_write32(uint32_t addr, uint32_t value)
{
    *(volatile uint32_t *)(uintptr_t)addr = value;
}

#endif

#ifdef __cplusplus
}
#endif

#endif /* PLT_REG_H */
