/*
 * gap_ext_adv: extended advertising sets.
 *
 * One setting runs at a time (gap_update_adv): its steps still to do are the bits of
 * gap_update_param_flags; each request is sent when the controller has answered the
 * previous one. The data steps send the set's data in pieces of at most
 * GAP_EXT_ADV_PDU_MAX_LEN octets, keeping their progress in the set's offset.
 *
 * A request the stack refuses to queue would never be answered, and the module would
 * wait for it forever; such a refusal therefore ends the operation at once with
 * GAP_CAUSE_SEND_REQ_FAILED (returned by the call that made the request, or reported
 * as the setting's result when the refused request was a later step).
 */
#include "gap_ext_adv.h"

#include <string.h>

#include "bluetooth/gap/gap_callback_le.h"
#include "bluetooth/gap/gap_msg.h"
#include "lekit_handlers.h"
#include "lekit_log.h"

extern "C"
{
T_LE_EXT_ADV gap_ext_adv[GAP_MAX_EXT_ADV_SETS];
uint16_t gap_param_le_max_ext_adv_len;
uint8_t gap_param_le_max_num_of_adv_sets;
}

namespace
{

constexpr uint8_t ALL_STEPS = EXT_ADV_SET_ADV_PARAS | EXT_ADV_SET_ADV_DATA |
                              EXT_ADV_SET_SCAN_RSP_DATA | EXT_ADV_SET_RANDOM_ADDR;
constexpr uint8_t DATA_TYPE_ADV = 0;
constexpr uint8_t DATA_TYPE_SCAN_RSP = 1;
constexpr uint8_t FRAG_PREFERENCE = 1;

/* The set whose setting runs, the steps it still has to do, whether an enable or
 * disable request is outstanding, the set being removed. */
T_LE_EXT_ADV *gap_update_adv;
uint8_t gap_update_param_flags;
bool gap_adv_enable_procedure;
uint8_t gap_remove_set_handle = GAP_INVALID_ADV_HANDLE;

T_LE_EXT_ADV *find(uint8_t adv_handle)
{
    if (adv_handle >= GAP_MAX_EXT_ADV_SETS || !gap_ext_adv[adv_handle].is_used)
        return NULL;
    return &gap_ext_adv[adv_handle];
}

void app_cb(uint8_t cb_type, T_LE_CB_DATA *p_data)
{
    if (gap_app_cb != NULL)
        gap_app_cb(cb_type, p_data);
}

void state_change(T_LE_EXT_ADV *p_adv, uint8_t new_state, uint16_t cause)
{
    p_adv->state = new_state;
    T_IO_MSG msg;
    msg.type = IO_MSG_TYPE_BT_STATUS;
    msg.subtype = GAP_MSG_LE_EXT_ADV_STATE_CHANGE;
    msg.u.buf = NULL;
    msg.u.param =
        (uint32_t)p_adv->adv_handle | ((uint32_t)new_state << 8) | ((uint32_t)cause << 16);
    gap_send_msg_to_app(&msg);
}

/* Flags of EXT_ADV_SET_AUTO, from the event properties. */
uint8_t auto_flags(uint16_t prop)
{
    if (prop & GAP_EXT_ADV_EVT_PROP_USE_LEGACY_ADV)
    {
        if (prop & GAP_EXT_ADV_EVT_PROP_DIRECTED_ADV)
            return EXT_ADV_SET_ADV_PARAS;
        uint8_t flags = EXT_ADV_SET_ADV_PARAS | EXT_ADV_SET_ADV_DATA;
        if (prop & GAP_EXT_ADV_EVT_PROP_SCANNABLE_ADV)
            flags |= EXT_ADV_SET_SCAN_RSP_DATA;
        return flags;
    }
    if (prop & GAP_EXT_ADV_EVT_PROP_SCANNABLE_ADV)
        return EXT_ADV_SET_ADV_PARAS | EXT_ADV_SET_SCAN_RSP_DATA;
    return EXT_ADV_SET_ADV_PARAS | EXT_ADV_SET_ADV_DATA;
}

/* The next piece of one kind of data: complete, first, intermediate or last fragment. */
bool send_data(T_LE_EXT_ADV *p_adv, uint8_t data_type)
{
    const bool scan = data_type == DATA_TYPE_SCAN_RSP;
    const uint16_t len = scan ? p_adv->scan_data_len : p_adv->adv_data_len;
    uint16_t *p_offset = scan ? &p_adv->scan_data_offset : &p_adv->adv_data_offset;
    uint8_t *p_data = scan ? p_adv->p_scan_data : p_adv->p_adv_data;
    const uint8_t step = scan ? EXT_ADV_SET_SCAN_RSP_DATA : EXT_ADV_SET_ADV_DATA;

    uint8_t op;
    uint16_t piece;
    if (*p_offset == 0)
    {
        if (len <= GAP_EXT_ADV_PDU_MAX_LEN)
        {
            op = BTIF_LE_ADV_FRAG_OP_CMPL_ADV_DATA;
            piece = len;
        }
        else
        {
            op = BTIF_LE_ADV_FRAG_OP_FIRST_FRAG;
            piece = GAP_EXT_ADV_PDU_MAX_LEN;
        }
    }
    else
    {
        const uint16_t rest = (uint16_t)(len - *p_offset);
        if (rest <= GAP_EXT_ADV_PDU_MAX_LEN)
        {
            op = BTIF_LE_ADV_FRAG_OP_LAST_FRAG;
            piece = rest;
        }
        else
        {
            op = BTIF_LE_ADV_FRAG_OP_INTERMEDIATE_FRAG;
            piece = GAP_EXT_ADV_PDU_MAX_LEN;
        }
    }
    uint8_t *p_piece = p_data != NULL ? p_data + *p_offset : NULL;
    const bool queued = btif_le_ext_adv_data_set_req(data_type, p_adv->adv_handle, op,
                                                     FRAG_PREFERENCE, (uint8_t)piece, p_piece);
    *p_offset = (uint16_t)(*p_offset + piece);
    if (*p_offset >= len)
    {
        gap_update_param_flags &= (uint8_t)~step;
        *p_offset = 0;
    }
    return queued;
}

/* Sends the first pending step; returns it, or 0 when the request was queued. */
uint8_t le_ext_adv_set_by_steps(T_LE_EXT_ADV *p_adv)
{
    if (gap_update_param_flags & EXT_ADV_SET_ADV_PARAS)
    {
        gap_update_param_flags &= (uint8_t)~EXT_ADV_SET_ADV_PARAS;
        const bool queued = btif_le_ext_adv_param_set_req(
            p_adv->adv_handle, p_adv->adv_event_prop, p_adv->primary_adv_interval_min,
            p_adv->primary_adv_interval_max, p_adv->primary_adv_channel_map,
            p_adv->own_address_type, p_adv->peer_address_type, p_adv->peer_address,
            p_adv->filter_policy, p_adv->tx_power, p_adv->primary_adv_phy,
            p_adv->secondary_adv_max_skip, p_adv->secondary_adv_phy, p_adv->adv_sid,
            p_adv->scan_req_notification_enable);
        return queued ? 0 : EXT_ADV_SET_ADV_PARAS;
    }
    if (gap_update_param_flags & EXT_ADV_SET_SCAN_RSP_DATA)
        return send_data(p_adv, DATA_TYPE_SCAN_RSP) ? 0 : EXT_ADV_SET_SCAN_RSP_DATA;
    if (gap_update_param_flags & EXT_ADV_SET_ADV_DATA)
        return send_data(p_adv, DATA_TYPE_ADV) ? 0 : EXT_ADV_SET_ADV_DATA;
    if (gap_update_param_flags & EXT_ADV_SET_RANDOM_ADDR)
    {
        gap_update_param_flags &= (uint8_t)~EXT_ADV_SET_RANDOM_ADDR;
        return btif_le_set_adv_set_rand_addr_req(p_adv->random_addr, p_adv->adv_handle)
                   ? 0
                   : EXT_ADV_SET_RANDOM_ADDR;
    }
    return 0;
}

/* Ends the running setting and reports its result. A failed setting leaves no data
 * half sent: the next one starts both kinds from their beginning. */
void end_setting(uint16_t cause, uint8_t flag)
{
    T_LE_EXT_ADV *p_adv = gap_update_adv;
    gap_update_adv = NULL;
    gap_update_param_flags = 0;
    if (p_adv == NULL)
        return;
    p_adv->adv_data_offset = 0;
    p_adv->scan_data_offset = 0;

    T_LE_EXT_ADV_START_SETTING_RSP rsp;
    rsp.cause = cause;
    rsp.adv_handle = p_adv->adv_handle;
    rsp.flag = flag;
    T_LE_CB_DATA cb_data;
    cb_data.p_le_ext_adv_start_setting_rsp = &rsp;
    app_cb(GAP_MSG_LE_EXT_ADV_START_SETTING, &cb_data);
}

/* After a successful step: the next one, or the end of the setting. */
void next_step(void)
{
    if (gap_update_param_flags == 0)
    {
        end_setting(GAP_CAUSE_SUCCESS, 0);
        return;
    }
    const uint8_t refused = le_ext_adv_set_by_steps(gap_update_adv);
    if (refused != 0)
        end_setting(GAP_CAUSE_SEND_REQ_FAILED, refused);
}

void step_answered(uint16_t cause, uint8_t step)
{
    if (gap_update_adv == NULL)
        return;
    if (cause != 0)
    {
        end_setting(cause, step);
        return;
    }
    gap_update_adv->setting_flag |= step;
    next_step();
}

void handle_param_set_rsp(const T_BTIF_LE_EXT_ADV_PARAM_SET_RSP *p_rsp)
{
    if (gap_update_adv != NULL && p_rsp->cause == 0)
        gap_update_adv->selected_tx_power = p_rsp->selected_tx_power;
    step_answered(p_rsp->cause, EXT_ADV_SET_ADV_PARAS);
}

void handle_data_set_rsp(const T_BTIF_LE_EXT_ADV_DATA_SET_RSP *p_rsp)
{
    step_answered(p_rsp->cause, p_rsp->data_type == DATA_TYPE_SCAN_RSP ? EXT_ADV_SET_SCAN_RSP_DATA
                                                                       : EXT_ADV_SET_ADV_DATA);
}

void handle_enable_rsp(const T_BTIF_LE_EXT_ADV_ENABLE_RSP *p_rsp)
{
    const bool enable = p_rsp->mode != 0;
    for (uint8_t i = 0; i < GAP_MAX_EXT_ADV_SETS; ++i)
    {
        T_LE_EXT_ADV *p_adv = &gap_ext_adv[i];
        if (!p_adv->is_used)
            continue;
        if (enable && p_adv->state == EXT_ADV_STATE_START)
        {
            state_change(p_adv, p_rsp->cause == 0 ? EXT_ADV_STATE_ADVERTISING : EXT_ADV_STATE_IDLE,
                         p_rsp->cause);
        }
        else if (!enable && p_adv->state == EXT_ADV_STATE_STOP)
        {
            /* The controller reports no set terminated after a disable, so a disabled
             * set is idle once the disable succeeded. */
            state_change(p_adv, p_rsp->cause != 0 ? EXT_ADV_STATE_ADVERTISING : EXT_ADV_STATE_IDLE,
                         p_rsp->cause);
        }
    }
    gap_adv_enable_procedure = false;
    T_LE_CB_DATA cb_data;
    cb_data.le_cause = p_rsp->cause;
    app_cb(enable ? GAP_MSG_LE_EXT_ADV_ENABLE : GAP_MSG_LE_EXT_ADV_DISABLE, &cb_data);
}

void handle_modify_rsp(const T_BTIF_LE_MODIFY_ADV_SET_RSP *p_rsp)
{
    if (p_rsp->op == BTIF_LE_ADV_SET_OP_REMOVE)
    {
        const uint8_t adv_handle = gap_remove_set_handle;
        gap_remove_set_handle = GAP_INVALID_ADV_HANDLE;
        if (p_rsp->cause == 0)
        {
            T_LE_EXT_ADV *p_adv = find(adv_handle);
            if (p_adv == NULL)
            {
                LEKIT_PRINT_ERROR("le_ext_adv_handle_le_modify_adv_set_rsp: not find adv handle %d",
                                  adv_handle);
                return;
            }
            memset(p_adv, 0, sizeof(*p_adv));
        }
        T_LE_EXT_ADV_REMOVE_SET_RSP rsp;
        rsp.cause = p_rsp->cause;
        rsp.adv_handle = adv_handle;
        T_LE_CB_DATA cb_data;
        cb_data.p_le_ext_adv_remove_set_rsp = &rsp;
        app_cb(GAP_MSG_LE_EXT_ADV_REMOVE_SET, &cb_data);
    }
    else if (p_rsp->op == BTIF_LE_ADV_SET_OP_CLEAR)
    {
        if (p_rsp->cause == 0)
            memset(gap_ext_adv, 0, sizeof(gap_ext_adv));
        T_LE_EXT_ADV_CLEAR_SET_RSP rsp;
        rsp.cause = p_rsp->cause;
        T_LE_CB_DATA cb_data;
        cb_data.p_le_ext_adv_clear_set_rsp = &rsp;
        app_cb(GAP_MSG_LE_EXT_ADV_CLEAR_SET, &cb_data);
    }
}

void handle_terminated(const T_BTIF_LE_ADV_SET_TERMINATED_INFO *p_info)
{
    T_LE_EXT_ADV *p_adv = find(p_info->adv_handle);
    if (p_adv == NULL)
    {
        LEKIT_PRINT_ERROR("le_ext_adv_handle_le_adv_set_terminated_info: not finde adv_handle %d",
                          p_info->adv_handle);
        return;
    }
    state_change(p_adv, EXT_ADV_STATE_IDLE, p_info->cause);
}

void handle_high_duty_timeout(void)
{
    for (uint8_t i = 0; i < GAP_MAX_EXT_ADV_SETS; ++i)
    {
        T_LE_EXT_ADV *p_adv = &gap_ext_adv[i];
        if (p_adv->is_used && p_adv->state == EXT_ADV_STATE_ADVERTISING &&
            (p_adv->adv_event_prop & GAP_EXT_ADV_EVT_PROP_HDC_DIRECTED_ADV))
        {
            state_change(p_adv, EXT_ADV_STATE_IDLE, 0);
            return;
        }
    }
}

/* Checks the handle list of an enable or disable request and builds its records. */
T_GAP_CAUSE build_set_records(uint8_t num_of_sets, const uint8_t *adv_handle,
                              T_BTIF_LE_EXT_ADV_SET_PARAM *p_records, bool enable)
{
    if (num_of_sets < 1 || num_of_sets > GAP_MAX_EXT_ADV_SETS || adv_handle == NULL)
        return GAP_CAUSE_INVALID_PARAM;
    if (gap_adv_enable_procedure)
        return GAP_CAUSE_ALREADY_IN_REQ;
    for (uint8_t i = 0; i < num_of_sets; ++i)
    {
        const T_LE_EXT_ADV *p_adv = find(adv_handle[i]);
        if (p_adv == NULL)
            return GAP_CAUSE_NOT_FIND;
        if ((p_adv->setting_flag & EXT_ADV_SET_ADV_PARAS) == 0)
            return GAP_CAUSE_INVALID_PARAM;
        p_records[i].adv_handle = p_adv->adv_handle;
        p_records[i].duration = enable ? p_adv->duration : 0;
        p_records[i].max_ext_adv_evt = enable ? p_adv->max_ext_adv_evt : 0;
    }
    return GAP_CAUSE_SUCCESS;
}

} // namespace

