/*
 * The rest of the mesh stack beside lattice: the services the node core calls outside
 * itself (mesh_inner_msg.h, mesh_bearer.h, mesh_network.h, mesh_access.h, mesh_rpl.h,
 * mesh_flash.h, mesh_proxy_ctx.h) and what the application adds to them here: driving
 * the mesh task, the network layer's counters, the access layer's send calls,
 * heartbeat publication and subscription, and the storage's flash interface.
 *
 * Everything runs in the mesh task, except mesh_inner_msg_send (any context) and the
 * timer callbacks, which only post to the mesh task.
 */
#ifndef MESH_STACK_H
#define MESH_STACK_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_access.h"
#include "mesh_bearer.h"
#include "mesh_flash.h"
#include "mesh_inner_msg.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "mesh_proxy_ctx.h"
#include "mesh_rpl.h"
#include "platform_os.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* ======================================================================== mesh task
 *
 * mesh_inner_msg_send copies a message into the mesh task's RTOS queue (created by
 * mesh_task_init, MESH_INNER_MSG_NUM items) and calls the notify function, so that the
 * application's task (which owns the RTOS task the mesh runs in) wakes up; that task
 * then calls mesh_inner_msg_handle until it answers false. Each message goes to the
 * handler of its type: the stack's own table (every mesh_inner_msg_type_t has an
 * entry) unless the application replaced it. */

typedef void (*mesh_inner_msg_handler_pf)(mesh_inner_msg_t *pmsg);
typedef void (*mesh_task_notify_pf)(void);

/* Creates the queue; false when the RTOS refused it. Calling it again keeps the queue. */
bool mesh_task_init(void);
/* Deletes the queue and puts the handler table back to the stack's own. */
void mesh_task_deinit(void);
/* Forgets the queue without deleting it, after the RTOS itself was restarted. */
void mesh_task_forget_queue(void);
/* The queue the mesh task receives from (NULL before mesh_task_init). */
plt_os_queue_handle_t mesh_task_queue_get(void);
/* Called after every message that was queued (NULL: none). */
void mesh_task_notify_set(mesh_task_notify_pf pf_notify);
/* Takes one message from the queue and runs its handler; false when the queue was
 * empty. */
bool mesh_inner_msg_handle(void);
/* Runs the handler of one message (what mesh_inner_msg_handle does with it). */
void mesh_inner_msg_dispatch(mesh_inner_msg_t *pmsg);
/* Replaces the handler of a type (NULL restores the stack's own); returns the previous
 * one. MESH_APP_MSG has none of the stack's own: it is the application's. */
mesh_inner_msg_handler_pf mesh_inner_msg_handler_set(uint16_t type,
                                                     mesh_inner_msg_handler_pf pf_handler);

typedef struct
{
    uint32_t refused;   /* mesh_inner_msg_send calls the queue refused */
    uint32_t unhandled; /* messages of a type without a handler (or out of range) */
    uint32_t handled[MESH_INNER_MSG_TYPE_NUM];
    uint32_t run; /* mesh_run calls */
} mesh_task_stats_t;

void mesh_task_stats_get(mesh_task_stats_t *pstats);

/* true once mesh_run has started the stack's work. */
bool mesh_is_running(void);
/* Stops what mesh_run started (transport contexts, heartbeat timers, relays in
 * flight) and forgets that it ran. */
void mesh_stack_deinit(void);

/* ======================================================================== bearer */

/* Octet of the scheduler buffer where a network PDU starts (after AD length and type)
 * and where its lower-transport PDU starts (after the 9-octet network header). */
#define MESH_NET_PDU_OFFSET   BEARER_ADV_HEADER_SIZE
#define MESH_NET_HEADER_SIZE  9
#define MESH_TRANS_PDU_OFFSET (MESH_NET_PDU_OFFSET + MESH_NET_HEADER_SIZE)
/* Network PDU: header, at least one transport octet, a 4-octet NetMIC; at most what
 * fits the advertising data. */
#define MESH_NET_PDU_LEN_MIN  14
#define MESH_NET_PDU_LEN_MAX  (BEARER_ADV_DATA_SIZE_MAX - BEARER_ADV_HEADER_SIZE)

/* Sends a network PDU built in the scheduler buffer pdata (the PDU at pdata[2], len
 * octets): fills the AD length and type 0x2A and submits the task. */
bool bearer_net_send(uint8_t *pdata, uint8_t len);

typedef struct
{
    uint32_t reports;   /* bearer_adv_receive calls */
    uint32_t net_pdus;  /* AD type 0x2A structures handed to the network layer */
    uint32_t beacons;   /* AD type 0x2B to beacon_receive */
    uint32_t pb_adv;    /* AD type 0x29 to pb_adv_receive */
    uint32_t malformed; /* reports whose AD structures overran the report */
} bearer_stats_t;

