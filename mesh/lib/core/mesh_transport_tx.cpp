/*
 * Lower transport, transmit half: upper-transport encryption, unsegmented sends,
 * segmented transmission with its queue, retransmission timer and acknowledgment
 * bookkeeping, and Heartbeat messages.
 *
 * The plaintext of an access message is never logged (a Config AppKey Add carries an
 * application key in it).
 */
#include <string.h>

#include "mesh_access.h"
#include "mesh_inner_msg.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "mesh_security.h"
#include "mesh_transport.h"
#include "mesh_transport_int.h"
#include "mesh_transport_links.h"
#include "platform_diagnose.h"
#include "platform_list.h"
#include "platform_os.h"

#define MM_ID MM_TRANSPORT

trans_tx_ctx_t trans_tx_ctx;
plt_list_t trans_tx_queue;
bool trans_tx_queue_delayed_pop;

/* Implemented by the receive half. */
void trans_rx_init(void);
void trans_rx_deinit(void);
void trans_rx_handle_timeout(uint8_t type, plt_timer_t timer);

static uint8_t trans_seg_size(bool ctl)
{
    return ctl ? TRANS_SEG_CTL_DATA_SIZE : TRANS_SEG_ACCESS_DATA_SIZE;
}

static uint32_t trans_bit_count(uint32_t v)
{
    uint32_t n = 0;
    while (v != 0)
    {
        v &= v - 1u;
        n++;
    }
    return n;
}

static bool trans_model_bound(const mesh_model_info_t *pmodel_info, uint16_t app_key_index)
{
    const mesh_model_t *pmodel = pmodel_info->pmodel;
    if (pmodel == NULL || pmodel->app_key_binding == NULL)
    {
        return false;
    }
    return (pmodel->app_key_binding[app_key_index / 8u] >> (app_key_index % 8u)) & 1u;
}

/* Completion of an unsegmented message's scheduler task: the advertising outcome goes
 * to the sending model. */
static void trans_model_sent_cb(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data)
{
    mesh_model_info_t *pmodel_info = (mesh_model_info_t *)pargs;
    if (pmodel_info != NULL && pmodel_info->model_send_cb != NULL)
    {
        pmodel_info->model_send_cb(pmodel_info, stat, cb_data);
    }
}

static void trans_model_notify(mesh_model_info_t *pmodel_info, mesh_msg_send_stat_t stat,
                               uint32_t access_opcode)
{
    if (pmodel_info != NULL && pmodel_info->model_send_cb != NULL)
    {
        pmodel_info->model_send_cb(pmodel_info, stat, access_opcode);
    }
}

/* ---- lifecycle ---- */

void trans_init(void)
{
    trans_rx_init();
}

void trans_deinit(void)
{
    trans_rx_deinit();
    trans_tx_queue_free();
    trans_tx_queue_delayed_pop = false;
    if (trans_tx_ctx.pbuffer != NULL)
    {
        plt_free(trans_tx_ctx.pbuffer, RAM_TYPE_DATA_ON);
    }
    trans_tx_timer_stop();
    memset(&trans_tx_ctx, 0, sizeof(trans_tx_ctx));
}

bool trans_send_check(void)
{
    return trans_tx_ctx.pbuffer != NULL;
}

/* ---- upper-transport encryption ---- */