extern "C"
{

void le_ext_adv_init_state(void)
{
    memset(gap_ext_adv, 0, sizeof(gap_ext_adv));
    gap_update_adv = NULL;
    gap_update_param_flags = 0;
    gap_adv_enable_procedure = false;
    gap_remove_set_handle = GAP_INVALID_ADV_HANDLE;
    gap_param_le_max_ext_adv_len = 0;
    gap_param_le_max_num_of_adv_sets = 0;
}

uint8_t le_ext_adv_create_adv_handle(void)
{
    for (uint8_t i = 0; i < GAP_MAX_EXT_ADV_SETS; ++i)
    {
        if (!gap_ext_adv[i].is_used)
        {
            memset(&gap_ext_adv[i], 0, sizeof(gap_ext_adv[i]));
            gap_ext_adv[i].is_used = true;
            gap_ext_adv[i].adv_handle = i;
            return i;
        }
    }
    LEKIT_PRINT_ERROR("le_ext_adv_allocate: failed");
    return GAP_INVALID_ADV_HANDLE;
}

T_GAP_CAUSE le_ext_adv_get_param(T_LE_EXT_ADV_PARAM_TYPE param, void *p_value)
{
    if (p_value != NULL)
    {
        switch (param)
        {
        case GAP_PARAM_EXT_ADV_MAX_DATA_LEN:
            memcpy(p_value, &gap_param_le_max_ext_adv_len, sizeof(uint16_t));
            return GAP_CAUSE_SUCCESS;
        case GAP_PARAM_EXT_ADV_MAX_SETS:
            *(uint8_t *)p_value = gap_param_le_max_num_of_adv_sets;
            return GAP_CAUSE_SUCCESS;
        default:
            break;
        }
    }
    LEKIT_PRINT_ERROR("le_ext_adv_get_param: invalid param 0x%x", param);
    return GAP_CAUSE_INVALID_PARAM;
}

T_GAP_CAUSE le_ext_adv_set_adv_param(
    uint8_t adv_handle, uint16_t adv_event_prop, uint32_t primary_adv_interval_min,
    uint32_t primary_adv_interval_max, uint8_t primary_adv_channel_map,
    T_GAP_LOCAL_ADDR_TYPE own_address_type, T_GAP_REMOTE_ADDR_TYPE peer_address_type,
    uint8_t *p_peer_address, T_GAP_ADV_FILTER_POLICY filter_policy, uint8_t tx_power,
    T_GAP_PHYS_PRIM_ADV_TYPE primary_adv_phy, uint8_t secondary_adv_max_skip,
    T_GAP_PHYS_TYPE secondary_adv_phy, uint8_t adv_sid, bool scan_req_notification_enable)
{
    T_LE_EXT_ADV *p_adv = find(adv_handle);
    if (p_adv == NULL)
        return GAP_CAUSE_NOT_FIND;
    p_adv->adv_event_prop = adv_event_prop;
    p_adv->primary_adv_interval_min = primary_adv_interval_min;
    p_adv->primary_adv_interval_max = primary_adv_interval_max;
    p_adv->primary_adv_channel_map = primary_adv_channel_map;
    p_adv->own_address_type = (uint8_t)own_address_type;
    p_adv->peer_address_type = (uint8_t)peer_address_type;
    if (p_peer_address != NULL)
        memcpy(p_adv->peer_address, p_peer_address, GAP_BD_ADDR_LEN);
    p_adv->filter_policy = (uint8_t)filter_policy;
    p_adv->tx_power = tx_power;
    p_adv->primary_adv_phy = (uint8_t)primary_adv_phy;
    p_adv->secondary_adv_max_skip = secondary_adv_max_skip;
    p_adv->secondary_adv_phy = (uint8_t)secondary_adv_phy;
    p_adv->adv_sid = adv_sid;
    p_adv->scan_req_notification_enable = scan_req_notification_enable ? 1 : 0;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_adv_set_adv_data(uint8_t adv_handle, uint16_t adv_data_len, uint8_t *p_adv_data)
{
    T_LE_EXT_ADV *p_adv = find(adv_handle);
    if (p_adv == NULL)
        return GAP_CAUSE_NOT_FIND;
    if (adv_data_len > GAP_EXT_ADV_MAX_TOTAL_LEN || (adv_data_len > 0 && p_adv_data == NULL))
        return GAP_CAUSE_INVALID_PARAM;
    p_adv->adv_data_len = adv_data_len;
    p_adv->p_adv_data = p_adv_data;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_adv_set_scan_response_data(uint8_t adv_handle, uint16_t scan_data_len,
                                              uint8_t *p_scan_data)
{
    T_LE_EXT_ADV *p_adv = find(adv_handle);
    if (p_adv == NULL)
        return GAP_CAUSE_NOT_FIND;
    if (scan_data_len > GAP_EXT_ADV_MAX_TOTAL_LEN || (scan_data_len > 0 && p_scan_data == NULL))
        return GAP_CAUSE_INVALID_PARAM;
    p_adv->scan_data_len = scan_data_len;
    p_adv->p_scan_data = p_scan_data;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_adv_set_random(uint8_t adv_handle, uint8_t *random_address)
{
    T_LE_EXT_ADV *p_adv = find(adv_handle);
    if (p_adv == NULL)
        return GAP_CAUSE_NOT_FIND;
    if (random_address == NULL)
        return GAP_CAUSE_INVALID_PARAM;
    memcpy(p_adv->random_addr, random_address, GAP_BD_ADDR_LEN);
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_adv_set_adv_enable_param(uint8_t adv_handle, uint16_t duration,
                                            uint8_t max_ext_adv_evt)
{
    T_LE_EXT_ADV *p_adv = find(adv_handle);
    if (p_adv == NULL)
        return GAP_CAUSE_NOT_FIND;
    p_adv->duration = duration;
    p_adv->max_ext_adv_evt = max_ext_adv_evt;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_adv_start_setting(uint8_t adv_handle, uint8_t update_flags)
{
    T_LE_EXT_ADV *p_adv = find(adv_handle);
    if (p_adv == NULL)
        return GAP_CAUSE_NOT_FIND;
    if (update_flags == EXT_ADV_SET_AUTO)
        update_flags = auto_flags(p_adv->adv_event_prop);
    /* Only the four steps exist; a setting with none of them would never end. */
    update_flags &= ALL_STEPS;
    if (update_flags == 0)
        return GAP_CAUSE_INVALID_PARAM;
    if (gap_update_adv != NULL)
        return GAP_CAUSE_ALREADY_IN_REQ;
    const bool idle = p_adv->state == EXT_ADV_STATE_IDLE;
    const bool live_data_only =
        p_adv->state == EXT_ADV_STATE_ADVERTISING &&
        (update_flags & (EXT_ADV_SET_ADV_PARAS | EXT_ADV_SET_RANDOM_ADDR)) == 0;
    if (!idle && !live_data_only)
        return GAP_CAUSE_INVALID_STATE;

    gap_update_adv = p_adv;
    gap_update_param_flags = update_flags;
    p_adv->adv_data_offset = 0;
    p_adv->scan_data_offset = 0;
    if (le_ext_adv_set_by_steps(p_adv) != 0)
    {
        gap_update_adv = NULL;
        gap_update_param_flags = 0;
        p_adv->adv_data_offset = 0;
        p_adv->scan_data_offset = 0;
        return GAP_CAUSE_SEND_REQ_FAILED;
    }
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_adv_enable(uint8_t num_of_sets, uint8_t *adv_handle)
{
    T_BTIF_LE_EXT_ADV_SET_PARAM records[GAP_MAX_EXT_ADV_SETS];
    const T_GAP_CAUSE cause = build_set_records(num_of_sets, adv_handle, records, true);
    if (cause != GAP_CAUSE_SUCCESS)
        return cause;
    if (!btif_le_ext_adv_enable_req(1, num_of_sets, records))
        return GAP_CAUSE_SEND_REQ_FAILED;
    for (uint8_t i = 0; i < num_of_sets; ++i)
    {
        T_LE_EXT_ADV *p_adv = find(adv_handle[i]);
        if (p_adv->state == EXT_ADV_STATE_IDLE)
            state_change(p_adv, EXT_ADV_STATE_START, 0);
    }
    gap_adv_enable_procedure = true;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_adv_disable(uint8_t num_of_sets, uint8_t *adv_handle)
{
    T_BTIF_LE_EXT_ADV_SET_PARAM records[GAP_MAX_EXT_ADV_SETS];
    const T_GAP_CAUSE cause = build_set_records(num_of_sets, adv_handle, records, false);
    if (cause != GAP_CAUSE_SUCCESS)
        return cause;
    if (!btif_le_ext_adv_enable_req(0, num_of_sets, records))
        return GAP_CAUSE_SEND_REQ_FAILED;
    for (uint8_t i = 0; i < num_of_sets; ++i)
    {
        T_LE_EXT_ADV *p_adv = find(adv_handle[i]);
        if (p_adv->state == EXT_ADV_STATE_ADVERTISING)
            state_change(p_adv, EXT_ADV_STATE_STOP, 0);
    }
    gap_adv_enable_procedure = true;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_adv_remove_set(uint8_t adv_handle)
{
    T_LE_EXT_ADV *p_adv = find(adv_handle);
    if (p_adv == NULL)
        return GAP_CAUSE_NOT_FIND;
    if (p_adv->state != EXT_ADV_STATE_IDLE || p_adv == gap_update_adv)
        return GAP_CAUSE_INVALID_STATE;
    if (gap_remove_set_handle != GAP_INVALID_ADV_HANDLE)
        return GAP_CAUSE_ALREADY_IN_REQ;
    if (!btif_le_modify_adv_set_req(BTIF_LE_ADV_SET_OP_REMOVE, adv_handle))
        return GAP_CAUSE_SEND_REQ_FAILED;
    gap_remove_set_handle = adv_handle;
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_ext_adv_clear_set(void)
{
    for (uint8_t i = 0; i < GAP_MAX_EXT_ADV_SETS; ++i)
    {
        const T_LE_EXT_ADV *p_adv = &gap_ext_adv[i];
        if (p_adv->is_used &&
            (p_adv->state == EXT_ADV_STATE_START || p_adv->state == EXT_ADV_STATE_ADVERTISING))
        {
            LEKIT_PRINT_ERROR("le_ext_adv_clear_set: adv_handle %d, invalid state 0x%02x", i,
                              p_adv->state);
            return GAP_CAUSE_INVALID_STATE;
        }
    }
    if (!btif_le_modify_adv_set_req(BTIF_LE_ADV_SET_OP_CLEAR, 0))
        return GAP_CAUSE_SEND_REQ_FAILED;
    return GAP_CAUSE_SUCCESS;
}

bool le_ext_adv_handle_btif_msg(T_BTIF_UP_MSG *p_msg)
{
    switch (p_msg->command)
    {
    case BTIF_MSG_LE_EXT_ADV_PARAM_SET_RSP:
        handle_param_set_rsp(&p_msg->p.le_ext_adv_param_set_rsp);
        return true;
    case BTIF_MSG_LE_EXT_ADV_DATA_SET_RSP:
        handle_data_set_rsp(&p_msg->p.le_ext_adv_data_set_rsp);
        return true;
    case BTIF_MSG_LE_SET_ADV_SET_RAND_ADDR_RSP:
        step_answered(p_msg->p.le_set_adv_set_rand_addr_rsp.cause, EXT_ADV_SET_RANDOM_ADDR);
        return true;
    case BTIF_MSG_LE_EXT_ADV_ENABLE_RSP:
        handle_enable_rsp(&p_msg->p.le_ext_adv_enable_rsp);
        return true;
    case BTIF_MSG_LE_MODIFY_ADV_SET_RSP:
        handle_modify_rsp(&p_msg->p.le_modify_adv_set_rsp);
        return true;
    case BTIF_MSG_LE_ADV_SET_TERMINATED_INFO:
        handle_terminated(&p_msg->p.le_adv_set_terminated_info);
        return true;
    case BTIF_MSG_LE_SCAN_REQ_RECEIVED_INFO:
    {
        T_LE_CB_DATA cb_data;
        cb_data.p_le_scan_req_received_info = &p_msg->p.le_scan_req_received_info;
        app_cb(GAP_MSG_LE_SCAN_REQ_RECEIVED_INFO, &cb_data);
        return true;
    }
    case BTIF_MSG_LE_HIGH_DUTY_ADV_TIMEOUT_INFO:
        handle_high_duty_timeout();
        return false;
    case BTIF_MSG_LE_EXT_ADV_MODE_RSP:
        if (p_msg->p.le_ext_adv_mode_rsp.cause == 0)
        {
            gap_param_le_max_ext_adv_len = p_msg->p.le_ext_adv_mode_rsp.le_max_ext_adv_len;
            gap_param_le_max_num_of_adv_sets = p_msg->p.le_ext_adv_mode_rsp.le_max_num_of_adv_sets;
        }
        return false;
    default:
        return false;
    }
}

} // extern "C"
