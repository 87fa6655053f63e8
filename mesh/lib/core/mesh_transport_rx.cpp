/*
 * Lower transport, receive half: classification of every received lower-transport PDU,
 * Segment Acknowledgments of our own transmission, reassembly in per-source contexts
 * with acknowledgment and the two timers, decryption of access messages with every key
 * that may match, and the dispatch of control messages.
 *
 * Every length comes from a peer: a PDU is read only as far as its msg_len, and a
 * segment is stored only when it lies inside the buffer sized by the first segment of
 * its message (SegO not beyond SegN, the message's SegN and kind, at most one segment's
 * data). An ongoing reassembly is never given up for another source: segments from more
 * sources than there are contexts are refused, not allowed to take one over.
 */
#include <string.h>

#include "mesh_access.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "mesh_rpl.h"
#include "mesh_security.h"
#include "mesh_transport.h"
#include "mesh_transport_int.h"
#include "mesh_transport_links.h"
#include "platform_diagnose.h"
#include "platform_os.h"

#define MM_ID MM_TRANSPORT

trans_rx_ctx_t *trans_rx_ctx;
uint8_t trans_rx_ctx_num;

void trans_rx_init(void);
void trans_rx_deinit(void);
void trans_rx_handle_timeout(uint8_t type, plt_timer_t timer);

/* A network key entry holding friendship credentials (the index is checked first). */
static bool trans_frnd_key(uint16_t net_key_index)
{
    return net_key_index < mesh_node.net_key_num && frnd_key_check(net_key_index);
}

/* One of the node's element addresses. */
static bool trans_own_element(uint16_t addr)
{
    uint32_t first = mesh_node.unicast_addr;
    return first != 0 && trans_addr_is_unicast(addr) && addr >= first &&
           addr < first + mesh_node.element_queue.count;
}

static uint8_t trans_rx_ctx_index(const trans_rx_ctx_t *pctx)
{
    return (uint8_t)(pctx - trans_rx_ctx);
}

/* Gives up the message being reassembled: timers and buffer. */
static void trans_rx_ctx_release(trans_rx_ctx_t *pctx)
{
    trans_rx_timer_stop(pctx);
    trans_rx_incomplete_timer_stop(pctx);
    if (pctx->pbuffer != NULL)
    {
        plt_free(pctx->pbuffer, RAM_TYPE_DATA_ON);
        pctx->pbuffer = NULL;
    }
    pctx->seg_msg.pbuffer = NULL;
}

/* ---- lifecycle ---- */

void trans_rx_init(void)
{
    if (trans_rx_ctx != NULL || mesh_node.trans_rx_ctx_count == 0)
    {
        return;
    }
    trans_rx_ctx = (trans_rx_ctx_t *)plt_zalloc(
        (uint32_t)mesh_node.trans_rx_ctx_count * sizeof(trans_rx_ctx_t), RAM_TYPE_DATA_ON);
    if (trans_rx_ctx == NULL)
    {
        printe("trans_init: fail, rx ctx is not allocated");
        trans_rx_ctx_num = 0;
        return;
    }
    trans_rx_ctx_num = mesh_node.trans_rx_ctx_count;
}

void trans_rx_deinit(void)
{
    if (trans_rx_ctx != NULL)
    {
        for (uint8_t i = 0; i < trans_rx_ctx_num; i++)
        {
            trans_rx_ctx_release(&trans_rx_ctx[i]);
        }
        plt_free(trans_rx_ctx, RAM_TYPE_DATA_ON);
        trans_rx_ctx = NULL;
    }
    trans_rx_ctx_num = 0;
}

/* ---- contexts and their timers ---- */

trans_rx_ctx_t *trans_rx_ctx_find(uint16_t src)
{
    for (uint8_t i = 0; i < trans_rx_ctx_num; i++)
    {
        if (trans_rx_ctx[i].seg_msg.src == src)
        {
            return &trans_rx_ctx[i];
        }
    }
    for (uint8_t i = 0; i < trans_rx_ctx_num; i++)
    {
        if (trans_rx_ctx[i].pbuffer == NULL)
        {
            trans_rx_ctx[i].seg_msg.src = src;
            trans_rx_ctx[i].seg_msg.seq = 0xFFFFFFFFu;
            return &trans_rx_ctx[i];
        }
    }
    return NULL;
}

