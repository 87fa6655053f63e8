/*
 * Security registers of XTX flashes: read, programmed and erased with their own
 * commands through user-mode transfers; one lock bit (status register 2, bit 2) that
 * the flash never clears again.
 */
#include <stddef.h>

#include "flash_otp_internal.h"
#include "zm7406c_lib_flash.h"
#include "platform/trace.h"

DATA_RAM_FUNCTION bool xtx_flash_otp_enter(void)
{
    return true;
}

DATA_RAM_FUNCTION bool xtx_flash_otp_exit(void)
{
    return true;
}

DATA_RAM_FUNCTION bool xtx_flash_otp_read(uint32_t addr, uint32_t len, uint8_t *data)
{
    if (len > FLASH_USER_MODE_MAX_LEN)
    {
        return false;
    }
    return flash_user_mode_rx(XTX_CMD_READ_SEC_REG, addr, 1, len, data);
}

DATA_RAM_FUNCTION bool xtx_flash_otp_write(uint32_t addr, uint32_t len, uint8_t *data)
{
    if (len > FLASH_USER_MODE_MAX_LEN || data == NULL)
    {
        return false;
    }
    flash_write_enable();
    bool sent = flash_user_mode_tx(XTX_CMD_PROGRAM_SEC_REG, addr, len, data);
    bool done = flash_wait_busy();
    return sent && done;
}

/* One erase attempt: the flash took the command when it is ready again with its write
 * enable latch cleared (a refused erase, as with the lock bit set, leaves it set). */
DATA_RAM_FUNCTION static bool xtx_flash_otp_erase_once(uint32_t addr)
{
    uint8_t address[3] = {(uint8_t)(addr >> 16), (uint8_t)(addr >> 8), (uint8_t)addr};
    if (!flash_write_enable() || !flash_cmd_tx(XTX_CMD_ERASE_SEC_REG, 3, address) ||
        !flash_wait_busy())
    {
        return false;
    }
    uint8_t sr1 = 0xFF;
    return flash_cmd_rx(XTX_CMD_READ_SR1, 1, &sr1) && (sr1 & FLASH_SR1_WEL) == 0;
}

DATA_RAM_FUNCTION bool xtx_flash_otp_erase(T_ERASE_TYPE type, uint32_t addr)
{
    if (type != FLASH_ERASE_SECTOR)
    {
        return false;
    }
    for (uint32_t attempt = 1; attempt <= FLASH_ERASE_RETRY_MAX; ++attempt)
    {
        if (attempt > 1)
        {
            DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, LEVEL_ERROR,
                       "Erase fail!! addr=0x%08x, retry %d...", addr, attempt);
            flash_load_query_info();
        }
        if (xtx_flash_otp_erase_once(addr))
        {
            return true;
        }
    }
    return false;
}

DATA_RAM_FUNCTION bool xtx_flash_otp_set_lb(void)
{
    uint8_t sr[2];
    if (!flash_cmd_rx(XTX_CMD_READ_SR1, 1, &sr[0]) || !flash_cmd_rx(XTX_CMD_READ_SR2, 1, &sr[1]))
    {
        return false;
    }
    sr[1] |= XTX_SR2_LB;
    flash_write_enable();
    return flash_cmd_tx(XTX_CMD_WRITE_SR, 2, sr) && flash_wait_busy();
}

DATA_RAM_FUNCTION bool xtx_flash_otp_get_lb(void)
{
    uint8_t sr2 = 0;
    return flash_cmd_rx(XTX_CMD_READ_SR2, 1, &sr2) && (sr2 & XTX_SR2_LB) != 0;
}
