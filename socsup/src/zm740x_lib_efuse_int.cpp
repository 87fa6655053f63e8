/*
 * eFuse updates: entries appended in the boot code's logical-map format, earlier
 * entries counted to keep the write limits, nothing written while the eFuse is
 * read-protected.
 */
#include "zm740x_lib_efuse_int.h"

#include "efuse_device.h"
#include "zm740x_lib_platform.h"
#include "platform/plt_reg.h"
#include "platform/trace.h"

#define EFUSE_SCAN_SIZE   0x200u
#define EFUSE_MAC_SECTION 0x30u /* section of the word holding logical 0x33 */
#define EFUSE_MAC_MAP     0x0Du
#define EFUSE_XTAL_MAP    0x0Eu
#define EFUSE_ENTRY_MAX   4u /* long header and one word */
#define EFUSE_MAC_WORDS   4u

#define EFUSE_LOG_ERROR(fmt, ...)                                                                  \
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, LEVEL_ERROR, fmt, ##__VA_ARGS__)
#define EFUSE_LOG_INFO(fmt, ...)                                                                   \
    DBG_BUFFER(TYPE_KESTO2, SUBTYPE_FORMAT, MODULE_APP, LEVEL_INFO, fmt, ##__VA_ARGS__)

typedef enum
{
    EFUSE_WALK_ENTRY,
    EFUSE_WALK_END,
    EFUSE_WALK_FAIL
} T_EFUSE_WALK;

static uint8_t efuse_map_words(uint8_t map)
{
    uint8_t n = 0;
    for (uint8_t i = 0; i < 4; ++i)
    {
        if ((map & (1u << i)) == 0)
        {
            ++n;
        }
    }
    return n;
}

/* Reads the entry header at *pos (below size) and moves *pos past the whole entry. */
static T_EFUSE_WALK efuse_walk_entry(uint16_t size, uint16_t *pos, uint16_t *section, uint8_t *map,
                                     bool log_long)
{
    uint8_t first;
    if (efuse_one_byte_read(*pos, &first) == 0)
    {
        return EFUSE_WALK_FAIL;
    }
    if (first == EFUSE_HEADER_END)
    {
        return EFUSE_WALK_END;
    }
    uint32_t next = *pos + 1u;
    if ((first & EFUSE_LONG_HEADER_MASK) == EFUSE_LONG_HEADER_MARK)
    {
        uint8_t second;
        if (next >= size || efuse_one_byte_read((uint16_t)next, &second) == 0)
        {
            return EFUSE_WALK_FAIL;
        }
        ++next;
        *section = (uint16_t)((first >> 5) + 8u * (second >> 4));
        *map = second & 0x0Fu;
        if (log_long)
        {
            EFUSE_LOG_INFO("efuse data: %02X, efuse_header_index: %X", second, *section);
        }
    }
    else
    {
        *section = first >> 4;
        *map = first & 0x0Fu;
    }
    next += 2u * efuse_map_words(*map);
    if (next > size)
    {
        return EFUSE_WALK_FAIL;
    }
    *pos = (uint16_t)next;
    return EFUSE_WALK_ENTRY;
}

/* Physical position of the end of the used part, below size. */
static bool efuse_find_end(uint16_t size, uint16_t *end)
{
    uint16_t pos = 0;
    while (pos < size)
    {
        uint16_t start = pos;
        uint16_t section;
        uint8_t map;
        T_EFUSE_WALK w = efuse_walk_entry(size, &pos, &section, &map, false);
        if (w == EFUSE_WALK_END)
        {
            *end = start;
            return true;
        }
        if (w == EFUSE_WALK_FAIL)
        {
            return false;
        }
    }
    return false;
}

bool get_efuse_logic_item_cnt(uint16_t size, uint16_t offset, uint8_t en_map, uint8_t *match_cnt)
{
    uint8_t count = 0;
    uint16_t pos = 0;
    while (pos < size)
    {
        uint16_t section;
        uint8_t map;
        T_EFUSE_WALK w = efuse_walk_entry(size, &pos, &section, &map, true);
        if (w == EFUSE_WALK_FAIL)
        {
            return false;
        }
        if (w == EFUSE_WALK_END)
        {
            break;
        }
        if (section * 8u == offset && map == en_map)
        {
            ++count;
        }
    }
    *match_cnt = count;
    EFUSE_LOG_INFO("total item found = %d", count);
    return true;
}

bool write_efuse_bank_data(uint16_t size, uint16_t otp_index)
{
    uint8_t word = (otp_index >> 1) & 3u;
    uint8_t map = (uint8_t)(0x0Fu & ~(1u << word));
    uint16_t section = otp_index >> 3;
    uint8_t header[2];
    uint8_t header_len;
    if (otp_index < EFUSE_SHORT_HEADER_MAX)
    {
        header[0] = (uint8_t)((section << 4) | map);
        header_len = 1;
    }
    else
    {
        header[0] = (uint8_t)(((section & 7u) << 5) | EFUSE_LONG_HEADER_MARK);
        header[1] = (uint8_t)(((section >> 3) << 4) | map);
        header_len = 2;
    }

    uint16_t end;
    if (!efuse_find_end(size, &end) || (uint32_t)end + header_len + 2u > size)
    {
        return false;
    }
    uint8_t lo = plt_reg_read8(OTP_ADDR + (otp_index & ~1u));
    uint8_t hi = plt_reg_read8(OTP_ADDR + (otp_index | 1u));

    uint16_t pos = end;
    bool ok = true;
    for (uint8_t i = 0; i < header_len && ok; ++i)
    {
        ok = efuse_one_byte_write(pos++, header[i]);
    }
    ok = ok && efuse_one_byte_write(pos++, lo);
    ok = ok && efuse_one_byte_write(pos, hi);
    return ok;
}

static bool efuse_read_protected(void)
{
    return (plt_reg_read32(EFUSE_PROTECT_REG) &
            (EFUSE_PROTECT_READ_BIT_HI | EFUSE_PROTECT_READ_BIT_LO)) != 0;
}

bool WriteXtalToEfuse(uint8_t xtal)
{
    if (efuse_read_protected())
    {
        EFUSE_LOG_ERROR("eFuse is read protected.");
        return false;
    }
    efuse_write_enable(true);
    plt_reg_write8(OTP_ADDR + AUTO_K_RF_OFFSET, xtal);

    bool ok = false;
    uint8_t cnt = 0;
    if (!get_efuse_logic_item_cnt(EFUSE_SCAN_SIZE, AUTO_K_RF_OFFSET, EFUSE_XTAL_MAP, &cnt))
    {
        EFUSE_LOG_ERROR("fail to get eFuse item!");
    }
    else if (cnt >= EFUSE_XTAL_WRITE_LIMIT)
    {
        EFUSE_LOG_ERROR("eFuse space is exhausted, xtal cnt = %d", cnt);
    }
    else
    {
        EFUSE_LOG_INFO("Ready to write xtal to eFuse!");
        ok = write_efuse_bank_data(EFUSE_SCAN_SIZE, AUTO_K_RF_OFFSET);
    }

    efuse_write_enable(false);
    if (ok)
    {
        EFUSE_LOG_INFO("Write xtal success!");
    }
    else
    {
        EFUSE_LOG_ERROR("Write xtal fail!");
    }
    return ok;
}

T_EFUSE_UPDATE_RESULT update_mac_to_efuse(uint8_t *p_mac_addr)
{
    T_EFUSE_UPDATE_RESULT result = EFUSE_UPDATE_SUCCESS;
    if (efuse_read_protected())
    {
        EFUSE_LOG_ERROR("eFuse is read protected!");
        result = EFUSE_UPDATE_READ_PROTECTED;
    }
    else
    {
        efuse_write_enable(true);
        for (uint8_t i = 0; i < 6; ++i)
        {
            plt_reg_write8(OTP_ADDR + MAC_ADDR_OFFSET + i, p_mac_addr[i]);
        }

        uint8_t cnt = 0;
        uint16_t end = 0;
        if (!get_efuse_logic_item_cnt(EFUSE_SCAN_SIZE, EFUSE_MAC_SECTION, EFUSE_MAC_MAP, &cnt))
        {
            EFUSE_LOG_ERROR("fail to get eFuse item!");
            result = EFUSE_UPDATE_READ_FAIL;
        }
        else if (cnt >= EFUSE_MAC_WRITE_LIMIT)
        {
            EFUSE_LOG_ERROR("eFuse space is exhausted, mac cnt = %d", cnt);
            result = EFUSE_UPDATE_SPACE_EXHAUSTED;
        }
        else if (!efuse_find_end(EFUSE_SCAN_SIZE, &end) ||
                 (uint32_t)end + EFUSE_MAC_WORDS * 3u > EFUSE_SCAN_SIZE)
        {
            /* All four words or none: a partly written address could never be
             * completed, the limit being one write. */
            result = EFUSE_UPDATE_WRITE_MAC_FAIL;
        }
        else
        {
            EFUSE_LOG_INFO("Ready to write MAC to eFuse!");
            /* The words holding logical 0x33 to 0x38. */
            for (uint16_t idx = MAC_ADDR_OFFSET - 1u; idx < MAC_ADDR_OFFSET + 7u; idx += 2)
            {
                if (!write_efuse_bank_data(EFUSE_SCAN_SIZE, idx))
                {
                    result = EFUSE_UPDATE_WRITE_MAC_FAIL;
                    break;
                }
            }
        }
    }

    efuse_write_enable(false);
    if (result == EFUSE_UPDATE_SUCCESS)
    {
        EFUSE_LOG_INFO("Write MAC success!");
    }
    else
    {
        EFUSE_LOG_ERROR("Write MAC fail!");
    }
    return result;
}
