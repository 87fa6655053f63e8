/*
 * BLE host stack interface: the two start-up configuration records the stack and the
 * controller read from fixed RAM addresses when they start.
 *
 * Device code reaches the records only through the register access layer
 * (platform/plt_reg.h); the struct below fixes the host stack record's layout (its
 * offsets are checked at compile time) and is also the type of the copy that
 * le_load_upper_stack_efuse hands out.
 */
#ifndef BT_UPPERSTACK_CONFIG_H
#define BT_UPPERSTACK_CONFIG_H

#include "bluetooth/gap/gap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host stack configuration record, 120 octets. */
#define OTP_UPPER_BASE 0x002002BCu

typedef struct {
    uint8_t reserved0[32];
    uint16_t stack_config_bits;            /* +32: OTP_UPPER_BIT_... below */
    uint8_t reserved1[10];
    uint32_t bte_pool_size;                /* +44: octets */
    uint8_t reserved2[5];
    uint8_t bt_report_buf_num;             /* +53 */
    uint8_t reserved3[10];
    uint8_t le_link_num;                   /* +64 */
    uint8_t le_l2c_chann_num;              /* +65 */
    uint16_t le_rx_sdu_buf_size;           /* +66: credit-based channel receive SDU size */
    uint8_t le_l2c_rx_credit;              /* +68: initial credits given to a peer */
    uint8_t reserved4[13];
    uint8_t le_sec_entry_num;              /* +82 */
    uint8_t reserved5;
    uint8_t gatt_server_ccc_bits_count;    /* +84 */
    uint8_t gatt_max_attribute_table_count;/* +85 */
    uint16_t att_max_mtu_size;             /* +86 */
    uint32_t gatt_flags;                   /* +88: OTP_UPPER_GATT_... below */
    uint8_t reserved6[13];
    uint8_t gatt_storage_ccc_bits_count;   /* +105 */
    uint16_t le_key_storage_flag;          /* +106 */
    uint8_t reserved7[6];
    uint8_t psm_num;                       /* +114 */
    uint8_t max_le_paired_device;          /* +115 */
    uint8_t reserved8[4];
} T_OTP_UPPERSTACK;

GAP_STATIC_ASSERT(sizeof(T_OTP_UPPERSTACK) == 120, "record size");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, stack_config_bits) == 32, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, bte_pool_size) == 44, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, bt_report_buf_num) == 53, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, le_link_num) == 64, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, le_l2c_chann_num) == 65, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, le_sec_entry_num) == 82, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, gatt_server_ccc_bits_count) == 84, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, gatt_max_attribute_table_count) == 85, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, att_max_mtu_size) == 86, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, gatt_flags) == 88, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, gatt_storage_ccc_bits_count) == 105, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, le_key_storage_flag) == 106, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, psm_num) == 114, "layout");
GAP_STATIC_ASSERT(offsetof(T_OTP_UPPERSTACK, max_le_paired_device) == 115, "layout");

/* stack_config_bits (bit 15 is the most significant). */
#define OTP_UPPER_BIT_STACK_EN (1u << 15)
#define OTP_UPPER_BIT_BQB_EN (1u << 14)
#define OTP_UPPER_BIT_LE_ONLY (1u << 13)
#define OTP_UPPER_BIT_BTE_POOL_DUMP (1u << 12)
#define OTP_UPPER_BIT_LE_MTU_CHECK (1u << 11)
#define OTP_UPPER_BIT_BR_MTU_CHECK (1u << 10)
#define OTP_UPPER_BIT_BUFFER_REUSE (1u << 9)
#define OTP_UPPER_BIT_LE_KEY_MANAGER (1u << 8)
#define OTP_UPPER_BIT_LE_MIN_REM_SCA_FLAG (1u << 7)
#define OTP_UPPER_LE_MIN_REM_SCA_ENCODING_SHIFT 4
#define OTP_UPPER_LE_MIN_REM_SCA_ENCODING_MASK (7u << 4)
#define OTP_UPPER_GLOBAL_RESERVED_MASK 0x000Fu

/* gatt_flags: gatt_cccd_not_check is the second most significant bit. */
#define OTP_UPPER_GATT_CCCD_NOT_CHECK (1ul << 30)

/* Controller configuration record. */
#define OTP_STRUCT_BASE 0x00200164u
#define OTP_STRUCT_MAX_MASTER_LINKS_OFFSET 48u  /* u8 */
#define OTP_STRUCT_MAX_SLAVE_LINKS_OFFSET 49u   /* u8 */
#define OTP_STRUCT_BD_ADDR_OFFSET 51u           /* 6 octets, least significant first */
#define OTP_STRUCT_EXT_ADV_CONFIG_OFFSET 210u   /* u32, unaligned */

/* Copy of the host stack record as the stack uses it. */
void le_load_upper_stack_efuse(T_OTP_UPPERSTACK *p_otp);

#ifdef __cplusplus
}
#endif

#endif /* BT_UPPERSTACK_CONFIG_H */
