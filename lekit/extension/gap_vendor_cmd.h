/*
 * Vendor-specific HCI commands of the controller.
 *
 * Each function builds its command's parameter block (multi-octet fields
 * little-endian) and queues it with btif_vendor_cmd_req. The command-complete
 * response comes back through the stack's extension hook and is reported to the
 * application's gap_app_cb (or gap_common_app_cb for opcodes lekit does not know).
 */
#ifndef GAP_VENDOR_CMD_H
#define GAP_VENDOR_CMD_H

#include "bluetooth/gap/gap.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Opcodes. */
#define HCI_LE_VENDOR_EXTENSION_FEATURE       0xFD80
#define HCI_BR_VENDOR_EXTENSION_FEATURE       0xFD81
#define HCI_PLATFORM_VENDOR_EXTENSION_FEATURE 0xFD82
#define HCI_VENDOR_LPS_ACTIVE_CMD             0xFC6E

/* Sub-opcodes of HCI_LE_VENDOR_EXTENSION_FEATURE (first parameter octet). */
#define HCI_EXT_SUB_SET_ADV_TX_POWER                    0x00
#define HCI_EXT_SUB_DISABLE_LATENCY                     0x01
#define HCI_EXT_SUB_LE_UPDATE_PAST_CHMAP                0x02
#define HCI_EXT_SUB_ONE_SHOT_ADV                        0x03
#define HCI_EXT_SUB_ENABLE_ADV_3_DATA                   0x04
#define HCI_EXT_SUB_SET_ADV_38_DATA                     0x05
#define HCI_EXT_SUB_SET_ADV_39_DATA                     0x06
#define HCI_EXT_SUB_SET_SCANRSP_38_DATA                 0x07
#define HCI_EXT_SUB_SET_SCANRSP_39_DATA                 0x08
#define HCI_EXT_SUB_SET_MIN_REM_SCA                     0x09
#define HCI_EXT_SUP_SET_LOC_SCA                         0x0A
#define HCI_EXT_SUP_REDUCE_LE_GUARD_TIME                0x0B
#define HCI_EXT_SUB_SET_LINK_TX_POW                     0x0C
#define HCI_EXT_SUB_DROP_ACL_DATA                       0x0D
#define HCI_EXT_SUB_REPLACE_32K_CLK_SRC_WITH_LPXTAL_CMD 0x0E
#define HCI_EXT_SUB_TRIGGER_SDM_CALIBRATION             0x0F
#define HCI_EXT_SUB_MODIFY_BT_LE_FW_POLICY              0x10
#define HCI_EXT_SUB_SET_CONTROLLER_PREFERRED_TX_CI      0x12
#define HCI_EXT_SUB_SET_ENTRY_PRIORITY                  0x13

/* HCI_PLATFORM_VENDOR_EXTENSION_FEATURE: sub-opcode, then a feature octet. */
#define HCI_VENDOR_EXT_SUB_SET_FEATURE                   0x05
#define HCI_VENDOR_BT_FW_FEATURE_LEGACY_ADV_ON_CODED_PHY 0x10
#define HCI_VENDOR_BT_FW_FEATURE_MEASURE_MASTER_CLK_FREQ 0x1E

/* HCI_VENDOR_LPS_ACTIVE_CMD sub-opcode. */
#define HCI_VENDOR_LPS_SET_BOOTUP_ACTIVE_TIME 0x05

/* Bounds of gap_set_lps_bootup_active_time. */
#define GAP_LPS_BOOTUP_ACTIVE_TIME_MIN 3
#define GAP_LPS_BOOTUP_ACTIVE_TIME_MAX 2048

/* Longest data accepted by le_vendor_adv_3_data_set. */
#define GAP_ADV_VENDOR_DATA_MAX_LEN 31

/* Fixed addresses of the low-power statistics read by lps_get_wakeup_time. */
#define LPS_WAKEUP_COUNT_ADDR 0x00201B1Cu
#define LPS_WAKEUP_TIME_ADDR  0x00201B20u
#define LPS_TOTAL_TIME_ADDR   0x00201B24u

typedef enum
{
    GAP_ADV_VENDOR_ADV_38_DATA = 0,
    GAP_ADV_VENDOR_ADV_39_DATA = 1,
    GAP_ADV_VENDOR_SCANRSP_38_DATA = 2,
    GAP_ADV_VENDOR_SCANRSP_39_DATA = 3
} T_GAP_ADV_VENDOR_DATA_TYPE;

typedef enum
{
    GAP_AE_CODING_SCHEME_S8 = 2,
    GAP_AE_CODING_SCHEME_S2 = 3
} T_GAP_AE_CODING_SCHEME;

/* Priority request. */
typedef enum
{
    GAP_VENDOR_UPDATE_PRIORITY = 0,
    GAP_VENDOR_SET_PRIORITY = 1,
    GAP_VENDOR_RESET_PRIORITY = 2
} T_GAP_VENDOR_SET_PRIORITY_MODE;

