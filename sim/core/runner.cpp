#include "runner.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sim {
namespace {

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

Runner::Runner(const RunnerOptions &opts) : loader_(opts.module), medium_(opts.nodes, opts.seed)
{
    host_.ctx = this;
    host_.transmit = on_transmit;
    host_.scan = on_scan;
    host_.bearer_rx = on_bearer_rx;
    host_.sent = on_sent;
    host_.transmit_ext = on_transmit_ext;
    host_.ll = on_ll;
    medium_.set_receiver([this](uint32_t node, Time at, const sim_rx_t &rx) {
        nodes_[node].api.receive(at, &rx);
        if (!nodes_[node].due || *nodes_[node].due > at)
            update_due(node);
    });
    medium_.set_ext_receiver([this](uint32_t node, Time at, const sim_ext_rx_t &rx) {
        if (nodes_[node].api.receive_ext == nullptr)
            return;
        nodes_[node].api.receive_ext(at, &rx);
        if (!nodes_[node].due || *nodes_[node].due > at)
            update_due(node);
    });
    medium_.set_ll_receiver([this](uint32_t node, Time at, const sim_ll_msg_t &msg) {
        if (nodes_[node].api.ll_event == nullptr)
            return;
        nodes_[node].api.ll_event(at, &msg);
        if (!nodes_[node].due || *nodes_[node].due > at)
            update_due(node);
    });

    nodes_.resize(opts.nodes);
    names_.resize(opts.nodes);
    for (uint32_t i = 0; i < opts.nodes; ++i) {
        if (!loader_.load(nodes_[i].api)) {
            error_ = loader_.error();
            return;
        }
    }
    for (uint32_t i = 0; i < opts.nodes; ++i) {
        names_[i] = "node" + std::to_string(i);
        sim_node_config_t cfg;
        std::memset(&cfg, 0, sizeof(cfg));
        cfg.index = i;
        address_of(i, cfg.bd_addr);
        medium_.set_address(i, cfg.bd_addr);
        cfg.bg_scan = opts.bg_scan ? 1 : 0;
        cfg.print_log = opts.print_log ? 1 : 0;
        cfg.start_ns = now_;
        cfg.seed = mix(opts.seed ^ mix(i));
        cfg.name = names_[i].c_str();
        if (nodes_[i].api.start(&host_, &cfg) != 0) {
            error_ = "node " + std::to_string(i) + " did not start";
            return;
        }
        nodes_[i].started = true;
        update_due(i);
    }
}

Runner::~Runner()
{
    stop();
    medium_.set_capture(nullptr);
    loader_.unload_all();
}

void Runner::address_of(uint32_t index, uint8_t out[SIM_ADV_ADDR_LEN])
{
    const uint32_t n = index + 1;
    out[0] = static_cast<uint8_t>(n);
    out[1] = static_cast<uint8_t>(n >> 8);
    out[2] = static_cast<uint8_t>(n >> 16);
    out[3] = 0x00;
    out[4] = 0x5A;
    out[5] = 0x00;
}

bool Runner::open_capture(const std::string &path)
{
    if (!capture_.open(path))
        return false;
    medium_.set_capture(&capture_);
    return true;
}

void Runner::close_capture()
{
    medium_.set_capture(nullptr);
    capture_.close();
}

void Runner::update_due(uint32_t i)
{
    Node &n = nodes_[i];
    if (n.due)
        queue_.erase({*n.due, i});
    n.due.reset();
    if (!n.started)
        return;
    uint64_t t = 0;
    if (n.api.next_due(&t) != 0) {
        n.due = t;
        queue_.insert({t, i});
    }
}

void Runner::run_until(Time t)
{
    for (;;) {
        Time next = std::numeric_limits<Time>::max();
        if (auto m = medium_.next_due())
            next = *m;
        if (!queue_.empty())
            next = std::min(next, queue_.begin()->first);
        if (next == std::numeric_limits<Time>::max() || next > t)
            break;
        now_ = std::max(now_, next);
        medium_.run_until(now_);
        while (!queue_.empty() && queue_.begin()->first <= now_) {
            const uint32_t i = queue_.begin()->second;
            nodes_[i].api.run_until(now_);
            steps_++;
            update_due(i);
        }
    }
    now_ = std::max(now_, t);
    sync_all();
}

void Runner::sync_all()
{
    /* Every node's clock at the runner's, so requests from outside start now. */
    for (uint32_t i = 0; i < nodes(); ++i) {
        if (nodes_[i].started && nodes_[i].api.now() < now_) {
            nodes_[i].api.run_until(now_);
            update_due(i);
        }
    }
}

void Runner::send(uint32_t node, const sim_send_t &req)
{
    if (node >= nodes() || !nodes_[node].started)
        return;
    nodes_[node].api.send(&req);
    update_due(node);
}

void Runner::traffic(uint32_t node, uint32_t period_ms, uint32_t first_ms, const sim_send_t &tmpl)
{
    if (node >= nodes() || !nodes_[node].started)
        return;
    nodes_[node].api.traffic(period_ms, first_ms, &tmpl);
    update_due(node);
}

void Runner::scan(uint32_t node, bool on)
{
    if (node >= nodes() || !nodes_[node].started)
        return;
    nodes_[node].api.scan(on ? 1 : 0);
    update_due(node);
}

sim_node_stats_t Runner::stats(uint32_t node)
{
    sim_node_stats_t s;
    std::memset(&s, 0, sizeof(s));
    if (node < nodes() && nodes_[node].started)
        nodes_[node].api.stats(&s);
    return s;
}

size_t Runner::stop()
{
    size_t leaked = 0;
    for (uint32_t i = 0; i < nodes(); ++i) {
        if (nodes_[i].started) {
            leaked += nodes_[i].api.stop();
            nodes_[i].started = false;
        }
    }
    queue_.clear();
    return leaked;
}

void *Runner::node_symbol(uint32_t node, const char *name)
{
    return node < nodes() ? loader_.symbol(node, name) : nullptr;
}

void Runner::refresh(uint32_t node)
{
    if (node < nodes())
        update_due(node);
}

void Runner::on_transmit_ext(void *ctx, uint32_t node, const sim_ext_adv_event_t *ev)
{
    static_cast<Runner *>(ctx)->medium_.transmit_ext(node, *ev);
}

void Runner::on_ll(void *ctx, uint32_t node, uint64_t at, const sim_ll_msg_t *msg)
{
    static_cast<Runner *>(ctx)->medium_.ll(node, at, *msg);
}

void Runner::on_transmit(void *ctx, uint32_t node, const sim_adv_event_t *ev)
{
    static_cast<Runner *>(ctx)->medium_.transmit(node, *ev);
}

void Runner::on_scan(void *ctx, uint32_t node, uint64_t at, int on, uint16_t interval,
                     uint16_t window)
{
    static_cast<Runner *>(ctx)->medium_.scan(node, at, on != 0, interval, window);
}

void Runner::on_bearer_rx(void *ctx, uint32_t node, uint64_t at, uint8_t adv_type,
                          const uint8_t *addr, int8_t rssi, const uint8_t *data, uint8_t len)
{
    Runner *r = static_cast<Runner *>(ctx);
    if (!r->record_)
        return;
    BearerRx rx;
    rx.at = at;
    rx.node = node;
    rx.adv_type = adv_type;
    std::memcpy(rx.addr, addr, SIM_ADV_ADDR_LEN);
    rx.rssi = rssi;
    rx.data.assign(data, data + len);
    r->bearer_.push_back(std::move(rx));
}

void Runner::on_sent(void *ctx, uint32_t node, uint64_t at, uint32_t cb_data, int stat)
{
    Runner *r = static_cast<Runner *>(ctx);
    if (r->record_)
        r->sent_.push_back(SentTask{at, node, cb_data, stat});
}

}  // namespace sim
