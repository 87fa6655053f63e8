/*
 * Configuration item store: finds, adds (or replaces) and deletes items of the
 * configuration area, rewriting the area's flash sector while keeping the 1 KB in front
 * of the area and the sector's block protection as they were.
 *
 * The rewrite programs the area's signature last: until the whole new area is in
 * flash, the boot code finds no valid signature, never a signed area with missing
 * items.
 */
#include "zm740x_lib_cfg_int.h"

#include <stddef.h>
#include <string.h>

#include "flash_device.h"
#include "zm7406c_lib_flash.h"
#include "os/os_mem.h"
#include "platform/plt_reg.h"
#include "platform/trace.h"

#define CFG_FIND_POS_LIMIT 0xBFAu /* ZM740X_CONFIG_SIZE less the header */
#define CFG_ITEM_HDR_LEN   3u

static uint32_t cfg_area_addr(const T_CFG_HEADER *p_cfg_hdr)
{
    return (uint32_t)(uintptr_t)p_cfg_hdr;
}

static uint16_t cfg_read16(uint32_t addr)
{
    return (uint16_t)(plt_reg_read8(addr) | ((uint16_t)plt_reg_read8(addr + 1) << 8));
}

static uint32_t cfg_read32(uint32_t addr)
{
    return (uint32_t)cfg_read16(addr) | ((uint32_t)cfg_read16(addr + 2) << 16);
}

static void cfg_read_flash(uint32_t addr, uint8_t *out, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
    {
        out[i] = plt_reg_read8(addr + i);
    }
}

static uint32_t cfg_round4(uint32_t n)
{
    return (n + 3u) & ~3u;
}

/* Signature, and a length that keeps the area inside its ZM740X_CONFIG_SIZE octets. */
static bool _cfg_check_header_valid(uint32_t area, uint16_t *config_len)
{
    uint32_t signature = cfg_read32(area);
    if (signature != SIGNATURE_CONFIG)
    {
        DBG_DIRECT("wrong signature! Read %8X != Requried %8X\n", signature, SIGNATURE_CONFIG);
        return false;
    }
    *config_len = cfg_read16(area + 4);
    if (*config_len > ZM740X_CONFIG_SIZE - CFG_AREA_HEADER_LEN)
    {
        DBG_DIRECT("wrong config len %d!\n", *config_len);
        return false;
    }
    /* The items must fill config_len exactly: a damaged area is never edited. */
    uint32_t end = (uint32_t)*config_len + CFG_AREA_HEADER_LEN;
    uint32_t pos = CFG_AREA_HEADER_LEN;
    while (pos < end)
    {
        pos += CFG_ITEM_HDR_LEN + 2u * plt_reg_read8(area + pos + 2);
    }
    if (pos != end)
    {
        DBG_DIRECT("config items run past config len %d!\n", *config_len);
        return false;
    }
    return true;
}

/* Walks the items; an item running past config_len ends the walk (a damaged area). */
static bool cfg_find(uint32_t area, uint16_t config_len, const T_CFG_ITEM *item, uint16_t *pos_out)
{
    uint32_t end = (uint32_t)config_len + CFG_AREA_HEADER_LEN;
    uint32_t pos = CFG_AREA_HEADER_LEN;
    while (pos < end && pos < CFG_FIND_POS_LIMIT)
    {
        uint16_t offset = cfg_read16(area + pos);
        uint8_t len = plt_reg_read8(area + pos + 2);
        DBG_DIRECT("pos %02x, offset %02x\n", pos, offset);
        uint32_t next = pos + CFG_ITEM_HDR_LEN + 2u * len;
        if (next > end)
        {
            break;
        }
        if (offset == item->header.offset && len == item->header.len)
        {
            uint32_t mask_at = area + pos + CFG_ITEM_HDR_LEN + len;
            bool same = true;
            for (uint32_t i = 0; i < len && same; ++i)
            {
                same = plt_reg_read8(mask_at + i) == item->mask[i];
            }
            if (same)
            {
                if (pos_out != NULL)
                {
                    *pos_out = (uint16_t)pos;
                }
                DBG_DIRECT("item[%02x] found!", offset);
                return true;
            }
        }
        pos = next;
    }
    return false;
}

/* Rewrites the sector holding the area: the saved 1 KB in front of it, then the new area
 * with its signature last. Stops at the first step the flash did not take. */
static bool _cfg_write_to_flash(uint32_t area, const uint8_t *p_cfg_new, uint32_t len)
{
    uint32_t sector = area - CFG_HEADER_SIZE;
    if (((area & ~FLASH_OFFSET_TO_NO_CACHE) & (CFG_SECTOR_SIZE - 1u)) != CFG_HEADER_SIZE)
    {
        DBG_DIRECT("config area 0x%08x is not 1 KB into its sector!\n", area);
        return false;
    }
    uint8_t *saved = (uint8_t *)os_mem_zalloc(RAM_TYPE_DATA_ON, CFG_HEADER_SIZE);
    if (saved == NULL)
    {
        DBG_DIRECT("malloc %d bytes fail!", CFG_HEADER_SIZE);
        return false;
    }
    cfg_read_flash(sector, saved, CFG_HEADER_SIZE);

    uint8_t old_bp_lv = 0;
    bool unlocked = flash_sw_protect_unlock_by_addr_locked(sector, &old_bp_lv);

    bool ok = flash_erase_locked(FLASH_ERASE_SECTOR, sector) &&
              flash_write_locked(sector, CFG_HEADER_SIZE, saved) &&
              flash_write_locked(area + 4u, len - 4u, (uint8_t *)(p_cfg_new + 4)) &&
              flash_write_locked(area, 4u, (uint8_t *)p_cfg_new);

    if (unlocked)
    {
        flash_set_block_protect_locked(old_bp_lv);
    }
    os_mem_free(saved);
    return ok;
}

