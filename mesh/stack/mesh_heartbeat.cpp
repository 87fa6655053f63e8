/*
 * Heartbeat (Mesh Profile 3.6.7): the publication state with its periodic timer and
 * triggered heartbeats on feature changes, the subscription state that counts the
 * heartbeats of one source to one destination and records their hops, and the
 * transport ping that answers a PING with a PONG.
 *
 * Heartbeat control message (opcode 0x0A): InitTTL (7 bits), then the features in
 * effect, 16 bits big-endian.
 */
#include <string.h>

#include "mesh_node.h"
#include "mesh_stack.h"
#include "mesh_stack_links.h"
#include "platform_diagnose.h"

#define MM_ID MM_HB

#define HB_TRANS_OPCODE       0x0Au
#define HB_PARAM_LEN          3u
#define PING_TRANS_OPCODE     0x50u
#define PONG_TRANS_OPCODE     0x51u
#define PING_PARAM_LEN_MAX    11u
#define HB_LOG_MAX            0x11u
#define HB_COUNT_LOG_INFINITE 0xFFu
#define HB_PUB_TIMER_ID       12u
#define HB_SUB_TIMER_ID       15u

typedef struct
{
    hb_pub_t pub;
    uint32_t pub_remaining; /* heartbeats left; 0xFFFF: without end */
    plt_timer_t pub_timer;
    hb_sub_t sub;
    uint32_t sub_end_ms; /* tick time the subscription period ends */
    bool sub_active;
    plt_timer_t sub_timer;
    trans_pong_cb_pf pf_pong;
} hb_t;

static hb_t hb;

uint8_t hb_log_value(uint32_t v)
{
    if (v == 0)
    {
        return 0;
    }
    uint8_t n = 1;
    while (n < 32 && (1ul << (n - 1)) < v)
    {
        n++;
    }
    return n;
}

static uint32_t hb_log_to_value(uint8_t log)
{
    return log == 0 ? 0 : (1ul << (log - 1));
}

/* The features that are enabled now, as the heartbeat carries them. */
static uint16_t hb_features_now(void)
{
    uint16_t f = 0;
    f |= mesh_node.features.relay == MESH_FEATURE_ENABLE ? HB_FEATURE_RELAY : 0;
    f |= mesh_node.features.proxy == MESH_FEATURE_ENABLE ? HB_FEATURE_PROXY : 0;
    f |= mesh_node.features.fn == MESH_FEATURE_ENABLE ? HB_FEATURE_FRND : 0;
    f |= mesh_node.features.lpn == MESH_FEATURE_ENABLE ? HB_FEATURE_LPN : 0;
    return f;
}

static void hb_timeout_cb(plt_timer_t ptimer)
{
    mesh_inner_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.type =
        plt_timer_get_id(ptimer) == HB_PUB_TIMER_ID ? MESH_HB_PUB_TIMEOUT : MESH_HB_SUB_TIMEOUT;
    msg.pbuf = ptimer;
    if (!mesh_inner_msg_send(&msg))
    {
        printe("hb_timeout_cb: fail to send message!");
    }
}

static void hb_timer_run(plt_timer_t *ptimer, const char *name, uint32_t id, uint32_t period_ms,
                         bool reload)
{
    if (*ptimer == NULL)
    {
        *ptimer = plt_timer_create(name, period_ms, reload, id, hb_timeout_cb);
        if (*ptimer == NULL)
        {
            printe("hb_timer_run: fail to create timer %s", name);
            return;
        }
        plt_timer_start(*ptimer, 0);
        return;
    }
    plt_timer_change_period(*ptimer, period_ms, 0);
}

static void hb_timer_delete(plt_timer_t *ptimer)
{
    if (*ptimer != NULL)
    {
        plt_timer_delete(*ptimer, 0);
        *ptimer = NULL;
    }
}

/* Sends one heartbeat of the publication state. */
static mesh_msg_send_cause_t hb_send(void)
{
    uint16_t net_key_index = net_key_index_from_global(hb.pub.net_key_index);
    if (net_key_index >= mesh_node.net_key_num || mesh_node.node_state != PROV_NODE)
    {
        return MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_INDEX;
    }
    uint16_t features = hb_features_now();
    uint8_t param[HB_PARAM_LEN] = {(uint8_t)(hb.pub.ttl & 0x7Fu), (uint8_t)(features >> 8),
                                   (uint8_t)features};
    mesh_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    mesh_msg_cfg(&msg);
    msg.pbuffer = param;
    msg.msg_len = HB_PARAM_LEN;
    msg.ctl = 1;
    msg.trans_opcode = HB_TRANS_OPCODE;
    msg.src = mesh_node.unicast_addr;
    msg.dst = hb.pub.dst;
    msg.seq = mesh_node.seq;
    msg.iv_index = iv_index_get_tx_value();
    msg.ttl = hb.pub.ttl & 0x7Fu;
    msg.net_key_index = net_key_index;
    mesh_msg_send_cause_t cause = trans_send(&msg);
    printi("hb_send: dst 0x%04x ttl %d features 0x%04x, cause %d", hb.pub.dst, hb.pub.ttl, features,
           cause);
    return cause;
}

