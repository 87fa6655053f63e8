/*
 * Interrupt masking of the Cortex-M4 core: the base-priority register and the global
 * interrupt disable. On the target they are the core's own instructions; on the host
 * they go to the host SoC model, which holds interrupts back while they are masked.
 *
 * Priorities use the top three bits of a byte: priority p is the value p * 32. With a
 * non-zero base priority b, interrupts whose priority value is b or more are held off.
 */
#ifndef PLT_CPU_H
#define PLT_CPU_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#if defined(PLT_HOST_BUILD)

uint32_t plt_cpu_basepri_get(void);
void plt_cpu_basepri_set(uint32_t value);
void plt_cpu_irq_disable(void);
void plt_cpu_irq_enable(void);

#else

static inline uint32_t plt_cpu_basepri_get(void)
{
    uint32_t value;
    __asm volatile("mrs %0, basepri" : "=r"(value));
    return value;
}
static inline void plt_cpu_basepri_set(uint32_t value)
{
    __asm volatile("msr basepri, %0" : : "r"(value) : "memory");
}
static inline void plt_cpu_irq_disable(void)
{
    __asm volatile("cpsid i" : : : "memory");
}
static inline void plt_cpu_irq_enable(void)
{
    __asm volatile("cpsie i" : : : "memory");
}

#endif

#ifdef __cplusplus
}
#endif

#endif /* PLT_CPU_H */
