/*
 * gap_config: start-up configuration of the host stack and the controller.
 *
 * The setters write single fields of the two configuration records at their fixed
 * addresses, through the register access layer. Bit fields are changed by
 * read-modify-write of their word so that neighbouring bits keep their values; the
 * controller's extended advertising word is not 4-aligned and is written octet by
 * octet.
 */
#include "gap_config.h"

#include <stddef.h>

#include "bluetooth/gap/upperstack_config.h"
#include "lekit_log.h"
#include "platform/plt_reg.h"

/* The setters run from flash before the stack starts (the stack's RAM code areas
 * are not yet set up when the application configures it). */
#if defined(PLT_TARGET_BUILD)
#define GAP_CONFIG_FLASH_TEXT __attribute__((section(".flash.text.gap_config")))
#else
#define GAP_CONFIG_FLASH_TEXT
#endif

#define UPPER_ADDR(field) (OTP_UPPER_BASE + (uint32_t)offsetof(T_OTP_UPPERSTACK, field))
#define CTRL_ADDR(offset) (OTP_STRUCT_BASE + (offset))

namespace
{

uint8_t min_u8(uint8_t value, uint8_t limit)
{
    return value < limit ? value : limit;
}

GAP_CONFIG_FLASH_TEXT void upper_bits_write(uint16_t mask, uint16_t value)
{
    const uint32_t addr = UPPER_ADDR(stack_config_bits);
    uint16_t word = plt_reg_read16(addr);
    word = (uint16_t)((word & ~mask) | (value & mask));
    plt_reg_write16(addr, word);
}

GAP_CONFIG_FLASH_TEXT void gatt_flag_write(uint32_t mask, bool set)
{
    const uint32_t addr = UPPER_ADDR(gatt_flags);
    uint32_t word = plt_reg_read32(addr);
    word = set ? (word | mask) : (word & ~mask);
    plt_reg_write32(addr, word);
}

} // namespace

