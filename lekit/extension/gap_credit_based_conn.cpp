/*
 * gap_credit_based_conn: LE credit-based channels.
 *
 * Channel entries: free -> CONNECTING (le_coc_create, or an accepted incoming request)
 * -> CONNECTED (connection complete, cause 0) -> DISCONNECTING (le_coc_disc) -> free
 * (disconnection response 0); a failed response or completion and a disconnection
 * indication free an entry in any state.
 *
 * Credits here count SDUs: cur_credit starts at the stack's max_ds_credits, each SDU
 * handed to the stack takes one and each data response gives one back, so the stack
 * never holds more than it offered to take. The L2CAP credits of the channel itself
 * are the stack's business.
 */
#include "gap_credit_based_conn.h"

#include <string.h>

#include "bluetooth/gap/btif.h"
#include "bluetooth/gap/gap_le.h"
#include "bluetooth/gap/upperstack_config.h"
#include "lekit_handlers.h"
#include "lekit_log.h"
#include "os/os_mem.h"

extern "C"
{
T_LE_CHANN *gap_chann_table;
uint8_t gap_param_chann_num;
uint8_t gap_credits_threshold = 2;
uint8_t gap_credits_init = 8;
uint8_t gap_credits_local = 8;
uint16_t gap_coc_mtu = 200;
uint16_t gap_coc_mtu_max;
}

