/*
 * Access layer, heartbeat, transport ping and configuration server of the mesh stack,
 * outside the library.
 */
#ifndef MESH_ACCESS_H
#define MESH_ACCESS_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_transport.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Why a heartbeat is sent on a feature change. */
typedef enum
{
    HB_TRIGGER_RELAY = 0,
    HB_TRIGGER_PROXY = 1,
    HB_TRIGGER_FRND = 2,
    HB_TRIGGER_LPN = 3
} hb_trigger_type_t;

/* Hands a decrypted access message to its models; consumed before it returns (the
 * caller frees the buffer right after). */
void access_dispatch(mesh_msg_p pmesh_msg);

/* Transport control messages are offered to heartbeat, then to ping-pong; true means
 * consumed. */
bool hb_handle_msg(mesh_msg_p pmesh_msg);
bool trans_handle_ping_pong_msg(mesh_msg_p pmesh_msg);

/* true accepts a message no own element subscribes to (heartbeat subscription). */
bool hb_receive_filter(uint16_t src, uint16_t dst);

/* Sends a triggered heartbeat. */
void hb_msg_send(hb_trigger_type_t trigger);

/* Registers the configuration server model on the primary element. */
bool cfg_server_reg(void);

#ifdef __cplusplus
}
#endif

#endif /* MESH_ACCESS_H */
