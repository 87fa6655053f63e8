/*
 * A second kind of simulated node: a BLE application on lekit and the host stack (no
 * mesh), loaded by the same runner as the mesh nodes (its module exports sim_node_bind
 * like theirs) and driven from outside through the table below.
 *
 * The application registers every lekit callback and forwards what reaches it to an
 * observer (extended advertising reports, setting results, channel events, the
 * application messages of the stack). It can move a long byte stream over a
 * credit-based channel: the bytes go out in SDUs of the channel's MTU whenever lekit
 * has a credit, and what the channel receives is kept per channel.
 *
 * Calls from outside run in the node's context at its current time (the runner's, after
 * run_until); call Runner::refresh for the node afterwards. The observer is called from
 * inside run_until; pointers it receives are valid only during the call.
 */
#ifndef SIM_LEKIT_NODE_API_H
#define SIM_LEKIT_NODE_API_H

#include <stddef.h>
#include <stdint.h>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_bond_le.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_LEKIT_NODE_ABI_VERSION 1u

/* Event sources. */
enum {
    SIM_LEKIT_GAP = 1, /* gap_app_cb: type is the callback type */
    SIM_LEKIT_COC = 2, /* the channel callback: type is GAP_COC_MSG_... */
    SIM_LEKIT_MSG = 3, /* an application message: type is its subtype, param its parameter */
    SIM_LEKIT_GATT = 4 /* the stack's ATT/GATT: type is SIM_LEKIT_GATT_..., handle the conn_id,
                          cid the service (0 provisioning, 1 proxy) */
};

/* GATT events (host_bt_gatt.h callbacks). */
enum {
    SIM_LEKIT_GATT_DATA_IN = 1,      /* server: Data In written; data, len */
    SIM_LEKIT_GATT_NOTIFY_STATE = 2, /* server: param 1 when notifications are enabled */
    SIM_LEKIT_GATT_DATA_OUT = 3,     /* client: Data Out notified; data, len */
    SIM_LEKIT_GATT_MTU = 4,          /* param: the link's ATT_MTU */
    SIM_LEKIT_GATT_CCCD_WRITTEN = 5, /* client: param the ATT error (0 success) */
    SIM_LEKIT_GATT_SERVICES = 6,     /* client: param the ATT error; data: (start, end, uuid)
                                        little-endian 16-bit triples */
    SIM_LEKIT_GATT_CHARACTERISTICS = 7 /* client: param the ATT error; data: 7-octet entries
                                          (declaration handle, properties, value handle,
                                          uuid), little-endian */
};

/* GATT calls of the lekit node, by conn_id; service 0 provisioning, 1 proxy. Found through
 * symbol() under the names "sim_gatt_exchange_mtu", "sim_gatt_discover_services",
 * "sim_gatt_discover_characteristics",
 * "sim_gatt_write_cccd", "sim_gatt_write_data_in", "sim_gatt_notify_data_out",
 * "sim_gatt_set_services", "sim_gatt_set_local_mtu". Each returns 0 on success. */
typedef int (*sim_gatt_exchange_mtu_fn)(uint8_t conn_id);
typedef int (*sim_gatt_discover_services_fn)(uint8_t conn_id);
typedef int (*sim_gatt_write_cccd_fn)(uint8_t conn_id, uint8_t service, uint8_t notify);
typedef int (*sim_gatt_data_fn)(uint8_t conn_id, uint8_t service, const uint8_t *data,
                                uint16_t len);
typedef int (*sim_gatt_set_services_fn)(uint8_t provisioning, uint8_t proxy);
typedef int (*sim_gatt_set_local_mtu_fn)(uint16_t mtu);

typedef struct {
    uint8_t source;
    uint8_t type;
    uint16_t cause;
    uint8_t handle;     /* advertising handle or conn_id */
    uint8_t state;      /* channel state */
    uint8_t flag;       /* start setting: the failed step */
    uint8_t credit;     /* send data: credits after the response */
    uint16_t cid;
    uint32_t param;
    const T_BTIF_LE_EXT_ADV_REPORT_INFO *report; /* extended advertising report */
    const uint8_t *data;                         /* received channel data */
    uint16_t len;
} sim_lekit_event_t;

typedef void (*sim_lekit_observer_fn)(void *ctx, uint32_t node, uint64_t at_ns,
                                      const sim_lekit_event_t *ev);

/* Counters of one channel as the node's lekit and stack saw them. */
typedef struct {
    uint8_t exists;
    uint16_t mtu;
    uint16_t max_ds_credits;
    uint16_t max_cur_credit;      /* highest SDU credit count lekit held */
    uint32_t sdus_sent;
    uint32_t refused_sends;       /* sends lekit refused while credits were announced */
    int32_t min_peer_credits;     /* lowest L2CAP credit counts seen by the stack */
    int32_t min_local_credits;
    uint16_t largest_kframe_sent;
    uint16_t peer_mps;
    uint32_t kframes_sent;
    uint64_t protocol_errors;
    uint32_t pending;             /* octets still to send */
    uint32_t received;            /* octets received */
} sim_lekit_coc_stats_t;

typedef struct {
    void (*observe)(sim_lekit_observer_fn fn, void *ctx);
    /* lekit's public functions and the stack's requests, by their names (NULL for an
     * unknown name); cast to the function's own type. */
    void *(*symbol)(const char *name);
    /* Connects as master to the node with this address (interval in 1.25 ms units). */
    int (*connect)(const uint8_t *peer_addr, uint16_t interval);
    /* The stack's local MPS for channels opened from now on. */
    void (*set_mps)(uint16_t mps);
    /* Queues len octets for the channel; they go out as credits allow. */
    int (*coc_stream_send)(uint16_t cid, const uint8_t *data, uint32_t len);
    /* Copies up to max received octets of the channel; returns how many it holds. */
    uint32_t (*coc_stream_received)(uint16_t cid, uint8_t *out, uint32_t max);
    void (*coc_stats)(uint16_t cid, sim_lekit_coc_stats_t *out);
    /* A bond as pairing with the peer leaves it (keys derived from seed). */
    T_LE_KEY_ENTRY *(*pair)(const uint8_t *peer_addr, uint8_t addr_type, uint8_t seed);
} sim_lekit_node_api_t;

/* Exported by the lekit node module beside sim_node_bind. */
typedef int (*sim_lekit_node_bind_fn)(uint32_t abi_version, sim_lekit_node_api_t *api);
int sim_lekit_node_bind(uint32_t abi_version, sim_lekit_node_api_t *api);

#ifdef __cplusplus
}
#endif

#endif /* SIM_LEKIT_NODE_API_H */