extern "C"
{

GAP_CONFIG_FLASH_TEXT void gap_config_le_link_number(uint8_t max_le_link_num,
                                                     uint8_t max_master_link_num,
                                                     uint8_t max_slave_link_num)
{
    plt_reg_write8(UPPER_ADDR(le_link_num), min_u8(max_le_link_num, GAP_CONFIG_MAX_LE_LINK_NUM));
    plt_reg_write8(CTRL_ADDR(OTP_STRUCT_MAX_MASTER_LINKS_OFFSET),
                   min_u8(max_master_link_num, GAP_CONFIG_MAX_MASTER_LINK_NUM));
    plt_reg_write8(CTRL_ADDR(OTP_STRUCT_MAX_SLAVE_LINKS_OFFSET),
                   min_u8(max_slave_link_num, GAP_CONFIG_MAX_SLAVE_LINK_NUM));
}

GAP_CONFIG_FLASH_TEXT void gap_config_bt_bd_addr(uint8_t *bd_addr)
{
    if (bd_addr == NULL)
        return;
    for (uint32_t i = 0; i < GAP_BD_ADDR_LEN; ++i)
        plt_reg_write8(CTRL_ADDR(OTP_STRUCT_BD_ADDR_OFFSET) + i, bd_addr[i]);
}

GAP_CONFIG_FLASH_TEXT void gap_config_ae_parameter(void)
{
    const uint32_t value = GAP_CONFIG_AE_PARAMETER;
    for (uint32_t i = 0; i < 4; ++i)
        plt_reg_write8(CTRL_ADDR(OTP_STRUCT_EXT_ADV_CONFIG_OFFSET) + i,
                       (uint8_t)(value >> (8 * i)));
}

GAP_CONFIG_FLASH_TEXT void
gap_config_cccd_not_check(T_GAP_CONFIG_GATT_CCCD_NOT_CHECK cccd_not_check_flag)
{
    /* A one-bit field: only the low bit of the value is stored. */
    gatt_flag_write(OTP_UPPER_GATT_CCCD_NOT_CHECK, ((unsigned)cccd_not_check_flag & 1u) != 0);
}

GAP_CONFIG_FLASH_TEXT void
gap_config_le_min_rem_sca(T_GAP_CONFIG_LE_MIN_REM_SCA_INIT min_rem_sca_init,
                          T_GAP_SCA_FIELD_ENCODING sca_field_encoding)
{
    uint16_t value = 0;
    if (((unsigned)min_rem_sca_init & 1u) != 0)
        value |= OTP_UPPER_BIT_LE_MIN_REM_SCA_FLAG;
    value |= (uint16_t)(((unsigned)sca_field_encoding << OTP_UPPER_LE_MIN_REM_SCA_ENCODING_SHIFT) &
                        OTP_UPPER_LE_MIN_REM_SCA_ENCODING_MASK);
    upper_bits_write(OTP_UPPER_BIT_LE_MIN_REM_SCA_FLAG | OTP_UPPER_LE_MIN_REM_SCA_ENCODING_MASK,
                     value);
}

GAP_CONFIG_FLASH_TEXT void gap_config_bte_pool_size(uint8_t bte_pool_size)
{
    const uint32_t kib = bte_pool_size <= GAP_CONFIG_MAX_BTE_POOL_SIZE_KB
                             ? bte_pool_size
                             : GAP_CONFIG_MAX_BTE_POOL_SIZE_KB;
    plt_reg_write32(UPPER_ADDR(bte_pool_size), kib * 1024u);
}

GAP_CONFIG_FLASH_TEXT void gap_config_bt_report_buf_num(uint8_t bt_report_buf_num)
{
    plt_reg_write8(UPPER_ADDR(bt_report_buf_num), bt_report_buf_num);
}

GAP_CONFIG_FLASH_TEXT void gap_config_ccc_bits_count(uint8_t gatt_server_ccc_bits_count,
                                                     uint8_t gatt_storage_ccc_bits_count)
{
    plt_reg_write8(UPPER_ADDR(gatt_server_ccc_bits_count), gatt_server_ccc_bits_count);
    plt_reg_write8(UPPER_ADDR(gatt_storage_ccc_bits_count), gatt_storage_ccc_bits_count);
}

GAP_CONFIG_FLASH_TEXT void
gap_config_max_attribute_table_count(uint8_t gatt_max_attribute_table_count)
{
    plt_reg_write8(UPPER_ADDR(gatt_max_attribute_table_count), gatt_max_attribute_table_count);
}

GAP_CONFIG_FLASH_TEXT void gap_config_max_mtu_size(uint16_t att_max_mtu_size)
{
    plt_reg_write16(UPPER_ADDR(att_max_mtu_size), att_max_mtu_size);
}

GAP_CONFIG_FLASH_TEXT void gap_config_le_key_storage_flag(uint16_t le_key_storage_flag)
{
    plt_reg_write16(UPPER_ADDR(le_key_storage_flag), le_key_storage_flag);
}

GAP_CONFIG_FLASH_TEXT void gap_config_max_le_paired_device(uint8_t max_le_paired_device)
{
    plt_reg_write8(UPPER_ADDR(max_le_paired_device), max_le_paired_device);
}

GAP_CONFIG_FLASH_TEXT void gap_config_bqb_en(T_GAP_CONFIG_BQB_EN bqb_en)
{
    upper_bits_write(OTP_UPPER_BIT_BQB_EN, ((unsigned)bqb_en & 1u) != 0 ? OTP_UPPER_BIT_BQB_EN : 0);
}

GAP_CONFIG_FLASH_TEXT void gap_config_l2c_param(uint8_t le_l2c_chann_num, uint8_t le_sec_entry_num,
                                                uint8_t psm_num)
{
    plt_reg_write8(UPPER_ADDR(le_l2c_chann_num), le_l2c_chann_num);
    plt_reg_write8(UPPER_ADDR(le_sec_entry_num), le_sec_entry_num);
    plt_reg_write8(UPPER_ADDR(psm_num), psm_num);
}

GAP_CONFIG_FLASH_TEXT void gap_config_print_config_param(void)
{
    const uint16_t bits = plt_reg_read16(UPPER_ADDR(stack_config_bits));
    const uint32_t gatt_flags = plt_reg_read32(UPPER_ADDR(gatt_flags));

    LEKIT_PRINT_INFO(
        "gap_config_print_config_param: gatt_cccd_not_check %d, le_min_rem_sca_flag %d, "
        "le_min_rem_sca_encoding %d, bt_report_buf_num %d, gatt_server_ccc_bits_count %d, "
        "gatt_storage_ccc_bits_count %d, gatt_max_attribute_table_count %d, att_max_mtu_size "
        "%d",
        (gatt_flags & OTP_UPPER_GATT_CCCD_NOT_CHECK) != 0,
        (bits & OTP_UPPER_BIT_LE_MIN_REM_SCA_FLAG) != 0,
        (bits & OTP_UPPER_LE_MIN_REM_SCA_ENCODING_MASK) >> OTP_UPPER_LE_MIN_REM_SCA_ENCODING_SHIFT,
        plt_reg_read8(UPPER_ADDR(bt_report_buf_num)),
        plt_reg_read8(UPPER_ADDR(gatt_server_ccc_bits_count)),
        plt_reg_read8(UPPER_ADDR(gatt_storage_ccc_bits_count)),
        plt_reg_read8(UPPER_ADDR(gatt_max_attribute_table_count)),
        plt_reg_read16(UPPER_ADDR(att_max_mtu_size)));
    LEKIT_PRINT_INFO(
        "gap_config_print_config_param: le_key_storage_flag 0x%x, max_le_paired_device %d, "
        "bte_pool_size %d",
        plt_reg_read16(UPPER_ADDR(le_key_storage_flag)),
        plt_reg_read8(UPPER_ADDR(max_le_paired_device)), plt_reg_read32(UPPER_ADDR(bte_pool_size)));

    uint8_t bd_addr[GAP_BD_ADDR_LEN];
    for (uint32_t i = 0; i < GAP_BD_ADDR_LEN; ++i)
        bd_addr[i] = plt_reg_read8(CTRL_ADDR(OTP_STRUCT_BD_ADDR_OFFSET) + i);
    LEKIT_PRINT_INFO_BDADDR("gap_config_print_config_param:bt_bd_addr %s", bd_addr);
}

} // extern "C"
