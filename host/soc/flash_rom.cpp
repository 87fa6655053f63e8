#include "flash_rom.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "cpu_nvic.h"
#include "flash_device.h"
#include "nor_flash.h"
#include "os/os_sync.h"
#include "spic_model.h"

/* ---- the driver's globals ---- */
T_FLASH_DEVICE_INFO flash_device_info;
void *flash_sem = nullptr;
uint8_t flash_lock_flag = FLASH_LOCK_NONE;
uint32_t g_BasePri = 0;
void (*flash_erase_enter)(void) = nullptr;
void (*flash_erase_exit)(void) = nullptr;

namespace flash_rom {
namespace {

constexpr uint32_t kPage = 256;

struct Driver {
    uint8_t exist = FLASH_EXIST_NONE;
    uint32_t reloads = 0;
    uint32_t locks = 0;
    uint32_t refused = 0;
};

Driver &drv()
{
    static Driver d;
    return d;
}

bool tx(std::initializer_list<uint8_t> octets)
{
    std::vector<uint8_t> v(octets);
    return nor_flash::transact(v.data(), v.size(), nullptr, 0);
}

bool read_sr1(uint8_t *sr1)
{
    uint8_t cmd = 0x05;
    return nor_flash::transact(&cmd, 1, sr1, 1);
}

/* Flash offset of a mapped address (either alias); false outside the flash. */
bool offset_of(uint32_t addr, uint32_t len, uint32_t *off)
{
    addr &= ~FLASH_OFFSET_TO_NO_CACHE;
    uint32_t size = nor_flash::config().size;
    if (addr < FMC_MAIN || addr - FMC_MAIN > size || len > size - (addr - FMC_MAIN))
        return false;
    *off = addr - FMC_MAIN;
    return true;
}

/* The flash finished and took the command: a refused program or erase leaves the write
 * enable latch set. */
bool wait_taken()
{
    uint8_t sr1;
    return read_sr1(&sr1) && !(sr1 & 0x01) && !(sr1 & 0x02);
}

bool read_cmd(uint8_t op, uint32_t off, uint32_t len, uint8_t *data)
{
    std::vector<uint8_t> cmd = {op, static_cast<uint8_t>(off >> 16), static_cast<uint8_t>(off >> 8),
                                static_cast<uint8_t>(off)};
    if (op == 0x0B)
        cmd.push_back(0xFF);
    return nor_flash::transact(cmd.data(), cmd.size(), data, len);
}

uint8_t bp_shift()
{
    uint8_t mask = flash_device_info.query_info.bp_mask;
    uint8_t shift = 0;
    while (mask && !(mask & (1u << shift)))
        ++shift;
    return shift;
}

}  // namespace

void reset(const nor_flash::Config &config)
{
    drv() = Driver{};
    nor_flash::power_on(config);
    spic_model::reset();
    cpu_nvic::reset_masks();
    std::memset(&flash_device_info, 0, sizeof flash_device_info);
    flash_sem = nullptr;
    flash_lock_flag = FLASH_LOCK_NONE;
    g_BasePri = 0;
    flash_erase_enter = nullptr;
    flash_erase_exit = nullptr;
    flash_load_query_info();
    drv().reloads = 0;
}

void set_exist_level(uint8_t level)
{
    drv().exist = level;
}

uint32_t query_reloads()
{
    return drv().reloads;
}

uint32_t locks_taken()
{
    return drv().locks;
}

uint32_t locks_refused()
{
    return drv().refused;
}

}  // namespace flash_rom

using flash_rom::drv;