mesh_msg_send_cause_t trans_access_encrypt(mesh_msg_t *pmesh_msg)
{
    const uint8_t *label_uuid = NULL;
    const uint8_t *key = NULL;

    if (trans_addr_is_virtual(pmesh_msg->dst))
    {
        uint16_t index = pmesh_msg->dst & 0x3FFFu;
        if (index >= mesh_node.vir_addr_num || mesh_node.vir_addr_list[index].vir_addr == 0)
        {
            return MESH_MSG_SEND_CAUSE_INVALID_VIR_ADDR;
        }
        pmesh_msg->dst = mesh_node.vir_addr_list[index].vir_addr;
        label_uuid = mesh_node.vir_addr_list[index].label_uuid;
    }

    uint8_t nonce[MESH_SEC_NONCE_SIZE];
    app_nonce_gen(nonce, pmesh_msg->akf, pmesh_msg->szmic, pmesh_msg->seq, pmesh_msg->src,
                  pmesh_msg->dst, pmesh_msg->iv_index);

    if (!pmesh_msg->akf)
    {
        /* The device key of the destination (a configuration client talking to a node),
         * else our own (a node answering its client). */
        const dev_key_t *pdev_key = NULL;
        for (uint8_t pass = 0; pass < 2 && pdev_key == NULL; pass++)
        {
            uint16_t addr = pass == 0 ? pmesh_msg->dst : pmesh_msg->src;
            for (uint16_t i = 0; i < mesh_node.dev_key_num; i++)
            {
                const dev_key_t *pentry = &mesh_node.dev_key_list[i];
                if (pentry->used && addr >= pentry->unicast_addr &&
                    (uint32_t)addr < (uint32_t)pentry->unicast_addr + pentry->element_num)
                {
                    pdev_key = pentry;
                    break;
                }
            }
        }
        if (pdev_key == NULL)
        {
            return MESH_MSG_SEND_CAUSE_INVALID_DST;
        }
        key = pdev_key->dev_key;
        pmesh_msg->aid = 0;
    }
    else
    {
        if (pmesh_msg->app_key_index >= mesh_node.app_key_num)
        {
            return MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_INDEX;
        }
        const app_key_list_t *pentry = &mesh_node.app_key_list[pmesh_msg->app_key_index];
        uint8_t loop = key_state_to_tx_loop(pentry->key_state);
        if (loop >= MESH_KEY_LOOP_NONE || pentry->papp_key[loop] == NULL)
        {
            return MESH_MSG_SEND_CAUSE_INVALID_APP_KEY_STATE;
        }
        if (pmesh_msg->pmodel_info != NULL &&
            !trans_model_bound(pmesh_msg->pmodel_info, pmesh_msg->app_key_index))
        {
            return MESH_MSG_SEND_CAUSE_APP_KEY_NOT_BOUND_TO_MODEL;
        }
        key = pentry->papp_key[loop]->app_key;
        pmesh_msg->aid = pentry->papp_key[loop]->aid & 0x3Fu;
        pmesh_msg->net_key_index = pentry->net_key_binding;
        if (pmesh_msg->frnd_flag)
        {
            uint16_t frnd_key_index = lpn_frnd_key_get(pmesh_msg->net_key_index);
            if (frnd_key_index != mesh_node.net_key_num)
            {
                pmesh_msg->net_key_index = frnd_key_index;
            }
        }
    }

    if (pmesh_msg->net_key_index >= mesh_node.net_key_num)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_INDEX;
    }
    if (mesh_node.net_key_list[pmesh_msg->net_key_index].key_state == MESH_KEY_STATE_INVALID)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_STATE;
    }

    printi("access_send: 0x%04x -> 0x%04x, seq = 0x%06x, akf = %d, aid = %d, appkey = %d, "
           "opcode = 0x%x, len = %d",
           pmesh_msg->src, pmesh_msg->dst, pmesh_msg->seq, pmesh_msg->akf, pmesh_msg->aid,
           pmesh_msg->app_key_index, pmesh_msg->access_opcode, pmesh_msg->msg_len);

    app_encrypt(key, nonce, pmesh_msg->pbuffer + pmesh_msg->msg_offset, pmesh_msg->msg_len,
                label_uuid, pmesh_msg->szmic, pmesh_msg->trans_mic);
    return MESH_MSG_SEND_CAUSE_SUCCESS;
}

/* ---- segmented transmission ---- */

/* Takes over pbuffer (len octets of upper-transport PDU) and starts sending it. */
static void trans_seg_msg_start(const mesh_msg_t *pmesh_msg, uint8_t *pbuffer, uint16_t len)
{
    uint8_t size = trans_seg_size(pmesh_msg->ctl);

    trans_tx_ctx.pbuffer = pbuffer;
    trans_tx_ctx.len = len;
    trans_tx_ctx.seg_msg = *pmesh_msg;
    trans_tx_ctx.seq_origin = pmesh_msg->seq;
    memset(trans_tx_ctx.times, 0, sizeof(trans_tx_ctx.times));
    trans_tx_ctx.ack = 0;
    trans_tx_ctx.seg_num = (uint8_t)((len + size - 1u) / size);
    trans_tx_ctx.send = trans_seg_mask(trans_tx_ctx.seg_num);

    trans_tx_timer_start();
    for (uint8_t i = 0; i < TRANS_TX_SEG_CREDIT; i++)
    {
        trans_send_seg(NULL, MESH_MSG_SEND_STAT_SENT, 0);
    }
}

