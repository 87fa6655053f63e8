/*
 * Flash services beyond the ROM driver: locked block-protection get/set, lowering the
 * block protection just enough to write one address, the SFDP table, fast aligned reads
 * and the one-time-programmable security area of the two supported flash makers.
 *
 * Every operation that drives the flash runs from RAM: while it runs the flash cannot
 * serve instruction fetches.
 */
#ifndef ZM7406C_LIB_FLASH_H
#define ZM7406C_LIB_FLASH_H

#include <stdbool.h>
#include <stdint.h>

#include "flash_device.h"

#ifdef __cplusplus
extern "C"
{
#endif

#define FLASH_VENDOR_XTX  0x0Bu
#define FLASH_VENDOR_MXIC 0xC2u

/* System configuration octet: bits 2-0 choose how a flash lock masks interrupts
 * (0: all of them; else the base priority bits * 32). */
#define FLASH_LOCK_SYS_CFG_ADDR 0x00200350u
#define FLASH_LOCK_SYS_CFG_MASK 0x07u

/* Largest user-mode transfer: the controller FIFO less command, address and dummy. */
#define FLASH_USER_MODE_MAX_LEN 0x3Cu
#define FLASH_OTP_PAGE_SIZE     0x100u
#define FLASH_ERASE_RETRY_MAX   10u

#define FLASH_CMD_READ_SFDP 0x5Au

/* Takes the flash semaphore (waiting for ever) and masks interrupts; false when the
 * semaphore could not be taken. flash_unlock_new undoes it. */
bool flash_lock_new(T_LOCK_TYPE mode);
void flash_unlock_new(T_LOCK_TYPE mode);

/* Block-protect level under the lock; true when the driver succeeded. */
bool flash_get_block_protect_locked(uint8_t *bp_lv);
bool flash_set_block_protect_locked(uint8_t bp_lv);

/* Lowers the block protection so that unlock_addr can be written and as much as
 * possible stays protected; the level found is stored to *old_bp_lv for the caller to
 * restore. */
T_FLASH_RET flash_sw_protect_unlock_by_addr_new(uint32_t unlock_addr, uint8_t *old_bp_lv);
bool flash_sw_protect_unlock_by_addr_locked(uint32_t unlock_addr, uint8_t *old_bp_lv);

/* SFDP table (any length, read in transfers of at most 60 octets). */
bool flash_sfdp_read(uint32_t start_addr, uint32_t data_len, uint8_t *data);
bool flash_sfdp_read_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data);

/* Fast reads. The split read needs a whole number of 16-octet bursts; the driver's
 * result is stored to *counter when counter is not NULL. The quick read takes any
 * length: the 16-octet bursts fast, the rest with a normal read. */
bool flash_split_read_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data,
                             uint32_t *counter);
bool flash_read_quick_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data);

/* Controller helpers: one data-register access of the given width, and the receive
 * dummy cycles. */
void spic_set_dr_in_ram(T_SPIC_BYTE_NUM byte_num, uint32_t data);
void spic_set_dummy_len_in_ram(uint8_t dummy_len);

/* One-time-programmable security area. flash_otp_init chooses the maker's operations
 * by the manufacturer identifier; without a supported flash every operation is false.
 * Addresses are those of the security area. */
extern int flash_otp_retval;

bool flash_otp_init(void);
bool flash_otp_read(uint32_t start_addr, uint32_t data_len, uint8_t *data);
bool flash_otp_write(uint32_t start_addr, uint32_t data_len, uint8_t *data);
bool flash_otp_erase(T_ERASE_TYPE type, uint32_t addr);
bool flash_otp_read_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data);
bool flash_otp_write_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data);
bool flash_otp_erase_locked(T_ERASE_TYPE type, uint32_t addr);
bool flash_otp_enter_locked(void);
bool flash_otp_exit_locked(void);
/* Sets the lock bit (never cleared again) / true when it is set. */
bool flash_otp_set_lb_locked(void);
bool flash_otp_get_lb_locked(void);

#ifdef __cplusplus
}
#endif

#endif /* ZM7406C_LIB_FLASH_H */
