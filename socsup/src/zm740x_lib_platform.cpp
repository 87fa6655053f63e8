/*
 * Device address and crystal trim in the configuration area.
 */
#include "zm740x_lib_platform.h"

#include <stdint.h>

#include "zm740x_lib_cfg_int.h"
#include "platform/plt_reg.h"
#include "platform/trace.h"

#define BDADDR_LEN 6u

static T_CFG_HEADER *cfg_area(void)
{
    return (T_CFG_HEADER *)(uintptr_t)ZM740X_CONFIG_BASE;
}

bool UpdateMAC(uint8_t *p_mac_addr)
{
    DBG_DIRECT("Ready to update MAC!\n");
    uint8_t mask[BDADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    T_CFG_ITEM item = {{MAC_ADDR_OFFSET, BDADDR_LEN}, p_mac_addr, mask};
    return cfg_add_item(cfg_area(), &item);
}

bool WriteXtalToConfig(uint8_t xtal)
{
    DBG_DIRECT("Ready to write xtal to config!\n");
    uint8_t mask = 0xFF;
    T_CFG_ITEM item = {{AUTO_K_RF_OFFSET, 1}, &xtal, &mask};
    return cfg_add_item(cfg_area(), &item);
}

static uint16_t cfg_read16(uint32_t addr)
{
    return (uint16_t)(plt_reg_read8(addr) | ((uint16_t)plt_reg_read8(addr + 1) << 8));
}

T_READ_BDADDR_RESULT read_config_bdaddr(uint8_t *p_bdaddr)
{
    uint32_t area = ZM740X_CONFIG_BASE;
    uint32_t signature = (uint32_t)cfg_read16(area) | ((uint32_t)cfg_read16(area + 2) << 16);
    if (signature != ZM740X_CONFIG_SIGNATURE)
    {
        return READ_NOT_FIND_CONFIG;
    }
    uint32_t end = (uint32_t)cfg_read16(area + 4) + CFG_AREA_HEADER_LEN;
    uint32_t pos = CFG_AREA_HEADER_LEN;
    while (pos < end && pos < ZM740X_CONFIG_SIZE - CFG_AREA_HEADER_LEN)
    {
        uint16_t offset = cfg_read16(area + pos);
        uint8_t len = plt_reg_read8(area + pos + 2);
        if (offset == MAC_ADDR_OFFSET)
        {
            for (uint32_t i = 0; i < BDADDR_LEN; ++i)
            {
                p_bdaddr[i] = plt_reg_read8(area + pos + 3 + i);
            }
            return READ_SUCCESS;
        }
        pos += 3u + 2u * len;
    }
    return READ_NOT_FIND_BDADDR;
}
