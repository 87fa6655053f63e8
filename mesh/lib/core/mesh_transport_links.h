/*
 * Functions of the friendship roles that the lower transport calls: the friend's queue
 * of messages for its low power nodes and its control handling, and the low power
 * node's friendship keys and control handling. Each is defined by its own object; while
 * an object is not part of the library yet its functions are declared here with the same
 * signatures; once its header exists it is used instead.
 */
#ifndef MESH_TRANSPORT_LINKS_H
#define MESH_TRANSPORT_LINKS_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_transport.h"

#if defined(__has_include)
#if __has_include("friendship_fn.h")
#include "friendship_fn.h"
#define MESH_TRANS_LINK_FN_HEADER 1
#endif
#if __has_include("friendship_lpn.h")
#include "friendship_lpn.h"
#define MESH_TRANS_LINK_LPN_HEADER 1
#endif
#endif

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef MESH_TRANS_LINK_FN_HEADER
/* Friend role: true when the message belongs in the friend queue of one of the node's
 * low power nodes. */
bool fn_cache_check(mesh_msg_p pmesh_msg);
/* Stores the message (a segmented one reassembled) for every low power node it belongs
 * to; true when at least one took it. */
bool fn_cache(mesh_msg_p pmesh_msg);
/* A friendship control message; true when consumed. */
bool fn_handle_msg(mesh_msg_p pmesh_msg);
#endif

#ifndef MESH_TRANS_LINK_LPN_HEADER
/* Low power role: the friend delivered a message on the friendship credentials of
 * network key entry frnd_key_index. */
void lpn_handle_cache_pkt(uint16_t frnd_key_index);
/* A friendship control message; true when consumed. */
bool lpn_handle_msg(mesh_msg_p pmesh_msg);
/* Friendship key entry of the established friendship on the master network key entry,
 * or net_key_num when there is none. */
uint16_t lpn_frnd_key_get(uint16_t master_key_index);
#endif

#ifdef __cplusplus
}
#endif

#endif /* MESH_TRANSPORT_LINKS_H */