void bearer_stats_get(bearer_stats_t *pstats);
void bearer_stats_clear(void);

/* ======================================================================== network */

/* Relayed PDUs wait a random time in [min, min + range) ms before their first
 * transmission, so that relays that heard the same PDU do not collide. */
#ifndef MESH_RELAY_DELAY_MIN_MS
#define MESH_RELAY_DELAY_MIN_MS 20u
#endif
#ifndef MESH_RELAY_DELAY_RANGE_MS
#define MESH_RELAY_DELAY_RANGE_MS 30u
#endif
/* Network and relay retransmission: (steps + 1) x 10 ms between transmissions. */
#define MESH_NET_TRANSMIT_STEP_MS 10u

/* Network PDU received over the advertising bearer (pdata at IVI/NID). */
void net_adv_receive(uint8_t *pdata, uint8_t len, int8_t rssi);

typedef struct
{
    uint32_t rx;            /* PDUs offered */
    uint32_t rx_bad_len;    /* shorter or longer than a network PDU can be */
    uint32_t rx_no_key;     /* no subnet's NID and NetMIC matched */
    uint32_t rx_bad_addr;   /* source not unicast, or destination unassigned */
    uint32_t rx_own;        /* sent by one of this node's elements */
    uint32_t rx_cached;     /* already in the network message cache */
    uint32_t rx_ok;         /* handed to the lower transport */
    uint32_t relayed;       /* PDUs relayed */
    uint32_t relay_dropped; /* relay refused: no scheduler task, or too many in flight */
    uint32_t tx;            /* PDUs sent by net_send */
    uint32_t tx_fail;       /* net_send refusals */
    uint32_t nmc_clears;    /* nmc_clear calls (IV index changes) */
} net_stats_t;

void net_stats_get(net_stats_t *pstats);
void net_stats_clear(void);

/* Network message cache: true when (src, seq) was seen already; otherwise it is
 * remembered (the oldest entry gives way). */
bool nmc_check(uint16_t src, uint32_t seq);
/* Entries held now. */
uint16_t nmc_count(void);
/* Releases the cache (nmc_init allocates it). */
void nmc_deinit(void);

/* ======================================================================== access */

/* Largest access payload (opcode included) of a segmented message. */
#define ACCESS_PAYLOAD_MAX_SIZE 380u
/* TTL argument meaning "the node's default TTL". */
#define ACCESS_TTL_DEFAULT      0xFFu

/* Opcode at the start of an access payload, as the octets read big-endian (1 octet
 * 0x00-0x7E; 2 octets 0x8000-0xBFFF; 3 octets 0xC00000-0xFFFFFF, the company id in the
 * last two octets little-endian). Returns its length, 0 when the payload does not
 * start with a valid opcode (empty, 0x7F, or cut short). */
uint8_t access_opcode_parse(const uint8_t *pdata, uint16_t len, uint32_t *popcode);
/* Length of an opcode value as access_opcode_parse gives it; 0 for none. */
uint8_t access_opcode_len(uint32_t opcode);

/* Sends an access payload (opcode first) from a registered model with an
 * application key (local index) bound to it. ttl ACCESS_TTL_DEFAULT takes the node's
 * default. A virtual destination is given as 0x8000 + its virtual-address entry. */
mesh_msg_send_cause_t access_send(const mesh_model_info_t *pmodel_info, uint16_t dst,
                                  uint16_t app_key_index, uint8_t ttl, const uint8_t *pdata,
                                  uint16_t len);
/* The same with the device key, on network key entry net_key_index (configuration
 * models). */
mesh_msg_send_cause_t access_send_dev_key(const mesh_model_info_t *pmodel_info, uint16_t dst,
                                          uint16_t net_key_index, uint8_t ttl, const uint8_t *pdata,
                                          uint16_t len);
/* Publishes with the model's publication state (address, key, TTL, friendship
 * credentials flag); called from the model's publication callback. */
mesh_msg_send_cause_t access_publish(const mesh_model_info_t *pmodel_info, const uint8_t *pdata,
                                     uint16_t len);

typedef struct
{
    uint32_t dispatched; /* access_dispatch calls */
    uint32_t bad_opcode; /* payload without a valid opcode */
    uint32_t delivered;  /* model receive calls */
    uint32_t consumed;   /* of those, answered true */
    uint32_t unbound;    /* models skipped: key not bound */
    uint32_t no_model;   /* messages no model was eligible for */
} access_stats_t;

void access_stats_get(access_stats_t *pstats);
void access_stats_clear(void);

/* ======================================================================== heartbeat */

