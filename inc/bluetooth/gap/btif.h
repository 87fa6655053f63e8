/*
 * BLE host stack interface: the stack's upward messages, its extension hook, and the
 * requests and confirmations libraries send down to it.
 *
 * A request (btif_..._req) queues one command and returns true when it was queued;
 * the answer arrives later as an upward message of the matching ..._RSP or ..._INFO
 * type. Every upward message is first offered to the extension hook registered with
 * gap_register_extend_cb; a message the hook does not consume goes to the stack's own
 * handling, client_handle_btif_msg.
 */
#ifndef BT_BTIF_H
#define BT_BTIF_H

#include "bluetooth/gap/gap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Upward message types (T_BTIF_UP_MSG.command). */
typedef enum {
    BTIF_MSG_VENDOR_CMD_RSP = 14,
    BTIF_MSG_VENDOR_EVT_INFO = 15,
    BTIF_MSG_SW_RESET_RSP = 34,

    BTIF_MSG_LE_CONN_IND = 298,
    BTIF_MSG_LE_DISCONN_RSP = 302,
    BTIF_MSG_LE_DISCONN_IND = 303,

    BTIF_MSG_LE_CREDIT_BASED_CONN_RSP = 329,
    BTIF_MSG_LE_CREDIT_BASED_CONN_IND = 330,
    BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP = 333,
    BTIF_MSG_LE_CREDIT_BASED_DISCONN_IND = 334,
    BTIF_MSG_LE_CREDIT_BASED_SEND_CREDIT_RSP = 337,
    BTIF_MSG_LE_CREDIT_BASED_DATA_RSP = 339,
    BTIF_MSG_LE_CREDIT_BASED_DATA_IND = 340,
    BTIF_MSG_LE_CREDIT_BASED_CONN_CMPL_INFO = 342,
    BTIF_MSG_LE_CREDIT_BASED_CREDIT_INFO = 343,
    BTIF_MSG_LE_CREDIT_BASED_SECURITY_REG_RSP = 345,
    BTIF_MSG_LE_CREDIT_BASED_PSM_REG_RSP = 347,

    BTIF_MSG_LE_HIGH_DUTY_ADV_TIMEOUT_INFO = 386,
    BTIF_MSG_LE_SET_ADV_SET_RAND_ADDR_RSP = 388,
    BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP = 390,
    BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP = 392,
    BTIF_MSG_LE_EXT_ADV_ENABLE_RSP = 394,
    BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP = 396,
    BTIF_MSG_LE_EXT_SCAN_RSP = 398,
    BTIF_MSG_LE_MODIFY_ADV_SET_RSP = 414,
    BTIF_MSG_LE_EXT_ADV_REPORT_INFO = 428,
    BTIF_MSG_LE_SCAN_TIMEOUT_INFO = 432,
    BTIF_MSG_LE_ADV_SET_TERMINATED_INFO = 433,
    BTIF_MSG_LE_SCAN_REQ_RECEIVED_INFO = 434,
    BTIF_MSG_LE_EXT_ADV_MODE_RSP = 437
} T_BTIF_MSG_TYPE;

/*
 * Payload records. A record that ends in a one-octet array carries a variable part:
 * the stack allocates the message with room for all of it, and the length field
 * before the array says how much is there.
 */

/* Command-complete of a vendor command: the opcode, the stack's cause, then the
 * controller's return parameters (for the sub-opcode commands the first one repeats
 * the sub-opcode). */
typedef struct {
    uint16_t command;
    uint16_t cause;
    bool is_cmpl_evt;
    uint8_t param_len;
    uint8_t param[1];
} T_BTIF_VENDOR_CMD_RSP;

/* Vendor-specific event from the controller. */
typedef struct {
    uint8_t param_len;
    uint8_t param[1];
} T_BTIF_VENDOR_EVT_INFO;

typedef struct {
    uint16_t cause;
} T_BTIF_SW_RESET_RSP;

typedef struct {
    uint16_t link_id;
    uint8_t remote_addr_type;
    uint8_t remote_addr[GAP_BD_ADDR_LEN];
} T_BTIF_LE_CONN_IND;

typedef struct {
    uint16_t link_id;
    uint16_t cause;
    uint16_t reason;
} T_BTIF_LE_DISCONN_RSP;

typedef struct {
    uint16_t link_id;
    uint16_t cause;
} T_BTIF_LE_DISCONN_IND;

