/*
 * Configuration Server: the foundation model on the primary element through which a
 * provisioner configures the node (keys, features, publication, subscription, bindings,
 * heartbeat, node reset). It answers every Configuration message of the Bluetooth Mesh
 * Profile that is addressed to the node's primary element with its device key.
 *
 * Rules common to every message:
 *  - a message whose parameters have the wrong length, or that carries a value the
 *    profile prohibits (a TTL of 1 or above 0x7F, a state value outside its range, a key
 *    index above 0x0FFF), is ignored: no state changes and no status is sent;
 *  - otherwise the matching status message answers, with the status code of the first
 *    rule that refused the request, and nothing changes when it is not Success;
 *  - every accepted change is stored with mesh_flash_store;
 *  - the answer goes back to the sender on the network key the request came on, with
 *    the node's default TTL (TTL 0 when the request came with TTL 0).
 *
 * Node Reset answers first, then returns the node to the unprovisioned state with
 * empty storage, and calls the reset callback.
 */
#ifndef CFG_SERVER_H
#define CFG_SERVER_H

#include <stdbool.h>
#include <stdint.h>

#include "cfg_model.h"
#include "mesh_stack.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* What the application is told of. */
typedef enum
{
    CFG_SERVER_EVT_NODE_RESET = 0, /* the node was reset (after its status went out) */
    CFG_SERVER_EVT_NET_KEY = 1,    /* a NetKey was added, updated or deleted */
    CFG_SERVER_EVT_APP_KEY = 2,    /* an AppKey was added, updated or deleted */
    CFG_SERVER_EVT_MODEL = 3,      /* a model's binding, publication or subscription */
    CFG_SERVER_EVT_FEATURES = 4,   /* beacon, TTL, proxy, relay, friend or transmit */
} cfg_server_evt_t;

typedef void (*cfg_server_cb_pf)(cfg_server_evt_t evt, uint32_t opcode);

/* Installs the server's receive function in its model information (cfg_server_info)
 * and remembers the node's configured feature states, default TTL and transmit
 * parameters, which Node Reset restores. Call after mesh_node_cfg and before
 * mesh_node_restore. */
void cfg_server_init(void);
/* Application callback (NULL: none). */
void cfg_server_cb_set(cfg_server_cb_pf pf_cb);

/* The model's receive function: handles the Configuration requests (true), leaves any
 * other message (false). */
bool cfg_server_receive(mesh_msg_p pmesh_msg);

/* Handles one request as if it had come from src on network key entry net_key_index
 * with the given TTL; returns true when the opcode is a Configuration request. This is
 * the path cfg_server_receive takes after its address checks. */
bool cfg_server_handle(uint16_t src, uint16_t net_key_index, uint8_t ttl, const uint8_t *pdata,
                       uint16_t len);

#ifdef __cplusplus
}
#endif

#endif /* CFG_SERVER_H */