/* Feature bits of a heartbeat and of the publication's feature mask. */
#define HB_FEATURE_RELAY 0x0001u
#define HB_FEATURE_PROXY 0x0002u
#define HB_FEATURE_FRND  0x0004u
#define HB_FEATURE_LPN   0x0008u

/* Heartbeat publication: count and period as log values (as Config Heartbeat
 * Publication carries them: count 0xFF sends forever, period log 0 sends none
 * periodically). net_key_index is the global NetKey Index. */
typedef struct
{
    uint16_t dst; /* 0: publication off */
    uint8_t count_log;
    uint8_t period_log;
    uint8_t ttl;
    uint16_t features;
    uint16_t net_key_index;
} hb_pub_t;

/* Heartbeat subscription: heartbeats from src to dst are counted while the period
 * runs. */
typedef struct
{
    uint16_t src;
    uint16_t dst;
    uint8_t period_log; /* set: the period to run; read: what remains */
    uint16_t count;     /* read only */
    uint8_t min_hops;   /* read only */
    uint8_t max_hops;   /* read only */
} hb_sub_t;

/* Sets the publication and starts (or stops) its timer; false for a state out of
 * range (log values above 0x11 other than count 0xFF, a TTL above 0x7F, an unknown
 * NetKey Index). */
bool hb_pub_set(const hb_pub_t *ppub);
void hb_pub_get(hb_pub_t *ppub);
/* Sets the subscription (period log 0 or a src/dst of 0 ends it) and clears its
 * counters; false for a state out of range. */
bool hb_sub_set(const hb_sub_t *psub);
void hb_sub_get(hb_sub_t *psub);
/* Handlers of MESH_HB_PUB_TIMEOUT and MESH_HB_SUB_TIMEOUT. */
void hb_handle_pub_timeout(void);
void hb_handle_sub_timeout(void);
/* Stops both timers and clears both states. */
void hb_deinit(void);
/* Log value of a count or period (the smallest n with 2^(n-1) >= v; 0 for 0). */
uint8_t hb_log_value(uint32_t v);

/* Transport ping: a PING (control opcode 0x50) to this node is answered with a PONG
 * (0x51) carrying its parameters; a PONG goes to this callback (src, the PONG's TTL,
 * its parameters). */
typedef void (*trans_pong_cb_pf)(uint16_t src, uint8_t ttl, const uint8_t *pdata, uint16_t len);
void trans_pong_cb_set(trans_pong_cb_pf pf_cb);
/* Sends a PING with len octets of parameters (at most 11) on network key entry
 * net_key_index. */
mesh_msg_send_cause_t trans_ping_send(uint16_t dst, uint16_t net_key_index, uint8_t ttl,
                                      const uint8_t *pdata, uint16_t len);

/* ======================================================================== replay list */

/* Releases the lists (rpl_init allocates them). */
void rpl_deinit(void);
/* Entries in use in the list of the current (generation 0) or previous (1) IV index. */
uint16_t rpl_used(uint8_t generation);
/* rpl_clear calls since rpl_init. */
uint32_t rpl_clear_count(void);

/* ======================================================================== configuration
 * server and proxy contexts */

/* The configuration server's model information (cfg_server_reg registers it); the
 * application installs the model's receive function in it. */
mesh_model_info_t *cfg_server_info(void);
/* The count given to proxy_ctx_init; -1 before it (or after proxy_ctx_deinit). */
int16_t proxy_ctx_count(void);
/* Stops the contexts' timers and releases them. */
void proxy_ctx_deinit(void);

/* Addresses one proxy filter holds at most (further additions are ignored). */
#ifndef MESH_PROXY_FILTER_SIZE
#define MESH_PROXY_FILTER_SIZE 8
#endif
/* ATT MTU of a link until an Exchange MTU raises it. */
#define MESH_PROXY_ATT_MTU_DEFAULT 23u

/* Proxy configuration opcodes. */
#define PROXY_CFG_OPCODE_SET_FILTER_TYPE 0x00u
#define PROXY_CFG_OPCODE_ADD_ADDR        0x01u
#define PROXY_CFG_OPCODE_REMOVE_ADDR     0x02u
#define PROXY_CFG_OPCODE_FILTER_STATUS   0x03u

/* Told of the source of every valid network PDU that came over a proxy connection
 * (context, source); the proxy contexts set it to learn their clients' addresses. */
typedef void (*net_gatt_rx_pf)(uint8_t ctx_id, uint16_t src);
void net_gatt_rx_observer_set(net_gatt_rx_pf pf);

/* Proxy server, when a client has turned its notifications on: one secure network
 * beacon for each subnet the node knows goes to the client. The number sent. */
