/*
 * Start-up configuration of the BLE host stack and controller.
 *
 * Each setter writes its fields of the configuration records the stack and the
 * controller read when they start (bluetooth/gap/upperstack_config.h), so the
 * application calls them before the stack is started.
 */
#ifndef GAP_CONFIG_H
#define GAP_CONFIG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* Upper bounds applied by gap_config_le_link_number and gap_config_bte_pool_size. */
#define GAP_CONFIG_MAX_LE_LINK_NUM      4
#define GAP_CONFIG_MAX_MASTER_LINK_NUM  4
#define GAP_CONFIG_MAX_SLAVE_LINK_NUM   3
#define GAP_CONFIG_MAX_BTE_POOL_SIZE_KB 10

/* Word written by gap_config_ae_parameter to the controller's extended advertising
 * configuration. */
#define GAP_CONFIG_AE_PARAMETER 0x010420C6u

typedef enum
{
    CONFIG_GATT_CCCD_CHECK = 0,
    CONFIG_GATT_CCCD_NOT_CHECK = 1
} T_GAP_CONFIG_GATT_CCCD_NOT_CHECK;

typedef enum
{
    CONFIG_LE_MIN_REM_SCA = 1
} T_GAP_CONFIG_LE_MIN_REM_SCA_INIT;

/* Sleep clock accuracy field encoding of the Bluetooth Core Specification. */
typedef enum
{
    GAP_SCA_251_TO_500_PPM = 0,
    GAP_SCA_151_TO_250_PPM = 1,
    GAP_SCA_101_TO_150_PPM = 2,
    GAP_SCA_76_TO_100_PPM = 3,
    GAP_SCA_51_TO_75_PPM = 4,
    GAP_SCA_31_TO_50_PPM = 5,
    GAP_SCA_21_TO_30_PPM = 6,
    GAP_SCA_0_TO_20_PPM = 7
} T_GAP_SCA_FIELD_ENCODING;

typedef enum
{
    CONFIG_BQB_DISABLE = 0,
    CONFIG_BQB_ENABLE = 1
} T_GAP_CONFIG_BQB_EN;

void gap_config_le_link_number(uint8_t max_le_link_num, uint8_t max_master_link_num,
                               uint8_t max_slave_link_num);
void gap_config_bt_bd_addr(uint8_t *bd_addr);
void gap_config_ae_parameter(void);
void gap_config_cccd_not_check(T_GAP_CONFIG_GATT_CCCD_NOT_CHECK cccd_not_check_flag);
void gap_config_le_min_rem_sca(T_GAP_CONFIG_LE_MIN_REM_SCA_INIT min_rem_sca_init,
                               T_GAP_SCA_FIELD_ENCODING sca_field_encoding);
void gap_config_bte_pool_size(uint8_t bte_pool_size);
void gap_config_bt_report_buf_num(uint8_t bt_report_buf_num);
void gap_config_ccc_bits_count(uint8_t gatt_server_ccc_bits_count,
                               uint8_t gatt_storage_ccc_bits_count);
void gap_config_max_attribute_table_count(uint8_t gatt_max_attribute_table_count);
void gap_config_max_mtu_size(uint16_t att_max_mtu_size);
void gap_config_le_key_storage_flag(uint16_t le_key_storage_flag);
void gap_config_max_le_paired_device(uint8_t max_le_paired_device);
void gap_config_bqb_en(T_GAP_CONFIG_BQB_EN bqb_en);
void gap_config_l2c_param(uint8_t le_l2c_chann_num, uint8_t le_sec_entry_num, uint8_t psm_num);
void gap_config_print_config_param(void);

#ifdef __cplusplus
}
#endif

#endif /* GAP_CONFIG_H */