/* LE credit-based channels. */
typedef struct {
    uint16_t link_id;
    uint16_t channel;
    uint16_t cause;
} T_BTIF_LE_CREDIT_BASED_CONN_RSP;

typedef struct {
    uint16_t link_id;
    uint16_t channel;
    uint16_t le_psm;
} T_BTIF_LE_CREDIT_BASED_CONN_IND;

typedef struct {
    uint16_t cause;
    uint16_t link_id;
    uint16_t channel;
    uint16_t remote_mtu;
    uint16_t remote_credits;
    uint16_t max_ds_credits;
} T_BTIF_LE_CREDIT_BASED_CONN_CMPL_INFO;

/* Disconnection response and indication, send-credit and data responses. */
typedef struct {
    uint16_t link_id;
    uint16_t channel;
    uint16_t cause;
} T_BTIF_LE_CREDIT_BASED_CHANN_RSP;

typedef struct {
    uint16_t link_id;
    uint16_t channel;
    uint16_t remote_credits;
} T_BTIF_LE_CREDIT_BASED_CREDIT_INFO;

/* Received SDU: value_len octets starting gap octets into data. */
typedef struct {
    uint16_t link_id;
    uint16_t channel;
    uint16_t value_len;
    uint16_t gap;
    uint8_t data[1];
} T_BTIF_LE_CREDIT_BASED_DATA_IND;

typedef struct {
    uint16_t le_psm;
    uint16_t cause;
} T_BTIF_LE_CREDIT_BASED_PSM_REG_RSP;

typedef struct {
    uint16_t cause;
} T_BTIF_LE_CREDIT_BASED_SECURITY_REG_RSP;

/* Extended advertising. */
typedef struct {
    uint16_t cause;
    int8_t selected_tx_power;
} T_BTIF_LE_EXT_ADV_PARAM_SET_RSP;

typedef struct {
    uint16_t cause;
    uint8_t data_type; /* 0 advertising data, 1 scan response data */
} T_BTIF_LE_EXT_ADV_DATA_SET_RSP;

typedef struct {
    uint16_t cause;
    uint8_t adv_handle;
} T_BTIF_LE_SET_ADV_SET_RAND_ADDR_RSP;

typedef struct {
    uint16_t cause;
    uint8_t mode; /* 1 enable, 0 disable */
} T_BTIF_LE_EXT_ADV_ENABLE_RSP;

typedef struct {
    uint16_t cause;
    uint8_t op; /* T_BTIF_LE_ADV_SET_OP */
} T_BTIF_LE_MODIFY_ADV_SET_RSP;

typedef struct {
    uint16_t cause;
    uint8_t adv_handle;
    uint16_t conn_handle;
    uint8_t num_completed_ext_adv_events;
} T_BTIF_LE_ADV_SET_TERMINATED_INFO;

typedef struct {
    uint8_t adv_handle;
    uint8_t scanner_addr_type;
    uint8_t scanner_addr[GAP_BD_ADDR_LEN];
} T_BTIF_LE_SCAN_REQ_RECEIVED_INFO;

typedef struct {
    uint16_t cause;
    uint16_t le_max_ext_adv_len;
    uint8_t le_max_num_of_adv_sets;
} T_BTIF_LE_EXT_ADV_MODE_RSP;

/* Extended scanning. */
typedef struct {
    uint16_t cause;
} T_BTIF_LE_EXT_SCAN_RSP;

typedef struct {
    uint16_t event_type;
    uint8_t data_status;
    uint8_t addr_type;
    uint8_t bd_addr[GAP_BD_ADDR_LEN];
    uint8_t primary_phy;
    uint8_t secondary_phy;
    uint8_t adv_sid;
    int8_t tx_power;
    int8_t rssi;
    uint16_t peri_adv_interval;
    uint8_t direct_addr_type;
    uint8_t direct_addr[GAP_BD_ADDR_LEN];
    uint8_t data_len;
    uint8_t *p_data; /* stack buffer, given back with btif_buffer_put; NULL without data */
} T_BTIF_LE_EXT_ADV_REPORT_INFO;

