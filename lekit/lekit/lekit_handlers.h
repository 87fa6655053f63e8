/*
 * The message handlers lekit_handle_btif_msg routes to. Each is defined by the module
 * that owns the messages: vendor commands (gap_vendor_cmd), extended advertising
 * (gap_ext_adv), extended scanning (gap_ext_scan), LE credit-based channels
 * (gap_credit_based_conn), software reset and link disconnection (lekit_patch).
 */
#ifndef LEKIT_HANDLERS_H
#define LEKIT_HANDLERS_H

#include "bluetooth/gap/btif.h"

#ifdef __cplusplus
extern "C"
{
#endif

void le_handle_vendor_cmd_rsp(T_BTIF_VENDOR_CMD_RSP *set_rsp);
void le_handle_vendor_evt_info(T_BTIF_VENDOR_EVT_INFO *p_info);

void le_handle_sw_reset_rsp(uint16_t cause);
void patch_le_link_handle_disconnect_rsp(T_BTIF_LE_DISCONN_RSP *disc_rsp);
void patch_le_link_handle_disconnect_ind(T_BTIF_LE_DISCONN_IND *disc_ind);

bool le_handle_credit_based_btif_msg(T_BTIF_UP_MSG *p_msg);
bool le_ext_adv_handle_btif_msg(T_BTIF_UP_MSG *p_msg);
bool le_ext_scan_handle_btif_msg(T_BTIF_UP_MSG *p_msg);

/* Put each module's state in its initial form (called by lekit_init). */
void le_ext_adv_init_state(void);
void le_ext_scan_init_state(void);
void le_coc_init_state(void);

#ifdef __cplusplus
}
#endif

#endif /* LEKIT_HANDLERS_H */
