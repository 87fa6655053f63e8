/*
 * The boundary between the simulator's runner and one loaded node.
 *
 * Every node is its own loaded copy of the node module, so all of its module state
 * (lattice, lekit, the host stack, the virtual clock of its RTOS, its heaps) is private.
 * The runner owns the overall clock and the radio medium. It gives each node a small
 * table of callbacks (sim_host_api_t) through which the node's controller reports what
 * it puts on air and when its receiver is on, and the node gives the runner its own
 * table (sim_node_api_t) to advance its clock, hand it received packets and drive its
 * application.
 *
 * Plain C: both sides are built separately and only this header is shared.
 */
#ifndef SIM_NODE_API_H
#define SIM_NODE_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Changes whenever a record or table below changes. */
#define SIM_NODE_ABI_VERSION 14u

#define SIM_ADV_ADDR_LEN 6
/* Longest payload after AdvA of a legacy advertising PDU. */
#define SIM_ADV_PAYLOAD_MAX 31

/* One PDU of an advertising event: its air time and advertising channel (37..39). */
typedef struct {
    uint64_t start_ns;
    uint64_t end_ns;
    uint8_t channel;
} sim_air_pdu_t;

/* One advertising event as a node's controller starts it. */
typedef struct {
    uint32_t serial;                 /* the node's event count, from 1 */
    uint8_t pdu_type;                /* link-layer PDU type (0 ADV_IND, 2 ADV_NONCONN_IND...) */
    uint8_t tx_random;
    uint8_t rx_random;
    uint8_t adv_addr[SIM_ADV_ADDR_LEN]; /* least significant octet first */
    uint8_t payload_len;
    uint8_t payload[SIM_ADV_PAYLOAD_MAX]; /* after AdvA */
    uint8_t pdu_count;
    sim_air_pdu_t pdus[3];
} sim_adv_event_t;

/* A PDU the medium delivers to a node's receiver. */
typedef struct {
    uint8_t pdu_type;
    uint8_t tx_random;
    uint8_t adv_addr[SIM_ADV_ADDR_LEN];
    int8_t rssi;
    uint8_t payload_len;
    uint8_t payload[SIM_ADV_PAYLOAD_MAX];
} sim_rx_t;

/* ---- Extended advertising (ADV_EXT_IND on the primary channels, then the auxiliary
 * chain on secondary channels) ---- */

/* Longest payload after the 2-octet header of an extended advertising PDU. */
#define SIM_EXT_PDU_MAX 255

typedef struct {
    uint64_t start_ns;
    uint64_t end_ns;
    uint8_t channel;                 /* 37..39 primary, 0..36 secondary */
    uint8_t phy;                     /* 1 1M, 2 2M, 3 Coded */
    uint8_t aux;                     /* 0 ADV_EXT_IND, 1 AUX_ADV_IND, 2 AUX_CHAIN_IND */
    uint8_t header0;                 /* PDU type, ChSel, TxAdd, RxAdd */
    uint16_t len;
    uint8_t payload[SIM_EXT_PDU_MAX];
} sim_ext_pdu_t;

typedef struct {
    uint32_t serial;                 /* the node's extended event count, from 1 */
    uint16_t pdu_count;
    const sim_ext_pdu_t *pdus;       /* primary PDUs first, then the chain */
} sim_ext_adv_event_t;

/* One extended advertising PDU the medium delivers; every PDU of one event a receiver
 * follows carries the same chain number. */
typedef struct {
    uint64_t chain;
    int8_t rssi;
    uint8_t channel;
    uint8_t phy;
    uint8_t header0;
    uint16_t len;
    uint8_t payload[SIM_EXT_PDU_MAX];
} sim_ext_rx_t;

/* ---- LE connections ---- */

/* Node to medium: SIM_LL_CONNECT (peer_addr, interval), SIM_LL_DATA (llid, payload),
 * SIM_LL_DISCONNECT (reason). Medium to node: SIM_LL_CONNECTED (role, peer, interval,
 * latency, timeout), SIM_LL_DATA, SIM_LL_ACKED (count of the node's PDUs acknowledged),
 * SIM_LL_DISCONNECTED (reason). */
