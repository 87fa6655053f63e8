/*
 * Friendship, friend role: Friend Request and delayed Friend Offer, friendship
 * credentials, the friend queue of every LPN with its replacement rules, Friend Poll and
 * Friend Update, the LPN's subscription list, Friend Clear to and from other friends,
 * and the poll timeout.
 *
 * All queue entries are one block allocated at fn_init (lpn_num x queue_size); only
 * subscription list elements are allocated later, at most MESH_FRIENDSHIP_SUB_LIST_SIZE
 * per LPN. A queue never holds more than queue_size entries: when it is full the
 * oldest entry other than a Friend Update at its head is dropped for the new one.
 */
#include <stddef.h>
#include <string.h>

#include "friendship_fn.h"
#include "gap_scheduler.h"
#include "mesh_inner_msg.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "platform_diagnose.h"
#include "platform_list.h"
#include "platform_os.h"

#define MM_ID MM_FRND

fn_ctx_t fn_ctx;

/* ---- helpers ---- */

static bool fn_addr_is_unicast(uint16_t addr)
{
    return addr != 0 && (addr & 0x8000u) == 0;
}

static bool fn_addr_is_group_or_virtual(uint16_t addr)
{
    return (addr & 0x8000u) != 0;
}

/* The address is one of the LPN's elements. */
static bool fn_lpn_own(const fn_frnd_info_t *pinfo, uint16_t addr)
{
    return fn_addr_is_unicast(addr) && addr >= pinfo->lpn_addr &&
           (uint32_t)addr < (uint32_t)pinfo->lpn_addr + pinfo->element_num;
}

static bool fn_frnd_key(uint16_t net_key_index)
{
    return net_key_index < mesh_node.net_key_num && frnd_key_check(net_key_index);
}

/* Deletes the slot's friendship credentials, but only an entry that holds credentials
 * derived from the slot's master key (never a master key itself). */
static void fn_frnd_key_release(fn_frnd_info_t *pinfo)
{
    uint16_t index = pinfo->frnd_key_index;
    if (index < mesh_node.net_key_num &&
        mesh_node.net_key_list[index].key_state != MESH_KEY_STATE_INVALID &&
        net_key_is_frnd_key(index) &&
        (mesh_node.net_key_list[index].net_key_index_g & 0x7FFFu) == pinfo->master_key_index)
    {
        net_key_delete(index);
    }
}

static uint8_t fn_update_flags(uint16_t master_key_index)
{
    uint8_t flags = 0;
    if (master_key_index < mesh_node.net_key_num &&
        key_state_to_key_refresh_flag(mesh_node.net_key_list[master_key_index].key_state))
    {
        flags |= FRND_UPDATE_FLAG_KEY_REFRESH;
    }
    if (mesh_node.iv_update_flag)
    {
        flags |= FRND_UPDATE_FLAG_IV_UPDATE;
    }
    return flags;
}

static void fn_notify(uint8_t lpn_index, fn_cb_type_t type, uint16_t lpn_addr)
{
    if (fn_ctx.pf_fn_cb != NULL)
    {
        fn_ctx.pf_fn_cb(lpn_index, type, lpn_addr);
    }
}

/* A scheduler task's buffer, or NULL when the pool is empty. */
static uint8_t *fn_task_get(gap_sched_type_t type, uint32_t idle_time)
{
    uint8_t *pbuffer = (uint8_t *)gap_sched_task_get();
    if (pbuffer != NULL)
    {
        gap_sched_task_t *ptask =
            (gap_sched_task_t *)(pbuffer - offsetof(gap_sched_task_t, adv_data));
        ptask->type = type;
        ptask->idle_time = idle_time;
    }
    return pbuffer;
}

static void fn_net_send(uint8_t *pbuffer, uint8_t pdu_len, uint16_t src, uint16_t dst, uint32_t seq,
                        uint8_t ttl, bool ctl, uint32_t iv_index, uint16_t net_key_index)
{
    mesh_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    mesh_msg_cfg(&msg);
    msg.pbuffer = pbuffer;
    msg.msg_offset = TRANS_PDU_OFFSET;
    msg.msg_len = pdu_len;
    msg.src = src;
    msg.dst = dst;
    msg.seq = seq;
    msg.ttl = ttl & 0x7Fu;
    msg.ctl = ctl ? 1 : 0;
    msg.iv_index = iv_index;
    msg.net_key_index = net_key_index;
    (void)net_send(&msg);
}

/* Sends one control message of this node with a fresh sequence number. */
static void fn_send_ctl(const frnd_msg_t *pmsg, gap_sched_type_t type, uint32_t idle_time,
                        uint16_t dst, uint8_t ttl, uint16_t net_key_index)
{
    uint8_t *pbuffer = fn_task_get(type, idle_time);
    if (pbuffer == NULL)
    {
        return;
    }
    uint8_t len = frnd_msg_build(pmsg, pbuffer + TRANS_PDU_OFFSET);
    fn_net_send(pbuffer, len, mesh_node.unicast_addr, dst, mesh_seq_use(), ttl, true,
                iv_index_get_tx_value(), net_key_index);
}

/* Waiting time of an answer to a poll: on air frnd_tx_ahead before the LPN listens. */
static uint32_t fn_answer_idle_time(const fn_frnd_info_t *pinfo)
{
    return pinfo->rx_delay > mesh_node.frnd_tx_ahead
               ? (uint32_t)(pinfo->rx_delay - mesh_node.frnd_tx_ahead)
               : 0u;
}

/* ---- messages sent ---- */

static void frnd_offer(uint8_t lpn_index)
{
    const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    frnd_msg_t msg;
    msg.opcode = TRANS_FRND_OFFER;
    msg.offer.rx_window = mesh_node.frnd_rx_window;
    msg.offer.queue_size = fn_ctx.queue_size;
    msg.offer.sub_list_size = MESH_FRIENDSHIP_SUB_LIST_SIZE;
    msg.offer.rssi = pinfo->rssi;
    msg.offer.frnd_counter = pinfo->frnd_counter;
    fn_send_ctl(&msg, GAP_SCHED_TYPE_ADV, 0, pinfo->lpn_addr, 0, pinfo->master_key_index);
}

/* Friend Clear to the LPN's previous friend. */
static void frnd_clear(uint8_t lpn_index)
{
    const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    printi("frnd_clear: lpn idx %d, pr addr 0x%04x", lpn_index, pinfo->pr_addr);
    frnd_msg_t msg;
    msg.opcode = TRANS_FRND_CLEAR;
    msg.clear.lpn_addr = pinfo->lpn_addr;
    msg.clear.lpn_counter = pinfo->lpn_counter;
    fn_send_ctl(&msg, GAP_SCHED_TYPE_ADV, 0, pinfo->pr_addr, 127, pinfo->master_key_index);
}

