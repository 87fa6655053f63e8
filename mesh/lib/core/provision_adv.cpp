/*
 * PB-ADV bearer: link establishment, the Generic Provisioning layer (segmentation with
 * the frame check sequence, reassembly in any order, transaction acknowledgment and
 * retransmission) and the link's timeouts, over one link context.
 *
 * Received PDUs are checked before anything is written: every length comes from the
 * packet and is held against the buffer it is copied into, so no field of a peer's
 * packet can make the reassembly write or read outside its buffers.
 */
#include <stddef.h>
#include <string.h>

#include "crc8ets.h"
#include "gap_scheduler.h"
#include "mesh_bearer.h"
#include "mesh_inner_msg.h"
#include "mesh_node.h"
#include "platform_diagnose.h"
#include "platform_misc.h"
#include "platform_os.h"
#include "provision_adv.h"
#include "provision_adv_links.h"

#define MM_ID MM_PB_ADV

/* Octet positions in a PB-ADV PDU. */
#define PB_ADV_LINK_ID_OFFSET    0
#define PB_ADV_TRANS_NUM_OFFSET  4
#define PB_ADV_CONTROL_OFFSET    5
#define PB_ADV_PAYLOAD_OFFSET    6
#define PB_ADV_TOTAL_LEN_OFFSET  6
#define PB_ADV_FCS_OFFSET        8
#define PB_ADV_START_DATA_OFFSET 9

/* Payload sizes of the bearer control PDUs. */
#define PB_ADV_LINK_OPEN_LEN  (MESH_PB_ADV_PKT_HEADER_SIZE + 16)
#define PB_ADV_LINK_CLOSE_LEN (MESH_PB_ADV_PKT_HEADER_SIZE + 1)

/* Link Close is sent this many times in a row when the link is closed on purpose. */
#define PB_ADV_LINK_CLOSE_REPEAT 3

/* Listening before a Transaction Ack goes out: 20 ms plus up to 29 ms at random. */
#define PB_ADV_ACK_IDLE_BASE   20
#define PB_ADV_ACK_IDLE_RANDOM 30

/* Why a received PDU was dropped ("pb_adv_receive: fail, ret = %d"). */
enum
{
    PB_ADV_RX_FAIL_PROVISIONED = 1,   /* Link Open on a provisioned node */
    PB_ADV_RX_FAIL_GATT_LINK = 2,     /* Link Open while PB-GATT provisions */
    PB_ADV_RX_FAIL_OPENING = 3,       /* Link Open while opening a link */
    PB_ADV_RX_FAIL_CTRL_LEN = 4,      /* bearer control PDU too short */
    PB_ADV_RX_FAIL_NOT_OPENED = 5,    /* no open link, or another Link ID */
    PB_ADV_RX_FAIL_TRANS_NUM = 6,     /* neither the expected nor the last transaction */
    PB_ADV_RX_FAIL_START_LEN = 7,     /* Transaction Start too short or lengths disagree */
    PB_ADV_RX_FAIL_FCS = 8,           /* frame check sequence */
    PB_ADV_RX_FAIL_SEG_NUM = 9,       /* SegN does not fit the Total Length */
    PB_ADV_RX_FAIL_DUPLICATE = 10,    /* segment already received */
    PB_ADV_RX_FAIL_TOTAL_LEN = 11,    /* Total Length beyond the reassembly buffer */
    PB_ADV_RX_FAIL_NO_MEMORY = 12,    /* reassembly buffer not available */
    PB_ADV_RX_FAIL_SEG_INDEX = 13,    /* segment index 0 or beyond the last segment */
    PB_ADV_RX_FAIL_CONTINUE_LEN = 14, /* continuation of the wrong length */
    PB_ADV_RX_FAIL_ACK_NUM = 15,      /* acknowledgment of no outstanding transaction */
    PB_ADV_RX_FAIL_TIMER = 16         /* link timer missing */
};

pb_adv_ctx_t pb_adv_ctx[1];

/* A Transaction Ack is waiting in the scheduler. */
static bool msg_ack_sending_flag;

/* ---- helpers ---- */

