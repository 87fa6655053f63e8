/*
 * The lower transport as Thumb code: from the inputs of the Bluetooth Mesh Profile 1.0
 * message samples (section 8.3) it builds the published lower-transport PDUs octet for
 * octet: unsegmented access messages under the device key and an application key, to a
 * virtual address, a segmented message in two segments (32- and 64-bit TransMIC), control
 * messages on the master and the friendship credentials, the friend's Segment
 * Acknowledgments and the sender's retransmission of the segment left unacknowledged.
 *
 * What the transport calls outside the node core is provided here: the network layer
 * (net_send records each PDU and keeps its scheduler task "on air" until the test
 * completes it), a pool of scheduler tasks, the mesh task's queue (drained by the test
 * between milliseconds of the target platform's timers), the access layer, the replay
 * list and the friendship roles.
 */
#include <string.h>

#include "gap_scheduler.h"
#include "harness.h"
#include "mesh_access.h"
#include "mesh_flash.h"
#include "mesh_inner_msg.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "mesh_node_iv.h"
#include "mesh_node_key.h"
#include "mesh_node_life.h"
#include "mesh_node_model.h"
#include "mesh_proxy_ctx.h"
#include "mesh_rpl.h"
#include "mesh_transport.h"
#include "mesh_transport_links.h"
#include "target_platform.h"