trans_rx_ctx_t *trans_rx_ctx_find1(uint8_t type, plt_timer_t timer)
{
    if (timer != NULL)
    {
        for (uint8_t i = 0; i < trans_rx_ctx_num; i++)
        {
            plt_timer_t owned =
                type == MESH_TRANS_RX_TIMER_ID ? trans_rx_ctx[i].timer : trans_rx_ctx[i].timer1;
            if (owned == timer)
            {
                return &trans_rx_ctx[i];
            }
        }
    }
    printe("trans_rx_ctx_find1: fail!");
    return NULL;
}

void trans_rx_timer_start(trans_rx_ctx_t *pctx)
{
    /* Only a message to one of our (or our low power node's) unicast addresses is
     * acknowledged. */
    if (!trans_addr_is_unicast(pctx->seg_msg.dst))
    {
        return;
    }
    if (pctx->timer != NULL)
    {
        if (!plt_timer_is_active(pctx->timer))
        {
            plt_timer_start(pctx->timer, 0);
        }
        return;
    }
    uint32_t period = mesh_node.trans_ack_base +
                      (uint32_t)pctx->seg_msg.ttl * mesh_node.trans_ack_ttl_factor +
                      (uint32_t)pctx->seg_num * mesh_node.trans_ack_seg_factor;
    pctx->timer =
        plt_timer_create("TransRx", period, false, MESH_TRANS_RX_TIMER_ID, trans_timeout_cb);
    if (pctx->timer == NULL)
    {
        printe("trans_rx_timer_start: fail, timer is not created");
        return;
    }
    plt_timer_start(pctx->timer, 0);
}

void trans_rx_timer_stop(trans_rx_ctx_t *pctx)
{
    if (pctx->timer != NULL)
    {
        plt_timer_delete(pctx->timer, 0);
        pctx->timer = NULL;
    }
}

void trans_rx_incomplete_timer_start(trans_rx_ctx_t *pctx)
{
    if (pctx->timer1 == NULL)
    {
        pctx->timer1 = plt_timer_create("TransRx1", TRANS_RX_INCOMPLETE_PERIOD, false,
                                        MESH_TRANS_RX_INCOMPLETE_TIMER_ID, trans_timeout_cb);
        if (pctx->timer1 == NULL)
        {
            printe("trans_rx_incomplete_timer_start: fail, timer is not created");
            return;
        }
    }
    plt_timer_start(pctx->timer1, 0);
}

void trans_rx_incomplete_timer_stop(trans_rx_ctx_t *pctx)
{
    if (pctx->timer1 != NULL)
    {
        plt_timer_delete(pctx->timer1, 0);
        pctx->timer1 = NULL;
    }
}

void trans_rx_handle_timeout(uint8_t type, plt_timer_t timer)
{
    trans_rx_ctx_t *pctx = trans_rx_ctx_find1(type, timer);
    if (pctx == NULL || pctx->pbuffer == NULL)
    {
        return;
    }
    if (plt_timer_is_active(timer))
    {
        /* Restarted by a segment after it had posted: this expiry is stale. */
        return;
    }
    if (type == MESH_TRANS_RX_TIMER_ID)
    {
        /* The current BlockAck; the timer waits for the next segment. */
        trans_seg_ack(&pctx->seg_msg, pctx->obo, TRANS_SEQ_ZERO(pctx->seg_msg.seq), pctx->receive);
        return;
    }
    trans_rx_ctx_release(pctx);
    pctx->receive = 0;
    printw("trans_handle_timeout: rx[%d] incomplete!", trans_rx_ctx_index(pctx));
}

/* ---- acknowledgment ---- */

