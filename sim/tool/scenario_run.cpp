#include "scenario_run.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {

constexpr Time MS_NS = 1000000ull;
/* A configuration request without an answer this long is sent again, three times at
 * most, as a Configuration Client does. */
constexpr Time CFG_ANSWER_NS = 2000 * MS_NS;
constexpr uint32_t CFG_ATTEMPTS = 3;

/* Configuration messages of the Bluetooth Mesh Profile (opcode, status opcode). */
constexpr uint32_t APP_KEY_ADD = 0x00, APP_KEY_STATUS = 0x8003;
constexpr uint32_t MODEL_APP_BIND = 0x803D, MODEL_APP_STATUS = 0x803E;
constexpr uint32_t MODEL_PUB_SET = 0x03, MODEL_PUB_STATUS = 0x8019;
constexpr uint32_t MODEL_SUB_ADD = 0x801B, MODEL_SUB_STATUS = 0x801F;
constexpr uint32_t BEACON_SET = 0x800A, BEACON_STATUS = 0x800B;
/* The simulated nodes' vendor model (model 0x0001 of company 0x005D) in the node core's
 * form. */
constexpr uint32_t NODE_MODEL = 0x0001005Du;

/* Provisioning: how often the runner looks at a procedure, how long it waits for one
 * (the procedure's own timeout is 60 s) and for the provisioner's link to be free. */
constexpr Time PROV_LOOK_NS = 10 * MS_NS;
constexpr Time PROV_GIVE_UP_NS = 70000 * MS_NS;
constexpr uint32_t PROV_BUSY_TRIES = 100;
/* The provisioner carried next to a device hears it this strongly. */
constexpr int8_t PROV_WALK_RSSI = -50;
/* Failure callbacks of the provisioning role (prov_cb_fail_type_t) and the Provisioning
 * Failed error codes of the Bluetooth Mesh Profile. */
const char *const PROV_FAILS[] = {"the link was lost", "the link timed out",
                                  "the link went idle", "the procedure timed out",
                                  "the procedure ended abnormally"};
const char *const PROV_ERRORS[] = {"",
                                   "invalid PDU",
                                   "invalid format",
                                   "unexpected PDU",
                                   "confirmation failed",
                                   "out of resources",
                                   "decryption failed",
                                   "unexpected error",
                                   "cannot assign addresses",
                                   "invalid data"};

/* Friendship notifications (sim_friendship_t). */
constexpr int LPN_NO_OFFER = 1, LPN_NO_UPDATE = 2, LPN_LOST = 3;
constexpr uint8_t ESTABLISHED = 3;

const char *bearer_text(const ProvDevice &d)
{
    return d.bearer == ProvDevice::pb_gatt ? "PB-GATT" : "PB-ADV";
}

std::string hex16(uint16_t v)
{
    char b[8];
    std::snprintf(b, sizeof(b), "0x%04x", v);
    return b;
}

std::string hex32(uint32_t v)
{
    char b[12];
    std::snprintf(b, sizeof(b), "0x%08" PRIx32, v);
    return b;
}

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

ScenarioRun::ScenarioRun(Runner &runner, const Scenario &s, Line line)
    : r_(runner), s_(s), line_(std::move(line)), nodes_(s.nodes.size())
{
}

std::string ScenarioRun::name(uint32_t node) const
{
    return "node" + std::to_string(node);
}

bool ScenarioRun::is_lpn(uint32_t node) const
{
    return node < s_.nodes.size() && s_.nodes[node].role == Role::lpn;
}

