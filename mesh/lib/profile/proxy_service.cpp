/*
 * Mesh Proxy Service: what a proxy connection carries, by proxy PDU type.
 *
 * A proxy configuration PDU is a network PDU secured with the proxy nonce; once
 * authenticated in place, its message lies between the 9-octet network header and the
 * 8-octet NetMIC of a control PDU.
 */
#include "proxy_service.h"

#include "bluetooth/gap/gap_le.h"
#include "mesh_beacon.h"
#include "mesh_network.h"
#include "platform_diagnose.h"

#define MM_ID MM_COMMON

#define PROXY_CFG_NET_HEADER_SIZE 9u
#define PROXY_CFG_OVERHEAD        17u /* network header and 8-octet NetMIC */

/* Weak reference: a build without the host stack (a unit test of the node core) has no
 * links to close. */
extern "C" T_GAP_CAUSE le_disconnect(uint8_t conn_id) __attribute__((weak));

uint8_t proxy_ctx_id = MESH_PROXY_CTX_ID_INVALID;

bool proxy_service_send(uint8_t ctx_id, proxy_pdu_type_t type, uint16_t dst, uint8_t *pvalue,
                        uint16_t len)
{
    (void)ctx_id;
    if (type == PROXY_PDU_TYPE_NET_PDU && !proxy_filter(proxy_ctx_id, dst))
    {
        return false;
    }
    proxy_send(proxy_ctx_id, type, pvalue, len);
    return true;
}

static void proxy_service_disconnect(uint8_t ctx_id)
{
    if (&le_disconnect != NULL)
    {
        le_disconnect(proxy_ctx_get_link(ctx_id));
    }
}

bool proxy_service_receive(uint8_t ctx_id, proxy_pdu_type_t type, uint8_t *pvalue, uint16_t len)
{
    switch (type)
    {
    case PROXY_PDU_TYPE_NET_PDU:
        net_receive(BEARER_TYPE_GATT, pvalue, len, (int8_t)ctx_id);
        break;
    case PROXY_PDU_TYPE_MESH_BEACON:
        beacon_receive(NULL, 0, 127, pvalue, (uint8_t)len);
        break;
    case PROXY_PDU_TYPE_PROXY_CFG:
        if (!proxy_cfg_receive(ctx_id, pvalue, len))
        {
            break;
        }
        if (!proxy_cfg_handle_msg(ctx_id, pvalue + PROXY_CFG_NET_HEADER_SIZE,
                                  (uint16_t)(len - PROXY_CFG_OVERHEAD)))
        {
            proxy_service_disconnect(ctx_id);
        }
        break;
    default:
        printw("proxy_service_receive: unexpected type %d, disconnect", type);
        proxy_service_disconnect(ctx_id);
        break;
    }
    return true;
}

void proxy_service_handle_disc(uint8_t link)
{
    if (proxy_ctx_id != MESH_PROXY_CTX_ID_INVALID && proxy_ctx_get_link(proxy_ctx_id) == link)
    {
        proxy_ctx_set_link(proxy_ctx_id, MESH_PROXY_LINK_INVALID);
    }
}
