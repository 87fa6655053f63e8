/*
 * Flash services beyond the ROM driver: locks, block protection, SFDP, fast reads and
 * the dispatch of the security-area operations to the flash maker's implementation.
 */
#include "zm7406c_lib_flash.h"

#include <stddef.h>

#include "flash_otp_internal.h"
#include "os/os_sync.h"
#include "platform/plt_cpu.h"
#include "platform/plt_reg.h"
#include "platform/trace.h"

int flash_otp_retval = 0;

bool (*flash_otp_erase_internal)(T_ERASE_TYPE type, uint32_t addr) = NULL;
bool (*flash_otp_read_internal)(uint32_t addr, uint32_t len, uint8_t *data) = NULL;
bool (*flash_otp_write_internal)(uint32_t addr, uint32_t len, uint8_t *data) = NULL;
bool (*flash_otp_enter_internal)(void) = NULL;
bool (*flash_otp_exit_internal)(void) = NULL;
bool (*flash_otp_set_lb_internal)(void) = NULL;
bool (*flash_otp_get_lb_internal)(void) = NULL;

/* ---- locks ---- */

DATA_RAM_FUNCTION bool flash_lock_new(T_LOCK_TYPE mode)
{
    if (flash_sem != NULL && !os_sem_take(flash_sem, 0xFFFFFFFFu))
    {
        return false;
    }
    flash_lock_flag = (uint8_t)mode;

    uint8_t level = plt_reg_read8(FLASH_LOCK_SYS_CFG_ADDR) & FLASH_LOCK_SYS_CFG_MASK;
    if (level != 0)
    {
        /* Hold off the less urgent interrupts only; urgent ones still run. */
        g_BasePri = plt_cpu_basepri_get();
        plt_cpu_basepri_set((uint32_t)level * 32u);
    }
    else
    {
        plt_cpu_irq_disable();
    }
    return true;
}

DATA_RAM_FUNCTION void flash_unlock_new(T_LOCK_TYPE mode)
{
    (void)mode;
    uint8_t level = plt_reg_read8(FLASH_LOCK_SYS_CFG_ADDR) & FLASH_LOCK_SYS_CFG_MASK;
    if (level != 0)
    {
        plt_cpu_basepri_set(g_BasePri);
    }
    else
    {
        plt_cpu_irq_enable();
    }
    if (flash_sem != NULL)
    {
        os_sem_give(flash_sem);
    }
    flash_lock_flag = FLASH_LOCK_NONE;
}

/* ---- block protection ---- */

DATA_RAM_FUNCTION bool flash_get_block_protect_locked(uint8_t *bp_lv)
{
    if (!flash_lock_new(FLASH_LOCK_READ_WRITE_STATUS_REG))
    {
        return false;
    }
    T_FLASH_RET ret = flash_get_block_protect(bp_lv);
    flash_unlock_new(FLASH_LOCK_READ_WRITE_STATUS_REG);
    return ret == FLASH_SUCCESS;
}

DATA_RAM_FUNCTION bool flash_set_block_protect_locked(uint8_t bp_lv)
{
    if (!flash_lock_new(FLASH_LOCK_READ_WRITE_STATUS_REG))
    {
        return false;
    }
    T_FLASH_RET ret = flash_set_block_protect(bp_lv);
    flash_unlock_new(FLASH_LOCK_READ_WRITE_STATUS_REG);
    return ret == FLASH_SUCCESS;
}

/* Highest level that leaves unlock_addr writable. Level i of a power-of-two table
 * protects the lowest unit * 2^(i-1) octets, unit = flash_size / 2^(levels-1); the top
 * level protects everything. */
static uint8_t flash_bp_level_for(uint32_t addr, const T_FLASH_QUERY_TBL *q)
{
    uint32_t size = q->flash_size;
    uint32_t end = FMC_MAIN + size;
    uint8_t levels = q->bp_all_lv;

    if (q->tb_offset == FLASH_TB_ALL_OR_NONE)
    {
        return addr == end ? levels : 0;
    }
    if (q->tb_offset == FLASH_TB_HALF)
    {
        if (addr < FMC_MAIN + size / 2)
        {
            return 0;
        }
        return levels > 0 ? (uint8_t)(levels - 1) : 0;
    }
    if (addr == end)
    {
        return levels;
    }
    if (levels < 2 || levels > 32)
    {
        return 0;
    }
    uint32_t unit = size >> (levels - 1);
    uint32_t offset = addr - FMC_MAIN;
    for (uint8_t i = 1; i < levels; ++i)
    {
        uint64_t low = (uint64_t)unit << (i - 1);
        uint64_t high = (uint64_t)unit << i;
        if (low <= offset && offset < high)
        {
            return i;
        }
    }
    return 0;
}

