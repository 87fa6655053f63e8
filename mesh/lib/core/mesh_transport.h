/*
 * Lower transport of the mesh node, with the upper-transport encryption of access
 * messages: the message record every mesh layer passes, the results of a send, the
 * lower-transport PDU formats, segmentation with retransmission and acknowledgment on
 * transmit, reassembly with acknowledgment, replay check and decryption on receive, and
 * Heartbeat messages.
 *
 * Transmit: trans_send takes an access message (encrypted here with an application key
 * or a device key) or a transport control message and sends it as one unsegmented PDU
 * or as a chain of segments. One segmented message is in flight at a time; further ones
 * wait in a short queue. Every segment is retransmitted on the retransmission timer
 * and on Segment Acknowledgments until all are acknowledged or each has been sent
 * trans_retrans_count + 1 times; the sending model learns the outcome.
 *
 * Receive: the network layer hands every lower-transport PDU for this node (or for a
 * low power node it is friend of) to trans_receive. Segments are reassembled in
 * trans_rx_ctx_count per-source contexts and acknowledged; complete access messages are
 * decrypted with every key that may match and handed to access_dispatch, control
 * messages go to heartbeat, ping, friend and low power handling.
 *
 * Every PDU is written at TRANS_PDU_OFFSET in the advertising-data buffer of a GAP
 * scheduler task and handed to net_send, which takes the task over. Everything runs in
 * the mesh task; the timer callback only posts MESH_TRANS_TRX_TIMEOUT.
 */
#ifndef MESH_TRANSPORT_H
#define MESH_TRANSPORT_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_bearer.h"
#include "platform_list.h"
#include "platform_os.h"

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

/* ---- lower-transport PDU formats ---- */

/* Network header in front of a lower-transport PDU: IVI/NID, CTL/TTL, SEQ, SRC, DST. */
#ifndef MESH_NWK_HEADER_SIZE
#define MESH_NWK_HEADER_SIZE 9
#endif
/* Position of a lower-transport PDU in a scheduler task's advertising-data buffer. */
#define TRANS_PDU_OFFSET (BEARER_ADV_HEADER_SIZE + MESH_NWK_HEADER_SIZE)

/* Octet 0 of every PDU: SEG (bit 7); access: AKF (bit 6), AID (bits 5-0); control:
 * opcode (bits 6-0). Octets 1-3 of a segmented PDU, one 24-bit big-endian value:
 * SZMIC (access) or RFU (control) in bit 23, SeqZero in bits 22-10, SegO in bits 9-5,
 * SegN in bits 4-0. */
#define TRANS_SEG_HEADER_SIZE      4
#define TRANS_UNSEG_HEADER_SIZE    1
#define TRANS_SEG_ACCESS_DATA_SIZE 12 /* segment data of a segmented access message */
#define TRANS_SEG_CTL_DATA_SIZE    8  /* segment data of a segmented control message */
#define TRANS_SEG_NUM_MAX          32 /* SegN has 5 bits */
/* Largest upper-transport PDU that fits one unsegmented PDU. */
#define TRANS_UNSEG_ACCESS_PDU_MAX 15 /* payload and the 32-bit TransMIC */
#define TRANS_UNSEG_CTL_PARAM_MAX  11
/* Largest upper-transport PDU of a segmented message. */
#define TRANS_SEG_ACCESS_PDU_MAX   (TRANS_SEG_NUM_MAX * TRANS_SEG_ACCESS_DATA_SIZE) /* 384 */
#define TRANS_SEG_CTL_PDU_MAX      (TRANS_SEG_NUM_MAX * TRANS_SEG_CTL_DATA_SIZE)    /* 256 */
/* Segment Acknowledgment: opcode 0, OBO (bit 15) / SeqZero (bits 14-2) / RFU, BlockAck. */
#define TRANS_SEG_ACK_PDU_SIZE     7
/* Heartbeat: opcode 10, RFU / InitTTL, features (16 bits). */
#define TRANS_HB_PDU_SIZE          4
/* TransMIC sizes (szmic 0 and 1). */
#define TRANS_MIC_SIZE_SHORT       4
#define TRANS_MIC_SIZE_LONG        8
#define TRANS_MIC_SIZE(szmic)      ((szmic) ? TRANS_MIC_SIZE_LONG : TRANS_MIC_SIZE_SHORT)

