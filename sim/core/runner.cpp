/*
 * Drives a set of loaded node modules and a shared radio medium on one virtual clock. The
 * constructor fills the host callback table, gives each node an address and a module copy, and
 * starts it. run_until then alternates between finishing medium events and running the nodes due
 * in queue_. Each request from outside goes through sync, which brings that node's clock up to
 * now_, then calls through node_api, which swaps the node's data in and hands over waiting
 * reports, then calls update_due to read back the node's next due time. With shared code, reports
 * for a node are held in rx_pending until its data is next swapped in. The runner also writes
 * per-node log files and builds Wireshark key rows.
 */
#include "runner.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sim {
namespace {

// Spreads a 64-bit value into an unrelated-looking one, with the same result every time. It
// derives addresses and node seeds from the run seed, so a run repeats exactly.
uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

Runner::Runner(const RunnerOptions &opts)
    : loader_(opts.module, opts.share_code), medium_(opts.nodes, opts.seed)
{
    // Every callback gets this Runner back as ctx and casts it; the table must be complete before
    // any node is started with it.
    host_.ctx = this;
    host_.transmit = on_transmit;
    host_.scan = on_scan;
    host_.bearer_rx = on_bearer_rx;
    host_.access_rx = on_access_rx;
    host_.cfg_status = on_cfg_status;
    host_.sent = on_sent;
    host_.transmit_ext = on_transmit_ext;
    host_.ll = on_ll;
    if (!opts.log_dir.empty())
        host_.log = on_log;
    medium_.set_receiver([this](uint32_t node, Time at, const sim_rx_t &rx) {
        // Medium indices at or past the loaded nodes belong to add_station radios. With 10 nodes,
        // medium index 10 maps to stations_[0], because add_station pushes the function in the
        // same order the medium adds nodes.
        if (node >= nodes_.size()) {
            const size_t k = node - nodes_.size();
            if (k < stations_.size() && stations_[k])
                stations_[k](at, rx);
            return;
        }
        // A node that is off hears nothing, even if the medium still routes a report to it.
        if (!nodes_[node].started)
            return;
        deliver_rx(node, at, rx);
    });
    medium_.set_ext_receiver([this](uint32_t node, Time at, const sim_ext_rx_t &rx) {
        if (node >= nodes_.size() || !nodes_[node].started || nodes_[node].api.receive_ext == nullptr)
            return;
        node_api(node).receive_ext(at, &rx);
        // The report may have scheduled work earlier than the known due time, so that time is read
        // again. A later due time is left alone.
        if (!nodes_[node].due || *nodes_[node].due > at)
            update_due(node);
    });
    medium_.set_ll_receiver([this](uint32_t node, Time at, const sim_ll_msg_t &msg) {
        if (node >= nodes_.size() || !nodes_[node].started || nodes_[node].api.ll_event == nullptr)
            return;
        node_api(node).ll_event(at, &msg);
        if (!nodes_[node].due || *nodes_[node].due > at)
            update_due(node);
    });

    nodes_.resize(opts.nodes);
    queue_.resize(opts.nodes);
    names_.resize(opts.nodes);
    random_addr_ = opts.random_addr;
    addrs_.resize(opts.nodes);
    // Addresses drawn so far, so that no two nodes share one.
    std::set<std::array<uint8_t, SIM_ADV_ADDR_LEN>> taken;
    for (uint32_t i = 0; i < opts.nodes; ++i) {
        if (!opts.random_addr) {
            address_of(i, addrs_[i].data());
            continue;
        }
        /* Random static: the two top bits set, the rest drawn from the seed, neither
         * all zeros nor all ones, and each address once. */
        for (uint64_t draw = 0;; ++draw) {
            // Each retry shifts draw into the top bits, so a rejected address leads to a different
            // candidate. The same seed and index always give the same sequence.
            const uint64_t x = mix(mix(opts.seed ^ 0x5EED0ADD2E55ull) ^ mix(i) ^ (draw << 48));
            std::array<uint8_t, SIM_ADV_ADDR_LEN> a;
            for (int b = 0; b < SIM_ADV_ADDR_LEN; ++b)
                a[b] = static_cast<uint8_t>(x >> (8 * b));
            a[5] |= 0xC0;
            // rest holds the low 46 bits, which are the drawn ones. Bits 46 and 47 are the two
            // forced by the OR on a[5].
            const uint64_t rest = (x & 0x3FFFFFFFFFFFull);
            if (rest == 0 || rest == 0x3FFFFFFFFFFFull || !taken.insert(a).second)
                continue;
            addrs_[i] = a;
            break;
        }
    }
    for (uint32_t i = 0; i < opts.nodes; ++i) {
        // Nodes without their own module share loader_. Each distinct path in node_modules gets
        // one NodeLoader in node_loaders_, so two nodes naming the same module share it.
        NodeLoader *loader = &loader_;
        if (i < opts.node_modules.size() && !opts.node_modules[i].empty()) {
            std::unique_ptr<NodeLoader> &l = node_loaders_[opts.node_modules[i]];
            if (!l)
                l = std::make_unique<NodeLoader>(opts.node_modules[i]);
            loader = l.get();
        }
        nodes_[i].loader = loader;
        // The loader's loaded() value is taken before this load and kept as the node's copy index.
        // activate and symbol use it later to pick this node's copy.
        nodes_[i].copy = loader->loaded();
        if (!loader->load(nodes_[i].api)) {
            error_ = loader->error();
            // On failure the constructor stops here, leaving later nodes unloaded and ok() false.
            return;
        }
    }
    // start_node reads opts_, so opts_ must be stored before the first start.
    opts_ = opts;
    for (uint32_t i = 0; i < opts.nodes; ++i) {
        names_[i] = "node" + std::to_string(i);
        medium_.set_address(i, addrs_[i].data());
        // Each address is registered with the medium before its node starts and can transmit.
        if (!start_node(i)) {
            error_ = "node " + std::to_string(i) + " did not start";
            return;
        }
    }
}

uint32_t Runner::add_station(std::function<void(Time, const sim_rx_t &)> fn)
{
    stations_.push_back(std::move(fn));
    return medium_.add_node();
}

bool Runner::start_node(uint32_t i)
{
    sim_node_config_t cfg;
    // Zeroing first leaves every field not set below at zero.
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.index = i;
    std::memcpy(cfg.bd_addr, addrs_[i].data(), SIM_ADV_ADDR_LEN);
    cfg.random_addr = opts_.random_addr ? 1 : 0;
    cfg.adv_delay_max_us = opts_.adv_delay_max_us;
    cfg.bg_scan = opts_.bg_scan ? 1 : 0;
    cfg.print_log = opts_.print_log ? 1 : 0;
    cfg.log_to_host = opts_.log_dir.empty() ? 0 : 1;
    // The node's clock starts at the runner's time, so a node switched on later does not begin in
    // the past.
    cfg.start_ns = now_;
    /* A later boot draws other random numbers than the first. */
    cfg.seed = mix(opts_.seed ^ mix(i));
    // The first boot uses the base seed. On the second boot boots is 1, so the seed is XORed with
    // mix(1), and so on.
    if (nodes_[i].boots > 0)
        cfg.seed ^= mix(nodes_[i].boots);
    cfg.name = names_[i].c_str();
    if (node_api(i).start(&host_, &cfg) != 0)
        return false;
    nodes_[i].boots++;
    nodes_[i].started = true;
    update_due(i);
    return true;
}

size_t Runner::power_off(uint32_t node, bool keep_flash)
{
    if (node >= nodes() || !nodes_[node].started)
        return 0;
    // The node runs up to now_ before it stops, so it loses nothing it had due earlier.
    sync(node);
    const sim_node_api_t &api = node_api(node);
    // With keep_flash, power_loss is used only when the image provides it; otherwise the node is
    // stopped outright.
    const size_t leaked = keep_flash && api.power_loss != nullptr ? api.power_loss() : api.stop();
    nodes_[node].started = false;
    // With started false, update_due drops the node from queue_.
    update_due(node);
    /* Its receiver is off with it, and its connections no longer answer. */
    medium_.scan(node, now_, false, 0, 0);
    medium_.set_powered(node, false, now_);
    return leaked;
}

bool Runner::power_on(uint32_t node)
{
    if (node >= nodes() || nodes_[node].started)
        return false;
    // The medium marks the radio powered before start_node calls into the node.
    medium_.set_powered(node, true, now_);
    return start_node(node);
}

int Runner::power_cycle(uint32_t node)
{
    // sync fails for an unknown or stopped node, so -1 covers both.
    if (!sync(node) || nodes_[node].api.reboot == nullptr)
        return -1;
    /* The restarted node knows none of its connections. */
    medium_.node_down(node, now_);
    const int leaked = nodes_[node].api.reboot();
    // A negative result means the node did not boot again; marking it stopped makes update_due
    // drop it from queue_.
    if (leaked < 0)
        nodes_[node].started = false;
    update_due(node);
    return leaked;
}

int Runner::prov_device(uint32_t node, const sim_prov_device_t &dev)
{
    return call(node, &sim_node_api_t::prov_device, &dev);
}

int Runner::prov_start(uint32_t node, const sim_prov_req_t &req)
{
    return call(node, &sim_node_api_t::prov_start, &req);
}

sim_prov_status_t Runner::prov_status(uint32_t node)
{
    return read_state(node, &sim_node_api_t::prov_status);
}

int Runner::prov_disconnect(uint32_t node)
{
    return call(node, &sim_node_api_t::prov_disconnect);
}

int Runner::proxy_start(uint32_t node)
{
    return call(node, &sim_node_api_t::proxy_start);
}

int Runner::proxy_connect(uint32_t node, uint32_t proxy, uint16_t mtu)
{
    // Checked here because address(proxy) indexes addrs_ without a bounds check.
    if (proxy >= nodes())
        return -1;
    return call(node, &sim_node_api_t::proxy_connect, address(proxy), mtu);
}

int Runner::proxy_filter(uint32_t node, uint8_t opcode, const std::vector<uint16_t> &addrs)
{
    // The count is passed as a uint8_t, so longer lists are refused rather than cut short.
    if (addrs.size() > 255)
        return -1;
    return call(node, &sim_node_api_t::proxy_filter, opcode, addrs.data(),
                static_cast<uint8_t>(addrs.size()));
}

sim_proxy_state_t Runner::proxy_state(uint32_t node)
{
    return read_state(node, &sim_node_api_t::proxy_state);
}

int Runner::proxy_write_raw(uint32_t node, const std::vector<uint8_t> &seg)
{
    // The length is passed as a uint16_t, so anything above 0xFFFF is refused.
    if (seg.size() > 0xFFFF)
        return -1;
    return call(node, &sim_node_api_t::proxy_write_raw, seg.data(),
                static_cast<uint16_t>(seg.size()));
}

int Runner::proxy_disconnect(uint32_t node)
{
    return call(node, &sim_node_api_t::proxy_disconnect);
}

int Runner::proxy_identity(uint32_t node, bool on)
{
    return call(node, &sim_node_api_t::proxy_identity, on ? 1 : 0);
}

int Runner::proxy_find(uint32_t node, uint16_t addr, uint16_t mtu)
{
    return call(node, &sim_node_api_t::proxy_find, addr, mtu);
}

sim_mesh_state_t Runner::mesh_state(uint32_t node)
{
    sim_mesh_state_t s;
    std::memset(&s, 0, sizeof(s));
    // mesh_state is an optional entry; without it, or for a node that is off, the zeroed struct is
    // returned.
    if (sync(node) && nodes_[node].api.mesh_state != nullptr)
        node_api(node).mesh_state(&s);
    return s;
}

Runner::~Runner()
{
    // Nodes are stopped while their modules are still loaded; the loaders are unloaded last.
    stop();
    (void)close_logs();
    medium_.set_capture(nullptr);
    loader_.unload_all();
    for (auto &l : node_loaders_)
        l.second->unload_all();
}

void Runner::address_of(uint32_t index, uint8_t out[SIM_ADV_ADDR_LEN])
{
    // The address is the index plus one, least significant byte first, followed by fixed bytes.
    // Index 0 gives 01 00 00 00 5A 00; index 255 gives 00 01 00 00 5A 00.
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
    // The medium is handed the writer only after it has opened, so it never writes to a closed
    // capture.
    if (!capture_.open(path))
        return false;
    medium_.set_capture(&capture_);
    return true;
}

bool Runner::close_capture()
{
    medium_.set_capture(nullptr);
    return capture_.close();
}

void Runner::update_due(uint32_t i)
{
    Node &n = nodes_[i];
    n.due.reset();
    // A stopped node never stays in queue_.
    if (!n.started) {
        queue_.remove(i);
        return;
    }
    uint64_t t = 0;
    // A nonzero return means the node has something due at t. Otherwise it leaves queue_ until a
    // later call schedules work.
    if (node_api(i).next_due(&t) != 0) {
        n.due = t;
        queue_.set(i, t);
    } else {
        queue_.remove(i);
    }
    // node_api has just swapped this node's data in, so its clock can be read directly. settled
    // records that due and clock are current until the next node_api call clears it.
    if (n.loader->shared()) {
        n.clock = n.api.now();
        n.settled = true;
    }
}

void Runner::deliver_rx(uint32_t i, Time at, const sim_rx_t &rx)
{
    Node &n = nodes_[i];
    // With private copies, or when due and clock may be out of date, the report is handed over at
    // once.
    if (!n.loader->shared() || !n.settled) {
        node_api(i).receive(at, &rx);
        if (!n.due || *n.due > at)
            update_due(i);
        return;
    }
    /* The node queues the report as an event at its time, or at its own clock when that
     * is later; its next due time becomes the earlier of that and what it was. */
    n.rx_pending.emplace_back(at, rx);
    // Example: a report at 500 for a node whose clock is 700 gives t = 700. If the node is already
    // due at 600, nothing changes. If it is due at 900, it becomes due at 700.
    const Time t = std::max(at, n.clock);
    if (n.due && *n.due <= t)
        return;
    n.due = t;
    queue_.set(i, t);
}

void Runner::hand_over_rx(Node &n)
{
    /* The list is taken first: a call into the node must not see it again. */
    std::vector<std::pair<Time, sim_rx_t>> rx;
    rx.swap(n.rx_pending);
    // The node's data is already swapped in, because node_api calls this. Calling api.receive
    // directly avoids a second activation.
    for (const auto &r : rx)
        n.api.receive(r.first, &r.second);
    rx.clear();
    // Reports queued during the loop stay in rx_pending; only when none were queued is the emptied
    // buffer moved back.
    if (n.rx_pending.empty())
        n.rx_pending.swap(rx); /* keeps the capacity */
}

void Runner::run_until(Time t)
{
    for (;;) {
        Time next = std::numeric_limits<Time>::max();
        // The next step is the earlier of the medium's next event and the earliest due node. With
        // neither, or only events after t, the loop ends.
        if (auto m = medium_.next_due())
            next = *m;
        if (!queue_.empty())
            next = std::min(next, queue_.top_time());
        if (next == std::numeric_limits<Time>::max() || next > t)
            break;
        now_ = std::max(now_, next);
        // The medium goes first, so reports it delivers at now_ can add nodes to the queue that
        // run in this same step.
        medium_.run_until(now_);
        // Nodes run in queue order. Each update_due may requeue a node, and the loop keeps going
        // while any node is due at or before now_. Medium events created here are handled on the
        // next pass.
        while (!queue_.empty() && queue_.top_time() <= now_) {
            const uint32_t i = queue_.top_id();
            node_api(i).run_until(now_);
            steps_++;
            update_due(i);
        }
    }
    // The clock reaches t even when nothing happened before it.
    now_ = std::max(now_, t);
    sync_all();
}

void Runner::sync_all()
{
    /* Every node's clock at the runner's, so requests from outside start now. With
     * shared code every call would swap a node's data in: there a node's clock catches
     * up when the runner next calls into it (sync), and nodes with nothing due are not
     * visited at all. */
    for (uint32_t i = 0; i < nodes(); ++i) {
        // Shared-code nodes are skipped: each would need its data swapped in, and sync catches
        // them up on the next call instead.
        if (nodes_[i].loader->shared())
            continue;
        if (nodes_[i].started && node_api(i).now() < now_) {
            node_api(i).run_until(now_);
            update_due(i);
        }
    }
}

void Runner::send(uint32_t node, const sim_send_t &req)
{
    if (!sync(node))
        return;
    // Every request below follows the same order: sync, call through node_api, then update_due so
    // queue_ sees what the request scheduled.
    node_api(node).send(&req);
    update_due(node);
}

void Runner::traffic(uint32_t node, uint32_t period_ms, uint32_t first_ms, const sim_send_t &tmpl)
{
    if (!sync(node))
        return;
    node_api(node).traffic(period_ms, first_ms, &tmpl);
    update_due(node);
}

void Runner::scan(uint32_t node, bool on)
{
    if (!sync(node))
        return;
    node_api(node).scan(on ? 1 : 0);
    update_due(node);
}

bool Runner::sync(uint32_t node)
{
    if (node >= nodes() || !nodes_[node].started)
        return false;
    // Only moves a node forward; a node already at or past now_ is not run.
    if (node_api(node).now() < now_) {
        node_api(node).run_until(now_);
        update_due(node);
    }
    return true;
}

namespace {

// Two lowercase hex digits per byte, high nibble first: {0xAB, 0x01} gives "ab01".
std::string hex_of(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace

void Runner::mesh_setup(uint32_t node, const sim_mesh_setup_t &setup)
{
    if (!sync(node))
        return;
    node_api(node).mesh_setup(&setup);
    update_due(node);
    add_key_rows(setup, setup.iv_index);
}

void Runner::add_key_rows(const sim_mesh_setup_t &setup, uint32_t iv_index)
{
    const uint8_t no_app_key[16] = {};
    char iv[16];
    // Eight hex digits, zero-padded: iv_index 1 gives "00000001".
    std::snprintf(iv, sizeof(iv), "%08x", iv_index);
    // When has_app_key is false, the app key column is filled from no_app_key. key_rows_ is a set,
    // so an identical row given again is stored once.
    key_rows_.insert("btmesh_nw_keys:\"0x" + hex_of(setup.net_key, 16) + "\",\"0x" +
                     hex_of(setup.has_app_key ? setup.app_key : no_app_key, 16) + "\",\"0x" +
                     iv + "\"");
    /* The device key decrypts the node's configuration messages; an all-zero key
     * means that none was given. */
    if (std::memcmp(setup.dev_key, no_app_key, sizeof(no_app_key)) != 0) {
        char addr[8];
        // Four hex digits: unicast address 5 gives "0005".
        std::snprintf(addr, sizeof(addr), "%04x", setup.unicast_addr);
        key_rows_.insert("btmesh_dev_keys:\"0x" + hex_of(setup.dev_key, 16) + "\",\"0x" + addr +
                         "\"");
    }
}

void Runner::add_label_uuid(const uint8_t label[16])
{
    // Same set as the network key rows, so repeats collapse here too.
    key_rows_.insert("btmesh_label_uuids:\"0x" + hex_of(label, 16) + "\"");
}

int Runner::net_send(uint32_t node, uint16_t dst, uint8_t ttl, bool ctl,
                     const std::vector<uint8_t> &pdu)
{
    if (!sync(node))
        return -1;
    // The node's cause is passed back as it is; -1 comes only from a failed sync.
    int cause = node_api(node).net_send(dst, ttl, ctl ? 1 : 0, pdu.data(),
                                         static_cast<uint8_t>(pdu.size()));
    update_due(node);
    return cause;
}

int Runner::access_send(uint32_t node, uint16_t dst, uint8_t ttl,
                        const std::vector<uint8_t> &payload)
{
    if (!sync(node))
        return -1;
    int cause = node_api(node).access_send(dst, ttl, payload.data(),
                                            static_cast<uint16_t>(payload.size()));
    update_due(node);
    return cause;
}

int Runner::cfg_request(uint32_t node, const sim_cfg_req_t &req)
{
    if (!sync(node) || nodes_[node].api.cfg_request == nullptr)
        return -1;
    int cause = node_api(node).cfg_request(&req);
    update_due(node);
    return cause;
}

int Runner::publish(uint32_t node, const std::vector<uint8_t> &payload)
{
    // publish is an optional entry, checked before the call just like cfg_request.
    if (!sync(node) || nodes_[node].api.publish == nullptr)
        return -1;
    int cause = node_api(node).publish(payload.data(), static_cast<uint16_t>(payload.size()));
    update_due(node);
    return cause;
}

sim_mesh_stats_t Runner::mesh_stats(uint32_t node)
{
    sim_mesh_stats_t s;
    std::memset(&s, 0, sizeof(s));
    if (sync(node))
        node_api(node).mesh_stats(&s);
    return s;
}

int Runner::friend_start(uint32_t node, uint8_t lpn_num, uint8_t queue_size)
{
    if (!sync(node))
        return -1;
    int r = node_api(node).friend_start(lpn_num, queue_size);
    update_due(node);
    return r;
}

int Runner::lpn_start(uint32_t node, const sim_lpn_params_t &params)
{
    if (!sync(node))
        return -1;
    int r = node_api(node).lpn_start(&params);
    update_due(node);
    return r;
}

int Runner::lpn_clear(uint32_t node)
{
    if (!sync(node))
        return -1;
    int r = node_api(node).lpn_clear();
    update_due(node);
    return r;
}

int Runner::lpn_sub_list(uint32_t node, const std::vector<uint16_t> &addrs, bool add)
{
    if (!sync(node))
        return -1;
    // add is passed to the node as 1 or 0; addrs gives the list and its count.
    int r = node_api(node).lpn_sub_list(addrs.data(), static_cast<uint8_t>(addrs.size()),
                                          add ? 1 : 0);
    update_due(node);
    return r;
}

sim_friendship_t Runner::friendship(uint32_t node)
{
    sim_friendship_t f;
    std::memset(&f, 0, sizeof(f));
    if (sync(node))
        node_api(node).friendship(&f);
    return f;
}

void Runner::iv_update(uint32_t node, int op)
{
    if (!sync(node))
        return;
    node_api(node).iv_update(op);
    update_due(node);
}

int Runner::key_refresh(uint32_t node, uint8_t phase, const uint8_t new_key[16])
{
    if (!sync(node))
        return -1;
    int r = node_api(node).key_refresh(phase, new_key);
    update_due(node);
    return r;
}

std::vector<std::string> Runner::key_rows() const
{
    // Rows come out in the set's sorted order, not the order they were added.
    return std::vector<std::string>(key_rows_.begin(), key_rows_.end());
}

bool Runner::write_keys_file(const std::string &capture_path) const
{
    std::FILE *f = std::fopen((capture_path + ".keys").c_str(), "w");
    if (f == nullptr)
        return false;
    bool ok = true;
    for (const std::string &row : key_rows_)
        ok = std::fprintf(f, "%s\n", row.c_str()) > 0 && ok;
    // A failed fclose also counts as failure, since buffered rows may not have been written.
    return std::fclose(f) == 0 && ok;
}

std::string Runner::tshark_command(const std::string &capture_path) const
{
    /* Each row goes in single quotes: it holds double quotes of its own. */
    std::string cmd = "tshark -r '" + capture_path + "'";
    for (const std::string &row : key_rows_)
        cmd += " -o 'uat:" + row + "'";
    return cmd;
}

sim_node_stats_t Runner::stats(uint32_t node)
{
    sim_node_stats_t s;
    std::memset(&s, 0, sizeof(s));
    if (sync(node))
        node_api(node).stats(&s);
    return s;
}

size_t Runner::stop()
{
    size_t leaked = 0;
    for (uint32_t i = 0; i < nodes(); ++i) {
        if (nodes_[i].started) {
            // The leaked counts of all running nodes are added together. Stopped nodes contribute
            // nothing.
            leaked += node_api(i).stop();
            nodes_[i].started = false;
        }
    }
    // With every node stopped, nothing can be due.
    queue_.clear();
    return leaked;
}

void *Runner::node_symbol(uint32_t node, const char *name)
{
    if (node >= nodes() || nodes_[node].loader == nullptr)
        return nullptr;
    (void)node_api(node);
    return nodes_[node].loader->symbol(nodes_[node].copy, name);
}

void Runner::refresh(uint32_t node)
{
    // No sync here: the node is only asked what it now has due.
    if (node < nodes())
        update_due(node);
}

void Runner::on_transmit_ext(void *ctx, uint32_t node, const sim_ext_adv_event_t *ev)
{
    // The host callbacks below recover the Runner from ctx, which the constructor set to this.
    static_cast<Runner *>(ctx)->medium_.transmit_ext(node, *ev);
}

void Runner::on_ll(void *ctx, uint32_t node, uint64_t at, const sim_ll_msg_t *msg)
{
    static_cast<Runner *>(ctx)->medium_.ll(node, at, *msg);
}

void Runner::on_log(void *ctx, uint32_t node, const char *text, size_t len)
{
    static_cast<Runner *>(ctx)->write_log(node, text, len);
}

void Runner::write_log(uint32_t node, const char *text, size_t len)
{
    constexpr size_t OPEN_MAX = 64;
    if (node >= nodes() || opts_.log_dir.empty())
        return;
    // The vectors grow on the first log line rather than in the constructor.
    if (log_files_.size() < nodes()) {
        log_files_.resize(nodes(), nullptr);
        log_started_.resize(nodes(), 0);
    }
    FILE *&f = log_files_[node];
    if (f == nullptr) {
        // When OPEN_MAX files are open, the next new one closes all of them first. The 65th
        // distinct node to log closes 64 files and then opens its own.
        if (logs_open_ >= OPEN_MAX) {
            /* Make room: close them all; each is appended to when it logs again. */
            for (FILE *&o : log_files_) {
                if (o != nullptr && std::fclose(o) != 0)
                    log_failed_ = true;
                o = nullptr;
            }
            logs_open_ = 0;
        }
        const std::string path = opts_.log_dir + "/" + names_[node] + ".log";
        // The first open of a node's log truncates it; later reopens append, so nothing already
        // written is lost.
        f = std::fopen(path.c_str(), log_started_[node] ? "a" : "w");
        if (f == nullptr) {
            // log_failed_ is never cleared; close_logs reports it.
            log_failed_ = true;
            return;
        }
        log_started_[node] = 1;
        logs_open_++;
    }
    if (std::fwrite(text, 1, len, f) != len)
        log_failed_ = true;
}

bool Runner::close_logs()
{
    for (FILE *&f : log_files_) {
        if (f != nullptr && std::fclose(f) != 0)
            log_failed_ = true;
        f = nullptr;
    }
    logs_open_ = 0;
    // Reports every failure since the start, not only those during this close.
    return !log_failed_;
}

void Runner::on_transmit(void *ctx, uint32_t node, const sim_adv_event_t *ev)
{
    static_cast<Runner *>(ctx)->medium_.transmit(node, *ev);
}

void Runner::on_scan(void *ctx, uint32_t node, uint64_t at, int on, uint16_t interval,
                     uint16_t window)
{
    // The scan interval and window are passed through unchanged; on becomes a bool.
    static_cast<Runner *>(ctx)->medium_.scan(node, at, on != 0, interval, window);
}

void Runner::on_bearer_rx(void *ctx, uint32_t node, uint64_t at, uint8_t adv_type,
                          const uint8_t *addr, int8_t rssi, const uint8_t *data, uint8_t len)
{
    Runner *r = static_cast<Runner *>(ctx);
    // Bearer reports are kept only while recording is on.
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

void Runner::on_access_rx(void *ctx, uint32_t node, uint64_t at, uint16_t src, uint16_t dst,
                          uint8_t ttl, const uint8_t *payload, uint16_t len)
{
    Runner *r = static_cast<Runner *>(ctx);
    // The message is built only when it is recorded or someone is listening.
    if (!r->record_ && !r->access_fn_)
        return;
    AccessRx rx{at, node, src, dst, ttl, std::vector<uint8_t>(payload, payload + len)};
    // The callback sees rx before it is moved into access_; the move has to come last.
    if (r->access_fn_)
        r->access_fn_(rx);
    if (r->record_)
        r->access_.push_back(std::move(rx));
}

void Runner::on_cfg_status(void *ctx, uint32_t node, uint64_t at, const sim_cfg_status_t *st)
{
    Runner *r = static_cast<Runner *>(ctx);
    // Configuration statuses are kept whether or not recording is on.
    r->cfg_status_.push_back(CfgStatus{at, node, *st});
}

void Runner::on_sent(void *ctx, uint32_t node, uint64_t at, uint32_t cb_data, int stat)
{
    Runner *r = static_cast<Runner *>(ctx);
    // Sent tasks are kept only while recording is on.
    if (r->record_)
        r->sent_.push_back(SentTask{at, node, cb_data, stat});
}

}  // namespace sim