static uint32_t get_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static uint16_t get_be16(const uint8_t *p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

/* Segments of a message of len octets. */
static uint32_t pb_adv_seg_count(uint32_t len)
{
    if (len <= MESH_PB_ADV_START_DATA_SIZE)
    {
        return 1;
    }
    return 1 + (len - MESH_PB_ADV_START_DATA_SIZE + MESH_PB_ADV_CONTINUE_DATA_SIZE - 1) /
                   MESH_PB_ADV_CONTINUE_DATA_SIZE;
}

/* Where the data of segment index starts in the message. */
static uint32_t pb_adv_seg_offset(uint32_t index)
{
    return index == 0 ? 0
                      : MESH_PB_ADV_CONTINUE_DATA_SIZE * index -
                            (MESH_PB_ADV_CONTINUE_DATA_SIZE - MESH_PB_ADV_START_DATA_SIZE);
}

static gap_sched_task_p pb_adv_task_of(uint8_t *pbuffer)
{
    return (gap_sched_task_p)(pbuffer - offsetof(gap_sched_task_t, adv_data));
}

/* A scheduler buffer with the PDU header written behind the AD header, or NULL. */
static uint8_t *pb_adv_pkt_get(uint8_t trans_num, uint8_t control)
{
    uint8_t *pbuffer = (uint8_t *)gap_sched_task_get();
    if (pbuffer == NULL)
    {
        printw("pb_adv: no scheduler buffer, packet not sent");
        return NULL;
    }
    uint8_t *p = pbuffer + MESH_PB_ADV_PKT_OFFSET;
    uint32_t link_id = pb_adv_ctx[0].link_id;
    p[PB_ADV_LINK_ID_OFFSET] = (uint8_t)(link_id >> 24);
    p[PB_ADV_LINK_ID_OFFSET + 1] = (uint8_t)(link_id >> 16);
    p[PB_ADV_LINK_ID_OFFSET + 2] = (uint8_t)(link_id >> 8);
    p[PB_ADV_LINK_ID_OFFSET + 3] = (uint8_t)link_id;
    p[PB_ADV_TRANS_NUM_OFFSET] = trans_num;
    p[PB_ADV_CONTROL_OFFSET] = control;
    return pbuffer;
}

static void pb_adv_pkt_send(uint8_t *pbuffer, uint8_t len)
{
    bearer_send(BEARER_PKT_TYPE_MESH_PB_ADV, pbuffer, len);
}

static uint8_t pb_adv_control(uint8_t info, uint8_t gpcf)
{
    return (uint8_t)((info << 2) | gpcf);
}

/* Link Open, Link Ack or Link Close (with its reason). */
static void pb_adv_bearer_ctrl_send(pb_adv_bearer_ctrl_t opcode, uint8_t reason)
{
    uint8_t *pbuffer = pb_adv_pkt_get(0, pb_adv_control(opcode, PB_GENERIC_BEARER_CTRL));
    if (pbuffer == NULL)
    {
        return;
    }
    uint8_t *payload = pbuffer + MESH_PB_ADV_PKT_OFFSET + PB_ADV_PAYLOAD_OFFSET;
    uint8_t len = MESH_PB_ADV_PKT_HEADER_SIZE;
    if (opcode == PB_ADV_LINK_OPEN)
    {
        memcpy(payload, pb_adv_ctx[0].rmt_dev_uuid, sizeof(pb_adv_ctx[0].rmt_dev_uuid));
        len = PB_ADV_LINK_OPEN_LEN;
    }
    else if (opcode == PB_ADV_LINK_CLOSE)
    {
        payload[0] = reason;
        len = PB_ADV_LINK_CLOSE_LEN;
    }
    pb_adv_pkt_send(pbuffer, len);
}

/* Every segment of the outstanding transaction, once. */
static void pb_adv_tx_segments_send(void)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    uint32_t seg_count = pb_adv_seg_count(ctx->tx_len);
    uint8_t fcs = crc8EtsGen(ctx->tx_buffer, ctx->tx_len);
    for (uint32_t index = 0; index < seg_count; index++)
    {
        uint32_t offset = pb_adv_seg_offset(index);
        uint32_t room = index == 0 ? MESH_PB_ADV_START_DATA_SIZE : MESH_PB_ADV_CONTINUE_DATA_SIZE;
        uint32_t size = ctx->tx_len - offset < room ? ctx->tx_len - offset : room;
        uint8_t *pbuffer;
        uint8_t *p;
        uint8_t len;
        if (index == 0)
        {
            pbuffer =
                pb_adv_pkt_get(ctx->tx_trans_num, pb_adv_control((uint8_t)(seg_count - 1),
                                                                 PB_GENERIC_TRANSACTION_START));
            if (pbuffer == NULL)
            {
                continue;
            }
            p = pbuffer + MESH_PB_ADV_PKT_OFFSET;
            p[PB_ADV_TOTAL_LEN_OFFSET] = (uint8_t)(ctx->tx_len >> 8);
            p[PB_ADV_TOTAL_LEN_OFFSET + 1] = (uint8_t)ctx->tx_len;
            p[PB_ADV_FCS_OFFSET] = fcs;
            memcpy(p + PB_ADV_START_DATA_OFFSET, ctx->tx_buffer, size);
            len = (uint8_t)(PB_ADV_START_DATA_OFFSET + size);
        }
        else
        {
            pbuffer = pb_adv_pkt_get(
                ctx->tx_trans_num, pb_adv_control((uint8_t)index, PB_GENERIC_TRANSACTION_CONTINUE));
            if (pbuffer == NULL)
            {
                continue;
            }
            p = pbuffer + MESH_PB_ADV_PKT_OFFSET;
            memcpy(p + PB_ADV_PAYLOAD_OFFSET, ctx->tx_buffer + offset, size);
            len = (uint8_t)(PB_ADV_PAYLOAD_OFFSET + size);
        }
        pb_adv_pkt_send(pbuffer, len);
    }
}