/* Segment chains handed to the scheduler at once by a segmented transmission. */
#define TRANS_TX_SEG_CREDIT        3
/* Listening time before a Segment Acknowledgment is advertised (ms). */
#define TRANS_SEG_ACK_IDLE_TIME    30
/* Period of the incomplete timer of a reassembly (ms). */
#define TRANS_RX_INCOMPLETE_PERIOD 10000

/* ---- sequence arithmetic (24-bit sequence numbers, 13-bit SeqZero) ---- */

#define TRANS_SEQ_ZERO_MASK 0x1FFFu
#define TRANS_SEQ_ZERO(seq) ((uint16_t)((seq)&TRANS_SEQ_ZERO_MASK))
/* A segment with sequence number seq can belong to a message whose SeqZero is seq_zero:
 * only a sequence number past the first 8192 can carry a SeqZero above its own low bits. */
#define TRANS_SEQ_VALID(seq, seq_zero)                                                             \
    (((uint32_t)(seq_zero) > ((uint32_t)(seq)&TRANS_SEQ_ZERO_MASK)) ? ((uint32_t)(seq) >= 0x2000u) \
                                                                    : true)
/* Sequence origin (SeqAuth's low 24 bits) of the message a segment belongs to. */
#define TRANS_SEQ_ORIGIN(seq, seq_zero)                                                            \
    ((uint32_t)(seq_zero) + (((uint32_t)(seq)) & 0xFFE000u) -                                      \
     (((uint32_t)(seq_zero) > ((uint32_t)(seq)&TRANS_SEQ_ZERO_MASK)) ? 0x2000u : 0u))
/* The node may still send segments of a message whose origin is seq_origin: at most 8191
 * sequence numbers used since. */
#define TRANS_SEQ_VALID1(seq, seq_origin)                                                          \
    ((uint32_t)(seq) >= (uint32_t)(seq_origin) &&                                                  \
     (uint32_t)(seq) <= (uint32_t)(seq_origin) + TRANS_SEQ_ZERO_MASK)

/* ---- enumerations ---- */

/* Kind of a lower-transport PDU: 2 x CTL + SEG. */
typedef enum
{
    TRANS_MSG_TYPE_UNSEG_ACCESS = 0,
    TRANS_MSG_TYPE_SEG_ACCESS = 1,
    TRANS_MSG_TYPE_UNSEG_CTL = 2,
    TRANS_MSG_TYPE_SEG_CTL = 3
} trans_msg_type_t;

/* Transport control opcodes. */
typedef enum
{
    TRANS_SEG_ACK = 0,
    TRANS_FRND_POLL = 1,
    TRANS_FRND_UPDATE = 2,
    TRANS_FRND_REQ = 3,
    TRANS_FRND_OFFER = 4,
    TRANS_FRND_CLEAR = 5,
    TRANS_FRND_CLEAR_CONF = 6,
    TRANS_FRND_SUB_LIST_ADD = 7,
    TRANS_FRND_SUB_LIST_RM = 8,
    TRANS_FRND_SUB_LIST_CONF = 9,
    TRANS_HB = 10,
    TRANS_PING = 80,
    TRANS_PONG = 81
} trans_opcode_t;

/* Decision on a segmented transmission. */
typedef enum
{
    TRANS_SEG_MSG_SEND_STAT_GOING = 0,
    TRANS_SEG_MSG_SEND_STAT_ACKED = 1,
    TRANS_SEG_MSG_SEND_STAT_TO = 2,
    TRANS_SEG_MSG_SEND_STAT_CANCEL = 3
} trans_seg_msg_send_stat_t;