namespace
{

P_FUN_LE_COC_APP_CB gap_coc_app_cb;
/* The stack's configuration record as le_load_upper_stack_efuse gave it. */
T_OTP_UPPERSTACK otp_upper;

void app_cb(uint8_t coc_type, T_LE_COC_DATA *p_data)
{
    if (gap_coc_app_cb != NULL)
        gap_coc_app_cb(coc_type, p_data);
}

void report_state(uint8_t conn_id, uint16_t cid, uint8_t conn_state, uint16_t cause)
{
    T_LE_COC_CHANN_STATE state;
    state.conn_id = conn_id;
    state.cid = cid;
    state.conn_state = conn_state;
    state.cause = cause;
    T_LE_COC_DATA data;
    data.p_le_chann_state = &state;
    app_cb(GAP_COC_MSG_LE_CHANN_STATE, &data);
}

T_LE_CHANN *le_coc_chann_allocate(uint8_t conn_id, uint16_t cid)
{
    for (uint8_t i = 0; i < gap_param_chann_num; ++i)
    {
        T_LE_CHANN *p = &gap_chann_table[i];
        if (p->is_used && p->conn_id == conn_id && p->cid == cid)
        {
            LEKIT_PRINT_WARN("le_coc_chann_allocate: already exist");
            return p;
        }
    }
    for (uint8_t i = 0; i < gap_param_chann_num; ++i)
    {
        T_LE_CHANN *p = &gap_chann_table[i];
        if (!p->is_used)
        {
            memset(p, 0, sizeof(*p));
            p->is_used = true;
            p->conn_id = conn_id;
            p->cid = cid;
            return p;
        }
    }
    LEKIT_PRINT_ERROR("le_coc_chann_allocate: failed");
    return NULL;
}

T_LE_CHANN *le_coc_chann_find_by_cid(uint16_t cid)
{
    for (uint8_t i = 0; i < gap_param_chann_num; ++i)
    {
        if (gap_chann_table[i].is_used && gap_chann_table[i].cid == cid)
            return &gap_chann_table[i];
    }
    LEKIT_PRINT_ERROR("le_coc_chann_find_by_cid: not found cid 0x%02x", cid);
    return NULL;
}

T_LE_CHANN *le_coc_chann_find_by_link_id(uint16_t link_id, uint16_t cid)
{
    for (uint8_t i = 0; i < gap_param_chann_num; ++i)
    {
        T_LE_CHANN *p = &gap_chann_table[i];
        if (p->is_used && p->link_id == link_id && p->cid == cid)
            return p;
    }
    LEKIT_PRINT_ERROR("le_coc_chann_find_by_link_id: not found cid 0x%02x", cid);
    return NULL;
}

void le_coc_chann_release(T_LE_CHANN *p_chann)
{
    memset(p_chann, 0, sizeof(*p_chann));
}

uint8_t le_coc_chann_idle_count(void)
{
    uint8_t count = 0;
    for (uint8_t i = 0; i < gap_param_chann_num; ++i)
    {
        if (!gap_chann_table[i].is_used)
            ++count;
    }
    return count;
}

/* Frees an entry and reports it disconnected. */
void release_and_report(T_LE_CHANN *p_chann, uint16_t cause)
{
    const uint8_t conn_id = p_chann->conn_id;
    const uint16_t cid = p_chann->cid;
    le_coc_chann_release(p_chann);
    report_state(conn_id, cid, GAP_CHANN_STATE_DISCONNECTED, cause);
}

void handle_conn_rsp(const T_BTIF_LE_CREDIT_BASED_CONN_RSP *p_rsp)
{
    T_LE_CHANN *p_chann = le_coc_chann_find_by_link_id(p_rsp->link_id, 0);
    if (p_chann == NULL)
        return;
    if (p_rsp->cause != 0)
    {
        release_and_report(p_chann, p_rsp->cause);
        return;
    }
    p_chann->cid = p_rsp->channel;
}

void handle_conn_ind(const T_BTIF_LE_CREDIT_BASED_CONN_IND *p_ind)
{
    if (le_coc_chann_find_by_link_id(p_ind->link_id, p_ind->channel) != NULL)
    {
        LEKIT_PRINT_ERROR("le_handle_credit_based_conn_ind: channel exist");
        return;
    }
    uint16_t answer = BTIF_L2C_LE_CONN_ACCEPT;
    if (le_coc_chann_idle_count() == 0)
    {
        answer = BTIF_L2C_LE_CONN_NO_RESOURCES;
    }
    else
    {
        T_LE_LINK *p_link = le_link_find_by_link_id(p_ind->link_id);
        if (p_link != NULL)
        {
            T_LE_CHANN *p_chann = le_coc_chann_allocate(p_link->conn_id, p_ind->channel);
            if (p_chann == NULL)
                return;
            p_chann->conn_state = GAP_CHANN_STATE_CONNECTING;
            p_chann->link_id = p_ind->link_id;
            p_chann->le_psm = p_ind->le_psm;
            report_state(p_chann->conn_id, p_chann->cid, GAP_CHANN_STATE_CONNECTING, 0);
        }
        else
        {
            /* No link to keep the channel on: accepting would leave the peer with a
             * channel nothing here knows. */
            answer = BTIF_L2C_LE_CONN_NO_RESOURCES;
        }
    }
    btif_le_credit_based_conn_cfm(p_ind->link_id, p_ind->channel, gap_coc_mtu, gap_credits_local,
                                  gap_credits_threshold, answer);
}

void handle_conn_cmpl(const T_BTIF_LE_CREDIT_BASED_CONN_CMPL_INFO *p_info)
{
    T_LE_CHANN *p_chann = le_coc_chann_find_by_link_id(p_info->link_id, p_info->channel);
    if (p_chann == NULL)
    {
        LEKIT_PRINT_ERROR("le_handle_credit_based_conn_cmpl_info: channel not exist");
        return;
    }
    if (p_info->cause != 0)
    {
        release_and_report(p_chann, p_info->cause);
        return;
    }
    p_chann->remote_mtu = p_info->remote_mtu;
    p_chann->remote_credits = p_info->remote_credits;
    p_chann->max_ds_credits = p_info->max_ds_credits;
    p_chann->mtu = p_info->remote_mtu < gap_coc_mtu ? p_info->remote_mtu : gap_coc_mtu;
    p_chann->cur_credit = p_info->max_ds_credits;
    p_chann->conn_state = GAP_CHANN_STATE_CONNECTED;
    report_state(p_chann->conn_id, p_chann->cid, GAP_CHANN_STATE_CONNECTED, 0);
}

void handle_disconn_rsp(const T_BTIF_LE_CREDIT_BASED_CHANN_RSP *p_rsp)
{
    T_LE_CHANN *p_chann = le_coc_chann_find_by_link_id(p_rsp->link_id, p_rsp->channel);
    if (p_chann == NULL || p_rsp->cause != 0)
        return;
    release_and_report(p_chann, 0);
}

void handle_disconn_ind(const T_BTIF_LE_CREDIT_BASED_CHANN_RSP *p_ind)
{
    T_LE_CHANN *p_chann = le_coc_chann_find_by_link_id(p_ind->link_id, p_ind->channel);
    if (p_chann == NULL)
        return;
    const uint8_t conn_id = p_chann->conn_id;
    const uint16_t cid = p_chann->cid;
    le_coc_chann_release(p_chann);
    btif_le_credit_based_disconn_cfm(p_ind->link_id, p_ind->channel);
    report_state(conn_id, cid, GAP_CHANN_STATE_DISCONNECTED, p_ind->cause);
}

void handle_data_ind(T_BTIF_LE_CREDIT_BASED_DATA_IND *p_ind)
{
    T_LE_CHANN *p_chann = le_coc_chann_find_by_link_id(p_ind->link_id, p_ind->channel);
    if (p_chann == NULL)
        return;
    T_LE_COC_RECEIVE_DATA rx;
    rx.conn_id = p_chann->conn_id;
    rx.cid = p_chann->cid;
    rx.value_len = p_ind->value_len;
    rx.p_data = p_ind->data + p_ind->gap;
    T_LE_COC_DATA data;
    data.p_le_receive_data = &rx;
    app_cb(GAP_COC_MSG_LE_RECEIVE_DATA, &data);
    btif_le_credit_based_data_cfm(p_ind->link_id, p_ind->channel, 0);
}

void handle_data_rsp(const T_BTIF_LE_CREDIT_BASED_CHANN_RSP *p_rsp)
{
    T_LE_CHANN *p_chann = le_coc_chann_find_by_link_id(p_rsp->link_id, p_rsp->channel);
    if (p_chann == NULL)
        return;
    p_chann->cur_credit = (uint16_t)(p_chann->cur_credit + 1);
    T_LE_COC_SEND_DATA sent;
    sent.conn_id = p_chann->conn_id;
    sent.cid = p_chann->cid;
    sent.cause = p_rsp->cause;
    sent.credit = (uint8_t)p_chann->cur_credit;
    T_LE_COC_DATA data;
    data.p_le_send_data = &sent;
    app_cb(GAP_COC_MSG_LE_SEND_DATA, &data);
}

} // namespace

