/*
 * Network layer: securing and sending network PDUs, receiving them from the
 * advertising bearer and from proxy connections (NID match over every subnet, both Key
 * Refresh slots and friendship credentials; deobfuscation and NetMIC check; the IV
 * index chosen by the IVI bit), the network message cache, and relaying.
 *
 * A network PDU (Mesh Profile 3.4.4) in a scheduler buffer, from octet 2 on:
 *   0     IVI (bit 7) | NID (bits 6-0)
 *   1     CTL (bit 7) | TTL (bits 6-0)      \
 *   2-4   SEQ                                > obfuscated
 *   5-6   SRC                               /
 *   7-8   DST                               \ encrypted
 *   9-    lower-transport PDU               /
 *   then  NetMIC, 4 octets (access) or 8 (control)
 */
#include <stddef.h>
#include <string.h>

#include "gap_scheduler.h"
#include "mesh_node.h"
#include "mesh_security.h"
#include "mesh_stack.h"
#include "mesh_stack_links.h"
#include "platform_diagnose.h"
#include "platform_misc.h"

#define MM_ID MM_NETWORK

typedef struct
{
    uint16_t src;
    uint32_t seq;
} nmc_entry_t;

typedef struct
{
    nmc_entry_t *entries;
    uint16_t size;
    uint16_t count;
    uint16_t next;
} nmc_t;

static nmc_t nmc;
static net_stats_t net_stats;
static net_gatt_rx_pf net_gatt_rx_observer;
/* The last PDU received on friendship credentials, by source and sequence number. */
static struct
{
    uint16_t src;
    uint32_t seq;
} net_frnd_last;

/* ---- network message cache ---- */

void nmc_init(void)
{
    uint16_t size = mesh_node.nmc_size != 0 ? mesh_node.nmc_size : MESH_NET_MSG_CACHE_SIZE;
    if (nmc.entries != NULL && nmc.size != size)
    {
        nmc_deinit();
    }
    if (nmc.entries == NULL)
    {
        nmc.entries = (nmc_entry_t *)plt_zalloc(sizeof(nmc_entry_t) * size, RAM_TYPE_DATA_ON);
        if (nmc.entries == NULL)
        {
            printe("nmc_init: fail to allocate %d entries!", size);
            return;
        }
        nmc.size = size;
    }
    nmc.count = 0;
    nmc.next = 0;
    memset(&net_frnd_last, 0, sizeof(net_frnd_last));
}

void nmc_clear(void)
{
    net_stats.nmc_clears++;
    nmc.count = 0;
    nmc.next = 0;
    memset(&net_frnd_last, 0, sizeof(net_frnd_last));
}

void nmc_deinit(void)
{
    if (nmc.entries != NULL)
    {
        plt_free(nmc.entries, RAM_TYPE_DATA_ON);
    }
    memset(&nmc, 0, sizeof(nmc));
}

bool nmc_check(uint16_t src, uint32_t seq)
{
    if (nmc.entries == NULL)
    {
        nmc_init();
        if (nmc.entries == NULL)
        {
            return false;
        }
    }
    for (uint16_t i = 0; i < nmc.count; i++)
    {
        if (nmc.entries[i].src == src && nmc.entries[i].seq == seq)
        {
            return true;
        }
    }
    nmc.entries[nmc.next].src = src;
    nmc.entries[nmc.next].seq = seq;
    nmc.next = (uint16_t)((nmc.next + 1) % nmc.size);
    if (nmc.count < nmc.size)
    {
        nmc.count++;
    }
    return false;
}

uint16_t nmc_count(void)
{
    return nmc.count;
}

/* ---- securing ---- */

static bool net_is_own_addr(uint16_t addr)
{
    return mesh_node.unicast_addr != MESH_UNASSIGNED_ADDR && addr >= mesh_node.unicast_addr &&
           (uint32_t)addr < (uint32_t)mesh_node.unicast_addr + mesh_node.element_queue.count;
}