void trans_seg_ack(mesh_msg_t *pmesh_msg, bool obo, uint16_t seq_zero, uint32_t receive)
{
    if (trans_frnd_key(pmesh_msg->net_key_index))
    {
        /* The friend acknowledges on the low power node's behalf. */
        printw("trans_seg_ack: lpn don't ack on frnd key!");
        return;
    }
    uint8_t *pbuffer = (uint8_t *)gap_sched_task_get();
    if (pbuffer == NULL)
    {
        return;
    }
    trans_sched_task(pbuffer)->idle_time = TRANS_SEG_ACK_IDLE_TIME;

    printi("trans_seg_ack: dst[0x%04x] seq_zero[0x%04x] acking received = 0x%08x obo = %d",
           pmesh_msg->src, seq_zero, receive, obo);

    uint8_t *ppdu = pbuffer + TRANS_PDU_OFFSET;
    ppdu[0] = TRANS_SEG_ACK;
    trans_put_be16(ppdu + 1,
                   ((uint32_t)obo << 15) | ((uint32_t)(seq_zero & TRANS_SEQ_ZERO_MASK) << 2));
    trans_put_be32(ppdu + 3, receive);

    mesh_msg_t ack_msg;
    memset(&ack_msg, 0, sizeof(ack_msg));
    mesh_msg_cfg(&ack_msg);
    ack_msg.pbuffer = pbuffer;
    ack_msg.msg_offset = TRANS_PDU_OFFSET;
    ack_msg.msg_len = TRANS_SEG_ACK_PDU_SIZE;
    ack_msg.ctl = 1;
    ack_msg.ttl = (uint8_t)(mesh_node.ttl & 0x7Fu);
    ack_msg.seq = mesh_seq_use();
    ack_msg.src = obo ? mesh_node.unicast_addr : pmesh_msg->dst;
    ack_msg.dst = pmesh_msg->src;
    ack_msg.iv_index = iv_index_get_tx_value();
    ack_msg.net_key_index = pmesh_msg->net_key_index;
    net_send(&ack_msg);
}

/* ---- access decryption and control dispatch ---- */

