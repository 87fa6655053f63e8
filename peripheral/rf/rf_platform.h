/*
 * Radio platform of the chip as the RF frequency calibration uses it: the always-on
 * register block, the modem's 16-bit registers, the controller's LE receiver test and
 * the platform's function pointers and system call. These live in the chip's ROM and
 * platform code; a host build supplies substitutes.
 */
#ifndef RF_PLATFORM_H
#define RF_PLATFORM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* Always-on registers (8 bits wide, addressed by octet). The update form replaces the
 * bits set in mask with those of value: reg = (reg & ~mask) | (value & mask). */
void btaon_fast_update(uint16_t reg, uint8_t mask, uint8_t value);
uint8_t btaon_fast_read_safe(uint16_t reg);
void btaon_fast_write_safe(uint16_t reg, uint8_t value);

/* Modem and radio registers: 16-bit register `reg` (a word index) of page `page`.
 * Both return false when the access failed. */
bool vtx_read_modem_radio_reg(uint8_t reg, uint8_t page, uint16_t *value);
bool vtx_write_modem_radio_reg(uint8_t reg, uint8_t page, uint16_t value);

/* HCI command record handed to the controller's command handlers. */
#define HCI_CMD_PARAM_MAX 8
typedef struct T_HCI_CMD
{
    uint16_t opcode;
    uint8_t param_len;
    uint8_t param[HCI_CMD_PARAM_MAX];
} T_HCI_CMD;

#define HCI_LE_RECEIVER_TEST 0x201Du

/* Starts the controller's LE receiver test described by the command record. */
void hci_handle_le_receiver_test(T_HCI_CMD *command);

/* Platform hooks. */
extern void (*platform_delay_ms)(uint32_t ms);
extern void (*phy_auto_gated_off)(void);
extern void (*phy_auto_gated_on)(void);

/* Platform service call. The calibration uses code 2 with two parameter words: a value
 * and the address of a word the platform may write. */
uint32_t SystemCall(uint32_t id, uintptr_t *params);

#ifdef __cplusplus
}
#endif

#endif /* RF_PLATFORM_H */
