#include "lpn_radio.h"

#include <cstddef>
#include <cstring>
#include <deque>

#include "friendship_lpn.h"
#include "gap_scheduler.h"
#include "host_bt.h"
#include "host_bt_radio.h"
#include "host_log.h"
#include "host_mesh.h"
#include "mesh_bearer.h"
#include "mesh_network.h"
#include "mesh_node.h"
#include "mesh_node_model.h"
#include "sim_node_app.h"

namespace lpn_radio {
namespace {

constexpr uint16_t kNode = 0x1201;
constexpr uint16_t kFriend = 0x2345;
constexpr uint16_t kPeer = 0x0003;
constexpr uint32_t kIv = 0x12345678;
/* AD length, AD type, then the plaintext network header: key entry, CTL|TTL, SEQ (3),
 * SRC, DST. */
constexpr size_t kHeader = BEARER_ADV_HEADER_SIZE + 9;
static_assert(kHeader == TRANS_PDU_OFFSET, "the PDU sits where the transport writes it");

struct Friend {
    Options options;
    bool node_is_friend = false;
    uint32_t lpn_seq = 0x000001;
    std::vector<Heard> heard;
    std::deque<int> queue; /* 0: a Friend Update, 1: an access message */
    bool head_sent = false;
    int last_fsn = 0;
    uint32_t seq = 0x014820;
    uint64_t answers_sent = 0;
    uint64_t answers_received = 0;
    uint64_t messages_received = 0;
    std::vector<std::pair<int, uint16_t>> notices;
    mesh_model_info_t model{};
};

Friend &fr()
{
    static Friend f;
    return f;
}

void lpn_cb(uint8_t, lpn_cb_type_t type, uint16_t fn_addr)
{
    fr().notices.emplace_back(int(type), fn_addr);
}

/* Advertising data of a PDU in the stand-in network format. */
std::vector<uint8_t> frame(uint16_t key, bool ctl, uint8_t ttl, uint32_t seq, uint16_t src,
                           uint16_t dst, const std::vector<uint8_t> &pdu)
{
    std::vector<uint8_t> ad(kHeader + pdu.size());
    ad[0] = uint8_t(1 + 9 + pdu.size());
    ad[1] = GAP_ADTYPE_MESH_PACKET;
    ad[2] = uint8_t(key);
    ad[3] = uint8_t((ctl ? 0x80 : 0) | (ttl & 0x7F));
    ad[4] = uint8_t(seq >> 16);
    ad[5] = uint8_t(seq >> 8);
    ad[6] = uint8_t(seq);
    ad[7] = uint8_t(src >> 8);
    ad[8] = uint8_t(src);
    ad[9] = uint8_t(dst >> 8);
    ad[10] = uint8_t(dst);
    for (size_t i = 0; i < pdu.size(); ++i)
        ad[kHeader + i] = pdu[i];
    return ad;
}

void deliver(std::vector<uint8_t> ad)
{
    host_bt::radio::RxReport r;
    r.adv_addr[0] = 0x45;
    r.adv_addr[1] = 0x23;
    r.rssi = -55;
    r.payload = std::move(ad);
    fr().answers_sent++;
    host_bt::radio::receive(r);
}

uint16_t friendship_key()
{
    const lpn_frnd_info_t *info = lpn_frnd_info_get(0);
    return info != nullptr ? info->frnd_key_index : 0;
}

/* The friend's answer to a poll with this FSN, as a friend queue hands it out. */
std::vector<uint8_t> answer(int fsn)
{
    Friend &f = fr();
    if (fsn != f.last_fsn && f.head_sent && !f.queue.empty())
        f.queue.pop_front();
    f.last_fsn = fsn;
    if (f.queue.empty())
        f.queue.push_back(0);
    f.head_sent = true;
    const uint16_t key = friendship_key();
    if (f.queue.front() == 0) {
        const uint8_t md = f.queue.size() > 1 ? 1 : 0;
        std::vector<uint8_t> pdu{TRANS_FRND_UPDATE, 0,   uint8_t(kIv >> 24), uint8_t(kIv >> 16),
                                 uint8_t(kIv >> 8), uint8_t(kIv), md};
        return frame(key, true, 0, f.seq++, kFriend, kNode, pdu);
    }
    std::vector<uint8_t> pdu{0x66, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9};
    return frame(key, false, 4, f.seq++, kPeer, kNode, pdu);
}

/* The friend hears every advertising event of the node. */
void on_transmit(const host_bt::radio::AdvEvent &ev)
{
    Friend &f = fr();
    const std::vector<uint8_t> &ad = ev.payload;
    if (ad.size() <= kHeader || ad[1] != GAP_ADTYPE_MESH_PACKET || ev.pdus.empty())
        return;
    const bool ctl = (ad[3] & 0x80) != 0;
    Heard h;
    h.start_ns = ev.pdus.front().start_ns;
    h.end_ns = ev.pdus.back().end_ns;
    h.opcode = ctl ? uint8_t(ad[kHeader] & 0x7F) : 0xFF;
    h.params.assign(ad.begin() + kHeader + 1, ad.end());
    f.heard.push_back(h);
    if (f.node_is_friend)
        return;
    const uint16_t dst = uint16_t((ad[9] << 8) | ad[10]);
    if (h.opcode == TRANS_FRND_REQ) {
        std::vector<uint8_t> offer{TRANS_FRND_OFFER, f.options.rx_window, 4, 10, 0xc4, 0x00, 0x01};
        std::vector<uint8_t> ad_offer = frame(0, true, 0, f.seq++, kFriend, kNode, offer);
        host_rtos::schedule_at(h.end_ns + host_rtos::ms(100), [ad_offer]() { deliver(ad_offer); });
    } else if (h.opcode == TRANS_FRND_POLL && dst == kFriend && !h.params.empty()) {
        const bool established = lpn_frnd_info_get(0) != nullptr &&
                                 lpn_frnd_info_get(0)->lpn_state == LPN_FSM_ESTABLISHED;
        if (established && !f.options.friend_answers)
            return;
        std::vector<uint8_t> ad_answer = answer(h.params[0] & 1);
        host_rtos::schedule_at(h.end_ns + host_rtos::ms(f.options.rx_delay + 2u),
                               [ad_answer]() { deliver(ad_answer); });
    }
}

}  // namespace

namespace {

/* The node at addr on the simulator's node application, provisioned with one network
 * key. */
bool boot(uint16_t addr, bool bg_scan, bool friend_role)
{
    Friend &f = fr();
    sim_app::Config cfg;
    cfg.bg_scan = bg_scan;
    sim_app::boot(cfg);
    host_log::print(false);
    host_mesh::set_handler(MESH_LPN_TIMEOUT,
                           [](const mesh_inner_msg_t &msg) { lpn_handle_timeout(msg.pbuf); });
    host_mesh::set_handler(MESH_FN_TIMEOUT,
                           [](const mesh_inner_msg_t &msg) { fn_handle_timeout(msg.pbuf); });
    host_mesh::set_handler(MESH_TRANS_TRX_TIMEOUT, [](const mesh_inner_msg_t &msg) {
        trans_handle_timeout(uint8_t(msg.sub_type), msg.pbuf);
    });
    host_bt::radio::Port port;
    port.transmit = on_transmit;
    host_bt::radio::set_port(port);

    mesh_node_features_t features{};
    features.lpn = friend_role ? MESH_FEATURE_UNSUPPORTED : MESH_FEATURE_DISABLE;
    features.fn = friend_role ? MESH_FEATURE_DISABLE : MESH_FEATURE_UNSUPPORTED;
    features.bg_scan = bg_scan ? 1 : 0;
    mesh_node_cfg_t node_cfg{};
    node_cfg.dev_key_num = 1;
    node_cfg.net_key_num = 3;
    node_cfg.app_key_num = 1;
    node_cfg.vir_addr_num = 1;
    node_cfg.rpl_num = 4;
    node_cfg.sub_addr_num = 1;
    node_cfg.proxy_num = 1;
    if (!mesh_node_cfg(features, &node_cfg) || !mesh_element_create(GATT_NS_DESC_UNKNOWN))
        return false;
    f.model.model_id = MESH_MODEL_TRANSFORM(0x1000);
    if (!mesh_model_reg(0, &f.model))
        return false;
    const uint8_t net_key[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                                 0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
    if (net_key_add(0x456, net_key) != 0)
        return false;
    mesh_node.unicast_addr = addr;
    mesh_node.node_state = PROV_NODE;
    mesh_node.iv_index = kIv;
    mesh_seq_set(1);
    trans_init();
    host_rtos::run_for(host_rtos::ms(10));
    return true;
}

}  // namespace

bool start(const Options &options)
{
    Friend &f = fr();
    f = Friend();
    f.options = options;
    if (!boot(kNode, !options.lpn, false))
        return false;
    mesh_node.frnd_rx_delay = options.rx_delay;
    if (!options.lpn)
        return host_bt::radio::receiving();

    if (!lpn_init(1, lpn_cb))
        return false;
    lpn_req_params_t params{};
    params.poll_interval = options.poll_interval;
    params.poll_timeout = options.poll_interval * 4u + 100u;
    params.criteria.min_queue_size_log = 2;
    if (lpn_req(0, 0, &params) != LPN_REQ_REASON_SUCCESS)
        return false;
    host_rtos::run_for(host_rtos::ms(2000));
    return lpn_frnd_exist();
}

bool start_friend(uint8_t rx_window)
{
    Friend &f = fr();
    f = Friend();
    f.node_is_friend = true;
    if (!boot(kFriend, true, true))
        return false;
    mesh_node.frnd_rx_window = rx_window;
    fn_params_t params{4};
    return fn_init(1, &params, nullptr) && host_bt::radio::receiving();
}

void lpn_sends_request(uint8_t rx_delay, uint32_t poll_timeout)
{
    std::vector<uint8_t> pdu{TRANS_FRND_REQ,
                             0x09,
                             rx_delay,
                             uint8_t(poll_timeout >> 16),
                             uint8_t(poll_timeout >> 8),
                             uint8_t(poll_timeout),
                             0,
                             0,
                             1,
                             0,
                             0};
    deliver(frame(0, true, 0, fr().lpn_seq++, kNode, MESH_GROUP_ADDR_ALL_FRND, pdu));
}

void lpn_sends_poll(uint8_t fsn)
{
    const uint16_t key = fn_ctx.lpn_num > 0 ? fn_ctx.frnd_info[0].frnd_key_index : 0;
    std::vector<uint8_t> pdu{TRANS_FRND_POLL, uint8_t(fsn & 1)};
    deliver(frame(key, true, 0, fr().lpn_seq++, kNode, kFriend, pdu));
}

std::string stop()
{
    host_bt::radio::set_port(host_bt::radio::Port());
    fn_deinit();
    lpn_deinit();
    trans_deinit();
    mesh_node_deinit();
    return sim_app::shutdown();
}

Usage usage(host_rtos::Time from, host_rtos::Time to)
{
    Usage u;
    u.span_ns = to > from ? to - from : 0;
    auto clip = [from, to](host_rtos::Time a, host_rtos::Time b) -> host_rtos::Time {
        a = a < from ? from : a;
        b = b > to ? to : b;
        return b > a ? b - a : 0;
    };
    for (const host_bt::radio::AdvEvent &ev : host_bt::radio::events()) {
        if (ev.pdus.empty())
            continue;
        host_rtos::Time t = clip(ev.pdus.front().start_ns, ev.pdus.back().end_ns);
        if (t > 0) {
            u.tx_ns += t;
            u.events++;
        }
    }
    bool on = false;
    host_rtos::Time since = 0;
    for (const host_bt::radio::ScanSwitch &s : host_bt::radio::scan_switches()) {
        if (s.on && !on) {
            on = true;
            since = s.at_ns;
        } else if (!s.on && on) {
            on = false;
            u.rx_ns += clip(since, s.at_ns);
        }
    }
    if (on)
        u.rx_ns += clip(since, to);
    for (const Heard &h : fr().heard) {
        if (h.opcode == TRANS_FRND_POLL && h.start_ns >= from && h.start_ns < to)
            u.polls++;
    }
    return u;
}

const std::vector<Heard> &heard()
{
    return fr().heard;
}

uint64_t answers_sent()
{
    return fr().answers_sent;
}

uint64_t answers_received()
{
    return fr().answers_received;
}

void queue_message()
{
    fr().queue.push_back(1);
}

uint64_t messages_received()
{
    return fr().messages_received;
}

const std::vector<std::pair<int, uint16_t>> &notices()
{
    return fr().notices;
}

}  // namespace lpn_radio

/* ---- the network layer and the bearer's receive side, stand-ins ---- */

extern "C" {

mesh_msg_send_cause_t net_send(mesh_msg_p pmesh_msg)
{
    uint8_t *buf = pmesh_msg->pbuffer;
    gap_sched_task_p task =
        reinterpret_cast<gap_sched_task_p>(buf - offsetof(gap_sched_task_t, adv_data));
    if (pmesh_msg->msg_offset != lpn_radio::kHeader ||
        lpn_radio::kHeader + pmesh_msg->msg_len > GAP_SCHED_ADV_DATA_LEN) {
        gap_sched_task_free(buf);
        return MESH_MSG_SEND_CAUSE_PAYLOAD_SIZE_EXCEED;
    }
    std::vector<uint8_t> pdu(buf + pmesh_msg->msg_offset,
                             buf + pmesh_msg->msg_offset + pmesh_msg->msg_len);
    std::vector<uint8_t> ad =
        lpn_radio::frame(pmesh_msg->net_key_index, pmesh_msg->ctl != 0, pmesh_msg->ttl,
                         pmesh_msg->seq, pmesh_msg->src, pmesh_msg->dst, pdu);
    std::memcpy(buf, ad.data(), ad.size());
    task->adv_len = uint8_t(ad.size());
    gap_sched_try(task);
    return MESH_MSG_SEND_CAUSE_SUCCESS;
}

void bearer_adv_receive(uint8_t adv_type, uint8_t *bt_addr, uint8_t bt_addr_random, int8_t rssi,
                        uint8_t *pdata, uint8_t len)
{
    (void)adv_type;
    (void)bt_addr;
    (void)bt_addr_random;
    if (len <= lpn_radio::kHeader || pdata[1] != GAP_ADTYPE_MESH_PACKET)
        return;
    mesh_msg_t msg{};
    mesh_msg_cfg(&msg);
    msg.pbuffer = pdata;
    msg.msg_offset = lpn_radio::kHeader;
    msg.msg_len = uint16_t(len - lpn_radio::kHeader);
    msg.net_key_index = pdata[2];
    msg.ctl = (pdata[3] >> 7) & 1;
    msg.ttl = pdata[3] & 0x7F;
    msg.seq = (uint32_t(pdata[4]) << 16) | (uint32_t(pdata[5]) << 8) | pdata[6];
    msg.src = uint16_t((pdata[7] << 8) | pdata[8]);
    msg.dst = uint16_t((pdata[9] << 8) | pdata[10]);
    msg.iv_index = mesh_node.iv_index;
    msg.rssi = rssi;
    if (msg.src == lpn_radio::kFriend || msg.src == lpn_radio::kPeer ||
        lpn_radio::fr().node_is_friend)
        lpn_radio::fr().answers_received++;
    if (!msg.ctl)
        lpn_radio::fr().messages_received++;
    trans_receive(&msg);
}

}  // extern "C"
