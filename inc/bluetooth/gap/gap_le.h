/*
 * BLE host stack interface: LE links, legacy advertising and scanning.
 */
#ifndef BT_GAP_LE_H
#define BT_GAP_LE_H

#include "bluetooth/gap/gap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of records in gap_link_table; a conn_id is an index into it. */
#define GAP_MAX_LINKS 4

typedef enum {
    GAP_CONN_STATE_DISCONNECTED = 0,
    GAP_CONN_STATE_CONNECTING = 1,
    GAP_CONN_STATE_CONNECTED = 2,
    GAP_CONN_STATE_DISCONNECTING = 3
} T_GAP_CONN_STATE;

typedef enum {
    GAP_LINK_ROLE_UNDEFINED = 0,
    GAP_LINK_ROLE_MASTER = 1,
    GAP_LINK_ROLE_SLAVE = 2
} T_GAP_ROLE;

/* One LE link as the stack keeps it (gap_link_table[conn_id]). */
typedef struct {
    bool is_used;
    uint8_t conn_id;                   /* own index in gap_link_table */
    uint16_t link_id;                  /* the controller's connection handle */
    uint8_t conn_state;                /* T_GAP_CONN_STATE */
    uint8_t role;                      /* T_GAP_ROLE */
    uint8_t remote_bd[GAP_BD_ADDR_LEN];/* least significant octet first */
    uint8_t remote_bd_type;            /* T_GAP_REMOTE_ADDR_TYPE */
    uint16_t mtu_size;                 /* ATT MTU used on the link */
    uint16_t conn_interval;            /* 1.25 ms units */
    uint16_t conn_latency;
    uint16_t conn_supervision_timeout; /* 10 ms units */
    uint16_t disc_cause;               /* reason of the last disconnection */
    void *p_buffer;                    /* send buffer still held for the link, or NULL */
} T_LE_LINK;

extern T_LE_LINK gap_link_table[GAP_MAX_LINKS];

/* Connection information of one link (le_get_conn_info). */
typedef struct {
    uint8_t conn_state;                /* T_GAP_CONN_STATE */
    uint8_t role;                      /* T_GAP_ROLE */
    uint8_t remote_bd[GAP_BD_ADDR_LEN];
    uint8_t remote_bd_type;
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t conn_supervision_timeout;
} T_GAP_CONN_INFO;

/* True when conn_id names a connected link. On refusal the stack logs the caller's
 * function name with the id. */
bool le_link_check_conn_id_internal(const char *p_func_name, uint8_t conn_id);
T_LE_LINK *le_link_find_by_link_id(uint16_t link_id);
void le_link_release(T_LE_LINK *p_link);
uint8_t le_get_active_link_num(void);
bool le_get_conn_addr(uint8_t conn_id, uint8_t *bd_addr, uint8_t *bd_type);
bool le_get_conn_info(uint8_t conn_id, T_GAP_CONN_INFO *p_conn_info);
T_GAP_CAUSE le_disconnect(uint8_t conn_id);

/* Legacy advertising event types (GAP_PARAM_ADV_EVENT_TYPE). */
typedef enum {
    GAP_ADTYPE_ADV_IND = 0,
    GAP_ADTYPE_ADV_HDC_DIRECT_IND = 1,
    GAP_ADTYPE_ADV_SCAN_IND = 2,
    GAP_ADTYPE_ADV_NONCONN_IND = 3,
    GAP_ADTYPE_ADV_LDC_DIRECT_IND = 4
} T_GAP_ADTYPE;

/* Event type of a received advertising report. */
typedef enum {
    GAP_ADV_EVT_TYPE_UNDIRECTED = 0,
    GAP_ADV_EVT_TYPE_DIRECTED = 1,
    GAP_ADV_EVT_TYPE_SCANNABLE = 2,
    GAP_ADV_EVT_TYPE_NON_CONNECTABLE = 3,
    GAP_ADV_EVT_TYPE_SCAN_RSP = 4
} T_GAP_ADV_EVT_TYPE;

typedef enum {
    GAP_SCAN_MODE_PASSIVE = 0,
    GAP_SCAN_MODE_ACTIVE = 1
} T_GAP_SCAN_MODE;

typedef enum {
    GAP_SCAN_FILTER_ANY = 0,
    GAP_SCAN_FILTER_WHITE_LIST = 1,
    GAP_SCAN_FILTER_ANY_RPA = 2,
    GAP_SCAN_FILTER_WHITE_LIST_RPA = 3
} T_GAP_SCAN_FILTER_POLICY;

typedef enum {
    GAP_SCAN_FILTER_DUPLICATE_DISABLE = 0,
    GAP_SCAN_FILTER_DUPLICATE_ENABLE = 1,
    GAP_SCAN_FILTER_DUPLICATE_ENABLED_RESET_FOR_EACH_PERIOD = 2
} T_GAP_SCAN_FILTER_DUPLICATE;

#define GAP_ADV_DATA_MAX_LEN 31

/* One legacy advertising report. */
typedef struct {
    uint8_t bd_addr[GAP_BD_ADDR_LEN];
    uint8_t remote_addr_type;          /* T_GAP_REMOTE_ADDR_TYPE */
    uint8_t adv_type;                  /* T_GAP_ADV_EVT_TYPE */
    int8_t rssi;
    uint8_t data_len;
    uint8_t data[GAP_ADV_DATA_MAX_LEN];
} T_LE_SCAN_INFO;

/* Legacy advertising and scanning; each returns GAP_CAUSE_SUCCESS when accepted. */
T_GAP_CAUSE le_adv_set_param(T_GAP_PARAM_TYPE param, uint8_t len, void *p_value);
T_GAP_CAUSE le_adv_get_param(T_GAP_PARAM_TYPE param, void *p_value);
T_GAP_CAUSE le_scan_set_param(T_GAP_PARAM_TYPE param, uint8_t len, void *p_value);
T_GAP_CAUSE le_scan_get_param(T_GAP_PARAM_TYPE param, void *p_value);
T_GAP_CAUSE le_adv_update_param(void);
T_GAP_CAUSE le_scan_start(void);
T_GAP_CAUSE le_scan_stop(void);
/* One advertising event with the loaded parameters and data; all zero arguments
 * ask for exactly that. */
T_GAP_CAUSE le_vendor_one_shot_adv(uint8_t adv_handle, uint8_t adv_times, uint16_t adv_interval);

#ifdef __cplusplus
}
#endif

#endif /* BT_GAP_LE_H */
