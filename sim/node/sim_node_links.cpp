/*
 * Stand-ins for the modules that lattice's node core calls but that a node build may
 * not contain yet (lower transport, friendship, beacons).
 *
 * They are weak and live in their own library linked after every real one: a module
 * present in the build is always taken; a missing one behaves as an idle module (no
 * segmented transmission in progress, nothing to notify, a message not consumed).
 */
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

}  // extern "C"