void ScenarioRun::start()
{
    for (const Event &e : s_.events) {
        beacons_ = beacons_ || e.type == Event::iv_update || e.type == Event::key_refresh;
        iv_test_mode_ = iv_test_mode_ || e.type == Event::iv_update;
    }
    beacons_ = beacons_ || s_.beacon_interval_ms > 0;
    const uint32_t beacon_ms = s_.beacon_interval_ms > 0 ? s_.beacon_interval_ms : 2000;
    watch_ = !s_.events.empty() || s_.configuration.over_air;
    for (const ScenarioNode &n : s_.nodes)
        watch_ = watch_ || n.role == Role::friend_node || n.role == Role::lpn;

    const uint8_t steps = static_cast<uint8_t>(s_.retrans_interval_ms / 10 - 1);
    const Configuration &cf = s_.configuration;
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
        sim_mesh_setup_t &m = nodes_[i].setup;
        std::memset(&m, 0, sizeof(m));
        m.unicast_addr = s_.nodes[i].address;
        m.iv_index = s_.iv_index;
        m.ttl = s_.ttl;
        m.relay = s_.nodes[i].relay ? 1 : 0;
        std::memcpy(m.net_key, s_.net_key, 16);
        std::memcpy(m.app_key, s_.app_key, 16);
        /* Device keys from the seed, as provisioning would have drawn them. */
        for (int k = 0; k < 16; k += 8) {
            const uint64_t v = mix(s_.seed ^ mix(0xDE71CE00ull + i * 2 + k / 8));
            std::memcpy(m.dev_key + k, &v, 8);
        }
        const bool over_air =
            cf.over_air && std::find(cf.nodes.begin(), cf.nodes.end(), i) != cf.nodes.end();
        m.has_app_key = over_air ? 0 : 1;
        if (!over_air) {
            for (uint16_t g : subscriptions_of(s_, i))
                if (m.sub_num < SIM_MESH_SUB_MAX)
                    m.sub_addr[m.sub_num++] = g;
        }
        m.net_trans_count = s_.retrans;
        m.net_trans_steps = steps;
        m.relay_retrans_count = s_.retrans;
        m.relay_retrans_steps = steps;
        /* A low power node sleeps: it leaves beacons to the others and hears the
         * network's state from its friend. */
        m.snb = beacons_ && s_.nodes[i].role != Role::lpn ? 1 : 0;
        m.snb_interval = static_cast<uint16_t>(beacon_ms / 100);
        /* It keeps what it holds in its flash, as a provisioned node does: a power cycle
         * brings it back from there. */
        m.store = 1;
        m.store_setup = 1;
        if (const ProvDevice *d = prov_device_of(s_, i)) {
            /* An unprovisioned device: it waits for the provisioner. */
            nodes_[i].unprovisioned = true;
            std::memset(m.dev_key, 0, sizeof(m.dev_key));
            prov_settings(i, *d);
            nodes_[i].device.snb_interval = m.snb_interval;
            if (r_.prov_device(i, nodes_[i].device) != 0)
                line_(r_.now(), "not prov", name(i) + ": the node image takes no device settings");
            continue;
        }
        if (!beacons_) {
            boot(i, false);
            continue;
        }
        /* Nodes set up together would send their beacons at the same instants, every
         * period, and hear none of their neighbours' while sending their own: each node
         * is set up at its own moment within the first 300 ms. */
        at(r_.now() + boot_delay(i, 0), Action{Action::setup, i, 0, 0});
    }
    if (cf.over_air)
        build_requests();
    /* With provisioning, configuration follows it. */
    if (s_.provisioning.on)
        at(s_.provisioning.start_ms * MS_NS, Action{Action::prov_next, s_.provisioning.by, 0, 0});
    else if (cf.over_air)
        at(cf.start_ms * MS_NS, Action{Action::cfg_next, cf.by, 0, 0});
    for (size_t e = 0; e < s_.events.size(); ++e)
        at(s_.events[e].at_ms * MS_NS, Action{Action::scheduled_event, s_.events[e].node, 0, e});
}

/* At the start the node is given what provisioning and configuration would have given
 * it; after a power cycle it has restored itself from its flash as it booted. Then its
 * roles start. */
void ScenarioRun::boot(uint32_t node, bool restore)
{
    NodeState &n = nodes_[node];
    if (!restore)
        r_.mesh_setup(node, n.setup);
    /* IV Update test mode: no 96-hour rules, so a run of seconds shows the procedure. */
    if (iv_test_mode_)
        r_.iv_update(node, 2);
    const sim_mesh_state_t st = r_.mesh_state(node);
    n.running = true;
    n.iv_index = st.iv_index;
    n.iv_update = st.iv_update;
    n.kr_phase = st.key_refresh_phase;
    n.lpn_state = 0;
    n.lpn_searching = false;
    n.subs_sent = false;
    n.subs_waiting = false;
    if (s_.nodes[node].role == Role::friend_node) {
        if (r_.friend_start(node, 2, 16) != 0)
            line_(r_.now(), "friendship", name(node) + ": the friend role did not start");
    } else if (s_.nodes[node].role == Role::lpn) {
        /* It sleeps between polls: no scanning. */
        r_.scan(node, false);
        const sim_friendship_t f = r_.friendship(node);
        n.lpn_lost = f.lpn_events[LPN_LOST] + f.lpn_events[LPN_NO_UPDATE];
        n.lpn_no_offer = f.lpn_events[LPN_NO_OFFER];
        lpn_search(node);
    }
}

void ScenarioRun::lpn_search(uint32_t node)
{
    NodeState &n = nodes_[node];
    if (!n.running || n.lpn_searching || n.lpn_state == ESTABLISHED)
        return;
    sim_lpn_params_t p;
    std::memset(&p, 0, sizeof(p));
    p.poll_interval = 10;      /* a poll every second */
    p.poll_timeout = 100;      /* 10 s */
    p.min_queue_size_log = 3;  /* 8 entries */
    p.rssi_factor = 3;
    p.rx_delay = 10;
    const int cause = r_.lpn_start(node, p);
    if (cause != 0) {
        line_(r_.now(), "friendship",
              name(node) + ": the friend search did not start (" + std::to_string(cause) + ")");
        at(r_.now() + 5000 * MS_NS, Action{Action::lpn_search, node, 0, 0});
        return;
    }
    n.lpn_searching = true;
}