static void frnd_clear_conf(uint16_t new_fn_addr, const frnd_clear_t *pclear,
                            uint16_t master_key_index)
{
    frnd_msg_t msg;
    msg.opcode = TRANS_FRND_CLEAR_CONF;
    msg.clear = *pclear;
    fn_send_ctl(&msg, GAP_SCHED_TYPE_ADV, 0, new_fn_addr, 7, master_key_index);
}

static void frnd_sub_list_conf(uint8_t lpn_index, uint8_t tran_num)
{
    const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    frnd_msg_t msg;
    msg.opcode = TRANS_FRND_SUB_LIST_CONF;
    msg.sub_list_conf.tran_num = tran_num;
    fn_send_ctl(&msg, GAP_SCHED_TYPE_FN_ADV, pinfo->rx_delay, pinfo->lpn_addr, 0,
                pinfo->frnd_key_index);
}

void frnd_update(uint8_t lpn_index, uint8_t flags, bool md)
{
    if (lpn_index >= fn_ctx.lpn_num || fn_ctx.frnd_info[lpn_index].frnd_state == FN_FSM_IDLE)
    {
        return;
    }
    const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    printi("frnd_update: lpn addr = 0x%04x, flag = %d, md = %d", pinfo->lpn_addr, flags, md);
    frnd_msg_t msg;
    msg.opcode = TRANS_FRND_UPDATE;
    msg.update.flags = flags;
    msg.update.iv_index = mesh_node.iv_index;
    msg.update.md = md ? 1 : 0;
    fn_send_ctl(&msg, GAP_SCHED_TYPE_FN_ADV, fn_answer_idle_time(pinfo), pinfo->lpn_addr, 0,
                pinfo->frnd_key_index);
}

/* ---- friend queue ---- */

void fn_frnd_queue_reset(uint8_t lpn_index)
{
    fn_frnd_queue_t *pqueue = &fn_ctx.frnd_info[lpn_index].frnd_queue;
    fn_cache_pkt_t *pentries = pqueue->cache_pkt;
    for (uint8_t i = 0; i < fn_ctx.queue_size; i++)
    {
        pentries[i].pnext = (i + 1u < fn_ctx.queue_size) ? &pentries[i + 1u] : NULL;
    }
    pqueue->free_list = fn_ctx.queue_size != 0 ? pentries : NULL;
    pqueue->head = NULL;
    pqueue->tail = NULL;
    pqueue->free_count = fn_ctx.queue_size;
    pqueue->head_sent = false;
}

/* Unlinks the entry whose predecessor is pprev (NULL: the head). */
static void fn_queue_unlink(fn_frnd_queue_t *pqueue, fn_cache_pkt_t *pprev, fn_cache_pkt_t *pkt)
{
    if (pprev == NULL)
    {
        pqueue->head = pkt->pnext;
        pqueue->head_sent = false;
    }
    else
    {
        pprev->pnext = pkt->pnext;
    }
    if (pqueue->tail == pkt)
    {
        pqueue->tail = pprev;
    }
    pkt->pnext = NULL;
}

void fn_frnd_queue_delete(uint8_t lpn_index, fn_cache_pkt_t *pkt)
{
    fn_frnd_queue_t *pqueue = &fn_ctx.frnd_info[lpn_index].frnd_queue;
    fn_cache_pkt_t *pprev = NULL;
    fn_cache_pkt_t *pcur = pqueue->head;
    while (pcur != NULL && pcur != pkt)
    {
        pprev = pcur;
        pcur = pcur->pnext;
    }
    if (pcur == NULL)
    {
        return;
    }
    fn_queue_unlink(pqueue, pprev, pkt);
    pkt->pnext = pqueue->free_list;
    pqueue->free_list = pkt;
    pqueue->free_count++;
    printi("fn_frnd_queue_delete: idx = %d, free count = %d/%d", lpn_index, pqueue->free_count,
           fn_ctx.queue_size);
}

/* A free entry; when none is left, the oldest entry (other than a Friend Update at the
 * head) leaves the queue and is reused. */
static fn_cache_pkt_t *fn_queue_take(uint8_t lpn_index)
{
    fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    fn_frnd_queue_t *pqueue = &pinfo->frnd_queue;
    fn_cache_pkt_t *pkt = pqueue->free_list;
    if (pkt != NULL)
    {
        pqueue->free_list = pkt->pnext;
        pqueue->free_count--;
        pkt->pnext = NULL;
        return pkt;
    }
    printw("fn_frnd_queue_add: frnd queue is full, one pkt is discard, lpn index = %d, lpn addr = "
           "0x%04x",
           lpn_index, pinfo->lpn_addr);
    fn_cache_pkt_t *pprev = NULL;
    pkt = pqueue->head;
    if (pkt == NULL)
    {
        return NULL;
    }
    if (pkt->ttl == 0 && pkt->pnext != NULL)
    {
        pprev = pkt;
        pkt = pkt->pnext;
    }
    fn_queue_unlink(pqueue, pprev, pkt);
    return pkt;
}

static void fn_queue_append(uint8_t lpn_index, fn_cache_pkt_t *pkt)
{
    fn_frnd_queue_t *pqueue = &fn_ctx.frnd_info[lpn_index].frnd_queue;
    pkt->pnext = NULL;
    if (pqueue->tail != NULL)
    {
        pqueue->tail->pnext = pkt;
    }
    else
    {
        pqueue->head = pkt;
    }
    pqueue->tail = pkt;
    printi("fn_frnd_queue_add: idx = %d, free count = %d/%d", lpn_index, pqueue->free_count,
           fn_ctx.queue_size);
}

/* Appends one PDU (at most FN_CACHE_PKT_LEN_MAX octets) with its network fields. */
static bool fn_queue_put(uint8_t lpn_index, const uint8_t *ppdu, uint8_t len, uint16_t src,
                         uint16_t dst, uint32_t seq, uint8_t ttl, bool ctl, uint32_t iv_index)
{
    if (len > FN_CACHE_PKT_LEN_MAX)
    {
        return false;
    }
    fn_cache_pkt_t *pkt = fn_queue_take(lpn_index);
    if (pkt == NULL)
    {
        return false;
    }
    memcpy(pkt->trans_pkt, ppdu, len);
    pkt->pkt_len = len;
    pkt->src = src;
    pkt->dst = dst;
    pkt->seq = seq & 0xFFFFFFu;
    pkt->ttl = ttl;
    pkt->ctl = ctl ? 1 : 0;
    pkt->iv_index = iv_index;
    fn_queue_append(lpn_index, pkt);
    return true;
}

