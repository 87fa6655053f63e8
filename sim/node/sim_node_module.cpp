/*
 * The node module's entry: one whole node behind the C table of sim_node_api.h.
 *
 * Everything in this module is private to its loaded copy; only sim_node_bind is
 * exported (see node_exports.map).
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host_bt_conn.h"
#include "host_bt_radio.h"
#include "host_mesh.h"
#include "host_rtos.h"
#include "cfg_client.h"
#include "cfg_server.h"
#include "mesh_node.h"
#include "mesh_stack.h"
#include "mesh_storage.h"
#include "host_log.h"
#include "sim_node_api.h"
#include "sim_node_ll.h"
#include "sim_node_app.h"
#include "sim_node_prov.h"

namespace {

struct Node {
    const sim_host_api_t *host = nullptr;
    uint32_t index = 0;
    uint64_t adv_events = 0;
    sim_node_config_t cfg{};
    uint32_t reboots = 0;
    std::vector<uint8_t> kept_flash; /* what a power cycle keeps, until the boot restores it */
    uint16_t snb_interval = 0;       /* the firmware's beacon period, as set up (0: default) */
    FILE *log = nullptr;             /* its log lines, handed to the host */
};

Node node;

/* The log stream's write: whole lines (the stream is line buffered) to the host. */
ssize_t log_write(void *, const char *buf, size_t size)
{
    if (node.host != nullptr && node.host->log != nullptr)
        node.host->log(node.host->ctx, node.index, buf, size);
    return static_cast<ssize_t>(size);
}

void log_close()
{
    if (node.log == nullptr)
        return;
    host_log::set_output(nullptr);
    (void)std::fclose(node.log);
    node.log = nullptr;
}

/* A stream whose lines go to the host's log entry, or NULL when the host takes none. */
FILE *log_open(const sim_host_api_t *host, const sim_node_config_t *cfg)
{
    log_close();
    if (cfg->log_to_host == 0 || host->log == nullptr)
        return nullptr;
    cookie_io_functions_t io{};
    io.write = log_write;
    node.log = fopencookie(nullptr, "w", io);
    if (node.log != nullptr)
        (void)std::setvbuf(node.log, nullptr, _IOLBF, 512);
    return node.log;
}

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

/* A status the Configuration Client parsed, handed to the runner. */
void cfg_status(const cfg_client_status_t *in)
{
    if (node.host == nullptr || node.host->cfg_status == nullptr)
        return;
    sim_cfg_status_t st;
    std::memset(&st, 0, sizeof(st));
    st.src = in->src;
    st.opcode = in->opcode;
    st.status = in->status;
    st.element_addr = in->element_addr;
    st.addr = in->addr;
    st.model_id = in->model_id;
    st.net_key_index = in->net_key_index;
    st.app_key_index = in->app_key_index;
    st.value = in->value;
    st.transmit = in->transmit;
    st.pub_app_key_index = in->pub.app_key_index;
    st.pub_ttl = in->pub.ttl;
    st.pub_period = in->pub.period;
    st.pub_retransmit = in->pub.retransmit;
    st.hb_pub_dst = in->hb_pub.dst;
    st.hb_pub_count_log = in->hb_pub.count_log;
    st.hb_pub_period_log = in->hb_pub.period_log;
    st.hb_pub_ttl = in->hb_pub.ttl;
    st.hb_pub_features = in->hb_pub.features;
    st.hb_sub_src = in->hb_sub.src;
    st.hb_sub_dst = in->hb_sub.dst;
    st.hb_sub_period_log = in->hb_sub.period_log;
    st.hb_sub_count_log = in->hb_sub.count_log;
    st.hb_sub_min_hops = in->hb_sub.min_hops;
    st.hb_sub_max_hops = in->hb_sub.max_hops;
    node.host->cfg_status(node.host->ctx, node.index, host_rtos::now(), &st);
}

void port_ll(const host_bt::conn::LlOut &out);

int start(const sim_host_api_t *host, const sim_node_config_t *cfg)
{
    if (host == nullptr || cfg == nullptr)
        return -1;
    node.host = host;
    node.index = cfg->index;
    node.adv_events = 0;
    node.cfg = *cfg;
    const SimProvHooks *prov_hooks = sim_node_prov_hooks ? sim_node_prov_hooks() : nullptr;
    sim_app::Config c;
    std::memcpy(c.bd_addr, cfg->bd_addr, sizeof(c.bd_addr));
    c.bg_scan = cfg->bg_scan != 0;
    c.start = cfg->start_ns;
    c.seed = cfg->seed;
    c.print_log = cfg->print_log != 0;
    c.name = cfg->name != nullptr ? cfg->name : "";
    c.log_out = log_open(host, cfg);
    if (prov_hooks != nullptr)
        prov_hooks->configure(c);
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
    host_bt::conn::set_port(port_ll);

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
    /* The foundation models: every node can be configured over the air and can
     * configure others. */
    cfg_server_init();
    if (!cfg_client_reg(0))
        return -1;
    cfg_client_cb_set(cfg_status);
    /* The firmware's start: after a power cycle what the flash kept is restored. */
    if (!node.kept_flash.empty()) {
        (void)host_mesh::flash_load_image(node.kept_flash);
        node.kept_flash.clear();
        if (node.snb_interval != 0)
            mesh_node.snb_interval = node.snb_interval;
        if (prov_hooks == nullptr)
            mesh_node_restore();
    }
    if (prov_hooks != nullptr)
        prov_hooks->firmware_start();
    return 0;
}