/* With beacons on, how long a node takes from power to its provisioned state: drawn
 * from the seed, 0 to 300 ms. */
Time ScenarioRun::boot_delay(uint32_t node, uint32_t boot) const
{
    if (!beacons_)
        return 0;
    return mix(s_.seed ^ mix(0xBEAC0000ull + node * 4096ull + boot)) % (300 * MS_NS);
}

Time ScenarioRun::next_due() const
{
    return actions_.empty() ? UINT64_MAX : actions_.begin()->first;
}

void ScenarioRun::step()
{
    while (!actions_.empty() && actions_.begin()->first <= r_.now()) {
        const Action a = actions_.begin()->second;
        actions_.erase(actions_.begin());
        switch (a.kind) {
        case Action::setup:
            boot(a.node, false);
            break;
        case Action::restore:
            restored(a.node);
            break;
        case Action::scheduled_event:
            run_event(s_.events[a.event_index], a.event_index);
            break;
        case Action::kr_phase:
            if (nodes_[a.node].has_new_key)
                key_refresh_step(a.node, a.phase, nodes_[a.node].new_key, false);
            break;
        case Action::power_on:
            power_on(a.node);
            break;
        case Action::lpn_search:
            lpn_search(a.node);
            break;
        case Action::cfg_next:
            cfg_send();
            break;
        case Action::prov_next:
            prov_next();
            break;
        case Action::prov_check:
            prov_check();
            break;
        }
    }
    if (cfg_waiting_)
        cfg_check();
    if (watch_)
        watch();
}

void ScenarioRun::run_event(const Event &ev, size_t)
{
    const uint32_t node = ev.node;
    NodeState &n = nodes_[node];
    if (n.unprovisioned) {
        /* A device still waiting for the provisioner (or given up by it) can only be
         * switched off and on: it comes back as the unprovisioned device it was. */
        if (ev.type == Event::down && r_.running(node)) {
            r_.power_off(node, true);
            line_(r_.now(), "down", name(node) + " switched off, unprovisioned");
        } else if (ev.type == Event::up && !r_.running(node) && r_.power_on(node)) {
            line_(r_.now(), "power on", name(node) + " back, an unprovisioned device");
        } else {
            line_(r_.now(), "event", name(node) + " is an unprovisioned device: the event is skipped");
        }
        return;
    }
    switch (ev.type) {
    case Event::iv_update:
        if (!n.running) {
            line_(r_.now(), "iv update", name(node) + " is down: no IV Update started");
            return;
        }
        /* In progress: back to normal; normal: into the in-progress state. */
        r_.iv_update(node, r_.mesh_state(node).iv_update ? 0 : 1);
        return;
    case Event::key_refresh: {
        if (!n.running) {
            line_(r_.now(), "key refresh", name(node) + " is down: no Key Refresh step");
            return;
        }
        if (ev.phase == 2 || ev.phase == 3) {
            if (!n.has_new_key) {
                line_(r_.now(), "key refresh",
                      name(node) + " holds no new key: no phase " + std::to_string(ev.phase));
                return;
            }
            key_refresh_step(node, ev.phase, n.new_key, false);
            return;
        }
        uint8_t key[16];
        if (ev.has_key) {
            std::memcpy(key, ev.net_key, 16);
        } else {
            /* A new key from the seed and the one it replaces. */
            for (int k = 0; k < 16; k += 8) {
                uint64_t old = 0;
                std::memcpy(&old, n.setup.net_key + k, 8);
                const uint64_t v = mix(s_.seed ^ mix(old ^ (0x6E65774B6579ull + k)));
                std::memcpy(key + k, &v, 8);
            }
        }
        key_refresh_step(node, 1, key, true);
        if (ev.phase == 0) {
            at(r_.now() + ev.step_ms * MS_NS, Action{Action::kr_phase, node, 2, 0});
            at(r_.now() + 2ull * ev.step_ms * MS_NS, Action{Action::kr_phase, node, 3, 0});
        }
        return;
    }
    case Event::power_cycle:
        if (!n.running) {
            line_(r_.now(), "power", name(node) + " is down already: no power cycle");
            return;
        }
        counts_.power_cycles++;
        power_off(node, "power off");
        if (ev.off_ms == 0)
            power_on(node);
        else
            at(r_.now() + ev.off_ms * MS_NS, Action{Action::power_on, node, 0, 0});
        return;
    case Event::down:
        if (n.running)
            power_off(node, "down");
        else
            line_(r_.now(), "down", name(node) + " is down already");
        return;
    case Event::up:
        if (!n.running)
            power_on(node);
        else
            line_(r_.now(), "up", name(node) + " is running already");
        return;
    }
}

/* Phase 1 goes to every running node that has no new key yet (as the Configuration
 * Client's NetKey Update would give it); phases 2 and 3 to the node alone, whose
 * beacons carry them to the others. */