enum {
    SIM_LL_CONNECT = 1,
    SIM_LL_DATA = 2,
    SIM_LL_DISCONNECT = 3,
    SIM_LL_CONNECTED = 4,
    SIM_LL_ACKED = 5,
    SIM_LL_DISCONNECTED = 6
};

/* Longest data-channel PDU payload. */
#define SIM_LL_PAYLOAD_MAX 251

typedef struct {
    uint8_t kind;
    uint8_t role;                    /* CONNECTED: 1 central (master), 2 peripheral */
    uint16_t conn;                   /* the medium's connection number */
    uint8_t peer_addr[SIM_ADV_ADDR_LEN];
    uint8_t peer_random;
    uint16_t interval;               /* 1.25 ms units */
    uint16_t latency;
    uint16_t timeout;                /* 10 ms units */
    uint8_t llid;
    uint8_t reason;                  /* HCI reason */
    uint16_t count;
    uint8_t len;
    uint8_t payload[SIM_LL_PAYLOAD_MAX];
} sim_ll_msg_t;

/* ---- Configuration Client ---- */

/* One Configuration request a node sends as configuration client. The fields the
 * opcode's message carries are used, the rest is ignored. Model identifiers are in the
 * node core's form ((model id << 16) | company id for vendor models). */
typedef struct {
    uint32_t opcode;                   /* the request's opcode (Mesh Profile value) */
    uint16_t dst;                      /* the configured node's primary element */
    uint8_t dev_key[16];               /* its device key */
    uint16_t net_key_index;            /* global */
    uint16_t app_key_index;            /* global */
    uint8_t key[16];                   /* NetKey / AppKey Add and Update */
    uint16_t element_addr;             /* model messages */
    uint16_t addr;                     /* publish or subscription address; heartbeat
                                          subscription source */
    uint32_t model_id;
    uint8_t state;                     /* Relay, Beacon, Friend, Default TTL... */
    uint8_t count;                     /* Relay / Network Transmit count */
    uint8_t steps;                     /* Relay / Network Transmit interval steps */
    uint8_t pub_ttl;                   /* Model Publication */
    uint8_t pub_period;
    uint8_t pub_retransmit;
    uint16_t hb_dst;                   /* Heartbeat Publication / Subscription */
    uint8_t hb_count_log;
    uint8_t hb_period_log;
    uint8_t hb_ttl;
    uint16_t hb_features;
} sim_cfg_req_t;

/* A status message the node's Configuration Client parsed. */
typedef struct {
    uint16_t src;
    uint32_t opcode;
    uint8_t status;
    uint16_t element_addr;
    uint16_t addr;
    uint32_t model_id;
    uint16_t net_key_index;
    uint16_t app_key_index;
    uint8_t value;
    uint8_t transmit;                  /* count (bits 0-2), interval steps (bits 3-7) */
    uint16_t pub_app_key_index;
    uint8_t pub_ttl;
    uint8_t pub_period;
    uint8_t pub_retransmit;
    uint16_t hb_pub_dst;
    uint8_t hb_pub_count_log;
    uint8_t hb_pub_period_log;
    uint8_t hb_pub_ttl;
    uint16_t hb_pub_features;
    uint16_t hb_sub_src;
    uint16_t hb_sub_dst;
    uint8_t hb_sub_period_log;
    uint8_t hb_sub_count_log;
    uint8_t hb_sub_min_hops;
    uint8_t hb_sub_max_hops;
} sim_cfg_status_t;