bool fn_frnd_queue_add(uint8_t lpn_index, mesh_msg_p pmesh_msg)
{
    if (pmesh_msg->msg_len == 0 || pmesh_msg->msg_len > FN_CACHE_PKT_LEN_MAX)
    {
        printw("fn_frnd_queue_add: fail, pdu of %d octets", pmesh_msg->msg_len);
        return false;
    }
    return fn_queue_put(lpn_index, pmesh_msg->pbuffer + pmesh_msg->msg_offset,
                        (uint8_t)pmesh_msg->msg_len, pmesh_msg->src, pmesh_msg->dst, pmesh_msg->seq,
                        (uint8_t)(pmesh_msg->ttl - 1u), pmesh_msg->ctl != 0, pmesh_msg->iv_index);
}

static bool fn_pkt_is_seg_ack(const fn_cache_pkt_t *pkt)
{
    return pkt->ctl && pkt->ttl != 0 && pkt->pkt_len == TRANS_SEG_ACK_PDU_SIZE &&
           pkt->trans_pkt[0] == TRANS_SEG_ACK;
}

static uint16_t fn_seg_ack_seq_zero(const uint8_t *ppdu)
{
    return (uint16_t)(((((uint32_t)ppdu[1] << 8) | ppdu[2]) >> 2) & TRANS_SEQ_ZERO_MASK);
}

bool fn_frnd_queue_add_seg_ack(uint8_t lpn_index, mesh_msg_p pmesh_msg)
{
    if (pmesh_msg->msg_len != TRANS_SEG_ACK_PDU_SIZE)
    {
        printw("fn_frnd_queue_add: fail, seg ack of %d octets", pmesh_msg->msg_len);
        return false;
    }
    const uint8_t *ppdu = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    uint32_t origin = TRANS_SEQ_ORIGIN(pmesh_msg->seq, fn_seg_ack_seq_zero(ppdu));
    fn_frnd_queue_t *pqueue = &fn_ctx.frnd_info[lpn_index].frnd_queue;
    for (fn_cache_pkt_t *pkt = pqueue->head; pkt != NULL; pkt = pkt->pnext)
    {
        if (!fn_pkt_is_seg_ack(pkt) || pkt->src != pmesh_msg->src || pkt->dst != pmesh_msg->dst ||
            pkt->iv_index != pmesh_msg->iv_index)
        {
            continue;
        }
        if (TRANS_SEQ_ORIGIN(pkt->seq, fn_seg_ack_seq_zero(pkt->trans_pkt)) != origin)
        {
            continue;
        }
        if (pkt->seq >= pmesh_msg->seq)
        {
            /* The queued acknowledgment is as new: the new one is dropped. */
            return false;
        }
        fn_frnd_queue_delete(lpn_index, pkt);
        break;
    }
    return fn_frnd_queue_add(lpn_index, pmesh_msg);
}

void fn_frnd_queue_add_frnd_upd(uint8_t lpn_index, uint8_t flags)
{
    fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    for (fn_cache_pkt_t *pkt = pinfo->frnd_queue.head; pkt != NULL; pkt = pkt->pnext)
    {
        if (pkt->ttl == 0)
        {
            fn_frnd_queue_delete(lpn_index, pkt);
            break;
        }
    }
    uint8_t pdu[FN_CACHE_PKT_LEN_MAX];
    frnd_msg_t msg;
    msg.opcode = TRANS_FRND_UPDATE;
    msg.update.flags = flags;
    msg.update.iv_index = mesh_node.iv_index;
    msg.update.md = 0; /* filled when sent */
    uint8_t len = frnd_msg_build(&msg, pdu);
    (void)fn_queue_put(lpn_index, pdu, len, mesh_node.unicast_addr, pinfo->lpn_addr, mesh_seq_use(),
                       0, true, iv_index_get_tx_value());
}

/* ---- subscription list ---- */

static mesh_addr_member_t *fn_sub_find(fn_frnd_info_t *pinfo, uint16_t addr,
                                       mesh_addr_member_t **ppprev)
{
    mesh_addr_member_t *pprev = NULL;
    for (mesh_addr_member_t *pentry = (mesh_addr_member_t *)pinfo->sub_list.pfirst; pentry != NULL;
         pentry = pentry->pnext)
    {
        if (pentry->mesh_addr == addr)
        {
            if (ppprev != NULL)
            {
                *ppprev = pprev;
            }
            return pentry;
        }
        pprev = pentry;
    }
    return NULL;
}

uint8_t fn_lpn_sub_add(uint8_t lpn_index, uint16_t addr)
{
    fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    uint8_t ret = 0;
    if (!fn_addr_is_group_or_virtual(addr))
    {
        ret = 1;
    }
    else if (pinfo->sub_count >= MESH_FRIENDSHIP_SUB_LIST_SIZE)
    {
        ret = 2;
    }
    else if (fn_sub_find(pinfo, addr, NULL) != NULL)
    {
        ret = 3;
    }
    else
    {
        mesh_addr_member_t *pentry =
            (mesh_addr_member_t *)plt_zalloc(sizeof(mesh_addr_member_t), RAM_TYPE_DATA_ON);
        if (pentry == NULL)
        {
            ret = 4;
        }
        else
        {
            pentry->mesh_addr = addr;
            plt_list_insert(&pinfo->sub_list, NULL, pentry);
            pinfo->sub_count++;
        }
    }
    printi("fn_lpn_sub_add: ret = %d, lpn idx = %d, addr = 0x%04x", ret, lpn_index, addr);
    return ret;
}

uint8_t fn_lpn_sub_remove(uint8_t lpn_index, uint16_t addr)
{
    fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    uint8_t ret = 0;
    mesh_addr_member_t *pprev = NULL;
    mesh_addr_member_t *pentry = NULL;
    if (!fn_addr_is_group_or_virtual(addr))
    {
        ret = 1;
    }
    else if ((pentry = fn_sub_find(pinfo, addr, &pprev)) == NULL)
    {
        ret = 2;
    }
    else
    {
        plt_list_delete(&pinfo->sub_list, pprev, pentry);
        plt_free(pentry, RAM_TYPE_DATA_ON);
        pinfo->sub_count--;
    }
    printi("fn_lpn_sub_remove: ret = %d, lpn idx = %d, addr = 0x%04x", ret, lpn_index, addr);
    return ret;
}