namespace
{

/* ---- published sample data (Mesh Profile 1.0, 8.3) ---- */

const char *const app_key = "63964771734fbd76e3b40519d1d94a48";
const char *const net_key = "7dd7364cd842ad18c17c2b820c84c3d6";
const char *const dev_key_1201 = "9d6dd0e96eb25dc19a40ed9914f8f03f";
/* Friendship credentials: 0x01 || LPN 1201 || friend 2345 || LPNCounter || FriendCounter */
const char *const frnd_p = "01120123450000072f";
const uint16_t net_key_index_g = 0x456;
const uint16_t app_key_index_g = 0x123;

struct pdu_sample
{
    uint32_t seq;
    const char *pdu;
};

/* An access message sent by the node at src: the upper-transport payload, the key
 * (device key or the application key), and the lower-transport PDUs it becomes. */
struct access_sample
{
    const char *name;
    uint32_t iv_index;
    uint16_t src, dst;
    uint8_t ttl;
    bool dev_key;
    bool szmic;
    const char *message;
    const char *label_uuid; /* virtual destination, else NULL */
    unsigned pdu_num;
    pdu_sample pdus[2];
};

const access_sample access_samples[] = {
    {"message #6",
     0x12345678,
     0x0003,
     0x1201,
     0x04,
     true,
     false,
     "0056341263964771734fbd76e3b40519d1d94a48",
     NULL,
     2,
     {{0x3129ab, "8026ac01ee9dddfd2169326d23f3afdf"},
      {0x3129ac, "8026ac21cfdc18c52fdef772e0e17308"}}},
    {"message #16",
     0x12345678,
     0x1201,
     0x0003,
     0x0b,
     true,
     false,
     "800300563412",
     NULL,
     1,
     {{0x000006, "0089511bf1d1a81c11dcef"}}},
    {"message #18",
     0x12345678,
     0x1201,
     0xffff,
     0x03,
     false,
     false,
     "0400000000",
     NULL,
     1,
     {{0x000007, "665a8bde6d9106ea078a"}}},
    {"message #22",
     0x12345677,
     0x1234,
     0xb529,
     0x03,
     false,
     false,
     "d50a0048656c6c6f",
     "0073e7e4d8b9440faf8415df4c56c0e1",
     1,
     {{0x07080b, "663871b904d431526316ca48a0"}}},
    {"message #24",
     0x12345677,
     0x1234,
     0x9736,
     0x03,
     false,
     true,
     "ea0a00576f726c64",
     "f4a002c7fb1e4ca0a469a021de0db875",
     2,
     {{0x07080d, "e6a03401c3c51d8e476b28e3aa5001f3"}, {0x07080e, "e6a034211c01cea6"}}},
};

/* A transport control message sent by the node at src. */
struct control_sample
{
    const char *name;
    uint16_t src, dst;
    uint8_t ttl;
    bool friendship; /* on the friendship credentials */
    uint8_t opcode;
    const char *parameters;
    pdu_sample pdu;
};

const control_sample control_samples[] = {
    {"message #1",
     0x1201,
     0xfffd,
     0,
     false,
     0x03,
     "4b50057e400000010000",
     {0x000001, "034b50057e400000010000"}},
    {"message #2", 0x2345, 0x1201, 0, false, 0x04, "320308ba072f", {0x014820, "04320308ba072f"}},
    {"message #4", 0x1201, 0x2345, 0, true, 0x01, "00", {0x000002, "0100"}},
    {"message #5", 0x2345, 0x1201, 0, true, 0x02, "001234567800", {0x014834, "02001234567800"}},
};

/* Messages #7 to #9: the friend 2345 acknowledges segment 1 of message #6 on behalf of
 * its low power node 1201 (#7), the sender 0003 sends segment 0 again (#8), the friend
 * acknowledges both (#9). */
const pdu_sample ack_m7 = {0x014835, "00a6ac00000002"};
const pdu_sample retrans_m8 = {0x3129ad, "8026ac01ee9dddfd2169326d23f3afdf"};
const pdu_sample ack_m9 = {0x014836, "00a6ac00000003"};
const uint8_t ack_ttl = 0x0b;

struct hexbuf
{
    uint8_t b[48];
    size_t n;
};

hexbuf H(const char *s)
{
    hexbuf h;
    h.n = th_hex(s, h.b, sizeof(h.b));
    return h;
}

/* ---- what the transport hands to the network layer ---- */

struct sent_pdu
{
    uint8_t pdu[32];
    uint16_t len;
    uint16_t msg_offset;
    uint16_t src, dst;
    uint32_t seq, iv_index;
    uint8_t ttl;
    bool ctl;
    uint16_t net_key_index;
};

const unsigned SENT_MAX = 8;
sent_pdu sent[SENT_MAX];
unsigned sent_num;
unsigned violations; /* misuse of the stand-ins: a foreign buffer, a task freed twice */

/* Model outcomes of segmented transmissions. */
mesh_msg_send_stat_t outcome_stat;
uint32_t outcome_opcode;
unsigned outcome_num;

/* Friend queue and access deliveries. */
bool fn_takes_messages;
unsigned fn_cached_num;
uint8_t fn_cached[32];
uint16_t fn_cached_len;
unsigned delivered_num;

/* ---- scheduler task pool ---- */

enum task_state
{
    TASK_FREE,
    TASK_OUT,
    TASK_ON_AIR
};

const unsigned TASK_NUM = 10;
gap_sched_task_t tasks[TASK_NUM];
task_state task_states[TASK_NUM];
unsigned on_air[TASK_NUM]; /* indexes, oldest first */
unsigned on_air_num;

unsigned task_index(const void *pbuffer)
{
    for (unsigned i = 0; i < TASK_NUM; i++)
    {
        if (pbuffer == tasks[i].adv_data)
        {
            return i;
        }
    }
    violations++;
    return TASK_NUM;
}

unsigned free_task_count(void)
{
    unsigned n = 0;
    for (unsigned i = 0; i < TASK_NUM; i++)
    {
        n += task_states[i] == TASK_FREE ? 1u : 0u;
    }
    return n;
}

/* Every task on air is done: given back and its owner told, oldest first. */
void complete_tasks(void)
{
    while (on_air_num > 0)
    {
        unsigned i = on_air[0];
        memmove(&on_air[0], &on_air[1], (on_air_num - 1) * sizeof(on_air[0]));
        on_air_num--;
        gap_sched_task_t &task = tasks[i];
        gap_sched_send_cb_pf pf_cb = task.pf_cb;
        task_states[i] = TASK_FREE;
        if (pf_cb != NULL)
        {
            pf_cb(task.cb_params, MESH_MSG_SEND_STAT_SENT, task.cb_data);
        }
    }
}

void drop_tasks(void)
{
    for (unsigned k = 0; k < on_air_num; k++)
    {
        task_states[on_air[k]] = TASK_FREE;
    }
    on_air_num = 0;
}

/* ---- mesh task queue ---- */

const unsigned INNER_MAX = 16;
mesh_inner_msg_t inner_queue[INNER_MAX];
unsigned inner_num;

void drain_inner_queue(void)
{
    while (inner_num > 0)
    {
        mesh_inner_msg_t msg = inner_queue[0];
        memmove(&inner_queue[0], &inner_queue[1], (inner_num - 1) * sizeof(inner_queue[0]));
        inner_num--;
        if (msg.type == MESH_TRANS_TRX_TIMEOUT)
        {
            trans_handle_timeout((uint8_t)msg.sub_type, msg.pbuf);
        }
    }
}

/* Time runs ms milliseconds; the mesh task handles what each millisecond posted. */
void advance_ms(uint32_t ms)
{
    for (uint32_t i = 0; i < ms; i++)
    {
        target_timers_advance(1);
        drain_inner_queue();
    }
}

void model_send_cb(mesh_model_info_t *pmodel_info, mesh_msg_send_stat_t stat,
                   uint32_t access_opcode)
{
    (void)pmodel_info;
    outcome_stat = stat;
    outcome_opcode = access_opcode;
    outcome_num++;
}

} // namespace

