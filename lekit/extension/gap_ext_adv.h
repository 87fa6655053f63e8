/*
 * gap_ext_adv: extended advertising sets on top of the host stack.
 *
 * Up to four sets, each with its parameters, advertising and scan response data and
 * state. Applying a set's configuration to the controller is a chain of requests
 * (parameters, scan response data, advertising data, random address), each started by
 * the controller's answer to the previous one; data longer than one request carries is
 * sent in fragments of at most GAP_EXT_ADV_PDU_MAX_LEN octets. Results reach the
 * application's gap_app_cb, state changes its message queue (GAP_MSG_LE_EXT_ADV_STATE_CHANGE).
 *
 * The data is not copied: the caller keeps it valid until the setting's result.
 */
#ifndef GAP_EXT_ADV_H
#define GAP_EXT_ADV_H

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Number of sets, longest data of each kind, longest fragment. */
#define GAP_MAX_EXT_ADV_SETS      4
#define GAP_EXT_ADV_MAX_TOTAL_LEN 1024
#define GAP_EXT_ADV_PDU_MAX_LEN   200
#define GAP_INVALID_ADV_HANDLE    0xFF

/* Steps of a setting (T_LE_EXT_ADV.setting_flag and le_ext_adv_start_setting). */
#define EXT_ADV_SET_AUTO          0x00
#define EXT_ADV_SET_ADV_PARAS     0x01
#define EXT_ADV_SET_ADV_DATA      0x02
#define EXT_ADV_SET_SCAN_RSP_DATA 0x04
#define EXT_ADV_SET_RANDOM_ADDR   0x08

/* Advertising event properties. */
#define GAP_EXT_ADV_EVT_PROP_CONNECTABLE_ADV  0x01
#define GAP_EXT_ADV_EVT_PROP_SCANNABLE_ADV    0x02
#define GAP_EXT_ADV_EVT_PROP_DIRECTED_ADV     0x04
#define GAP_EXT_ADV_EVT_PROP_HDC_DIRECTED_ADV 0x08
#define GAP_EXT_ADV_EVT_PROP_USE_LEGACY_ADV   0x10
#define GAP_EXT_ADV_EVT_PROP_OMIT_ADV_ADDR    0x20
#define GAP_EXT_ADV_EVT_PROP_INCLUDE_TX_POWER 0x40

typedef enum
{
    EXT_ADV_STATE_IDLE = 0,
    EXT_ADV_STATE_START = 1,
    EXT_ADV_STATE_ADVERTISING = 2,
    EXT_ADV_STATE_STOP = 3
} T_GAP_EXT_ADV_STATE;

typedef enum
{
    GAP_ADV_FILTER_ANY = 0,
    GAP_ADV_FILTER_WHITE_LIST_SCAN = 1,
    GAP_ADV_FILTER_WHITE_LIST_CONN = 2,
    GAP_ADV_FILTER_WHITE_LIST_ALL = 3
} T_GAP_ADV_FILTER_POLICY;

typedef enum
{
    GAP_PHYS_PRIM_ADV_1M = 1,
    GAP_PHYS_PRIM_ADV_CODED = 3
} T_GAP_PHYS_PRIM_ADV_TYPE;

typedef enum
{
    GAP_PHYS_1M = 1,
    GAP_PHYS_2M = 2,
    GAP_PHYS_CODED = 3
} T_GAP_PHYS_TYPE;

/* le_ext_adv_get_param */
typedef enum
{
    GAP_PARAM_EXT_ADV_MAX_DATA_LEN = 0x330, /* 816: u16 */
    GAP_PARAM_EXT_ADV_MAX_SETS = 0x331      /* 817: u8 */
} T_LE_EXT_ADV_PARAM_TYPE;

