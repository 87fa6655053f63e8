/*
 * Proxy contexts: one per GATT service that carries proxy PDUs (Mesh Profile 6.3-6.7).
 *
 * A context is attached to a GATT link while a client is connected. It segments the
 * proxy PDUs it sends to the link's ATT MTU, reassembles the segments it receives
 * (first, continuation, last) into a bounded buffer under a SAR timer, keeps the proxy
 * filter of its client (accept or reject list of destination addresses) and answers
 * the proxy configuration messages that set it.
 *
 * Proxy PDU, as written to Data In or notified on Data Out:
 *   octet 0   SAR (bits 7-6: 0 complete, 1 first, 2 continuation, 3 last) |
 *             message type (bits 5-0)
 *   1..       the segment
 *
 * A proxy configuration PDU is a network PDU with CTL 1, TTL 0 and DST unassigned,
 * secured with the proxy nonce: the same header obfuscation and an 8-octet NetMIC.
 */
#include <string.h>

#include "bluetooth/gap/gap_le.h"
#include "mesh_node.h"
#include "mesh_node_iv.h"
#include "mesh_node_key.h"
#include "mesh_proxy_ctx.h"
#include "mesh_security.h"
#include "mesh_stack.h"
#include "mesh_stack_links.h"
#include "platform_diagnose.h"

#define MM_ID MM_NETWORK

/* Weak reference: a build without the host stack (a unit test of the node core) has no
 * links to close. */
extern "C" T_GAP_CAUSE le_disconnect(uint8_t conn_id) __attribute__((weak));

// SAR values occupy the two top bits of each segment's first octet. proxy_send shifts them left by
// 6, and proxy_ctx_receive shifts them back down.
#define PROXY_SAR_COMPLETE     0u
#define PROXY_SAR_FIRST        1u
#define PROXY_SAR_CONTINUATION 2u
#define PROXY_SAR_LAST         3u

// The configuration header is IVI/NID (1), CTL/TTL (1), SEQ (3), SRC (2) and DST (2). So the
// message opcode sits at offset 9, and the encrypted part starts at offset 7 with DST.
#define PROXY_CFG_HEADER_SIZE 9u
#define PROXY_CFG_MIC_SIZE    8u

/* Sources whose last proxy configuration message a context remembers (a client sends
 * from one address; a further source takes the place of the one heard longest ago). */
#ifndef MESH_PROXY_CFG_SRC_NUM
#define MESH_PROXY_CFG_SRC_NUM 2u
#endif

// One replay record per source. src 0 marks a free slot and never matches, because only unicast
// sources are recorded.
typedef struct
{
    uint16_t src; /* 0: free */
    uint32_t iv_index;
    uint32_t seq;
} proxy_cfg_seen_t;

// proxy_ctx_set_link resets the reassembly state, MTU, current filter, status and replay records
// on each connection. The callbacks, filter_type_init and the SAR timer last as long as the
// context.
typedef struct
{
    bool used;
    // Set from a first segment until the last segment, a timeout or a refused segment. While set,
    // only continuation and last segments of rx_type are accepted.
    bool rx_busy;
    uint8_t link;
    uint8_t rx_type;
    // The filter type each new connection starts with. A client's Set Filter Type message changes
    // only filter_type.
    uint8_t filter_type_init;
    uint8_t filter_type;
    uint16_t filter_count;
    // Each segment carries mtu - 4 octets of PDU: 3 for the ATT header and 1 for the SAR/type
    // octet.
    uint16_t mtu;
    uint16_t rx_len;
    // Holds the position in mesh_node.net_key_list, which proxy_cfg_tx_key indexes with it.
    uint16_t net_key_index; /* subnet of the last authenticated configuration message */
    proxy_send_sar_pf pf_send;
    proxy_receive_cb_pf pf_receive;
    // Created on first use with the context id as timer id. It is stopped on every discard and
    // deleted only by proxy_ctx_deinit.
    plt_timer_t sar_timer;
    proxy_cfg_status_t status; /* last Filter Status received (client side) */
    uint8_t cfg_seen_next;     /* the entry a new source takes */
    proxy_cfg_seen_t cfg_seen[MESH_PROXY_CFG_SRC_NUM];
    // An unordered list of filter_count distinct addresses. Removal moves the last entry into the
    // hole.
    uint16_t filter[MESH_PROXY_FILTER_SIZE];
    uint8_t rx_buf[MESH_PROXY_SAR_BUFFER_LEN];
} proxy_ctx_t;

// The table is allocated lazily by proxy_ctx_allocate. proxy_ctx_num is -1 before proxy_ctx_init
// and after deinit, which makes every lookup fail.
static proxy_ctx_t *proxy_ctx;
static int16_t proxy_ctx_num = -1;