void trans_send_seg(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data)
{
    (void)pargs;
    (void)stat;
    (void)cb_data;

    if (trans_tx_ctx.pbuffer == NULL)
    {
        return;
    }
    mesh_msg_t *pseg_msg = &trans_tx_ctx.seg_msg;
    uint32_t iv_index = iv_index_get_tx_value();
    if (iv_index != pseg_msg->iv_index)
    {
        printw("trans_send_seg: fail, iv index(0x%06x) mismatch origin(0x%06x)", iv_index,
               pseg_msg->iv_index);
        return;
    }
    if (!TRANS_SEQ_VALID1(mesh_node.seq, trans_tx_ctx.seq_origin))
    {
        printw("trans_send_seg: fail, current seq(0x%06x) too big than origin(0x%06x)",
               mesh_node.seq, trans_tx_ctx.seq_origin);
        return;
    }

    uint8_t n = 0;
    while (n < trans_tx_ctx.seg_num && ((trans_tx_ctx.send >> n) & 1u) == 0)
    {
        n++;
    }
    if (n >= trans_tx_ctx.seg_num)
    {
        return;
    }

    uint8_t *pbuffer = (uint8_t *)gap_sched_task_get();
    if (pbuffer == NULL)
    {
        /* The segment stays waiting; the timer or the next acknowledgment resumes. */
        return;
    }
    gap_sched_task_t *ptask = trans_sched_task(pbuffer);
    ptask->pf_cb = trans_send_seg;
    ptask->cb_params = NULL;

    printi("trans_send_seg: seq[0x%06x] sending/acked = 0x%x/0x%x, seg index = %d/%d",
           trans_tx_ctx.seq_origin, trans_tx_ctx.send, trans_tx_ctx.ack, n, trans_tx_ctx.seg_num);
    trans_tx_ctx.send &= ~(1u << n);
    trans_tx_ctx.times[n]++;

    uint8_t size = trans_seg_size(pseg_msg->ctl);
    uint8_t *ppdu = pbuffer + TRANS_PDU_OFFSET;
    uint32_t header;
    if (pseg_msg->ctl)
    {
        ppdu[0] = (uint8_t)(0x80u | (pseg_msg->trans_opcode & 0x7Fu));
        header = 0;
    }
    else
    {
        ppdu[0] = (uint8_t)(0x80u | ((uint32_t)pseg_msg->akf << 6) | (pseg_msg->aid & 0x3Fu));
        header = (uint32_t)pseg_msg->szmic << 23;
    }
    header |= (uint32_t)TRANS_SEQ_ZERO(trans_tx_ctx.seq_origin) << 10;
    header |= (uint32_t)n << 5;
    header |= (uint32_t)(trans_tx_ctx.seg_num - 1u);
    trans_put_be24(ppdu + 1, header);

    uint16_t offset = (uint16_t)(n * size);
    uint16_t data_len = (uint16_t)(trans_tx_ctx.len - offset);
    if (data_len > size)
    {
        data_len = size;
    }
    memcpy(ppdu + TRANS_SEG_HEADER_SIZE, trans_tx_ctx.pbuffer + offset, data_len);

    pseg_msg->pbuffer = pbuffer;
    pseg_msg->msg_offset = TRANS_PDU_OFFSET;
    pseg_msg->msg_len = (uint16_t)(data_len + TRANS_SEG_HEADER_SIZE);
    pseg_msg->seq = mesh_seq_use();
    net_send(pseg_msg);
    if (pseg_msg->delay_time != 0)
    {
        /* A requested delay applies to the first segment only. */
        pseg_msg->delay_time = 0;
    }
}