void ScenarioRun::key_refresh_step(uint32_t node, uint8_t phase, const uint8_t key[16],
                                   bool everyone)
{
    if (phase == 1 && everyone) {
        for (uint32_t i = 0; i < nodes_.size(); ++i) {
            NodeState &n = nodes_[i];
            if (!n.running || n.has_new_key)
                continue;
            if (r_.key_refresh(i, 1, key) != 0) {
                line_(r_.now(), "key refresh", name(i) + " refused the new key");
                continue;
            }
            std::memcpy(n.new_key, key, 16);
            n.has_new_key = true;
            sim_mesh_setup_t rows = n.setup;
            std::memcpy(rows.net_key, key, 16);
            rows.has_app_key = 1;
            const sim_mesh_state_t st = r_.mesh_state(i);
            r_.add_key_rows(rows, st.iv_index);
            r_.add_key_rows(rows, st.iv_tx);
        }
        return;
    }
    if (!nodes_[node].running)
        return;
    if (r_.key_refresh(node, phase, key) != 0)
        line_(r_.now(), "key refresh",
              name(node) + " refused phase " + std::to_string(phase));
}

void ScenarioRun::power_off(uint32_t node, const char *word)
{
    NodeState &n = nodes_[node];
    /* What it holds as the power goes: its flash keeps it. */
    const sim_mesh_state_t st = r_.mesh_state(node);
    const size_t leaked = r_.power_off(node, true);
    n.running = false;
    std::string text = name(node) + " switched off, stored IV index " + hex32(st.iv_index) +
                       (st.iv_update ? " (in IV Update)" : "") + ", sequence number " +
                       std::to_string(st.seq);
    if (leaked != 0)
        text += "; " + std::to_string(leaked) + " heap blocks not given back";
    line_(r_.now(), word, text);
}

void ScenarioRun::power_on(uint32_t node)
{
    /* Power to its provisioned state takes the node its boot time: it starts and reads
     * its flash then (one moment for every node would line their beacons up). */
    const Time d = boot_delay(node, ++nodes_[node].boots);
    if (d == 0)
        restored(node);
    else
        at(r_.now() + d, Action{Action::restore, node, 0, 0});
}

void ScenarioRun::restored(uint32_t node)
{
    if (!r_.power_on(node)) {
        line_(r_.now(), "power", name(node) + " did not start again");
        return;
    }
    const sim_mesh_state_t st = r_.mesh_state(node);
    if (!st.provisioned) {
        line_(r_.now(), "power on", name(node) + " found nothing stored: it is unprovisioned");
        return;
    }
    boot(node, true);
    line_(r_.now(), "power on",
          name(node) + " back from its stored state: IV index " + hex32(st.iv_index) +
              ", sequence number " + std::to_string(st.seq) +
              (st.key_refresh_phase ? ", Key Refresh phase " +
                                          std::to_string(st.key_refresh_phase)
                                    : std::string()));
}

/* A device's firmware constants: its UUID, the capabilities of the one method the
 * scenario gives it (so the provisioner's choice is the only one offered), its static
 * value and the value it shows or is given: drawn from the seed, as a user would read it
 * off the device's box or screen. */
void ScenarioRun::prov_settings(uint32_t node, const ProvDevice &d)
{
    sim_prov_device_t &dev = nodes_[node].device;
    std::memset(&dev, 0, sizeof(dev));
    auto draw = [this, node](uint64_t what) { return mix(s_.seed ^ mix(0x9A0B0000ull + node * 64 + what)); };
    for (int k = 0; k < 16; k += 8) {
        const uint64_t v = draw(k);
        std::memcpy(dev.uuid + k, &v, 8);
    }
    /* Number of Elements, Algorithms (FIPS P-256), Public Key Type, Static OOB Type,
     * Output OOB Size and Action, Input OOB Size and Action; big-endian. */
    uint8_t *c = dev.caps;
    c[0] = 1;
    c[2] = 0x01;
    if (d.method == 1)
        c[4] = 1;
    if (d.method == 2) {
        c[5] = d.size;
        c[7] = static_cast<uint8_t>(1u << d.action);
    }
    if (d.method == 3) {
        c[8] = d.size;
        c[10] = static_cast<uint8_t>(1u << d.action);
    }
    if (d.method == 1) {
        if (d.has_static) {
            std::memcpy(dev.static_oob, d.static_oob, 16);
        } else {
            for (int k = 0; k < 16; k += 8) {
                const uint64_t v = draw(16 + k);
                std::memcpy(dev.static_oob + k, &v, 8);
            }
        }
        dev.static_oob_len = 16;
    }
    /* A PB-GATT device advertises the Mesh Provisioning Service beside its beacons. */
    dev.pb_gatt = d.bearer == ProvDevice::pb_gatt ? 1 : 0;
    const bool alphanumeric = (d.method == 2 && d.action == 4) || (d.method == 3 && d.action == 3);
    if (d.method >= 2 && alphanumeric) {
        static const char chars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        for (uint8_t k = 0; k < d.size; ++k)
            dev.output[k] = static_cast<uint8_t>(chars[draw(32 + k) % 36]);
        dev.output_len = d.size;
    } else if (d.method >= 2) {
        /* A number of at most `size` digits, 1 or more (a count of blinks or pushes),
         * big-endian in as few octets as it takes. */
        uint64_t limit = 1;
        for (uint8_t k = 0; k < d.size; ++k)
            limit *= 10;
        uint64_t v = 1 + draw(31) % (limit - 1);
        uint8_t be[8];
        uint8_t n = 0;
        for (; v != 0; v >>= 8)
            be[n++] = static_cast<uint8_t>(v);
        for (uint8_t k = 0; k < n; ++k)
            dev.output[k] = be[n - 1 - k];
        dev.output_len = n;
    }
}

