/*
 * Stand-ins for the modules that lattice's node core, its lower transport and lekit's
 * dispatcher call but that a node build may not contain yet (lower transport, friendship,
 * beacons, service advertising, provisioning and the PB-ADV bearer, the proxy service,
 * the advertising bearer, the network and access layers and heartbeat of the mesh stack,
 * the application's device information callback; lekit's extended advertising and
 * scanning, credit-based channels, reset and disconnection completion).
 *
 * They are weak and live in their own library linked after every real one: a module
 * present in the build is always taken; a missing one behaves as an idle module (no
 * segmented transmission in progress, nothing to notify, a message not consumed, no
 * friendship, no link open, nothing sent: a packet handed to a missing bearer or network
 * layer is dropped and its buffer given back).
 */
#include "gap_scheduler.h"
#include "lekit_handlers.h"
#include "mesh_beacon_links.h"
#include "mesh_bearer.h"
#include "mesh_device_info.h"
#include "mesh_access.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "mesh_node_links.h"
#include "mesh_transport_links.h"

extern "C" {

void gap_sched_task_free(void *pbuffer);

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

__attribute__((weak)) void beacon_start(void) {}

__attribute__((weak)) void beacon_stop(void) {}

__attribute__((weak)) void mesh_service_adv_start(void) {}

__attribute__((weak)) void mesh_service_adv_stop(void) {}

__attribute__((weak)) void prov_init(void) {}

__attribute__((weak)) mesh_msg_send_cause_t net_send(mesh_msg_p pmesh_msg)
{
    /* The PDU lives in a scheduler task's buffer, which the network layer takes over. */
    gap_sched_task_free(pmesh_msg->pbuffer);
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

__attribute__((weak)) void hb_msg_send(hb_trigger_type_t trigger)
{
    (void)trigger;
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