/* Starts (or restarts) the link timer with period, creating it when missing. */
static bool pb_adv_timer_start(uint32_t period)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    if (ctx->timer == NULL)
    {
        ctx->timer =
            plt_timer_create("PbAdv", period, false, MESH_PB_ADV_TIMER_ID, pb_adv_timeout_cb);
        if (ctx->timer == NULL)
        {
            return false;
        }
    }
    ctx->timer_period = period;
    plt_timer_change_period(ctx->timer, period, 0);
    return true;
}

static void pb_adv_rx_buffer_free(void)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    if (ctx->rx_buffer != NULL)
    {
        plt_free(ctx->rx_buffer, RAM_TYPE_DATA_ON);
        ctx->rx_buffer = NULL;
    }
    ctx->rx_frag_disorder = false;
    memset(ctx->rx_frag_buffer, 0, sizeof(ctx->rx_frag_buffer));
}

/* Link closed: timer deleted, both buffers freed. The callback stays. */
static void pb_adv_clear(void)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    ctx->fsm = PB_ADV_LINK_STATE_CLOSED;
    if (ctx->timer != NULL)
    {
        plt_timer_delete(ctx->timer, 0);
        ctx->timer = NULL;
    }
    if (ctx->tx_buffer != NULL)
    {
        plt_free(ctx->tx_buffer, RAM_TYPE_DATA_ON);
        ctx->tx_buffer = NULL;
    }
    ctx->tx_len = 0;
    pb_adv_rx_buffer_free();
    ctx->rx_len = 0;
    ctx->timer_period = 0;
    ctx->timer_count = 0;
}

static void pb_adv_cb(prov_generic_cb_type_t type, uint8_t *pbuffer, uint16_t len)
{
    if (pb_adv_ctx[0].pf_cb != NULL)
    {
        pb_adv_ctx[0].pf_cb(type, pbuffer, len);
    }
}

/* Closes the link from this side after a timeout and tells the role. */
static void pb_adv_close_and_report(uint8_t reason)
{
    pb_adv_bearer_ctrl_send(PB_ADV_LINK_CLOSE, reason);
    pb_adv_clear();
    pb_adv_cb(PB_GENERIC_CB_LINK_CLOSED, &reason, 1);
}

/* ---- Transaction Ack ---- */

static void msg_ack_done(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data)
{
    (void)pargs;
    (void)stat;
    (void)cb_data;
    msg_ack_sending_flag = false;
}