DATA_RAM_FUNCTION T_FLASH_RET flash_sw_protect_unlock_by_addr_new(uint32_t unlock_addr,
                                                                  uint8_t *old_bp_lv)
{
    if (flash_get_flash_exist() < FLASH_EXIST_QUERY_INFO)
    {
        return FLASH_NOT_SUPPORT;
    }
    const T_FLASH_QUERY_TBL *q = &flash_device_info.query_info;
    uint32_t addr = unlock_addr & ~FLASH_OFFSET_TO_NO_CACHE;
    if (addr < FMC_MAIN || addr > FMC_MAIN + q->flash_size)
    {
        return FLASH_ERROR_OUT_OF_RANGE;
    }
    T_FLASH_RET ret = flash_get_block_protect(old_bp_lv);
    if (ret != FLASH_SUCCESS)
    {
        return ret;
    }
    if (*old_bp_lv == 0)
    {
        return FLASH_SUCCESS;
    }
    flash_set_block_protect(flash_bp_level_for(addr, q));
    return FLASH_SUCCESS;
}

DATA_RAM_FUNCTION bool flash_sw_protect_unlock_by_addr_locked(uint32_t unlock_addr,
                                                              uint8_t *old_bp_lv)
{
    if (!flash_lock_new(FLASH_LOCK_READ_WRITE_STATUS_REG))
    {
        return false;
    }
    T_FLASH_RET ret = flash_sw_protect_unlock_by_addr_new(unlock_addr, old_bp_lv);
    flash_unlock_new(FLASH_LOCK_READ_WRITE_STATUS_REG);
    return ret == FLASH_SUCCESS;
}

/* ---- user-mode transfers on the controller ---- */

DATA_RAM_FUNCTION void spic_set_dr_in_ram(T_SPIC_BYTE_NUM byte_num, uint32_t data)
{
    switch (byte_num)
    {
    case DATA_BYTE:
        plt_reg_write8(SPIC_DR, (uint8_t)data);
        break;
    case DATA_HALF:
        plt_reg_write16(SPIC_DR, (uint16_t)data);
        break;
    default:
        plt_reg_write32(SPIC_DR, data);
        break;
    }
}

DATA_RAM_FUNCTION void spic_set_dummy_len_in_ram(uint8_t dummy_len)
{
    uint32_t v = plt_reg_read32(SPIC_AUTO_LENGTH);
    plt_reg_write32(SPIC_AUTO_LENGTH, (v & ~SPIC_AUTO_DUMMY_MASK) | dummy_len);
}

typedef struct
{
    uint32_t auto_length;
    uint32_t addr_length;
    uint32_t channels;
} T_SPIC_SAVED;

/* Disables the controller, saves what a user-mode transfer changes and pushes the
 * command and its 24-bit address (most significant octet first). */
DATA_RAM_FUNCTION static void flash_user_mode_begin(T_SPIC_SAVED *saved, uint32_t tmod,
                                                    uint32_t rx_len, uint8_t cmd, uint32_t addr)
{
    saved->auto_length = plt_reg_read32(SPIC_AUTO_LENGTH);
    saved->addr_length = plt_reg_read32(SPIC_ADDR_LENGTH);
    uint32_t ctrlr0 = plt_reg_read32(SPIC_CTRLR0);
    saved->channels = ctrlr0 & SPIC_CTRLR0_CH_MASK;

    plt_reg_write32(SPIC_SSIENR, 0);
    ctrlr0 &= ~(SPIC_CTRLR0_CH_MASK | SPIC_CTRLR0_TMOD_MSK);
    ctrlr0 |= tmod << SPIC_CTRLR0_TMOD_POS;
    plt_reg_write32(SPIC_CTRLR0, ctrlr0);
    if (tmod == SPIC_TMOD_RX)
    {
        plt_reg_write32(SPIC_CTRLR1, rx_len);
    }
    plt_reg_write32(SPIC_ADDR_LENGTH, 0);

    spic_set_dr_in_ram(DATA_BYTE, cmd);
    spic_set_dr_in_ram(DATA_BYTE, (addr >> 16) & 0xFFu);
    spic_set_dr_in_ram(DATA_BYTE, (addr >> 8) & 0xFFu);
    spic_set_dr_in_ram(DATA_BYTE, addr & 0xFFu);
}

DATA_RAM_FUNCTION static void flash_user_mode_end(const T_SPIC_SAVED *saved)
{
    plt_reg_write32(SPIC_SSIENR, 0);
    uint32_t ctrlr0 = plt_reg_read32(SPIC_CTRLR0);
    plt_reg_write32(SPIC_CTRLR0, (ctrlr0 & ~SPIC_CTRLR0_CH_MASK) | saved->channels);
    plt_reg_write32(SPIC_AUTO_LENGTH, saved->auto_length);
    plt_reg_write32(SPIC_ADDR_LENGTH, saved->addr_length);
}

