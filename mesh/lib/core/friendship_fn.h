/*
 * Friendship of the mesh node, friend role, and the friendship control messages that
 * both roles exchange.
 *
 * The friend answers the Friend Requests of low power nodes (LPNs) with a Friend Offer
 * delayed by its reception quality, establishes the friendship on the LPN's first Friend
 * Poll, keeps for every LPN a bounded friend queue of the messages addressed to it and
 * to the group and virtual addresses it subscribed, hands them out one per Friend Poll,
 * keeps the LPN's subscription list, derives the friendship credentials, tells the LPN's
 * previous friend to clear its state, and ends friendships on poll timeout or Friend
 * Clear. The lower transport asks it which received messages to store and hands it the
 * friendship control messages.
 *
 * Control messages (all unsegmented transport control messages; the parameters follow
 * the opcode octet, multi-octet fields big-endian):
 *
 *   Friend Poll (1)            1 octet: FSN (bit 0), padding 0
 *   Friend Update (2)          Flags (bit 0 Key Refresh, bit 1 IV Update), IV Index (4), MD
 *   Friend Request (3)         Criteria, ReceiveDelay, PollTimeout (3), PreviousAddress (2),
 *                              NumElements, LPNCounter (2)
 *   Friend Offer (4)           ReceiveWindow, QueueSize, SubscriptionListSize, RSSI,
 *                              FriendCounter (2)
 *   Friend Clear (5)           LPNAddress (2), LPNCounter (2)
 *   Friend Clear Confirm (6)   LPNAddress (2), LPNCounter (2)
 *   Subscription List Add (7)  TransactionNumber, 0 to 5 addresses (2 each)
 *   Subscription List Remove (8) as Add
 *   Subscription List Confirm (9) TransactionNumber
 *
 * Everything runs in the mesh task; fn_timeout_cb only posts MESH_FN_TIMEOUT.
 */
#ifndef FRIENDSHIP_FN_H
#define FRIENDSHIP_FN_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_node.h"
#include "mesh_transport.h"
#include "platform_list.h"
#include "platform_os.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* ---- configuration ---- */

/* ReceiveWindow offered (ms). */
#ifndef MESH_FRIENDSHIP_RX_WINDOW
#define MESH_FRIENDSHIP_RX_WINDOW 20
#endif
/* A poll answer goes on air this much before the LPN's receive delay ends (ms). */
#ifndef MESH_FN_TX_AHEAD
#define MESH_FN_TX_AHEAD 15
#endif
/* Entries of an LPN's subscription list at the friend. */
#ifndef MESH_FRIENDSHIP_SUB_LIST_SIZE
#define MESH_FRIENDSHIP_SUB_LIST_SIZE 10
#endif
/* A received message with a lower TTL is never stored for an LPN. */
#define MESH_FRND_QUEUE_MIN_TTL        2
/* Time the LPN has to poll after the Friend Offer (ms). */
#define MESH_FRIENDSHIP_TIMEOUT_PERIOD 1000
/* Bounds of the Friend Offer delay (ms). */
#define MESH_FN_OFFER_DELAY_MIN        100
#define MESH_FN_OFFER_DELAY_MAX        1100
/* First repetition of Friend Clear to the previous friend (ms); then doubled. */
#define MESH_FN_CLEAR_PERIOD           1000
/* Friend Clear is honoured when its LPNCounter is at most this far ahead of the
 * friendship's (older counters are replays of an earlier move). */
#define MESH_FN_CLEAR_COUNTER_WINDOW   255

/* ---- friendship control messages ---- */

/* Parameter octets of each message. */
#define FRND_POLL_LEN          1
#define FRND_UPDATE_LEN        6
#define FRND_REQ_LEN           10
#define FRND_OFFER_LEN         6
#define FRND_CLEAR_LEN         4
#define FRND_CLEAR_CONF_LEN    4
#define FRND_SUB_LIST_CONF_LEN 1
/* A subscription list message carries at most this many addresses (it is unsegmented:
 * 11 parameter octets). */