static proxy_ctx_t *proxy_ctx_get(uint8_t ctx_id)
{
    // Valid only for an allocated, in-use slot below the configured count. Every public entry
    // point goes through this check.
    if (proxy_ctx == NULL || proxy_ctx_num <= 0 || ctx_id >= proxy_ctx_num ||
        !proxy_ctx[ctx_id].used)
    {
        return NULL;
    }
    return &proxy_ctx[ctx_id];
}

bool proxy_ctx_init(uint8_t ctx_num)
{
    /* The table is allocated with the first context. */
    proxy_ctx_deinit();
    // Calling init again frees the previous table and all its contexts first, so ids handed out
    // earlier become invalid.
    proxy_ctx_num = ctx_num;
    /* The network layer reports the source of every valid PDU a client sends. */
    net_gatt_rx_observer_set(proxy_filter_learn_src);
    return true;
}

int16_t proxy_ctx_count(void)
{
    return proxy_ctx_num;
}

void proxy_ctx_deinit(void)
{
    if (proxy_ctx != NULL)
    {
        // Each slot's timer is deleted before the table holding its handle is freed. Slots whose
        // timer was never created hold NULL from the zeroed allocation.
        for (int16_t i = 0; i < proxy_ctx_num; i++)
        {
            if (proxy_ctx[i].sar_timer != NULL)
            {
                plt_timer_delete(proxy_ctx[i].sar_timer, 0);
            }
        }
        plt_free(proxy_ctx, RAM_TYPE_DATA_ON);
        proxy_ctx = NULL;
    }
    proxy_ctx_num = -1;
    net_gatt_rx_observer_set(NULL);
}

uint8_t proxy_ctx_allocate(proxy_send_sar_pf pf_send, proxy_receive_cb_pf pf_receive)
{
    if (proxy_ctx == NULL && proxy_ctx_num > 0)
    {
        // The zeroed allocation marks every slot unused with a NULL timer. For example,
        // proxy_ctx_num 3 takes 3 * sizeof(proxy_ctx_t) octets.
        proxy_ctx = (proxy_ctx_t *)plt_zalloc(sizeof(proxy_ctx_t) * (uint16_t)proxy_ctx_num,
                                              RAM_TYPE_DATA_ON);
        if (proxy_ctx == NULL)
        {
            printe("proxy_ctx_allocate: fail to allocate %d contexts!", proxy_ctx_num);
            return MESH_PROXY_CTX_ID_INVALID;
        }
    }
    for (int16_t i = 0; proxy_ctx != NULL && i < proxy_ctx_num; i++)
    {
        proxy_ctx_t *pctx = &proxy_ctx[i];
        if (!pctx->used)
        {
            // Defaults: no link, the default ATT MTU, and an accept-list filter that starts empty.
            memset(pctx, 0, sizeof(*pctx));
            pctx->used = true;
            pctx->link = MESH_PROXY_LINK_INVALID;
            pctx->mtu = MESH_PROXY_ATT_MTU_DEFAULT;
            pctx->pf_send = pf_send;
            pctx->pf_receive = pf_receive;
            pctx->filter_type_init = PROXY_CFG_FILTER_TYPE_WHITE_LIST;
            pctx->filter_type = PROXY_CFG_FILTER_TYPE_WHITE_LIST;
            return (uint8_t)i;
        }
    }
    printe("proxy_ctx_allocate: fail, no free context");
    return MESH_PROXY_CTX_ID_INVALID;
}

bool proxy_ctx_set_filter_type(uint8_t ctx_id, proxy_cfg_filter_type_t filter_type)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    if (pctx == NULL || filter_type > PROXY_CFG_FILTER_TYPE_BLACK_LIST)
    {
        return false;
    }
    // Sets both the type future connections start with and the current one, and empties the list.
    // The present connection's filter changes too.
    pctx->filter_type_init = (uint8_t)filter_type;
    pctx->filter_type = (uint8_t)filter_type;
    pctx->filter_count = 0;
    return true;
}

static void proxy_ctx_sar_discard(proxy_ctx_t *pctx)
{
    // rx_buf is left as it is. proxy_ctx_receive relies on that when it delivers a completed PDU
    // after calling this.
    pctx->rx_busy = false;
    pctx->rx_len = 0;
    if (pctx->sar_timer != NULL)
    {
        plt_timer_stop(pctx->sar_timer, 0);
    }
}

uint8_t proxy_ctx_get_link(uint8_t ctx_id)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    return pctx == NULL ? MESH_PROXY_LINK_INVALID : pctx->link;
}