static void msg_ack(uint8_t trans_num)
{
    if (msg_ack_sending_flag)
    {
        printw("msg_ack: last acking sending!");
        return;
    }
    uint8_t *pbuffer = pb_adv_pkt_get(trans_num, PB_GENERIC_TRANSACTION_ACK);
    if (pbuffer == NULL)
    {
        return;
    }
    gap_sched_task_p ptask = pb_adv_task_of(pbuffer);
    uint32_t random;
    plt_rand(&random, sizeof(random));
    ptask->idle_time = PB_ADV_ACK_IDLE_BASE + random % PB_ADV_ACK_IDLE_RANDOM;
    ptask->pf_cb = msg_ack_done;
    msg_ack_sending_flag = true;
    pb_adv_pkt_send(pbuffer, MESH_PB_ADV_PKT_HEADER_SIZE);
}

/* The own transaction was acknowledged (explicitly or by the peer's next one). */
static void pb_adv_tx_acked(void)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    ctx->tx_trans_num++;
    plt_free(ctx->tx_buffer, RAM_TYPE_DATA_ON);
    ctx->tx_buffer = NULL;
    ctx->tx_len = 0;
    ctx->timer_count = 0;
    pb_adv_timer_start(MESH_PB_ADV_LINK_IDLE_TIMEOUT);
    pb_adv_cb(PB_GENERIC_CB_MSG_ACKED, NULL, 0);
}

/* ---- link ---- */

uint8_t pb_adv_init(prov_bearer_cb_pf pf_cb)
{
    /* A link left over from before is closed first: its timer and buffers go. */
    pb_adv_clear();
    pb_adv_ctx[0].pf_cb = pf_cb;
    return 0;
}

void pb_adv_deinit(void)
{
    pb_adv_clear();
    memset(&pb_adv_ctx[0], 0, sizeof(pb_adv_ctx[0]));
    msg_ack_sending_flag = false;
}

bool pb_adv_link_open(uint8_t ctx_index, uint8_t dev_uuid[16])
{
    (void)ctx_index;
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    if (ctx->fsm != PB_ADV_LINK_STATE_CLOSED)
    {
        printw("pb_adv_link_open: Link Busy!");
        return false;
    }
    if (!pb_adv_timer_start(MESH_PB_ADV_RETRY_PERIOD))
    {
        printe("pb_adv_link_open: fail, timer is not created");
        return false;
    }
    ctx->timer_count = 0;
    ctx->fsm = PB_ADV_LINK_STATE_OPENING;
    ctx->tx_trans_num = 0x00;
    ctx->rx_trans_num = 0x80;
    ctx->rx_first = true;
    plt_rand(&ctx->link_id, sizeof(ctx->link_id));
    memcpy(ctx->rmt_dev_uuid, dev_uuid, sizeof(ctx->rmt_dev_uuid));
    pb_adv_bearer_ctrl_send(PB_ADV_LINK_OPEN, 0);
    return true;
}

bool pb_adv_link_close(uint8_t ctx_index, uint8_t reason)
{
    (void)ctx_index;
    if (pb_adv_ctx[0].fsm == PB_ADV_LINK_STATE_CLOSED)
    {
        printw("pb_adv_link_close: Link is already closed!");
        return false;
    }
    for (uint32_t i = 0; i < PB_ADV_LINK_CLOSE_REPEAT; i++)
    {
        pb_adv_bearer_ctrl_send(PB_ADV_LINK_CLOSE, reason);
    }
    pb_adv_clear();
    return true;
}

bool pb_adv_link_check(void)
{
    return pb_adv_ctx[0].fsm != PB_ADV_LINK_STATE_CLOSED;
}

bool pb_adv_send(uint8_t ctx_index, uint8_t *pvalue, uint16_t len)
{
    (void)ctx_index;
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    if (ctx->fsm != PB_ADV_LINK_STATE_OPENED || ctx->tx_buffer != NULL)
    {
        printw("pb_adv_send: Link Busy or not Opened!");
        return false;
    }
    uint32_t seg_count = pb_adv_seg_count(len);
    if (pvalue == NULL || len == 0 || len > MESH_PB_ADV_TX_LEN_MAX ||
        seg_count > MESH_PB_ADV_SEG_NUM_MAX)
    {
        printe("pb_adv_send: invalid length %d", len);
        return false;
    }
    ctx->tx_buffer = (uint8_t *)plt_malloc(len, RAM_TYPE_DATA_ON);
    if (ctx->tx_buffer == NULL)
    {
        printe("pb_adv_send: failed to allocate tx buffer!");
        return false;
    }
    memcpy(ctx->tx_buffer, pvalue, len);
    ctx->tx_len = len;
    pb_adv_tx_segments_send();
    uint32_t period = (uint32_t)mesh_node.pb_adv_retrans_count * (seg_count + 1) *
                          ((uint32_t)mesh_node.pb_adv_retrans_steps + 1) * 10 +
                      100;
    ctx->timer_count = 0;
    pb_adv_timer_start(period);
    return true;
}