/* The runner's side, called by a node from inside its run_until. */
typedef struct {
    void *ctx;
    /* An advertising event starts at the node's current time. */
    void (*transmit)(void *ctx, uint32_t node, const sim_adv_event_t *ev);
    /* The receiver is switched on (parameters in 0.625 ms units) or off at at_ns. */
    void (*scan)(void *ctx, uint32_t node, uint64_t at_ns, int on, uint16_t interval,
                 uint16_t window);
    /* The node's mesh bearer received an advertising report. */
    void (*bearer_rx)(void *ctx, uint32_t node, uint64_t at_ns, uint8_t adv_type,
                      const uint8_t *addr, int8_t rssi, const uint8_t *data, uint8_t len);
    /* A task of the node's application completed (stat: mesh_msg_send_stat_t). */
    void (*sent)(void *ctx, uint32_t node, uint64_t at_ns, uint32_t cb_data, int stat);
    /* The node's model received an access message (opcode first in payload). */
    void (*access_rx)(void *ctx, uint32_t node, uint64_t at_ns, uint16_t src, uint16_t dst,
                      uint8_t ttl, const uint8_t *payload, uint16_t len);
    /* The node's Configuration Client parsed a status message (sim_cfg_status_t). */
    void (*cfg_status)(void *ctx, uint32_t node, uint64_t at_ns, const sim_cfg_status_t *st);
    /* An extended advertising event starts at the node's current time. */
    void (*transmit_ext)(void *ctx, uint32_t node, const sim_ext_adv_event_t *ev);
    /* The node's link layer: connect, data, disconnect at at_ns. */
    void (*ll)(void *ctx, uint32_t node, uint64_t at_ns, const sim_ll_msg_t *msg);
    /* The node's log text (whole lines, as printed) when its configuration asks for it;
     * optional. */
    void (*log)(void *ctx, uint32_t node, const char *text, size_t len);
} sim_host_api_t;

#define SIM_MESH_SUB_MAX 4

/* Keys, addresses and bindings given to a node directly (what provisioning and
 * configuration would give it). Keys in the Mesh Profile's octet order. */
typedef struct {
    uint16_t unicast_addr;
    uint32_t iv_index;
    uint8_t ttl;
    uint8_t relay;
    uint16_t net_key_index;            /* global NetKey Index */
    uint8_t net_key[16];
    uint8_t has_app_key;
    uint16_t app_key_index;            /* global AppKey Index, bound to the node's model */
    uint8_t app_key[16];
    uint8_t dev_key[16];
    uint8_t sub_num;
    uint16_t sub_addr[SIM_MESH_SUB_MAX]; /* group subscriptions of the node's model */
    uint8_t net_trans_count;           /* repetitions after the first transmission */
    uint8_t net_trans_steps;           /* (steps + 1) x 10 ms between them */
    uint8_t relay_retrans_count;
    uint8_t relay_retrans_steps;
    uint32_t seq;                      /* next sequence number the node sends with */
    uint8_t iv_update;                 /* the IV Update procedure is in progress */
    uint8_t snb;                       /* send secure network beacons */
    uint16_t snb_interval;             /* their period, units of 100 ms (0: 10 s) */
    uint8_t store;                     /* keep accepted configuration in its flash */
    uint8_t store_setup;               /* with store: also store what this setup gives, as
                                        * provisioning and configuration would have */
} sim_mesh_setup_t;

/* The node's IV index, sequence number and subnet key state (read only). */
typedef struct {
    uint8_t provisioned;
    uint32_t iv_index;                 /* during an update already the new value */
    uint8_t iv_update;                 /* IV Update in progress */
    uint8_t iv_pend;                   /* return to normal waiting for segmented sends */
    uint32_t iv_tx;                    /* IV index its network PDUs carry */
    uint32_t seq;                      /* next sequence number */
    uint8_t key_state;                 /* mesh_key_state_t of network key entry 0 */
    uint8_t key_refresh_phase;         /* 0, 1 or 2 */
    uint8_t tx_nid;                    /* NID of the key it transmits with (0xFF: none) */
    uint8_t tx_net_id[8];              /* Network ID of that key */
    uint16_t unicast_addr;
    uint8_t relay;                     /* relay feature enabled */
    uint8_t net_keys;                  /* valid network key entries */
    uint8_t app_keys;                  /* valid application key entries */
    uint8_t model_app_keys;            /* keys bound to the node's model */
    uint8_t model_subs;                /* group subscriptions of the node's model */
    uint16_t model_pub_addr;           /* its publish address (0: none) */
    uint8_t net_trans_count;
    uint8_t net_trans_steps;
    uint32_t stored_items;             /* items its storage holds */
} sim_mesh_state_t;

