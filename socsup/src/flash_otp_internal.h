/*
 * Maker-specific operations behind the security-area (OTP) functions, and the table
 * flash_otp_init fills with them.
 */
#ifndef FLASH_OTP_INTERNAL_H
#define FLASH_OTP_INTERNAL_H

#include <stdbool.h>
#include <stdint.h>

#include "flash_device.h"

#ifdef __cplusplus
extern "C"
{
#endif

extern bool (*flash_otp_erase_internal)(T_ERASE_TYPE type, uint32_t addr);
extern bool (*flash_otp_read_internal)(uint32_t addr, uint32_t len, uint8_t *data);
extern bool (*flash_otp_write_internal)(uint32_t addr, uint32_t len, uint8_t *data);
extern bool (*flash_otp_enter_internal)(void);
extern bool (*flash_otp_exit_internal)(void);
extern bool (*flash_otp_set_lb_internal)(void);
extern bool (*flash_otp_get_lb_internal)(void);

/* XTX: security registers, reached with their own commands. */
#define XTX_CMD_READ_SEC_REG    0x48u
#define XTX_CMD_PROGRAM_SEC_REG 0x42u
#define XTX_CMD_ERASE_SEC_REG   0x44u
#define XTX_CMD_READ_SR1        0x05u
#define XTX_CMD_READ_SR2        0x35u
#define XTX_CMD_WRITE_SR        0x01u
#define XTX_SR2_LB              (1u << 2)
#define FLASH_SR1_WEL           (1u << 1)

bool xtx_flash_otp_erase(T_ERASE_TYPE type, uint32_t addr);
bool xtx_flash_otp_read(uint32_t addr, uint32_t len, uint8_t *data);
bool xtx_flash_otp_write(uint32_t addr, uint32_t len, uint8_t *data);
bool xtx_flash_otp_enter(void);
bool xtx_flash_otp_exit(void);
bool xtx_flash_otp_set_lb(void);
bool xtx_flash_otp_get_lb(void);

/* MXIC: the secured OTP mode, in which the normal read and write reach the OTP area. */
#define MXIC_CMD_ENTER_SECURED_OTP 0xB1u
#define MXIC_CMD_EXIT_SECURED_OTP  0xC1u
#define MXIC_CMD_READ_SEC_REG      0x2Bu
#define MXIC_CMD_WRITE_SEC_REG     0x2Fu
#define MXIC_SEC_REG_LDSO          (1u << 1)

bool mxic_flash_otp_erase(T_ERASE_TYPE type, uint32_t addr);
bool mxic_flash_otp_read(uint32_t addr, uint32_t len, uint8_t *data);
bool mxic_flash_otp_write(uint32_t addr, uint32_t len, uint8_t *data);
bool mxic_flash_otp_enter(void);
bool mxic_flash_otp_exit(void);
bool mxic_flash_otp_set_lb(void);
bool mxic_flash_otp_get_lb(void);

/* One user-mode transfer on the controller: command, 24-bit address, then dummy_octets
 * of 0xFF, then data_len octets received (receive) or sent from data (transmit). At
 * most FLASH_USER_MODE_MAX_LEN octets of data. */
bool flash_user_mode_rx(uint8_t cmd, uint32_t addr, uint8_t dummy_octets, uint32_t data_len,
                        uint8_t *data);
bool flash_user_mode_tx(uint8_t cmd, uint32_t addr, uint32_t data_len, const uint8_t *data);

#ifdef __cplusplus
}
#endif

#endif /* FLASH_OTP_INTERNAL_H */