/* ---- timeout ---- */

void pb_adv_timeout_cb(plt_timer_t timer)
{
    (void)timer;
    mesh_inner_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = MESH_PB_ADV_TIMEOUT;
    msg.parm = pb_adv_ctx[0].timer_period;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("pb_adv_timeout_cb: send message failed!");
    }
}

void pb_adv_handle_timeout(uint32_t period)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    if (ctx->timer == NULL || plt_timer_is_active(ctx->timer))
    {
        printw("pb_adv_handle_timeout: Timeout Invalid!");
        return;
    }
    switch (ctx->fsm)
    {
    case PB_ADV_LINK_STATE_OPENING:
        ctx->timer_count += MESH_PB_ADV_RETRY_PERIOD;
        if (ctx->timer_count < MESH_PB_GENERIC_TIMEOUT_PERIOD)
        {
            pb_adv_bearer_ctrl_send(PB_ADV_LINK_OPEN, 0);
            pb_adv_timer_start(MESH_PB_ADV_RETRY_PERIOD);
        }
        else
        {
            printw("pb_adv_handle_timeout: link open failed!");
            pb_adv_clear();
            pb_adv_cb(PB_GENERIC_CB_LINK_OPEN_FAILED, NULL, 0);
        }
        break;
    case PB_ADV_LINK_STATE_OPENED:
        if (ctx->tx_buffer != NULL)
        {
            ctx->timer_count += ctx->timer_period;
            if (ctx->timer_count < MESH_PB_GENERIC_TIMEOUT_PERIOD)
            {
                pb_adv_tx_segments_send();
                pb_adv_timer_start(ctx->timer_period);
            }
            else
            {
                printw("pb_adv_handle_timeout: Tx tran timeout!");
                pb_adv_close_and_report(PB_ADV_LINK_CLOSE_TRANSACTION_TIMEOUT);
            }
        }
        else if (period == MESH_PB_ADV_LINK_IDLE_TIMEOUT)
        {
            printw("pb_adv_handle_timeout: link idle!");
            pb_adv_close_and_report(PB_ADV_LINK_CLOSE_SUCCESS);
        }
        else
        {
            printw("pb_adv_handle_timeout: timeout fail!");
        }
        break;
    default:
        pb_adv_clear();
        break;
    }
}

/* ---- receive ---- */

bool pb_adv_receive_filter(uint8_t *pdata, uint8_t len)
{
    if (pdata == NULL || len < MESH_PB_ADV_PKT_HEADER_SIZE || len > MESH_PB_ADV_PKT_SIZE_MAX)
    {
        return false;
    }
    /* A provisioned node takes part only in a link it opened itself (as a provisioner):
     * while that link is opening or open. */
    if (mesh_node.node_state == PROV_NODE && pb_adv_ctx[0].fsm == PB_ADV_LINK_STATE_CLOSED)
    {
        return false;
    }
    return true;
}

static void pb_adv_rx_fail(uint32_t ret)
{
    printw("pb_adv_receive: fail, ret = %d", ret);
}

