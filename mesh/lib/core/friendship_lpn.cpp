/*
 * Friendship, low power node role: Friend Request and the choice of an offer,
 * friendship credentials, polling with its receive delay and window, Friend Update with
 * the friend's IV index and Key Refresh state, the subscription list at the friend,
 * friend loss after unanswered polls, and Friend Clear when leaving.
 *
 * Only the chosen friend is listened to: a Friend Update or a subscription list
 * confirmation counts only from the address of the slot's friend on the slot's
 * friendship credentials, an offer only from a unicast address.
 */
#include <stddef.h>
#include <string.h>

#include "friendship_lpn.h"
#include "mesh_access.h"
#include "mesh_inner_msg.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "platform_diagnose.h"
#include "platform_misc.h"
#include "platform_os.h"

#define MM_ID MM_FRND

static lpn_ctx_t lpn_ctx;

/* ---- helpers ---- */

static bool lpn_addr_is_unicast(uint16_t addr)
{
    return addr != 0 && (addr & 0x8000u) == 0;
}

static bool lpn_frnd_key(uint16_t net_key_index)
{
    return net_key_index < mesh_node.net_key_num && frnd_key_check(net_key_index);
}

static void lpn_notify(uint8_t fn_index, lpn_cb_type_t type, uint16_t fn_addr)
{
    if (lpn_ctx.pf_lpn_cb != NULL)
    {
        lpn_ctx.pf_lpn_cb(fn_index, type, fn_addr);
    }
}

static uint8_t lpn_element_num(void)
{
    return (uint8_t)mesh_node.element_queue.count;
}

/* Deletes the slot's friendship credentials, but only an entry derived from the slot's
 * master key. */
static void lpn_frnd_key_release(lpn_frnd_info_t *pinfo)
{
    uint16_t index = pinfo->frnd_key_index;
    if (index < mesh_node.net_key_num &&
        mesh_node.net_key_list[index].key_state != MESH_KEY_STATE_INVALID &&
        net_key_is_frnd_key(index) &&
        (mesh_node.net_key_list[index].net_key_index_g & 0x7FFFu) == pinfo->master_key_index)
    {
        net_key_delete(index);
    }
    pinfo->frnd_key_index = mesh_node.net_key_num;
}

uint32_t lpn_poll_retry_interval(uint8_t fn_index)
{
    if (fn_index >= lpn_ctx.fn_num)
    {
        return MESH_LPN_FRND_POLL_TIMEOUT_PERIOD;
    }
    uint32_t interval = (uint32_t)mesh_node.frnd_rx_delay +
                        lpn_ctx.frnd_info[fn_index].frnd_offer.rx_window + mesh_node.frnd_rx_widen;
    return interval > MESH_LPN_FRND_POLL_TIMEOUT_PERIOD ? interval
                                                        : MESH_LPN_FRND_POLL_TIMEOUT_PERIOD;
}

/* A scheduler task of type LPN_ADV: the advertisement, idle_time with the radio idle,
 * then scan_time listening. */
static uint8_t *lpn_task_get(uint32_t idle_time, uint32_t scan_time, gap_sched_task_t **pptask)
{
    uint8_t *pbuffer = (uint8_t *)gap_sched_task_get();
    if (pbuffer == NULL)
    {
        return NULL;
    }
    gap_sched_task_t *ptask = (gap_sched_task_t *)(pbuffer - offsetof(gap_sched_task_t, adv_data));
    ptask->type = GAP_SCHED_TYPE_LPN_ADV;
    ptask->idle_time = idle_time;
    ptask->scan_time = scan_time;
    *pptask = ptask;
    return pbuffer;
}

static bool lpn_net_send(uint8_t *pbuffer, uint8_t pdu_len, uint16_t dst, uint8_t ttl,
                         uint16_t net_key_index)
{
    mesh_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    mesh_msg_cfg(&msg);
    msg.pbuffer = pbuffer;
    msg.msg_offset = TRANS_PDU_OFFSET;
    msg.msg_len = pdu_len;
    msg.src = mesh_node.unicast_addr;
    msg.dst = dst;
    msg.seq = mesh_seq_use();
    msg.ttl = ttl & 0x7Fu;
    msg.ctl = 1;
    msg.iv_index = iv_index_get_tx_value();
    msg.net_key_index = net_key_index;
    return net_send(&msg) == MESH_MSG_SEND_CAUSE_SUCCESS;
}

