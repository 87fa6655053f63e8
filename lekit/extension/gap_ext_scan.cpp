/*
 * gap_ext_scan: extended scanning.
 *
 * The scan state lives in gap_device_state.gap_scan_state:
 * IDLE -> START (start accepted) -> SCANNING (scan response 0) -> STOP (stop accepted)
 * -> IDLE (scan response 0); a failed parameter or scan response returns START to
 * IDLE, a failed stop returns STOP to SCANNING, and a scan timeout ends scanning.
 */
#include "gap_ext_scan.h"

#include <string.h>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "lekit_handlers.h"
#include "lekit_log.h"

extern "C"
{
uint8_t gap_param_ext_scan_local_addr_type;
uint8_t gap_param_ext_scan_filter_policy;
uint8_t gap_param_ext_scan_phys = GAP_EXT_SCAN_PHYS_1M_BIT;
uint8_t gap_param_ext_scan_filter_duplicates = GAP_SCAN_FILTER_DUPLICATE_ENABLE;
uint16_t gap_param_ext_scan_duration;
uint16_t gap_param_ext_scan_period;
T_GAP_LE_EXT_SCAN_PARAM gap_ext_scan_phy_param[GAP_EXT_SCAN_PHY_RECORDS] = {
    {GAP_SCAN_MODE_ACTIVE, 0x0040, 0x0020}, {GAP_SCAN_MODE_ACTIVE, 0x0040, 0x0020}};
bool gap_set_ext_scan_param = true;
}

namespace
{

constexpr uint8_t MAX_LOCAL_ADDR_TYPE = GAP_LOCAL_ADDR_LE_RAP_OR_RAND;

void set_scan_state(uint8_t state, uint16_t cause)
{
    gap_device_state.gap_scan_state = state & 0x03;
    gap_send_dev_state(cause);
}

bool send_scan_enable(uint8_t enable)
{
    return btif_le_ext_scan_req(enable, gap_param_ext_scan_filter_duplicates,
                                gap_param_ext_scan_duration, gap_param_ext_scan_period);
}

/* The per-PHY records of the parameter request: Coded only when the PHY set is just
 * Coded, else 1M first (followed by Coded when both are scanned). */
bool send_scan_param(void)
{
    T_BTIF_LE_EXT_SCAN_PARAM records[GAP_EXT_SCAN_PHY_RECORDS];
    const uint8_t first = gap_param_ext_scan_phys == GAP_EXT_SCAN_PHYS_CODED_BIT
                              ? LE_SCAN_PHY_LE_CODED
                              : LE_SCAN_PHY_LE_1M;
    for (uint8_t i = 0; i < GAP_EXT_SCAN_PHY_RECORDS; ++i)
    {
        const T_GAP_LE_EXT_SCAN_PARAM *p = &gap_ext_scan_phy_param[(first + i) % 2];
        records[i].scan_type = p->scan_type;
        records[i].scan_interval = p->scan_interval;
        records[i].scan_window = p->scan_window;
    }
    return btif_le_ext_scan_param_set_req(gap_param_ext_scan_local_addr_type,
                                          gap_param_ext_scan_filter_policy, gap_param_ext_scan_phys,
                                          records);
}

/* Parameters the controller refused were not applied: they stay marked as changed,
 * so the next start sends them again. */
void handle_param_set_rsp(uint16_t cause)
{
    if (cause == 0)
        gap_set_ext_scan_param = false;
    if (cause == 0 && send_scan_enable(1))
        return;
    set_scan_state(GAP_SCAN_STATE_IDLE, cause);
}

void handle_scan_rsp(uint16_t cause)
{
    switch (gap_device_state.gap_scan_state)
    {
    case GAP_SCAN_STATE_START:
        gap_device_state.gap_scan_state =
            cause == 0 ? GAP_SCAN_STATE_SCANNING : GAP_SCAN_STATE_IDLE;
        break;
    case GAP_SCAN_STATE_STOP:
        gap_device_state.gap_scan_state =
            cause == 0 ? GAP_SCAN_STATE_IDLE : GAP_SCAN_STATE_SCANNING;
        break;
    default:
        break;
    }
    gap_send_dev_state(cause);
}

void handle_report(T_BTIF_LE_EXT_ADV_REPORT_INFO *p_info)
{
    if (gap_app_cb != NULL)
    {
        T_LE_CB_DATA cb_data;
        cb_data.p_le_ext_adv_report_info = p_info;
        gap_app_cb(GAP_MSG_LE_EXT_ADV_REPORT_INFO, &cb_data);
    }
    if (p_info->p_data != NULL && p_info->data_len != 0)
        btif_buffer_put(p_info->p_data);
}

void handle_scan_timeout(void)
{
    if (gap_device_state.gap_scan_state != GAP_SCAN_STATE_SCANNING)
        LEKIT_PRINT_ERROR("le_scan_handle_scan_timeout_info: invalid state %d",
                          gap_device_state.gap_scan_state);
    set_scan_state(GAP_SCAN_STATE_IDLE, 0);
}

bool value_u8(uint8_t len, const void *p_value, uint8_t max, uint8_t *p_out)
{
    if (len != 1 || p_value == NULL || *(const uint8_t *)p_value > max)
        return false;
    *p_out = *(const uint8_t *)p_value;
    return true;
}

bool value_u16(uint8_t len, const void *p_value, uint16_t *p_out)
{
    if (len != 2 || p_value == NULL)
        return false;
    memcpy(p_out, p_value, sizeof(uint16_t));
    return true;
}

} // namespace