void trans_tx_timer_start(void)
{
    uint32_t period = mesh_node.trans_retrans_base +
                      trans_bit_count(trans_tx_ctx.send) * mesh_node.trans_retrans_seg_factor +
                      (uint32_t)trans_tx_ctx.seg_msg.ttl * mesh_node.trans_retrans_ttl_factor;
    if (trans_tx_ctx.timer != NULL)
    {
        plt_timer_change_period(trans_tx_ctx.timer, period, 0);
        return;
    }
    trans_tx_ctx.timer =
        plt_timer_create("TransTx", period, false, MESH_TRANS_TX_TIMER_ID, trans_timeout_cb);
    if (trans_tx_ctx.timer == NULL)
    {
        printe("trans_tx_timer_start: fail, timer is not created");
        return;
    }
    plt_timer_start(trans_tx_ctx.timer, 0);
}

void trans_tx_timer_stop(void)
{
    if (trans_tx_ctx.timer != NULL)
    {
        plt_timer_delete(trans_tx_ctx.timer, 0);
        trans_tx_ctx.timer = NULL;
    }
}

void trans_timeout_cb(plt_timer_t ptimer)
{
    mesh_inner_msg_t msg;
    msg.type = MESH_TRANS_TRX_TIMEOUT;
    msg.sub_type = (uint16_t)plt_timer_get_id(ptimer);
    msg.pbuf = ptimer;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("trans_timeout_cb: fail, send message failed!");
    }
}

void trans_handle_timeout(uint8_t type, plt_timer_t timer)
{
    switch (type)
    {
    case MESH_TRANS_TX_TIMER_ID:
        /* A message posted before the timer was restarted or deleted is stale. */
        if (trans_tx_ctx.pbuffer != NULL && trans_tx_ctx.timer != NULL &&
            !plt_timer_is_active(trans_tx_ctx.timer))
        {
            trans_retransmit(false, false, false);
        }
        break;
    case MESH_TRANS_RX_TIMER_ID:
    case MESH_TRANS_RX_INCOMPLETE_TIMER_ID:
        trans_rx_handle_timeout(type, timer);
        break;
    default:
        break;
    }
}

trans_seg_msg_send_stat_t trans_need_retransmit(bool ack_or_to)
{
    uint32_t iv_index = iv_index_get_tx_value();
    if (iv_index != trans_tx_ctx.seg_msg.iv_index)
    {
        printw("trans_send_seg: fail, iv index(0x%06x) mismatch origin(0x%06x)", iv_index,
               trans_tx_ctx.seg_msg.iv_index);
        return TRANS_SEG_MSG_SEND_STAT_CANCEL;
    }
    if (!TRANS_SEQ_VALID1(mesh_node.seq, trans_tx_ctx.seq_origin))
    {
        printw("trans_send_seg: fail, current seq(0x%06x) too big than origin(0x%06x)",
               mesh_node.seq, trans_tx_ctx.seq_origin);
        return TRANS_SEG_MSG_SEND_STAT_CANCEL;
    }

    uint32_t mask = trans_seg_mask(trans_tx_ctx.seg_num);
    if ((trans_tx_ctx.ack & mask) == mask)
    {
        return TRANS_SEG_MSG_SEND_STAT_ACKED;
    }

    trans_tx_ctx.send &= ~trans_tx_ctx.ack;
    if (trans_tx_ctx.send != 0)
    {
        /* Segments of the current pass are still waiting for a scheduler buffer. */
        if (!ack_or_to)
        {
            trans_tx_timer_start();
        }
        return TRANS_SEG_MSG_SEND_STAT_GOING;
    }

    /* A new pass over every segment not acknowledged and not yet sent too often. */
    uint32_t send = mask & ~trans_tx_ctx.ack;
    for (uint8_t n = 0; n < trans_tx_ctx.seg_num; n++)
    {
        if (trans_tx_ctx.times[n] > mesh_node.trans_retrans_count)
        {
            send &= ~(1u << n);
        }
    }
    trans_tx_ctx.send = send;
    if (send != 0)
    {
        trans_tx_timer_start();
        return TRANS_SEG_MSG_SEND_STAT_GOING;
    }
    return TRANS_SEG_MSG_SEND_STAT_TO;
}