/* Ends the receive window of the slot's request or poll early. */
static void lpn_quit_window(lpn_frnd_info_t *pinfo)
{
    if (pinfo->poll_flag != NULL)
    {
        gap_sched_quit(pinfo->poll_flag);
        pinfo->poll_flag = NULL;
    }
}

/* ---- messages sent ---- */

static void frnd_req(uint8_t fn_index)
{
    lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[fn_index];
    printi("frnd_req: index = %d", fn_index);
    gap_sched_task_t *ptask = NULL;
    uint8_t *pbuffer =
        lpn_task_get(MESH_LPN_FRND_OFFER_RX_DELAY, MESH_LPN_FRND_OFFER_TIMEOUT_PERIOD, &ptask);
    if (pbuffer == NULL)
    {
        return;
    }
    ptask->pf_cb = frnd_poll_cb;
    ptask->cb_params = ptask;
    ptask->cb_data = fn_index;

    frnd_msg_t msg;
    msg.opcode = TRANS_FRND_REQ;
    msg.req.criteria = pinfo->criteria;
    msg.req.criteria.rfu = 0;
    msg.req.rx_delay = pinfo->rx_delay;
    msg.req.poll_to = pinfo->poll_timeout;
    msg.req.pr_addr = pinfo->fn_addr;
    msg.req.element_num = lpn_element_num();
    msg.req.lpn_counter = lpn_ctx.lpn_counter;
    pinfo->lpn_counter = lpn_ctx.lpn_counter++;
    uint8_t len = frnd_msg_build(&msg, pbuffer + TRANS_PDU_OFFSET);
    pinfo->poll_flag = ptask;
    if (!lpn_net_send(pbuffer, len, MESH_GROUP_ADDR_ALL_FRND, 0, pinfo->master_key_index))
    {
        /* The network layer did not take the task: no window will open. */
        pinfo->poll_flag = NULL;
    }
}

static void frnd_poll(uint8_t fn_index)
{
    lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[fn_index];
    uint32_t half_widen = mesh_node.frnd_rx_widen / 2u;
    uint32_t idle_time =
        mesh_node.frnd_rx_delay > half_widen ? mesh_node.frnd_rx_delay - half_widen : 0u;
    uint32_t scan_time = (uint32_t)pinfo->frnd_offer.rx_window + mesh_node.frnd_rx_widen;
    gap_sched_task_t *ptask = NULL;
    uint8_t *pbuffer = lpn_task_get(idle_time, scan_time, &ptask);
    if (pbuffer == NULL)
    {
        /* The timer repeats the poll. */
        return;
    }
    ptask->pf_cb = frnd_poll_cb;
    ptask->cb_params = ptask;
    ptask->cb_data = fn_index;

    frnd_msg_t msg;
    msg.opcode = TRANS_FRND_POLL;
    msg.poll.fsn = pinfo->fsn ? 1 : 0;
    msg.poll.padding = 0;
    uint8_t len = frnd_msg_build(&msg, pbuffer + TRANS_PDU_OFFSET);
    printi("frnd_poll: fsn = %d", msg.poll.fsn);
    pinfo->poll_flag = ptask;
    if (!lpn_net_send(pbuffer, len, pinfo->offer_src, 0, pinfo->frnd_key_index))
    {
        pinfo->poll_flag = NULL;
    }
}

/* Friend Clear to the slot's friend. */
static void frnd_clear(uint8_t fn_index)
{
    const lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[fn_index];
    printi("frnd_clear: fn idx %d, fn addr 0x%04x", fn_index, pinfo->fn_addr);
    uint8_t *pbuffer = (uint8_t *)gap_sched_task_get();
    if (pbuffer == NULL)
    {
        return;
    }
    frnd_msg_t msg;
    msg.opcode = TRANS_FRND_CLEAR;
    msg.clear.lpn_addr = mesh_node.unicast_addr;
    msg.clear.lpn_counter = pinfo->lpn_counter;
    uint8_t len = frnd_msg_build(&msg, pbuffer + TRANS_PDU_OFFSET);
    (void)lpn_net_send(pbuffer, len, pinfo->fn_addr, 127, pinfo->master_key_index);
}