/* The provisioner's links while it is carried to a device: to that device alone, then
 * back to those of its place. */
void ScenarioRun::walk(bool there)
{
    if (!s_.provisioning.walk)
        return;
    Medium &m = r_.medium();
    const uint32_t by = s_.provisioning.by;
    const uint32_t dev = s_.provisioning.devices[prov_next_].node;
    if (there == walked_)
        return;
    walked_ = there;
    if (there) {
        walk_links_.clear();
        for (uint32_t j = 0; j < r_.nodes(); ++j) {
            if (j == by || !m.link(by, j).connected)
                continue;
            walk_links_.emplace_back(j, m.link(by, j));
            m.disconnect(by, j);
        }
        m.connect(by, dev, PROV_WALK_RSSI, 0.0);
        return;
    }
    m.disconnect(by, dev);
    for (const auto &l : walk_links_)
        m.connect(by, l.first, l.second.rssi, l.second.loss);
    walk_links_.clear();
}

/* The provisioner opens a link to the next device; its application chooses the method,
 * the address and the first free device key slot. */
void ScenarioRun::prov_next()
{
    const Provisioning &pv = s_.provisioning;
    if (prov_next_ >= pv.devices.size()) {
        /* Every device provisioned or given up: configuration follows. */
        if (s_.configuration.over_air)
            at(std::max(r_.now(), s_.configuration.start_ms * MS_NS),
               Action{Action::cfg_next, s_.configuration.by, 0, 0});
        return;
    }
    const ProvDevice &d = pv.devices[prov_next_];
    if (!nodes_[pv.by].running) {
        at(r_.now() + 500 * MS_NS, Action{Action::prov_next, pv.by, 0, 0});
        return;
    }
    if (!r_.running(d.node)) {
        prov_started_ = r_.now();
        prov_done(false, "is switched off");
        return;
    }
    const sim_prov_device_t &dev = nodes_[d.node].device;
    sim_prov_req_t q;
    std::memset(&q, 0, sizeof(q));
    std::memcpy(q.uuid, dev.uuid, 16);
    q.start[2] = d.method;
    q.start[3] = d.action;
    q.start[4] = d.size;
    if (d.method == 1) {
        std::memcpy(q.auth, dev.static_oob, dev.static_oob_len);
        q.auth_len = dev.static_oob_len;
    } else if (d.method >= 2) {
        std::memcpy(q.auth, dev.output, dev.output_len);
        q.auth_len = dev.output_len;
    }
    q.answer = 1;
    q.addr = s_.nodes[d.node].address;
    q.dev_key_slot = -1;
    q.bearer = d.bearer == ProvDevice::pb_gatt ? SIM_PROV_BEARER_GATT : SIM_PROV_BEARER_ADV;
    q.mtu = d.mtu;
    prov_base_p_ = r_.prov_status(pv.by);
    prov_base_d_ = r_.prov_status(d.node);
    if (prov_attempts_ == 0)
        walk(true);
    if (r_.prov_start(pv.by, q) != 0) {
        /* The last procedure's link is still closing: again shortly. */
        if (++prov_attempts_ < PROV_BUSY_TRIES) {
            at(r_.now() + 100 * MS_NS, Action{Action::prov_next, pv.by, 0, 0});
            return;
        }
        prov_started_ = r_.now();
        prov_done(false, "the provisioner opened no link");
        return;
    }
    prov_attempts_ = 0;
    prov_started_ = r_.now();
    prov_completed_ = 0;
    at(r_.now() + PROV_LOOK_NS, Action{Action::prov_check, pv.by, 0, 0});
}

