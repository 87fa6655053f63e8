/* The public headers compile as C11 and declare what C callers use. */
#include <stddef.h>

#include "zm7406c_lib_flash.h"
#include "zm740x_lib_cfg_int.h"
#include "zm740x_lib_efuse_int.h"
#include "zm740x_lib_platform.h"

bool socsup_header_c11_use(void)
{
    uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    uint8_t lv = 0;
    uint8_t cnt = 0;
    T_CFG_ITEM item = {{MAC_ADDR_OFFSET, 6}, mac, mac};
    bool ok = flash_get_block_protect_locked(&lv) && flash_otp_init();
    ok = ok && cfg_find_item((T_CFG_HEADER *)(uintptr_t)ZM740X_CONFIG_BASE, &item, NULL);
    ok = ok && get_efuse_logic_item_cnt(0x200, 0x30, 0xD, &cnt);
    return ok && update_mac_to_efuse(mac) == EFUSE_UPDATE_SUCCESS && read_config_bdaddr(mac) == READ_SUCCESS;
}
