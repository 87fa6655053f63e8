/*
 * Stand-ins for the modules that lattice's node core and lekit's dispatcher call but that
 * a node build may not contain yet (lower transport, friendship, beacons; lekit's
 * extended advertising and scanning, credit-based channels, reset and disconnection
 * completion).
 *
 * They are weak and live in their own library linked after every real one: a module
 * present in the build is always taken; a missing one behaves as an idle module (no
 * segmented transmission in progress, nothing to notify, a message not consumed).
 */
#include "lekit_handlers.h"
#include "mesh_node_links.h"

extern "C" {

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