void ScenarioRun::prov_check()
{
    const uint32_t by = s_.provisioning.by;
    const uint32_t dev = s_.provisioning.devices[prov_next_].node;
    const sim_prov_status_t p = r_.prov_status(by), d = r_.prov_status(dev);
    if (p.completed > prov_base_p_.completed && d.completed > prov_base_d_.completed) {
        if (prov_completed_ == 0)
            prov_completed_ = r_.now();
        /* Done once the provisioner has closed the link again. */
        if (p.link == 0 || r_.now() >= prov_completed_ + 2000 * MS_NS) {
            prov_done(true, std::string());
            return;
        }
    } else if (p.failed > prov_base_p_.failed || d.failed > prov_base_d_.failed) {
        const sim_prov_status_t &f = p.failed > prov_base_p_.failed ? p : d;
        std::string why = f.fail_type < 5 ? PROV_FAILS[f.fail_type] : "it failed";
        if (f.fail_type == 4 && f.fail_detail > 0 && f.fail_detail < 10)
            why += std::string(": ") + PROV_ERRORS[f.fail_detail];
        why += p.failed > prov_base_p_.failed ? " (provisioner)" : " (device)";
        prov_done(false, why);
        return;
    } else if (p.link_open_failed > prov_base_p_.link_open_failed) {
        const bool gatt = s_.provisioning.devices[prov_next_].bearer == ProvDevice::pb_gatt;
        prov_done(false, gatt ? "no connection (the device's provisioning service was not "
                                "found or not set up)"
                              : "the link did not open (no answer from the device)");
        return;
    } else if (r_.now() >= prov_started_ + PROV_GIVE_UP_NS) {
        prov_done(false, "no end after 70 s");
        return;
    }
    at(r_.now() + PROV_LOOK_NS, Action{Action::prov_check, by, 0, 0});
}

void ScenarioRun::prov_done(bool ok, const std::string &why)
{
    const ProvDevice &d = s_.provisioning.devices[prov_next_];
    NodeState &n = nodes_[d.node];
    walk(false);
    const Time end = ok ? prov_completed_ : r_.now();
    const double ms = (end - prov_started_) / 1e6;
    char took[32];
    std::snprintf(took, sizeof(took), "%.3f s", ms / 1e3);
    if (ok) {
        const sim_prov_status_t p = r_.prov_status(s_.provisioning.by);
        const sim_prov_status_t st = r_.prov_status(d.node);
        n.unprovisioned = false;
        n.setup.unicast_addr = st.addr;
        /* The device key both sides derived: the provisioner keeps it to configure the
         * device; the capture's keys file gets it too. */
        std::memcpy(n.setup.dev_key, p.dev_key, 16);
        sim_mesh_setup_t rows = n.setup;
        rows.has_app_key = 1;
        r_.add_key_rows(rows, r_.mesh_state(d.node).iv_index);
        counts_.provisioned++;
        counts_.prov_ms_total += ms;
        counts_.prov_ms_max = std::max(counts_.prov_ms_max, ms);
        line_(r_.now(), "provisioned",
              name(d.node) + " (" + hex16(st.addr) + ") by " + name(s_.provisioning.by) +
                  " over " + bearer_text(d) + ", " + method_text(d) + ", in " + took);
        boot(d.node, true);
    } else {
        counts_.prov_failed++;
        line_(end, "not prov",
              name(d.node) + " over " + bearer_text(d) + ", " + method_text(d) + ": " + why +
                  " after " + took);
    }
    prov_next_++;
    prov_attempts_ = 0;
    at(r_.now(), Action{Action::prov_next, s_.provisioning.by, 0, 0});
}

void ScenarioRun::build_requests()
{
    const Configuration &cf = s_.configuration;
    for (uint32_t node : cf.nodes) {
        const sim_mesh_setup_t &m = nodes_[node].setup;
        sim_cfg_req_t q;
        std::memset(&q, 0, sizeof(q));
        q.dst = m.unicast_addr;
        std::memcpy(q.dev_key, m.dev_key, 16);
        q.element_addr = m.unicast_addr;
        q.model_id = NODE_MODEL;
        q.app_key_index = m.app_key_index;
        q.net_key_index = m.net_key_index;

        sim_cfg_req_t add = q;
        add.opcode = APP_KEY_ADD;
        std::memcpy(add.key, s_.app_key, 16);
        requests_.push_back(Request{node, add, APP_KEY_STATUS, "app key"});
        sim_cfg_req_t bind = q;
        bind.opcode = MODEL_APP_BIND;
        requests_.push_back(Request{node, bind, MODEL_APP_STATUS, "binding"});
        for (uint16_t g : subscriptions_of(s_, node)) {
            sim_cfg_req_t sub = q;
            sub.opcode = MODEL_SUB_ADD;
            sub.addr = g;
            requests_.push_back(Request{node, sub, MODEL_SUB_STATUS, "subscription " + hex16(g)});
        }
        /* A provisioned device sends secure network beacons once told to (at its
         * firmware's period): the IV Update and Key Refresh travel by them. */
        if (beacons_ && prov_device_of(s_, node) != nullptr &&
            s_.nodes[node].role != Role::lpn) {
            sim_cfg_req_t b = q;
            b.opcode = BEACON_SET;
            b.state = 1;
            requests_.push_back(Request{node, b, BEACON_STATUS, "beacons"});
        }
        for (const Publication &p : cf.publications) {
            if (p.node != node)
                continue;
            sim_cfg_req_t pub = q;
            pub.opcode = MODEL_PUB_SET;
            pub.addr = p.address;
            pub.pub_ttl = p.ttl != 0 ? p.ttl : s_.ttl;
            requests_.push_back(Request{node, pub, MODEL_PUB_STATUS, "publication to " + hex16(p.address)});
        }
    }
}