bool proxy_ctx_set_link(uint8_t ctx_id, uint8_t link)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    if (pctx == NULL)
    {
        return false;
    }
    /* A new connection (or none) starts with no half-received PDU, the default ATT MTU
     * and the context's initial, empty filter. */
    proxy_ctx_sar_discard(pctx);
    pctx->link = link;
    pctx->mtu = MESH_PROXY_ATT_MTU_DEFAULT;
    pctx->filter_type = pctx->filter_type_init;
    pctx->filter_count = 0;
    // Clearing status makes proxy_cfg_status_get report false until the new peer sends a Filter
    // Status. Clearing cfg_seen forgets the previous client's sequence numbers.
    memset(&pctx->status, 0, sizeof(pctx->status));
    memset(pctx->cfg_seen, 0, sizeof(pctx->cfg_seen));
    return true;
}

uint8_t proxy_ctx_find_by_link(uint8_t link)
{
    // An invalid link never matches, so contexts without a connection can't be found this way. The
    // first used context with the link wins.
    for (int16_t i = 0; link != MESH_PROXY_LINK_INVALID && proxy_ctx != NULL && i < proxy_ctx_num;
         i++)
    {
        if (proxy_ctx[i].used && proxy_ctx[i].link == link)
        {
            return (uint8_t)i;
        }
    }
    return MESH_PROXY_CTX_ID_INVALID;
}

bool proxy_ctx_set_mtu(uint8_t ctx_id, uint16_t mtu)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    // MTUs below the default are refused, which keeps seg_max in proxy_send positive.
    if (pctx == NULL || mtu < MESH_PROXY_ATT_MTU_DEFAULT)
    {
        return false;
    }
    pctx->mtu = mtu;
    return true;
}

/* ---- transmit: segmentation to ATT_MTU - 3 octets per write or notification ---- */

bool proxy_send(uint8_t ctx_id, proxy_pdu_type_t type, uint8_t *pdata, uint16_t len)
{
    // Refuses a context without a connection or send hook, a type that doesn't fit in 6 bits, and
    // NULL data with a nonzero length.
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    if (pctx == NULL || pctx->link == MESH_PROXY_LINK_INVALID || pctx->pf_send == NULL ||
        (pdata == NULL && len != 0) || (uint32_t)type > 0x3Fu)
    {
        return false;
    }
    /* Octets of PDU in one segment, after the SAR/type octet. */
    uint16_t seg_max = (uint16_t)(pctx->mtu - 3u - 1u);
    // Capped so a segment fits seg, which holds one SAR buffer plus the SAR/type octet. For
    // example, an MTU of 23 gives seg_max 19.
    if (seg_max > MESH_PROXY_SAR_BUFFER_LEN)
    {
        seg_max = MESH_PROXY_SAR_BUFFER_LEN;
    }
    uint8_t seg[MESH_PROXY_SAR_BUFFER_LEN + 1];
    uint16_t offset = 0;
    // With seg_max 19 and len 45: first 19 octets, continuation 19, last 7. len 19 goes out as one
    // complete segment. len 0 goes out as a lone SAR/type octet, since the do-while always sends
    // once.
    do
    {
        uint16_t chunk = (uint16_t)(len - offset);
        uint8_t sar;
        if (offset == 0)
        {
            // The SAR value is chosen from what is left before chunk is clipped. If all of it
            // fits, the segment is complete or last; otherwise it is first or continuation.
            sar = chunk <= seg_max ? PROXY_SAR_COMPLETE : PROXY_SAR_FIRST;
        }
        else
        {
            sar = chunk <= seg_max ? PROXY_SAR_LAST : PROXY_SAR_CONTINUATION;
        }
        if (chunk > seg_max)
        {
            chunk = seg_max;
        }
        seg[0] = (uint8_t)((sar << 6) | ((uint8_t)type & 0x3Fu));
        if (chunk != 0)
        {
            memcpy(seg + 1, pdata + offset, chunk);
        }
        // Segments go out in order. A refused segment aborts the PDU, and the earlier segments
        // have already been sent.
        if (!pctx->pf_send(pctx->link, seg, (uint16_t)(chunk + 1)))
        {
            printw("proxy_send: fail, link %d refused a segment", pctx->link);
            return false;
        }
        offset = (uint16_t)(offset + chunk);
    } while (offset < len);
    return true;
}

uint8_t proxy_ctx_beacons_send(uint8_t ctx_id)
{
    uint8_t count = 0;
    // Every net key entry that is not invalid and for which beacon_snb_gen succeeds yields one
    // Mesh Beacon PDU. The return counts the beacons sent, and is 0 for an invalid context.
    for (uint16_t i = 0; proxy_ctx_get(ctx_id) != NULL && i < mesh_node.net_key_num; i++)
    {
        /* beacon_snb_gen refuses entries without a transmit key and friendship keys. */
        beacon_t beacon;
        if (mesh_node.net_key_list[i].key_state != MESH_KEY_STATE_INVALID &&
            beacon_snb_gen(i, &beacon) &&
            proxy_send(ctx_id, PROXY_PDU_TYPE_MESH_BEACON, (uint8_t *)&beacon, MESH_BEACON_SNB_LEN))
        {
            count++;
        }
    }
    return count;
}