bool frnd_sub_list_add_rm(uint8_t fn_index, uint16_t *addr, uint8_t addr_num, bool add_rm)
{
    if (fn_index >= lpn_ctx.fn_num || (addr == NULL && addr_num != 0))
    {
        return false;
    }
    lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[fn_index];
    if (pinfo->lpn_state != LPN_FSM_ESTABLISHED)
    {
        return false;
    }
    if (addr_num > FRND_SUB_LIST_ADDR_MAX)
    {
        addr_num = FRND_SUB_LIST_ADDR_MAX;
    }
    gap_sched_task_t *ptask = NULL;
    uint8_t *pbuffer = lpn_task_get(mesh_node.frnd_rx_delay, pinfo->frnd_offer.rx_window, &ptask);
    if (pbuffer == NULL)
    {
        return false;
    }
    frnd_msg_t msg;
    msg.opcode = add_rm ? TRANS_FRND_SUB_LIST_ADD : TRANS_FRND_SUB_LIST_RM;
    msg.sub_list.tran_num = pinfo->tran_num;
    msg.sub_list.addr_num = addr_num;
    for (uint8_t i = 0; i < addr_num; i++)
    {
        msg.sub_list.group_addr[i] = addr[i];
    }
    uint8_t len = frnd_msg_build(&msg, pbuffer + TRANS_PDU_OFFSET);
    return lpn_net_send(pbuffer, len, pinfo->fn_addr, 0, pinfo->frnd_key_index);
}

/* ---- lifecycle ---- */

bool lpn_init(uint8_t fn_num, pf_lpn_cb_t pf_lpn_cb)
{
    if (mesh_node.features.lpn == MESH_FEATURE_UNSUPPORTED)
    {
        printe("lpn_init: fail, lpn features is not supported!");
        return false;
    }
    if (fn_num > mesh_node.net_key_num / 2u)
    {
        printe("lpn_init: fail, fn num is limited by net key num!");
        return false;
    }
    if (lpn_ctx.frnd_info != NULL)
    {
        lpn_deinit();
    }
    lpn_frnd_info_t *pinfo = NULL;
    if (fn_num != 0)
    {
        pinfo = (lpn_frnd_info_t *)plt_zalloc((uint32_t)fn_num * sizeof(lpn_frnd_info_t),
                                              RAM_TYPE_DATA_ON);
    }
    if (pinfo == NULL)
    {
        printe("lpn_init: fail to allocate memory!");
        return false;
    }
    for (uint8_t i = 0; i < fn_num; i++)
    {
        pinfo[i].frnd_key_index = mesh_node.net_key_num;
    }
    lpn_ctx.frnd_info = pinfo;
    lpn_ctx.fn_num = fn_num;
    lpn_ctx.pf_lpn_cb = pf_lpn_cb;
    mesh_node.frnd_key_num = fn_num;
    mesh_node.features.lpn = MESH_FEATURE_ENABLE;
    return true;
}

void lpn_deinit(void)
{
    if (lpn_ctx.frnd_info != NULL)
    {
        for (uint8_t i = 0; i < lpn_ctx.fn_num; i++)
        {
            if (lpn_ctx.frnd_info[i].lpn_timer != NULL)
            {
                plt_timer_delete(lpn_ctx.frnd_info[i].lpn_timer, 0);
            }
        }
        plt_free(lpn_ctx.frnd_info, RAM_TYPE_DATA_ON);
    }
    memset(&lpn_ctx, 0, sizeof(lpn_ctx));
}

static void lpn_ctx_clear(uint8_t fn_index)
{
    lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[fn_index];
    if (pinfo->lpn_timer != NULL)
    {
        plt_timer_delete(pinfo->lpn_timer, 0);
        pinfo->lpn_timer = NULL;
    }
    if (pinfo->lpn_state == LPN_FSM_POLL || pinfo->lpn_state == LPN_FSM_ESTABLISHED)
    {
        lpn_frnd_key_release(pinfo);
    }
    pinfo->frnd_key_index = mesh_node.net_key_num;
    pinfo->lpn_state = LPN_FSM_IDLE;
}

