/*
 * Stand-ins for the modules that lattice's node core, the mesh stack and lekit's
 * dispatcher call but that a node build may not contain yet (lower transport,
 * friendship, beacons, PB-ADV and provisioning, service advertising and the
 * provisioning service; lekit's extended advertising and scanning, credit-based
 * channels, reset and disconnection completion).
 *
 * They are weak and live in their own library linked after every real one: a module
 * present in the build is always taken; a missing one behaves as an idle module (no
 * segmented transmission in progress, nothing to notify, a message not consumed).
 */
#include "cfg_links.h"
#include "lekit_handlers.h"
#include "mesh_node_links.h"
#include "mesh_node_life_links.h"
#include "mesh_stack_links.h"

extern "C" {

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

__attribute__((weak)) bool trans_send_check(void)
{
    return false;
}

__attribute__((weak)) void fn_handle_iv_index_update(void) {}

__attribute__((weak)) void beacon_snb_send_via_proxy(void) {}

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