DATA_RAM_FUNCTION bool flash_user_mode_rx(uint8_t cmd, uint32_t addr, uint8_t dummy_octets,
                                          uint32_t data_len, uint8_t *data)
{
    if (data_len > FLASH_USER_MODE_MAX_LEN)
    {
        return false;
    }
    T_SPIC_SAVED saved;
    flash_user_mode_begin(&saved, SPIC_TMOD_RX, data_len, cmd, addr);
    for (uint8_t i = 0; i < dummy_octets; ++i)
    {
        spic_set_dr_in_ram(DATA_BYTE, 0xFFu);
    }
    spic_set_dummy_len_in_ram(0);
    plt_reg_write32(SPIC_SSIENR, 1);
    spic_wait_busy();

    /* Drain the whole FIFO; keep no more than was asked for. */
    uint32_t got = 0;
    while (plt_reg_read32(SPIC_SR) & SPIC_SR_RFNE)
    {
        uint8_t octet = plt_reg_read8(SPIC_DR);
        if (got < data_len)
        {
            data[got] = octet;
        }
        ++got;
    }
    flash_user_mode_end(&saved);
    return true;
}

DATA_RAM_FUNCTION bool flash_user_mode_tx(uint8_t cmd, uint32_t addr, uint32_t data_len,
                                          const uint8_t *data)
{
    if (data_len > FLASH_USER_MODE_MAX_LEN)
    {
        return false;
    }
    T_SPIC_SAVED saved;
    flash_user_mode_begin(&saved, SPIC_TMOD_TX, 0, cmd, addr);
    for (uint32_t i = 0; i < data_len; ++i)
    {
        spic_set_dr_in_ram(DATA_BYTE, data[i]);
    }
    plt_reg_write32(SPIC_SSIENR, 1);
    bool ok = spic_wait_busy();
    flash_user_mode_end(&saved);
    return ok;
}

/* ---- SFDP ---- */

DATA_RAM_FUNCTION static bool flash_sfdp_read_internal(uint32_t addr, uint32_t len, uint8_t *data)
{
    if (len > FLASH_USER_MODE_MAX_LEN)
    {
        return false;
    }
    flash_user_mode_rx(FLASH_CMD_READ_SFDP, addr, 1, len, data);
    return true;
}

DATA_RAM_FUNCTION bool flash_sfdp_read(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    while (data_len > 0)
    {
        uint32_t chunk = data_len < FLASH_USER_MODE_MAX_LEN ? data_len : FLASH_USER_MODE_MAX_LEN;
        if (!flash_sfdp_read_internal(start_addr, chunk, data))
        {
            return false;
        }
        start_addr += chunk;
        data += chunk;
        data_len -= chunk;
    }
    return true;
}

DATA_RAM_FUNCTION bool flash_sfdp_read_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    if (!flash_lock(FLASH_LOCK_USER_MODE_READ))
    {
        return false;
    }
    bool ok = flash_sfdp_read(start_addr, data_len, data);
    flash_unlock(FLASH_LOCK_USER_MODE_READ);
    return ok;
}

/* ---- fast reads ---- */

DATA_RAM_FUNCTION bool flash_split_read_locked(uint32_t start_addr, uint32_t data_len,
                                               uint8_t *data, uint32_t *counter)
{
    if (!flash_lock(FLASH_LOCK_USER_MODE_READ))
    {
        return false;
    }
    uint32_t result = flash_split_read(start_addr, data_len, data);
    flash_unlock(FLASH_LOCK_USER_MODE_READ);
    if (counter != NULL)
    {
        *counter = result;
    }
    return result != 0xFFFFFFFFu;
}

DATA_RAM_FUNCTION bool flash_read_quick_locked(uint32_t start_addr, uint32_t data_len,
                                               uint8_t *data)
{
    uint32_t bursts = data_len & ~0xFu;
    uint32_t rest = data_len - bursts;
    if (bursts != 0 && !flash_split_read_locked(start_addr, bursts, data, NULL))
    {
        return false;
    }
    if (rest != 0)
    {
        return flash_read_locked(start_addr + bursts, rest, data + bursts);
    }
    return true;
}

/* ---- security area (OTP) ---- */