size_t stop()
{
    const SimProvHooks *prov_hooks = sim_node_prov_hooks ? sim_node_prov_hooks() : nullptr;
    if (prov_hooks != nullptr)
        prov_hooks->shutdown();
    sim_app::shutdown();
    host_bt::radio::set_port(host_bt::radio::Port());
    host_bt::conn::set_port(nullptr);
    log_close();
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
    m.store = in->store != 0;
    m.store_setup = m.store && in->store_setup != 0;
    if (in->snb)
        node.snb_interval = in->snb_interval;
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
    out->unicast_addr = mesh_node.unicast_addr;
    out->relay = mesh_node.features.relay == MESH_FEATURE_ENABLE ? 1 : 0;
    for (uint16_t i = 0; i < mesh_node.net_key_num; ++i)
        if (mesh_node.net_key_list[i].key_state != MESH_KEY_STATE_INVALID)
            out->net_keys++;
    for (uint16_t i = 0; i < mesh_node.app_key_num; ++i)
        if (mesh_node.app_key_list[i].key_state != MESH_KEY_STATE_INVALID)
            out->app_keys++;
    const mesh_model_info_t *info = sim_app::model_info();
    if (info->pmodel != nullptr) {
        const mesh_model_t *model = info->pmodel;
        for (uint16_t i = 0; i < mesh_node.app_key_num; ++i)
            if (model->app_key_binding != nullptr &&
                (model->app_key_binding[i / 8u] & (1u << (i % 8u))) != 0)
                out->model_app_keys++;
        out->model_subs = static_cast<uint8_t>(model->sub_queue.count);
        out->model_pub_addr = model->pub_params.pub_addr;
    }
    out->net_trans_count = mesh_node.net_trans_count;
    out->net_trans_steps = mesh_node.net_trans_steps;
    out->stored_items = mesh_storage_walk(
        [](const mesh_storage_record_t *, void *) { return true; }, nullptr);
}

/* The node's Configuration Client: the peer's device key is remembered for its
 * address the first time (the transport picks the device key by destination), then the
 * request goes. */
int cfg_request(const sim_cfg_req_t *r)
{
    if (r == nullptr)
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    if (dev_key_find(r->dst) < 0 && dev_key_add(r->dst, 1, r->dev_key) < 0)
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    switch (r->opcode) {
    case CFG_OP_APP_KEY_ADD:
        return cfg_app_key_add(r->dst, r->net_key_index, r->app_key_index, r->key);
    case CFG_OP_MODEL_APP_BIND:
        return cfg_model_app_bind(r->dst, r->element_addr, r->app_key_index, r->model_id);
    case CFG_OP_MODEL_PUB_SET: {
        cfg_pub_params_t pub;
        std::memset(&pub, 0, sizeof(pub));
        pub.app_key_index = r->app_key_index;
        pub.ttl = r->pub_ttl;
        pub.period = r->pub_period;
        pub.retransmit = r->pub_retransmit;
        return cfg_model_pub_set(r->dst, r->element_addr, r->addr, nullptr, &pub, r->model_id);
    }
    case CFG_OP_MODEL_SUB_ADD:
        return cfg_model_sub_add(r->dst, r->element_addr, r->addr, r->model_id);
    case CFG_OP_RELAY_SET:
        return cfg_relay_set(r->dst, r->state, r->count, r->steps);
    case CFG_OP_NET_TRANSMIT_SET:
        return cfg_net_transmit_set(r->dst, r->count, r->steps);
    case CFG_OP_BEACON_SET:
        return cfg_beacon_set(r->dst, r->state);
    case CFG_OP_HB_PUB_SET: {
        hb_pub_t pub;
        std::memset(&pub, 0, sizeof(pub));
        pub.dst = r->hb_dst;
        pub.count_log = r->hb_count_log;
        pub.period_log = r->hb_period_log;
        pub.ttl = r->hb_ttl;
        pub.features = r->hb_features;
        pub.net_key_index = r->net_key_index;
        return cfg_hb_pub_set(r->dst, &pub);
    }
    case CFG_OP_HB_SUB_SET:
        return cfg_hb_sub_set(r->dst, r->addr, r->hb_dst, r->hb_period_log);
    case CFG_OP_HB_SUB_GET:
        return cfg_hb_sub_get(r->dst);
    case CFG_OP_NODE_RESET:
        return cfg_node_reset(r->dst);
    default:
        return MESH_MSG_SEND_CAUSE_INVALID_ACCESS_PARAMETER;
    }
}

