/*
 * Mesh Proxy Service: routes the complete proxy PDUs of a proxy connection to the
 * network layer, the beacons or proxy configuration, and sends network PDUs (through
 * the proxy filter) and beacons to the proxy client.
 */
#ifndef PROXY_SERVICE_H
#define PROXY_SERVICE_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_proxy_ctx.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Proxy context of the Mesh Proxy Service; MESH_PROXY_CTX_ID_INVALID until allocated. */
extern uint8_t proxy_ctx_id;

/* Sends on the service's own context (ctx_id is not used). A network PDU goes only
 * where the proxy filter lets dst through (false otherwise); other types always. */
bool proxy_service_send(uint8_t ctx_id, proxy_pdu_type_t type, uint16_t dst, uint8_t *pvalue,
                        uint16_t len);
/* Receive callback of the proxy context: one complete proxy PDU; always true. */
bool proxy_service_receive(uint8_t ctx_id, proxy_pdu_type_t type, uint8_t *pvalue, uint16_t len);
/* A GATT link went down: detaches the context if it was attached to it. */
void proxy_service_handle_disc(uint8_t link);

#ifdef __cplusplus
}
#endif

#endif /* PROXY_SERVICE_H */