bool trans_access_decrypt(mesh_msg_p pmesh_msg, uint32_t rpl_check_seq)
{
    uint8_t mic_len = TRANS_MIC_SIZE(pmesh_msg->szmic);
    if (pmesh_msg->msg_len <= mic_len)
    {
        printw("access_receive: fail, %d octets with a %d-octet mic", pmesh_msg->msg_len, mic_len);
        return false;
    }
    if (trans_frnd_key(pmesh_msg->net_key_index))
    {
        pmesh_msg->net_key_index =
            mesh_node.net_key_list[pmesh_msg->net_key_index].net_key_index_g & 0x7FFFu;
    }

    uint8_t *pwork = (uint8_t *)plt_malloc(pmesh_msg->msg_len, RAM_TYPE_DATA_ON);
    if (pwork == NULL)
    {
        printe("access_receive: failed to allocate memory!");
        return false;
    }
    const uint8_t *pin = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    uint16_t len = (uint16_t)(pmesh_msg->msg_len - mic_len);
    uint8_t nonce[MESH_SEC_NONCE_SIZE];
    app_nonce_gen(nonce, pmesh_msg->akf, pmesh_msg->szmic, pmesh_msg->seq, pmesh_msg->src,
                  pmesh_msg->dst, pmesh_msg->iv_index);

    bool decrypted = false;
    if (!pmesh_msg->akf)
    {
        /* The sender's device key (a client's answer), else our own (a request to us). */
        int dev_key_index = -1;
        for (uint8_t pass = 0; pass < 2 && dev_key_index < 0; pass++)
        {
            uint16_t addr = pass == 0 ? pmesh_msg->src : pmesh_msg->dst;
            for (uint16_t i = 0; i < mesh_node.dev_key_num; i++)
            {
                const dev_key_t *pentry = &mesh_node.dev_key_list[i];
                if (pentry->used && addr >= pentry->unicast_addr &&
                    (uint32_t)addr < (uint32_t)pentry->unicast_addr + pentry->element_num)
                {
                    dev_key_index = i;
                    break;
                }
            }
        }
        if (dev_key_index >= 0)
        {
            if (trans_own_element(pmesh_msg->dst))
            {
                decrypted = app_decrypt(mesh_node.dev_key_list[dev_key_index].dev_key, nonce, pin,
                                        pwork, len, NULL, pmesh_msg->szmic);
            }
            if (!decrypted)
            {
                printe("access_receive: decrypt fail, dev_key_index = %d, szmic = %d",
                       dev_key_index, pmesh_msg->szmic);
            }
        }
    }
    else
    {
        for (uint16_t i = 0; i < mesh_node.app_key_num && !decrypted; i++)
        {
            const app_key_list_t *pentry = &mesh_node.app_key_list[i];
            if (pentry->key_state == MESH_KEY_STATE_INVALID ||
                pentry->net_key_binding != pmesh_msg->net_key_index)
            {
                continue;
            }
            for (uint8_t loop = 0; loop < 2 && !decrypted; loop++)
            {
                if ((loop == 0 && pentry->key_state == MESH_KEY_STATE_NORMAL2) ||
                    (loop == 1 && pentry->key_state == MESH_KEY_STATE_NORMAL1) ||
                    pentry->papp_key[loop] == NULL)
                {
                    continue;
                }
                const app_key_t *papp_key = pentry->papp_key[loop];
                printt("access_receive: check AID 0x%02x:0x%02x with AppKey %d-%d", pmesh_msg->aid,
                       papp_key->aid, i, loop);
                if (papp_key->aid != pmesh_msg->aid)
                {
                    continue;
                }
                if (trans_addr_is_virtual(pmesh_msg->dst))
                {
                    for (uint16_t j = 0; j < mesh_node.vir_addr_num && !decrypted; j++)
                    {
                        const vir_addr_t *pvir = &mesh_node.vir_addr_list[j];
                        if (pvir->vir_addr != pmesh_msg->dst)
                        {
                            continue;
                        }
                        if (app_decrypt(papp_key->app_key, nonce, pin, pwork, len, pvir->label_uuid,
                                        pmesh_msg->szmic))
                        {
                            pmesh_msg->dst = (uint16_t)(0x8000u + j);
                            pmesh_msg->app_key_index = i;
                            decrypted = true;
                        }
                        else
                        {
                            printw("access_receive: decrypt fail, app_key_index = %d, loop = %d, "
                                   "szmic = %d, vir dst = 0x%04x",
                                   i, loop, pmesh_msg->szmic, pmesh_msg->dst);
                        }
                    }
                }
                else if (app_decrypt(papp_key->app_key, nonce, pin, pwork, len, NULL,
                                     pmesh_msg->szmic))
                {
                    pmesh_msg->app_key_index = i;
                    decrypted = true;
                }
                else
                {
                    printw("access_receive: decrypt fail, app_key_index = %d, loop = %d, szmic = "
                           "%d",
                           i, loop, pmesh_msg->szmic);
                }
            }
        }
    }

    if (decrypted)
    {
        pmesh_msg->pbuffer = pwork;
        pmesh_msg->msg_offset = 0;
        pmesh_msg->msg_len = len;
        if (rpl_check(pmesh_msg->iv_index, pmesh_msg->src, rpl_check_seq, true) >= 0)
        {
            access_dispatch(pmesh_msg);
        }
    }
    plt_free(pwork, RAM_TYPE_DATA_ON);
    return decrypted;
}

void trans_control_handler(mesh_msg_t *pmesh_msg)
{
    if (hb_handle_msg(pmesh_msg))
    {
        return;
    }
    if (trans_handle_ping_pong_msg(pmesh_msg))
    {
        return;
    }
    if (mesh_node.features.fn == MESH_FEATURE_ENABLE && fn_handle_msg(pmesh_msg))
    {
        return;
    }
    if (mesh_node.features.lpn == MESH_FEATURE_ENABLE)
    {
        (void)lpn_handle_msg(pmesh_msg);
    }
}

/* ---- receive ---- */

