/*
 * BLE host stack interface: the application's two callbacks and the results they carry.
 *
 * gap_app_cb receives LE results (T_LE_CB_DATA), gap_common_app_cb the vendor command
 * responses and vendor events the stack does not interpret (T_GAP_CB_DATA). Both are
 * plain pointers; the stack and the libraries call them only when they are set. The
 * callback data is valid only during the call.
 */
#ifndef BT_GAP_CALLBACK_LE_H
#define BT_GAP_CALLBACK_LE_H

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_le.h"

#ifdef __cplusplus
extern "C" {
#endif

/* cb_type of gap_common_app_cb. */
#define GAP_MSG_VENDOR_CMD_RSP 0x03
#define GAP_MSG_VENDOR_EVT_INFO 0x04

/* cb_type of gap_app_cb. */
#define GAP_MSG_LE_ADV_UPDATE_PARAM 0x29
#define GAP_MSG_LE_SCAN_INFO 0x30
#define GAP_MSG_LE_EXT_ADV_REPORT_INFO 0x50
#define GAP_MSG_LE_EXT_ADV_START_SETTING 0x60
#define GAP_MSG_LE_EXT_ADV_REMOVE_SET 0x61
#define GAP_MSG_LE_EXT_ADV_CLEAR_SET 0x62
#define GAP_MSG_LE_EXT_ADV_ENABLE 0x63
#define GAP_MSG_LE_EXT_ADV_DISABLE 0x64
#define GAP_MSG_LE_SCAN_REQ_RECEIVED_INFO 0x65
#define GAP_MSG_LE_VENDOR_ADV_3_DATA_ENABLE 0xA0
#define GAP_MSG_LE_VENDOR_ADV_3_DATA_SET 0xA1
#define GAP_MSG_LE_VENDOR_ONE_SHOT_ADV 0xA3
#define GAP_MSG_LE_VENDOR_DROP_ACL_DATA 0xA4
#define GAP_MSG_GAP_SW_RESET 0xA5
#define GAP_MSG_GAP_SET_LPS_BOOTUP_ACTIVE_TIME 0xA6
#define GAP_MSG_LE_AE_CODING_SCHEME 0xA7
#define GAP_MSG_LE_VENDOR_SET_PRIORITY 0xA8
#define GAP_MSG_LE_VENDOR_AE_SCHEME 0xA9
#define GAP_MSG_LE_VENDOR_MEASURE_MASTER_CLK_FREQ 0xAA

/* Result of a per-channel advertising or scan response data write. */
typedef struct {
    uint8_t type; /* T_GAP_ADV_VENDOR_DATA_TYPE: 0..3 */
    uint16_t cause;
} T_LE_VENDOR_ADV_3_DATA_SET_RSP;

typedef struct {
    uint16_t cause;
    uint8_t adv_handle;
    uint8_t flag; /* the step that failed, 0 on success */
} T_LE_EXT_ADV_START_SETTING_RSP;

typedef struct {
    uint16_t cause;
    uint8_t adv_handle;
} T_LE_EXT_ADV_REMOVE_SET_RSP;

typedef struct {
    uint16_t cause;
} T_LE_EXT_ADV_CLEAR_SET_RSP;

/* Data of gap_app_cb: a bare cause, or a pointer to the result record. */
typedef union {
    uint16_t le_cause;
    T_LE_SCAN_INFO *p_le_scan_info;
    T_LE_VENDOR_ADV_3_DATA_SET_RSP *p_le_vendor_adv_3_data_set_rsp;
    T_LE_EXT_ADV_START_SETTING_RSP *p_le_ext_adv_start_setting_rsp;
    T_LE_EXT_ADV_REMOVE_SET_RSP *p_le_ext_adv_remove_set_rsp;
    T_LE_EXT_ADV_CLEAR_SET_RSP *p_le_ext_adv_clear_set_rsp;
    T_BTIF_LE_SCAN_REQ_RECEIVED_INFO *p_le_scan_req_received_info;
    T_BTIF_LE_EXT_ADV_REPORT_INFO *p_le_ext_adv_report_info;
} T_LE_CB_DATA;

/* Data of gap_common_app_cb. */
typedef union {
    T_BTIF_VENDOR_CMD_RSP *p_gap_vendor_cmd_rsp;
    T_BTIF_VENDOR_EVT_INFO *p_gap_vendor_evt_info;
} T_GAP_CB_DATA;

/* p_cb_data points at a T_LE_CB_DATA. */
typedef T_APP_RESULT (*P_FUN_LE_APP_CB)(uint8_t cb_type, void *p_cb_data);
/* p_cb_data points at a T_GAP_CB_DATA. */
typedef void (*P_FUN_GAP_APP_CB)(uint8_t cb_type, void *p_cb_data);

extern P_FUN_LE_APP_CB gap_app_cb;
extern P_FUN_GAP_APP_CB gap_common_app_cb;

void le_register_app_cb(P_FUN_LE_APP_CB app_callback);
void gap_register_app_cb(P_FUN_GAP_APP_CB app_callback);

#ifdef __cplusplus
}
#endif

#endif /* BT_GAP_CALLBACK_LE_H */
