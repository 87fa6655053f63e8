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
#include "sim_node_api.h"
#include "sim_node_app.h"

namespace {

struct Node {
    const sim_host_api_t *host = nullptr;
    uint32_t index = 0;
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
    out->adv_events = host_bt::radio::events().size();
    out->mesh_run = s.mesh_run;
    out->heap_live = host_rtos::heap_live_count();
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
    return 0;
}
