/*
 * Stand-ins for the modules that lattice's node core and lekit's dispatcher call but that
 * a node build may not contain yet (lower transport, friendship, beacons, the PB-ADV
 * bearer, the provisioning role and GATT service, service advertising, the proxy
 * service, the advertising bearer, the application's device information callback, the
 * mesh stack's octet and bit-pool utilities; lekit's extended advertising and scanning,
 * credit-based channels, reset and disconnection completion).
 *
 * They are weak and live in their own library linked after every real one: a module
 * present in the build is always taken; a missing one behaves as an idle module (no
 * segmented transmission in progress, nothing to notify, a message not consumed, no
 * link open, nothing sent: a packet handed to a missing bearer is dropped and its
 * scheduler task given back). The utilities have no idle form: they do what their
 * contract says.
 */
#include "gap_scheduler.h"
#include "lekit_handlers.h"
#include "mesh_beacon_links.h"
#include "mesh_bearer.h"
#include "mesh_device_info.h"
#include "mesh_node_links.h"
#include "mesh_provision.h"
#include "mesh_proxy_ctx.h"
#include "platform_misc.h"
#include "provision_role_links.h"

extern "C" {

__attribute__((weak)) bool trans_send_check(void)
{
    return false;
}

__attribute__((weak)) void fn_handle_iv_index_update(void) {}

__attribute__((weak)) void beacon_snb_send_via_proxy(void) {}

__attribute__((weak)) bool pb_adv_link_check(void)
{
    return false;
}

__attribute__((weak)) bool proxy_service_send(uint8_t ctx_id, proxy_pdu_type_t type, uint16_t dst,
                                              uint8_t *pvalue, uint16_t len)
{
    (void)ctx_id;
    (void)type;
    (void)dst;
    (void)pvalue;
    (void)len;
    return false;
}

__attribute__((weak)) bool bearer_send(bearer_pkt_type_t type, uint8_t *pdata, uint8_t len)
{
    (void)type;
    (void)len;
    gap_sched_task_free(pdata);
    return false;
}

__attribute__((weak)) device_info_cb_pf pf_device_info_cb = nullptr;

__attribute__((weak)) void fn_frnd_key_refresh(uint16_t master_key_index)
{
    (void)master_key_index;
}

__attribute__((weak)) void lpn_frnd_key_refresh(uint16_t master_key_index)
{
    (void)master_key_index;
}

__attribute__((weak)) void le_handle_sw_reset_rsp(uint16_t cause)
{
    (void)cause;
}

__attribute__((weak)) void patch_le_link_handle_disconnect_rsp(T_BTIF_LE_DISCONN_RSP *disc_rsp)
{
    (void)disc_rsp;
}

__attribute__((weak)) void patch_le_link_handle_disconnect_ind(T_BTIF_LE_DISCONN_IND *disc_ind)
{
    (void)disc_ind;
}

__attribute__((weak)) bool le_handle_credit_based_btif_msg(T_BTIF_UP_MSG *p_msg)
{
    (void)p_msg;
    return false;
}

__attribute__((weak)) bool le_ext_adv_handle_btif_msg(T_BTIF_UP_MSG *p_msg)
{
    (void)p_msg;
    return false;
}

__attribute__((weak)) bool le_ext_scan_handle_btif_msg(T_BTIF_UP_MSG *p_msg)
{
    (void)p_msg;
    return false;
}

/* ---- provisioning: role and GATT service ---- */

__attribute__((weak)) uint8_t prov_proxy_ctx_id = MESH_PROXY_CTX_ID_INVALID;

__attribute__((weak)) uint8_t proxy_ctx_get_link(uint8_t ctx_id)
{
    (void)ctx_id;
    return MESH_PROXY_LINK_INVALID;
}

__attribute__((weak)) bool prov_disconnect(uint8_t reason)
{
    (void)reason;
    return false;
}

/* No provisioning service yet: no PB-GATT user is called and nothing is sent. */
__attribute__((weak)) prov_bearer_cb_pf pf_pb_gatt_cb = nullptr;

__attribute__((weak)) bool prov_service_send(uint8_t *pvalue, uint16_t len)
{
    (void)pvalue;
    (void)len;
    return false;
}

/* ---- service advertising (provisioning, proxy and node identity) ---- */

__attribute__((weak)) void mesh_service_adv_start(void) {}

__attribute__((weak)) void mesh_service_adv_stop(void) {}

__attribute__((weak)) void mesh_service_identity_adv_start(void) {}

/* ---- octet and bit-pool utilities of the mesh stack ---- */

__attribute__((weak)) void plt_swap1(void *pbuf, uint32_t len)
{
    uint8_t *p = static_cast<uint8_t *>(pbuf);
    for (uint32_t i = 0; i < len / 2; i++)
    {
        uint8_t t = p[i];
        p[i] = p[len - 1 - i];
        p[len - 1 - i] = t;
    }
}

__attribute__((weak)) bool plt_bit_pool_get(const void *pool, uint32_t bit)
{
    return ((static_cast<const uint8_t *>(pool)[bit / 8] >> (bit % 8)) & 1u) != 0;
}

__attribute__((weak)) void plt_bit_pool_set(void *pool, uint32_t bit, bool value)
{
    uint8_t *p = static_cast<uint8_t *>(pool) + bit / 8;
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    *p = value ? static_cast<uint8_t>(*p | mask) : static_cast<uint8_t>(*p & ~mask);
}

__attribute__((weak)) uint32_t plt_bit_pool_count(const void *pool, uint32_t octet_num)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < octet_num; i++)
    {
        for (uint32_t v = static_cast<const uint8_t *>(pool)[i]; v != 0; v &= v - 1)
        {
            count++;
        }
    }
    return count;
}

}  // extern "C"