void trans_retransmit(bool ack_or_to, bool obo, bool cancel)
{
    if (trans_tx_ctx.pbuffer == NULL)
    {
        return;
    }

    trans_seg_msg_send_stat_t decision = TRANS_SEG_MSG_SEND_STAT_CANCEL;
    if (!cancel)
    {
        decision = trans_need_retransmit(ack_or_to);
        if (decision == TRANS_SEG_MSG_SEND_STAT_GOING)
        {
            trans_send_seg(NULL, MESH_MSG_SEND_STAT_SENT, 0);
            return;
        }
        if (decision == TRANS_SEG_MSG_SEND_STAT_TO &&
            trans_addr_is_unicast(trans_tx_ctx.seg_msg.dst))
        {
            /* A group or virtual destination never acknowledges: no warning for it. */
            printw("trans_retransmit: fail, tx timeout!");
        }
    }

    trans_tx_timer_stop();
    plt_free(trans_tx_ctx.pbuffer, RAM_TYPE_DATA_ON);
    trans_tx_ctx.pbuffer = NULL;

    if (mesh_node.iv_update_flag && mesh_node.iv_pend_flag)
    {
        /* The IV Update procedure waited for this transmission to end. */
        printi("trans_retransmit: iv index 0x%08x, back to normal state", mesh_node.iv_index);
        iv_index_update(mesh_node.iv_index, false);
    }

    trans_tx_queue_delayed_pop = trans_tx_queue.count != 0;

    mesh_msg_send_stat_t stat;
    if (cancel)
    {
        stat = obo ? MESH_MSG_SEND_STAT_ACKED_OBO_CANCEL : MESH_MSG_SEND_STAT_ACKED_CANCEL;
    }
    else if (decision == TRANS_SEG_MSG_SEND_STAT_ACKED)
    {
        stat = obo ? MESH_MSG_SEND_STAT_ACKED_OBO : MESH_MSG_SEND_STAT_ACKED;
    }
    else if (decision == TRANS_SEG_MSG_SEND_STAT_CANCEL)
    {
        stat = MESH_MSG_SEND_STAT_CANCEL;
    }
    else
    {
        stat = MESH_MSG_SEND_STAT_TIMEOUT;
    }
    trans_model_notify(trans_tx_ctx.seg_msg.pmodel_info, stat, trans_tx_ctx.seg_msg.access_opcode);

    trans_tx_queue_pop();
}

/* ---- queue ---- */

bool trans_tx_queue_pop(void)
{
    /* The model callback of a finished transmission may already have started one. */
    while (trans_tx_ctx.pbuffer == NULL && trans_tx_queue.count != 0)
    {
        trans_tx_queue_e_t *pentry = (trans_tx_queue_e_t *)plt_list_pop(&trans_tx_queue);
        printi("trans_tx_queue_pop: seg msg poped, current queue size %d!", trans_tx_queue.count);
        trans_tx_queue_delayed_pop = false;

        mesh_msg_t *pmesh_msg = &pentry->mesh_msg;
        if (!pmesh_msg->ctl)
        {
            uint8_t mic_len = TRANS_MIC_SIZE(pmesh_msg->szmic);
            pmesh_msg->msg_len = (uint16_t)(pmesh_msg->msg_len - mic_len);
            pmesh_msg->seq = mesh_node.seq;
            pmesh_msg->iv_index = iv_index_get_tx_value();
            mesh_msg_send_cause_t cause = trans_access_encrypt(pmesh_msg);
            if (cause != MESH_MSG_SEND_CAUSE_SUCCESS)
            {
                printe("trans_access_encrypt: fail, cause = %d!", cause);
                trans_model_notify(pmesh_msg->pmodel_info, MESH_MSG_SEND_STAT_FAIL,
                                   pmesh_msg->access_opcode);
                plt_free(pmesh_msg->pbuffer, RAM_TYPE_DATA_ON);
                plt_free(pentry, RAM_TYPE_DATA_ON);
                continue;
            }
            memcpy(pmesh_msg->pbuffer + pmesh_msg->msg_len, pmesh_msg->trans_mic, mic_len);
            pmesh_msg->msg_len = (uint16_t)(pmesh_msg->msg_len + mic_len);
        }
        trans_seg_msg_start(pmesh_msg, pmesh_msg->pbuffer, pmesh_msg->msg_len);
        plt_free(pentry, RAM_TYPE_DATA_ON);
        return true;
    }
    return false;
}