static void trans_receive_seg_ack(const mesh_msg_t *pmesh_msg, const uint8_t *ppdu)
{
    if (pmesh_msg->msg_len != TRANS_SEG_ACK_PDU_SIZE)
    {
        printw("trans_receive: fail, seg ack of %d octets", pmesh_msg->msg_len);
        return;
    }
    uint32_t field = trans_get_be16(ppdu + 1);
    bool obo = (field >> 15) != 0;
    uint16_t seq_zero = (uint16_t)((field >> 2) & TRANS_SEQ_ZERO_MASK);
    uint32_t block_ack = trans_get_be32(ppdu + 3);

    const mesh_msg_t *ptx = &trans_tx_ctx.seg_msg;
    if (trans_tx_ctx.pbuffer == NULL || !trans_addr_is_unicast(ptx->dst))
    {
        printi("trans_receive: seq_zero[0x%06x] seg 0x%08x re-acked", seq_zero, block_ack);
        return;
    }
    if (pmesh_msg->dst == ptx->src && (obo || pmesh_msg->src == ptx->dst) &&
        seq_zero == TRANS_SEQ_ZERO(trans_tx_ctx.seq_origin))
    {
        trans_tx_ctx.ack = block_ack;
        printi("trans_receive: seq[0x%06x] seg 0x%08x acked by 0x%04x (obo=%d)",
               trans_tx_ctx.seq_origin, block_ack, pmesh_msg->src, obo);
        trans_retransmit(true, obo, block_ack == 0);
        return;
    }
    printw("trans_receive: fail, something wrong in ack! seq[0x%06x] ack zero[0x%04x] seg 0x%08x "
           "obo=%d",
           trans_tx_ctx.seq_origin, seq_zero, block_ack, obo);
}