static void fn_sub_clear(fn_frnd_info_t *pinfo)
{
    mesh_addr_member_t *pentry;
    while ((pentry = (mesh_addr_member_t *)plt_list_pop(&pinfo->sub_list)) != NULL)
    {
        plt_free(pentry, RAM_TYPE_DATA_ON);
    }
    pinfo->sub_count = 0;
}

bool fn_lpn_sub_check(uint8_t lpn_index, uint16_t dst)
{
    fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    return dst == MESH_GROUP_ADDR_ALL_NODE || fn_lpn_own(pinfo, dst) ||
           (fn_addr_is_group_or_virtual(dst) && fn_sub_find(pinfo, dst, NULL) != NULL);
}

/* ---- lifecycle ---- */

bool fn_init(uint8_t lpn_num, fn_params_t *pfn_params, pf_fn_cb_t pf_fn_cb)
{
    if (mesh_node.features.fn == MESH_FEATURE_UNSUPPORTED)
    {
        printe("fn_init: fail, fn feature is not supported!");
        return false;
    }
    if (lpn_num >= mesh_node.net_key_num)
    {
        printe("fn_init: fail, lpn num is limited by net key num!");
        return false;
    }
    if (fn_ctx.frnd_info != NULL)
    {
        fn_deinit();
    }
    uint8_t queue_size = pfn_params != NULL ? pfn_params->queue_size : 0;
    if (queue_size < 2)
    {
        printw("fn_init: cache_size shall be at least 2!");
        queue_size = 2;
    }
    fn_frnd_info_t *pinfo = NULL;
    fn_cache_pkt_t *pentries = NULL;
    if (lpn_num != 0)
    {
        pinfo = (fn_frnd_info_t *)plt_zalloc((uint32_t)lpn_num * sizeof(fn_frnd_info_t),
                                             RAM_TYPE_DATA_ON);
        if (pinfo != NULL)
        {
            pentries = (fn_cache_pkt_t *)plt_zalloc(
                (uint32_t)lpn_num * queue_size * sizeof(fn_cache_pkt_t), RAM_TYPE_DATA_ON);
        }
    }
    if (pinfo == NULL || pentries == NULL)
    {
        printe("fn_init: fail to allocate memory!");
        if (pinfo != NULL)
        {
            plt_free(pinfo, RAM_TYPE_DATA_ON);
        }
        memset(&fn_ctx, 0, sizeof(fn_ctx));
        return false;
    }
    fn_ctx.frnd_info = pinfo;
    fn_ctx.lpn_num = lpn_num;
    fn_ctx.queue_size = queue_size;
    fn_ctx.pf_fn_cb = pf_fn_cb;
    mesh_node.frnd_key_num = lpn_num;
    mesh_node.features.fn = MESH_FEATURE_ENABLE;
    for (uint8_t i = 0; i < lpn_num; i++)
    {
        pinfo[i].frnd_key_index = mesh_node.net_key_num;
        pinfo[i].frnd_queue.cache_pkt = &pentries[(uint32_t)i * queue_size];
        fn_frnd_queue_reset(i);
    }
    return true;
}

void fn_deinit(void)
{
    if (fn_ctx.frnd_info != NULL)
    {
        for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
        {
            fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
            if (pinfo->timer != NULL)
            {
                plt_timer_delete(pinfo->timer, 0);
            }
            if (pinfo->clear_timer != NULL)
            {
                plt_timer_delete(pinfo->clear_timer, 0);
            }
            fn_sub_clear(pinfo);
        }
        /* Slot 0's part of the block is its start. */
        plt_free(fn_ctx.frnd_info[0].frnd_queue.cache_pkt, RAM_TYPE_DATA_ON);
        plt_free(fn_ctx.frnd_info, RAM_TYPE_DATA_ON);
    }
    memset(&fn_ctx, 0, sizeof(fn_ctx));
}

void fn_ctx_clear(uint8_t lpn_index)
{
    fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    pinfo->frnd_state = FN_FSM_IDLE;
    fn_frnd_key_release(pinfo);
    pinfo->frnd_key_index = mesh_node.net_key_num;
    if (pinfo->frnd_queue.free_count != fn_ctx.queue_size)
    {
        fn_frnd_queue_reset(lpn_index);
    }
    if (pinfo->sub_list.count != 0)
    {
        fn_sub_clear(pinfo);
    }
    if (pinfo->timer != NULL)
    {
        plt_timer_delete(pinfo->timer, 0);
        pinfo->timer = NULL;
    }
    if (pinfo->clear_timer != NULL)
    {
        plt_timer_delete(pinfo->clear_timer, 0);
        pinfo->clear_timer = NULL;
    }
}

void fn_clear(void)
{
    uint8_t count = 0;
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->frnd_state != FN_FSM_IDLE)
        {
            fn_ctx_clear(i);
            count++;
            fn_notify(i, FN_CB_TYPE_FRND_LOST, pinfo->lpn_addr);
        }
    }
    printw("fn_clear: lpn count %d", count);
}

/* ---- credentials ---- */

bool fn_frnd_key_gen(uint8_t lpn_index)
{
    const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    uint8_t p[9];
    p[0] = 0x01;
    p[1] = (uint8_t)(pinfo->lpn_addr >> 8);
    p[2] = (uint8_t)pinfo->lpn_addr;
    p[3] = (uint8_t)(mesh_node.unicast_addr >> 8);
    p[4] = (uint8_t)mesh_node.unicast_addr;
    p[5] = (uint8_t)(pinfo->lpn_counter >> 8);
    p[6] = (uint8_t)pinfo->lpn_counter;
    p[7] = (uint8_t)(pinfo->frnd_counter >> 8);
    p[8] = (uint8_t)pinfo->frnd_counter;
    return frnd_key_update(pinfo->frnd_key_index, pinfo->master_key_index, p);
}

void fn_frnd_key_upd(uint16_t master_key_index)
{
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->frnd_state != FN_FSM_IDLE && pinfo->master_key_index == master_key_index)
        {
            (void)fn_frnd_key_gen(i);
        }
    }
}

void fn_frnd_key_refresh(uint16_t master_key_index)
{
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->frnd_state != FN_FSM_IDLE && pinfo->master_key_index == master_key_index &&
            pinfo->frnd_key_index < mesh_node.net_key_num)
        {
            (void)net_key_refresh(pinfo->frnd_key_index);
        }
    }
}

/* ---- lookups ---- */

