/*
 * Start-up of the target test programs on QEMU's mps2-an386 board (Cortex-M4 with FPU).
 *
 * Reset copies .data, zeroes .bss, enables the FPU, turns silent faults into visible ones
 * (an MPU guard over the first 256 octets catches NULL accesses, division by zero traps)
 * and opens semihosting before main. A fault prints its kind and the faulting address and
 * ends the run with status 3.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
extern int main(void);
extern void initialise_monitor_handles(void);
extern void __libc_init_array(void);

void Reset_Handler(void);
void Fault_Handler(void);
static void Default_Handler(void);

#define REG32(addr) (*(volatile uint32_t *)(addr))
#define SCB_CPACR 0xE000ED88u
#define SCB_CCR 0xE000ED14u
#define SCB_SHCSR 0xE000ED24u
#define SCB_CFSR 0xE000ED28u
#define SCB_MMFAR 0xE000ED34u
#define SCB_BFAR 0xE000ED38u
#define MPU_CTRL 0xE000ED94u
#define MPU_RNR 0xE000ED98u
#define MPU_RBAR 0xE000ED9Cu
#define MPU_RASR 0xE000EDA0u

__attribute__((section(".isr_vector"), used)) static void (*const vector_table[16])(void) = {
    (void (*)(void))(&_estack), Reset_Handler, Default_Handler, Fault_Handler, Fault_Handler,
    Fault_Handler, Fault_Handler, 0, 0, 0, 0, Default_Handler, Default_Handler, 0,
    Default_Handler, Default_Handler,
};

static void guard_null_page(void)
{
    /* Region 0: [0, 256) no access; the default memory map stays behind it. */
    REG32(MPU_RNR) = 0;
    REG32(MPU_RBAR) = 0x00000000u;
    REG32(MPU_RASR) = (7u << 1) /* 2^(7+1) = 256 octets */ | 1u /* enable */; /* AP = 0 */
    REG32(MPU_CTRL) = (1u << 2) /* PRIVDEFENA */ | 1u;
    REG32(SCB_SHCSR) |= (1u << 16) | (1u << 17) | (1u << 18); /* separate fault handlers */
    __asm volatile("dsb\n isb");
}

void Reset_Handler(void)
{
    uint32_t *src = &_sidata;
    for (uint32_t *dst = &_sdata; dst < &_edata;)
    {
        *dst++ = *src++;
    }
    for (uint32_t *dst = &_sbss; dst < &_ebss;)
    {
        *dst++ = 0;
    }
    REG32(SCB_CPACR) |= (0xFu << 20); /* CP10, CP11 full access */
    REG32(SCB_CCR) |= (1u << 4);      /* DIV_0_TRP */
    __asm volatile("dsb\n isb");
    guard_null_page();
    initialise_monitor_handles();
    __libc_init_array();
    exit(main());
}

void Fault_Handler(void)
{
    REG32(MPU_CTRL) = 0;
    printf("target: fault, CFSR 0x%08lx MMFAR 0x%08lx BFAR 0x%08lx\n",
           (unsigned long)REG32(SCB_CFSR), (unsigned long)REG32(SCB_MMFAR),
           (unsigned long)REG32(SCB_BFAR));
    exit(3);
}

static void Default_Handler(void)
{
    printf("target: unexpected exception\n");
    exit(3);
}

void _init(void) {}
void _fini(void) {}