bool flash_otp_init(void)
{
    uint8_t manu = (uint8_t)((flash_get_rdid() >> 16) & 0xFFu);
    if (manu == FLASH_VENDOR_XTX)
    {
        flash_otp_erase_internal = xtx_flash_otp_erase;
        flash_otp_read_internal = xtx_flash_otp_read;
        flash_otp_write_internal = xtx_flash_otp_write;
        flash_otp_enter_internal = xtx_flash_otp_enter;
        flash_otp_exit_internal = xtx_flash_otp_exit;
        flash_otp_set_lb_internal = xtx_flash_otp_set_lb;
        flash_otp_get_lb_internal = xtx_flash_otp_get_lb;
    }
    else if (manu == FLASH_VENDOR_MXIC)
    {
        flash_otp_erase_internal = mxic_flash_otp_erase;
        flash_otp_read_internal = mxic_flash_otp_read;
        flash_otp_write_internal = mxic_flash_otp_write;
        flash_otp_enter_internal = mxic_flash_otp_enter;
        flash_otp_exit_internal = mxic_flash_otp_exit;
        flash_otp_set_lb_internal = mxic_flash_otp_set_lb;
        flash_otp_get_lb_internal = mxic_flash_otp_get_lb;
    }
    else
    {
        flash_otp_retval = 0;
        DBG_DIRECT("[Flash otp] flash is not supported!");
        return false;
    }
    flash_otp_retval = 1;
    return true;
}

DATA_RAM_FUNCTION bool flash_otp_read(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    if (flash_otp_retval == 0)
    {
        return false;
    }
    while (data_len > 0)
    {
        uint32_t chunk = data_len < FLASH_USER_MODE_MAX_LEN ? data_len : FLASH_USER_MODE_MAX_LEN;
        if (!flash_otp_read_internal(start_addr, chunk, data))
        {
            return false;
        }
        start_addr += chunk;
        data += chunk;
        data_len -= chunk;
    }
    return true;
}

DATA_RAM_FUNCTION bool flash_otp_write(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    if (flash_otp_retval == 0)
    {
        return false;
    }
    while (data_len > 0)
    {
        /* At most 60 octets, never across a 256-octet page. */
        uint32_t chunk = data_len < FLASH_USER_MODE_MAX_LEN ? data_len : FLASH_USER_MODE_MAX_LEN;
        uint32_t to_page_end = FLASH_OTP_PAGE_SIZE - (start_addr % FLASH_OTP_PAGE_SIZE);
        if (chunk > to_page_end)
        {
            chunk = to_page_end;
        }
        if (!flash_otp_write_internal(start_addr, chunk, data))
        {
            return false;
        }
        start_addr += chunk;
        data += chunk;
        data_len -= chunk;
    }
    return true;
}

DATA_RAM_FUNCTION bool flash_otp_erase(T_ERASE_TYPE type, uint32_t addr)
{
    if (flash_otp_retval == 0)
    {
        return false;
    }
    return flash_otp_erase_internal(type, addr);
}

DATA_RAM_FUNCTION bool flash_otp_read_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    if (flash_otp_retval == 0 || !flash_lock(FLASH_LOCK_USER_MODE_READ))
    {
        return false;
    }
    bool ok = flash_otp_read(start_addr, data_len, data);
    flash_unlock(FLASH_LOCK_USER_MODE_READ);
    return ok;
}

DATA_RAM_FUNCTION bool flash_otp_write_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    if (flash_otp_retval == 0 || !flash_lock(FLASH_LOCK_USER_MODE_WRITE))
    {
        return false;
    }
    bool ok = flash_otp_write(start_addr, data_len, data);
    flash_unlock(FLASH_LOCK_USER_MODE_WRITE);
    return ok;
}

DATA_RAM_FUNCTION bool flash_otp_erase_locked(T_ERASE_TYPE type, uint32_t addr)
{
    if (flash_otp_retval == 0)
    {
        return false;
    }
    if (flash_erase_enter != NULL)
    {
        flash_erase_enter();
    }
    bool ok = false;
    if (flash_lock(FLASH_LOCK_USER_MODE_ERASE))
    {
        ok = flash_otp_erase_internal(type, addr);
        flash_unlock(FLASH_LOCK_USER_MODE_ERASE);
    }
    if (flash_erase_exit != NULL)
    {
        flash_erase_exit();
    }
    return ok;
}

DATA_RAM_FUNCTION bool flash_otp_enter_locked(void)
{
    return flash_otp_retval != 0 && flash_otp_enter_internal();
}

DATA_RAM_FUNCTION bool flash_otp_exit_locked(void)
{
    return flash_otp_retval != 0 && flash_otp_exit_internal();
}

DATA_RAM_FUNCTION bool flash_otp_set_lb_locked(void)
{
    return flash_otp_retval != 0 && flash_otp_set_lb_internal();
}

DATA_RAM_FUNCTION bool flash_otp_get_lb_locked(void)
{
    return flash_otp_retval != 0 && flash_otp_get_lb_internal();
}