/* ---- receive: reassembly ---- */

static void proxy_ctx_sar_timeout_cb(plt_timer_t timer)
{
    // The timer id is the context id given at creation. The timeout is posted as an inner message
    // and handled later by proxy_ctx_handle_sar_timeout, not inside this callback.
    mesh_inner_msg_t msg;
    memset(&msg, 0, sizeof(msg));
    msg.type = MESH_PROXY_SAR_TIMEOUT;
    msg.parm = plt_timer_get_id(timer);
    if (!mesh_inner_msg_send(&msg))
    {
        printe("proxy_ctx_sar_timeout_cb: fail to send message!");
    }
}

void proxy_ctx_handle_sar_timeout(uint8_t ctx_id)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    // Ignores a stale timeout. After the message was posted, the PDU may have completed or been
    // discarded, or a later continuation may have restarted the timer.
    if (pctx == NULL || !pctx->rx_busy ||
        (pctx->sar_timer != NULL && plt_timer_is_active(pctx->sar_timer)))
    {
        return;
    }
    printw("proxy_ctx_handle_sar_timeout: ctx %d link %d, %d octets discarded", ctx_id, pctx->link,
           pctx->rx_len);
    proxy_ctx_sar_discard(pctx);
    /* The Mesh Profile closes a connection whose segmented PDU did not complete. */
    if (pctx->link != MESH_PROXY_LINK_INVALID && &le_disconnect != NULL)
    {
        le_disconnect(pctx->link);
    }
}

static bool proxy_ctx_sar_timer_start(proxy_ctx_t *pctx, uint8_t ctx_id)
{
    // A one-shot timer, created once per context. Each start restarts it, so the timeout counts
    // from the latest first or continuation segment.
    if (pctx->sar_timer == NULL)
    {
        pctx->sar_timer = plt_timer_create("proxy_sar", MESH_PROXY_SAR_TIMEOUT_PERIOD, false,
                                           ctx_id, proxy_ctx_sar_timeout_cb);
        if (pctx->sar_timer == NULL)
        {
            printe("proxy_ctx_receive: fail, sar timer is not created");
            return false;
        }
    }
    plt_timer_start(pctx->sar_timer, 0);
    return true;
}

static bool proxy_ctx_sar_append(proxy_ctx_t *pctx, const uint8_t *pdata, uint16_t len)
{
    // Written as a subtraction so rx_len + len cannot wrap. rx_len never exceeds the buffer
    // length, so the right side is never negative.
    if (len > MESH_PROXY_SAR_BUFFER_LEN - pctx->rx_len)
    {
        printw("proxy_ctx_receive: fail, pdu longer than %d octets", MESH_PROXY_SAR_BUFFER_LEN);
        return false;
    }
    memcpy(pctx->rx_buf + pctx->rx_len, pdata, len);
    pctx->rx_len = (uint16_t)(pctx->rx_len + len);
    return true;
}

bool proxy_ctx_receive(uint8_t ctx_id, const uint8_t *pdata, uint16_t len)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    if (pctx == NULL || pdata == NULL || len < 1)
    {
        return false;
    }
    // For example, first octet 0x41 gives SAR 1 (first) and type 1.
    uint8_t sar = (uint8_t)(pdata[0] >> 6);
    uint8_t type = pdata[0] & 0x3Fu;
    bool ok = true;
    bool complete = false;
    switch (sar)
    {
    case PROXY_SAR_COMPLETE:
    case PROXY_SAR_FIRST:
        /* A new PDU while one is being reassembled breaks the sequence. */
        ok = !pctx->rx_busy;
        if (ok)
        {
            pctx->rx_len = 0;
            pctx->rx_type = type;
            ok = proxy_ctx_sar_append(pctx, pdata + 1, (uint16_t)(len - 1));
        }
        if (ok && sar == PROXY_SAR_FIRST)
        {
            // Only a first segment opens reassembly. A complete segment leaves rx_busy false and
            // is delivered below at once.
            pctx->rx_busy = true;
            ok = proxy_ctx_sar_timer_start(pctx, ctx_id);
        }
        complete = sar == PROXY_SAR_COMPLETE;
        break;
    default:
        /* Continuation and last: only inside a PDU of the same message type. */
        ok = pctx->rx_busy && pctx->rx_type == type &&
             proxy_ctx_sar_append(pctx, pdata + 1, (uint16_t)(len - 1));
        // The last segment doesn't restart the timer; the discard below stops it.
        if (ok && sar == PROXY_SAR_CONTINUATION)
        {
            ok = proxy_ctx_sar_timer_start(pctx, ctx_id);
        }
        complete = sar == PROXY_SAR_LAST;
        break;
    }
    if (!ok)
    {
        printw("proxy_ctx_receive: fail, ctx %d sar %d type %d len %d refused", ctx_id, sar, type,
               len);
        // Any refusal drops all reassembled data, so the client has to resend the PDU from its
        // first segment.
        proxy_ctx_sar_discard(pctx);
        return false;
    }
    if (complete)
    {
        // rx_len is read before the discard zeroes it. rx_buf and rx_type stay valid for the
        // callback, but the next complete or first segment on this context overwrites them.
        uint16_t pdu_len = pctx->rx_len;
        proxy_ctx_sar_discard(pctx);
        if (pctx->pf_receive != NULL)
        {
            (void)pctx->pf_receive(ctx_id, (proxy_pdu_type_t)pctx->rx_type, pctx->rx_buf, pdu_len);
        }
    }
    return true;
}

