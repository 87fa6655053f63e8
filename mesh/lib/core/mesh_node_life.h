/*
 * Lifecycle of the mesh node record: configuration with its defaults and tables,
 * start, restore from storage, clean (unprovision), reset and tear-down; and the
 * defaults of a message record built inside the stack.
 *
 *   zero record --mesh_node_cfg--> configured, unprovisioned (elements and models are
 *   added next) --provisioning / mesh_node_restore--> provisioned --mesh_node_clean or
 *   mesh_node_reset--> unprovisioned;  any --mesh_node_deinit--> zero record
 */
#ifndef MESH_NODE_LIFE_H
#define MESH_NODE_LIFE_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_node.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Storage window of the mesh data. */
#ifndef MESH_FLASH_OFFSET
#define MESH_FLASH_OFFSET 0u
#endif
#ifndef MESH_FLASH_SIZE_MAX
#define MESH_FLASH_SIZE_MAX 1800u
#endif

/* Network, transport and friendship defaults set by mesh_node_cfg. */
#define MESH_NODE_NET_TRANS_COUNT     1
#define MESH_NODE_RELAY_RETRANS_COUNT 1
#define MESH_NODE_NMC_SIZE            30
#define MESH_NODE_RELAY_PARALLEL_MAX  3
#ifndef MESH_TRANS_TX_QUEUE_SIZE
#define MESH_TRANS_TX_QUEUE_SIZE 3
#endif
#ifndef MESH_TRANS_RX_CTX_COUNT
#define MESH_TRANS_RX_CTX_COUNT 2
#endif
#define MESH_NODE_TRANS_RETRANS_COUNT      2
#define MESH_NODE_TRANS_RETRANS_BASE       200
#define MESH_NODE_TRANS_RETRANS_TTL_FACTOR 50
#define MESH_NODE_TRANS_RETRANS_SEG_FACTOR 15
#define MESH_NODE_TRANS_ACK_BASE           150
#define MESH_NODE_TRANS_ACK_TTL_FACTOR     50
#define MESH_NODE_TRANS_ACK_SEG_FACTOR     3
#define MESH_NODE_FRND_RX_WINDOW           20
#define MESH_NODE_FRND_RX_DELAY            10
#define MESH_NODE_FRND_RX_WIDEN            0
#define MESH_NODE_FRND_TX_AHEAD            15
#define MESH_NODE_FRND_POLL_TIMES          1
#define MESH_NODE_FRND_UPD_TIMES           11

/* Sets the defaults and allocates the key tables (device keys, network keys,
 * application keys, virtual addresses, each zero-filled), then configures the
 * scheduler, the proxy contexts and the replay list. Called once before anything else.
 * When the data heap cannot supply a table, the tables already taken are released,
 * the record is left all zero (unconfigured), an error is logged and the result is
 * false. A second call before mesh_node_deinit is refused (error logged, result false)
 * and changes nothing. */
bool mesh_node_cfg(mesh_node_features_t features, const mesh_node_cfg_t *pnode_cfg);

/* Copies the 16-octet device UUID. */
void device_uuid_set(const uint8_t dev_uuid[16]);

/* Start: the IV-index timer when provisioned, then the network message cache. */
void mesh_node_init(void);

/* At start-up, after configuration and model registration: loads what was stored and,
 * when that is a provisioned node, switches beacons and service advertising to a
 * provisioned node's and starts the IV-index timer. Nothing when already
 * provisioned. */
void mesh_node_restore(void);

/* Back to an unprovisioned device keeping elements and models: keys deleted,
 * publication off, subscriptions and bindings cleared, caches reset, beacons and
 * service advertising of an unprovisioned device. Storage is kept. */
void mesh_node_clean(void);

/* mesh_flash_clear, then mesh_node_clean. */
void mesh_node_reset(void);

/* mesh_flash_clear only. */
void mesh_node_clear(void);

/* Frees every table, key, element, model and timer and zeroes the record. */
void mesh_node_deinit(void);

/* Reserved values of a message record's network transmit count and steps and delay:
 * the sender's defaults apply. Nothing else of the record changes. */
void mesh_msg_cfg(mesh_msg_p pmesh_msg);

#ifdef __cplusplus
}
#endif

#endif /* MESH_NODE_LIFE_H */