void ScenarioRun::cfg_send()
{
    if (cfg_next_ >= requests_.size() || cfg_waiting_)
        return;
    Request &q = requests_[cfg_next_];
    const uint32_t by = s_.configuration.by;
    if (nodes_[q.node].unprovisioned) {
        /* A device the provisioner could not provision: it is no node to configure. */
        line_(r_.now(), "not config", name(q.node) + ": not provisioned");
        counts_.not_configured++;
        while (cfg_next_ + 1 < requests_.size() && requests_[cfg_next_ + 1].node == q.node)
            cfg_next_++;
        cfg_next_++;
        at(r_.now(), Action{Action::cfg_next, by, 0, 0});
        return;
    }
    /* The device key as provisioning left it. */
    std::memcpy(q.req.dev_key, nodes_[q.node].setup.dev_key, 16);
    if (!nodes_[by].running || !nodes_[q.node].running) {
        at(r_.now() + 500 * MS_NS, Action{Action::cfg_next, by, 0, 0});
        return;
    }
    if (cfg_attempts_ == 0)
        cfg_seen_ = r_.cfg_status().size();
    const int cause = r_.cfg_request(by, q.req);
    if (cause != 0) {
        /* Busy (a segmented message still on its way): again shortly, for two seconds. */
        if (++cfg_refused_ < 10) {
            at(r_.now() + 200 * MS_NS, Action{Action::cfg_next, by, 0, 0});
            return;
        }
        line_(r_.now(), "not config",
              name(q.node) + ": " + q.what + " not sent (cause " + std::to_string(cause) + ")");
        counts_.not_configured++;
        while (cfg_next_ + 1 < requests_.size() && requests_[cfg_next_ + 1].node == q.node)
            cfg_next_++;
        cfg_next_++;
        cfg_refused_ = 0;
        cfg_attempts_ = 0;
        at(r_.now(), Action{Action::cfg_next, by, 0, 0});
        return;
    }
    cfg_refused_ = 0;
    counts_.cfg_requests++;
    cfg_attempts_++;
    cfg_waiting_ = true;
    cfg_sent_at_ = r_.now();
}

void ScenarioRun::cfg_check()
{
    const Request &q = requests_[cfg_next_];
    const uint32_t by = s_.configuration.by;
    const std::vector<CfgStatus> &all = r_.cfg_status();
    const sim_cfg_status_t *got = nullptr;
    for (size_t i = cfg_seen_; i < all.size() && got == nullptr; ++i)
        if (all[i].node == by && all[i].st.src == q.req.dst && all[i].st.opcode == q.status_opcode)
            got = &all[i].st;
    NodeState &n = nodes_[q.node];
    bool next = false;
    if (got != nullptr) {
        if (got->status == 0) {
            n.accepted.push_back(q.what);
        } else {
            line_(r_.now(), "not config", name(q.node) + ": " + q.what + " refused with status " +
                                              std::to_string(got->status));
            n.configured = false;
            counts_.not_configured++;
            /* The rest of this node's requests are dropped. */
            while (cfg_next_ + 1 < requests_.size() && requests_[cfg_next_ + 1].node == q.node)
                cfg_next_++;
        }
        next = true;
    } else if (r_.now() >= cfg_sent_at_ + CFG_ANSWER_NS) {
        cfg_waiting_ = false;
        if (cfg_attempts_ < CFG_ATTEMPTS) {
            cfg_send();
            return;
        }
        line_(r_.now(), "not config", name(q.node) + ": no answer to " + q.what);
        counts_.not_configured++;
        while (cfg_next_ + 1 < requests_.size() && requests_[cfg_next_ + 1].node == q.node)
            cfg_next_++;
        next = true;
    }
    if (!next)
        return;
    const bool last_of_node =
        cfg_next_ + 1 >= requests_.size() || requests_[cfg_next_ + 1].node != q.node;
    if (last_of_node && got != nullptr && got->status == 0) {
        std::string text = name(q.node) + " (" + hex16(n.setup.unicast_addr) + ") over the air by " +
                           name(by) + ":";
        for (size_t i = 0; i < n.accepted.size(); ++i)
            text += (i ? ", " : " ") + n.accepted[i];
        line_(r_.now(), "configured", text);
        n.configured = true;
        counts_.configured++;
        if (is_lpn(q.node)) {
            n.subs_sent = false; /* its friend learns the new subscriptions */
            n.subs_waiting = false;
        }
    }
    cfg_next_++;
    cfg_waiting_ = false;
    cfg_attempts_ = 0;
    cfg_send();
}

