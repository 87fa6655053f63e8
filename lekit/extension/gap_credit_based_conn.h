/*
 * gap_credit_based_conn: LE credit-based connection-oriented channels (L2CAP CoC).
 *
 * A table of channels sized by le_coc_init within the stack's configured limit;
 * outgoing (le_coc_create) and incoming channel setup; transmission with local credit
 * accounting (one credit per SDU handed to the stack, given back by the stack's data
 * response); reception; disconnection; PSM registration and PSM security. Results and
 * received data reach the application through the callback registered with
 * le_coc_register_app_cb.
 */
#ifndef GAP_CREDIT_BASED_CONN_H
#define GAP_CREDIT_BASED_CONN_H

#include "bluetooth/gap/gap.h"

#ifdef __cplusplus
extern "C"
{
#endif

typedef enum
{
    GAP_CHANN_STATE_DISCONNECTED = 0,
    GAP_CHANN_STATE_CONNECTING = 1,
    GAP_CHANN_STATE_CONNECTED = 2,
    GAP_CHANN_STATE_DISCONNECTING = 3
} T_GAP_CHANN_STATE;

/* One channel (22 octets). */
typedef struct
{
    bool is_used;
    uint8_t conn_id;    /* index into gap_link_table */
    uint8_t conn_state; /* T_GAP_CHANN_STATE */
    uint16_t link_id;   /* the stack's link id */
    uint16_t cid;       /* 0 while an outgoing request has no answer */
    uint16_t mtu;       /* min(remote MTU, local MTU) */
    uint16_t max_credit;
    uint16_t cur_credit; /* SDUs that may still be handed to the stack */
    uint16_t le_psm;
    uint16_t remote_mtu;
    uint16_t remote_credits;
    uint16_t max_ds_credits;
} T_LE_CHANN;

GAP_STATIC_ASSERT(sizeof(T_LE_CHANN) == 22, "channel record");

typedef enum
{
    COC_PARAM_CREDITS_THRESHOLD = 0x400, /* 1024: u8, at most gap_credits_init */
    COC_PARAM_LOCAL_MTU = 0x401          /* 1025: u16, at most gap_coc_mtu_max */
} T_LE_COC_PARAM_TYPE;

typedef enum
{
    COC_CHANN_PARAM_CUR_CREDITS = 0x410, /* 1040: u16 */
    COC_CHANN_PARAM_MAX_CREDITS = 0x411, /* 1041: u16 */
    COC_CHANN_PARAM_MTU = 0x412          /* 1042: u16 */
} T_LE_COC_CHANN_PARAM_TYPE;

typedef enum
{
    LE_COC_SECURITY_NONE = 0,
    LE_COC_SECURITY_UNAUTHEN_ENCRYT = 1,
    LE_COC_SECURITY_AUTHEN_ENCRYT = 2,
    LE_COC_SECURITY_UNAUTHEN_DATA_SIGN = 3,
    LE_COC_SECURITY_AUTHEN_DATA_SIGN = 4,
    LE_COC_SECURITY_AUTHOR = 5
} T_LE_COC_SECURITY_MODE;

/* Message types of the application callback. */
#define GAP_COC_MSG_LE_CHANN_STATE      0x01
#define GAP_COC_MSG_LE_REG_PSM          0x02
#define GAP_COC_MSG_LE_SET_PSM_SECURITY 0x03
#define GAP_COC_MSG_LE_SEND_DATA        0x04
#define GAP_COC_MSG_LE_RECEIVE_DATA     0x05

typedef struct
{
    uint8_t conn_id;
    uint16_t cid;
    uint8_t conn_state; /* T_GAP_CHANN_STATE */
    uint16_t cause;
} T_LE_COC_CHANN_STATE;

typedef struct
{
    uint16_t le_psm;
    uint16_t cause;
} T_LE_COC_REG_PSM_RSP;

typedef struct
{
    uint16_t cause;
} T_LE_COC_SET_PSM_SECURITY_RSP;

typedef struct
{
    uint8_t conn_id;
    uint16_t cid;
    uint16_t cause;
    uint8_t credit;
} T_LE_COC_SEND_DATA;

/* p_data is valid only during the callback. */
typedef struct
{
    uint8_t conn_id;
    uint16_t cid;
    uint16_t value_len;
    uint8_t *p_data;
} T_LE_COC_RECEIVE_DATA;

typedef union
{
    T_LE_COC_CHANN_STATE *p_le_chann_state;
    T_LE_COC_REG_PSM_RSP *p_le_reg_psm_rsp;
    T_LE_COC_SET_PSM_SECURITY_RSP *p_le_set_psm_security_rsp;
    T_LE_COC_SEND_DATA *p_le_send_data;
    T_LE_COC_RECEIVE_DATA *p_le_receive_data;
} T_LE_COC_DATA;

/* p_coc_data points at a T_LE_COC_DATA; the result is not used. */
typedef T_APP_RESULT (*P_FUN_LE_COC_APP_CB)(uint8_t coc_type, void *p_coc_data);

/* The channel table and the module's settings. */
extern T_LE_CHANN *gap_chann_table;
extern uint8_t gap_param_chann_num;
extern uint8_t gap_credits_threshold;
extern uint8_t gap_credits_init;
extern uint8_t gap_credits_local;
extern uint16_t gap_coc_mtu;
/* Upper bound of COC_PARAM_LOCAL_MTU: the stack's receive SDU size after le_coc_init;
 * the application may store another bound here. */
extern uint16_t gap_coc_mtu_max;

/* Reads the stack's limits and allocates a table of chann_num channels; false when
 * chann_num exceeds the stack's channel count or the table cannot be allocated. */
bool le_coc_init(uint8_t chann_num);
void le_coc_register_app_cb(P_FUN_LE_COC_APP_CB app_callback);
T_GAP_CAUSE le_coc_set_param(T_LE_COC_PARAM_TYPE param, uint8_t len, void *p_value);
T_GAP_CAUSE le_coc_get_chann_param(T_LE_COC_CHANN_PARAM_TYPE param, void *p_value, uint16_t cid);
T_GAP_CAUSE le_coc_create(uint8_t conn_id, uint16_t le_psm);
T_GAP_CAUSE le_coc_disc(uint16_t cid);
T_GAP_CAUSE le_coc_send_data(uint16_t cid, uint8_t *p_data, uint16_t data_len);
/* action: 1 register, 0 deregister. */
T_GAP_CAUSE le_coc_reg_psm(uint16_t le_psm, uint8_t action);
T_GAP_CAUSE le_coc_set_psm_security(uint16_t le_psm, bool active, T_LE_COC_SECURITY_MODE mode,
                                    uint8_t key_size);

#ifdef __cplusplus
}
#endif

#endif /* GAP_CREDIT_BASED_CONN_H */