extern "C"
{

void le_coc_init_state(void)
{
    gap_chann_table = NULL;
    gap_param_chann_num = 0;
    gap_credits_threshold = 2;
    gap_credits_init = 8;
    gap_credits_local = 8;
    gap_coc_mtu = 200;
    gap_coc_mtu_max = 0;
    gap_coc_app_cb = NULL;
    memset(&otp_upper, 0, sizeof(otp_upper));
}

bool le_coc_init(uint8_t chann_num)
{
    le_load_upper_stack_efuse(&otp_upper);
    if (chann_num > otp_upper.le_l2c_chann_num)
    {
        LEKIT_PRINT_ERROR("le_coc_init falied: chann_num %d > efuse setting %d", chann_num,
                          otp_upper.le_l2c_chann_num);
        return false;
    }
    gap_coc_mtu = otp_upper.le_rx_sdu_buf_size;
    gap_coc_mtu_max = otp_upper.le_rx_sdu_buf_size;
    gap_credits_init = otp_upper.le_l2c_rx_credit;
    gap_credits_local = otp_upper.le_l2c_rx_credit;

    /* A second initialisation replaces the table. */
    if (gap_chann_table != NULL)
        os_mem_free(gap_chann_table);
    gap_chann_table = NULL;
    gap_param_chann_num = 0;
    T_LE_CHANN *p_table =
        (T_LE_CHANN *)os_mem_zalloc(RAM_TYPE_DATA_ON, (size_t)chann_num * sizeof(T_LE_CHANN));
    if (p_table == NULL)
    {
        LEKIT_PRINT_ERROR("le_coc_init: alloc failed");
        return false;
    }
    gap_chann_table = p_table;
    gap_param_chann_num = chann_num;
    return true;
}

void le_coc_register_app_cb(P_FUN_LE_COC_APP_CB app_callback)
{
    gap_coc_app_cb = app_callback;
}

T_GAP_CAUSE le_coc_set_param(T_LE_COC_PARAM_TYPE param, uint8_t len, void *p_value)
{
    if (p_value != NULL)
    {
        if (param == COC_PARAM_CREDITS_THRESHOLD && len == 1 &&
            *(uint8_t *)p_value <= gap_credits_init)
        {
            gap_credits_threshold = *(uint8_t *)p_value;
            return GAP_CAUSE_SUCCESS;
        }
        if (param == COC_PARAM_LOCAL_MTU && len == 2)
        {
            uint16_t mtu;
            memcpy(&mtu, p_value, sizeof(mtu));
            if (mtu <= gap_coc_mtu_max)
            {
                gap_coc_mtu = mtu;
                return GAP_CAUSE_SUCCESS;
            }
        }
    }
    LEKIT_PRINT_ERROR("le_coc_set_param: invalid param 0x%x", param);
    return GAP_CAUSE_INVALID_PARAM;
}

T_GAP_CAUSE le_coc_get_chann_param(T_LE_COC_CHANN_PARAM_TYPE param, void *p_value, uint16_t cid)
{
    T_LE_CHANN *p_chann = le_coc_chann_find_by_cid(cid);
    if (p_chann == NULL)
        return GAP_CAUSE_INVALID_PARAM;
    if (p_chann->conn_state != GAP_CHANN_STATE_CONNECTED)
        return GAP_CAUSE_INVALID_STATE;
    uint16_t value;
    switch (param)
    {
    case COC_CHANN_PARAM_CUR_CREDITS:
        value = p_chann->cur_credit;
        break;
    case COC_CHANN_PARAM_MAX_CREDITS:
        value = p_chann->max_ds_credits;
        break;
    case COC_CHANN_PARAM_MTU:
        value = p_chann->mtu;
        break;
    default:
        LEKIT_PRINT_ERROR("le_coc_get_chann_param: param error 0x%x", param);
        return GAP_CAUSE_INVALID_PARAM;
    }
    if (p_value == NULL)
        return GAP_CAUSE_INVALID_PARAM;
    memcpy(p_value, &value, sizeof(value));
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_coc_create(uint8_t conn_id, uint16_t le_psm)
{
    if (!le_link_check_conn_id_internal(__func__, conn_id))
        return GAP_CAUSE_NON_CONN;
    if (le_coc_chann_idle_count() == 0)
        return GAP_CAUSE_CONN_LIMIT;
    T_LE_CHANN *p_chann = le_coc_chann_allocate(conn_id, 0);
    if (p_chann == NULL)
        return GAP_CAUSE_NO_RESOURCE;
    p_chann->conn_state = GAP_CHANN_STATE_CONNECTING;
    p_chann->link_id = gap_link_table[conn_id].link_id;
    p_chann->le_psm = le_psm;
    if (!btif_le_credit_based_conn_req(p_chann->link_id, le_psm, gap_coc_mtu, gap_credits_local,
                                       gap_credits_threshold))
    {
        le_coc_chann_release(p_chann);
        return GAP_CAUSE_SEND_REQ_FAILED;
    }
    report_state(conn_id, 0, GAP_CHANN_STATE_CONNECTING, 0);
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_coc_disc(uint16_t cid)
{
    T_LE_CHANN *p_chann = le_coc_chann_find_by_cid(cid);
    if (p_chann == NULL)
        return GAP_CAUSE_INVALID_PARAM;
    if (p_chann->conn_state != GAP_CHANN_STATE_CONNECTED)
        return GAP_CAUSE_INVALID_STATE;
    p_chann->conn_state = GAP_CHANN_STATE_DISCONNECTING;
    if (!btif_le_credit_based_disconn_req(p_chann->link_id, cid))
    {
        /* Nothing was asked of the stack: the channel stays usable. */
        p_chann->conn_state = GAP_CHANN_STATE_CONNECTED;
        return GAP_CAUSE_SEND_REQ_FAILED;
    }
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_coc_send_data(uint16_t cid, uint8_t *p_data, uint16_t data_len)
{
    T_LE_CHANN *p_chann = le_coc_chann_find_by_cid(cid);
    if (p_chann == NULL)
    {
        LEKIT_PRINT_ERROR("le_coc_send_data: invalid cid");
        return GAP_CAUSE_INVALID_PARAM;
    }
    if (p_chann->conn_state != GAP_CHANN_STATE_CONNECTED)
    {
        LEKIT_PRINT_ERROR("le_coc_send_data: invalid state");
        return GAP_CAUSE_INVALID_STATE;
    }
    if (data_len > p_chann->mtu)
    {
        LEKIT_PRINT_ERROR("le_coc_send_data: invalid pdu size");
        return GAP_CAUSE_INVALID_PDU_SIZE;
    }
    if (p_data == NULL || data_len == 0)
        return GAP_CAUSE_INVALID_PARAM;
    if (p_chann->cur_credit == 0)
    {
        LEKIT_PRINT_ERROR("le_coc_send_data: invalid credit");
        return GAP_CAUSE_NO_RESOURCE;
    }
    uint8_t *p_buffer =
        (uint8_t *)btif_buffer_get(gap_param_ds_pool_id, data_len, gap_param_ds_data_offset);
    if (p_buffer == NULL)
        return GAP_CAUSE_NO_RESOURCE;
    memcpy(p_buffer + gap_param_ds_data_offset, p_data, data_len);
    if (!btif_le_credit_based_data_req(p_buffer, p_chann->link_id, cid, data_len,
                                       gap_param_ds_data_offset))
    {
        /* The stack keeps only buffers it accepted. */
        btif_buffer_put(p_buffer);
        return GAP_CAUSE_SEND_REQ_FAILED;
    }
    p_chann->cur_credit = (uint16_t)(p_chann->cur_credit - 1);
    return GAP_CAUSE_SUCCESS;
}

T_GAP_CAUSE le_coc_reg_psm(uint16_t le_psm, uint8_t action)
{
    return btif_le_credit_based_psm_reg_req(le_psm, action) ? GAP_CAUSE_SUCCESS
                                                            : GAP_CAUSE_SEND_REQ_FAILED;
}

T_GAP_CAUSE le_coc_set_psm_security(uint16_t le_psm, bool active, T_LE_COC_SECURITY_MODE mode,
                                    uint8_t key_size)
{
    return btif_le_credit_based_security_reg_req(le_psm, active, (uint8_t)mode, key_size)
               ? GAP_CAUSE_SUCCESS
               : GAP_CAUSE_SEND_REQ_FAILED;
}

bool le_handle_credit_based_btif_msg(T_BTIF_UP_MSG *p_msg)
{
    switch (p_msg->command)
    {
    case BTIF_MSG_LE_CREDIT_BASED_CONN_RSP:
        handle_conn_rsp(&p_msg->p.le_credit_based_conn_rsp);
        return true;
    case BTIF_MSG_LE_CREDIT_BASED_CONN_IND:
        handle_conn_ind(&p_msg->p.le_credit_based_conn_ind);
        return true;
    case BTIF_MSG_LE_CREDIT_BASED_CONN_CMPL_INFO:
        handle_conn_cmpl(&p_msg->p.le_credit_based_conn_cmpl_info);
        return true;
    case BTIF_MSG_LE_CREDIT_BASED_DISCONN_RSP:
        handle_disconn_rsp(&p_msg->p.le_credit_based_disconn_rsp);
        return true;
    case BTIF_MSG_LE_CREDIT_BASED_DISCONN_IND:
        handle_disconn_ind(&p_msg->p.le_credit_based_disconn_ind);
        return true;
    case BTIF_MSG_LE_CREDIT_BASED_DATA_IND:
        handle_data_ind(&p_msg->p.le_credit_based_data_ind);
        return true;
    case BTIF_MSG_LE_CREDIT_BASED_DATA_RSP:
        handle_data_rsp(&p_msg->p.le_credit_based_data_rsp);
        return true;
    case BTIF_MSG_LE_CREDIT_BASED_SEND_CREDIT_RSP:
    case BTIF_MSG_LE_CREDIT_BASED_CREDIT_INFO:
        return true;
    case BTIF_MSG_LE_CREDIT_BASED_SECURITY_REG_RSP:
    {
        T_LE_COC_SET_PSM_SECURITY_RSP rsp;
        rsp.cause = p_msg->p.le_credit_based_security_reg_rsp.cause;
        T_LE_COC_DATA data;
        data.p_le_set_psm_security_rsp = &rsp;
        app_cb(GAP_COC_MSG_LE_SET_PSM_SECURITY, &data);
        return true;
    }
    case BTIF_MSG_LE_CREDIT_BASED_PSM_REG_RSP:
    {
        T_LE_COC_REG_PSM_RSP rsp;
        rsp.le_psm = p_msg->p.le_credit_based_psm_reg_rsp.le_psm;
        rsp.cause = p_msg->p.le_credit_based_psm_reg_rsp.cause;
        T_LE_COC_DATA data;
        data.p_le_reg_psm_rsp = &rsp;
        app_cb(GAP_COC_MSG_LE_REG_PSM, &data);
        return true;
    }
    default:
        return false;
    }
}

} // extern "C"