uint8_t fn_get_lpn(uint16_t lpn_addr, uint16_t frnd_key_index)
{
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->frnd_state == FN_FSM_ESTABLISHED && pinfo->lpn_addr == lpn_addr &&
            pinfo->frnd_key_index == frnd_key_index)
        {
            return i;
        }
    }
    return fn_ctx.lpn_num;
}

int fn_get_lpn1(uint16_t lpn_addr, uint16_t master_key_index)
{
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->frnd_state == FN_FSM_ESTABLISHED &&
            pinfo->master_key_index == master_key_index && fn_lpn_own(pinfo, lpn_addr))
        {
            return i;
        }
    }
    return -1;
}

uint16_t fn_get_master_key(uint16_t lpn_addr, uint16_t frnd_key_index)
{
    uint8_t i = fn_get_lpn(lpn_addr, frnd_key_index);
    return i < fn_ctx.lpn_num ? fn_ctx.frnd_info[i].master_key_index : mesh_node.net_key_num;
}

uint32_t fn_get_poll_to(uint16_t lpn_addr, uint16_t master_key_index)
{
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->frnd_state == FN_FSM_ESTABLISHED && pinfo->lpn_addr == lpn_addr &&
            pinfo->master_key_index == master_key_index)
        {
            return pinfo->poll_to;
        }
    }
    return 0;
}

/* ---- Friend Request ---- */

uint16_t fn_offer_delay(frnd_criteria_t criteria, int8_t rssi)
{
    /* Factors 1, 1.5, 2 and 2.5 as (code + 2) / 2. */
    int32_t delay = ((int32_t)(criteria.rx_window_factor + 2u) * mesh_node.frnd_rx_window -
                     (int32_t)(criteria.rssi_factor + 2u) * rssi) /
                    2;
    uint16_t value = (uint16_t)delay;
    if (value < MESH_FN_OFFER_DELAY_MIN)
    {
        value = MESH_FN_OFFER_DELAY_MIN;
    }
    else if (value > MESH_FN_OFFER_DELAY_MAX)
    {
        value = MESH_FN_OFFER_DELAY_MAX;
    }
    return value;
}

void fn_handle_frnd_req(uint16_t lpn_addr, const frnd_req_t *preq, int8_t rssi,
                        uint16_t master_key_index)
{
    uint8_t log_size = preq->criteria.min_queue_size_log;
    if (log_size == 0 || (1u << log_size) > fn_ctx.queue_size)
    {
        printe("fn_handle_frnd_req: FrndReq MinQueueSize(%d) is bigger than the fn capability(%d)",
               1u << log_size, fn_ctx.queue_size);
        return;
    }
    if (preq->poll_to - FRND_POLL_TIMEOUT_MIN > FRND_POLL_TIMEOUT_MAX - FRND_POLL_TIMEOUT_MIN ||
        preq->rx_delay < FRND_RX_DELAY_MIN)
    {
        printe("fn_handle_frnd_req: FrndReq wrong value in params PollTimeout(%d) or "
               "ReceiveDelay(%d)",
               preq->poll_to, preq->rx_delay);
        return;
    }
    printi("fn_handle_frnd_req: lpn=0x%04x element num=%d net key index=%d rx delay=%d poll "
           "timeout=%d counter %d",
           lpn_addr, preq->element_num, master_key_index, preq->rx_delay, preq->poll_to,
           preq->lpn_counter);
    if (preq->element_num == 0 || fn_addr_is_group_or_virtual(preq->pr_addr))
    {
        printe("fn_handle_frnd_req: FrndReq wrong value in params element_num(%d) or "
               "pr_addr(0x%04x)",
               preq->element_num, preq->pr_addr);
        return;
    }

    uint8_t index = fn_ctx.lpn_num;
    uint16_t key_index = mesh_node.net_key_num;
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->frnd_state != FN_FSM_IDLE && pinfo->lpn_addr == lpn_addr &&
            pinfo->master_key_index == master_key_index)
        {
            /* A renewed request: new credentials, an empty queue, the same slot. */
            fn_frnd_key_release(pinfo);
            fn_frnd_queue_reset(i);
            printw("fn_handle_frnd_req: re-establishing with lpn addr = 0x%04x", lpn_addr);
            index = i;
            key_index = pinfo->frnd_key_index;
            break;
        }
    }
    if (index == fn_ctx.lpn_num)
    {
        key_index = net_key_available();
        for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
        {
            if (fn_ctx.frnd_info[i].frnd_state == FN_FSM_IDLE)
            {
                index = i;
                break;
            }
        }
        if (index == fn_ctx.lpn_num || key_index >= mesh_node.net_key_num)
        {
            printe("fn_handle_frnd_req: no lpn(%d) or frnd key(%d) space for new FrndReq", index,
                   key_index);
            return;
        }
        fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[index];
        pinfo->fsn = false;
        pinfo->timer_count = 0;
    }

    fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[index];
    bool was_established = pinfo->frnd_state == FN_FSM_ESTABLISHED;
    pinfo->lpn_addr = lpn_addr;
    pinfo->lpn_counter = preq->lpn_counter;
    pinfo->frnd_counter = fn_ctx.fn_counter++;
    pinfo->master_key_index = master_key_index;
    pinfo->frnd_key_index = key_index;
    if (!fn_frnd_key_gen(index))
    {
        /* No credentials: the slot cannot serve this LPN (nor its earlier friendship,
         * whose credentials are gone). */
        if (pinfo->frnd_state != FN_FSM_IDLE)
        {
            fn_ctx_clear(index);
            if (was_established)
            {
                fn_notify(index, FN_CB_TYPE_FRND_LOST, lpn_addr);
            }
        }
        pinfo->frnd_key_index = mesh_node.net_key_num;
        return;
    }
    pinfo->frnd_state = FN_FSM_REQ;
    pinfo->rssi = rssi;
    pinfo->rx_delay = preq->rx_delay;
    pinfo->poll_to = preq->poll_to;
    pinfo->pr_addr = preq->pr_addr;
    pinfo->element_num = preq->element_num;

    uint16_t delay = fn_offer_delay(preq->criteria, rssi);
    printi("fn_handle_frnd_req: idx = %d, establishing lpn 0x%04x (previous fn 0x%04x) with "
           "criteria [%d, %d, %d, %d], calculate frnd offer delay = %d",
           index, lpn_addr, preq->pr_addr, preq->criteria.rx_window_factor,
           mesh_node.frnd_rx_window, preq->criteria.rssi_factor, rssi, delay);

    if (pinfo->timer != NULL)
    {
        plt_timer_change_period(pinfo->timer, delay, 0);
    }
    else
    {
        pinfo->timer_count = 0;
        pinfo->timer =
            plt_timer_create("fn", delay, false, MESH_FRIENDSHIP_TIMER_ID, fn_timeout_cb);
        if (pinfo->timer == NULL)
        {
            printe("fn_handle_frnd_req: fail, timer is not created");
            pinfo->frnd_state = FN_FSM_IDLE;
            fn_frnd_key_release(pinfo);
            pinfo->frnd_key_index = mesh_node.net_key_num;
            return;
        }
        plt_timer_start(pinfo->timer, 0);
    }
    fn_notify(index, FN_CB_TYPE_ESTABLISHING, lpn_addr);
}

