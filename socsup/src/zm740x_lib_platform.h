/*
 * Per-device values kept permanently: the Bluetooth device address and the crystal
 * trim, in the configuration area in flash or in the eFuse.
 */
#ifndef ZM740X_LIB_PLATFORM_H
#define ZM740X_LIB_PLATFORM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#define ZM740X_CONFIG_BASE      0x801400u /* configuration area in flash */
#define ZM740X_CONFIG_SIGNATURE 0x8721d1a5u
#define MAC_ADDR_OFFSET         0x0033u /* device address in the configuration structure */
#define AUTO_K_RF_OFFSET        0x0148u /* crystal trim octet */
#define EFUSE_XTAL_WRITE_LIMIT  3u
#define EFUSE_MAC_WRITE_LIMIT   1u
#define OTP_ADDR                0x00200164u /* RAM copy of the eFuse logical map */

typedef enum
{
    EFUSE_UPDATE_SUCCESS = 0,
    EFUSE_UPDATE_READ_PROTECTED = 1,
    EFUSE_UPDATE_WRITE_MAC_FAIL = 2,
    EFUSE_UPDATE_SPACE_EXHAUSTED = 3,
    EFUSE_UPDATE_READ_FAIL = 4
} T_EFUSE_UPDATE_RESULT;

typedef enum
{
    READ_SUCCESS = 0,
    READ_NOT_FIND_CONFIG = 1,
    READ_NOT_FIND_BDADDR = 2
} T_READ_BDADDR_RESULT;

/* Configuration area: add or replace the item; the result is that of the store. */
bool UpdateMAC(uint8_t *p_mac_addr);
bool WriteXtalToConfig(uint8_t xtal);

/* The device address of the first address item of the configuration area. */
T_READ_BDADDR_RESULT read_config_bdaddr(uint8_t *p_bdaddr);

/* eFuse: append entries, within the write limits. */
T_EFUSE_UPDATE_RESULT update_mac_to_efuse(uint8_t *p_mac_addr);
bool WriteXtalToEfuse(uint8_t xtal);

#ifdef __cplusplus
}
#endif

#endif /* ZM740X_LIB_PLATFORM_H */
