/*
 * Friendship of the mesh node, low power node (LPN) role.
 *
 * On the application's request the LPN looks for a friend on a network key (Friend
 * Request to all friends), takes the first Friend Offer (friends with a better
 * reception answer earlier), establishes the friendship with its first Friend Poll,
 * then polls the friend periodically and again after every message it delivers,
 * applies the IV index and Key Refresh state of the friend's Friend Updates, keeps its
 * subscription list at the friend, and notices a lost friend after
 * MESH_LPN_FRND_POLL_TIMES unanswered polls.
 *
 * Every transmission is a scheduler task of type LPN_ADV: one advertising event, the
 * receive delay with the radio idle, then the receive window, which ends as soon as the
 * friend's answer is in. Between polls the radio stays off.
 *
 * The message layouts are those of friendship_fn.h. Everything runs in the mesh task;
 * lpn_timeout_cb only posts MESH_LPN_TIMEOUT.
 */
#ifndef FRIENDSHIP_LPN_H
#define FRIENDSHIP_LPN_H

#include <stdbool.h>
#include <stdint.h>

#include "friendship_fn.h"
#include "gap_scheduler.h"
#include "mesh_transport.h"
#include "platform_os.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* ---- configuration ---- */

/* ReceiveDelay requested (ms) and the widening of every receive window (ms). */
#ifndef MESH_LPN_RX_DELAY
#define MESH_LPN_RX_DELAY 10
#endif
#ifndef MESH_LPN_RX_WIDEN
#define MESH_LPN_RX_WIDEN 0
#endif
/* The request's scan: radio idle, then listening for offers (ms). */
#define MESH_LPN_FRND_OFFER_RX_DELAY       90
#define MESH_LPN_FRND_OFFER_TIMEOUT_PERIOD 1010
/* End of the request phase after the request, and after the first offer (ms). */
#define MESH_LPN_FRND_WAIT_PERIOD          1100
#define MESH_LPN_FRND_OFFER_CHOOSE_DELAY   400
/* Smallest time between a poll and its repetition (ms). */
#define MESH_LPN_FRND_POLL_TIMEOUT_PERIOD  300
/* Unanswered polls after which the friend counts as lost. */
#define MESH_LPN_FRND_POLL_TIMES           8

typedef enum
{
    LPN_CB_TYPE_ESTABLISH_SUCCESS = 0,
    LPN_CB_TYPE_ESTABLISH_FAIL_NO_OFFER = 1,
    LPN_CB_TYPE_ESTABLISH_FAIL_NO_UPDATE = 2,
    LPN_CB_TYPE_FRIENDSHIP_LOST = 3
} lpn_cb_type_t;

/* Application notification: friendship slot, event, friend address. */
typedef void (*pf_lpn_cb_t)(uint8_t fn_index, lpn_cb_type_t type, uint16_t fn_addr);

typedef enum
{
    LPN_FSM_IDLE = 0,
    LPN_FSM_WAIT_OFFER = 1,
    LPN_FSM_POLL = 2, /* first poll sent, waiting for the first Friend Update */
    LPN_FSM_ESTABLISHED = 3
} lpn_fsm_t;

typedef struct
{
    uint32_t poll_interval; /* time between regular polls, units of 100 ms, not 0 */
    uint32_t poll_timeout;  /* PollTimeout, units of 100 ms, above poll_interval */
    frnd_criteria_t criteria;
} lpn_req_params_t;

typedef enum
{
    LPN_REQ_REASON_SUCCESS = 0,
    LPN_REQ_REASON_REQ_PARAMS_INVALID = 1,
    LPN_REQ_REASON_NET_KEY_INDEX_INVALID = 2,
    LPN_REQ_REASON_FRND_ON_SAME_NET_KEY_INDEX = 3,
    LPN_REQ_REASON_FRND_INDEX_INVALID = 4,
    LPN_REQ_REASON_FRND_ALREADY_EXIST_OR_ESTABLISING = 5,
    LPN_REQ_REASON_RESOURCE_INSUFFICIENT = 6
} lpn_req_reason_t;