static void pb_adv_receive_link_open(uint8_t *pdata, uint8_t len, uint32_t link_id)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    if (len < PB_ADV_LINK_OPEN_LEN)
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_CTRL_LEN);
        return;
    }
    if (memcmp(pdata + PB_ADV_PAYLOAD_OFFSET, mesh_node.dev_uuid, sizeof(mesh_node.dev_uuid)) != 0)
    {
        /* A link to another device. */
        return;
    }
    if (mesh_node.node_state == PROV_NODE)
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_PROVISIONED);
        return;
    }
    if (prov_proxy_ctx_id != MESH_PROXY_CTX_ID_INVALID &&
        proxy_ctx_get_link(prov_proxy_ctx_id) != MESH_PROXY_LINK_INVALID)
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_GATT_LINK);
        return;
    }
    switch (ctx->fsm)
    {
    case PB_ADV_LINK_STATE_CLOSED:
        /* Nothing of an earlier link may remain. */
        pb_adv_clear();
        if (!pb_adv_timer_start(MESH_PB_ADV_LINK_IDLE_TIMEOUT))
        {
            printe("pb_adv_receive: fail, timer is not created");
            return;
        }
        ctx->timer_count = 0;
        ctx->fsm = PB_ADV_LINK_STATE_OPENED;
        ctx->link_id = link_id;
        ctx->tx_trans_num = 0x80;
        ctx->rx_trans_num = 0;
        ctx->rx_first = true;
        printi("pb_adv_receive: link opened, link id 0x%08x", link_id);
        pb_adv_bearer_ctrl_send(PB_ADV_LINK_ACK, 0);
        pb_adv_cb(PB_GENERIC_CB_LINK_OPENED, NULL, 0);
        break;
    case PB_ADV_LINK_STATE_OPENED:
        if (link_id == ctx->link_id)
        {
            pb_adv_bearer_ctrl_send(PB_ADV_LINK_ACK, 0);
        }
        else
        {
            printw("pb_adv_receive: Link Busy!");
        }
        break;
    default:
        pb_adv_rx_fail(PB_ADV_RX_FAIL_OPENING);
        break;
    }
}

static void pb_adv_receive_bearer_ctrl(uint8_t *pdata, uint8_t len, uint32_t link_id)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    uint8_t opcode = pdata[PB_ADV_CONTROL_OFFSET] >> 2;
    switch (opcode)
    {
    case PB_ADV_LINK_OPEN:
        pb_adv_receive_link_open(pdata, len, link_id);
        break;
    case PB_ADV_LINK_ACK:
        if (ctx->fsm == PB_ADV_LINK_STATE_CLOSED || link_id != ctx->link_id)
        {
            pb_adv_rx_fail(PB_ADV_RX_FAIL_NOT_OPENED);
            break;
        }
        if (ctx->fsm == PB_ADV_LINK_STATE_OPENING)
        {
            ctx->fsm = PB_ADV_LINK_STATE_OPENED;
            ctx->timer_count = 0;
            pb_adv_timer_start(MESH_PB_ADV_LINK_IDLE_TIMEOUT);
            printi("pb_adv_receive: link opened, link id 0x%08x", link_id);
            pb_adv_cb(PB_GENERIC_CB_LINK_OPENED, NULL, 0);
        }
        else
        {
            printt("pb_adv_receive: Link Ack on an open link");
        }
        break;
    case PB_ADV_LINK_CLOSE:
    {
        if (ctx->fsm == PB_ADV_LINK_STATE_CLOSED || link_id != ctx->link_id)
        {
            break;
        }
        if (len < PB_ADV_LINK_CLOSE_LEN)
        {
            pb_adv_rx_fail(PB_ADV_RX_FAIL_CTRL_LEN);
            break;
        }
        uint8_t reason = pdata[PB_ADV_PAYLOAD_OFFSET];
        printw("pb_adv_receive: Link Closed by remoted device, reason %d!", reason);
        pb_adv_clear();
        pb_adv_cb(PB_GENERIC_CB_LINK_CLOSED, &reason, 1);
        break;
    }
    default:
        printw("pb_adv_receive: unknown Provisioning Bearer Control PDU!");
        break;
    }
}

/* A complete transaction: acknowledged, counted and handed to the role. */
static void pb_adv_rx_complete(uint8_t *pdata, uint16_t len)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    msg_ack(ctx->rx_trans_num);
    ctx->rx_trans_num++;
    if (ctx->tx_buffer == NULL && ctx->timer != NULL)
    {
        plt_timer_change_period(ctx->timer, ctx->timer_period, 0);
    }
    pb_adv_cb(PB_GENERIC_CB_MSG, pdata, len);
}

/* All segments in: check the FCS and deliver, or drop the transaction unacknowledged
 * (the peer sends it again). */