/* ---- Friend Poll ---- */

static void fn_send_head(uint8_t lpn_index)
{
    fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    const fn_cache_pkt_t *pkt = pinfo->frnd_queue.head;
    if (pkt == NULL)
    {
        return;
    }
    uint8_t *pbuffer = fn_task_get(GAP_SCHED_TYPE_FN_ADV, fn_answer_idle_time(pinfo));
    if (pbuffer == NULL)
    {
        /* Lost this time; the LPN polls again with the same FSN. */
        return;
    }
    pinfo->frnd_queue.head_sent = true;
    uint8_t *ppdu = pbuffer + TRANS_PDU_OFFSET;
    memcpy(ppdu, pkt->trans_pkt, pkt->pkt_len);
    if (pkt->ttl == 0)
    {
        uint8_t md = pkt != pinfo->frnd_queue.tail ? 1 : 0;
        ppdu[FRND_UPDATE_LEN] = md;
        printi("fn_handle_frnd_poll: send frnd update, flags key refresh %d iv update %d, md %d",
               ppdu[1] & FRND_UPDATE_FLAG_KEY_REFRESH, (ppdu[1] & FRND_UPDATE_FLAG_IV_UPDATE) >> 1,
               md);
    }
    else
    {
        printi("fn_handle_frnd_poll: send cache msg");
    }
    fn_net_send(pbuffer, pkt->pkt_len, pkt->src, pkt->dst, pkt->seq, pkt->ttl, pkt->ctl != 0,
                pkt->iv_index, pinfo->frnd_key_index);
}

void fn_handle_frnd_poll(uint16_t lpn_addr, uint8_t fsn, uint16_t frnd_key_index)
{
    printi("fn_handle_frnd_poll: lpn_addr = 0x%04x, frnd_key_index = %d, fsn = %d", lpn_addr,
           frnd_key_index, fsn);
    uint8_t index = fn_ctx.lpn_num;
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if ((pinfo->frnd_state == FN_FSM_OFFER || pinfo->frnd_state == FN_FSM_ESTABLISHED) &&
            pinfo->lpn_addr == lpn_addr && pinfo->frnd_key_index == frnd_key_index)
        {
            index = i;
            break;
        }
    }
    if (index == fn_ctx.lpn_num)
    {
        return;
    }
    fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[index];
    uint32_t poll_period = pinfo->poll_to * 100u;

    if (pinfo->frnd_state == FN_FSM_OFFER)
    {
        if (fsn != 0)
        {
            return;
        }
        pinfo->frnd_state = FN_FSM_ESTABLISHED;
        pinfo->fsn = false;
        plt_timer_change_period(pinfo->timer, poll_period, 0);
        if (fn_addr_is_unicast(pinfo->pr_addr) && pinfo->pr_addr != mesh_node.unicast_addr)
        {
            frnd_clear(index);
            pinfo->timer_count = 0;
            if (pinfo->clear_timer != NULL)
            {
                plt_timer_change_period(pinfo->clear_timer, MESH_FN_CLEAR_PERIOD, 0);
            }
            else
            {
                pinfo->clear_timer = plt_timer_create("fn_clr", MESH_FN_CLEAR_PERIOD, false,
                                                      MESH_FRIENDSHIP_TIMER_ID, fn_timeout_cb);
                if (pinfo->clear_timer == NULL)
                {
                    printe("fn_handle_frnd_poll: fail, clear timer is not created");
                }
                else
                {
                    plt_timer_start(pinfo->clear_timer, 0);
                }
            }
        }
        printi("fn_handle_frnd_poll: idx = %d friendship established, lpn addr = 0x%04x, poll "
               "timeout = %d00ms",
               index, lpn_addr, pinfo->poll_to);
        fn_notify(index, FN_CB_TYPE_ESTABLISH_SUCCESS, lpn_addr);
    }
    else
    {
        plt_timer_change_period(pinfo->timer, poll_period, 0);
    }

    if ((fsn != 0) != pinfo->fsn)
    {
        /* The LPN has the previous answer. */
        pinfo->fsn = fsn != 0;
        if (pinfo->frnd_queue.head != NULL && pinfo->frnd_queue.head_sent)
        {
            fn_frnd_queue_delete(index, pinfo->frnd_queue.head);
        }
    }
    if (pinfo->frnd_queue.head == NULL)
    {
        fn_frnd_queue_add_frnd_upd(index, fn_update_flags(pinfo->master_key_index));
    }
    fn_send_head(index);
}

/* ---- Friend Clear ---- */

void fn_handle_frnd_clear(uint16_t new_fn_addr, const frnd_clear_t *pclear,
                          uint16_t master_key_index)
{
    frnd_clear_conf(new_fn_addr, pclear, master_key_index);
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->frnd_state != FN_FSM_ESTABLISHED || pinfo->lpn_addr != pclear->lpn_addr ||
            pinfo->master_key_index != master_key_index)
        {
            continue;
        }
        if ((uint16_t)(pclear->lpn_counter - pinfo->lpn_counter) > MESH_FN_CLEAR_COUNTER_WINDOW)
        {
            /* From a request older than this friendship's. */
            printw("fn_handle_frnd_clear: fail, lpn counter %d older than %d", pclear->lpn_counter,
                   pinfo->lpn_counter);
            return;
        }
        printi("fn_handle_frnd_clear: rx frnd clear with lpn(0x%04x)", pclear->lpn_addr);
        fn_ctx_clear(i);
        fn_notify(i, FN_CB_TYPE_FRND_LOST, pclear->lpn_addr);
        return;
    }
}