bool cfg_find_item(T_CFG_HEADER *p_cfg_hdr, T_CFG_ITEM *p_cfg_item, uint16_t *item_pos)
{
    uint32_t area = cfg_area_addr(p_cfg_hdr);
    uint16_t config_len;
    if (!_cfg_check_header_valid(area, &config_len))
    {
        return false;
    }
    return cfg_find(area, config_len, p_cfg_item, item_pos);
}

bool cfg_add_item(T_CFG_HEADER *p_cfg_hdr, T_CFG_ITEM *p_cfg_item)
{
    uint32_t area = cfg_area_addr(p_cfg_hdr);
    uint16_t config_len;
    if (!_cfg_check_header_valid(area, &config_len))
    {
        return false;
    }
    uint16_t pos = 0;
    bool exists = cfg_find(area, config_len, p_cfg_item, &pos);
    uint8_t len = p_cfg_item->header.len;
    DBG_DIRECT("old config len %d, item len %d\n", config_len, len);

    uint32_t item_size = CFG_ITEM_HDR_LEN + 2u * len;
    uint32_t old_size = (uint32_t)config_len + CFG_AREA_HEADER_LEN;
    uint32_t raw_size = old_size + (exists ? 0u : item_size);
    if (raw_size > ZM740X_CONFIG_SIZE)
    {
        DBG_DIRECT("config area full: %d bytes > %d!\n", raw_size, ZM740X_CONFIG_SIZE);
        return false;
    }
    uint32_t new_size = cfg_round4(raw_size);

    uint8_t *buf = (uint8_t *)os_mem_zalloc(RAM_TYPE_DATA_ON, new_size);
    if (buf == NULL)
    {
        DBG_DIRECT("malloc %d bytes fail!", new_size);
        return false;
    }
    memset(buf, 0xFF, new_size);
    cfg_read_flash(area, buf, old_size);

    if (exists)
    {
        memcpy(buf + pos + CFG_ITEM_HDR_LEN, p_cfg_item->data, len);
        memcpy(buf + pos + CFG_ITEM_HDR_LEN + len, p_cfg_item->mask, len);
    }
    else
    {
        uint8_t *p = buf + old_size;
        p[0] = (uint8_t)(p_cfg_item->header.offset & 0xFFu);
        p[1] = (uint8_t)(p_cfg_item->header.offset >> 8);
        p[2] = len;
        memcpy(p + CFG_ITEM_HDR_LEN, p_cfg_item->data, len);
        memcpy(p + CFG_ITEM_HDR_LEN + len, p_cfg_item->mask, len);
        uint16_t grown = (uint16_t)(config_len + item_size);
        buf[4] = (uint8_t)(grown & 0xFFu);
        buf[5] = (uint8_t)(grown >> 8);
    }

    bool ok = _cfg_write_to_flash(area, buf, new_size);
    os_mem_free(buf);
    return ok;
}

bool cfg_del_item(T_CFG_HEADER *p_cfg_hdr, T_CFG_ITEM *p_cfg_item)
{
    uint32_t area = cfg_area_addr(p_cfg_hdr);
    uint16_t config_len;
    if (!_cfg_check_header_valid(area, &config_len))
    {
        return false;
    }
    uint16_t pos = 0;
    if (!cfg_find(area, config_len, p_cfg_item, &pos))
    {
        DBG_DIRECT("No item[%2X] found!\n", p_cfg_item->header.offset);
        return true;
    }
    uint32_t item_size = CFG_ITEM_HDR_LEN + 2u * p_cfg_item->header.len;
    uint32_t old_size = (uint32_t)config_len + CFG_AREA_HEADER_LEN;
    uint32_t new_size = cfg_round4(old_size - item_size);
    DBG_DIRECT("malloc %d bytes...", new_size);

    uint8_t *buf = (uint8_t *)os_mem_zalloc(RAM_TYPE_DATA_ON, new_size);
    if (buf == NULL)
    {
        DBG_DIRECT("malloc %d bytes fail!", new_size);
        return false;
    }
    memset(buf, 0xFF, new_size);
    cfg_read_flash(area, buf, pos);
    cfg_read_flash(area + pos + item_size, buf + pos, old_size - pos - item_size);
    uint16_t shrunk = (uint16_t)(config_len - item_size);
    buf[4] = (uint8_t)(shrunk & 0xFFu);
    buf[5] = (uint8_t)(shrunk >> 8);

    bool ok = _cfg_write_to_flash(area, buf, new_size);
    os_mem_free(buf);
    return ok;
}
