/*
 * Stand-ins for the modules that lattice's node core, its lower transport and the mesh
 * stack call but that a node build may not contain yet (lower transport,
 * friendship, beacons, service advertising, the PB-ADV bearer, the provisioning role and
 * GATT service, the proxy service, the application's device information callback, the
 * mesh stack's octet and bit-pool utilities).
 *
 * They are weak and live in their own library linked after every real one: a module
 * present in the build is always taken; a missing one behaves as an idle module (no
 * segmented transmission in progress, nothing to notify, a message not consumed, no
 * friendship, no link open, nothing sent: a packet handed to a missing bearer or network
 * layer is dropped and its buffer given back). The utilities have no idle form: they do
 * what their contract says.
 */
#include "cfg_links.h"
#include "gap_scheduler.h"
#include "mesh_access.h"
#include "mesh_beacon_links.h"
#include "mesh_bearer.h"
#include "mesh_device_info.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "mesh_node_life_links.h"
#include "mesh_node_links.h"
#include "mesh_provision.h"
#include "mesh_proxy_ctx.h"
#include "mesh_stack_links.h"
#include "mesh_transport_links.h"
#include "platform_misc.h"
#include "provision_role_links.h"

extern "C" {

/* Weak reference: a build without the scheduler (a parser fuzz target) has no task
 * buffers to give back. */
__attribute__((weak)) void gap_sched_task_free(void *pbuffer);

static void give_back(void *pbuffer)
{
    if (gap_sched_task_free != nullptr)
        gap_sched_task_free(pbuffer);
}

/* ---- lower transport: nothing received is taken, nothing is sent ---- */

__attribute__((weak)) void trans_init(void) {}

__attribute__((weak)) void trans_deinit(void) {}

__attribute__((weak)) void trans_receive(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
}

__attribute__((weak)) void trans_handle_timeout(uint8_t type, plt_timer_t timer)
{
    (void)type;
    (void)timer;
}

__attribute__((weak)) mesh_msg_send_cause_t trans_send(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return MESH_MSG_SEND_CAUSE_NO_BUFFER_AVAILABLE;
}

/* ---- beacons, PB-ADV, provisioning, services, friendship: idle ---- */

__attribute__((weak)) void beacon_receive(uint8_t *bt_addr, uint8_t bt_addr_type, int8_t rssi,
                                          uint8_t *pbuffer, uint8_t len)
{
    (void)bt_addr;
    (void)bt_addr_type;
    (void)rssi;
    (void)pbuffer;
    (void)len;
}

__attribute__((weak)) void beacon_send(void) {}

__attribute__((weak)) void beacon_start(void) {}

__attribute__((weak)) void beacon_stop(void) {}

__attribute__((weak)) void mesh_service_adv_start(void) {}

__attribute__((weak)) void mesh_service_adv_stop(void) {}

__attribute__((weak)) void prov_init(void) {}

__attribute__((weak)) void pb_adv_receive(uint8_t *pdata, uint8_t len)
{
    (void)pdata;
    (void)len;
}

__attribute__((weak)) void pb_adv_handle_timeout(uint32_t timer_period)
{
    (void)timer_period;
}

__attribute__((weak)) void prov_handle_timeout(void) {}

__attribute__((weak)) void mesh_service_adv_send(void) {}

__attribute__((weak)) void mesh_service_identity_adv_rr(void) {}

__attribute__((weak)) void prov_service_handle_tx_done(void) {}

__attribute__((weak)) void fn_handle_timeout(void *timer)
{
    (void)timer;
}

__attribute__((weak)) void lpn_handle_timeout(plt_timer_t lpn_timer)
{
    (void)lpn_timer;
}

/* ---- friendship and proxy ---- */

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
    give_back(pdata);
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

/* ---- friend role and node identity, as the foundation models call them: no
 * friendship, nothing to advertise ---- */

__attribute__((weak)) void fn_clear(void) {}

__attribute__((weak)) uint32_t fn_get_poll_to(uint16_t lpn_addr, uint16_t master_key_index)
{
    (void)lpn_addr;
    (void)master_key_index;
    return 0;
}

__attribute__((weak)) void mesh_service_identity_adv_start(void) {}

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

__attribute__((weak)) mesh_msg_send_cause_t net_send(mesh_msg_p pmesh_msg)
{
    /* The PDU lives in a scheduler task's buffer, which the network layer takes over. */
    give_back(pmesh_msg->pbuffer);
    return MESH_MSG_SEND_CAUSE_SUCCESS;
}

__attribute__((weak)) void access_dispatch(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
}

__attribute__((weak)) bool hb_handle_msg(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

__attribute__((weak)) bool trans_handle_ping_pong_msg(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

__attribute__((weak)) bool hb_receive_filter(uint16_t src, uint16_t dst)
{
    (void)src;
    (void)dst;
    return false;
}

__attribute__((weak)) bool fn_cache_check(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

__attribute__((weak)) bool fn_cache(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

__attribute__((weak)) bool fn_handle_msg(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

__attribute__((weak)) void lpn_handle_cache_pkt(uint16_t frnd_key_index)
{
    (void)frnd_key_index;
}

__attribute__((weak)) bool lpn_handle_msg(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

__attribute__((weak)) uint16_t lpn_frnd_key_get(uint16_t master_key_index)
{
    (void)master_key_index;
    return mesh_node.net_key_num;
}

}  // extern "C"