typedef struct
{
    lpn_fsm_t lpn_state;
    uint16_t fn_addr; /* the friend; kept after the friendship ends (PreviousAddress) */
    uint16_t master_key_index;
    uint16_t frnd_key_index; /* friendship credentials; net_key_num while none */
    frnd_criteria_t criteria;
    uint8_t rx_delay;        /* ms */
    uint32_t poll_timeout;   /* units of 100 ms */
    uint32_t poll_interval;  /* units of 100 ms */
    frnd_offer_t frnd_offer; /* the chosen offer */
    int8_t offer_rssi;
    uint16_t offer_src; /* sender of the chosen offer; 0 while none is chosen */
    bool fsn;           /* FSN of the next poll */
    plt_timer_t lpn_timer;
    uint8_t poll_count; /* polls sent without an answer */
    uint16_t lpn_counter;
    uint8_t tran_num;            /* TransactionNumber of the next subscription list message */
    gap_sched_task_t *poll_flag; /* the task whose receive window is open, or NULL */
} lpn_frnd_info_t;

typedef struct
{
    uint16_t lpn_counter; /* LPNCounter of the next Friend Request */
    uint8_t fn_num;
    lpn_frnd_info_t *frnd_info;
    pf_lpn_cb_t pf_lpn_cb;
} lpn_ctx_t;

/* Starts the low power role with fn_num friendship slots (at most half the network key
 * table: a master key and the credentials per friendship). */
bool lpn_init(uint8_t fn_num, pf_lpn_cb_t pf_lpn_cb);
void lpn_deinit(void);
/* Looks for a friend on the network key entry with slot frnd_index. */
lpn_req_reason_t lpn_req(uint8_t frnd_index, uint16_t net_key_index,
                         const lpn_req_params_t *p_req_params);
/* Ends an established friendship (Friend Clear to the friend); false otherwise. */
bool lpn_clear(uint8_t fn_index);
/* Adds (add_rm true) or removes up to 5 addresses of the subscription list at the
 * friend; more are cut. false when nothing was sent (no established friendship in that
 * slot, or no scheduler task). */
bool frnd_sub_list_add_rm(uint8_t fn_index, uint16_t *addr, uint8_t addr_num, bool add_rm);

/* Called by the lower transport. */
bool lpn_handle_msg(mesh_msg_p pmesh_msg);
void lpn_handle_cache_pkt(uint16_t frnd_key_index);
uint16_t lpn_frnd_key_get(uint16_t master_key_index);

/* Mesh task handler of MESH_LPN_TIMEOUT (pbuf: the timer). */
void lpn_handle_timeout(plt_timer_t lpn_timer);
/* Timer callback (RTOS timer context): posts MESH_LPN_TIMEOUT. */
void lpn_timeout_cb(plt_timer_t ptimer);

bool lpn_frnd_exist_by_key(uint16_t master_key_index);
bool lpn_frnd_exist(void);
/* New credentials of the first established friendship on the master key (Key
 * Refresh), and one refresh step of them. */
void lpn_frnd_key_upd(uint16_t master_key_index);
void lpn_frnd_key_refresh(uint16_t master_key_index);
/* Always false. */
bool lpn_filter(void);

/* Completion of the scheduler task of a request or poll (cb_data: the slot). */
void frnd_poll_cb(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data);

/* Read access to a slot for the application and tests; NULL out of range. */
const lpn_frnd_info_t *lpn_frnd_info_get(uint8_t fn_index);
/* Poll repetition interval of the slot (ms, without the random part). */
uint32_t lpn_poll_retry_interval(uint8_t fn_index);

#ifdef __cplusplus
}
#endif

#endif /* FRIENDSHIP_LPN_H */
