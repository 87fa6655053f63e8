/*
 * gap_vendor_cmd: the controller's vendor-specific HCI commands.
 *
 * Commands are built into a parameter block on the stack (the stack copies it when
 * it queues the command). Command-complete responses repeat the sub-opcode (and for
 * the platform opcode the feature octet) in their first return parameters; those
 * octets select the application callback.
 */
#include "gap_vendor_cmd.h"

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_le.h"
#include "lekit_handlers.h"
#include "lekit_log.h"
#include "platform/plt_reg.h"

namespace
{

/* Octets of the priority command before the per-link list. */
constexpr uint8_t PRIORITY_HEADER_LEN = 8;
constexpr uint8_t PRIORITY_NO_LINK_LEN = 7;
constexpr uint8_t PRIORITY_RESET_LEN = 3;
constexpr uint8_t PRIORITY_LINK_ENTRY_LEN = 3;
constexpr uint8_t PRIORITY_MAX_LEN =
    PRIORITY_HEADER_LEN + PRIORITY_LINK_ENTRY_LEN * GAP_VENDOR_PRIORITY_MAX_LINKS;

T_GAP_CAUSE send(uint16_t op, uint8_t len, uint8_t *p_param)
{
    return btif_vendor_cmd_req(op, len, p_param) ? GAP_CAUSE_SUCCESS : GAP_CAUSE_SEND_REQ_FAILED;
}

void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

void app_cb(uint8_t cb_type, T_LE_CB_DATA *p_data)
{
    if (gap_app_cb != NULL)
        gap_app_cb(cb_type, p_data);
}

void app_cb_cause(uint8_t cb_type, uint16_t cause)
{
    T_LE_CB_DATA cb_data;
    cb_data.le_cause = cause;
    app_cb(cb_type, &cb_data);
}

void handle_le_ext_rsp(T_BTIF_VENDOR_CMD_RSP *rsp)
{
    if (rsp->param_len < 1)
        return;
    const uint8_t sub = rsp->param[0];
    switch (sub)
    {
    case HCI_EXT_SUB_ENABLE_ADV_3_DATA:
        app_cb_cause(GAP_MSG_LE_VENDOR_ADV_3_DATA_ENABLE, rsp->cause);
        break;
    case HCI_EXT_SUB_SET_ADV_38_DATA:
    case HCI_EXT_SUB_SET_ADV_39_DATA:
    case HCI_EXT_SUB_SET_SCANRSP_38_DATA:
    case HCI_EXT_SUB_SET_SCANRSP_39_DATA:
    {
        T_LE_VENDOR_ADV_3_DATA_SET_RSP result;
        result.type = (uint8_t)(sub - HCI_EXT_SUB_SET_ADV_38_DATA);
        result.cause = rsp->cause;
        T_LE_CB_DATA cb_data;
        cb_data.p_le_vendor_adv_3_data_set_rsp = &result;
        app_cb(GAP_MSG_LE_VENDOR_ADV_3_DATA_SET, &cb_data);
        break;
    }
    case HCI_EXT_SUB_DROP_ACL_DATA:
        app_cb_cause(GAP_MSG_LE_VENDOR_DROP_ACL_DATA, rsp->cause);
        break;
    case HCI_EXT_SUB_SET_CONTROLLER_PREFERRED_TX_CI:
        app_cb_cause(GAP_MSG_LE_AE_CODING_SCHEME, rsp->cause);
        break;
    case HCI_EXT_SUB_SET_ENTRY_PRIORITY:
        app_cb_cause(GAP_MSG_LE_VENDOR_SET_PRIORITY, rsp->cause);
        break;
    default:
        break;
    }
}

void handle_platform_ext_rsp(T_BTIF_VENDOR_CMD_RSP *rsp)
{
    if (rsp->param_len < 2 || rsp->param[0] != HCI_VENDOR_EXT_SUB_SET_FEATURE)
        return;
    switch (rsp->param[1])
    {
    case HCI_VENDOR_BT_FW_FEATURE_LEGACY_ADV_ON_CODED_PHY:
        app_cb_cause(GAP_MSG_LE_VENDOR_AE_SCHEME, rsp->cause);
        break;
    case HCI_VENDOR_BT_FW_FEATURE_MEASURE_MASTER_CLK_FREQ:
        app_cb_cause(GAP_MSG_LE_VENDOR_MEASURE_MASTER_CLK_FREQ, rsp->cause);
        break;
    default:
        break;
    }
}

void handle_lps_rsp(T_BTIF_VENDOR_CMD_RSP *rsp)
{
    /* The completion carries no return parameters; a controller that repeats the
     * sub-opcode is understood as well. */
    if (rsp->param_len == 0 || rsp->param[0] == HCI_VENDOR_LPS_SET_BOOTUP_ACTIVE_TIME)
        app_cb_cause(GAP_MSG_GAP_SET_LPS_BOOTUP_ACTIVE_TIME, rsp->cause);
}

/* Adds one optional priority (advertising, initiating, scanning) to the command. */
bool add_common_priority(const T_GAP_VENDOR_COMMON_PRIORITY &prio, uint8_t mask_bit,
                         uint8_t *p_mask, uint8_t *p_level)
{
    if (!prio.set_priority_flag)
        return true;
    if (!le_vendor_check_priority_level((T_GAP_VENDOR_PRIORITY_LEVEL)prio.priority_level))
        return false;
    *p_mask |= mask_bit;
    *p_level = prio.priority_level;
    return true;
}

} // namespace

