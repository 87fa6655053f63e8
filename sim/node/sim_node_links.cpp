/*
 * Stand-ins for the modules that lattice's node core and lekit's dispatcher call but that
 * a node build may not contain yet (lower transport, friendship, beacons, the PB-ADV
 * bearer, the proxy service, the advertising bearer and the application's device
 * information callback; lekit's extended advertising and scanning, credit-based
 * channels, reset and disconnection completion).
 *
 * They are weak and live in their own library linked after every real one: a module
 * present in the build is always taken; a missing one behaves as an idle module (no
 * segmented transmission in progress, nothing to notify, a message not consumed, no
 * link open, nothing sent: a packet handed to a missing bearer is dropped and its
 * scheduler task given back).
 */
#include "gap_scheduler.h"
#include "lekit_handlers.h"
#include "mesh_beacon_links.h"
#include "mesh_bearer.h"
#include "mesh_device_info.h"
#include "mesh_node_links.h"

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

}  // extern "C"