lpn_req_reason_t lpn_req(uint8_t frnd_index, uint16_t net_key_index,
                         const lpn_req_params_t *p_req_params)
{
    if (p_req_params == NULL ||
        p_req_params->poll_timeout - FRND_POLL_TIMEOUT_MIN >
            FRND_POLL_TIMEOUT_MAX - FRND_POLL_TIMEOUT_MIN ||
        p_req_params->poll_timeout <= p_req_params->poll_interval ||
        p_req_params->poll_interval == 0 || p_req_params->criteria.min_queue_size_log == 0)
    {
        return LPN_REQ_REASON_REQ_PARAMS_INVALID;
    }
    if (net_key_index >= mesh_node.net_key_num ||
        mesh_node.net_key_list[net_key_index].key_state == MESH_KEY_STATE_INVALID ||
        net_key_is_frnd_key(net_key_index))
    {
        return LPN_REQ_REASON_NET_KEY_INDEX_INVALID;
    }
    for (uint8_t i = 0; i < lpn_ctx.fn_num; i++)
    {
        if (lpn_ctx.frnd_info[i].lpn_state != LPN_FSM_IDLE &&
            lpn_ctx.frnd_info[i].master_key_index == net_key_index)
        {
            return LPN_REQ_REASON_FRND_ON_SAME_NET_KEY_INDEX;
        }
    }
    if (frnd_index >= lpn_ctx.fn_num)
    {
        return LPN_REQ_REASON_FRND_INDEX_INVALID;
    }
    lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[frnd_index];
    if (pinfo->lpn_state != LPN_FSM_IDLE)
    {
        return LPN_REQ_REASON_FRND_ALREADY_EXIST_OR_ESTABLISING;
    }
    if (pinfo->lpn_timer != NULL)
    {
        plt_timer_change_period(pinfo->lpn_timer, MESH_LPN_FRND_WAIT_PERIOD, 0);
    }
    else
    {
        pinfo->lpn_timer = plt_timer_create("lpn", MESH_LPN_FRND_WAIT_PERIOD, false,
                                            MESH_FRIENDSHIP_TIMER_ID, lpn_timeout_cb);
        if (pinfo->lpn_timer == NULL)
        {
            printe("lpn_req: fail, timer is not created");
            return LPN_REQ_REASON_RESOURCE_INSUFFICIENT;
        }
    }
    pinfo->lpn_state = LPN_FSM_WAIT_OFFER;
    pinfo->master_key_index = net_key_index;
    pinfo->frnd_key_index = mesh_node.net_key_num;
    pinfo->poll_interval = p_req_params->poll_interval;
    pinfo->poll_timeout = p_req_params->poll_timeout;
    pinfo->rx_delay = mesh_node.frnd_rx_delay;
    pinfo->criteria = p_req_params->criteria;
    pinfo->offer_src = 0;
    pinfo->poll_count = 0;
    frnd_req(frnd_index);
    plt_timer_start(pinfo->lpn_timer, 0);
    return LPN_REQ_REASON_SUCCESS;
}

bool lpn_clear(uint8_t fn_index)
{
    if (fn_index >= lpn_ctx.fn_num || lpn_ctx.frnd_info[fn_index].lpn_state != LPN_FSM_ESTABLISHED)
    {
        return false;
    }
    frnd_clear(fn_index);
    lpn_ctx_clear(fn_index);
    lpn_notify(fn_index, LPN_CB_TYPE_FRIENDSHIP_LOST, lpn_ctx.frnd_info[fn_index].fn_addr);
    return true;
}

/* ---- credentials ---- */

static bool lpn_frnd_key_gen(uint8_t fn_index)
{
    const lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[fn_index];
    uint8_t p[9];
    p[0] = 0x01;
    p[1] = (uint8_t)(mesh_node.unicast_addr >> 8);
    p[2] = (uint8_t)mesh_node.unicast_addr;
    p[3] = (uint8_t)(pinfo->offer_src >> 8);
    p[4] = (uint8_t)pinfo->offer_src;
    p[5] = (uint8_t)(pinfo->lpn_counter >> 8);
    p[6] = (uint8_t)pinfo->lpn_counter;
    p[7] = (uint8_t)(pinfo->frnd_offer.frnd_counter >> 8);
    p[8] = (uint8_t)pinfo->frnd_offer.frnd_counter;
    return frnd_key_update(pinfo->frnd_key_index, pinfo->master_key_index, p);
}

/* First established friendship on the master key, or fn_num. */
static uint8_t lpn_established_on(uint16_t master_key_index)
{
    for (uint8_t i = 0; i < lpn_ctx.fn_num; i++)
    {
        if (lpn_ctx.frnd_info[i].lpn_state == LPN_FSM_ESTABLISHED &&
            lpn_ctx.frnd_info[i].master_key_index == master_key_index)
        {
            return i;
        }
    }
    return lpn_ctx.fn_num;
}