/* The node's mesh stack counters. */
typedef struct {
    uint64_t net_rx;        /* network PDUs offered to the network layer */
    uint64_t net_rx_ok;     /* handed to the lower transport */
    uint64_t net_rx_cached; /* dropped: already in the message cache */
    uint64_t net_rx_own;    /* dropped: sent by the node itself */
    uint64_t net_rx_no_key; /* dropped: no key opened it */
    uint64_t relayed;
    uint64_t relay_dropped;
    uint64_t net_tx;
    uint64_t access_rx;     /* access messages the node's model received */
    /* Lower transport, as its log records count it: */
    uint64_t seg_sent;       /* segments put on air, first transmissions and retransmissions */
    uint64_t seg_acks_sent;  /* Segment Acknowledgments sent for messages it reassembles */
    uint64_t seg_acks_taken; /* acknowledgments taken for its own segmented transmission */
    /* Outcomes reported to the node's model for its access_send messages, by
     * mesh_msg_send_stat_t (1 SENT: unsegmented or to a group, 2 ACKED, 6 TIMEOUT...). */
    uint64_t send_stat[8];
} sim_mesh_stats_t;

typedef struct {
    uint32_t index;
    uint8_t bd_addr[SIM_ADV_ADDR_LEN]; /* least significant octet first */
    uint8_t bg_scan;
    uint8_t print_log;
    uint64_t start_ns;                 /* the node's clock starts here */
    uint64_t seed;                     /* its random source */
    const char *name;                  /* printed in front of its log lines */
    uint32_t adv_delay_max_us;         /* advDelay: each advertising event starts a
                                          random 0 to this late (0: on time) */
    uint8_t random_addr;               /* bd_addr is a random (static) address */
    uint8_t log_to_host;               /* its log lines go to the host's log entry */
} sim_node_config_t;

/* A low power node's friend search. */
typedef struct {
    uint32_t poll_interval;            /* units of 100 ms */
    uint32_t poll_timeout;             /* PollTimeout, units of 100 ms, above the interval */
    uint8_t min_queue_size_log;        /* at least 2^n friend queue entries, n >= 1 */
    uint8_t rx_window_factor;          /* 0..3: 1, 1.5, 2, 2.5 */
    uint8_t rssi_factor;               /* 0..3: 1, 1.5, 2, 2.5 */
    uint8_t rx_delay;                  /* ReceiveDelay, ms */
} sim_lpn_params_t;

#define SIM_FN_SLOTS_MAX 4

/* The friendship state of a node: its low power role (one friendship) and the slots of
 * its friend role, with the notifications each has had (counted by type: low power
 * 0 established, 1 no offer, 2 no update, 3 friendship lost; friend 0 establishing,
 * 1 no poll, 2 established, 3 friendship lost). */
typedef struct {
    uint8_t lpn_state;                 /* 0 idle or not started, 1 waiting for offers,
                                          2 first poll sent, 3 established */
    uint16_t lpn_friend;               /* its friend, or the last one */
    uint16_t lpn_frnd_key;             /* network key entry of the credentials */
    uint8_t lpn_tran_num;              /* subscription list transactions confirmed */
    uint32_t lpn_events[4];
    uint8_t fn_slots;                  /* friend role's LPN slots, 0 when not started */
    uint8_t fn_state[SIM_FN_SLOTS_MAX]; /* 0 idle, 1 request, 2 offer sent, 3 established */
    uint16_t fn_lpn[SIM_FN_SLOTS_MAX];
    uint8_t fn_queued[SIM_FN_SLOTS_MAX]; /* entries in the friend queue */
    uint8_t fn_sub_count[SIM_FN_SLOTS_MAX];
    uint8_t fn_clearing[SIM_FN_SLOTS_MAX]; /* Friend Clear to the previous friend repeating */
    uint32_t fn_events[4];
    uint32_t iv_index;
    uint8_t iv_update;
    uint8_t key_refresh_phase;         /* of the subnet (network key entry 0) */
} sim_friendship_t;

/* One advertising task for the node's application to send. */
typedef struct {
    uint8_t adv_data[SIM_ADV_PAYLOAD_MAX];
    uint8_t adv_len;
    uint8_t type;                      /* gap_sched_type_t: 2 ADV, 3 LPN_ADV, 4 FN_ADV */
    uint8_t retrans_count;
    uint16_t retrans_interval;         /* ms */
    uint32_t idle_time;                /* ms */
    uint32_t scan_time;                /* ms */
    uint32_t cb_data;                  /* reported back with the completion */
} sim_send_t;

typedef struct {
    uint64_t submitted;
    uint64_t completed;
    uint64_t no_task;
    uint64_t bearer_rx;
    uint64_t rx_dropped;               /* delivered while the receiver was off */
    uint64_t adv_events;
    uint64_t mesh_run;
    uint64_t heap_live;                /* live blocks in the node's RTOS heaps */
} sim_node_stats_t;

