/*
 * Network layer and network message cache of the mesh stack, outside the library.
 */
#ifndef MESH_NETWORK_H
#define MESH_NETWORK_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_bearer.h"
#include "mesh_transport.h"

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef MESH_NET_MSG_CACHE_SIZE
#define MESH_NET_MSG_CACHE_SIZE 30
#endif
#ifndef MESH_NET_RETRANSMIT_TIMES
#define MESH_NET_RETRANSMIT_TIMES 1
#endif
#ifndef MESH_RELAY_RETRANSMIT_TIMES
#define MESH_RELAY_RETRANSMIT_TIMES 1
#endif

/* Secures and sends the lower-transport PDU pbuffer[msg_offset .. + msg_len) with the
 * record's addresses, TTL, CTL, sequence number, IV index and NetKey index. The record
 * may be reused when the call returns. */
mesh_msg_send_cause_t net_send(mesh_msg_p pmesh_msg);

/* A network PDU received over a proxy connection (bearer BEARER_TYPE_GATT). */
void net_receive(bearer_type_t bearer, uint8_t *pdata, uint16_t len, int8_t ctx_id);

/* Network message cache: start and clean, and clearing when the IV index changes. */
void nmc_init(void);
void nmc_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* MESH_NETWORK_H */
