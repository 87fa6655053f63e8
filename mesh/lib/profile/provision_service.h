/*
 * Mesh Provisioning Service: Provisioning PDUs between a GATT connection and the
 * PB-GATT user (the provisioning role).
 */
#ifndef PROVISION_SERVICE_H
#define PROVISION_SERVICE_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_provision.h"
#include "mesh_proxy_ctx.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Proxy context of the Mesh Provisioning Service; MESH_PROXY_CTX_ID_INVALID until
 * allocated. */
extern uint8_t prov_proxy_ctx_id;
/* Callback of the PB-GATT user (the provisioning role); NULL when none is registered. */
extern prov_bearer_cb_pf pf_pb_gatt_cb;

/* Sends one Provisioning PDU; it counts as acknowledged (PB_GENERIC_CB_MSG_ACKED) once
 * the mesh task handles MESH_PROV_SRV_PDU_TX_DONE. false when that could not be
 * posted. */
bool prov_service_send(uint8_t *pvalue, uint16_t len);
/* Handler of MESH_PROV_SRV_PDU_TX_DONE. */
void prov_service_handle_tx_done(void);
/* Receive callback of the provisioning context. */
bool prov_service_receive(uint8_t ctx_id, proxy_pdu_type_t type, uint8_t *pvalue, uint16_t len);
/* A GATT link went down: detaches the context and tells provisioning, if it was the
 * context's link. */
void prov_service_handle_disc(uint8_t link);

#ifdef __cplusplus
}
#endif

#endif /* PROVISION_SERVICE_H */