#define FRND_SUB_LIST_ADDR_MAX 5
#define FRND_SUB_LIST_LEN_MAX  (1 + 2 * FRND_SUB_LIST_ADDR_MAX)

/* PollTimeout bounds (units of 100 ms) and the smallest ReceiveDelay (ms). */
#define FRND_POLL_TIMEOUT_MIN 0x00000Au
#define FRND_POLL_TIMEOUT_MAX 0x34BBFFu
#define FRND_RX_DELAY_MIN     10u

/* Friend Update flags. */
#define FRND_UPDATE_FLAG_KEY_REFRESH 0x01u
#define FRND_UPDATE_FLAG_IV_UPDATE   0x02u

/* Criteria of a Friend Request (one octet on air, bit 0 first). rx_window_factor and
 * rssi_factor code the factors 1, 1.5, 2 and 2.5; min_queue_size_log N asks for at
 * least 2^N queue entries (0 is prohibited). */
typedef struct
{
    uint8_t min_queue_size_log : 3;
    uint8_t rx_window_factor : 2;
    uint8_t rssi_factor : 2;
    uint8_t rfu : 1;
} frnd_criteria_t;

typedef struct
{
    uint8_t fsn;     /* 0 or 1 */
    uint8_t padding; /* bits 7-1 of the octet; 0 in a valid poll */
} frnd_poll_t;

typedef struct
{
    uint8_t flags; /* FRND_UPDATE_FLAG_..., bits 7-2 as received */
    uint32_t iv_index;
    uint8_t md; /* 1: more messages wait in the friend queue */
} frnd_update_t;

typedef struct
{
    frnd_criteria_t criteria;
    uint8_t rx_delay; /* ms */
    uint32_t poll_to; /* 24 bits, units of 100 ms */
    uint16_t pr_addr; /* PreviousAddress */
    uint8_t element_num;
    uint16_t lpn_counter;
} frnd_req_t;

typedef struct
{
    uint8_t rx_window; /* ms */
    uint8_t queue_size;
    uint8_t sub_list_size;
    int8_t rssi;
    uint16_t frnd_counter;
} frnd_offer_t;

/* Friend Clear and Friend Clear Confirm (the same fields; both decode into clear). */
typedef struct
{
    uint16_t lpn_addr;
    uint16_t lpn_counter;
} frnd_clear_t, frnd_clear_conf_t;

typedef struct
{
    uint8_t tran_num;
    uint8_t addr_num; /* addresses in group_addr */
    uint16_t group_addr[FRND_SUB_LIST_ADDR_MAX];
} frnd_sub_list_add_t, frnd_sub_list_remove_t;

typedef struct
{
    uint8_t tran_num;
} frnd_sub_list_conf_t;

/* One friendship control message, decoded. */
typedef struct
{
    uint8_t opcode; /* trans_opcode_t, TRANS_FRND_POLL to TRANS_FRND_SUB_LIST_CONF */
    union
    {
        frnd_poll_t poll;
        frnd_update_t update;
        frnd_req_t req;
        frnd_offer_t offer;
        frnd_clear_t clear;           /* Clear and Clear Confirm */
        frnd_sub_list_add_t sub_list; /* Add and Remove */
        frnd_sub_list_conf_t sub_list_conf;
    };
} frnd_msg_t;

/* Decodes the len parameter octets of a friendship control message with the opcode.
 * false (the record is then unspecified) for another opcode or a length the message
 * does not have: every fixed-size message exactly its size, a subscription list
 * message 1 to 11 octets (an odd trailing octet is not an address). Reads nothing
 * beyond pdata + len. */
bool frnd_msg_parse(uint8_t opcode, const uint8_t *pdata, uint16_t len, frnd_msg_t *pmsg);

/* Writes the opcode octet and the parameters of the message to pbuffer (at most
 * 1 + FRND_SUB_LIST_LEN_MAX octets) and returns the number written; 0 for an opcode
 * outside the friendship messages. Subscription lists are cut to 5 addresses. */