bool fn_handle_frnd_clear_conf(uint16_t pr_addr, const frnd_clear_conf_t *pconf,
                               uint16_t master_key_index)
{
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->frnd_state != FN_FSM_ESTABLISHED || pinfo->lpn_addr != pconf->lpn_addr ||
            pinfo->master_key_index != master_key_index)
        {
            continue;
        }
        if (pinfo->pr_addr != pr_addr)
        {
            printe("fn_handle_frnd_clear_conf: fail, [0x%04x, 0x%04x]", pinfo->pr_addr, pr_addr);
            return false;
        }
        printi("fn_handle_frnd_clear_conf: previous friend node addr = 0x%04x", pr_addr);
        if (pinfo->clear_timer != NULL)
        {
            plt_timer_delete(pinfo->clear_timer, 0);
            pinfo->clear_timer = NULL;
        }
        return true;
    }
    return false;
}

/* ---- subscription list messages ---- */

static void fn_handle_sub_list(uint16_t lpn_addr, uint16_t frnd_key_index, bool add,
                               const frnd_sub_list_add_t *plist)
{
    uint8_t index = fn_get_lpn(lpn_addr, frnd_key_index);
    if (index >= fn_ctx.lpn_num)
    {
        return;
    }
    fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[index];
    plt_timer_change_period(pinfo->timer, pinfo->poll_to * 100u, 0);
    for (uint8_t i = 0; i < plist->addr_num; i++)
    {
        if (add)
        {
            (void)fn_lpn_sub_add(index, plist->group_addr[i]);
        }
        else
        {
            (void)fn_lpn_sub_remove(index, plist->group_addr[i]);
        }
    }
    frnd_sub_list_conf(index, plist->tran_num);
}

/* ---- dispatch ---- */

bool fn_handle_msg(mesh_msg_p pmesh_msg)
{
    if (pmesh_msg == NULL || fn_ctx.frnd_info == NULL)
    {
        return false;
    }
    uint8_t opcode = pmesh_msg->trans_opcode;
    if (opcode != TRANS_FRND_REQ && opcode != TRANS_FRND_POLL && opcode != TRANS_FRND_CLEAR &&
        opcode != TRANS_FRND_CLEAR_CONF && opcode != TRANS_FRND_SUB_LIST_ADD &&
        opcode != TRANS_FRND_SUB_LIST_RM)
    {
        return false;
    }
    /* Consumed from here on, whether it passes its checks or not. */
    frnd_msg_t msg;
    const uint8_t *pdata =
        pmesh_msg->pbuffer != NULL ? pmesh_msg->pbuffer + pmesh_msg->msg_offset : NULL;
    if (!frnd_msg_parse(opcode, pdata, pmesh_msg->msg_len, &msg))
    {
        printw("fn_handle_msg: fail, opcode %d with %d octets", opcode, pmesh_msg->msg_len);
        return true;
    }
    uint16_t net_key_index = pmesh_msg->net_key_index;
    if (net_key_index >= mesh_node.net_key_num || !fn_addr_is_unicast(pmesh_msg->src))
    {
        return true;
    }
    bool frnd_cred = fn_frnd_key(net_key_index);
    bool to_me = pmesh_msg->dst == mesh_node.unicast_addr && mesh_node.unicast_addr != 0;

    switch (opcode)
    {
    case TRANS_FRND_REQ:
        if (pmesh_msg->ttl == 0 && pmesh_msg->dst == MESH_GROUP_ADDR_ALL_FRND && !frnd_cred)
        {
            fn_handle_frnd_req(pmesh_msg->src, &msg.req, pmesh_msg->rssi, net_key_index);
        }
        return true;
    case TRANS_FRND_POLL:
        if (pmesh_msg->ttl == 0 && to_me && frnd_cred && msg.poll.padding == 0)
        {
            fn_handle_frnd_poll(pmesh_msg->src, msg.poll.fsn, net_key_index);
        }
        return true;
    case TRANS_FRND_CLEAR:
        if (to_me && !frnd_cred)
        {
            fn_handle_frnd_clear(pmesh_msg->src, &msg.clear, net_key_index);
        }
        return true;
    case TRANS_FRND_CLEAR_CONF:
        if (to_me && !frnd_cred)
        {
            return fn_handle_frnd_clear_conf(pmesh_msg->src, &msg.clear, net_key_index);
        }
        return true;
    default: /* subscription list add and remove */
        if (pmesh_msg->msg_len > 1 && pmesh_msg->ttl == 0 && to_me && frnd_cred)
        {
            fn_handle_sub_list(pmesh_msg->src, net_key_index, opcode == TRANS_FRND_SUB_LIST_ADD,
                               &msg.sub_list);
        }
        return true;
    }
}

/* ---- messages stored for the LPNs ---- */

/* Master key of the credentials a PDU came on, or net_key_num. */
static uint16_t fn_msg_master_key(const mesh_msg_t *pmesh_msg)
{
    uint16_t index = pmesh_msg->net_key_index;
    if (index >= mesh_node.net_key_num)
    {
        return mesh_node.net_key_num;
    }
    if (frnd_key_check(index))
    {
        return (uint16_t)(mesh_node.net_key_list[index].net_key_index_g & 0x7FFFu);
    }
    return index;
}

static bool fn_slot_takes(uint8_t lpn_index, const mesh_msg_t *pmesh_msg, uint16_t master)
{
    const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    return pinfo->frnd_state == FN_FSM_ESTABLISHED && pinfo->master_key_index == master &&
           !fn_lpn_own(pinfo, pmesh_msg->src) && fn_lpn_sub_check(lpn_index, pmesh_msg->dst);
}

bool fn_cache_check(mesh_msg_p pmesh_msg)
{
    if (pmesh_msg == NULL || pmesh_msg->ttl < MESH_FRND_QUEUE_MIN_TTL)
    {
        return false;
    }
    uint16_t master = fn_msg_master_key(pmesh_msg);
    if (master >= mesh_node.net_key_num)
    {
        return false;
    }
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        if (fn_slot_takes(i, pmesh_msg, master))
        {
            return true;
        }
    }
    return false;
}

