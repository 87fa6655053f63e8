/*
 * Mesh Provisioning Service. Over GATT a Provisioning PDU counts as acknowledged once
 * it has been handed to the bearer; the notification goes through the mesh task's
 * queue, so the provisioning layer receives it after prov_service_send has returned.
 */
#include "provision_service.h"

#include <string.h>

#include "mesh_inner_msg.h"
#include "platform_diagnose.h"

#define MM_ID MM_COMMON

uint8_t prov_proxy_ctx_id = MESH_PROXY_CTX_ID_INVALID;
prov_bearer_cb_pf pf_pb_gatt_cb = NULL;

bool prov_service_send(uint8_t *pvalue, uint16_t len)
{
    proxy_send(prov_proxy_ctx_id, PROXY_PDU_TYPE_PROV_PDU, pvalue, len);
    mesh_inner_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = MESH_PROV_SRV_PDU_TX_DONE;
    return mesh_inner_msg_send(&msg);
}

void prov_service_handle_tx_done(void)
{
    if (pf_pb_gatt_cb != NULL)
    {
        pf_pb_gatt_cb(PB_GENERIC_CB_MSG_ACKED, NULL, 0);
    }
}

bool prov_service_receive(uint8_t ctx_id, proxy_pdu_type_t type, uint8_t *pvalue, uint16_t len)
{
    (void)ctx_id;
    if (pf_pb_gatt_cb != NULL && type == PROXY_PDU_TYPE_PROV_PDU)
    {
        pf_pb_gatt_cb(PB_GENERIC_CB_MSG, pvalue, len);
        return true;
    }
    printw("prov_service_receive: unknown type %d", type);
    return false;
}

void prov_service_handle_disc(uint8_t link)
{
    if (prov_proxy_ctx_id != MESH_PROXY_CTX_ID_INVALID &&
        proxy_ctx_get_link(prov_proxy_ctx_id) == link)
    {
        proxy_ctx_set_link(prov_proxy_ctx_id, MESH_PROXY_LINK_INVALID);
        prov_handle_disconnect();
    }
}