void trans_tx_queue_free(void)
{
    trans_tx_queue_e_t *pentry;
    while ((pentry = (trans_tx_queue_e_t *)plt_list_pop(&trans_tx_queue)) != NULL)
    {
        plt_free(pentry->mesh_msg.pbuffer, RAM_TYPE_DATA_ON);
        plt_free(pentry, RAM_TYPE_DATA_ON);
    }
}

/* ---- sending ---- */

static mesh_msg_send_cause_t trans_send_unseg(mesh_msg_p pmesh_msg)
{
    if (!pmesh_msg->ctl)
    {
        mesh_msg_send_cause_t cause = trans_access_encrypt(pmesh_msg);
        if (cause != MESH_MSG_SEND_CAUSE_SUCCESS)
        {
            return cause;
        }
    }

    uint8_t *pbuffer = (uint8_t *)gap_sched_task_get();
    if (pbuffer == NULL)
    {
        return MESH_MSG_SEND_CAUSE_NO_BUFFER_AVAILABLE;
    }
    if (pmesh_msg->pmodel_info != NULL && pmesh_msg->pmodel_info->model_send_cb != NULL)
    {
        /* The scheduler reports the advertising outcome to the model. */
        gap_sched_task_t *ptask = trans_sched_task(pbuffer);
        ptask->pf_cb = trans_model_sent_cb;
        ptask->cb_params = pmesh_msg->pmodel_info;
        ptask->cb_data = pmesh_msg->access_opcode;
    }

    uint8_t *ppdu = pbuffer + TRANS_PDU_OFFSET;
    uint16_t len = pmesh_msg->msg_len;
    if (len != 0)
    {
        memcpy(ppdu + TRANS_UNSEG_HEADER_SIZE, pmesh_msg->pbuffer + pmesh_msg->msg_offset, len);
    }
    if (pmesh_msg->ctl)
    {
        ppdu[0] = (uint8_t)(pmesh_msg->trans_opcode & 0x7Fu);
    }
    else
    {
        ppdu[0] = (uint8_t)(((uint32_t)pmesh_msg->akf << 6) | (pmesh_msg->aid & 0x3Fu));
        memcpy(ppdu + TRANS_UNSEG_HEADER_SIZE + len, pmesh_msg->trans_mic, TRANS_MIC_SIZE_SHORT);
        len = (uint16_t)(len + TRANS_MIC_SIZE_SHORT);
    }
    pmesh_msg->pbuffer = pbuffer;
    pmesh_msg->msg_offset = TRANS_PDU_OFFSET;
    pmesh_msg->msg_len = (uint16_t)(TRANS_UNSEG_HEADER_SIZE + len);

    /* The submitter put the current number into seq already. */
    (void)mesh_seq_use();
    return net_send(pmesh_msg);
}

static mesh_msg_send_cause_t trans_send_seg_msg(mesh_msg_p pmesh_msg, uint16_t ut_len)
{
    uint8_t *pcopy = (uint8_t *)plt_malloc(ut_len, RAM_TYPE_DATA_ON);
    if (pcopy == NULL)
    {
        printe("trans_send: failed to allocate memory");
        return MESH_MSG_SEND_CAUSE_NO_MEMORY;
    }
    memcpy(pcopy, pmesh_msg->pbuffer + pmesh_msg->msg_offset, pmesh_msg->msg_len);

    if (trans_tx_ctx.pbuffer != NULL || trans_tx_queue.count != 0)
    {
        uint32_t limit = mesh_node.trans_tx_queue_size + (trans_tx_queue_delayed_pop ? 1u : 0u);
        if (trans_tx_queue.count >= limit)
        {
            plt_free(pcopy, RAM_TYPE_DATA_ON);
            return MESH_MSG_SEND_CAUSE_TRANS_TX_BUSY;
        }
        trans_tx_queue_e_t *pentry =
            (trans_tx_queue_e_t *)plt_malloc(sizeof(trans_tx_queue_e_t), RAM_TYPE_DATA_ON);
        if (pentry == NULL)
        {
            plt_free(pcopy, RAM_TYPE_DATA_ON);
            printe("trans_send: failed to allocate entry memory");
            return MESH_MSG_SEND_CAUSE_NO_MEMORY;
        }
        pentry->pnext = NULL;
        pentry->mesh_msg = *pmesh_msg;
        pentry->mesh_msg.pbuffer = pcopy;
        pentry->mesh_msg.msg_offset = 0;
        pentry->mesh_msg.msg_len = ut_len;
        plt_list_push(&trans_tx_queue, pentry);
        printi("trans_send: seg msg pushed, current queue size %d!", trans_tx_queue.count);
        return MESH_MSG_SEND_CAUSE_SUCCESS;
    }

    if (!pmesh_msg->ctl)
    {
        pmesh_msg->pbuffer = pcopy;
        pmesh_msg->msg_offset = 0;
        mesh_msg_send_cause_t cause = trans_access_encrypt(pmesh_msg);
        if (cause != MESH_MSG_SEND_CAUSE_SUCCESS)
        {
            plt_free(pcopy, RAM_TYPE_DATA_ON);
            return cause;
        }
        memcpy(pcopy + pmesh_msg->msg_len, pmesh_msg->trans_mic, TRANS_MIC_SIZE(pmesh_msg->szmic));
    }
    trans_seg_msg_start(pmesh_msg, pcopy, ut_len);
    return MESH_MSG_SEND_CAUSE_SUCCESS;
}