/* A reassembled access message cut again into segments of 12 octets. */
static bool fn_cache_seg_access(uint8_t lpn_index, const mesh_msg_t *pmesh_msg)
{
    uint16_t len = pmesh_msg->msg_len;
    uint16_t seg_num =
        (uint16_t)((len + TRANS_SEG_ACCESS_DATA_SIZE - 1u) / TRANS_SEG_ACCESS_DATA_SIZE);
    if (len == 0 || seg_num > TRANS_SEG_NUM_MAX)
    {
        return false;
    }
    printi("fn_cache: cache a seg(seg num = %d, len = %d) pkt for lpn addr[0x%04x] from "
           "node[0x%04x]!",
           seg_num, len, fn_ctx.frnd_info[lpn_index].lpn_addr, pmesh_msg->src);
    const uint8_t *pdata = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    uint32_t origin = pmesh_msg->seq;
    uint16_t seq_zero = TRANS_SEQ_ZERO(origin);
    bool stored = false;
    for (uint16_t k = 0; k < seg_num; k++)
    {
        uint8_t pdu[FN_CACHE_PKT_LEN_MAX];
        uint16_t offset = (uint16_t)(k * TRANS_SEG_ACCESS_DATA_SIZE);
        uint8_t data_len =
            (uint8_t)((len - offset) < TRANS_SEG_ACCESS_DATA_SIZE ? (len - offset)
                                                                  : TRANS_SEG_ACCESS_DATA_SIZE);
        uint32_t header = ((uint32_t)(pmesh_msg->szmic & 1u) << 23) | ((uint32_t)seq_zero << 10) |
                          ((uint32_t)k << 5) | (uint32_t)(seg_num - 1u);
        pdu[0] = (uint8_t)(0x80u | ((pmesh_msg->akf & 1u) << 6) | (pmesh_msg->aid & 0x3Fu));
        pdu[1] = (uint8_t)(header >> 16);
        pdu[2] = (uint8_t)(header >> 8);
        pdu[3] = (uint8_t)header;
        memcpy(pdu + TRANS_SEG_HEADER_SIZE, pdata + offset, data_len);
        stored |= fn_queue_put(lpn_index, pdu, (uint8_t)(TRANS_SEG_HEADER_SIZE + data_len),
                               pmesh_msg->src, pmesh_msg->dst, origin + k,
                               (uint8_t)(pmesh_msg->ttl - 1u), false, pmesh_msg->iv_index);
    }
    return stored;
}

static bool fn_cache_one(uint8_t lpn_index, mesh_msg_t *pmesh_msg)
{
    const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[lpn_index];
    if (pmesh_msg->ctl)
    {
        uint8_t opcode = pmesh_msg->seg
                             ? pmesh_msg->trans_opcode
                             : (uint8_t)(pmesh_msg->pbuffer[pmesh_msg->msg_offset] & 0x7Fu);
        printi("fn_cache: cache a ctrl pkt(type = %d, len = %d) for lpn addr[0x%04x] from "
               "node[0x%04x]!",
               opcode, pmesh_msg->msg_len, pinfo->lpn_addr, pmesh_msg->src);
        if (pmesh_msg->seg)
        {
            return false;
        }
        if (opcode == TRANS_SEG_ACK)
        {
            return fn_frnd_queue_add_seg_ack(lpn_index, pmesh_msg);
        }
        return fn_frnd_queue_add(lpn_index, pmesh_msg);
    }
    if (!pmesh_msg->seg)
    {
        printi("fn_cache: cache a unseg access pkt(len = %d) for lpn addr[0x%04x] from "
               "node[0x%04x]!",
               pmesh_msg->msg_len, pinfo->lpn_addr, pmesh_msg->src);
        return fn_frnd_queue_add(lpn_index, pmesh_msg);
    }
    return fn_cache_seg_access(lpn_index, pmesh_msg);
}

bool fn_cache(mesh_msg_p pmesh_msg)
{
    if (pmesh_msg == NULL || pmesh_msg->pbuffer == NULL || pmesh_msg->msg_len == 0 ||
        pmesh_msg->ttl < MESH_FRND_QUEUE_MIN_TTL)
    {
        return false;
    }
    uint16_t master = fn_msg_master_key(pmesh_msg);
    if (master >= mesh_node.net_key_num)
    {
        return false;
    }
    bool stored = false;
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        if (!fn_slot_takes(i, pmesh_msg, master))
        {
            continue;
        }
        stored |= fn_cache_one(i, pmesh_msg);
        if (fn_addr_is_unicast(pmesh_msg->dst))
        {
            break;
        }
    }
    return stored;
}

/* ---- IV index ---- */

void fn_handle_iv_index_update(void)
{
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        const fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->frnd_state != FN_FSM_IDLE)
        {
            fn_frnd_queue_add_frnd_upd(i, fn_update_flags(pinfo->master_key_index));
        }
    }
}

/* ---- timers ---- */

void fn_timeout_cb(plt_timer_t ptimer)
{
    mesh_inner_msg_t msg;
    msg.type = MESH_FN_TIMEOUT;
    msg.sub_type = 0;
    msg.pbuf = ptimer;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("fn_timeout_cb: fail, send message failed!");
    }
}

void fn_handle_timeout(void *timer)
{
    if (timer == NULL)
    {
        return;
    }
    if (plt_timer_is_active(timer))
    {
        printe("fn_handle_timeout: Timeout Invalid!");
        return;
    }
    for (uint8_t i = 0; i < fn_ctx.lpn_num; i++)
    {
        fn_frnd_info_t *pinfo = &fn_ctx.frnd_info[i];
        if (pinfo->timer == timer)
        {
            uint16_t lpn_addr = pinfo->lpn_addr;
            switch (pinfo->frnd_state)
            {
            case FN_FSM_REQ:
                pinfo->frnd_state = FN_FSM_OFFER;
                frnd_offer(i);
                plt_timer_change_period(pinfo->timer, MESH_FRIENDSHIP_TIMEOUT_PERIOD, 0);
                break;
            case FN_FSM_OFFER:
                printi("fn_handle_timeout: Friendship no poll after offer, lpn addr = 0x%04x",
                       lpn_addr);
                fn_ctx_clear(i);
                fn_notify(i, FN_CB_TYPE_ESTABLISH_FAIL_NO_POLL, lpn_addr);
                break;
            case FN_FSM_ESTABLISHED:
                printw("fn_handle_timeout: Friendship timeout lost, lpn addr = 0x%04x", lpn_addr);
                fn_ctx_clear(i);
                fn_notify(i, FN_CB_TYPE_FRND_LOST, lpn_addr);
                break;
            default:
                printe("fn_handle_timeout: may fail in timer process");
                break;
            }
            return;
        }
        if (pinfo->clear_timer == timer)
        {
            uint8_t n = ++pinfo->timer_count;
            if (n < 31u && pinfo->poll_to / 5u > (1u << n) - 1u)
            {
                frnd_clear(i);
                plt_timer_change_period(pinfo->clear_timer, MESH_FN_CLEAR_PERIOD * (1u << n), 0);
            }
            else
            {
                plt_timer_delete(pinfo->clear_timer, 0);
                pinfo->clear_timer = NULL;
            }
            return;
        }
    }
}