void ScenarioRun::watch()
{
    for (uint32_t i = 0; i < nodes_.size(); ++i) {
        NodeState &n = nodes_[i];
        if (!n.running)
            continue;
        const sim_mesh_state_t st = r_.mesh_state(i);
        if (st.iv_index != n.iv_index || st.iv_update != n.iv_update) {
            line_(r_.now(), "iv update",
                  name(i) + (st.iv_update ? ": in progress, IV index " : ": normal, IV index ") +
                      hex32(st.iv_index) + (st.iv_update ? " (sending with the old one)" : ""));
            n.iv_index = st.iv_index;
            n.iv_update = st.iv_update;
            sim_mesh_setup_t rows = n.setup;
            rows.has_app_key = 1;
            r_.add_key_rows(rows, st.iv_index);
            if (n.has_new_key) {
                std::memcpy(rows.net_key, n.new_key, 16);
                r_.add_key_rows(rows, st.iv_index);
            }
        }
        if (st.key_refresh_phase != n.kr_phase) {
            const uint8_t ph = st.key_refresh_phase;
            std::string what = ph == 1   ? ": phase 1, holds the new key, sends with the old"
                               : ph == 2 ? ": phase 2, sends with the new key"
                                         : ": phase 3 done, the old key revoked";
            line_(r_.now(), "key refresh", name(i) + what);
            if (ph == 0 && n.has_new_key) {
                std::memcpy(n.setup.net_key, n.new_key, 16);
                n.has_new_key = false;
            }
            n.kr_phase = ph;
        }
        if (s_.nodes[i].role != Role::lpn)
            continue;
        const sim_friendship_t f = r_.friendship(i);
        /* Losses first: a friendship lost and found again between two looks shows both. */
        if (f.lpn_events[LPN_LOST] + f.lpn_events[LPN_NO_UPDATE] != n.lpn_lost) {
            n.lpn_lost = f.lpn_events[LPN_LOST] + f.lpn_events[LPN_NO_UPDATE];
            n.lpn_state = 0;
            n.lpn_searching = false;
            line_(r_.now(), "friendship", name(i) + " lost its friend");
            at(r_.now() + 1000 * MS_NS, Action{Action::lpn_search, i, 0, 0});
        }
        if (f.lpn_events[LPN_NO_OFFER] != n.lpn_no_offer) {
            n.lpn_no_offer = f.lpn_events[LPN_NO_OFFER];
            n.lpn_searching = false;
            line_(r_.now(), "friendship", name(i) + ": no friend offered; searching again");
            at(r_.now() + 2000 * MS_NS, Action{Action::lpn_search, i, 0, 0});
        }
        if (f.lpn_state == ESTABLISHED && (n.lpn_state != ESTABLISHED || f.lpn_friend != n.lpn_friend)) {
            std::string fr = hex16(f.lpn_friend);
            for (uint32_t k = 0; k < s_.nodes.size(); ++k)
                if (s_.nodes[k].address == f.lpn_friend)
                    fr = name(k) + " (" + fr + ")";
            line_(r_.now(), "friendship", name(i) + " (low power) befriended by " + fr);
            counts_.friendships++;
            n.lpn_searching = false;
            n.subs_sent = false;
            n.subs_waiting = false;
        }
        if (n.subs_waiting && f.lpn_tran_num != n.subs_tran) {
            n.subs_waiting = false;
            n.subs_sent = true;
        }
        /* The friend keeps what is sent to the node's groups and to all nodes; the list
         * goes again until the friend confirms it, as a low power node does. */
        if (f.lpn_state == ESTABLISHED && !n.subs_sent &&
            (!n.subs_waiting || r_.now() >= n.subs_sent_at + 2000 * MS_NS)) {
            std::vector<uint16_t> groups;
            for (uint8_t k = 0; k < n.setup.sub_num; ++k)
                groups.push_back(n.setup.sub_addr[k]);
            groups.push_back(0xFFFF);
            if (r_.lpn_sub_list(i, groups, true) == 1) {
                n.subs_waiting = true;
                n.subs_sent_at = r_.now();
                n.subs_tran = f.lpn_tran_num;
            }
        }
        n.lpn_state = f.lpn_state;
        n.lpn_friend = f.lpn_friend;
    }
}

uint32_t ScenarioRun::receivers(uint32_t from, uint16_t dst) const
{
    const uint32_t n = static_cast<uint32_t>(s_.nodes.size());
    if (dst == 0xFFFF)
        return n - 1;
    if (dst >= 0xC000) {
        uint32_t count = 0;
        for (const Subscription &sub : s_.configuration.subscriptions)
            count += sub.group == dst && sub.node != from;
        return count;
    }
    for (uint32_t i = 0; i < n; ++i)
        if (s_.nodes[i].address == dst)
            return i != from ? 1 : 0;
    return 0;
}

int ScenarioRun::send(const Flow &f, const std::vector<uint8_t> &payload, uint16_t &dst)
{
    if (f.publish) {
        dst = publication_of(s_, f.from);
        return r_.publish(f.from, payload);
    }
    dst = f.to;
    return r_.access_send(f.from, f.to, s_.ttl, payload);
}

}  // namespace sim