static void pb_adv_receive_sar(void)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    for (uint32_t index = 0; index < ctx->rx_frag_num; index++)
    {
        if (!plt_bit_pool_get(ctx->rx_frag_buffer, index))
        {
            return;
        }
    }
    /* The buffer leaves the context before the role sees it: the role may close the
     * link from its callback. */
    uint8_t *pbuffer = ctx->rx_buffer;
    uint16_t len = ctx->rx_len;
    bool fcs_ok = crc8EtsCheck(pbuffer, len, ctx->rx_fcs);
    ctx->rx_buffer = NULL;
    pb_adv_rx_buffer_free();
    if (fcs_ok)
    {
        pb_adv_rx_complete(pbuffer, len);
    }
    else
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_FCS);
    }
    plt_free(pbuffer, RAM_TYPE_DATA_ON);
}

static void pb_adv_receive_start(uint8_t *pdata, uint8_t len)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    if (len < MESH_PB_ADV_START_HEADER_SIZE)
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_START_LEN);
        return;
    }
    uint8_t seg_n = pdata[PB_ADV_CONTROL_OFFSET] >> 2;
    uint16_t total = get_be16(pdata + PB_ADV_TOTAL_LEN_OFFSET);
    uint8_t fcs = pdata[PB_ADV_FCS_OFFSET];
    uint8_t *data = pdata + PB_ADV_START_DATA_OFFSET;

    if (seg_n == 0)
    {
        if (total > MESH_PB_ADV_START_DATA_SIZE || total != len - MESH_PB_ADV_START_HEADER_SIZE)
        {
            pb_adv_rx_fail(PB_ADV_RX_FAIL_START_LEN);
            return;
        }
        if (!crc8EtsCheck(data, total, fcs))
        {
            pb_adv_rx_fail(PB_ADV_RX_FAIL_FCS);
            return;
        }
        /* Stray continuations kept for this transaction can never belong to it. */
        pb_adv_rx_buffer_free();
        pb_adv_rx_complete(data, total);
        return;
    }

    if (pb_adv_seg_count(total) != (uint32_t)seg_n + 1)
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_SEG_NUM);
        return;
    }
    if (len != MESH_PB_ADV_START_HEADER_SIZE + MESH_PB_ADV_START_DATA_SIZE)
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_START_LEN);
        return;
    }
    if (ctx->rx_buffer != NULL && !ctx->rx_frag_disorder)
    {
        printt("pb_adv_receive: duplicate Transaction Start");
        pb_adv_rx_fail(PB_ADV_RX_FAIL_DUPLICATE);
        return;
    }
    if (ctx->rx_buffer == NULL)
    {
        ctx->rx_buffer = (uint8_t *)plt_malloc(total, RAM_TYPE_DATA_ON);
        if (ctx->rx_buffer == NULL)
        {
            pb_adv_rx_fail(PB_ADV_RX_FAIL_NO_MEMORY);
            return;
        }
        memset(ctx->rx_frag_buffer, 0, sizeof(ctx->rx_frag_buffer));
    }
    else if (total > MESH_PB_ADV_DISORDER_BUFFER_LEN)
    {
        /* Continuations came first into a buffer this message does not fit. */
        pb_adv_rx_fail(PB_ADV_RX_FAIL_TOTAL_LEN);
        return;
    }
    ctx->rx_frag_disorder = false;
    ctx->rx_fcs = fcs;
    ctx->rx_len = total;
    ctx->rx_frag_num = (uint8_t)(seg_n + 1);
    memcpy(ctx->rx_buffer, data, MESH_PB_ADV_START_DATA_SIZE);
    plt_bit_pool_set(ctx->rx_frag_buffer, 0, true);
    pb_adv_receive_sar();
}

