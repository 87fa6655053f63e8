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
#define SIM_NODE_ABI_VERSION 2u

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
    /* An extended advertising event starts at the node's current time. */
    void (*transmit_ext)(void *ctx, uint32_t node, const sim_ext_adv_event_t *ev);
    /* The node's link layer: connect, data, disconnect at at_ns. */
    void (*ll)(void *ctx, uint32_t node, uint64_t at_ns, const sim_ll_msg_t *msg);
} sim_host_api_t;

typedef struct {
    uint32_t index;
    uint8_t bd_addr[SIM_ADV_ADDR_LEN]; /* least significant octet first */
    uint8_t bg_scan;
    uint8_t print_log;
    uint64_t start_ns;                 /* the node's clock starts here */
    uint64_t seed;                     /* its random source */
    const char *name;                  /* printed in front of its log lines */
} sim_node_config_t;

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
    /* Optional (NULL when the node has none): the receiver hears an extended advertising
     * PDU; the link layer reports an event of one of the node's connections. */
    void (*receive_ext)(uint64_t at_ns, const sim_ext_rx_t *rx);
    void (*ll_event)(uint64_t at_ns, const sim_ll_msg_t *msg);
} sim_node_api_t;

/* The one symbol the node module exports: fills api; 0 on success, -1 when the
 * runner's ABI version differs. */
typedef int (*sim_node_bind_fn)(uint32_t abi_version, sim_node_api_t *api);
int sim_node_bind(uint32_t abi_version, sim_node_api_t *api);

#ifdef __cplusplus
}
#endif

#endif /* SIM_NODE_API_H */
