#include "lpn_radio.h"

#include <cstddef>
#include <cstring>
#include <deque>

#include "friendship_lpn.h"
#include "gap_scheduler.h"
#include "host_bt_radio.h"
#include "host_log.h"
#include "mesh_bearer.h"
#include "mesh_node.h"
#include "mesh_security.h"
#include "mesh_stack.h"
#include "sim_node_app.h"

namespace lpn_radio {
namespace {

constexpr uint16_t kNode = 0x1201;
constexpr uint16_t kFriend = 0x2345;
constexpr uint16_t kPeer = 0x0003;
constexpr uint32_t kIv = 0x12345678;
const uint8_t kNetKey[16] = {0x7d, 0xd7, 0x36, 0x4c, 0xd8, 0x42, 0xad, 0x18,
                             0xc1, 0x7c, 0x2b, 0x82, 0x0c, 0x84, 0xc3, 0xd6};
const uint8_t kAppKey[16] = {0x63, 0x96, 0x47, 0x71, 0x73, 0x4f, 0xbd, 0x76,
                             0xe3, 0xb4, 0x05, 0x19, 0xd1, 0xd9, 0x4a, 0x48};

struct Peer {
    Options options;
    bool node_is_friend = false;
    std::vector<Heard> heard;
    std::deque<int> queue; /* 0: a Friend Update, 1: an access message */
    bool head_sent = false;
    int last_fsn = 0;
    uint32_t seq = 0x014820;
    uint32_t peer_seq = 0x000100;
    uint32_t lpn_seq = 0x000001;
    uint64_t answers_sent = 0;
    uint64_t answers_received = 0;
    uint64_t messages_received = 0;
    std::vector<std::pair<int, uint16_t>> notices;
};

Peer &peer()
{
    static Peer p;
    return p;
}

void lpn_cb(uint8_t, lpn_cb_type_t type, uint16_t fn_addr)
{
    peer().notices.emplace_back(int(type), fn_addr);
}

/* The slot of a network key entry the node sends with, or NULL. */
const net_key_t *tx_key(uint16_t index)
{
    if (index >= mesh_node.net_key_num)
        return nullptr;
    const net_key_list_t &e = mesh_node.net_key_list[index];
    uint8_t loop = key_state_to_tx_loop(e.key_state);
    return loop < 2 ? e.pnet_key[loop] : nullptr;
}

/* A network PDU secured with a key, as advertising data. */
std::vector<uint8_t> secure(const net_key_t *key, bool ctl, uint8_t ttl, uint32_t seq,
                            uint16_t src, uint16_t dst, const std::vector<uint8_t> &trans)
{
    const size_t mic = ctl ? 8 : 4;
    std::vector<uint8_t> ad(BEARER_ADV_HEADER_SIZE + MESH_NET_HEADER_SIZE + trans.size() + mic);
    uint8_t *pdu = ad.data() + BEARER_ADV_HEADER_SIZE;
    ad[0] = uint8_t(ad.size() - 1);
    ad[1] = GAP_ADTYPE_MESH_PACKET;
    pdu[0] = uint8_t(((kIv & 1u) << 7) | key->nid);
    pdu[1] = uint8_t((ctl ? 0x80 : 0) | (ttl & 0x7F));
    pdu[2] = uint8_t(seq >> 16);
    pdu[3] = uint8_t(seq >> 8);
    pdu[4] = uint8_t(seq);
    pdu[5] = uint8_t(src >> 8);
    pdu[6] = uint8_t(src);
    pdu[7] = uint8_t(dst >> 8);
    pdu[8] = uint8_t(dst);
    for (size_t i = 0; i < trans.size(); ++i)
        pdu[MESH_NET_HEADER_SIZE + i] = trans[i];
    uint8_t nonce[13];
    net_nonce_gen(nonce, ctl, ttl, seq, src, kIv);
    net_encrypt(key->encrypt_key, nonce, pdu + 7, uint16_t(2 + trans.size()), ctl);
    uint8_t counter[16];
    privacy_counter_gen(counter, kIv, pdu + 7);
    net_obfuscate(pdu + 1, pdu + 1, key->privacy_key, counter);
    return ad;
}

/* Opens a network PDU with any key of the node's table: the lower-transport PDU, CTL
 * and destination; false when no key opens it. */
bool open(const std::vector<uint8_t> &ad, std::vector<uint8_t> &trans, bool &ctl, uint16_t &dst)
{
    if (ad.size() < BEARER_ADV_HEADER_SIZE + 14 || ad[1] != GAP_ADTYPE_MESH_PACKET)
        return false;
    const std::vector<uint8_t> in(ad.begin() + BEARER_ADV_HEADER_SIZE, ad.end());
    for (uint16_t i = 0; i < mesh_node.net_key_num; ++i) {
        for (uint8_t loop = 0; loop < 2; ++loop) {
            const net_key_t *key = mesh_node.net_key_list[i].pnet_key[loop];
            if (mesh_node.net_key_list[i].key_state == MESH_KEY_STATE_INVALID || key == nullptr ||
                key->nid != (in[0] & 0x7F))
                continue;
            std::vector<uint8_t> pdu = in;
            uint8_t counter[16];
            privacy_counter_gen(counter, kIv, pdu.data() + 7);
            net_obfuscate(pdu.data() + 1, pdu.data() + 1, key->privacy_key, counter);
            ctl = (pdu[1] & 0x80) != 0;
            const size_t mic = ctl ? 8 : 4;
            const uint32_t seq = (uint32_t(pdu[2]) << 16) | (uint32_t(pdu[3]) << 8) | pdu[4];
            const uint16_t src = uint16_t((pdu[5] << 8) | pdu[6]);
            uint8_t nonce[13];
            net_nonce_gen(nonce, ctl, pdu[1] & 0x7F, seq, src, kIv);
            if (!net_decrypt(key->encrypt_key, nonce, pdu.data() + 7, pdu.data() + 7,
                             uint16_t(pdu.size() - 7 - mic), ctl))
                continue;
            dst = uint16_t((pdu[7] << 8) | pdu[8]);
            trans.assign(pdu.begin() + MESH_NET_HEADER_SIZE, pdu.end() - long(mic));
            return true;
        }
    }
    return false;
}

void deliver(std::vector<uint8_t> ad)
{
    host_bt::radio::RxReport r;
    r.adv_addr[0] = 0x45;
    r.adv_addr[1] = 0x23;
    r.rssi = -55;
    r.payload = std::move(ad);
    peer().answers_sent++;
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
    Peer &f = peer();
    if (fsn != f.last_fsn && f.head_sent && !f.queue.empty())
        f.queue.pop_front();
    f.last_fsn = fsn;
    if (f.queue.empty())
        f.queue.push_back(0);
    f.head_sent = true;
    const net_key_t *key = tx_key(friendship_key());
    if (key == nullptr)
        return {};
    if (f.queue.front() == 0) {
        const uint8_t md = f.queue.size() > 1 ? 1 : 0;
        std::vector<uint8_t> pdu{TRANS_FRND_UPDATE, 0,   uint8_t(kIv >> 24), uint8_t(kIv >> 16),
                                 uint8_t(kIv >> 8), uint8_t(kIv), md};
        return secure(key, true, 0, f.seq++, kFriend, kNode, pdu);
    }
    /* A vendor message of the simulator's model with the application key, as its
     * sender made it (the friend keeps its source and sequence number). */
    const uint32_t seq = f.peer_seq++;
    std::vector<uint8_t> payload{0xC1, 0x5D, 0x00, uint8_t(seq)};
    uint8_t nonce[13];
    app_nonce_gen(nonce, true, false, seq, kPeer, kNode, kIv);
    uint8_t mic[4];
    app_encrypt(kAppKey, nonce, payload.data(), uint16_t(payload.size()), nullptr, false, mic);
    std::vector<uint8_t> pdu{uint8_t(0x40 | mesh_k4(kAppKey))};
    pdu.insert(pdu.end(), payload.begin(), payload.end());
    pdu.insert(pdu.end(), mic, mic + 4);
    return secure(key, false, 4, seq, kPeer, kNode, pdu);
}

/* The peer hears every advertising event of the node. */
void on_transmit(const host_bt::radio::AdvEvent &ev)
{
    Peer &f = peer();
    std::vector<uint8_t> trans;
    bool ctl = false;
    uint16_t dst = 0;
    if (ev.pdus.empty() || !open(ev.payload, trans, ctl, dst) || trans.empty())
        return;
    Heard h;
    h.start_ns = ev.pdus.front().start_ns;
    h.end_ns = ev.pdus.back().end_ns;
    h.opcode = ctl ? uint8_t(trans[0] & 0x7F) : 0xFF;
    h.params.assign(trans.begin() + 1, trans.end());
    f.heard.push_back(h);
    if (f.node_is_friend)
        return;
    if (h.opcode == TRANS_FRND_REQ) {
        std::vector<uint8_t> offer{TRANS_FRND_OFFER, f.options.rx_window, 4, 10, 0xc4, 0x00, 0x01};
        std::vector<uint8_t> ad = secure(tx_key(0), true, 0, f.seq++, kFriend, kNode, offer);
        host_rtos::schedule_at(h.end_ns + host_rtos::ms(100), [ad]() { deliver(ad); });
    } else if (h.opcode == TRANS_FRND_POLL && dst == kFriend && !h.params.empty()) {
        const bool established = lpn_frnd_info_get(0) != nullptr &&
                                 lpn_frnd_info_get(0)->lpn_state == LPN_FSM_ESTABLISHED;
        if (established && !f.options.friend_answers)
            return;
        std::vector<uint8_t> ad = answer(h.params[0] & 1);
        if (ad.empty())
            return;
        host_rtos::schedule_at(h.end_ns + host_rtos::ms(f.options.rx_delay + 2u),
                               [ad]() { deliver(ad); });
    }
}

/* The node at addr as the simulator brings one up, with the samples' keys. */
void boot(uint16_t addr, bool bg_scan)
{
    sim_app::Config cfg;
    cfg.bg_scan = bg_scan;
    sim_app::boot(cfg);
    host_log::print(false);
    sim_app::Hooks hooks;
    hooks.bearer_rx = [](uint8_t, const uint8_t *a, bool, int8_t, const uint8_t *, uint8_t) {
        if (a[0] == 0x45 && a[1] == 0x23)
            peer().answers_received++;
    };
    hooks.access_rx = [](const sim_app::AccessRx &) { peer().messages_received++; };
    sim_app::set_hooks(hooks);
    host_bt::radio::Port port;
    port.transmit = on_transmit;
    host_bt::radio::set_port(port);
    sim_app::MeshSetup m;
    m.unicast_addr = addr;
    m.iv_index = kIv;
    m.net_key_index = 0x456;
    std::memcpy(m.net_key, kNetKey, sizeof(kNetKey));
    m.app_key_index = 0x123;
    std::memcpy(m.app_key, kAppKey, sizeof(kAppKey));
    m.seq = 1;
    sim_app::mesh_setup(m);
    host_rtos::run_for(host_rtos::ms(10));
}

}  // namespace

bool start(const Options &options)
{
    Peer &f = peer();
    f = Peer();
    f.options = options;
    boot(kNode, !options.lpn);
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
    Peer &f = peer();
    f = Peer();
    f.node_is_friend = true;
    boot(kFriend, true);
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
    deliver(secure(tx_key(0), true, 0, peer().lpn_seq++, kNode, MESH_GROUP_ADDR_ALL_FRND, pdu));
}

void lpn_sends_poll(uint8_t fsn)
{
    const uint16_t key = fn_ctx.lpn_num > 0 ? fn_ctx.frnd_info[0].frnd_key_index : 0;
    const net_key_t *k = tx_key(key);
    if (k == nullptr)
        return;
    std::vector<uint8_t> pdu{TRANS_FRND_POLL, uint8_t(fsn & 1)};
    deliver(secure(k, true, 0, peer().lpn_seq++, kNode, kFriend, pdu));
}

std::string stop()
{
    host_bt::radio::set_port(host_bt::radio::Port());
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
    for (const Heard &h : peer().heard) {
        if (h.opcode == TRANS_FRND_POLL && h.start_ns >= from && h.start_ns < to)
            u.polls++;
    }
    return u;
}

const std::vector<Heard> &heard()
{
    return peer().heard;
}

uint64_t answers_sent()
{
    return peer().answers_sent;
}

uint64_t answers_received()
{
    return peer().answers_received;
}

void queue_message()
{
    peer().queue.push_back(1);
}

uint64_t messages_received()
{
    return peer().messages_received;
}

const std::vector<std::pair<int, uint16_t>> &notices()
{
    return peer().notices;
}

}  // namespace lpn_radio