static void pb_adv_receive_continue(uint8_t *pdata, uint8_t len)
{
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    uint8_t index = pdata[PB_ADV_CONTROL_OFFSET] >> 2;
    uint32_t size = (uint32_t)len - PB_ADV_PAYLOAD_OFFSET;
    if (index == 0)
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_SEG_INDEX);
        return;
    }
    if (size == 0 || size > MESH_PB_ADV_CONTINUE_DATA_SIZE)
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_CONTINUE_LEN);
        return;
    }
    if (ctx->rx_buffer == NULL)
    {
        if (index >= MESH_PB_ADV_DISORDER_SEG_NUM)
        {
            pb_adv_rx_fail(PB_ADV_RX_FAIL_SEG_INDEX);
            return;
        }
        ctx->rx_buffer = (uint8_t *)plt_malloc(MESH_PB_ADV_DISORDER_BUFFER_LEN, RAM_TYPE_DATA_ON);
        if (ctx->rx_buffer == NULL)
        {
            pb_adv_rx_fail(PB_ADV_RX_FAIL_NO_MEMORY);
            return;
        }
        memset(ctx->rx_frag_buffer, 0, sizeof(ctx->rx_frag_buffer));
        ctx->rx_frag_num = MESH_PB_ADV_DISORDER_SEG_NUM;
        ctx->rx_len = MESH_PB_ADV_DISORDER_BUFFER_LEN;
        ctx->rx_frag_disorder = true;
    }
    if (index >= ctx->rx_frag_num)
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_SEG_INDEX);
        return;
    }
    if (plt_bit_pool_get(ctx->rx_frag_buffer, index))
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_DUPLICATE);
        return;
    }
    uint32_t offset = pb_adv_seg_offset(index);
    if (!ctx->rx_frag_disorder)
    {
        uint32_t expected = index == (uint32_t)ctx->rx_frag_num - 1
                                ? ctx->rx_len - offset
                                : MESH_PB_ADV_CONTINUE_DATA_SIZE;
        if (size != expected)
        {
            pb_adv_rx_fail(PB_ADV_RX_FAIL_CONTINUE_LEN);
            return;
        }
    }
    memcpy(ctx->rx_buffer + offset, pdata + PB_ADV_PAYLOAD_OFFSET, size);
    plt_bit_pool_set(ctx->rx_frag_buffer, index, true);
    pb_adv_receive_sar();
}

void pb_adv_receive(uint8_t *pdata, uint8_t len)
{
    if (!pb_adv_receive_filter(pdata, len))
    {
        return;
    }
    pb_adv_ctx_t *ctx = &pb_adv_ctx[0];
    uint32_t link_id = get_be32(pdata + PB_ADV_LINK_ID_OFFSET);
    uint8_t trans_num = pdata[PB_ADV_TRANS_NUM_OFFSET];
    uint8_t gpcf = pdata[PB_ADV_CONTROL_OFFSET] & 0x03;

    if (gpcf == PB_GENERIC_BEARER_CTRL)
    {
        pb_adv_receive_bearer_ctrl(pdata, len, link_id);
        return;
    }
    if (ctx->fsm != PB_ADV_LINK_STATE_OPENED || link_id != ctx->link_id)
    {
        pb_adv_rx_fail(PB_ADV_RX_FAIL_NOT_OPENED);
        return;
    }
    if (gpcf == PB_GENERIC_TRANSACTION_ACK)
    {
        if (ctx->tx_buffer != NULL && trans_num == ctx->tx_trans_num)
        {
            pb_adv_tx_acked();
        }
        else
        {
            pb_adv_rx_fail(PB_ADV_RX_FAIL_ACK_NUM);
        }
        return;
    }

    /* Transaction Start or Continuation. */
    if (ctx->rx_first)
    {
        ctx->rx_trans_num = trans_num;
        ctx->rx_first = false;
    }
    else if (trans_num != ctx->rx_trans_num)
    {
        if (trans_num == (uint8_t)(ctx->rx_trans_num - 1))
        {
            /* The peer missed the acknowledgment of a completed transaction. */
            msg_ack(trans_num);
        }
        else
        {
            pb_adv_rx_fail(PB_ADV_RX_FAIL_TRANS_NUM);
        }
        return;
    }
    if (ctx->tx_buffer != NULL)
    {
        /* The peer started its next transaction: it has received ours. */
        printi("pb_adv_receive: tx tran %d being acked via piggyback!", ctx->tx_trans_num);
        pb_adv_tx_acked();
        if (ctx->fsm != PB_ADV_LINK_STATE_OPENED)
        {
            return;
        }
    }
    if (gpcf == PB_GENERIC_TRANSACTION_START)
    {
        pb_adv_receive_start(pdata, len);
    }
    else
    {
        pb_adv_receive_continue(pdata, len);
    }
}