typedef enum
{
    GAP_VENDOR_NOT_SET_LINK_PRIORITY = 0,
    GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY = 1,
    GAP_VENDOR_SET_ALL_LINK_PRIORITY = 2
} T_GAP_VENDOR_LINK_PRIORITY_MODE;

typedef enum
{
    GAP_VENDOR_PRIORITY_LEVEL_0 = 0,
    GAP_VENDOR_PRIORITY_LEVEL_1 = 1,
    GAP_VENDOR_PRIORITY_LEVEL_2 = 2,
    GAP_VENDOR_PRIORITY_LEVEL_3 = 3,
    GAP_VENDOR_PRIORITY_LEVEL_4 = 4,
    GAP_VENDOR_PRIORITY_LEVEL_5 = 5,
    GAP_VENDOR_PRIORITY_LEVEL_6 = 6,
    GAP_VENDOR_PRIORITY_LEVEL_7 = 7,
    GAP_VENDOR_PRIORITY_LEVEL_8 = 8,
    GAP_VENDOR_PRIORITY_LEVEL_9 = 9,
    GAP_VENDOR_PRIORITY_LEVEL_10 = 10,
    GAP_VENDOR_RESERVED_PRIORITY = 11
} T_GAP_VENDOR_PRIORITY_LEVEL;

/* Mask octet of the priority command. */
#define VENDOR_SET_ENTRY_PRIORITY_ALL_LINK      0x01
#define VENDOR_SET_ENTRY_PRIORITY_SPECIFIC_LINK 0x02
#define VENDOR_SET_ENTRY_PRIORITY_ADV           0x04
#define VENDOR_SET_ENTRY_PRIORITY_INITIATE      0x08
#define VENDOR_SET_ENTRY_PRIORITY_SCAN          0x10

/* At most this many links in one priority command. */
#define GAP_VENDOR_PRIORITY_MAX_LINKS 11

typedef struct
{
    bool set_priority_flag;
    uint8_t priority_level; /* T_GAP_VENDOR_PRIORITY_LEVEL */
} T_GAP_VENDOR_COMMON_PRIORITY;

typedef struct
{
    uint8_t conn_id;
    uint8_t conn_priority_level; /* T_GAP_VENDOR_PRIORITY_LEVEL */
} T_GAP_VENDOR_CONN_PRIORITY;

typedef struct
{
    uint8_t set_priority_mode; /* T_GAP_VENDOR_SET_PRIORITY_MODE */
    T_GAP_VENDOR_COMMON_PRIORITY adv_priority;
    T_GAP_VENDOR_COMMON_PRIORITY scan_priority;
    T_GAP_VENDOR_COMMON_PRIORITY initiate_priority;
    uint8_t link_priority_mode;  /* T_GAP_VENDOR_LINK_PRIORITY_MODE */
    uint8_t link_priority_level; /* T_GAP_VENDOR_PRIORITY_LEVEL, all links */
    uint8_t num_conn_ids;
    T_GAP_VENDOR_CONN_PRIORITY *p_conn_id_list;
} T_GAP_VENDOR_PRIORITY_PARAM;

/* Boot-up active time of the low-power mode, 3..2048; false (nothing sent) outside
 * that range or when the stack refused the command. */
bool gap_set_lps_bootup_active_time(uint16_t active_time);

T_GAP_CAUSE le_vendor_adv_3_data_enable(bool enable);
T_GAP_CAUSE le_vendor_adv_3_data_set(T_GAP_ADV_VENDOR_DATA_TYPE type, uint8_t len, uint8_t *p_data);
T_GAP_CAUSE le_vendor_drop_acl_data(uint8_t conn_id, uint16_t mask, uint16_t pattern,
                                    uint8_t offset);
T_GAP_CAUSE le_vendor_modify_bt_le_fw_policy(uint32_t mask, uint32_t value);
T_GAP_CAUSE le_ae_coding_scheme(T_GAP_AE_CODING_SCHEME coding_scheme);
T_GAP_CAUSE le_vendor_set_priority(T_GAP_VENDOR_PRIORITY_PARAM *p_priority_param);
T_GAP_CAUSE le_vendor_ae_scheme(void);
T_GAP_CAUSE le_vendor_measure_master_clk_freq_mode(bool enable);

/* Any vendor command, passed through unchanged. */
T_GAP_CAUSE gap_vendor_cmd_req(uint16_t op, uint8_t len, uint8_t *p_param);

/* True for levels 0..10. */
bool le_vendor_check_priority_level(T_GAP_VENDOR_PRIORITY_LEVEL level);

/* Low-power statistics kept by the platform: wake-up count, wake-up time and total
 * time. A NULL pointer skips its value. */
void lps_get_wakeup_time(uint32_t *p_wakeup_count, uint32_t *p_wakeup_time, uint32_t *p_total_time);

#ifdef __cplusplus
}
#endif

#endif /* GAP_VENDOR_CMD_H */