uint8_t frnd_msg_build(const frnd_msg_t *pmsg, uint8_t *pbuffer);

/* ---- friend role ---- */

typedef enum
{
    FN_CB_TYPE_ESTABLISHING = 0,
    FN_CB_TYPE_ESTABLISH_FAIL_NO_POLL = 1,
    FN_CB_TYPE_ESTABLISH_SUCCESS = 2,
    FN_CB_TYPE_FRND_LOST = 3
} fn_cb_type_t;

/* Application notification: LPN slot, event, LPN address. */
typedef void (*pf_fn_cb_t)(uint8_t lpn_index, fn_cb_type_t type, uint16_t lpn_addr);

typedef struct
{
    uint8_t queue_size; /* friend queue entries per LPN, at least 2 */
} fn_params_t;

typedef enum
{
    FN_FSM_IDLE = 0,
    FN_FSM_REQ = 1,   /* request accepted, offer pending */
    FN_FSM_OFFER = 2, /* offer sent, waiting for the first poll */
    FN_FSM_ESTABLISHED = 3
} fn_fsm_t;

/* One entry of a friend queue. */
typedef struct _fn_cache_pkt_t
{
    struct _fn_cache_pkt_t *pnext;
    uint8_t trans_pkt[16]; /* the lower-transport PDU to send */
    uint8_t pkt_len;
    uint16_t src;
    uint16_t dst;
    uint32_t seq;
    uint8_t ttl; /* TTL to send with; 0 marks a Friend Update of this node */
    uint32_t iv_index;
    uint8_t ctl : 1;
} fn_cache_pkt_t;

/* Lower-transport PDUs longer than an entry holds are never stored. */
#define FN_CACHE_PKT_LEN_MAX 16

typedef struct
{
    fn_cache_pkt_t *cache_pkt; /* the slot's queue_size entries */
    fn_cache_pkt_t *head;      /* oldest */
    fn_cache_pkt_t *tail;
    fn_cache_pkt_t *free_list;
    uint8_t free_count;
    /* The head is the entry last sent to the LPN: only then does a poll with the other
     * FSN remove it (an entry that left the queue before it was acknowledged must not
     * take its successor, never sent, with it). */
    bool head_sent;
} fn_frnd_queue_t;

typedef struct
{
    fn_fsm_t frnd_state;
    uint16_t lpn_addr;
    uint8_t element_num; /* the LPN owns lpn_addr .. lpn_addr + element_num - 1 */
    int8_t rssi;         /* of the Friend Request */
    uint16_t master_key_index;
    uint16_t frnd_key_index; /* friendship credentials in the network key table */
    uint16_t frnd_counter;
    uint16_t lpn_counter;
    uint16_t pr_addr;        /* the LPN's previous friend */
    uint8_t rx_delay;        /* ms */
    uint32_t poll_to;        /* units of 100 ms */
    plt_timer_t timer;       /* offer delay, first-poll wait, then poll timeout */
    plt_timer_t clear_timer; /* repetition of Friend Clear to the previous friend */
    uint8_t timer_count;     /* Friend Clear repetitions so far */
    plt_list_t sub_list;     /* mesh_addr_member_t */
    uint8_t sub_count;
    bool fsn; /* FSN of the last poll served */
    fn_frnd_queue_t frnd_queue;
} fn_frnd_info_t;

typedef struct
{
    fn_frnd_info_t *frnd_info; /* lpn_num slots */
    uint8_t lpn_num;
    uint8_t queue_size;
    uint16_t fn_counter; /* FriendCounter of the next offer */
    pf_fn_cb_t pf_fn_cb;
} fn_ctx_t;

extern fn_ctx_t fn_ctx;

/* Starts the friend role with lpn_num LPN slots (below the network key table's size:
 * each friendship needs a free entry for its credentials). */