uint16_t lpn_frnd_key_get(uint16_t master_key_index)
{
    uint8_t i = lpn_established_on(master_key_index);
    return i < lpn_ctx.fn_num ? lpn_ctx.frnd_info[i].frnd_key_index : mesh_node.net_key_num;
}

bool lpn_frnd_exist_by_key(uint16_t master_key_index)
{
    return lpn_established_on(master_key_index) < lpn_ctx.fn_num;
}

bool lpn_frnd_exist(void)
{
    for (uint8_t i = 0; i < lpn_ctx.fn_num; i++)
    {
        if (lpn_ctx.frnd_info[i].lpn_state == LPN_FSM_ESTABLISHED)
        {
            return true;
        }
    }
    return false;
}

void lpn_frnd_key_upd(uint16_t master_key_index)
{
    uint8_t i = lpn_established_on(master_key_index);
    if (i < lpn_ctx.fn_num)
    {
        (void)lpn_frnd_key_gen(i);
    }
}

void lpn_frnd_key_refresh(uint16_t master_key_index)
{
    uint8_t i = lpn_established_on(master_key_index);
    if (i < lpn_ctx.fn_num)
    {
        (void)net_key_refresh(lpn_ctx.frnd_info[i].frnd_key_index);
    }
}

bool lpn_filter(void)
{
    return false;
}

const lpn_frnd_info_t *lpn_frnd_info_get(uint8_t fn_index)
{
    return fn_index < lpn_ctx.fn_num ? &lpn_ctx.frnd_info[fn_index] : NULL;
}

/* ---- received messages ---- */

static void lpn_handle_frnd_offer(uint16_t fn_addr, const frnd_offer_t *poffer,
                                  uint16_t master_key_index, int8_t rssi)
{
    if (poffer->rx_window == 0)
    {
        printw("lpn_handle_frnd_offer: fail, rx window = 0");
        return;
    }
    for (uint8_t i = 0; i < lpn_ctx.fn_num; i++)
    {
        lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[i];
        if (pinfo->lpn_state != LPN_FSM_WAIT_OFFER || pinfo->master_key_index != master_key_index)
        {
            continue;
        }
        printi("lpn_handle_frnd_offer: rx frnd offer from 0x%04x, rx window = %d, queue size = %d, "
               "sub list = %d, rssi = %d:%d",
               fn_addr, poffer->rx_window, poffer->queue_size, poffer->sub_list_size, poffer->rssi,
               rssi);
        if (pinfo->offer_src == 0)
        {
            pinfo->offer_src = fn_addr;
            pinfo->offer_rssi = rssi;
            pinfo->frnd_offer = *poffer;
            plt_timer_change_period(pinfo->lpn_timer, MESH_LPN_FRND_OFFER_CHOOSE_DELAY, 0);
        }
        return;
    }
}

static void lpn_handle_frnd_upd(uint16_t fn_addr, uint16_t frnd_key_index, uint8_t loop,
                                const frnd_update_t *pupdate)
{
    if (pupdate->md > 1)
    {
        return;
    }
    uint8_t index = lpn_ctx.fn_num;
    for (uint8_t i = 0; i < lpn_ctx.fn_num; i++)
    {
        const lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[i];
        if ((pinfo->lpn_state == LPN_FSM_POLL || pinfo->lpn_state == LPN_FSM_ESTABLISHED) &&
            pinfo->offer_src == fn_addr && pinfo->frnd_key_index == frnd_key_index)
        {
            index = i;
            break;
        }
    }
    if (index == lpn_ctx.fn_num)
    {
        return;
    }
    lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[index];
    if (pinfo->lpn_state == LPN_FSM_POLL)
    {
        pinfo->fn_addr = pinfo->offer_src;
        pinfo->lpn_state = LPN_FSM_ESTABLISHED;
        pinfo->tran_num = 0;
        hb_msg_send(HB_TRIGGER_LPN);
        lpn_notify(index, LPN_CB_TYPE_ESTABLISH_SUCCESS, pinfo->fn_addr);
    }

    uint8_t steps = net_key_refresh_check(frnd_key_index, loop,
                                          (pupdate->flags & FRND_UPDATE_FLAG_KEY_REFRESH) != 0);
    for (uint8_t k = 1; k <= steps; k++)
    {
        printi("lpn_handle_frnd_upd: Key Refreshing Phase %d -> %d!", k, (k + 1) % 3);
        (void)net_key_refresh(frnd_key_index);
        (void)net_key_refresh(pinfo->master_key_index);
        for (uint16_t j = 0; j < mesh_node.app_key_num; j++)
        {
            const app_key_list_t *papp = &mesh_node.app_key_list[j];
            if (papp->key_state != MESH_KEY_STATE_INVALID &&
                papp->net_key_binding == pinfo->master_key_index)
            {
                (void)app_key_refresh(j);
            }
        }
    }
    (void)iv_index_update_try(pupdate->iv_index,
                              (pupdate->flags & FRND_UPDATE_FLAG_IV_UPDATE) != 0);

    pinfo->fsn = !pinfo->fsn;
    if (pinfo->poll_flag != NULL)
    {
        printt("lpn_handle_frnd_upd: quit poll scan");
        lpn_quit_window(pinfo);
    }
    if (pupdate->md == 1)
    {
        pinfo->poll_count = 1;
        frnd_poll(index);
        plt_timer_start(pinfo->lpn_timer, 0);
    }
    else
    {
        pinfo->poll_count = 0;
        plt_timer_change_period(pinfo->lpn_timer, pinfo->poll_interval * 100u, 0);
    }
}