/* ---- Provisioning (node images with a provisioning role) ---- */

/* The device image's provisioning settings, kept by the node across power cycles like
 * firmware constants. */
typedef struct {
    uint8_t uuid[16];
    uint8_t caps[11];                  /* the Capabilities parameters as on the wire
                                          (Number of Elements filled by the node) */
    uint16_t oob_info;
    uint8_t static_oob[16];            /* its static value (Static OOB) */
    uint8_t static_oob_len;
    uint8_t output[16];                /* the value it shows (Output OOB) or the user types
                                          into it (Input OOB), as given to the role */
    uint8_t output_len;
    uint16_t snb_interval;             /* its secure network beacon period once provisioned
                                          and told to beacon, units of 100 ms (0: 10 s) */
    /* PB-GATT: the device advertises the Mesh Provisioning Service and takes one
     * provisioner's connection; once provisioned it has the proxy feature on (proxy
     * service advertising, Node Identity first). 0: PB-ADV only. */
    uint8_t pb_gatt;
    /* OOB public key: the device's key pair (big-endian) used when the provisioner's
     * Start chooses the OOB public key (announce it in caps[3]). */
    uint8_t oob_key;
    uint8_t public_key[64];
    uint8_t private_key[32];
} sim_prov_device_t;

/* One procedure the provisioner image runs: it opens a PB-ADV link to the device (or, over
 * PB-GATT, finds the device's Mesh Provisioning Service advertising with the UUID,
 * connects, exchanges the ATT MTU, discovers the service and turns on Data Out
 * notifications), invites it, chooses the method and gives its value when asked. */
typedef struct {
    uint8_t uuid[16];
    uint8_t attention;                 /* Attention Duration of the Invite, seconds */
    uint8_t start[5];                  /* Algorithm, Public Key, Authentication Method,
                                          Action and Size */
    uint8_t auth[16];                  /* static value, the value read off the device
                                          (Output OOB) or the one it shows (Input OOB) */
    uint8_t auth_len;
    uint8_t answer;                    /* 0: the application never gives its value */
    uint16_t addr;                     /* address for the device; 0: the next free one */
    int16_t dev_key_slot;              /* device key slot; -1: the first free one */
    uint8_t bearer;                    /* SIM_PROV_BEARER_ADV or SIM_PROV_BEARER_GATT */
    uint16_t mtu;                      /* PB-GATT: ATT_MTU offered (23..517; 0 default) */
    uint8_t device_key[64];            /* the device's public key, told out of band (used
                                          when start[1] chooses the OOB public key) */
} sim_prov_req_t;

enum {
    SIM_PROV_BEARER_ADV = 0,
    SIM_PROV_BEARER_GATT = 1
};

enum {
    SIM_PROV_ROLE_NONE = 0,
    SIM_PROV_ROLE_DEVICE = 1,
    SIM_PROV_ROLE_PROVISIONER = 2
};

/* How the last procedure went (prov_cb_type_t and prov_cb_fail_t values of the node). */
enum {
    SIM_PROV_IDLE = 0,                 /* none ran since boot */
    SIM_PROV_RUNNING = 1,
    SIM_PROV_COMPLETE = 2,
    SIM_PROV_FAILED = 3
};

typedef struct {
    uint8_t role;                      /* SIM_PROV_ROLE_... */
    uint8_t state;                     /* SIM_PROV_... of the last procedure */
    uint8_t fail_type;                 /* failure: prov_cb_fail_type_t */
    uint8_t fail_detail;               /* bearer type, or the result code (abnormal end) */
    uint16_t addr;                     /* completion: the unicast address given / taken */
    uint8_t dev_key[16];               /* completion: the device key of that address */
    uint32_t completed;                /* procedures completed since boot */
    uint32_t failed;                   /* failure callbacks since boot */
    uint32_t links_opened;             /* PB-ADV link opened events */
    uint32_t link_open_failed;
    uint32_t links_closed;
    uint32_t auth_asked;               /* the application was asked for its value */
    uint32_t auth_refused;             /* the role refused the value it was given */
    uint8_t fsm;                       /* the procedure's state (0 idle) */
    uint8_t link;                      /* a PB-ADV link opening or open */
    uint8_t scratch;                   /* the procedure's scratch is allocated */
    uint8_t provisioned;
    uint32_t prov_blocks;              /* live heap blocks of the provisioning core
                                          (scratch, procedure timer) */
    uint32_t pb_adv_blocks;            /* live heap blocks of PB-ADV (buffers, link timer) */
    uint8_t gatt_link;                 /* a PB-GATT connection is being set up or open */
    uint16_t gatt_mtu;                 /* its ATT_MTU (23 before an exchange) */
    uint32_t gatt_connections;         /* PB-GATT connections taken (device) or opened
                                          up to Data Out notifications (provisioner) */
    uint32_t gatt_refused;             /* device: connections refused while one provisions */
    uint32_t public_key_asked;         /* the role asked for the OOB public key */
} sim_prov_status_t;

