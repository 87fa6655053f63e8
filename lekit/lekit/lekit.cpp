/*
 * lekit: the library's extension hook into the host stack.
 *
 * lekit_init puts the extension modules in their initial state and registers
 * lekit_handle_btif_msg with the stack; the hook then sees every
 * upward message first and routes it, by its command, to the module that owns it.
 * Vendor command responses and vendor events are only observed (the stack passes
 * them on afterwards); link disconnections are handled by the stack's own client
 * handling first and then completed by the library.
 */
#include "lekit.h"

#include "lekit_handlers.h"
#include "lekit_log.h"

extern "C"
{

void lekit_init(void)
{
    LEKIT_PRINT_INFO("lekit_init: ver %d, F_BT_LE_5_0_SUPPORT %d, F_BT_LE_5_0_AE_ADV_SUPPORT %d, "
                     "F_BT_LE_5_0_AE_SCAN_SUPPORT %d, F_BT_LE_4_1_CBC_SUPPORT %d, "
                     "F_BT_VENDOR_FEATURE_SUPPORT %d, "
                     "F_BT_LE_6_0_AOA_AOD_SUPPORT %d, F_BT_LE_6_0_AOX_CONNLESS_SUPPORT %d",
                     LEKIT_VER, 1, 1, 1, 1, 1, 0, 0);
    LEKIT_PRINT_INFO("lekit_init: F_BT_LE_SMP_SC_OOB_SUPPORT %d, F_BT_SW_RESET_SUPPORT %d, "
                     "F_BT_PATCH_FOR_CHANGE_API %d, F_BT_DLPS_API %d, F_BT_CONFIG_API %d, "
                     "F_BT_VENDOR_API %d, "
                     "F_BT_PATCH_FOR_CHANGE_GEN_ADDR_API %d, F_BT_PATCH_BOND_INFORMATION %d",
                     1, 1, 1, 1, 1, 1, 1, 1);
    le_ext_adv_init_state();
    le_ext_scan_init_state();
    le_coc_init_state();
    gap_register_extend_cb(lekit_handle_btif_msg);
}

bool lekit_handle_btif_msg(T_BTIF_UP_MSG *p_msg, bool *release)
{
    *release = true;

    switch (p_msg->command)
    {
    case BTIF_MSG_VENDOR_CMD_RSP:
        le_handle_vendor_cmd_rsp(&p_msg->p.vendor_cmd_rsp);
        return false;

    case BTIF_MSG_VENDOR_EVT_INFO:
        le_handle_vendor_evt_info(&p_msg->p.vendor_evt_info);
        return false;

    case BTIF_MSG_SW_RESET_RSP:
        le_handle_sw_reset_rsp(p_msg->p.sw_reset_rsp.cause);
        return true;

    case BTIF_MSG_LE_DISCONN_RSP:
        client_handle_btif_msg(p_msg);
        patch_le_link_handle_disconnect_rsp(&p_msg->p.le_disconn_rsp);
        return true;

    case BTIF_MSG_LE_DISCONN_IND:
        client_handle_btif_msg(p_msg);
        patch_le_link_handle_disconnect_ind(&p_msg->p.le_disconn_ind);
        return true;

    case BTIF_MSG_LE_CREDIT_BASED_CONN_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_CONN_IND:
    case BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_DISCONN_IND:
    case BTIF_MSG_LE_CREDIT_BASED_SEND_CREDIT_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_DATA_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_DATA_IND:
    case BTIF_MSG_LE_CREDIT_BASED_CONN_CMPL_INFO:
    case BTIF_MSG_LE_CREDIT_BASED_CREDIT_INFO:
    case BTIF_MSG_LE_CREDIT_BASED_SECURITY_REG_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_PSM_REG_RSP:
        return le_handle_credit_based_btif_msg(p_msg);

    case BTIF_MSG_LE_HIGH_DUTY_ADV_TIMEOUT_INFO:
    case BTIF_MSG_LE_SET_ADV_SET_RAND_ADDR_RSP:
    case BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP:
    case BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP:
    case BTIF_MSG_LE_EXT_ADV_ENABLE_RSP:
    case BTIF_MSG_LE_MODIFY_ADV_SET_RSP:
    case BTIF_MSG_LE_ADV_SET_TERMINATED_INFO:
    case BTIF_MSG_LE_SCAN_REQ_RECEIVED_INFO:
    case BTIF_MSG_LE_EXT_ADV_MODE_RSP:
        return le_ext_adv_handle_btif_msg(p_msg);

    case BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP:
    case BTIF_MSG_LE_EXT_SCAN_RSP:
    case BTIF_MSG_LE_EXT_ADV_REPORT_INFO:
    case BTIF_MSG_LE_SCAN_TIMEOUT_INFO:
        le_ext_scan_handle_btif_msg(p_msg);
        return true;

    default:
        return false;
    }
}

} // extern "C"