bool proxy_ctx_sar_busy(uint8_t ctx_id)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    return pctx != NULL && pctx->rx_busy;
}

/* ---- proxy filter ---- */

static int16_t proxy_filter_find(const proxy_ctx_t *pctx, uint16_t addr)
{
    // Linear search over the unordered list. Returns the position, or -1 when the address is
    // absent.
    for (uint16_t i = 0; i < pctx->filter_count; i++)
    {
        if (pctx->filter[i] == addr)
        {
            return (int16_t)i;
        }
    }
    return -1;
}

bool proxy_filter(uint8_t ctx_id, uint16_t dst)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    if (pctx == NULL)
    {
        return false;
    }
    // On an accept list, only listed destinations pass. On a reject list, every destination passes
    // unless listed. An empty accept list passes nothing, and an invalid context returns false.
    bool listed = proxy_filter_find(pctx, dst) >= 0;
    return pctx->filter_type == PROXY_CFG_FILTER_TYPE_WHITE_LIST ? listed : !listed;
}

static void proxy_filter_add(proxy_ctx_t *pctx, uint16_t addr)
{
    // Unassigned and duplicate addresses are ignored, and a full list drops the new address, so
    // the list only ever holds distinct addresses.
    if (addr == MESH_UNASSIGNED_ADDR || proxy_filter_find(pctx, addr) >= 0)
    {
        return;
    }
    if (pctx->filter_count >= MESH_PROXY_FILTER_SIZE)
    {
        printw("proxy_filter_add: list full, 0x%04x not added", addr);
        return;
    }
    pctx->filter[pctx->filter_count++] = addr;
}

static void proxy_filter_remove(proxy_ctx_t *pctx, uint16_t addr)
{
    int16_t i = proxy_filter_find(pctx, addr);
    if (i >= 0)
    {
        // The last entry fills the hole, so order is not kept. Removing an absent address does
        // nothing.
        pctx->filter[i] = pctx->filter[pctx->filter_count - 1];
        pctx->filter_count--;
    }
}

void proxy_filter_learn_src(uint8_t ctx_id, uint16_t src)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    // Only unicast sources are learned. Other addresses reach the list only through Add or Remove
    // Addresses messages.
    if (pctx == NULL || mesh_addr_type_classify(src) != MESH_ADDR_TYPE_UNICAST)
    {
        return;
    }
    /* A client that sends from an address wants what is sent back to it. */
    if (pctx->filter_type == PROXY_CFG_FILTER_TYPE_WHITE_LIST)
    {
        proxy_filter_add(pctx, src);
    }
    else
    {
        proxy_filter_remove(pctx, src);
    }
}

uint16_t proxy_filter_get(uint8_t ctx_id, uint8_t *pfilter_type, uint16_t *paddrs, uint16_t max)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    if (pctx == NULL)
    {
        return 0;
    }
    if (pfilter_type != NULL)
    {
        *pfilter_type = pctx->filter_type;
    }
    // Copies at most max addresses but returns the full count. A return above max tells the caller
    // the copy was cut short.
    uint16_t n = pctx->filter_count < max ? pctx->filter_count : max;
    if (paddrs != NULL && n != 0)
    {
        memcpy(paddrs, pctx->filter, n * sizeof(uint16_t));
    }
    return pctx->filter_count;
}

/* ---- proxy configuration: security ---- */

/* Replay protection of the configuration messages on one connection: true (and the
 * message recorded) when it is newer than the last one from its source. */