void lpn_handle_cache_pkt(uint16_t frnd_key_index)
{
    for (uint8_t i = 0; i < lpn_ctx.fn_num; i++)
    {
        lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[i];
        if ((pinfo->lpn_state != LPN_FSM_POLL && pinfo->lpn_state != LPN_FSM_ESTABLISHED) ||
            pinfo->frnd_key_index != frnd_key_index)
        {
            continue;
        }
        if (pinfo->poll_flag != NULL)
        {
            printt("lpn_handle_cache_pkt: quit poll scan");
            lpn_quit_window(pinfo);
        }
        if (pinfo->lpn_state == LPN_FSM_POLL)
        {
            printw("lpn_handle_cache_pkt: fail, lpn misses the first frnd update & fn discarded "
                   "it!");
        }
        pinfo->fsn = !pinfo->fsn;
        pinfo->poll_count = 1;
        frnd_poll(i);
        plt_timer_start(pinfo->lpn_timer, 0);
        return;
    }
}

bool lpn_handle_msg(mesh_msg_p pmesh_msg)
{
    if (pmesh_msg == NULL || lpn_ctx.frnd_info == NULL)
    {
        return false;
    }
    uint8_t opcode = pmesh_msg->trans_opcode;
    if (opcode != TRANS_FRND_UPDATE && opcode != TRANS_FRND_OFFER &&
        opcode != TRANS_FRND_CLEAR_CONF && opcode != TRANS_FRND_SUB_LIST_CONF)
    {
        return false;
    }
    /* Consumed from here on, whether it passes its checks or not. */
    if (pmesh_msg->dst != mesh_node.unicast_addr || mesh_node.unicast_addr == 0 ||
        pmesh_msg->net_key_index >= mesh_node.net_key_num || !lpn_addr_is_unicast(pmesh_msg->src))
    {
        return true;
    }
    frnd_msg_t msg;
    const uint8_t *pdata =
        pmesh_msg->pbuffer != NULL ? pmesh_msg->pbuffer + pmesh_msg->msg_offset : NULL;
    if (!frnd_msg_parse(opcode, pdata, pmesh_msg->msg_len, &msg))
    {
        printw("lpn_handle_msg: fail, opcode %d with %d octets", opcode, pmesh_msg->msg_len);
        return true;
    }
    bool frnd_cred = lpn_frnd_key(pmesh_msg->net_key_index);
    switch (opcode)
    {
    case TRANS_FRND_UPDATE:
        if (frnd_cred)
        {
            lpn_handle_frnd_upd(pmesh_msg->src, pmesh_msg->net_key_index, pmesh_msg->net_key_loop,
                                &msg.update);
        }
        break;
    case TRANS_FRND_OFFER:
        if (!frnd_cred)
        {
            lpn_handle_frnd_offer(pmesh_msg->src, &msg.offer, pmesh_msg->net_key_index,
                                  pmesh_msg->rssi);
        }
        break;
    case TRANS_FRND_SUB_LIST_CONF:
        if (frnd_cred)
        {
            for (uint8_t i = 0; i < lpn_ctx.fn_num; i++)
            {
                lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[i];
                if (pinfo->lpn_state == LPN_FSM_ESTABLISHED &&
                    pinfo->frnd_key_index == pmesh_msg->net_key_index &&
                    pinfo->fn_addr == pmesh_msg->src)
                {
                    if (msg.sub_list_conf.tran_num == pinfo->tran_num)
                    {
                        printi("lpn_handle_msg: trans num %d acked", pinfo->tran_num);
                        pinfo->tran_num++;
                    }
                    break;
                }
            }
        }
        break;
    default: /* Friend Clear Confirm: nothing to do */
        break;
    }
    return true;
}

