/*
 * Functions of other mesh objects that the beacons call: the PB-ADV bearer's link check
 * and the proxy service's send. Each is defined by its own object. While an object is
 * not part of the library yet, its function is declared here with the same signature;
 * once the object's header exists it is used instead.
 */
#ifndef MESH_BEACON_LINKS_H
#define MESH_BEACON_LINKS_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_proxy_ctx.h"

#if defined(__has_include)
#if __has_include("provision_adv.h")
#include "provision_adv.h"
#define MESH_BEACON_LINK_PB_ADV_HEADER 1
#endif
#if __has_include("proxy_service.h")
#include "proxy_service.h"
#define MESH_BEACON_LINK_PROXY_HEADER 1
#endif
#endif

#ifdef __cplusplus
extern "C"
{
#endif

#ifndef MESH_BEACON_LINK_PB_ADV_HEADER
/* true while a PB-ADV link is opening or open. */
bool pb_adv_link_check(void);
#endif

#ifndef MESH_BEACON_LINK_PROXY_HEADER
/* Sends one proxy PDU on the proxy service's context (ctx_id is not used); a network
 * PDU only when the proxy filter lets dst through. */
bool proxy_service_send(uint8_t ctx_id, proxy_pdu_type_t type, uint16_t dst, uint8_t *pvalue,
                        uint16_t len);
#endif

#ifdef __cplusplus
}
#endif

#endif /* MESH_BEACON_LINKS_H */