/* ---- the services outside the node core ---- */

extern "C"
{

void *gap_sched_task_get(void)
{
    for (unsigned i = 0; i < TASK_NUM; i++)
    {
        if (task_states[i] == TASK_FREE)
        {
            task_states[i] = TASK_OUT;
            memset(&tasks[i], 0, sizeof(tasks[i]));
            tasks[i].type = GAP_SCHED_TYPE_ADV;
            tasks[i].adv_type = GAP_SCHED_ADV_TYPE_NONCONN_IND;
            return tasks[i].adv_data;
        }
    }
    return NULL;
}

void gap_sched_task_free(void *pbuffer)
{
    unsigned i = task_index(pbuffer);
    if (i < TASK_NUM)
    {
        if (task_states[i] != TASK_OUT)
        {
            violations++;
        }
        task_states[i] = TASK_FREE;
    }
}

void gap_sched_cfg(void)
{
}

bool gap_sched_params_set(gap_sched_params_type_t param_type, void *pvalue, uint16_t len)
{
    (void)param_type;
    (void)pvalue;
    (void)len;
    return true;
}

mesh_msg_send_cause_t net_send(mesh_msg_p pmesh_msg)
{
    unsigned i = task_index(pmesh_msg->pbuffer);
    if (i < TASK_NUM && task_states[i] != TASK_OUT)
    {
        violations++;
    }
    if (i < TASK_NUM &&
        (size_t)pmesh_msg->msg_offset + pmesh_msg->msg_len > sizeof(tasks[i].adv_data))
    {
        violations++;
    }
    if (sent_num < SENT_MAX && pmesh_msg->msg_len <= sizeof(sent[0].pdu))
    {
        sent_pdu &s = sent[sent_num++];
        memcpy(s.pdu, pmesh_msg->pbuffer + pmesh_msg->msg_offset, pmesh_msg->msg_len);
        s.len = pmesh_msg->msg_len;
        s.msg_offset = pmesh_msg->msg_offset;
        s.src = pmesh_msg->src;
        s.dst = pmesh_msg->dst;
        s.seq = pmesh_msg->seq;
        s.iv_index = pmesh_msg->iv_index;
        s.ttl = pmesh_msg->ttl;
        s.ctl = pmesh_msg->ctl;
        s.net_key_index = pmesh_msg->net_key_index;
    }
    else
    {
        violations++;
    }
    if (i < TASK_NUM)
    {
        task_states[i] = TASK_ON_AIR;
        on_air[on_air_num++] = i;
    }
    return MESH_MSG_SEND_CAUSE_SUCCESS;
}

void nmc_init(void)
{
}
void nmc_clear(void)
{
}

void access_dispatch(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    delivered_num++;
}

bool hb_handle_msg(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

bool trans_handle_ping_pong_msg(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

bool hb_receive_filter(uint16_t src, uint16_t dst)
{
    (void)src;
    (void)dst;
    return false;
}

void hb_msg_send(hb_trigger_type_t trigger)
{
    (void)trigger;
}

bool cfg_server_reg(void)
{
    return true;
}

mesh_rpl_t mesh_rpl;

bool rpl_init(uint16_t entry_num)
{
    (void)entry_num;
    return true;
}

void rpl_reset(void)
{
}
void rpl_clear(void)
{
}

/* Every message is new to this stand-in. */
int32_t rpl_check(uint32_t iv_index, uint16_t src, uint32_t seq, bool update)
{
    (void)iv_index;
    (void)src;
    (void)seq;
    (void)update;
    return 0;
}

bool fn_cache_check(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return fn_takes_messages;
}

bool fn_cache(mesh_msg_p pmesh_msg)
{
    fn_cached_num++;
    fn_cached_len = pmesh_msg->msg_len;
    if (fn_cached_len <= sizeof(fn_cached))
    {
        memcpy(fn_cached, pmesh_msg->pbuffer + pmesh_msg->msg_offset, fn_cached_len);
    }
    return true;
}

bool fn_handle_msg(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

void lpn_handle_cache_pkt(uint16_t frnd_key_index)
{
    (void)frnd_key_index;
}

bool lpn_handle_msg(mesh_msg_p pmesh_msg)
{
    (void)pmesh_msg;
    return false;
}

uint16_t lpn_frnd_key_get(uint16_t master_key_index)
{
    (void)master_key_index;
    return mesh_node.net_key_num;
}

void fn_handle_iv_index_update(void)
{
}

void fn_frnd_key_refresh(uint16_t master_key_index)
{
    (void)master_key_index;
}

void lpn_frnd_key_refresh(uint16_t master_key_index)
{
    (void)master_key_index;
}

bool mesh_inner_msg_send(mesh_inner_msg_t *pmsg)
{
    if (inner_num >= INNER_MAX)
    {
        return false;
    }
    inner_queue[inner_num++] = *pmsg;
    return true;
}

bool mesh_flash_store(flash_params_type_t param_type, void *param)
{
    (void)param_type;
    (void)param;
    return true;
}

bool mesh_flash_restore(void)
{
    return false;
}

void mesh_flash_clear(void)
{
}

bool proxy_ctx_init(uint8_t ctx_num)
{
    (void)ctx_num;
    return true;
}

void beacon_start(void)
{
}
void beacon_stop(void)
{
}
void beacon_snb_send_via_proxy(void)
{
}
void mesh_service_adv_start(void)
{
}
void mesh_service_adv_stop(void)
{
}
void prov_init(void)
{
}

} // extern "C"

namespace
{

mesh_model_info_t model_info;
uint8_t payload[48];

/* A node at addr provisioned with the samples' keys: network key entry 0, application
 * key entry 0 bound to the test model, the device key of node 1201. */
bool make_node(uint16_t addr, uint32_t iv_index, uint32_t seq)
{
    mesh_node_features_t features;
    memset(&features, 0, sizeof(features));
    features.relay = MESH_FEATURE_ENABLE;
    features.proxy = MESH_FEATURE_ENABLE;
    features.fn = MESH_FEATURE_ENABLE;
    features.lpn = MESH_FEATURE_ENABLE;
    mesh_node_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.dev_key_num = 2;
    cfg.net_key_num = 3;
    cfg.app_key_num = 3;
    cfg.vir_addr_num = 3;
    cfg.rpl_num = 8;
    cfg.sub_addr_num = 4;
    cfg.proxy_num = 1;
    memset(&model_info, 0, sizeof(model_info));
    model_info.model_id = MESH_MODEL_TRANSFORM(0x1000);
    model_info.model_send_cb = model_send_cb;

    bool ok = mesh_node_cfg(features, &cfg);
    ok = ok && mesh_element_create(GATT_NS_DESC_UNKNOWN);
    ok = ok && mesh_model_reg(0, &model_info);
    ok = ok && net_key_add(net_key_index_g, H(net_key).b) == 0;
    ok = ok && app_key_add(0, app_key_index_g, H(app_key).b) == 0;
    if (ok)
    {
        mesh_model_bind_one(&model_info, 0, true);
    }
    ok = ok && dev_key_add(0x1201, 1, H(dev_key_1201).b) >= 0;
    mesh_node.unicast_addr = addr;
    mesh_node.node_state = PROV_NODE;
    mesh_node.iv_index = iv_index;
    mesh_node.iv_update_flag = 0;
    mesh_seq_set(seq);
    trans_init();
    TH_CHECK(ok);
    return ok;
}

void reset_capture(void)
{
    sent_num = 0;
    outcome_num = 0;
    fn_cached_num = 0;
    delivered_num = 0;
    fn_takes_messages = false;
}

/* Ends the transport and the node; nothing may be left behind. */
void end_node(void)
{
    trans_deinit();
    drop_tasks();
    mesh_node_deinit();
    drain_inner_queue();
    TH_CHECK(free_task_count() == TASK_NUM);
    TH_CHECK(target_timer_count() == 0);
    TH_CHECK(violations == 0);
}

bool check_pdu(const sent_pdu &s, const pdu_sample &want, const char *name)
{
    hexbuf w = H(want.pdu);
    bool ok = s.len == w.n && TH_CHECK_MEM(s.pdu, w.b, w.n);
    TH_CHECK(s.len == w.n);
    TH_CHECK(s.seq == want.seq);
    TH_CHECK(s.msg_offset == TRANS_PDU_OFFSET);
    if (!ok || s.seq != want.seq)
    {
        printf("  in %s (seq %06lx)\n", name, (unsigned long)want.seq);
    }
    return ok;
}

/* A message record as the access layer fills it for the node's primary element. */
mesh_msg_t access_msg(const access_sample &m, uint16_t dst)
{
    hexbuf msg = H(m.message);
    memcpy(payload, msg.b, msg.n);
    mesh_msg_t rec;
    memset(&rec, 0, sizeof(rec));
    mesh_msg_cfg(&rec);
    rec.pmodel_info = &model_info;
    rec.pbuffer = payload;
    rec.msg_len = (uint16_t)msg.n;
    rec.access_opcode = msg.b[0];
    rec.src = mesh_node.unicast_addr;
    rec.dst = dst;
    rec.seq = mesh_node.seq;
    rec.iv_index = iv_index_get_tx_value();
    rec.ttl = m.ttl & 0x7F;
    rec.akf = m.dev_key ? 0 : 1;
    rec.szmic = m.szmic ? 1 : 0;
    return rec;
}

void check_access_samples(void)
{
    for (const access_sample &m : access_samples)
    {
        reset_capture();
        if (!make_node(m.src, m.iv_index, m.pdus[0].seq))
        {
            end_node();
            continue;
        }
        uint16_t dst = m.dst;
        if (m.label_uuid != NULL)
        {
            /* The stack names a virtual destination by its label's entry. */
            uint16_t index = vir_addr_add(H(m.label_uuid).b);
            TH_CHECK(index < mesh_node.vir_addr_num);
            TH_CHECK(mesh_node.vir_addr_list[index].vir_addr == m.dst);
            dst = (uint16_t)(0x8000u + index);
        }
        mesh_msg_t rec = access_msg(m, dst);
        /* The instructions of the first sample's send (two segments under the device key,
         * the security functions over the tests' software AES) are counted. */
        const bool counted = &m == &access_samples[0];
        if (counted)
        {
            th_mark_begin("trans_send_2_segments");
        }
        mesh_msg_send_cause_t cause = trans_send(&rec);
        if (counted)
        {
            th_mark_end("trans_send_2_segments");
        }
        TH_CHECK(cause == MESH_MSG_SEND_CAUSE_SUCCESS);
        TH_CHECK(sent_num == m.pdu_num);
        for (unsigned i = 0; i < sent_num && i < m.pdu_num; i++)
        {
            check_pdu(sent[i], m.pdus[i], m.name);
            TH_CHECK(sent[i].src == m.src);
            TH_CHECK(sent[i].dst == m.dst);
            TH_CHECK(sent[i].ttl == m.ttl);
            TH_CHECK(!sent[i].ctl);
            TH_CHECK(sent[i].iv_index == m.iv_index);
            TH_CHECK(sent[i].net_key_index == 0);
        }
        TH_CHECK(mesh_node.seq == m.pdus[m.pdu_num - 1].seq + 1);
        TH_CHECK(trans_send_check() == (m.pdu_num > 1));
        end_node();
    }
}

void check_control_samples(void)
{
    for (const control_sample &m : control_samples)
    {
        reset_capture();
        if (!make_node(m.src, 0x12345678, m.pdu.seq))
        {
            end_node();
            continue;
        }
        uint16_t net_key_index = 0;
        if (m.friendship)
        {
            net_key_index = 1;
            TH_CHECK(frnd_key_update(net_key_index, 0, H(frnd_p).b));
        }
        hexbuf params = H(m.parameters);
        memcpy(payload, params.b, params.n);
        mesh_msg_t rec;
        memset(&rec, 0, sizeof(rec));
        mesh_msg_cfg(&rec);
        rec.pbuffer = payload;
        rec.msg_len = (uint16_t)params.n;
        rec.src = mesh_node.unicast_addr;
        rec.dst = m.dst;
        rec.seq = mesh_node.seq;
        rec.iv_index = iv_index_get_tx_value();
        rec.ttl = m.ttl;
        rec.ctl = 1;
        rec.trans_opcode = m.opcode;
        rec.net_key_index = net_key_index;
        TH_CHECK(trans_send(&rec) == MESH_MSG_SEND_CAUSE_SUCCESS);
        TH_CHECK(sent_num == 1);
        if (sent_num == 1)
        {
            check_pdu(sent[0], m.pdu, m.name);
            TH_CHECK(sent[0].ctl);
            TH_CHECK(sent[0].dst == m.dst);
            TH_CHECK(sent[0].net_key_index == net_key_index);
        }
        end_node();
    }
}

/* Hands one lower-transport PDU to trans_receive as the network layer would: after a
 * network header in its buffer, nothing beyond it. */
uint8_t rx_buffer[9 + 32];

void receive(const pdu_sample &p, uint16_t src, uint16_t dst, uint8_t ttl, bool ctl)
{
    hexbuf pdu = H(p.pdu);
    memset(rx_buffer, 0, sizeof(rx_buffer));
    memcpy(&rx_buffer[9], pdu.b, pdu.n);
    mesh_msg_t rec;
    memset(&rec, 0, sizeof(rec));
    mesh_msg_cfg(&rec);
    rec.pbuffer = rx_buffer;
    rec.msg_offset = 9;
    rec.msg_len = (uint16_t)pdu.n;
    rec.src = src;
    rec.dst = dst;
    rec.seq = p.seq;
    rec.iv_index = mesh_node.iv_index;
    rec.ttl = ttl & 0x7F;
    rec.ctl = ctl ? 1 : 0;
    rec.net_key_index = 0;
    rec.rssi = -40;
    trans_receive(&rec);
}

/* Messages #6 to #9 from the sender 0003: two segments, the friend's acknowledgment of
 * segment 1 only, segment 0 sent again with the next sequence number, the final
 * acknowledgment, and the model told the message was acknowledged on behalf of the
 * low power node. */
void check_sender_retransmits(void)
{
    const access_sample &m6 = access_samples[0];
    reset_capture();
    if (!make_node(0x0003, m6.iv_index, m6.pdus[0].seq))
    {
        end_node();
        return;
    }
    mesh_msg_t rec = access_msg(m6, m6.dst);
    TH_CHECK(trans_send(&rec) == MESH_MSG_SEND_CAUSE_SUCCESS);
    TH_CHECK(sent_num == 2);
    complete_tasks();

    receive(ack_m7, 0x2345, 0x0003, ack_ttl, true);
    TH_CHECK(sent_num == 3);
    if (sent_num == 3)
    {
        check_pdu(sent[2], retrans_m8, "message #8");
    }
    TH_CHECK(outcome_num == 0);
    complete_tasks();

    receive(ack_m9, 0x2345, 0x0003, ack_ttl, true);
    TH_CHECK(outcome_num == 1);
    TH_CHECK(outcome_stat == MESH_MSG_SEND_STAT_ACKED_OBO);
    TH_CHECK(outcome_opcode == 0x00);
    TH_CHECK(!trans_send_check());
    TH_CHECK(sent_num == 3);
    end_node();
}

/* The same exchange from the friend 2345: it reassembles message #6 for its low power
 * node and acknowledges on its behalf with the published #7 (segment 1 only, when the
 * acknowledgment timer expires: 150 ms + 50 ms per TTL unit of the segment (4) + 3 ms
 * per segment (2)) and #9 (at once, once complete). */
void check_friend_acknowledges(void)
{
    const access_sample &m6 = access_samples[0];
    reset_capture();
    if (!make_node(0x2345, m6.iv_index, ack_m7.seq))
    {
        end_node();
        return;
    }
    mesh_node.ttl = ack_ttl;
    fn_takes_messages = true;

    receive(m6.pdus[1], m6.src, m6.dst, m6.ttl, false);
    TH_CHECK(sent_num == 0);
    advance_ms(355);
    TH_CHECK(sent_num == 0);
    advance_ms(1);
    TH_CHECK(sent_num == 1);
    if (sent_num == 1)
    {
        check_pdu(sent[0], ack_m7, "message #7");
        TH_CHECK(sent[0].ctl);
        TH_CHECK(sent[0].src == 0x2345);
        TH_CHECK(sent[0].dst == 0x0003);
        TH_CHECK(sent[0].ttl == ack_ttl);
    }
    complete_tasks();

    receive(retrans_m8, m6.src, m6.dst, m6.ttl, false);
    TH_CHECK(sent_num == 2);
    if (sent_num == 2)
    {
        check_pdu(sent[1], ack_m9, "message #9");
    }
    /* The friend queue holds the upper-transport PDU; the node's own access layer never
     * sees it. */
    hexbuf upper = H("ee9dddfd2169326d23f3afdfcfdc18c52fdef772e0e17308");
    TH_CHECK(fn_cached_num == 1);
    TH_CHECK(fn_cached_len == upper.n);
    TH_CHECK_MEM(fn_cached, upper.b, upper.n);
    TH_CHECK(delivered_num == 0);
    complete_tasks();
    advance_ms(20000);
    TH_CHECK(sent_num == 2);
    end_node();
}

} // namespace

int main(void)
{
    check_access_samples();
    check_control_samples();
    check_sender_retransmits();
    check_friend_acknowledges();
    return th_finish("target_transport");
}