static bool proxy_cfg_replay_check(proxy_ctx_t *pctx, uint16_t src, uint32_t iv_index, uint32_t seq)
{
    // Example: after (IV 4, seq 10) from a source, (4, 10) and (3, 50) are refused. (4, 11) and
    // (5, 0) pass and become the new record.
    proxy_cfg_seen_t *pseen = NULL;
    for (uint8_t i = 0; i < MESH_PROXY_CFG_SRC_NUM; i++)
    {
        if (pctx->cfg_seen[i].src == src)
        {
            pseen = &pctx->cfg_seen[i];
        }
    }
    if (pseen != NULL &&
        (iv_index < pseen->iv_index || (iv_index == pseen->iv_index && seq <= pseen->seq)))
    {
        printw("proxy_cfg_receive: replayed, src 0x%04x seq 0x%06x", src, seq);
        return false;
    }
    if (pseen == NULL)
    {
        // New sources take slots in turn, regardless of when each source was last heard. With 2
        // slots, a third source overwrites the first recorded one.
        pseen = &pctx->cfg_seen[pctx->cfg_seen_next];
        pctx->cfg_seen_next = (uint8_t)((pctx->cfg_seen_next + 1u) % MESH_PROXY_CFG_SRC_NUM);
        pseen->src = src;
    }
    pseen->iv_index = iv_index;
    pseen->seq = seq;
    return true;
}

static const net_key_t *proxy_cfg_tx_key(uint16_t net_key_index)
{
    // net_key_index here is the position in net_key_list, as stored by proxy_cfg_receive.
    if (net_key_index >= mesh_node.net_key_num)
    {
        return NULL;
    }
    const net_key_list_t *pentry = &mesh_node.net_key_list[net_key_index];
    if (pentry->key_state == MESH_KEY_STATE_INVALID)
    {
        return NULL;
    }
    // The key state picks which of the entry's two key slots sends. Any loop value above 1 means
    // no key.
    uint8_t loop = key_state_to_tx_loop(pentry->key_state);
    return loop <= 1 ? pentry->pnet_key[loop] : NULL;
}

/* Tries one key slot on a copy of the PDU; true (and the plaintext in pdu) when the
 * NetMIC verifies with the proxy nonce. */
static bool proxy_cfg_open(const uint8_t *pdata, uint16_t len, const net_key_t *pkey,
                           uint32_t iv_index, uint8_t *pdu)
{
    memcpy(pdu, pdata, len);
    uint8_t counter[MESH_SEC_KEY_SIZE];
    privacy_counter_gen(counter, iv_index, pdu + 7);
    net_obfuscate(pdu + 1, pdu + 1, pkey->privacy_key, counter);
    if (pdu[1] != 0x80u)
    {
        /* CTL 1 and TTL 0 only. */
        return false;
    }
    uint32_t seq = ((uint32_t)pdu[2] << 16) | ((uint32_t)pdu[3] << 8) | pdu[4];
    uint16_t src = (uint16_t)((pdu[5] << 8) | pdu[6]);
    uint8_t nonce[MESH_SEC_NONCE_SIZE];
    proxy_nonce_gen(nonce, seq, src, iv_index);
    // The decrypted range is DST plus the message: len minus 7 header octets minus the 8-octet
    // MIC. For example, len 21 decrypts 6 octets.
    return net_decrypt(pkey->encrypt_key, nonce, pdu + 7, pdu + 7,
                       (uint16_t)(len - 7 - PROXY_CFG_MIC_SIZE), true);
}