extern "C" {

bool flash_lock(T_LOCK_TYPE mode)
{
    if (flash_sem != nullptr) {
        if (!os_sem_take(flash_sem, 0xFFFFFFFFu)) {
            ++drv().refused;
            return false;
        }
    }
    else if (flash_lock_flag != FLASH_LOCK_NONE) {
        ++drv().refused;
        return false;
    }
    ++drv().locks;
    flash_lock_flag = static_cast<uint8_t>(mode);
    plt_cpu_irq_disable();
    return true;
}

void flash_unlock(T_LOCK_TYPE mode)
{
    (void)mode;
    plt_cpu_irq_enable();
    flash_lock_flag = FLASH_LOCK_NONE;
    if (flash_sem != nullptr)
        os_sem_give(flash_sem);
}

bool flash_read_internal(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    uint32_t off;
    if (!flash_rom::offset_of(start_addr, data_len, &off))
        return false;
    return data_len == 0 || flash_rom::read_cmd(0x03, off, data_len, data);
}

bool flash_write_internal(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    uint32_t off;
    if (!flash_rom::offset_of(start_addr, data_len, &off))
        return false;
    while (data_len > 0) {
        uint32_t chunk = std::min(data_len, flash_rom::kPage - (off % flash_rom::kPage));
        std::vector<uint8_t> cmd = {0x02, static_cast<uint8_t>(off >> 16),
                                    static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off)};
        cmd.insert(cmd.end(), data, data + chunk);
        if (!flash_write_enable() || !nor_flash::transact(cmd.data(), cmd.size(), nullptr, 0) ||
            !flash_rom::wait_taken())
            return false;
        std::vector<uint8_t> back(chunk);
        if (!flash_rom::read_cmd(0x03, off, chunk, back.data()) ||
            std::memcmp(back.data(), data, chunk) != 0)
            return false;
        off += chunk;
        data += chunk;
        data_len -= chunk;
    }
    return true;
}

bool flash_read_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    if (!flash_lock(FLASH_LOCK_USER_MODE_READ))
        return false;
    bool ok = flash_read_internal(start_addr, data_len, data);
    flash_unlock(FLASH_LOCK_USER_MODE_READ);
    return ok;
}

bool flash_write_locked(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    if (!flash_lock(FLASH_LOCK_USER_MODE_WRITE))
        return false;
    bool ok = flash_write_internal(start_addr, data_len, data);
    flash_unlock(FLASH_LOCK_USER_MODE_WRITE);
    return ok;
}

bool flash_erase_locked(T_ERASE_TYPE type, uint32_t addr)
{
    uint32_t size = nor_flash::config().size;
    uint32_t off = 0;
    uint32_t len = size;
    uint8_t op = 0xC7;
    if (type != FLASH_ERASE_CHIP) {
        if (!flash_rom::offset_of(addr, 0, &off) || off >= size)
            return false;
        len = type == FLASH_ERASE_SECTOR ? 0x1000u : 0x10000u;
        op = type == FLASH_ERASE_SECTOR ? 0x20 : 0xD8;
        if (type != FLASH_ERASE_SECTOR && type != FLASH_ERASE_BLOCK)
            return false;
        off &= ~(len - 1);
    }
    if (!flash_lock(FLASH_LOCK_USER_MODE_ERASE))
        return false;
    bool ok = flash_write_enable() &&
              flash_rom::tx({op, static_cast<uint8_t>(off >> 16), static_cast<uint8_t>(off >> 8),
                             static_cast<uint8_t>(off)}) &&
              flash_rom::wait_taken();
    if (ok) {
        std::vector<uint8_t> back(len);
        ok = flash_rom::read_cmd(0x03, off, len, back.data());
        for (uint32_t i = 0; ok && i < len; ++i)
            ok = back[i] == 0xFF;
    }
    flash_unlock(FLASH_LOCK_USER_MODE_ERASE);
    return ok;
}

uint32_t flash_split_read(uint32_t start_addr, uint32_t data_len, uint8_t *data)
{
    uint32_t off;
    if (data_len % 16 != 0 || !flash_rom::offset_of(start_addr, data_len, &off))
        return 0xFFFFFFFFu;
    if (data_len != 0 && !flash_rom::read_cmd(0x0B, off, data_len, data))
        return 0xFFFFFFFFu;
    return data_len / 16;
}

