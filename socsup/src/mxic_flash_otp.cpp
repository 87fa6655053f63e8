/*
 * Secured OTP area of MXIC flashes: a mode entered and left with its own commands, in
 * which the driver's normal read and write reach the OTP area. It cannot be erased; the
 * lock-down bit of the security register (bit 1) is set once and never cleared.
 */
#include "flash_otp_internal.h"
#include "zm7406c_lib_flash.h"

DATA_RAM_FUNCTION bool mxic_flash_otp_enter(void)
{
    return flash_cmd_tx(MXIC_CMD_ENTER_SECURED_OTP, 0, 0);
}

DATA_RAM_FUNCTION bool mxic_flash_otp_exit(void)
{
    return flash_cmd_tx(MXIC_CMD_EXIT_SECURED_OTP, 0, 0);
}

/* In the secured OTP mode the OTP area answers at the flash's own addresses. */
DATA_RAM_FUNCTION bool mxic_flash_otp_read(uint32_t addr, uint32_t len, uint8_t *data)
{
    return flash_read_internal(FMC_MAIN + addr, len, data);
}

DATA_RAM_FUNCTION bool mxic_flash_otp_write(uint32_t addr, uint32_t len, uint8_t *data)
{
    return flash_write_internal(FMC_MAIN + addr, len, data);
}

DATA_RAM_FUNCTION bool mxic_flash_otp_erase(T_ERASE_TYPE type, uint32_t addr)
{
    (void)type;
    (void)addr;
    return true;
}

DATA_RAM_FUNCTION bool mxic_flash_otp_set_lb(void)
{
    flash_write_enable();
    return flash_cmd_tx(MXIC_CMD_WRITE_SEC_REG, 0, 0);
}

DATA_RAM_FUNCTION bool mxic_flash_otp_get_lb(void)
{
    uint8_t scur = 0;
    return flash_cmd_rx(MXIC_CMD_READ_SEC_REG, 1, &scur) && (scur & MXIC_SEC_REG_LDSO) != 0;
}