bool proxy_cfg_receive(uint8_t ctx_id, uint8_t *pdata, uint16_t len)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    // 18 octets is the minimum: 9 header octets, one opcode and the 8-octet NetMIC. The upper
    // bound keeps the copy into pdu within its buffer.
    if (pctx == NULL || pdata == NULL || len < PROXY_CFG_HEADER_SIZE + 1u + PROXY_CFG_MIC_SIZE ||
        len > MESH_PROXY_SAR_BUFFER_LEN)
    {
        printw("proxy_cfg_receive: fail, invalid length %d", len);
        return false;
    }
    uint8_t ivi = (uint8_t)(pdata[0] >> 7);
    uint8_t nid = pdata[0] & 0x7Fu;
    uint32_t iv_index = mesh_node.iv_index;
    // For example, local IV index 5 with IVI 0 means the sender used 4. With IV index 0, a
    // mismatching IVI can't be resolved and is refused.
    if ((iv_index & 1u) != ivi)
    {
        if (iv_index == 0)
        {
            return false;
        }
        iv_index--;
    }
    uint8_t pdu[MESH_PROXY_SAR_BUFFER_LEN];
    for (uint16_t i = 0; i < mesh_node.net_key_num; i++)
    {
        const net_key_list_t *pentry = &mesh_node.net_key_list[i];
        // Invalid entries and friendship key entries are skipped; only each remaining entry's two
        // key slots are tried.
        if (pentry->key_state == MESH_KEY_STATE_INVALID ||
            (pentry->net_key_index_g & MESH_FRND_KEY_FLAG) != 0)
        {
            continue;
        }
        for (uint8_t loop = 0; loop < 2; loop++)
        {
            const net_key_t *pkey = pentry->pnet_key[loop];
            // NID is a cheap pre-check. Several keys may share a NID, so a failed MIC moves on to
            // the next slot.
            if (pkey == NULL || pkey->nid != nid ||
                !proxy_cfg_open(pdata, len, pkey, iv_index, pdu))
            {
                continue;
            }
            uint16_t dst = (uint16_t)((pdu[7] << 8) | pdu[8]);
            uint16_t src = (uint16_t)((pdu[5] << 8) | pdu[6]);
            uint32_t seq = ((uint32_t)pdu[2] << 16) | ((uint32_t)pdu[3] << 8) | pdu[4];
            // The first key whose MIC verifies decides. A DST that is not unassigned, a
            // non-unicast SRC or a replay ends the search with false instead of trying further
            // keys.
            if (dst != MESH_UNASSIGNED_ADDR ||
                mesh_addr_type_classify(src) != MESH_ADDR_TYPE_UNICAST ||
                !proxy_cfg_replay_check(pctx, src, iv_index, seq))
            {
                return false;
            }
            // On success the caller's buffer holds the plaintext PDU with the opcode at offset 9,
            // and later replies go out on this entry's subnet.
            memcpy(pdata, pdu, len);
            pctx->net_key_index = i;
            return true;
        }
    }
    printt("proxy_cfg_receive: no key for nid 0x%02x", nid);
    return false;
}

/* Secures a proxy configuration message and sends it on the context. */
static bool proxy_cfg_send(uint8_t ctx_id, uint16_t net_key_index, const uint8_t *pmsg,
                           uint8_t msg_len)
{
    const net_key_t *pkey = proxy_cfg_tx_key(net_key_index);
    // Refused without a usable key for the index, without a unicast address of its own, or when
    // the secured PDU wouldn't fit the SAR buffer.
    if (pkey == NULL || mesh_node.unicast_addr == MESH_UNASSIGNED_ADDR ||
        PROXY_CFG_HEADER_SIZE + msg_len + PROXY_CFG_MIC_SIZE > MESH_PROXY_SAR_BUFFER_LEN)
    {
        return false;
    }
    uint8_t pdu[MESH_PROXY_SAR_BUFFER_LEN];
    uint32_t iv_index = iv_index_get_tx_value();
    // Each message uses up a node sequence number, masked with MESH_SEQ_NUM_MAX before being
    // written as three octets.
    uint32_t seq = mesh_seq_use() & MESH_SEQ_NUM_MAX;
    uint16_t src = mesh_node.unicast_addr;
    // Bit 7 is the low bit of the IV index. For example, IV 5 and NID 0x12 give 0x92.
    pdu[0] = (uint8_t)(((iv_index & 1u) << 7) | (pkey->nid & 0x7Fu));
    pdu[1] = 0x80u;
    pdu[2] = (uint8_t)(seq >> 16);
    pdu[3] = (uint8_t)(seq >> 8);
    pdu[4] = (uint8_t)seq;
    pdu[5] = (uint8_t)(src >> 8);
    pdu[6] = (uint8_t)src;
    pdu[7] = 0;
    pdu[8] = 0;
    memcpy(pdu + PROXY_CFG_HEADER_SIZE, pmsg, msg_len);
    uint8_t nonce[MESH_SEC_NONCE_SIZE];
    proxy_nonce_gen(nonce, seq, src, iv_index);
    net_encrypt(pkey->encrypt_key, nonce, pdu + 7, (uint16_t)(2 + msg_len), true);
    uint8_t counter[MESH_SEC_KEY_SIZE];
    privacy_counter_gen(counter, iv_index, pdu + 7);
    net_obfuscate(pdu + 1, pdu + 1, pkey->privacy_key, counter);
    return proxy_send(ctx_id, PROXY_PDU_TYPE_PROXY_CFG, pdu,
                      (uint16_t)(PROXY_CFG_HEADER_SIZE + msg_len + PROXY_CFG_MIC_SIZE));
}

bool proxy_cfg_msg_send(uint8_t ctx_id, uint16_t net_key_index, const uint8_t *pmsg,
                        uint8_t msg_len)
{
    // Public entry point: rejects an invalid context and an empty message before securing and
    // sending.
    return proxy_ctx_get(ctx_id) != NULL && pmsg != NULL && msg_len != 0 &&
           proxy_cfg_send(ctx_id, net_key_index, pmsg, msg_len);
}