typedef union {
    T_BTIF_VENDOR_CMD_RSP vendor_cmd_rsp;
    T_BTIF_VENDOR_EVT_INFO vendor_evt_info;
    T_BTIF_SW_RESET_RSP sw_reset_rsp;
    T_BTIF_LE_CONN_IND le_conn_ind;
    T_BTIF_LE_DISCONN_RSP le_disconn_rsp;
    T_BTIF_LE_DISCONN_IND le_disconn_ind;
    T_BTIF_LE_CREDIT_BASED_CONN_RSP le_credit_based_conn_rsp;
    T_BTIF_LE_CREDIT_BASED_CONN_IND le_credit_based_conn_ind;
    T_BTIF_LE_CREDIT_BASED_CONN_CMPL_INFO le_credit_based_conn_cmpl_info;
    T_BTIF_LE_CREDIT_BASED_CHANN_RSP le_credit_based_disconn_rsp;
    T_BTIF_LE_CREDIT_BASED_CHANN_RSP le_credit_based_disconn_ind;
    T_BTIF_LE_CREDIT_BASED_CHANN_RSP le_credit_based_send_credit_rsp;
    T_BTIF_LE_CREDIT_BASED_CHANN_RSP le_credit_based_data_rsp;
    T_BTIF_LE_CREDIT_BASED_DATA_IND le_credit_based_data_ind;
    T_BTIF_LE_CREDIT_BASED_CREDIT_INFO le_credit_based_credit_info;
    T_BTIF_LE_CREDIT_BASED_SECURITY_REG_RSP le_credit_based_security_reg_rsp;
    T_BTIF_LE_CREDIT_BASED_PSM_REG_RSP le_credit_based_psm_reg_rsp;
    T_BTIF_LE_EXT_ADV_PARAM_SET_RSP le_ext_adv_param_set_rsp;
    T_BTIF_LE_EXT_ADV_DATA_SET_RSP le_ext_adv_data_set_rsp;
    T_BTIF_LE_SET_ADV_SET_RAND_ADDR_RSP le_set_adv_set_rand_addr_rsp;
    T_BTIF_LE_EXT_ADV_ENABLE_RSP le_ext_adv_enable_rsp;
    T_BTIF_LE_MODIFY_ADV_SET_RSP le_modify_adv_set_rsp;
    T_BTIF_LE_ADV_SET_TERMINATED_INFO le_adv_set_terminated_info;
    T_BTIF_LE_SCAN_REQ_RECEIVED_INFO le_scan_req_received_info;
    T_BTIF_LE_EXT_ADV_MODE_RSP le_ext_adv_mode_rsp;
    T_BTIF_LE_EXT_SCAN_RSP le_ext_scan_param_set_rsp;
    T_BTIF_LE_EXT_SCAN_RSP le_ext_scan_rsp;
    T_BTIF_LE_EXT_ADV_REPORT_INFO le_ext_adv_report_info;
} T_BTIF_UP_MSG_DATA;

/* One upward message, owned by the stack. */
typedef struct {
    uint16_t reserved;
    uint16_t command; /* T_BTIF_MSG_TYPE */
    T_BTIF_UP_MSG_DATA p;
} T_BTIF_UP_MSG;

/* Extension hook: true when the handler consumed the message; *release true lets the
 * stack free it afterwards. */
typedef bool (*P_FUN_GAP_EXTEND_CB)(T_BTIF_UP_MSG *p_msg, bool *release);

void gap_register_extend_cb(P_FUN_GAP_EXTEND_CB ext_cb);

/* The stack's own handling of one upward message. */
void client_handle_btif_msg(T_BTIF_UP_MSG *p_msg);

/* Vendor HCI command: opcode, length and parameter block, copied when queued. */
bool btif_vendor_cmd_req(uint16_t op, uint8_t len, uint8_t *p_param);

/* Software reset of the controller. */
bool btif_sw_reset_req(uint8_t mode);

/* Confirms a disconnection indication. */
bool btif_le_disconn_cfm(uint16_t link_id);

/* Just Works pairing answer (cause: 1 accept, 2 reject). */
bool btif_just_work_req_cfm(uint8_t *bd_addr, uint8_t remote_addr_type, uint8_t cause);

/* Resolvable or non-resolvable random address, generated by the stack. */
bool btif_le_gen_rand_addr(uint8_t rand_addr_type, uint8_t *random_bd);

/* Extended advertising. */
typedef enum {
    BTIF_LE_ADV_FRAG_OP_INTERMEDIATE_FRAG = 0,
    BTIF_LE_ADV_FRAG_OP_FIRST_FRAG = 1,
    BTIF_LE_ADV_FRAG_OP_LAST_FRAG = 2,
    BTIF_LE_ADV_FRAG_OP_CMPL_ADV_DATA = 3,
    BTIF_LE_ADV_FRAG_OP_UNCHANGED_DATA = 4
} T_BTIF_LE_ADV_FRAG_OP_TYPE;