static void trans_receive_seg(mesh_msg_t *pmesh_msg, bool rx_flag, bool frnd_msg_flag)
{
    const uint8_t *ppdu = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    if (pmesh_msg->msg_len <= TRANS_SEG_HEADER_SIZE)
    {
        printw("trans_receive: fail, segment of %d octets", pmesh_msg->msg_len);
        return;
    }
    uint32_t header = trans_get_be24(ppdu + 1);
    uint8_t szmic = (uint8_t)(header >> 23);
    uint16_t seq_zero = (uint16_t)((header >> 10) & TRANS_SEQ_ZERO_MASK);
    uint8_t seg_o = (uint8_t)((header >> 5) & 0x1Fu);
    uint8_t seg_n = (uint8_t)(header & 0x1Fu);
    uint8_t seg_num = (uint8_t)(seg_n + 1u);
    uint8_t size = pmesh_msg->ctl ? TRANS_SEG_CTL_DATA_SIZE : TRANS_SEG_ACCESS_DATA_SIZE;
    uint16_t data_len = (uint16_t)(pmesh_msg->msg_len - TRANS_SEG_HEADER_SIZE);
    bool ack_allowed = trans_addr_is_unicast(pmesh_msg->dst);

    if (!TRANS_SEQ_VALID(pmesh_msg->seq, seq_zero))
    {
        printe("trans_receive: fail, rx invalid seq 0x%06x and zero 0x%04x", pmesh_msg->seq,
               seq_zero);
        return;
    }
    uint32_t seq_origin = TRANS_SEQ_ORIGIN(pmesh_msg->seq, seq_zero);

    /* Every segment but the last is full; none is beyond the last or longer than a
     * segment. */
    if (seg_o > seg_n || data_len > size || (seg_o != seg_n && data_len != size))
    {
        printw("trans_receive: fail, invalid segment %d/%d of %d octets", seg_o, seg_num, data_len);
        return;
    }

    int32_t rpl = rpl_check(pmesh_msg->iv_index, pmesh_msg->src, pmesh_msg->seq, false);
    if (rpl < 0)
    {
        if (rpl == -2 && ack_allowed)
        {
            trans_seg_ack(pmesh_msg, !rx_flag, seq_zero, 0);
        }
        return;
    }

    trans_rx_ctx_t *pctx = trans_rx_ctx_find(pmesh_msg->src);
    if (pctx == NULL)
    {
        /* Every context reassembles another source's message: the sender is told to
         * give up (BlockAck 0) rather than any reassembly being dropped. */
        if (ack_allowed)
        {
            trans_seg_ack(pmesh_msg, !rx_flag, seq_zero, 0);
        }
        return;
    }
    uint8_t ctx_index = trans_rx_ctx_index(pctx);

    if (pctx->pbuffer != NULL &&
        !(pctx->seg_msg.seq == seq_origin && pctx->seg_msg.iv_index == pmesh_msg->iv_index))
    {
        if (pctx->seg_msg.net_key_index == pmesh_msg->net_key_index &&
            trans_frnd_key(pmesh_msg->net_key_index))
        {
            trans_rx_ctx_release(pctx);
            printw("trans_receive: lpn quit the segmented msg cached by fn!");
        }
        else if (pmesh_msg->iv_index > pctx->seg_msg.iv_index || pctx->seg_msg.seq < seq_origin)
        {
            trans_rx_ctx_release(pctx);
            printw("trans_receive: quit the segmented msg to rx new!");
        }
        else
        {
            /* A segment of an older message. */
            if (ack_allowed)
            {
                trans_seg_ack(pmesh_msg, !rx_flag, seq_zero, 0);
            }
            return;
        }
    }

    if (pctx->pbuffer == NULL)
    {
        if (pctx->seg_msg.seq == seq_origin && pctx->seg_msg.iv_index == pmesh_msg->iv_index)
        {
            /* A segment of the message completed last: acknowledge it again. */
            if (ack_allowed && pctx->receive != 0)
            {
                trans_seg_ack(pmesh_msg, !rx_flag, seq_zero, pctx->receive);
            }
            return;
        }
        uint8_t *pbuffer = (uint8_t *)plt_malloc((uint32_t)seg_num * size, RAM_TYPE_DATA_ON);
        if (pbuffer == NULL)
        {
            printe("trans_receive: rx failed to allocate buffer");
            if (ack_allowed)
            {
                trans_seg_ack(pmesh_msg, !rx_flag, seq_zero, 0);
            }
            return;
        }
        pctx->pbuffer = pbuffer;
        pctx->len = 0;
        pctx->obo = !rx_flag;
        pctx->seg_num = seg_num;
        pctx->receive = 0;
        pctx->seg_msg = *pmesh_msg;
        pctx->seg_msg.pbuffer = NULL;
        pctx->seg_msg.msg_offset = 0;
        pctx->seg_msg.msg_len = 0;
        pctx->seg_msg.seq = seq_origin;
        if (!pmesh_msg->ctl)
        {
            pctx->seg_msg.akf = (ppdu[0] >> 6) & 1u;
            pctx->seg_msg.aid = ppdu[0] & 0x3Fu;
            pctx->seg_msg.szmic = szmic & 1u;
        }
        else
        {
            pctx->seg_msg.szmic = 0;
        }
    }
    else if (seg_num != pctx->seg_num || pmesh_msg->ctl != pctx->seg_msg.ctl)
    {
        /* Its offset would not fall inside the buffer of the message it claims to be
         * part of. */
        printw("trans_receive: fail, segment %d/%d does not match the message of %d segments",
               seg_o, seg_num, pctx->seg_num);
        return;
    }

    trans_rx_timer_start(pctx);
    trans_rx_incomplete_timer_start(pctx);

    printi("trans_receive[%d]: src[0x%04x] seq[0x%04x][0x%06x] received = 0x%08x, seg index = "
           "%d/%d",
           ctx_index, pmesh_msg->src, seq_zero, pmesh_msg->seq, pctx->receive, seg_o, seg_num);

    if ((pctx->receive >> seg_o) & 1u)
    {
        return;
    }
    pctx->receive |= 1u << seg_o;
    memcpy(pctx->pbuffer + (uint32_t)seg_o * size, ppdu + TRANS_SEG_HEADER_SIZE, data_len);
    if (seg_o == seg_n)
    {
        pctx->len = (uint16_t)(size * seg_n + data_len);
    }
    if (pctx->receive != trans_seg_mask(pctx->seg_num))
    {
        return;
    }

    /* Complete. */
    if (ack_allowed)
    {
        trans_seg_ack(pmesh_msg, !rx_flag, seq_zero, pctx->receive);
    }
    trans_rx_timer_stop(pctx);
    trans_rx_incomplete_timer_stop(pctx);
    printi("trans_receive[%d]: seq[0x%06x], len = %d, seg num = %d", ctx_index, seq_origin,
           pctx->len, pctx->seg_num);
    pctx->seg_msg.pbuffer = pctx->pbuffer;
    pctx->seg_msg.msg_offset = 0;
    pctx->seg_msg.msg_len = pctx->len;

    if (frnd_msg_flag)
    {
        (void)fn_cache(&pctx->seg_msg);
        if (!rx_flag)
        {
            (void)rpl_check(pmesh_msg->iv_index, pmesh_msg->src, pmesh_msg->seq, true);
        }
    }
    if (rx_flag)
    {
        if (!pctx->seg_msg.ctl)
        {
            mesh_msg_t access_msg = pctx->seg_msg;
            (void)trans_access_decrypt(&access_msg, pmesh_msg->seq);
        }
        else if (pmesh_msg->trans_opcode != TRANS_SEG_ACK)
        {
            mesh_msg_t ctl_msg = *pmesh_msg;
            ctl_msg.pbuffer = pctx->pbuffer;
            ctl_msg.msg_offset = 0;
            ctl_msg.msg_len = pctx->len;
            trans_control_handler(&ctl_msg);
        }
        else
        {
            printe("trans_receive: fail, the seg ctrl msg opcode 0 is reserved!");
        }
    }

    /* seq, iv_index and receive stay to recognise repeated segments. */
    plt_free(pctx->pbuffer, RAM_TYPE_DATA_ON);
    pctx->pbuffer = NULL;
    pctx->seg_msg.pbuffer = NULL;
}