extern "C"
{

bool gap_set_lps_bootup_active_time(uint16_t active_time)
{
    if (active_time < GAP_LPS_BOOTUP_ACTIVE_TIME_MIN ||
        active_time > GAP_LPS_BOOTUP_ACTIVE_TIME_MAX)
        return false;
    uint8_t param[3];
    param[0] = HCI_VENDOR_LPS_SET_BOOTUP_ACTIVE_TIME;
    put_le16(&param[1], active_time);
    return btif_vendor_cmd_req(HCI_VENDOR_LPS_ACTIVE_CMD, sizeof(param), param);
}

T_GAP_CAUSE le_vendor_adv_3_data_enable(bool enable)
{
    uint8_t param[2] = {HCI_EXT_SUB_ENABLE_ADV_3_DATA, (uint8_t)(enable ? 1 : 0)};
    return send(HCI_LE_VENDOR_EXTENSION_FEATURE, sizeof(param), param);
}

T_GAP_CAUSE le_vendor_adv_3_data_set(T_GAP_ADV_VENDOR_DATA_TYPE type, uint8_t len, uint8_t *p_data)
{
    uint8_t sub;
    switch (type)
    {
    case GAP_ADV_VENDOR_ADV_38_DATA:
        sub = HCI_EXT_SUB_SET_ADV_38_DATA;
        break;
    case GAP_ADV_VENDOR_ADV_39_DATA:
        sub = HCI_EXT_SUB_SET_ADV_39_DATA;
        break;
    case GAP_ADV_VENDOR_SCANRSP_38_DATA:
        sub = HCI_EXT_SUB_SET_SCANRSP_38_DATA;
        break;
    case GAP_ADV_VENDOR_SCANRSP_39_DATA:
        sub = HCI_EXT_SUB_SET_SCANRSP_39_DATA;
        break;
    default:
        return GAP_CAUSE_INVALID_PARAM;
    }
    if (len > GAP_ADV_VENDOR_DATA_MAX_LEN || (p_data == NULL && len > 0))
        return GAP_CAUSE_INVALID_PARAM;

    uint8_t param[2 + GAP_ADV_VENDOR_DATA_MAX_LEN];
    param[0] = sub;
    param[1] = len;
    for (uint8_t i = 0; i < len; ++i)
        param[2 + i] = p_data[i];
    return send(HCI_LE_VENDOR_EXTENSION_FEATURE, (uint8_t)(len + 2), param);
}

T_GAP_CAUSE le_vendor_drop_acl_data(uint8_t conn_id, uint16_t mask, uint16_t pattern,
                                    uint8_t offset)
{
    if (!le_link_check_conn_id_internal(__func__, conn_id))
        return GAP_CAUSE_NON_CONN;
    uint8_t param[8];
    param[0] = HCI_EXT_SUB_DROP_ACL_DATA;
    put_le16(&param[1], gap_link_table[conn_id].link_id);
    put_le16(&param[3], mask);
    put_le16(&param[5], pattern);
    param[7] = offset;
    return send(HCI_LE_VENDOR_EXTENSION_FEATURE, sizeof(param), param);
}

T_GAP_CAUSE le_vendor_modify_bt_le_fw_policy(uint32_t mask, uint32_t value)
{
    uint8_t param[9];
    param[0] = HCI_EXT_SUB_MODIFY_BT_LE_FW_POLICY;
    put_le32(&param[1], mask);
    put_le32(&param[5], value);
    return send(HCI_LE_VENDOR_EXTENSION_FEATURE, sizeof(param), param);
}

T_GAP_CAUSE le_ae_coding_scheme(T_GAP_AE_CODING_SCHEME coding_scheme)
{
    uint8_t param[2] = {HCI_EXT_SUB_SET_CONTROLLER_PREFERRED_TX_CI, (uint8_t)coding_scheme};
    return send(HCI_LE_VENDOR_EXTENSION_FEATURE, sizeof(param), param);
}

bool le_vendor_check_priority_level(T_GAP_VENDOR_PRIORITY_LEVEL level)
{
    return (unsigned)level <= GAP_VENDOR_PRIORITY_LEVEL_10;
}

T_GAP_CAUSE le_vendor_set_priority(T_GAP_VENDOR_PRIORITY_PARAM *p_priority_param)
{
    if (p_priority_param == NULL)
        return GAP_CAUSE_INVALID_PARAM;
    const T_GAP_VENDOR_PRIORITY_PARAM &req = *p_priority_param;

    uint8_t param[PRIORITY_MAX_LEN] = {0};
    param[0] = HCI_EXT_SUB_SET_ENTRY_PRIORITY;

    switch (req.set_priority_mode)
    {
    case GAP_VENDOR_RESET_PRIORITY:
        param[1] = 1;
        param[2] = 0;
        return send(HCI_LE_VENDOR_EXTENSION_FEATURE, PRIORITY_RESET_LEN, param);
    case GAP_VENDOR_SET_PRIORITY:
        param[1] = 1;
        break;
    case GAP_VENDOR_UPDATE_PRIORITY:
        param[1] = 0;
        break;
    default:
        return GAP_CAUSE_INVALID_PARAM;
    }

    uint8_t mask = 0;
    if (req.link_priority_mode == GAP_VENDOR_SET_ALL_LINK_PRIORITY)
    {
        if (!le_vendor_check_priority_level((T_GAP_VENDOR_PRIORITY_LEVEL)req.link_priority_level))
            return GAP_CAUSE_INVALID_PARAM;
        mask |= VENDOR_SET_ENTRY_PRIORITY_ALL_LINK;
        param[3] = req.link_priority_level;
    }
    if (!add_common_priority(req.adv_priority, VENDOR_SET_ENTRY_PRIORITY_ADV, &mask, &param[4]) ||
        !add_common_priority(req.initiate_priority, VENDOR_SET_ENTRY_PRIORITY_INITIATE, &mask,
                             &param[5]) ||
        !add_common_priority(req.scan_priority, VENDOR_SET_ENTRY_PRIORITY_SCAN, &mask, &param[6]))
        return GAP_CAUSE_INVALID_PARAM;

    uint8_t len = PRIORITY_NO_LINK_LEN;
    if (req.link_priority_mode == GAP_VENDOR_SET_SPECIFIC_LINK_PRIORITY)
    {
        if (req.num_conn_ids == 0 || req.num_conn_ids > GAP_VENDOR_PRIORITY_MAX_LINKS ||
            req.p_conn_id_list == NULL)
            return GAP_CAUSE_INVALID_PARAM;
        mask |= VENDOR_SET_ENTRY_PRIORITY_SPECIFIC_LINK;
        param[7] = req.num_conn_ids;
        uint8_t *p = &param[PRIORITY_HEADER_LEN];
        for (uint8_t i = 0; i < req.num_conn_ids; ++i)
        {
            const T_GAP_VENDOR_CONN_PRIORITY &entry = req.p_conn_id_list[i];
            if (entry.conn_id >= GAP_MAX_LINKS ||
                gap_link_table[entry.conn_id].conn_state != GAP_CONN_STATE_CONNECTED)
                return GAP_CAUSE_INVALID_STATE;
            if (!le_vendor_check_priority_level(
                    (T_GAP_VENDOR_PRIORITY_LEVEL)entry.conn_priority_level))
                return GAP_CAUSE_INVALID_PARAM;
            put_le16(p, gap_link_table[entry.conn_id].link_id);
            p[2] = entry.conn_priority_level;
            p += PRIORITY_LINK_ENTRY_LEN;
        }
        len = (uint8_t)(PRIORITY_HEADER_LEN + PRIORITY_LINK_ENTRY_LEN * req.num_conn_ids);
    }
    param[2] = mask;
    return send(HCI_LE_VENDOR_EXTENSION_FEATURE, len, param);
}

T_GAP_CAUSE le_vendor_ae_scheme(void)
{
    uint8_t param[3] = {HCI_VENDOR_EXT_SUB_SET_FEATURE,
                        HCI_VENDOR_BT_FW_FEATURE_LEGACY_ADV_ON_CODED_PHY, 1};
    return send(HCI_PLATFORM_VENDOR_EXTENSION_FEATURE, sizeof(param), param);
}

T_GAP_CAUSE le_vendor_measure_master_clk_freq_mode(bool enable)
{
    uint8_t param[3] = {HCI_VENDOR_EXT_SUB_SET_FEATURE,
                        HCI_VENDOR_BT_FW_FEATURE_MEASURE_MASTER_CLK_FREQ,
                        (uint8_t)(enable ? 1 : 0)};
    return send(HCI_PLATFORM_VENDOR_EXTENSION_FEATURE, sizeof(param), param);
}

T_GAP_CAUSE gap_vendor_cmd_req(uint16_t op, uint8_t len, uint8_t *p_param)
{
    return send(op, len, p_param);
}

void lps_get_wakeup_time(uint32_t *p_wakeup_count, uint32_t *p_wakeup_time, uint32_t *p_total_time)
{
    if (p_wakeup_count != NULL)
        *p_wakeup_count = plt_reg_read32(LPS_WAKEUP_COUNT_ADDR);
    if (p_wakeup_time != NULL)
        *p_wakeup_time = plt_reg_read32(LPS_WAKEUP_TIME_ADDR);
    if (p_total_time != NULL)
        *p_total_time = plt_reg_read32(LPS_TOTAL_TIME_ADDR);
}

void le_handle_vendor_cmd_rsp(T_BTIF_VENDOR_CMD_RSP *set_rsp)
{
    switch (set_rsp->command)
    {
    case HCI_LE_VENDOR_EXTENSION_FEATURE:
        handle_le_ext_rsp(set_rsp);
        break;
    case HCI_PLATFORM_VENDOR_EXTENSION_FEATURE:
        handle_platform_ext_rsp(set_rsp);
        break;
    case HCI_VENDOR_LPS_ACTIVE_CMD:
        handle_lps_rsp(set_rsp);
        break;
    case HCI_BR_VENDOR_EXTENSION_FEATURE:
        break;
    default:
        if (gap_common_app_cb != NULL)
        {
            T_GAP_CB_DATA cb_data;
            cb_data.p_gap_vendor_cmd_rsp = set_rsp;
            gap_common_app_cb(GAP_MSG_VENDOR_CMD_RSP, &cb_data);
        }
        break;
    }
}

void le_handle_vendor_evt_info(T_BTIF_VENDOR_EVT_INFO *p_info)
{
    if (gap_common_app_cb != NULL)
    {
        T_GAP_CB_DATA cb_data;
        cb_data.p_gap_vendor_evt_info = p_info;
        gap_common_app_cb(GAP_MSG_VENDOR_EVT_INFO, &cb_data);
    }
}

} // extern "C"