/* ---- proxy configuration messages ---- */

bool proxy_cfg_handle_msg(uint8_t ctx_id, uint8_t *pdata, uint16_t len)
{
    // Expects the plaintext message, opcode first. Returns false only for malformed parameters;
    // unknown opcodes are logged and return true.
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    if (pctx == NULL || pdata == NULL || len < 1)
    {
        return false;
    }
    uint8_t opcode = pdata[0];
    const uint8_t *param = pdata + 1;
    uint16_t param_len = (uint16_t)(len - 1);
    switch (opcode)
    {
    case PROXY_CFG_OPCODE_SET_FILTER_TYPE:
        if (param_len != 1 || param[0] > PROXY_CFG_FILTER_TYPE_BLACK_LIST)
        {
            printw("proxy_cfg_handle_msg: fail, invalid set filter type");
            return false;
        }
        // Changing the type always empties the list, even when the type stays the same.
        pctx->filter_type = param[0];
        pctx->filter_count = 0;
        break;
    case PROXY_CFG_OPCODE_ADD_ADDR:
    case PROXY_CFG_OPCODE_REMOVE_ADDR:
        if ((param_len & 1u) != 0)
        {
            printw("proxy_cfg_handle_msg: fail, address list of %d octets", param_len);
            return false;
        }
        // Addresses are big-endian pairs: parameters 00 01 C0 00 name 0x0001 and 0xC000. An empty
        // list is accepted and changes nothing.
        for (uint16_t i = 0; i < param_len; i = (uint16_t)(i + 2))
        {
            uint16_t addr = (uint16_t)((param[i] << 8) | param[i + 1]);
            if (opcode == PROXY_CFG_OPCODE_ADD_ADDR)
            {
                proxy_filter_add(pctx, addr);
            }
            else
            {
                proxy_filter_remove(pctx, addr);
            }
        }
        break;
    case PROXY_CFG_OPCODE_FILTER_STATUS:
        /* Only a client receives it: remember it, answer nothing. */
        if (param_len != 3 || param[0] > PROXY_CFG_FILTER_TYPE_BLACK_LIST)
        {
            return false;
        }
        pctx->status.received = true;
        pctx->status.filter_type = param[0];
        pctx->status.list_size = (uint16_t)((param[1] << 8) | param[2]);
        return true;
    default:
        /* Opcodes reserved for future use are ignored. */
        printw("proxy_cfg_handle_msg: unknown opcode 0x%02x ignored", opcode);
        return true;
    }
    // Set, Add and Remove all answer with a Filter Status: opcode, type and a big-endian count,
    // secured on the subnet of the last authenticated message. A failed send doesn't undo the
    // change, so true is still returned.
    uint8_t status[4];
    status[0] = PROXY_CFG_OPCODE_FILTER_STATUS;
    status[1] = pctx->filter_type;
    status[2] = (uint8_t)(pctx->filter_count >> 8);
    status[3] = (uint8_t)pctx->filter_count;
    if (!proxy_cfg_send(ctx_id, pctx->net_key_index, status, sizeof(status)))
    {
        printw("proxy_cfg_handle_msg: fail to send filter status");
    }
    return true;
}

bool proxy_cfg_status_get(uint8_t ctx_id, proxy_cfg_status_t *pstatus)
{
    proxy_ctx_t *pctx = proxy_ctx_get(ctx_id);
    if (pctx == NULL || pstatus == NULL)
    {
        return false;
    }
    *pstatus = pctx->status;
    // The status is copied even when none has been received. The return tells whether it holds a
    // real Filter Status.
    return pctx->status.received;
}

/* ---- the GATT server's notifications ---- */

static proxy_gatt_send_pf proxy_gatt_send;

void proxy_gatt_send_set(proxy_gatt_send_pf pf_send)
{
    // The registered function carries both writers below. While it is NULL, both return false.
    proxy_gatt_send = pf_send;
}

bool prov_client_data_in_write(uint8_t link, uint8_t *pdata, uint16_t len)
{
    // Sends on the link tagged with the provisioning service; proxy_client_data_in_write below
    // uses the proxy service instead.
    return proxy_gatt_send != NULL && proxy_gatt_send(link, PROXY_GATT_SERVICE_PROV, pdata, len);
}

bool proxy_client_data_in_write(uint8_t link, uint8_t *pdata, uint16_t len)
{
    return proxy_gatt_send != NULL && proxy_gatt_send(link, PROXY_GATT_SERVICE_PROXY, pdata, len);
}