/* Features of a Heartbeat message, bit 0 first (on air a big-endian 16-bit value). */
typedef struct
{
    uint16_t relay : 1;
    uint16_t proxy : 1;
    uint16_t frnd : 1;
    uint16_t lpn : 1;
    uint16_t rfu : 12;
} mesh_features_t;

/* ---- transmit state ---- */

/* The one segmented transmission. */
typedef struct
{
    uint8_t *pbuffer;    /* the upper-transport PDU (encrypted payload and TransMIC, or the
                           control parameters); NULL when no transmission runs */
    uint16_t len;        /* octets in pbuffer */
    mesh_msg_t seg_msg;  /* the message's record, reused for every segment sent */
    uint32_t seq_origin; /* sequence number of the first segment; SeqZero is its low 13 bits */
    plt_timer_t timer;   /* retransmission timer, NULL when none exists */
    uint8_t times[TRANS_SEG_NUM_MAX]; /* per segment: how often it has been sent */
    uint32_t send;                    /* segments waiting to be sent in the current pass */
    uint32_t ack;                     /* BlockAck of the last accepted acknowledgment */
    uint8_t seg_num;                  /* SegN + 1 */
} trans_tx_ctx_t;

/* A segmented message waiting for the transmission in progress. Its record's pbuffer is
 * a transport-owned copy of the plaintext (access: with room for the TransMIC) at
 * offset 0, msg_len the upper-transport length. */
typedef struct _trans_tx_queue_e_t
{
    struct _trans_tx_queue_e_t *pnext;
    mesh_msg_t mesh_msg;
} trans_tx_queue_e_t;

/* One reassembly context, bound to the source it last served. */
typedef struct
{
    uint8_t *pbuffer;   /* seg_num x segment size octets; NULL when idle */
    uint16_t len;       /* upper-transport length, known once the last segment is in */
    mesh_msg_t seg_msg; /* the message: seq is its sequence origin, src the context's owner */
    plt_timer_t timer;  /* acknowledgment timer */
    plt_timer_t timer1; /* incomplete timer */
    uint32_t receive;   /* BlockAck being built */
    bool obo;           /* acknowledged on behalf of a low power node */
    uint8_t seg_num;    /* SegN + 1 */
} trans_rx_ctx_t;

extern trans_tx_ctx_t trans_tx_ctx;
extern plt_list_t trans_tx_queue; /* trans_tx_queue_e_t, oldest first */
/* The model callback of a finished transmission may queue one message beyond the
 * queue's size behind the older ones still waiting. */
extern bool trans_tx_queue_delayed_pop;
/* mesh_node.trans_rx_ctx_count contexts, allocated by trans_init. */
extern trans_rx_ctx_t *trans_rx_ctx;

/* ---- operations ---- */

/* Allocates the reassembly contexts (zero-filled). */
void trans_init(void);
/* Releases every buffer, timer, queued message and the contexts; no model is told. */
void trans_deinit(void);

/*
 * Sends one message. The submitter fills in pbuffer, msg_offset and msg_len (plaintext
 * access payload with its opcode, or control parameters), src, dst (a virtual
 * destination as 0x8000 + its index in the virtual address table), seq (the node's
 * current sequence number, read but not consumed: this call consumes it), iv_index
 * (transmit IV index), ttl, ctl (with trans_opcode), akf, szmic, seg (1 forces
 * segmentation), app_key_index or, for the device key, net_key_index, frnd_flag,
 * pmodel_info, access_opcode and the network transmit fields. The record may be
 * rewritten; do not reuse it.
 *
 * Unsegmented: the result of net_send. Segmented: success once the message is started
 * or queued; the model's model_send_cb learns the outcome. An upper-transport PDU of
 * no octet or of more than 32 segments is refused (PAYLOAD_SIZE_EXCEED).
 */