mesh_msg_send_cause_t trans_send(mesh_msg_p pmesh_msg)
{
    uint32_t ut_len;
    uint32_t ut_max;
    bool segmented;
    if (!pmesh_msg->ctl)
    {
        ut_len = (uint32_t)pmesh_msg->msg_len + TRANS_MIC_SIZE(pmesh_msg->szmic);
        ut_max = TRANS_SEG_ACCESS_PDU_MAX;
        segmented = pmesh_msg->szmic || pmesh_msg->seg || ut_len > TRANS_UNSEG_ACCESS_PDU_MAX;
    }
    else
    {
        ut_len = pmesh_msg->msg_len;
        ut_max = TRANS_SEG_CTL_PDU_MAX;
        segmented = pmesh_msg->seg || ut_len > TRANS_UNSEG_CTL_PARAM_MAX;
    }

    if (!segmented)
    {
        return trans_send_unseg(pmesh_msg);
    }
    /* SegN has five bits: a longer message cannot be described, an empty one has no
     * segment to carry. */
    if (ut_len == 0 || ut_len > ut_max)
    {
        printe("trans_send: fail, upper transport pdu length %d outside 1..%d", ut_len, ut_max);
        return MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED;
    }
    return trans_send_seg_msg(pmesh_msg, (uint16_t)ut_len);
}

/* ---- heartbeat ---- */

mesh_msg_send_cause_t trans_hb(uint16_t dst, uint16_t net_key_index, uint8_t init_ttl,
                               mesh_features_t features)
{
    uint8_t *pbuffer = (uint8_t *)gap_sched_task_get();
    if (pbuffer == NULL)
    {
        return MESH_MSG_SEND_CAUSE_NO_BUFFER_AVAILABLE;
    }
    uint8_t *ppdu = pbuffer + TRANS_PDU_OFFSET;
    ppdu[0] = TRANS_HB;
    ppdu[1] = (uint8_t)(init_ttl & 0x7Fu);
    uint32_t feature_bits = (uint32_t)features.relay | ((uint32_t)features.proxy << 1) |
                            ((uint32_t)features.frnd << 2) | ((uint32_t)features.lpn << 3);
    trans_put_be16(ppdu + 2, feature_bits);

    mesh_msg_t mesh_msg;
    memset(&mesh_msg, 0, sizeof(mesh_msg));
    mesh_msg_cfg(&mesh_msg);
    mesh_msg.ctl = 1;
    mesh_msg.ttl = (uint8_t)(init_ttl & 0x7Fu);
    mesh_msg.src = mesh_node.unicast_addr;
    mesh_msg.dst = dst;
    mesh_msg.seq = mesh_seq_use();
    mesh_msg.iv_index = iv_index_get_tx_value();
    mesh_msg.pbuffer = pbuffer;
    mesh_msg.msg_offset = TRANS_PDU_OFFSET;
    mesh_msg.msg_len = TRANS_HB_PDU_SIZE;
    mesh_msg.net_key_index = net_key_index;
    return net_send(&mesh_msg);
}