uint32_t flash_get_rdid(void)
{
    uint8_t cmd = 0x9F;
    uint8_t id[3] = {0, 0, 0};
    if (!nor_flash::transact(&cmd, 1, id, 3))
        return 0;
    return static_cast<uint32_t>(id[0]) << 16 | static_cast<uint32_t>(id[1]) << 8 | id[2];
}

T_FLASH_RET flash_get_block_protect(uint8_t *bp_lv)
{
    uint8_t sr1;
    if (!flash_rom::read_sr1(&sr1))
        return FLASH_ERROR_TIMEOUT;
    *bp_lv = static_cast<uint8_t>((sr1 & flash_device_info.query_info.bp_mask) >> flash_rom::bp_shift());
    return FLASH_SUCCESS;
}

T_FLASH_RET flash_set_block_protect(uint8_t bp_lv)
{
    const T_FLASH_QUERY_TBL &q = flash_device_info.query_info;
    if (bp_lv > q.bp_all_lv)
        return FLASH_ERROR_INVALID_INPUT;
    uint8_t sr1;
    if (!flash_rom::read_sr1(&sr1))
        return FLASH_ERROR_TIMEOUT;
    uint8_t want = static_cast<uint8_t>((sr1 & ~q.bp_mask) | ((bp_lv << flash_rom::bp_shift()) & q.bp_mask));
    if (!flash_write_enable() || !flash_rom::tx({0x01, want}) || !flash_wait_busy())
        return FLASH_ERROR_TIMEOUT;
    uint8_t back;
    if (!flash_rom::read_sr1(&back))
        return FLASH_ERROR_TIMEOUT;
    return (back & q.bp_mask) == (want & q.bp_mask) ? FLASH_SUCCESS : FLASH_ERROR_NOT_DEF;
}

uint8_t flash_get_flash_exist(void)
{
    return drv().exist;
}

bool flash_cmd_tx(uint8_t cmd, uint8_t data_len, uint8_t *data)
{
    std::vector<uint8_t> v(1, cmd);
    if (data_len)
        v.insert(v.end(), data, data + data_len);
    return nor_flash::transact(v.data(), v.size(), nullptr, 0);
}

bool flash_cmd_rx(uint8_t cmd, uint8_t read_len, uint8_t *read_buf)
{
    return nor_flash::transact(&cmd, 1, read_buf, read_len);
}

bool flash_write_enable(void)
{
    uint8_t sr1;
    return flash_rom::tx({0x06}) && flash_rom::read_sr1(&sr1) && (sr1 & 0x02);
}

bool flash_wait_busy(void)
{
    uint8_t sr1;
    return flash_rom::read_sr1(&sr1) && !(sr1 & 0x01);
}

bool flash_load_query_info(void)
{
    ++drv().reloads;
    uint32_t id = flash_get_rdid();
    const nor_flash::Config &cfg = nor_flash::config();
    if (id == 0 || (id >> 16) != cfg.manu_id)
        return false;
    T_FLASH_QUERY_TBL &q = flash_device_info.query_info;
    q.manu_id = static_cast<uint8_t>(id >> 16);
    q.device_id = static_cast<uint16_t>(id & 0xFFFFu);
    q.flash_size = cfg.size;
    q.bp_all_lv = cfg.bp_levels;
    q.bp_mask = cfg.bp_mask;
    q.tb_offset = cfg.bp_style == nor_flash::BpStyle::AllOrNone ? FLASH_TB_ALL_OR_NONE
                  : cfg.bp_style == nor_flash::BpStyle::Half  ? FLASH_TB_HALF
                                                              : 0x02;
    q.pkg_id = 0;
    q.pkg_info = 0;
    drv().exist = FLASH_EXIST_QUERY_INFO;
    return true;
}

bool spic_wait_busy(void)
{
    return (spic_model::reg(0x028) & 1u) == 0;
}

}  // extern "C"