bool fn_init(uint8_t lpn_num, fn_params_t *pfn_params, pf_fn_cb_t pf_fn_cb);
/* Releases everything, without notifications. */
void fn_deinit(void);
/* Ends every friendship (the feature is switched off). */
void fn_clear(void);

/* Called by the lower transport. */
bool fn_handle_msg(mesh_msg_p pmesh_msg);
bool fn_cache_check(mesh_msg_p pmesh_msg);
bool fn_cache(mesh_msg_p pmesh_msg);

/* Mesh task handler of MESH_FN_TIMEOUT (pbuf: the timer). */
void fn_handle_timeout(void *timer);
/* Timer callback (RTOS timer context): posts MESH_FN_TIMEOUT. */
void fn_timeout_cb(plt_timer_t ptimer);

/* The IV index or the IV Update flag changed: a Friend Update for every LPN. */
void fn_handle_iv_index_update(void);
/* New friendship credentials from a master key that got a new key (Key Refresh). */
void fn_frnd_key_upd(uint16_t master_key_index);
/* One refresh step of the friendship credentials derived from the master key. */
void fn_frnd_key_refresh(uint16_t master_key_index);

/* Slot of the established friendship with exactly this LPN address on these
 * credentials, or lpn_num. */
uint8_t fn_get_lpn(uint16_t lpn_addr, uint16_t frnd_key_index);
/* Slot of the established friendship on the master key whose elements include the
 * address, or -1. */
int fn_get_lpn1(uint16_t lpn_addr, uint16_t master_key_index);
/* Master key of the established friendship, or net_key_num. */
uint16_t fn_get_master_key(uint16_t lpn_addr, uint16_t frnd_key_index);
/* PollTimeout of the established friendship with exactly this LPN address, or 0. */
uint32_t fn_get_poll_to(uint16_t lpn_addr, uint16_t master_key_index);

/* Sends a Friend Update to the LPN of the slot at once, outside the queue; nothing for
 * a slot index out of range or an idle slot. */
void frnd_update(uint8_t lpn_index, uint8_t flags, bool md);

/* ---- steps, exposed for their callers and for tests ---- */

void fn_handle_frnd_req(uint16_t lpn_addr, const frnd_req_t *preq, int8_t rssi,
                        uint16_t master_key_index);
void fn_handle_frnd_poll(uint16_t lpn_addr, uint8_t fsn, uint16_t frnd_key_index);
void fn_handle_frnd_clear(uint16_t new_fn_addr, const frnd_clear_t *pclear,
                          uint16_t master_key_index);
bool fn_handle_frnd_clear_conf(uint16_t pr_addr, const frnd_clear_conf_t *pconf,
                               uint16_t master_key_index);
/* Friend Offer delay (ms) for a request with the criteria received at rssi. */
uint16_t fn_offer_delay(frnd_criteria_t criteria, int8_t rssi);
/* 0 on success, else the reason of the refusal. */
uint8_t fn_lpn_sub_add(uint8_t lpn_index, uint16_t addr);
uint8_t fn_lpn_sub_remove(uint8_t lpn_index, uint16_t addr);
/* dst is 0xFFFF, one of the LPN's element addresses or in its subscription list. */
bool fn_lpn_sub_check(uint8_t lpn_index, uint16_t dst);
void fn_frnd_queue_reset(uint8_t lpn_index);
bool fn_frnd_queue_add(uint8_t lpn_index, mesh_msg_p pmesh_msg);
/* true when the acknowledgment was queued (false: a queued one is as new, or it is
 * malformed). */
bool fn_frnd_queue_add_seg_ack(uint8_t lpn_index, mesh_msg_p pmesh_msg);
void fn_frnd_queue_add_frnd_upd(uint8_t lpn_index, uint8_t flags);
void fn_frnd_queue_delete(uint8_t lpn_index, fn_cache_pkt_t *pkt);
void fn_ctx_clear(uint8_t lpn_index);
bool fn_frnd_key_gen(uint8_t lpn_index);

#ifdef __cplusplus
}
#endif

#endif /* FRIENDSHIP_FN_H */