/* ---- timers ---- */

void frnd_poll_cb(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data)
{
    if (cb_data >= lpn_ctx.fn_num)
    {
        printe("frnd_poll_cb: fail, idx %d, fn num %d", cb_data, lpn_ctx.fn_num);
        return;
    }
    lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[cb_data];
    if (pinfo->poll_flag == NULL || stat == MESH_MSG_SEND_STAT_CANCEL)
    {
        printt("frnd_poll_cb: quit success");
    }
    /* Only the task whose window is open clears the mark: a newer poll may have set it. */
    if (pargs == NULL || pinfo->poll_flag == (gap_sched_task_t *)pargs)
    {
        pinfo->poll_flag = NULL;
    }
}

void lpn_timeout_cb(plt_timer_t ptimer)
{
    mesh_inner_msg_t msg;
    msg.type = MESH_LPN_TIMEOUT;
    msg.sub_type = 0;
    msg.pbuf = ptimer;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("lpn_timeout_cb: fail, send message failed!");
    }
}

void lpn_handle_timeout(plt_timer_t lpn_timer)
{
    if (lpn_timer == NULL)
    {
        return;
    }
    uint8_t index = lpn_ctx.fn_num;
    for (uint8_t i = 0; i < lpn_ctx.fn_num; i++)
    {
        if (lpn_ctx.frnd_info[i].lpn_timer == lpn_timer)
        {
            index = i;
            break;
        }
    }
    if (index == lpn_ctx.fn_num)
    {
        return;
    }
    if (plt_timer_is_active(lpn_timer))
    {
        printw("lpn_handle_timeout: fail, lpn_handle_timeout invalid!");
        return;
    }
    lpn_frnd_info_t *pinfo = &lpn_ctx.frnd_info[index];
    switch (pinfo->lpn_state)
    {
    case LPN_FSM_WAIT_OFFER:
    {
        printi("lpn_handle_timeout: Friendship establishing with fr addr = 0x%04x",
               pinfo->offer_src);
        uint16_t key_index = net_key_available();
        if (key_index >= mesh_node.net_key_num || pinfo->offer_src == 0)
        {
            lpn_ctx_clear(index);
            lpn_notify(index, LPN_CB_TYPE_ESTABLISH_FAIL_NO_OFFER, 0);
            return;
        }
        lpn_quit_window(pinfo);
        pinfo->frnd_key_index = key_index;
        if (!lpn_frnd_key_gen(index))
        {
            pinfo->frnd_key_index = mesh_node.net_key_num;
            lpn_ctx_clear(index);
            lpn_notify(index, LPN_CB_TYPE_ESTABLISH_FAIL_NO_OFFER, 0);
            return;
        }
        pinfo->lpn_state = LPN_FSM_POLL;
        pinfo->fsn = false;
        pinfo->poll_count = 1;
        frnd_poll(index);
        plt_timer_change_period(pinfo->lpn_timer, lpn_poll_retry_interval(index), 0);
        break;
    }
    case LPN_FSM_POLL:
    case LPN_FSM_ESTABLISHED:
        if (pinfo->poll_count >= MESH_LPN_FRND_POLL_TIMES)
        {
            printw("lpn_handle_timeout: frnd poll fail!");
            bool established = pinfo->lpn_state == LPN_FSM_ESTABLISHED;
            lpn_ctx_clear(index);
            if (established)
            {
                hb_msg_send(HB_TRIGGER_LPN);
                lpn_notify(index, LPN_CB_TYPE_FRIENDSHIP_LOST, pinfo->fn_addr);
            }
            else
            {
                lpn_notify(index, LPN_CB_TYPE_ESTABLISH_FAIL_NO_UPDATE, pinfo->fn_addr);
            }
            return;
        }
        {
            uint8_t jitter = 0;
            plt_rand(&jitter, 1);
            plt_timer_change_period(pinfo->lpn_timer, lpn_poll_retry_interval(index) + jitter, 0);
        }
        frnd_poll(index);
        pinfo->poll_count++;
        break;
    default:
        break;
    }
}