extern "C"
{

void le_ext_scan_init_state(void)
{
    gap_param_ext_scan_local_addr_type = GAP_LOCAL_ADDR_LE_PUBLIC;
    gap_param_ext_scan_filter_policy = GAP_SCAN_FILTER_ANY;
    gap_param_ext_scan_phys = GAP_EXT_SCAN_PHYS_1M_BIT;
    gap_param_ext_scan_filter_duplicates = GAP_SCAN_FILTER_DUPLICATE_ENABLE;
    gap_param_ext_scan_duration = 0;
    gap_param_ext_scan_period = 0;
    for (uint8_t i = 0; i < GAP_EXT_SCAN_PHY_RECORDS; ++i)
    {
        gap_ext_scan_phy_param[i].scan_type = GAP_SCAN_MODE_ACTIVE;
        gap_ext_scan_phy_param[i].scan_interval = 0x0040;
        gap_ext_scan_phy_param[i].scan_window = 0x0020;
    }
    gap_set_ext_scan_param = true;
}

T_GAP_CAUSE le_ext_scan_set_param(T_LE_EXT_SCAN_PARAM_TYPE param, uint8_t len, void *p_value)
{
    bool ok = false;
    switch (param)
    {
    case GAP_PARAM_EXT_SCAN_LOCAL_ADDR_TYPE:
        ok = value_u8(len, p_value, MAX_LOCAL_ADDR_TYPE, &gap_param_ext_scan_local_addr_type);
        gap_set_ext_scan_param = gap_set_ext_scan_param || ok;
        break;
    case GAP_PARAM_EXT_SCAN_FILTER_POLICY:
        ok = value_u8(len, p_value, 0xFF, &gap_param_ext_scan_filter_policy);
        gap_set_ext_scan_param = gap_set_ext_scan_param || ok;
        break;
    case GAP_PARAM_EXT_SCAN_PHYS:
        ok = value_u8(len, p_value, GAP_EXT_SCAN_PHYS_ALL, &gap_param_ext_scan_phys);
        gap_set_ext_scan_param = gap_set_ext_scan_param || ok;
        break;
    case GAP_PARAM_EXT_SCAN_FILTER_DUPLICATES:
        ok = value_u8(len, p_value, 0xFF, &gap_param_ext_scan_filter_duplicates);
        break;
    case GAP_PARAM_EXT_SCAN_DURATION:
        ok = value_u16(len, p_value, &gap_param_ext_scan_duration);
        break;
    case GAP_PARAM_EXT_SCAN_PERIOD:
        ok = value_u16(len, p_value, &gap_param_ext_scan_period);
        break;
    default:
        break;
    }
    if (!ok)
    {
        LEKIT_PRINT_ERROR("le_ext_scan_set_param: invalid param 0x%x", param);
        return GAP_CAUSE_INVALID_PARAM;
    }
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_scan_get_param(T_LE_EXT_SCAN_PARAM_TYPE param, void *p_value)
{
    if (p_value != NULL)
    {
        switch (param)
        {
        case GAP_PARAM_EXT_SCAN_LOCAL_ADDR_TYPE:
            *(uint8_t *)p_value = gap_param_ext_scan_local_addr_type;
            return GAP_CAUSE_SUCCESS;
        case GAP_PARAM_EXT_SCAN_FILTER_POLICY:
            *(uint8_t *)p_value = gap_param_ext_scan_filter_policy;
            return GAP_CAUSE_SUCCESS;
        case GAP_PARAM_EXT_SCAN_PHYS:
            *(uint8_t *)p_value = gap_param_ext_scan_phys;
            return GAP_CAUSE_SUCCESS;
        case GAP_PARAM_EXT_SCAN_FILTER_DUPLICATES:
            *(uint8_t *)p_value = gap_param_ext_scan_filter_duplicates;
            return GAP_CAUSE_SUCCESS;
        case GAP_PARAM_EXT_SCAN_DURATION:
            memcpy(p_value, &gap_param_ext_scan_duration, sizeof(uint16_t));
            return GAP_CAUSE_SUCCESS;
        case GAP_PARAM_EXT_SCAN_PERIOD:
            memcpy(p_value, &gap_param_ext_scan_period, sizeof(uint16_t));
            return GAP_CAUSE_SUCCESS;
        default:
            break;
        }
    }
    LEKIT_PRINT_ERROR("le_ext_scan_get_param: invalid param 0x%x", param);
    return GAP_CAUSE_INVALID_PARAM;
}

T_GAP_CAUSE le_ext_scan_set_phy_param(T_LE_EXT_SCAN_PHY_TYPE type, T_GAP_LE_EXT_SCAN_PARAM *p_param)
{
    if ((unsigned)type >= GAP_EXT_SCAN_PHY_RECORDS || p_param == NULL)
        return GAP_CAUSE_INVALID_PARAM;
    gap_ext_scan_phy_param[type] = *p_param;
    gap_set_ext_scan_param = true;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_scan_start(void)
{
    if (gap_device_state.gap_scan_state != GAP_SCAN_STATE_IDLE)
    {
        LEKIT_PRINT_ERROR("le_ext_scan_start: invalid state %d", gap_device_state.gap_scan_state);
        return GAP_CAUSE_INVALID_STATE;
    }
    const bool queued = gap_set_ext_scan_param ? send_scan_param() : send_scan_enable(1);
    if (!queued)
        return GAP_CAUSE_INVALID_STATE;
    set_scan_state(GAP_SCAN_STATE_START, 0);
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_scan_stop(void)
{
    if (gap_device_state.gap_scan_state != GAP_SCAN_STATE_SCANNING)
    {
        LEKIT_PRINT_ERROR("le_ext_scan_stop: invalid state %d", gap_device_state.gap_scan_state);
        return GAP_CAUSE_INVALID_STATE;
    }
    if (!send_scan_enable(0))
        return GAP_CAUSE_INVALID_STATE;
    set_scan_state(GAP_SCAN_STATE_STOP, 0);
    return GAP_CAUSE_SUCCESS;
}

bool le_ext_scan_handle_btif_msg(T_BTIF_UP_MSG *p_msg)
{
    switch (p_msg->command)
    {
    case BTIF_MSG_LE_EXT_SCAN_PARAM_SET_RSP:
        handle_param_set_rsp(p_msg->p.le_ext_scan_param_set_rsp.cause);
        break;
    case BTIF_MSG_LE_EXT_SCAN_RSP:
        handle_scan_rsp(p_msg->p.le_ext_scan_rsp.cause);
        break;
    case BTIF_MSG_LE_EXT_ADV_REPORT_INFO:
        handle_report(&p_msg->p.le_ext_adv_report_info);
        break;
    case BTIF_MSG_LE_SCAN_TIMEOUT_INFO:
        handle_scan_timeout();
        break;
    default:
        return false;
    }
    return true;
}

} // extern "C"