/*
 * Writes the network header in front of the trans_len octets of lower-transport PDU at
 * pdu[9], encrypts DST and the transport PDU, appends the NetMIC and obfuscates the
 * header. Returns the length of the network PDU.
 */
static uint8_t net_pdu_secure(uint8_t *pdu, const net_key_t *pkey, uint32_t iv_index, bool ctl,
                              uint8_t ttl, uint32_t seq, uint16_t src, uint16_t dst,
                              uint8_t trans_len)
{
    pdu[0] = (uint8_t)(((iv_index & 1u) << 7) | (pkey->nid & 0x7Fu));
    pdu[1] = (uint8_t)((ctl ? 0x80u : 0u) | (ttl & 0x7Fu));
    pdu[2] = (uint8_t)(seq >> 16);
    pdu[3] = (uint8_t)(seq >> 8);
    pdu[4] = (uint8_t)seq;
    pdu[5] = (uint8_t)(src >> 8);
    pdu[6] = (uint8_t)src;
    pdu[7] = (uint8_t)(dst >> 8);
    pdu[8] = (uint8_t)dst;
    uint8_t nonce[MESH_SEC_NONCE_SIZE];
    net_nonce_gen(nonce, ctl, ttl, seq, src, iv_index);
    net_encrypt(pkey->encrypt_key, nonce, pdu + 7, (uint16_t)(2 + trans_len), ctl);
    uint8_t counter[MESH_SEC_KEY_SIZE];
    privacy_counter_gen(counter, iv_index, pdu + 7);
    net_obfuscate(pdu + 1, pdu + 1, pkey->privacy_key, counter);
    return (uint8_t)(MESH_NET_HEADER_SIZE + trans_len +
                     (ctl ? MESH_SEC_NET_MIC_SIZE_CONTROL : MESH_SEC_NET_MIC_SIZE_ACCESS));
}

static uint16_t net_interval_ms(uint8_t steps)
{
    return (uint16_t)((steps + 1u) * MESH_NET_TRANSMIT_STEP_MS);
}

static gap_sched_task_p net_task_of(uint8_t *pbuffer)
{
    return (gap_sched_task_p)(pbuffer - offsetof(gap_sched_task_t, adv_data));
}

/* Proxy server: a network PDU goes to the proxy client too, where the client's proxy
 * filter lets its destination through. */
static void net_proxy_send(uint8_t *pdu, uint8_t len, uint16_t dst)
{
    if (mesh_node.features.proxy == MESH_FEATURE_ENABLE)
    {
        (void)proxy_service_send(MESH_PROXY_CTX_ID_INVALID, PROXY_PDU_TYPE_NET_PDU, dst, pdu, len);
    }
}