mesh_msg_send_cause_t trans_send(mesh_msg_p pmesh_msg);

/* Sends a Heartbeat message from the primary element. */
mesh_msg_send_cause_t trans_hb(uint16_t dst, uint16_t net_key_index, uint8_t init_ttl,
                               mesh_features_t features);

/* true while a segmented transmission is under way. */
bool trans_send_check(void);

/* Continues or ends the segmented transmission: on an acknowledgment (ack_or_to true,
 * obo its OBO flag, cancel when its BlockAck is 0) or on expiry of the retransmission
 * timer (all false). */
void trans_retransmit(bool ack_or_to, bool obo, bool cancel);

/* Mesh task handler of MESH_TRANS_TRX_TIMEOUT: type is the timer identifier
 * (MESH_TRANS_TX_TIMER_ID, MESH_TRANS_RX_TIMER_ID, MESH_TRANS_RX_INCOMPLETE_TIMER_ID). */
void trans_handle_timeout(uint8_t type, plt_timer_t timer);

/* Receives one lower-transport PDU (pbuffer + msg_offset, msg_len octets) with the
 * network fields src, dst, seq, iv_index, ttl, ctl, net_key_index and rssi. The record
 * is not changed. */
void trans_receive(mesh_msg_p pmesh_msg);

/* Sends a Segment Acknowledgment of the message described by pmesh_msg (its src, dst and
 * net_key_index). */
void trans_seg_ack(mesh_msg_t *pmesh_msg, bool obo, uint16_t seq_zero, uint32_t receive);

/* Decrypts the upper-transport access PDU (pbuffer + msg_offset, msg_len octets with the
 * TransMIC) with the device key or every application key that may match; on success
 * the replay list is checked with rpl_check_seq and the message dispatched. true when
 * a key decrypted it. */
bool trans_access_decrypt(mesh_msg_p pmesh_msg, uint32_t rpl_check_seq);

/* Offers a control message (parameters at pbuffer + msg_offset, trans_opcode set) to
 * heartbeat, ping, friend and low power handling. */
void trans_control_handler(mesh_msg_t *pmesh_msg);

/* ---- internal steps, exposed for their callers in this module and for tests ---- */

/* Upper-transport encryption in place; the TransMIC goes to trans_mic. */
mesh_msg_send_cause_t trans_access_encrypt(mesh_msg_t *pmesh_msg);
/* Hands the next waiting segment to the scheduler; also the completion callback of
 * every segment's task (arguments ignored). */
void trans_send_seg(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data);
trans_seg_msg_send_stat_t trans_need_retransmit(bool ack_or_to);
/* Starts the oldest queued message; false when the queue is empty. */
bool trans_tx_queue_pop(void);
void trans_tx_queue_free(void);
void trans_tx_timer_start(void);
void trans_tx_timer_stop(void);
/* Timer callback of every transport timer (RTOS timer context): posts
 * MESH_TRANS_TRX_TIMEOUT with the timer's identifier and handle. */
void trans_timeout_cb(plt_timer_t ptimer);

/* The context bound to src, else a free one (then bound to src), else NULL. */
trans_rx_ctx_t *trans_rx_ctx_find(uint16_t src);
/* The context owning the acknowledgment (type 11) or incomplete (type 12) timer. */
trans_rx_ctx_t *trans_rx_ctx_find1(uint8_t type, plt_timer_t timer);
void trans_rx_timer_start(trans_rx_ctx_t *pctx);
void trans_rx_timer_stop(trans_rx_ctx_t *pctx);
void trans_rx_incomplete_timer_start(trans_rx_ctx_t *pctx);
void trans_rx_incomplete_timer_stop(trans_rx_ctx_t *pctx);

#ifdef __cplusplus
}
#endif

#endif /* MESH_TRANSPORT_H */
