/*
 * Watchdog of the chip: system reset on request.
 */
#ifndef PLATFORM_WDG_H
#define PLATFORM_WDG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the watchdog resets. */
typedef enum
{
    INTERRUPT_CPU = 0,
    RESET_ALL_EXCEPT_AON = 1,
    RESET_CORE_DOMAIN = 2,
    RESET_ALL = 3
} T_WDG_MODE;

/* Reason recorded for the reset. */
typedef enum
{
    RESET_REASON_HW = 0,
    SWITCH_HCI_MODE = 0xD5,
    SWITCH_TEST_MODE = 0xD6,
    DFU_SWITCH_TO_OTA_MODE = 0xD7,
    DFU_ACTIVE_RESET = 0xD8,
    DFU_FAIL_RESET = 0xD9,
    UPPER_CMD_RESET = 0xDA,
    SWITCH_TO_OTA_MODE = 0xDB
} T_SW_RESET_REASON;

/* Resets the system; on the chip it does not return. */
void WDG_SystemReset(T_WDG_MODE wdg_mode, T_SW_RESET_REASON reset_reason);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_WDG_H */
