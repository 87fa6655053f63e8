/*
 * The node module's entry: one whole node behind the C table of sim_node_api.h.
 *
 * Everything in this module is private to its loaded copy; only sim_node_bind is
 * exported (see node_exports.map).
 */
#include <algorithm>
#include <cstring>

#include "host_bt_radio.h"
#include "host_rtos.h"
#include "mesh_stack.h"
#include "sim_node_api.h"
#include "sim_node_app.h"

namespace {

struct Node {
    const sim_host_api_t *host = nullptr;
    uint32_t index = 0;
    uint64_t adv_events = 0;
};

Node node;

void to_request(const sim_send_t *req, sim_app::SendRequest &out)
{
    const uint8_t len = std::min<uint8_t>(req->adv_len, SIM_ADV_PAYLOAD_MAX);
    out.adv_data.assign(req->adv_data, req->adv_data + len);
    out.type = static_cast<gap_sched_type_t>(req->type);
    out.retrans_count = req->retrans_count;
    out.retrans_interval = req->retrans_interval;
    out.idle_time = req->idle_time;
    out.scan_time = req->scan_time;
    out.cb_data = req->cb_data;
}

void port_transmit(const host_bt::radio::AdvEvent &ev)
{
    node.adv_events++;
    if (node.host == nullptr || node.host->transmit == nullptr)
        return;
    sim_adv_event_t out;
    std::memset(&out, 0, sizeof(out));
    out.serial = ev.serial;
    out.pdu_type = ev.pdu_type;
    out.tx_random = ev.tx_random ? 1 : 0;
    out.rx_random = ev.rx_random ? 1 : 0;
    std::memcpy(out.adv_addr, ev.adv_addr, SIM_ADV_ADDR_LEN);
    out.payload_len = static_cast<uint8_t>(std::min<size_t>(ev.payload.size(), SIM_ADV_PAYLOAD_MAX));
    std::copy(ev.payload.begin(), ev.payload.begin() + out.payload_len, out.payload);
    out.pdu_count = static_cast<uint8_t>(std::min<size_t>(ev.pdus.size(), 3));
    for (uint8_t i = 0; i < out.pdu_count; ++i) {
        out.pdus[i].start_ns = ev.pdus[i].start_ns;
        out.pdus[i].end_ns = ev.pdus[i].end_ns;
        out.pdus[i].channel = ev.pdus[i].channel;
    }
    node.host->transmit(node.host->ctx, node.index, &out);
}

void port_scan(bool on, uint16_t interval, uint16_t window)
{
    if (node.host != nullptr && node.host->scan != nullptr)
        node.host->scan(node.host->ctx, node.index, host_rtos::now(), on ? 1 : 0, interval, window);
}

int start(const sim_host_api_t *host, const sim_node_config_t *cfg)
{
    if (host == nullptr || cfg == nullptr)
        return -1;
    node.host = host;
    node.index = cfg->index;
    node.adv_events = 0;
    sim_app::Config c;
    std::memcpy(c.bd_addr, cfg->bd_addr, sizeof(c.bd_addr));
    c.bg_scan = cfg->bg_scan != 0;
    c.start = cfg->start_ns;
    c.seed = cfg->seed;
    c.print_log = cfg->print_log != 0;
    c.name = cfg->name != nullptr ? cfg->name : "";
    sim_app::boot(c);

    host_bt::radio::Port port;
    port.transmit = port_transmit;
    port.scan = port_scan;
    host_bt::radio::set_port(port);
    /* Nothing reads the controller's records here; they would grow with the run. */
    host_bt::radio::set_keep_records(false);
    host_bt::radio::set_adv_delay(static_cast<uint64_t>(cfg->adv_delay_max_us) * 1000u,
                                  cfg->seed ^ 0xAD7DE1A7ull);
    host_bt::radio::set_random_address(cfg->random_addr != 0);

    sim_app::Hooks hooks;
    hooks.bearer_rx = [](uint8_t adv_type, const uint8_t *addr, bool, int8_t rssi,
                         const uint8_t *data, uint8_t len) {
        if (node.host->bearer_rx != nullptr)
            node.host->bearer_rx(node.host->ctx, node.index, host_rtos::now(), adv_type, addr, rssi,
                                 data, len);
    };
    hooks.sent = [](uint32_t cb_data, mesh_msg_send_stat_t stat) {
        if (node.host->sent != nullptr)
            node.host->sent(node.host->ctx, node.index, host_rtos::now(), cb_data, stat);
    };
    hooks.access_rx = [](const sim_app::AccessRx &rx) {
        if (node.host->access_rx != nullptr)
            node.host->access_rx(node.host->ctx, node.index, host_rtos::now(), rx.src, rx.dst,
                                 rx.ttl, rx.payload.data(),
                                 static_cast<uint16_t>(rx.payload.size()));
    };
    sim_app::set_hooks(hooks);
    return 0;
}

size_t stop()
{
    sim_app::shutdown();
    host_bt::radio::set_port(host_bt::radio::Port());
    return host_rtos::heap_live_count();
}

uint64_t now()
{
    return host_rtos::now();
}

int next_due(uint64_t *t)
{
    return host_rtos_next_due(t);
}

size_t run_until(uint64_t t)
{
    return host_rtos::run_until(t);
}

void receive(uint64_t at_ns, const sim_rx_t *rx)
{
    host_bt::radio::RxReport r;
    r.pdu_type = rx->pdu_type;
    r.tx_random = rx->tx_random != 0;
    std::memcpy(r.adv_addr, rx->adv_addr, SIM_ADV_ADDR_LEN);
    r.rssi = rx->rssi;
    r.payload.assign(rx->payload, rx->payload + std::min<uint8_t>(rx->payload_len, SIM_ADV_PAYLOAD_MAX));
    host_rtos::schedule_at(at_ns, [r]() { host_bt::radio::receive(r); });
}

void send(const sim_send_t *req)
{
    sim_app::SendRequest r;
    to_request(req, r);
    sim_app::send(r);
}

void traffic(uint32_t period_ms, uint32_t first_ms, const sim_send_t *tmpl)
{
    sim_app::SendRequest r;
    if (tmpl != nullptr)
        to_request(tmpl, r);
    sim_app::set_traffic(period_ms, first_ms, r);
}

void scan(int on)
{
    sim_app::scan(on != 0);
}

void stats(sim_node_stats_t *out)
{
    const sim_app::Stats &s = sim_app::stats();
    out->submitted = s.submitted;
    out->completed = s.completed;
    out->no_task = s.no_task;
    out->bearer_rx = s.bearer_rx;
    out->rx_dropped = host_bt::radio::reports_dropped();
    out->adv_events = node.adv_events;
    out->mesh_run = s.mesh_run;
    out->heap_live = host_rtos::heap_live_count();
}

void mesh_setup(const sim_mesh_setup_t *in)
{
    sim_app::MeshSetup m;
    m.unicast_addr = in->unicast_addr;
    m.iv_index = in->iv_index;
    m.ttl = in->ttl;
    m.relay = in->relay != 0;
    m.net_key_index = in->net_key_index;
    std::memcpy(m.net_key, in->net_key, 16);
    m.has_app_key = in->has_app_key != 0;
    m.app_key_index = in->app_key_index;
    std::memcpy(m.app_key, in->app_key, 16);
    std::memcpy(m.dev_key, in->dev_key, 16);
    for (uint8_t i = 0; i < in->sub_num && i < SIM_MESH_SUB_MAX; ++i)
        m.subscriptions.push_back(in->sub_addr[i]);
    m.net_trans_count = in->net_trans_count;
    m.net_trans_steps = in->net_trans_steps;
    m.relay_retrans_count = in->relay_retrans_count;
    m.relay_retrans_steps = in->relay_retrans_steps;
    m.seq = in->seq;
    m.iv_update = in->iv_update != 0;
    m.snb = in->snb != 0;
    m.snb_interval = in->snb_interval;
    sim_app::mesh_setup(m);
}

int net_send(uint16_t dst, uint8_t ttl, uint8_t ctl, const uint8_t *pdu, uint8_t len)
{
    return sim_app::net_send_pdu(dst, ttl, ctl != 0, std::vector<uint8_t>(pdu, pdu + len));
}

int access_send(uint16_t dst, uint8_t ttl, const uint8_t *payload, uint16_t len)
{
    return sim_app::access_send_msg(dst, ttl, std::vector<uint8_t>(payload, payload + len));
}

void mesh_stats(sim_mesh_stats_t *out)
{
    net_stats_t n;
    net_stats_get(&n);
    out->net_rx = n.rx;
    out->net_rx_ok = n.rx_ok;
    out->net_rx_cached = n.rx_cached;
    out->net_rx_own = n.rx_own;
    out->net_rx_no_key = n.rx_no_key;
    out->relayed = n.relayed;
    out->relay_dropped = n.relay_dropped;
    out->net_tx = n.tx;
    const sim_app::Stats &st = sim_app::stats();
    out->access_rx = st.access_rx;
    out->seg_sent = st.seg_sent;
    out->seg_acks_sent = st.seg_acks_sent;
    out->seg_acks_taken = st.seg_acks_taken;
    for (int i = 0; i < 8; ++i)
        out->send_stat[i] = st.send_stat[i];
}

int friend_start(uint8_t lpn_num, uint8_t queue_size)
{
    return sim_app::friend_start(lpn_num, queue_size) ? 0 : -1;
}

int lpn_start(const sim_lpn_params_t *in)
{
    sim_app::LpnParams p;
    p.poll_interval = in->poll_interval;
    p.poll_timeout = in->poll_timeout;
    p.min_queue_size_log = in->min_queue_size_log;
    p.rx_window_factor = in->rx_window_factor;
    p.rssi_factor = in->rssi_factor;
    p.rx_delay = in->rx_delay;
    return sim_app::lpn_start(p);
}

int lpn_clear()
{
    return sim_app::lpn_clear() ? 1 : 0;
}

int lpn_sub_list(const uint16_t *addr, uint8_t num, int add)
{
    return sim_app::lpn_sub_list(std::vector<uint16_t>(addr, addr + num), add != 0) ? 1 : 0;
}

void friendship(sim_friendship_t *out)
{
    const sim_app::Friendship f = sim_app::friendship();
    std::memset(out, 0, sizeof(*out));
    out->lpn_state = static_cast<uint8_t>(f.lpn_state);
    out->lpn_friend = f.lpn_friend;
    out->lpn_frnd_key = f.lpn_frnd_key;
    out->lpn_tran_num = f.lpn_tran_num;
    for (int i = 0; i < 4; ++i) {
        out->lpn_events[i] = f.lpn_events[i];
        out->fn_events[i] = f.fn_events[i];
    }
    out->fn_slots = static_cast<uint8_t>(std::min<size_t>(f.fn_slots.size(), SIM_FN_SLOTS_MAX));
    for (uint8_t i = 0; i < out->fn_slots; ++i) {
        out->fn_state[i] = static_cast<uint8_t>(f.fn_slots[i].state);
        out->fn_lpn[i] = f.fn_slots[i].lpn_addr;
        out->fn_queued[i] = f.fn_slots[i].queued;
        out->fn_sub_count[i] = f.fn_slots[i].sub_count;
        out->fn_clearing[i] = f.fn_slots[i].clearing ? 1 : 0;
    }
    out->iv_index = f.iv_index;
    out->iv_update = f.iv_update ? 1 : 0;
    out->key_refresh_phase = f.key_refresh_phase;
}

void iv_update(int op)
{
    sim_app::iv_update(op);
}

int key_refresh(uint8_t phase, const uint8_t new_key[16])
{
    return sim_app::key_refresh(phase, new_key) ? 0 : -1;
}

void mesh_state(sim_mesh_state_t *out)
{
    const sim_app::MeshState st = sim_app::mesh_state();
    std::memset(out, 0, sizeof(*out));
    out->provisioned = st.provisioned ? 1 : 0;
    out->iv_index = st.iv_index;
    out->iv_update = st.iv_update ? 1 : 0;
    out->iv_pend = st.iv_pend ? 1 : 0;
    out->iv_tx = st.iv_tx;
    out->seq = st.seq;
    out->key_state = st.key_state;
    out->key_refresh_phase = st.key_refresh_phase;
    out->tx_nid = st.tx_nid;
    std::memcpy(out->tx_net_id, st.tx_net_id, sizeof(out->tx_net_id));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sim_node_bind(uint32_t abi_version,
                                                                    sim_node_api_t *api)
{
    if (abi_version != SIM_NODE_ABI_VERSION || api == nullptr)
        return -1;
    api->start = start;
    api->stop = stop;
    api->now = now;
    api->next_due = next_due;
    api->run_until = run_until;
    api->receive = receive;
    api->send = send;
    api->traffic = traffic;
    api->scan = scan;
    api->stats = stats;
    api->mesh_setup = mesh_setup;
    api->net_send = net_send;
    api->access_send = access_send;
    api->mesh_stats = mesh_stats;
    api->friend_start = friend_start;
    api->lpn_start = lpn_start;
    api->lpn_clear = lpn_clear;
    api->lpn_sub_list = lpn_sub_list;
    api->friendship = friendship;
    api->iv_update = iv_update;
    api->key_refresh = key_refresh;
    api->mesh_state = mesh_state;
    return 0;
}