typedef enum {
    BTIF_LE_ADV_SET_OP_REMOVE = 0,
    BTIF_LE_ADV_SET_OP_CLEAR = 1
} T_BTIF_LE_ADV_SET_OP;

typedef struct {
    uint8_t adv_handle;
    uint16_t duration;
    uint8_t max_ext_adv_evt;
} T_BTIF_LE_EXT_ADV_SET_PARAM;

bool btif_le_ext_adv_param_set_req(uint8_t adv_handle, uint16_t adv_event_prop,
                                   uint32_t primary_adv_interval_min,
                                   uint32_t primary_adv_interval_max,
                                   uint8_t primary_adv_channel_map, uint8_t own_address_type,
                                   uint8_t peer_address_type, uint8_t *p_peer_address,
                                   uint8_t filter_policy, uint8_t tx_power,
                                   uint8_t primary_adv_phy, uint8_t secondary_adv_max_skip,
                                   uint8_t secondary_adv_phy, uint8_t adv_sid,
                                   uint8_t scan_req_notification_enable);
bool btif_le_ext_adv_data_set_req(uint8_t data_type, uint8_t adv_handle, uint8_t op,
                                  uint8_t frag_preference, uint8_t data_len, uint8_t *p_data);
bool btif_le_set_adv_set_rand_addr_req(uint8_t *random_addr, uint8_t adv_handle);
bool btif_le_ext_adv_enable_req(uint8_t mode, uint8_t num_of_sets,
                                T_BTIF_LE_EXT_ADV_SET_PARAM *p_set_param);
bool btif_le_modify_adv_set_req(uint8_t op, uint8_t adv_handle);

/* Extended scanning. */
typedef struct {
    uint8_t scan_type; /* T_GAP_SCAN_MODE */
    uint16_t scan_interval;
    uint16_t scan_window;
} T_BTIF_LE_EXT_SCAN_PARAM;

/* p_param: one record per PHY bit set in scan_phys, 1M first. */
bool btif_le_ext_scan_param_set_req(uint8_t local_addr_type, uint8_t filter_policy,
                                    uint8_t scan_phys, T_BTIF_LE_EXT_SCAN_PARAM *p_param);
bool btif_le_ext_scan_req(uint8_t enable, uint8_t filter_duplicates, uint16_t duration,
                          uint16_t period);

/* LE credit-based channels. */
#define BTIF_L2C_LE_CONN_ACCEPT 0x0000
#define BTIF_L2C_LE_CONN_NO_RESOURCES 0x0204

bool btif_le_credit_based_conn_req(uint16_t link_id, uint16_t le_psm, uint16_t mtu,
                                   uint16_t init_credits, uint16_t credits_threshold);
bool btif_le_credit_based_conn_cfm(uint16_t link_id, uint16_t channel, uint16_t mtu,
                                   uint16_t init_credits, uint16_t credits_threshold,
                                   uint16_t cause);
bool btif_le_credit_based_disconn_req(uint16_t link_id, uint16_t channel);
bool btif_le_credit_based_disconn_cfm(uint16_t link_id, uint16_t channel);
/* p_buffer comes from btif_buffer_get with the SDU at offset; the stack owns it once the
 * request is accepted, the caller still owns (and gives back) a refused one. */
bool btif_le_credit_based_data_req(void *p_buffer, uint16_t link_id, uint16_t channel,
                                   uint16_t length, uint16_t offset);
bool btif_le_credit_based_data_cfm(uint16_t link_id, uint16_t channel, uint16_t cause);
bool btif_le_credit_based_psm_reg_req(uint16_t le_psm, uint8_t action);
bool btif_le_credit_based_security_reg_req(uint16_t le_psm, bool active, uint8_t mode,
                                           uint8_t key_size);

/* Buffers: a send buffer of len octets with offset octets of header room before the
 * payload, or NULL; btif_buffer_put gives a received buffer back. */
void *btif_buffer_get(uint16_t pool_id, uint16_t len, uint16_t offset);
void btif_buffer_put(void *p_buf);

/* Credits and data-send pool of LE links, read in place. */
extern uint8_t gap_link_credits;
extern uint16_t gap_param_ds_pool_id;
extern uint16_t gap_param_ds_data_offset;

#ifdef __cplusplus
}
#endif

#endif /* BT_BTIF_H */