int proxy_start()
{
    return sim_app::proxy_start() ? 0 : -1;
}

int proxy_connect(const uint8_t peer_addr[SIM_ADV_ADDR_LEN], uint16_t mtu)
{
    if (peer_addr == nullptr || (mtu != 0 && (mtu < 23 || mtu > 517)))
        return -1;
    return sim_app::proxy_connect(peer_addr, mtu) ? 0 : -1;
}

/* Proxy configuration messages of the client: Set Filter Type carries one octet, the
 * address messages big-endian addresses. */
int proxy_filter(uint8_t opcode, const uint16_t *addrs, uint8_t num)
{
    if (opcode > PROXY_CFG_OPCODE_REMOVE_ADDR || (num > 0 && addrs == nullptr))
        return -1;
    std::vector<uint8_t> msg{opcode};
    if (opcode == PROXY_CFG_OPCODE_SET_FILTER_TYPE) {
        if (num != 1)
            return -1;
        msg.push_back(static_cast<uint8_t>(addrs[0]));
    } else {
        for (uint8_t i = 0; i < num; ++i) {
            msg.push_back(static_cast<uint8_t>(addrs[i] >> 8));
            msg.push_back(static_cast<uint8_t>(addrs[i]));
        }
    }
    return sim_app::proxy_cfg_send(msg) ? 0 : -1;
}

void proxy_state(sim_proxy_state_t *out)
{
    const sim_app::ProxyState st = sim_app::proxy_state();
    std::memset(out, 0, sizeof(*out));
    out->attached = st.attached ? 1 : 0;
    out->client = st.client ? 1 : 0;
    out->ready = st.ready ? 1 : 0;
    out->mtu = st.mtu;
    out->filter_type = st.filter_type;
    out->filter_count = static_cast<uint16_t>(st.filter.size());
    for (size_t i = 0; i < st.filter.size() && i < 8; ++i)
        out->filter[i] = st.filter[i];
    out->status_received = st.status_received ? 1 : 0;
    out->status_filter_type = st.status_filter_type;
    out->status_list_size = st.status_list_size;
    out->disconnections = st.disconnections;
    out->disc_cause = st.disc_cause;
    out->identity_checked = st.identity_checked;
    out->identity_matched = st.identity_matched;
}

int proxy_write_raw(const uint8_t *seg, uint16_t len)
{
    if (seg == nullptr)
        return -1;
    return sim_app::proxy_write_raw(std::vector<uint8_t>(seg, seg + len)) ? 0 : -1;
}

int proxy_disconnect()
{
    return sim_app::proxy_disconnect() ? 0 : -1;
}

int proxy_identity(int on)
{
    return sim_app::proxy_identity(on != 0) ? 0 : -1;
}

int proxy_find(uint16_t addr, uint16_t mtu)
{
    return sim_app::proxy_find(addr, mtu) ? 0 : -1;
}

void port_ll(const host_bt::conn::LlOut &out)
{
    sim_node_ll::send(node.host, node.index, out);
}

int publish(const uint8_t *payload, uint16_t len)
{
    return access_publish(sim_app::model_info(), payload, len);
}

/* Power off and on at the node's time: only the flash survives. */
int reboot()
{
    if (node.host == nullptr)
        return -1;
    const sim_host_api_t *host = node.host;
    sim_node_config_t cfg = node.cfg;
    cfg.start_ns = host_rtos::now();
    /* A later boot draws other random numbers. */
    cfg.seed ^= 0x9E3779B97F4A7C15ull * ++node.reboots;
    std::vector<uint8_t> flash = host_mesh::flash_image();
    const size_t leaked = stop();
    node.kept_flash = std::move(flash);
    if (start(host, &cfg) != 0)
        return -1;
    return static_cast<int>(leaked);
}

/* Power off without warning: only the flash survives, until the next start. */
size_t power_loss()
{
    std::vector<uint8_t> flash = host_mesh::flash_image();
    const size_t leaked = stop();
    node.kept_flash = std::move(flash);
    return leaked;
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
    api->cfg_request = cfg_request;
    api->publish = publish;
    api->reboot = reboot;
    api->power_loss = power_loss;
    api->ll_event = sim_node_ll::receive;
    api->proxy_start = proxy_start;
    api->proxy_connect = proxy_connect;
    api->proxy_filter = proxy_filter;
    api->proxy_state = proxy_state;
    api->proxy_write_raw = proxy_write_raw;
    api->proxy_disconnect = proxy_disconnect;
    api->proxy_identity = proxy_identity;
    api->proxy_find = proxy_find;
    const SimProvHooks *prov_hooks = sim_node_prov_hooks ? sim_node_prov_hooks() : nullptr;
    if (prov_hooks != nullptr)
        prov_hooks->bind(api);
    return 0;
}
