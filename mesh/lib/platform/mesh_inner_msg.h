/*
 * Mesh task: messages posted to it (from timer callbacks and other contexts) and the
 * start of its work. Provided by the mesh stack outside the library.
 */
#ifndef MESH_INNER_MSG_H
#define MESH_INNER_MSG_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef MESH_INNER_MSG_NUM
#define MESH_INNER_MSG_NUM 16 /* capacity of the mesh task's queue */
#endif

/* Message types; the mesh task calls the handler that the posting module names. */
typedef enum
{
    MESH_APP_MSG = 0,
    MESH_BT_STATUS_UPDATE = 1,
    MESH_GAP_SCHEDULER_TIMEOUT = 2,
    MESH_IV_TIMEOUT = 3,
    MESH_BEACON_TIMEOUT = 4,
    MESH_SERVICE_TIMEOUT = 5,
    MESH_SERVICE_ID_TIMEOUT = 6,
    MESH_PROVISIONING_TIMEOUT = 7,
    MESH_ATTN_TIMEOUT = 8,
    MESH_PB_ADV_TIMEOUT = 9,
    MESH_TRANS_TRX_TIMEOUT = 10, /* sub_type: timer identifier; pbuf: the timer */
    MESH_GAP_SCHEDULER_TASK_AVAILABLE = 11,
    MESH_HB_PUB_TIMEOUT = 12,
    MESH_FN_TIMEOUT = 13,
    MESH_LPN_TIMEOUT = 14,
    MESH_HB_SUB_TIMEOUT = 15,
    MESH_PROV_SRV_PDU_TX_DONE = 16,
    MESH_PROXY_SAR_TIMEOUT = 17,
    MESH_NET_TX_DELAY_TIMEOUT = 18,
    MESH_MODEL_PUB_TIMEOUT = 19, /* parm: timer identifier */
    MESH_RELAY_TIMEOUT = 20,
    MESH_FLASH_STORE_TIMEOUT = 21,
    MESH_DATA_UART_RX = 22,
    MESH_INNER_MSG_TYPE_NUM = 23
} mesh_inner_msg_type_t;

/* One message, copied into the queue. The word after the two 16-bit fields is either
 * a 32-bit parameter or a pointer (a handle on a host build is pointer-wide). */
typedef struct
{
    uint16_t type; /* mesh_inner_msg_type_t */
    uint16_t sub_type;
    union
    {
        uint32_t parm;
        void *pbuf;
    };
} mesh_inner_msg_t;

/* Copies the message into the mesh task's queue; false when the queue refused it. */
bool mesh_inner_msg_send(mesh_inner_msg_t *pmsg);

/* Starts the mesh task's work; called once, on the first device-state report. */
void mesh_run(void);

#ifdef __cplusplus
}
#endif

#endif /* MESH_INNER_MSG_H */