bool hb_pub_set(const hb_pub_t *ppub)
{
    if (ppub == NULL ||
        (ppub->count_log > HB_LOG_MAX && ppub->count_log != HB_COUNT_LOG_INFINITE) ||
        ppub->period_log > HB_LOG_MAX || ppub->ttl > 0x7Fu ||
        (ppub->dst != MESH_UNASSIGNED_ADDR &&
         net_key_index_from_global(ppub->net_key_index) >= mesh_node.net_key_num))
    {
        return false;
    }
    hb.pub = *ppub;
    hb.pub.features &= (HB_FEATURE_RELAY | HB_FEATURE_PROXY | HB_FEATURE_FRND | HB_FEATURE_LPN);
    hb.pub_remaining =
        ppub->count_log == HB_COUNT_LOG_INFINITE ? 0xFFFFu : hb_log_to_value(ppub->count_log);
    if (hb.pub.dst == MESH_UNASSIGNED_ADDR || hb.pub.period_log == 0 || hb.pub_remaining == 0)
    {
        hb_timer_delete(&hb.pub_timer);
        return true;
    }
    hb_timer_run(&hb.pub_timer, "hb_pub", HB_PUB_TIMER_ID,
                 hb_log_to_value(hb.pub.period_log) * 1000u, true);
    return true;
}

void hb_pub_get(hb_pub_t *ppub)
{
    *ppub = hb.pub;
    if (hb.pub_remaining != 0xFFFFu)
    {
        ppub->count_log = hb_log_value(hb.pub_remaining);
    }
}

void hb_handle_pub_timeout(void)
{
    if (hb.pub_timer == NULL || hb.pub.dst == MESH_UNASSIGNED_ADDR || hb.pub_remaining == 0)
    {
        return;
    }
    hb_send();
    if (hb.pub_remaining != 0xFFFFu && --hb.pub_remaining == 0)
    {
        hb_timer_delete(&hb.pub_timer);
    }
}

void hb_msg_send(hb_trigger_type_t trigger)
{
    static const uint16_t trigger_feature[] = {HB_FEATURE_RELAY, HB_FEATURE_PROXY, HB_FEATURE_FRND,
                                               HB_FEATURE_LPN};
    if ((uint32_t)trigger >= sizeof(trigger_feature) / sizeof(trigger_feature[0]) ||
        hb.pub.dst == MESH_UNASSIGNED_ADDR || (hb.pub.features & trigger_feature[trigger]) == 0)
    {
        return;
    }
    hb_send();
}

bool hb_sub_set(const hb_sub_t *psub)
{
    if (psub == NULL || psub->period_log > HB_LOG_MAX ||
        (psub->src != MESH_UNASSIGNED_ADDR &&
         mesh_addr_type_classify(psub->src) != MESH_ADDR_TYPE_UNICAST) ||
        mesh_addr_type_classify(psub->dst) == MESH_ADDR_TYPE_VIRTUAL)
    {
        return false;
    }
    memset(&hb.sub, 0, sizeof(hb.sub));
    hb.sub.src = psub->src;
    hb.sub.dst = psub->dst;
    hb.sub.min_hops = 0x7Fu;
    hb.sub_active = psub->src != MESH_UNASSIGNED_ADDR && psub->dst != MESH_UNASSIGNED_ADDR &&
                    psub->period_log != 0;
    if (!hb.sub_active)
    {
        hb.sub.min_hops = 0;
        hb_timer_delete(&hb.sub_timer);
        return true;
    }
    uint32_t period_ms = hb_log_to_value(psub->period_log) * 1000u;
    hb.sub_end_ms = plt_time_read_ms() + period_ms;
    hb_timer_run(&hb.sub_timer, "hb_sub", HB_SUB_TIMER_ID, period_ms, false);
    return true;
}

void hb_sub_get(hb_sub_t *psub)
{
    *psub = hb.sub;
    psub->period_log = 0;
    if (hb.sub_active)
    {
        int32_t left = (int32_t)(hb.sub_end_ms - plt_time_read_ms());
        psub->period_log = left > 0 ? hb_log_value(((uint32_t)left + 999u) / 1000u) : 0;
    }
    if (psub->count == 0)
    {
        psub->min_hops = 0;
    }
}

void hb_handle_sub_timeout(void)
{
    if (hb.sub_timer == NULL || plt_timer_is_active(hb.sub_timer))
    {
        return;
    }
    /* The period has ended: the counts stay readable, nothing more is counted. */
    hb.sub_active = false;
    hb_timer_delete(&hb.sub_timer);
}