/* One advertising set. Enumerations are kept in fixed-width fields. */
typedef struct
{
    bool is_used;
    uint8_t adv_handle;
    uint8_t setting_flag; /* EXT_ADV_SET_... steps completed at least once */
    uint8_t state;        /* T_GAP_EXT_ADV_STATE */
    int8_t selected_tx_power;
    uint16_t adv_event_prop; /* GAP_EXT_ADV_EVT_PROP_... */
    uint32_t primary_adv_interval_min;
    uint32_t primary_adv_interval_max;
    uint8_t primary_adv_channel_map;
    uint8_t own_address_type;  /* T_GAP_LOCAL_ADDR_TYPE */
    uint8_t peer_address_type; /* T_GAP_REMOTE_ADDR_TYPE */
    uint8_t peer_address[GAP_BD_ADDR_LEN];
    uint8_t filter_policy; /* T_GAP_ADV_FILTER_POLICY */
    uint8_t tx_power;
    uint8_t primary_adv_phy; /* T_GAP_PHYS_PRIM_ADV_TYPE */
    uint8_t secondary_adv_max_skip;
    uint8_t secondary_adv_phy; /* T_GAP_PHYS_TYPE */
    uint8_t adv_sid;
    uint8_t scan_req_notification_enable;
    uint16_t adv_data_len;
    uint16_t adv_data_offset;
    uint8_t *p_adv_data;
    uint16_t scan_data_len;
    uint16_t scan_data_offset;
    uint8_t *p_scan_data;
    uint8_t random_addr[GAP_BD_ADDR_LEN];
    uint8_t max_ext_adv_evt;
    uint16_t duration;
} T_LE_EXT_ADV;

/* The sets, indexed by handle (read by diagnostics and tests). */
extern T_LE_EXT_ADV gap_ext_adv[GAP_MAX_EXT_ADV_SETS];
/* Limits reported by the controller's extended-advertising-mode response. */
extern uint16_t gap_param_le_max_ext_adv_len;
extern uint8_t gap_param_le_max_num_of_adv_sets;

/* Takes the first free slot; its index is the handle. GAP_INVALID_ADV_HANDLE when all
 * four are used. */
uint8_t le_ext_adv_create_adv_handle(void);

T_GAP_CAUSE le_ext_adv_get_param(T_LE_EXT_ADV_PARAM_TYPE param, void *p_value);

T_GAP_CAUSE le_ext_adv_set_adv_param(
    uint8_t adv_handle, uint16_t adv_event_prop, uint32_t primary_adv_interval_min,
    uint32_t primary_adv_interval_max, uint8_t primary_adv_channel_map,
    T_GAP_LOCAL_ADDR_TYPE own_address_type, T_GAP_REMOTE_ADDR_TYPE peer_address_type,
    uint8_t *p_peer_address, T_GAP_ADV_FILTER_POLICY filter_policy, uint8_t tx_power,
    T_GAP_PHYS_PRIM_ADV_TYPE primary_adv_phy, uint8_t secondary_adv_max_skip,
    T_GAP_PHYS_TYPE secondary_adv_phy, uint8_t adv_sid, bool scan_req_notification_enable);
T_GAP_CAUSE le_ext_adv_set_adv_data(uint8_t adv_handle, uint16_t adv_data_len, uint8_t *p_adv_data);
T_GAP_CAUSE le_ext_adv_set_scan_response_data(uint8_t adv_handle, uint16_t scan_data_len,
                                              uint8_t *p_scan_data);
T_GAP_CAUSE le_ext_adv_set_random(uint8_t adv_handle, uint8_t *random_address);
T_GAP_CAUSE le_ext_adv_set_adv_enable_param(uint8_t adv_handle, uint16_t duration,
                                            uint8_t max_ext_adv_evt);

/* Applies the steps in update_flags (EXT_ADV_SET_AUTO: derived from the properties). */
T_GAP_CAUSE le_ext_adv_start_setting(uint8_t adv_handle, uint8_t update_flags);

T_GAP_CAUSE le_ext_adv_enable(uint8_t num_of_sets, uint8_t *adv_handle);
T_GAP_CAUSE le_ext_adv_disable(uint8_t num_of_sets, uint8_t *adv_handle);

T_GAP_CAUSE le_ext_adv_remove_set(uint8_t adv_handle);
T_GAP_CAUSE le_ext_adv_clear_set(void);

#ifdef __cplusplus
}
#endif

#endif /* GAP_EXT_ADV_H */