void trans_receive(mesh_msg_p pmesh_msg)
{
    if (pmesh_msg == NULL || pmesh_msg->pbuffer == NULL || pmesh_msg->msg_len == 0)
    {
        printw("trans_receive: fail, empty pdu");
        return;
    }
    /* The network layer's record stays as it was: the work goes on a copy. */
    mesh_msg_t msg = *pmesh_msg;
    const uint8_t *ppdu = msg.pbuffer + msg.msg_offset;
    msg.seg = (ppdu[0] >> 7) & 1u;
    if (msg.ctl)
    {
        msg.trans_opcode = ppdu[0] & 0x7Fu;
    }
    uint8_t msg_type = (uint8_t)(2u * msg.ctl + msg.seg);

    bool rx_flag = fixed_group_addr_check_by_node(msg.dst) || trans_own_element(msg.dst) ||
                   mesh_node_sub_check(msg.dst) || hb_receive_filter(msg.src, msg.dst);
    bool frnd_msg_flag = fn_cache_check(&msg);
    if (rx_flag && trans_frnd_key(msg.net_key_index) &&
        (!msg.ctl || msg.trans_opcode == TRANS_SEG_ACK || msg.trans_opcode >= TRANS_HB))
    {
        lpn_handle_cache_pkt(msg.net_key_index);
    }
    if (!rx_flag && !frnd_msg_flag)
    {
        return;
    }
    printt("trans_receive: rx msg type = %d, trans opcode = %d", msg_type, msg.trans_opcode);

    switch (msg_type)
    {
    case TRANS_MSG_TYPE_UNSEG_ACCESS:
        if (frnd_msg_flag)
        {
            (void)fn_cache(&msg);
        }
        if (!rx_flag)
        {
            return;
        }
        msg.szmic = 0;
        msg.akf = (ppdu[0] >> 6) & 1u;
        msg.aid = ppdu[0] & 0x3Fu;
        msg.pbuffer = msg.pbuffer + msg.msg_offset + TRANS_UNSEG_HEADER_SIZE;
        msg.msg_offset = 0;
        msg.msg_len = (uint16_t)(msg.msg_len - TRANS_UNSEG_HEADER_SIZE);
        (void)trans_access_decrypt(&msg, msg.seq);
        break;
    case TRANS_MSG_TYPE_UNSEG_CTL:
        if (frnd_msg_flag)
        {
            (void)fn_cache(&msg);
        }
        if (!rx_flag)
        {
            return;
        }
        if (msg.trans_opcode == TRANS_SEG_ACK)
        {
            trans_receive_seg_ack(&msg, ppdu);
            return;
        }
        msg.pbuffer = msg.pbuffer + msg.msg_offset + TRANS_UNSEG_HEADER_SIZE;
        msg.msg_offset = 0;
        msg.msg_len = (uint16_t)(msg.msg_len - TRANS_UNSEG_HEADER_SIZE);
        trans_control_handler(&msg);
        break;
    default:
        trans_receive_seg(&msg, rx_flag, frnd_msg_flag);
        break;
    }
}
