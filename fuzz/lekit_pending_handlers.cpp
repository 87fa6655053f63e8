// Stand-ins for the lekit message handlers whose modules are not written yet (extended
// advertising and scanning, credit-based channels, software reset and disconnection
// completion). They are weak and linked after lekit, so a handler that lekit defines
// takes their place as soon as its module exists.
#include "bluetooth/gap/btif.h"

extern "C" {

__attribute__((weak)) void le_handle_sw_reset_rsp(uint16_t) {}

__attribute__((weak)) void patch_le_link_handle_disconnect_rsp(T_BTIF_LE_DISCONN_RSP*) {}

__attribute__((weak)) void patch_le_link_handle_disconnect_ind(T_BTIF_LE_DISCONN_IND*) {}

__attribute__((weak)) bool le_handle_credit_based_btif_msg(T_BTIF_UP_MSG*) { return false; }

__attribute__((weak)) bool le_ext_adv_handle_btif_msg(T_BTIF_UP_MSG*) { return false; }

__attribute__((weak)) bool le_ext_scan_handle_btif_msg(T_BTIF_UP_MSG*) { return true; }

}  // extern "C"
