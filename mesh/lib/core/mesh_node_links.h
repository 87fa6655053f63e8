/*
 * Functions of other mesh objects that the node core calls: the lower transport, the
 * secure network beacon and the two friendship roles. Each is defined by its own
 * object; their headers declare the same functions.
 */
#ifndef MESH_NODE_LINKS_H
#define MESH_NODE_LINKS_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

/* Lower transport: true while a segmented transmission is under way. */
bool trans_send_check(void);

/* Friend role: the IV index or the IV Update flag changed. */
void fn_handle_iv_index_update(void);

/* Sends the secure network beacon over the proxy connection. */
void beacon_snb_send_via_proxy(void);

/* Friend and low power roles: one refresh step of the friendship keys derived from the
 * master network key. */
void fn_frnd_key_refresh(uint16_t master_key_index);
void lpn_frnd_key_refresh(uint16_t master_key_index);

#ifdef __cplusplus
}
#endif

#endif /* MESH_NODE_LINKS_H */