/* The node's proxy connection over GATT (its Mesh Proxy Service context). */
typedef struct {
    uint8_t attached;                  /* the context is attached to a link */
    uint8_t client;                    /* that link is the node's own (central) connection */
    uint8_t ready;                     /* client: the proxy's Data Out notifications are on */
    uint16_t mtu;                      /* the link's ATT_MTU */
    uint8_t filter_type;               /* 0 accept (white) list, 1 reject (black) list */
    uint16_t filter_count;             /* addresses the context's filter holds */
    uint16_t filter[8];                /* the first of them */
    uint8_t status_received;           /* client: a Filter Status arrived */
    uint8_t status_filter_type;
    uint16_t status_list_size;
    uint32_t disconnections;           /* proxy links that went down since boot */
    uint16_t disc_cause;               /* the HCI reason the host gave for the last one
                                          (0x08 connection timeout, 0x13 the peer ended
                                          it, 0x16 this node ended it) */
    uint32_t identity_checked;         /* client: Node Identity advertisements it checked
                                          while looking for a node (proxy_find) */
    uint32_t identity_matched;         /* of them, those whose hash was the node's */
} sim_proxy_state_t;

/* The node's side. */
typedef struct {
    /* Brings the node up; 0 on success. */
    int (*start)(const sim_host_api_t *host, const sim_node_config_t *cfg);
    /* Stops it; returns the number of heap blocks it failed to give back. */
    size_t (*stop)(void);
    uint64_t (*now)(void);
    /* 1 and *t when something is pending, else 0. */
    int (*next_due)(uint64_t *t);
    /* Runs everything due up to t and leaves the node's clock at t. */
    size_t (*run_until)(uint64_t t);
    /* The receiver hears rx at at_ns (not before the node's now). */
    void (*receive)(uint64_t at_ns, const sim_rx_t *rx);
    void (*send)(const sim_send_t *req);
    /* Sends tmpl every period_ms, the first time first_ms from now; 0 stops. */
    void (*traffic)(uint32_t period_ms, uint32_t first_ms, const sim_send_t *tmpl);
    void (*scan)(int on);
    void (*stats)(sim_node_stats_t *out);
    /* Makes the node a provisioned node with the given keys and addresses. */
    void (*mesh_setup)(const sim_mesh_setup_t *setup);
    /* A lower-transport PDU sent through the network layer from the node's primary
     * address with its next sequence number; the result is net_send's cause. */
    int (*net_send)(uint16_t dst, uint8_t ttl, uint8_t ctl, const uint8_t *pdu, uint8_t len);
    /* An access payload (opcode first) sent from the node's model with its application
     * key through the access layer; the result is the send cause. */
    int (*access_send)(uint16_t dst, uint8_t ttl, const uint8_t *payload, uint16_t len);
    void (*mesh_stats)(sim_mesh_stats_t *out);
    /* Friendship: the friend role with lpn_num LPN slots (0 on success); the low power
     * role's friend search (the lpn_req_reason_t, 0 on success); leaving the friend
     * with Friend Clear (1 when a friendship ended); the subscription list at the friend
     * (add 1, remove 0; 1 when sent); the state. */
    int (*friend_start)(uint8_t lpn_num, uint8_t queue_size);
    int (*lpn_start)(const sim_lpn_params_t *params);
    int (*lpn_clear)(void);
    int (*lpn_sub_list)(const uint16_t *addr, uint8_t num, int add);
    void (*friendship)(sim_friendship_t *out);
    /* IV Update of the node: 1 enters the in-progress state at IV index + 1, 0 returns
     * to normal, 2 switches the duration rules off (test mode). */
    void (*iv_update)(int op);
    /* Key Refresh of the subnet on the node: phase 1 with the new key (and friendship
     * credentials from it), then 2 and 3; 0 on success. */
    int (*key_refresh)(uint8_t phase, const uint8_t new_key[16]);
    /* Optional (NULL when the node has none): the receiver hears an extended advertising
     * PDU; the link layer reports an event of one of the node's connections. */
    void (*receive_ext)(uint64_t at_ns, const sim_ext_rx_t *rx);
    void (*ll_event)(uint64_t at_ns, const sim_ll_msg_t *msg);
    void (*mesh_state)(sim_mesh_state_t *out);
    /* Configuration Client: sends the request with the destination's device key
     * (remembered for its address); the send cause. Statuses come back through the
     * host's cfg_status. */
    int (*cfg_request)(const sim_cfg_req_t *req);
    /* Publishes an access payload (opcode first) with the node model's publication
     * state; the send cause. */
    int (*publish)(const uint8_t *payload, uint16_t len);
    /* Power cycle: the node loses everything but its flash, boots again at its current
     * time and restores what it stored; the heap blocks the old run failed to give
     * back, -1 when it did not start again. */
    int (*reboot)(void);
    /* Optional (NULL without a provisioning role): the device image's settings (it
     * becomes an unprovisioned device when nothing is stored); the provisioner image's
     * procedure (0 when the link opening started); how provisioning ended. */
    int (*prov_device)(const sim_prov_device_t *dev);
    int (*prov_start)(const sim_prov_req_t *req);
    void (*prov_status)(sim_prov_status_t *out);
    /* Proxy over GATT: the proxy feature on with proxy service advertising (0 on
     * success); a proxy client connection to the node with this address, which exchanges
     * the ATT MTU (offering mtu, 23..517; 0 the stack's default), discovers the Mesh Proxy
     * Service and turns on the proxy's Data Out notifications (0 when the connection is
     * being set up); a proxy configuration message of the client (opcode 0 Set Filter
     * Type with addrs[0] the type, 1 Add Addresses, 2 Remove Addresses; 0 when sent);
     * the state of the node's proxy context. */
    int (*proxy_start)(void);
    int (*proxy_connect)(const uint8_t peer_addr[SIM_ADV_ADDR_LEN], uint16_t mtu);
    int (*proxy_filter)(uint8_t opcode, const uint16_t *addrs, uint8_t num);
    void (*proxy_state)(sim_proxy_state_t *out);
    /* Proxy client, for tests of the proxy: one raw segment (octet 0 SAR and type)
     * written to the proxy's Data In; the client ends its connection. 0 on success. */
    int (*proxy_write_raw)(const uint8_t *seg, uint16_t len);
    int (*proxy_disconnect)(void);
    /* Optional: switches the node off as a power loss does. It stops like stop() (the
     * heap blocks it failed to give back are returned) but its flash survives, and the
     * next start restores what it stored. */
    size_t (*power_loss)(void);
    /* Optional (NULL without a provisioning role): the application closes the
     * provisioning bearer (PB-ADV link or PB-GATT connection); 0 when one was closed. */
    int (*prov_disconnect)(void);
    /* Optional: Node Identity. The proxy node advertises it for every subnet for its
     * limited time (on 1; 0 stops it at the next tick); 0 when started. The client
     * looks for the node with unicast address addr among the Node Identity
     * advertisements it hears, checking each hash with its subnets' identity keys, and
     * connects to the first that matches as proxy_connect would; 0 when looking. */
    int (*proxy_identity)(int on);
    int (*proxy_find)(uint16_t addr, uint16_t mtu);
} sim_node_api_t;

/* The one symbol the node module exports: fills api; 0 on success, -1 when the
 * runner's ABI version differs. */
typedef int (*sim_node_bind_fn)(uint32_t abi_version, sim_node_api_t *api);
int sim_node_bind(uint32_t abi_version, sim_node_api_t *api);

#ifdef __cplusplus
}
#endif

#endif /* SIM_NODE_API_H */