bool hb_receive_filter(uint16_t src, uint16_t dst)
{
    return hb.sub_active && src == hb.sub.src && dst == hb.sub.dst;
}

bool hb_handle_msg(mesh_msg_p pmesh_msg)
{
    if (!pmesh_msg->ctl || pmesh_msg->trans_opcode != HB_TRANS_OPCODE)
    {
        return false;
    }
    /* A heartbeat is consumed here whether or not it is counted. */
    if (pmesh_msg->msg_len != HB_PARAM_LEN)
    {
        printw("hb_handle_msg: fail, invalid length %d from 0x%04x", pmesh_msg->msg_len,
               pmesh_msg->src);
        return true;
    }
    const uint8_t *p = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    uint8_t init_ttl = p[0] & 0x7Fu;
    if (!hb_receive_filter(pmesh_msg->src, pmesh_msg->dst) || init_ttl < pmesh_msg->ttl)
    {
        return true;
    }
    uint8_t hops = (uint8_t)(init_ttl - pmesh_msg->ttl + 1);
    if (hb.sub.count < 0xFFFFu)
    {
        hb.sub.count++;
    }
    if (hops < hb.sub.min_hops)
    {
        hb.sub.min_hops = hops;
    }
    if (hops > hb.sub.max_hops)
    {
        hb.sub.max_hops = hops;
    }
    printi("hb_handle_msg: src 0x%04x hops %d features 0x%04x count %d", pmesh_msg->src, hops,
           (p[1] << 8) | p[2], hb.sub.count);
    return true;
}

void hb_deinit(void)
{
    hb_timer_delete(&hb.pub_timer);
    hb_timer_delete(&hb.sub_timer);
    trans_pong_cb_pf pf_pong = hb.pf_pong;
    memset(&hb, 0, sizeof(hb));
    hb.pf_pong = pf_pong;
}

/* ---- transport ping ---- */

static mesh_msg_send_cause_t trans_ping_pong_send(uint8_t opcode, uint16_t dst,
                                                  uint16_t net_key_index, uint8_t ttl,
                                                  const uint8_t *pdata, uint16_t len)
{
    if (len > PING_PARAM_LEN_MAX)
    {
        return MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED;
    }
    if (mesh_node.node_state != PROV_NODE)
    {
        return MESH_MSG_SEND_CAUSE_NODE_UNPROVISIONED;
    }
    uint8_t param[PING_PARAM_LEN_MAX];
    if (len > 0)
    {
        memcpy(param, pdata, len);
    }
    mesh_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    mesh_msg_cfg(&msg);
    msg.pbuffer = param;
    msg.msg_len = len;
    msg.ctl = 1;
    msg.trans_opcode = opcode;
    msg.src = mesh_node.unicast_addr;
    msg.dst = dst;
    msg.seq = mesh_node.seq;
    msg.iv_index = iv_index_get_tx_value();
    msg.ttl = ttl == ACCESS_TTL_DEFAULT ? mesh_node.ttl : (uint8_t)(ttl & 0x7Fu);
    msg.net_key_index = net_key_index;
    return trans_send(&msg);
}

mesh_msg_send_cause_t trans_ping_send(uint16_t dst, uint16_t net_key_index, uint8_t ttl,
                                      const uint8_t *pdata, uint16_t len)
{
    return trans_ping_pong_send(PING_TRANS_OPCODE, dst, net_key_index, ttl, pdata, len);
}

void trans_pong_cb_set(trans_pong_cb_pf pf_cb)
{
    hb.pf_pong = pf_cb;
}

bool trans_handle_ping_pong_msg(mesh_msg_p pmesh_msg)
{
    if (!pmesh_msg->ctl || (pmesh_msg->trans_opcode != PING_TRANS_OPCODE &&
                            pmesh_msg->trans_opcode != PONG_TRANS_OPCODE))
    {
        return false;
    }
    const uint8_t *p = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    if (pmesh_msg->trans_opcode == PING_TRANS_OPCODE)
    {
        /* Only a PING to one of this node's elements is answered (never a group). */
        if (mesh_addr_type_classify(pmesh_msg->dst) == MESH_ADDR_TYPE_UNICAST &&
            pmesh_msg->msg_len <= PING_PARAM_LEN_MAX)
        {
            trans_ping_pong_send(PONG_TRANS_OPCODE, pmesh_msg->src, pmesh_msg->net_key_index,
                                 ACCESS_TTL_DEFAULT, p, pmesh_msg->msg_len);
        }
        return true;
    }
    if (hb.pf_pong != NULL)
    {
        hb.pf_pong(pmesh_msg->src, pmesh_msg->ttl, p, pmesh_msg->msg_len);
    }
    return true;
}