mesh_msg_send_cause_t net_send(mesh_msg_p pmesh_msg)
{
    mesh_msg_send_cause_t cause = MESH_MSG_SEND_CAUSE_SUCCESS;
    uint8_t mic_len = 0;
    net_key_list_t *pentry = NULL;
    uint8_t loop = MESH_KEY_LOOP_NONE;
    if (pmesh_msg == NULL || pmesh_msg->pbuffer == NULL ||
        pmesh_msg->msg_offset != MESH_TRANS_PDU_OFFSET)
    {
        /* The PDU must sit at its place in a scheduler buffer. */
        printe("net_send: fail, the transport pdu is not in a scheduler buffer");
        net_stats.tx_fail++;
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
    mic_len = pmesh_msg->ctl ? MESH_SEC_NET_MIC_SIZE_CONTROL : MESH_SEC_NET_MIC_SIZE_ACCESS;
    if (pmesh_msg->msg_len == 0 ||
        pmesh_msg->msg_len > MESH_NET_PDU_LEN_MAX - MESH_NET_HEADER_SIZE - mic_len)
    {
        cause = MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED;
    }
    else if (pmesh_msg->net_key_index >= mesh_node.net_key_num ||
             mesh_node.net_key_list[pmesh_msg->net_key_index].key_state == MESH_KEY_STATE_INVALID)
    {
        cause = MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_INDEX;
    }
    else if (mesh_addr_type_classify(pmesh_msg->src) != MESH_ADDR_TYPE_UNICAST)
    {
        cause = MESH_MSG_SEND_CAUSE_INVALID_SRC;
    }
    else if (pmesh_msg->dst == MESH_UNASSIGNED_ADDR)
    {
        cause = MESH_MSG_SEND_CAUSE_INVALID_DST;
    }
    else
    {
        pentry = &mesh_node.net_key_list[pmesh_msg->net_key_index];
        loop = key_state_to_tx_loop(pentry->key_state);
        if (loop > 1 || pentry->pnet_key[loop] == NULL)
        {
            cause = MESH_MSG_SEND_CAUSE_INVALID_NET_KEY_STATE;
        }
    }
    if (cause != MESH_MSG_SEND_CAUSE_SUCCESS)
    {
        printe("net_send: fail, cause %d (src 0x%04x dst 0x%04x net key %d len %d)", cause,
               pmesh_msg->src, pmesh_msg->dst, pmesh_msg->net_key_index, pmesh_msg->msg_len);
        net_stats.tx_fail++;
        /* The scheduler task was handed over with the PDU: it goes back to the pool. */
        gap_sched_task_free(pmesh_msg->pbuffer);
        return cause;
    }

    uint8_t *pbuffer = pmesh_msg->pbuffer;
    uint8_t len =
        net_pdu_secure(pbuffer + MESH_NET_PDU_OFFSET, pentry->pnet_key[loop], pmesh_msg->iv_index,
                       pmesh_msg->ctl, pmesh_msg->ttl, pmesh_msg->seq & MESH_SEQ_NUM_MAX,
                       pmesh_msg->src, pmesh_msg->dst, (uint8_t)pmesh_msg->msg_len);
    gap_sched_task_p ptask = net_task_of(pbuffer);
    uint8_t count = pmesh_msg->net_trans_count == MESH_MSG_RESERVED_NET_TRANS_COUNT
                        ? mesh_node.net_trans_count
                        : pmesh_msg->net_trans_count;
    uint8_t steps = pmesh_msg->net_trans_steps == MESH_MSG_RESERVED_NET_TRANS_STEPS
                        ? mesh_node.net_trans_steps
                        : pmesh_msg->net_trans_steps;
    ptask->retrans_count = count;
    ptask->retrans_interval = net_interval_ms(steps);
    if (pmesh_msg->delay_time != MESH_MSG_RESERVED_DELAY_TIME)
    {
        ptask->idle_time = pmesh_msg->delay_time;
    }
    /* A copy of the node's own PDU relayed back is dropped by the cache. */
    (void)nmc_check(pmesh_msg->src, pmesh_msg->seq & MESH_SEQ_NUM_MAX);
    net_stats.tx++;
    net_proxy_send(pbuffer + MESH_NET_PDU_OFFSET, len, pmesh_msg->dst);
    printt("net_send: src 0x%04x dst 0x%04x seq 0x%06x ttl %d ctl %d len %d", pmesh_msg->src,
           pmesh_msg->dst, pmesh_msg->seq & MESH_SEQ_NUM_MAX, pmesh_msg->ttl, pmesh_msg->ctl, len);
    bearer_net_send(pbuffer, len);
    return MESH_MSG_SEND_CAUSE_SUCCESS;
}

/* ---- relay ---- */

static void net_relay_done(void *pargs, mesh_msg_send_stat_t stat, uint32_t cb_data)
{
    (void)pargs;
    (void)stat;
    (void)cb_data;
    if (mesh_node.relay_parallel_num > 0)
    {
        mesh_node.relay_parallel_num--;
    }
}

/*
 * Relays a received PDU (plain header fields, the lower-transport PDU at pdu[9]) with
 * TTL one less, secured again with the key it came in on; PDUs received with
 * friendship credentials go out with the master credentials of their subnet. The first
 * transmission waits a random delay; the repetitions follow the relay retransmit
 * state.
 */
/* The key a received PDU is forwarded with: the one it came in on, or the master
 * credentials of its subnet for friendship credentials; NULL when there is none. */
static const net_key_t *net_forward_key(const mesh_msg_t *prx)
{
    const net_key_list_t *pentry = &mesh_node.net_key_list[prx->net_key_index];
    const net_key_t *pkey = pentry->pnet_key[prx->net_key_loop];
    if (pentry->net_key_index_g & MESH_FRND_KEY_FLAG)
    {
        uint16_t master = (uint16_t)(pentry->net_key_index_g & ~MESH_FRND_KEY_FLAG);
        pkey = NULL;
        if (master < mesh_node.net_key_num)
        {
            const net_key_list_t *pmaster = &mesh_node.net_key_list[master];
            uint8_t loop = key_state_to_tx_loop(pmaster->key_state);
            pkey = loop <= 1 ? pmaster->pnet_key[loop] : NULL;
        }
    }
    return pkey;
}

static void net_relay(const mesh_msg_t *prx, const uint8_t *pdu, uint8_t trans_len)
{
    const net_key_t *pkey = net_forward_key(prx);
    if (pkey == NULL)
    {
        net_stats.relay_dropped++;
        return;
    }
    if (mesh_node.relay_parallel_max != 0 &&
        mesh_node.relay_parallel_num >= mesh_node.relay_parallel_max)
    {
        net_stats.relay_dropped++;
        printw("net_relay: fail, %d relays in flight, src 0x%04x seq 0x%06x dropped",
               mesh_node.relay_parallel_num, prx->src, prx->seq);
        return;
    }
    uint8_t *pbuffer = (uint8_t *)gap_sched_task_get();
    if (pbuffer == NULL)
    {
        net_stats.relay_dropped++;
        printw("net_relay: fail, no scheduler task, src 0x%04x seq 0x%06x dropped", prx->src,
               prx->seq);
        return;
    }
    memcpy(pbuffer + MESH_TRANS_PDU_OFFSET, pdu + MESH_NET_HEADER_SIZE, trans_len);
    uint8_t len = net_pdu_secure(pbuffer + MESH_NET_PDU_OFFSET, pkey, prx->iv_index, prx->ctl,
                                 (uint8_t)(prx->ttl - 1), prx->seq, prx->src, prx->dst, trans_len);
    uint16_t random = 0;
    plt_rand(&random, sizeof(random));
    gap_sched_task_p ptask = net_task_of(pbuffer);
    ptask->idle_time = MESH_RELAY_DELAY_MIN_MS + random % MESH_RELAY_DELAY_RANGE_MS;
    ptask->retrans_count = mesh_node.relay_retrans_count;
    ptask->retrans_interval = net_interval_ms(mesh_node.relay_retrans_steps);
    ptask->pf_cb = net_relay_done;
    mesh_node.relay_parallel_num++;
    net_stats.relayed++;
    printi("net_relay: src 0x%04x dst 0x%04x seq 0x%06x ttl %d, delay %dms", prx->src, prx->dst,
           prx->seq, prx->ttl - 1, ptask->idle_time);
    bearer_net_send(pbuffer, len);
}

/* ---- receive ---- */

/*
 * Tries one key slot: deobfuscates and decrypts a copy of the PDU into pdu. True when
 * the NetMIC verifies; the record then holds the header fields.
 */
static bool net_pdu_open(const uint8_t *pdata, uint8_t len, const net_key_t *pkey,
                         uint32_t iv_index, uint8_t *pdu, mesh_msg_t *pmsg)
{
    memcpy(pdu, pdata, len);
    uint8_t counter[MESH_SEC_KEY_SIZE];
    privacy_counter_gen(counter, iv_index, pdu + 7);
    net_obfuscate(pdu + 1, pdu + 1, pkey->privacy_key, counter);
    bool ctl = (pdu[1] & 0x80u) != 0;
    uint8_t mic_len = ctl ? MESH_SEC_NET_MIC_SIZE_CONTROL : MESH_SEC_NET_MIC_SIZE_ACCESS;
    if (len < MESH_NET_HEADER_SIZE + 1 + mic_len)
    {
        return false;
    }
    uint8_t ttl = pdu[1] & 0x7Fu;
    uint32_t seq = ((uint32_t)pdu[2] << 16) | ((uint32_t)pdu[3] << 8) | pdu[4];
    uint16_t src = (uint16_t)((pdu[5] << 8) | pdu[6]);
    uint8_t nonce[MESH_SEC_NONCE_SIZE];
    net_nonce_gen(nonce, ctl, ttl, seq, src, iv_index);
    if (!net_decrypt(pkey->encrypt_key, nonce, pdu + 7, pdu + 7, (uint16_t)(len - 7 - mic_len),
                     ctl))
    {
        return false;
    }
    pmsg->ctl = ctl;
    pmsg->ttl = ttl;
    pmsg->seq = seq;
    pmsg->src = src;
    pmsg->dst = (uint16_t)((pdu[7] << 8) | pdu[8]);
    pmsg->iv_index = iv_index;
    pmsg->msg_offset = MESH_NET_HEADER_SIZE;
    pmsg->msg_len = (uint16_t)(len - MESH_NET_HEADER_SIZE - mic_len);
    return true;
}

static void net_receive_pdu(bearer_type_t bearer, uint8_t *pdata, uint16_t len, int8_t rssi,
                            int8_t ctx_id)
{
    net_stats.rx++;
    if (pdata == NULL || len < MESH_NET_PDU_LEN_MIN || len > MESH_NET_PDU_LEN_MAX)
    {
        net_stats.rx_bad_len++;
        printw("net_receive: fail, invalid pdu length %d", len);
        return;
    }
    /* The IV index the PDU was secured with is the one whose lowest bit is IVI: the
     * current one or the one before. */
    uint8_t ivi = (uint8_t)(pdata[0] >> 7);
    uint8_t nid = pdata[0] & 0x7Fu;
    uint32_t iv_index = mesh_node.iv_index;
    if ((iv_index & 1u) != ivi)
    {
        if (iv_index == 0)
        {
            net_stats.rx_no_key++;
            return;
        }
        iv_index--;
    }

    uint8_t pdu[MESH_NET_PDU_LEN_MAX];
    mesh_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    bool found = false;
    for (uint16_t i = 0; i < mesh_node.net_key_num && !found; i++)
    {
        const net_key_list_t *pentry = &mesh_node.net_key_list[i];
        if (pentry->key_state == MESH_KEY_STATE_INVALID)
        {
            continue;
        }
        for (uint8_t loop = 0; loop < 2 && !found; loop++)
        {
            const net_key_t *pkey = pentry->pnet_key[loop];
            if (pkey == NULL || pkey->nid != nid)
            {
                continue;
            }
            if (net_pdu_open(pdata, (uint8_t)len, pkey, iv_index, pdu, &msg))
            {
                msg.net_key_index = i;
                msg.net_key_loop = loop;
                found = true;
            }
        }
    }
    if (!found)
    {
        net_stats.rx_no_key++;
        printt("net_receive: no key for nid 0x%02x", nid);
        return;
    }
    if (mesh_addr_type_classify(msg.src) != MESH_ADDR_TYPE_UNICAST ||
        msg.dst == MESH_UNASSIGNED_ADDR)
    {
        net_stats.rx_bad_addr++;
        printw("net_receive: fail, invalid address src 0x%04x dst 0x%04x", msg.src, msg.dst);
        return;
    }
    if (net_is_own_addr(msg.src))
    {
        net_stats.rx_own++;
        printt("net_receive: own pdu src 0x%04x seq 0x%06x dropped", msg.src, msg.seq);
        return;
    }
    if (nmc_check(msg.src, msg.seq))
    {
        net_stats.rx_cached++;
        printt("net_receive: cached pdu src 0x%04x seq 0x%06x dropped", msg.src, msg.seq);
        /* A low power node may have heard the message directly before its friend
         * delivered it from the queue: the first copy on the friendship credentials is
         * still the friend's answer to its poll. Dropping it unanswered would make the
         * node poll again with the same FSN, the friend send the same message again,
         * and so on until the friendship is lost. */
        if (frnd_key_check(msg.net_key_index) &&
            (msg.src != net_frnd_last.src || msg.seq != net_frnd_last.seq))
        {
            net_frnd_last.src = msg.src;
            net_frnd_last.seq = msg.seq;
            lpn_handle_cache_pkt(msg.net_key_index);
        }
        return;
    }
    if (frnd_key_check(msg.net_key_index))
    {
        /* A friend sends each answer several times: those repetitions are not new
         * answers. */
        net_frnd_last.src = msg.src;
        net_frnd_last.seq = msg.seq;
    }
    if (bearer == BEARER_TYPE_GATT && net_gatt_rx_observer != NULL)
    {
        net_gatt_rx_observer((uint8_t)ctx_id, msg.src);
    }
    msg.pbuffer = pdu;
    msg.rssi = rssi;
    mesh_msg_cfg(&msg);
    net_stats.rx_ok++;
    printt("net_receive: src 0x%04x dst 0x%04x seq 0x%06x ttl %d ctl %d net key %d", msg.src,
           msg.dst, msg.seq, msg.ttl, msg.ctl, msg.net_key_index);

    /* Relay (advertising bearer, relay feature on) or proxy forwarding (GATT bearer,
     * proxy feature on) of PDUs not addressed to this node's own elements, with TTL 2
     * or more; done before the transport sees the PDU, which may change the buffer. */
    bool forward = bearer == BEARER_TYPE_GATT ? mesh_node.features.proxy == MESH_FEATURE_ENABLE
                                              : mesh_node.features.relay == MESH_FEATURE_ENABLE;
    if (forward && msg.ttl >= 2 && !net_is_own_addr(msg.dst))
    {
        net_relay(&msg, pdu, (uint8_t)msg.msg_len);
    }
    /* From the advertising bearer to the proxy client, with TTL one less. */
    const net_key_t *pkey = NULL;
    if (bearer == BEARER_TYPE_ADV && mesh_node.features.proxy == MESH_FEATURE_ENABLE &&
        msg.ttl >= 2 && !net_is_own_addr(msg.dst) && (pkey = net_forward_key(&msg)) != NULL)
    {
        uint8_t out[MESH_NET_PDU_LEN_MAX];
        memcpy(out + MESH_NET_HEADER_SIZE, pdu + MESH_NET_HEADER_SIZE, msg.msg_len);
        uint8_t out_len = net_pdu_secure(out, pkey, msg.iv_index, msg.ctl, (uint8_t)(msg.ttl - 1),
                                         msg.seq, msg.src, msg.dst, (uint8_t)msg.msg_len);
        net_proxy_send(out, out_len, msg.dst);
    }
    trans_receive(&msg);
}

void net_adv_receive(uint8_t *pdata, uint8_t len, int8_t rssi)
{
    net_receive_pdu(BEARER_TYPE_ADV, pdata, len, rssi, -1);
}

void net_gatt_rx_observer_set(net_gatt_rx_pf pf)
{
    net_gatt_rx_observer = pf;
}

void net_receive(bearer_type_t bearer, uint8_t *pdata, uint16_t len, int8_t ctx_id)
{
    net_receive_pdu(bearer, pdata, len, 0, ctx_id);
}

void net_stats_get(net_stats_t *pstats)
{
    *pstats = net_stats;
}

void net_stats_clear(void)
{
    memset(&net_stats, 0, sizeof(net_stats));
}