uint8_t proxy_ctx_beacons_send(uint8_t ctx_id);
/* The context attached to a GATT link, MESH_PROXY_CTX_ID_INVALID when none. */
uint8_t proxy_ctx_find_by_link(uint8_t link);
/* The link's ATT MTU after an Exchange MTU (at least 23): segments carry MTU - 3
 * octets. Attaching a link resets it to 23. */
bool proxy_ctx_set_mtu(uint8_t ctx_id, uint16_t mtu);
/* One proxy PDU segment written by the peer (octet 0 SAR and message type). Complete
 * PDUs go to the context's receive callback. false: the segment breaks the SAR
 * sequence (a new PDU inside another, a continuation without a first one, another
 * message type), the PDU would exceed MESH_PROXY_SAR_BUFFER_LEN octets, or the context
 * is unknown; the half-received PDU is discarded and the caller closes the link. */
bool proxy_ctx_receive(uint8_t ctx_id, const uint8_t *pdata, uint16_t len);
/* true while a segmented PDU is being reassembled. */
bool proxy_ctx_sar_busy(uint8_t ctx_id);
/* Handler of MESH_PROXY_SAR_TIMEOUT (parm: the context): the PDU that did not complete
 * within MESH_PROXY_SAR_TIMEOUT_PERIOD is discarded and the link closed. */
void proxy_ctx_handle_sar_timeout(uint8_t ctx_id);

/* The filter of a context: its type, up to max addresses into paddrs; returns the
 * number of addresses it holds. */
uint16_t proxy_filter_get(uint8_t ctx_id, uint8_t *pfilter_type, uint16_t *paddrs, uint16_t max);
/* A network PDU from src arrived from the context's client: an accept list gains src,
 * a reject list loses it (unicast sources only). */
void proxy_filter_learn_src(uint8_t ctx_id, uint16_t src);

/* Client side: sends a proxy configuration message (opcode and parameters) secured
 * with the subnet of network-key entry net_key_index. */
bool proxy_cfg_msg_send(uint8_t ctx_id, uint16_t net_key_index, const uint8_t *pmsg,
                        uint8_t msg_len);

/* The last Filter Status a context received. */
typedef struct
{
    bool received;
    uint8_t filter_type;
    uint16_t list_size;
} proxy_cfg_status_t;
/* true when a Filter Status was received since the link was attached. */
bool proxy_cfg_status_get(uint8_t ctx_id, proxy_cfg_status_t *pstatus);

/* The GATT services' transmit functions (prov_client_data_in_write,
 * proxy_client_data_in_write) hand each segment to the application's GATT server,
 * which notifies it on the service's Data Out characteristic of link. */
#define PROXY_GATT_SERVICE_PROV  0u
#define PROXY_GATT_SERVICE_PROXY 1u
typedef bool (*proxy_gatt_send_pf)(uint8_t link, uint8_t service, uint8_t *pdata, uint16_t len);
void proxy_gatt_send_set(proxy_gatt_send_pf pf_send);

/* ======================================================================== storage
 *
 * The stored items live in a record log over a flash window of page-erasable memory:
 * two banks of MESH_STORAGE_BANK_PAGES pages each. Records are appended to the active
 * bank; when it is full the last value of every item is copied to the other bank,
 * which then becomes active. A power cut at any point leaves the state before or after
 * the store that was under way (see mesh_storage.h). The chip's flash is reached
 * through these three functions, which the firmware (or the host) supplies. */

typedef struct
{
    /* Reads len octets at offset (from the start of the window); false on failure. */
    bool (*read)(uint32_t offset, void *pdata, uint32_t len);
    /* Programs len octets at offset: bits go from 1 to 0 only; false on failure. */
    bool (*program)(uint32_t offset, const void *pdata, uint32_t len);
    /* Erases the page that starts at offset to all ones; false on failure. */
    bool (*erase)(uint32_t offset);
    uint32_t page_size; /* octets of one erasable page */
    uint32_t size;      /* octets of the window: a whole, even number of pages */
} mesh_flash_if_t;

/* Attaches the flash window (NULL detaches) and reads what it holds; false when the
 * window's geometry is unusable. Storing needs an attached flash. */
bool mesh_flash_attach(const mesh_flash_if_t *pflash);

/* Largest payload of one stored item (a model's subscription list of 255 addresses). */
#define MESH_FLASH_ITEM_SIZE_MAX 520u

/* Called after every mesh_flash_store with the item, its entry index or sequence
 * number (0 without a parameter) and whether it was stored (NULL: none). */
typedef void (*mesh_flash_store_cb_pf)(flash_params_type_t type, uint32_t value, bool accepted);
void mesh_flash_store_cb_set(mesh_flash_store_cb_pf pf_cb);

#ifdef __cplusplus
}
#endif

#endif /* MESH_STACK_H */
