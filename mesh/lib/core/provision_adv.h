/*
 * PB-ADV: the provisioning bearer over mesh advertising packets (Bluetooth Mesh Profile
 * 1.0, chapter 5.2 and 5.3).
 *
 * One link context. The provisioner opens the link with Link Open (repeated until a
 * Link Ack comes or 30 s pass); the device accepts a Link Open carrying its UUID. Each
 * Provisioning PDU travels as one transaction: a Transaction Start with the total
 * length and the frame check sequence, then Transaction Continuations; the receiver
 * reassembles the segments in any order, checks the FCS and answers with a Transaction
 * Ack. The sender repeats the transaction until it is acknowledged (explicitly, or by
 * the peer's next transaction) and closes the link when 30 s pass without it. An open
 * link without traffic closes after 80 s.
 *
 * Packets go out in the advertising-data buffer of a GAP scheduler task through
 * bearer_send; the bearer hands every received PB-ADV AD structure to pb_adv_receive.
 * Everything runs in the mesh task; the timer callback only posts a message.
 */
#ifndef PROVISION_ADV_H
#define PROVISION_ADV_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_provision.h"
#include "platform_os.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Octets in front of the PB-ADV PDU in a scheduler buffer (AD length and type). */
#define MESH_PB_ADV_PKT_OFFSET          2
/* Link ID, transaction number and control octet. */
#define MESH_PB_ADV_PKT_HEADER_SIZE     6
/* Data octets in a Transaction Start and in a Transaction Continuation. */
#define MESH_PB_ADV_START_DATA_SIZE     20
#define MESH_PB_ADV_CONTINUE_DATA_SIZE  23
/* Longest PB-ADV PDU: what fits one advertising packet after the AD header. */
#define MESH_PB_ADV_PKT_SIZE_MAX        (MESH_PB_ADV_PKT_HEADER_SIZE + MESH_PB_ADV_CONTINUE_DATA_SIZE)
/* Transaction Start: header, Total Length (2), FCS. */
#define MESH_PB_ADV_START_HEADER_SIZE   (MESH_PB_ADV_PKT_HEADER_SIZE + 3)
/* Segments of one transaction (SegN has 6 bits). */
#define MESH_PB_ADV_SEG_NUM_MAX         64
/* Octets of a transaction sent; the send offset is an 8-bit counter. */
#define MESH_PB_ADV_TX_LEN_MAX          255
/* Reassembly buffer taken when continuations come before their Transaction Start:
 * three segments. */
#define MESH_PB_ADV_DISORDER_BUFFER_LEN 66
#define MESH_PB_ADV_DISORDER_SEG_NUM    3

/* Timing, ms. */
#define MESH_PB_ADV_RETRY_PERIOD       200   /* Link Open repetition */
#define MESH_PB_ADV_LINK_IDLE_TIMEOUT  80000 /* open link without traffic */
#define MESH_PB_GENERIC_TIMEOUT_PERIOD 30000 /* Link Open or a transaction unanswered */

/* Generic Provisioning Control Format: bits 0-1 of the control octet. */
typedef enum
{
    PB_GENERIC_TRANSACTION_START = 0,
    PB_GENERIC_TRANSACTION_ACK = 1,
    PB_GENERIC_TRANSACTION_CONTINUE = 2,
    PB_GENERIC_BEARER_CTRL = 3
} pb_generic_gpcf_t;

/* Bearer control opcodes (bits 2-7 of the control octet). */
typedef enum
{
    PB_ADV_LINK_OPEN = 0,
    PB_ADV_LINK_ACK = 1,
    PB_ADV_LINK_CLOSE = 2
} pb_adv_bearer_ctrl_t;

/* Reasons of Link Close. */
typedef enum
{
    PB_ADV_LINK_CLOSE_SUCCESS = 0,
    PB_ADV_LINK_CLOSE_TRANSACTION_TIMEOUT = 1,
    PB_ADV_LINK_CLOSE_PROVISIONING_FAIL = 2
} pb_adv_link_close_reason_t;

typedef enum
{
    PB_ADV_LINK_STATE_CLOSED = 0,
    PB_ADV_LINK_STATE_OPENING = 1,
    PB_ADV_LINK_STATE_OPENED = 2
} pb_adv_link_state_t;

typedef struct
{
    pb_adv_link_state_t fsm;
    plt_timer_t timer;     /* the link's single timer, created on demand */
    uint32_t timer_period; /* ms */
    uint32_t timer_count;  /* ms accumulated by the current retry phase */
    prov_bearer_cb_pf pf_cb;
    uint32_t link_id;
    uint8_t tx_trans_num; /* own current or next transaction */
    uint8_t *tx_buffer;   /* the PDU being sent; set while a transaction is outstanding */
    uint16_t tx_len;
    uint8_t rx_trans_num; /* transaction expected from the peer */
    bool rx_first;        /* the peer's first transaction number is still to be learned */
    uint8_t rx_fcs;
    uint8_t *rx_buffer;        /* reassembly buffer */
    uint16_t rx_len;           /* total length */
    bool rx_frag_disorder;     /* continuations came before the Transaction Start */
    uint8_t rx_frag_num;       /* segments of the transaction */
    uint8_t rx_frag_buffer[8]; /* bit set of the segments received */
    uint8_t rmt_dev_uuid[16];  /* device being opened (provisioner) */
} pb_adv_ctx_t;

extern pb_adv_ctx_t pb_adv_ctx[1];

/* Stores the role's callback, link closed; returns the context index (0). */
uint8_t pb_adv_init(prov_bearer_cb_pf pf_cb);
/* Clears the context and forgets the callback. */
void pb_adv_deinit(void);
/* Provisioner: opens a link to the device with this UUID. */
bool pb_adv_link_open(uint8_t ctx_index, uint8_t dev_uuid[16]);
/* Sends Link Close three times and clears the context; the callback is not called. */
bool pb_adv_link_close(uint8_t ctx_index, uint8_t reason);
/* Sends one Provisioning PDU as a transaction on the open link. */
bool pb_adv_send(uint8_t ctx_index, uint8_t *pvalue, uint16_t len);
/* True while the link is opening or open. */
bool pb_adv_link_check(void);
/* One received PB-ADV PDU (pdata at the Link ID). */
void pb_adv_receive(uint8_t *pdata, uint8_t len);
bool pb_adv_receive_filter(uint8_t *pdata, uint8_t len);
void pb_adv_timeout_cb(plt_timer_t timer);
/* Mesh task handler of MESH_PB_ADV_TIMEOUT; period is the message's parameter. */
void pb_adv_handle_timeout(uint32_t period);

#ifdef __cplusplus
}
#endif

#endif /* PROVISION_ADV_H */
