/*
 * Lower transport: the message record every mesh layer passes and the results of a
 * send.
 */
#ifndef MESH_TRANSPORT_H
#define MESH_TRANSPORT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

struct _mesh_model_info_t;

/* Result of every send operation. */
typedef enum
{
    MESH_MSG_SEND_CAUSE_SUCCESS = 0,
    MESH_MSG_SEND_CAUSE_INVALID_ACCESS_OPCODE = 1,
    MESH_MSG_SEND_CAUSE_INVALID_ELEMENT = 2,
    MESH_MSG_SEND_CAUSE_INVALID_MODEL = 3,
    MESH_MSG_SEND_CAUSE_NODE_UNPROVISIONED = 4,
    MESH_MSG_SEND_CAUSE_INVALID_SRC = 5,
    MESH_MSG_SEND_CAUSE_INVALID_DST = 6,
    MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED = 7,
    MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED1 = 8,
    MESH_MSG_SEND_CAUSE_INVALID_VIR_ADDR = 9,
    MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_INDEX = 10,
    MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_STATE = 11,
    MESH_MSG_SEND_CAUSE_APP_KEY_NOT_BOUND_TO_MODEL = 12,
    MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_INDEX = 13,
    MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_STATE = 14,
    MESH_MSG_SEND_CAUSE_NO_BUFFER_AVAILABLE = 15,
    MESH_MSG_SEND_CAUSE_NO_MEMORY = 16,
    MESH_MSG_SEND_CAUSE_TRANS_TX_BUSY = 17,
    MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER = 18
} mesh_msg_send_cause_t;

/* Outcome reported to the sending model. */
typedef enum
{
    MESH_MSG_SEND_STAT_FAIL = 0,
    MESH_MSG_SEND_STAT_SENT = 1,
    MESH_MSG_SEND_STAT_ACKED = 2,
    MESH_MSG_SEND_STAT_ACKED_CANCEL = 3,
    MESH_MSG_SEND_STAT_ACKED_OBO = 4,
    MESH_MSG_SEND_STAT_ACKED_OBO_CANCEL = 5,
    MESH_MSG_SEND_STAT_TIMEOUT = 6,
    MESH_MSG_SEND_STAT_CANCEL = 7
} mesh_msg_send_stat_t;

#define MESH_MSG_RESERVED_NET_TRANS_COUNT 0xFF
#define MESH_MSG_RESERVED_NET_TRANS_STEPS 0xFF
#define MESH_MSG_RESERVED_DELAY_TIME      0xFFFFFFFFu

typedef struct _mesh_msg_t
{
    struct _mesh_model_info_t *pmodel_info;
    uint8_t *pbuffer;
    uint16_t msg_offset;
    uint16_t msg_len;
    uint32_t access_opcode;
    uint16_t src;
    uint16_t dst;
    uint32_t seq;
    uint32_t iv_index;
    uint8_t ttl : 7;
    uint8_t ctl : 1;
    uint8_t aid : 6;
    uint8_t akf : 1;
    uint8_t seg : 1;
    uint8_t trans_opcode : 7;
    uint8_t szmic : 1;
    uint8_t net_key_loop : 1;
    uint8_t frnd_flag : 1;
    uint8_t rfu : 6;
    uint8_t trans_mic[8];
    uint16_t app_key_index;
    uint16_t net_key_index;
    int8_t rssi;
    uint8_t net_trans_count;
    uint8_t net_trans_steps;
    uint32_t delay_time;
} mesh_msg_t, *mesh_msg_p;

#ifdef __cplusplus
}
#endif

#endif /* MESH_TRANSPORT_H */
