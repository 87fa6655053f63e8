#include "medium.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

/* Scan interval and window unit: 0.625 ms. */
constexpr Time SCAN_UNIT_NS = 625000u;
/* Finished PDUs are kept this long for the overlap checks of later ones (longer than
 * any legacy advertising PDU). */
constexpr Time KEEP_NS = 2000000u;

uint64_t splitmix64(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

Medium::Medium(uint32_t nodes, uint64_t seed)
    : seed_(seed), out_(nodes), scan_(nodes), node_stats_(nodes)
{
}

uint32_t Medium::add_node()
{
    out_.emplace_back();
    scan_.emplace_back();
    node_stats_.emplace_back();
    if (!addresses_.empty())
        addresses_.resize(nodes());
    return nodes() - 1;
}

void Medium::set_link(uint32_t from, uint32_t to, const Link &link)
{
    if (from >= nodes() || to >= nodes() || from == to)
        return;
    std::vector<Neighbour> &v = out_[from];
    auto it = std::lower_bound(v.begin(), v.end(), to,
                               [](const Neighbour &n, uint32_t t) { return n.to < t; });
    const bool present = it != v.end() && it->to == to;
    if (!link.connected) {
        if (present)
            v.erase(it);
    } else if (present) {
        it->link = link;
    } else {
        v.insert(it, Neighbour{to, link});
    }
}

void Medium::connect(uint32_t a, uint32_t b, int8_t rssi, double loss)
{
    const Link l{true, rssi, loss};
    set_link(a, b, l);
    set_link(b, a, l);
}

void Medium::disconnect(uint32_t a, uint32_t b)
{
    set_link(a, b, Link());
    set_link(b, a, Link());
}

void Medium::connect_all(int8_t rssi, double loss)
{
    for (uint32_t a = 0; a < nodes(); ++a)
        for (uint32_t b = a + 1; b < nodes(); ++b)
            connect(a, b, rssi, loss);
}

const Link &Medium::link(uint32_t from, uint32_t to) const
{
    static const Link none;
    if (from >= nodes() || to >= nodes())
        return none;
    const std::vector<Neighbour> &v = out_[from];
    auto it = std::lower_bound(v.begin(), v.end(), to,
                               [](const Neighbour &n, uint32_t t) { return n.to < t; });
    return it != v.end() && it->to == to ? it->link : none;
}

void Medium::set_receiver(std::function<void(uint32_t, Time, const sim_rx_t &)> fn)
{
    receiver_ = std::move(fn);
}

void Medium::transmit(uint32_t node, const sim_adv_event_t &ev)
{
    if (node >= nodes())
        return;
    stats_.events++;
    const uint8_t count = std::min<uint8_t>(ev.pdu_count, 3);
    for (uint8_t i = 0; i < count; ++i) {
        Pdu p;
        p.serial = next_serial_++;
        p.sender = node;
        p.event = ev.serial;
        p.first = i == 0;
        p.start = ev.pdus[i].start_ns;
        p.end = ev.pdus[i].end_ns;
        p.channel = ev.pdus[i].channel;
        p.pdu_type = ev.pdu_type;
        p.tx_random = ev.tx_random != 0;
        p.rx_random = ev.rx_random != 0;
        std::memcpy(p.adv_addr, ev.adv_addr, SIM_ADV_ADDR_LEN);
        p.payload_len = std::min<uint8_t>(ev.payload_len, SIM_ADV_PAYLOAD_MAX);
        std::memcpy(p.payload, ev.payload, p.payload_len);
        active_.push_back(p);
        ends_.push(EndKey{p.end, p.serial});
    }
}

void Medium::scan(uint32_t node, Time at, bool on, uint16_t interval, uint16_t window)
{
    if (node >= nodes())
        return;
    Scan &s = scan_[node];
    if (on) {
        /* A restart begins a new session with the new parameters. */
        s.on = true;
        s.since = at;
        s.interval = static_cast<Time>(interval) * SCAN_UNIT_NS;
        s.window = static_cast<Time>(window) * SCAN_UNIT_NS;
        s.first_channel = static_cast<uint8_t>(
            splitmix64(seed_ ^ splitmix64(at) ^ (static_cast<uint64_t>(node) << 32)) % 3);
    } else if (s.on) {
        s.on = false;
        s.off_at = at;
    }
}

std::optional<Time> Medium::next_due() const
{
    std::optional<Time> due;
    if (!ends_.empty())
        due = ends_.top().end;
    if (!ext_.empty() && (!due || ext_.begin()->first.first < *due))
        due = ext_.begin()->first.first;
    const std::optional<Time> conn = next_conn_event();
    if (conn && (!due || *conn < *due))
        due = conn;
    return due;
}

void Medium::run_until(Time t)
{
    constexpr Time NONE = ~Time(0);
    for (;;) {
        const Time legacy = ends_.empty() ? NONE : ends_.top().end;
        const Time ext = ext_.empty() ? NONE : ext_.begin()->first.first;
        const std::optional<Time> conn_due = next_conn_event();
        const Time conn = conn_due ? *conn_due : NONE;
        const Time next = std::min(legacy, std::min(ext, conn));
        if (next == NONE || next > t)
            break;
        now_ = std::max(now_, next);
        if (legacy == next) {
            const EndKey key = ends_.top();
            ends_.pop();
            auto it = std::find_if(active_.begin(), active_.end(),
                                   [&key](const Pdu &p) { return p.serial == key.serial; });
            if (it != active_.end())
                finish(*it);
            /* Forget finished PDUs that can no longer overlap anything still to finish. */
            active_.erase(std::remove_if(active_.begin(), active_.end(),
                                         [this](const Pdu &p) {
                                             return p.end + KEEP_NS < now_;
                                         }),
                          active_.end());
        } else if (ext == next) {
            const ExtPdu p = ext_.begin()->second;
            ext_.erase(ext_.begin());
            finish_ext(p);
        } else {
            for (auto &c : conns_) {
                if (c.second.alive && c.second.silent && c.second.deadline == next) {
                    conn_timeout(c.second);
                    break;
                }
                if (c.second.alive && !c.second.silent && c.second.anchor == next &&
                    (!c.second.queue[0].empty() || !c.second.queue[1].empty() ||
                     c.second.terminate[0] || c.second.terminate[1])) {
                    run_conn_event(c.second);
                    break;
                }
            }
            for (auto it = conns_.begin(); it != conns_.end();) {
                if (!it->second.alive)
                    it = conns_.erase(it);
                else
                    ++it;
            }
        }
    }
    now_ = std::max(now_, t);
}

bool Medium::listening(uint32_t node, Time start, Time end) const
{
    const Scan &s = scan_[node];
    if (s.since > start)
        return false;
    if (!s.on && s.off_at < end)
        return false;
    if (!s.on && s.off_at <= s.since)
        return false;
    if (s.interval > 0 && s.window < s.interval) {
        const Time offset = (start - s.since) % s.interval;
        return offset + (end - start) <= s.window;
    }
    return true;
}

bool Medium::on_channel(uint32_t node, const Pdu &p) const
{
    if (!rotate_)
        return p.first;
    const Scan &s = scan_[node];
    /* One channel per scan interval; a session without an interval stays on one. */
    const Time slot = s.interval > 0 ? s.interval : 0;
    auto channel_at = [&](Time t) {
        const uint64_t turns = slot > 0 ? (t - s.since) / slot : 0;
        return static_cast<uint8_t>(37 + (s.first_channel + turns) % 3);
    };
    return channel_at(p.start) == p.channel && channel_at(p.end) == p.channel;
}

bool Medium::transmitting(uint32_t node, const Pdu &p) const
{
    for (const Pdu &q : active_)
        if (q.sender == node && q.start < p.end && q.end > p.start)
            return true;
    return false;
}

bool Medium::collided(uint32_t receiver, const Pdu &p, int8_t rssi, bool &captured) const
{
    captured = false;
    for (const Pdu &q : active_) {
        if (q.serial == p.serial || q.sender == p.sender || q.channel != p.channel)
            continue;
        if (q.start >= p.end || q.end <= p.start)
            continue;
        const Link &l = link(q.sender, receiver);
        if (!l.connected)
            continue;
        if (capture_db_ > 0 && static_cast<int>(rssi) - static_cast<int>(l.rssi) >= capture_db_) {
            captured = true;
            continue;
        }
        return true;
    }
    return false;
}

double Medium::draw(uint64_t pdu, uint32_t receiver) const
{
    const uint64_t x = splitmix64(seed_ ^ splitmix64(pdu) ^ (static_cast<uint64_t>(receiver) << 40));
    return static_cast<double>(x >> 11) * (1.0 / 9007199254740992.0);
}

void Medium::finish(const Pdu &p)
{
    stats_.pdus++;
    node_stats_[p.sender].pdus++;
    node_stats_[p.sender].airtime_ns += p.end - p.start;
    if (record_air_)
        air_.push_back(AirRecord{p.start, p.end, p.sender, p.event, p.channel, p.pdu_type,
                                 std::vector<uint8_t>(p.payload, p.payload + p.payload_len)});
    if (capture_ != nullptr) {
        CapturedPdu c;
        c.time_ns = p.start;
        c.channel = p.channel;
        c.pdu_type = p.pdu_type;
        c.tx_random = p.tx_random;
        c.rx_random = p.rx_random;
        std::memcpy(c.adv_addr, p.adv_addr, SIM_ADV_ADDR_LEN);
        c.payload.assign(p.payload, p.payload + p.payload_len);
        capture_->write(c);
    }
    if (!rotate_ && !p.first)
        return;
    for (const Neighbour &n : out_[p.sender]) {
        const uint32_t r = n.to;
        const Link &l = n.link;
        if (!listening(r, p.start, p.end) || transmitting(r, p)) {
            if (p.first)
                stats_.not_listening++;
            continue;
        }
        if (!on_channel(r, p)) {
            if (p.first)
                stats_.other_channel++;
            continue;
        }
        bool captured = false;
        if (collided(r, p, l.rssi, captured)) {
            stats_.collisions++;
            node_stats_[r].collisions++;
            continue;
        }
        if (captured)
            stats_.captured++;
        if (l.loss > 0.0 && draw(p.serial, r) < l.loss) {
            stats_.lost++;
            continue;
        }
        stats_.deliveries++;
        if (record_)
            deliveries_.push_back(Delivery{p.end, p.sender, r, p.event, p.serial, l.rssi});
        if (receiver_) {
            sim_rx_t rx;
            std::memset(&rx, 0, sizeof(rx));
            rx.pdu_type = p.pdu_type;
            rx.tx_random = p.tx_random ? 1 : 0;
            std::memcpy(rx.adv_addr, p.adv_addr, SIM_ADV_ADDR_LEN);
            rx.rssi = l.rssi;
            rx.payload_len = p.payload_len;
            std::memcpy(rx.payload, p.payload, p.payload_len);
            receiver_(r, p.end, rx);
        }
    }
}

}  // namespace sim

namespace sim {
namespace {

constexpr Time US = 1000u;
constexpr Time T_IFS_NS = 150 * US;
constexpr Time CONN_UNIT_NS = 1250 * US;     /* connection interval unit */
constexpr Time TRANSMIT_WINDOW_DELAY_NS = 1250 * US;
constexpr uint8_t DATA_CHANNELS = 37;
constexpr uint8_t PDU_CONNECT_IND = 0x5;
constexpr uint8_t LLID_CONTROL = 3;
constexpr uint8_t LLID_CONTINUATION = 1;
constexpr uint8_t LL_TERMINATE_IND = 0x02;
constexpr uint8_t HCI_CONNECTION_FAILED = 0x3E;
constexpr uint8_t HCI_CONNECTION_TIMEOUT = 0x08;
constexpr uint8_t ROLE_MASTER = 1;
constexpr uint8_t ROLE_SLAVE = 2;
constexpr uint16_t SUPERVISION_TIMEOUT = 400; /* 4 s */

/* Air time at 1 Mbit/s of a PDU with a payload of len octets (preamble, access address,
 * header, payload, CRC). */
Time air_1m(size_t len)
{
    return (10 + len) * 8 * US;
}

}  // namespace

void Medium::set_ext_receiver(std::function<void(uint32_t, Time, const sim_ext_rx_t &)> fn)
{
    ext_receiver_ = std::move(fn);
}

void Medium::set_ll_receiver(std::function<void(uint32_t, Time, const sim_ll_msg_t &)> fn)
{
    ll_receiver_ = std::move(fn);
}

void Medium::set_address(uint32_t node, const uint8_t addr[SIM_ADV_ADDR_LEN])
{
    if (node >= nodes())
        return;
    addresses_.resize(nodes());
    std::memcpy(addresses_[node].data(), addr, SIM_ADV_ADDR_LEN);
}

void Medium::capture_raw(Time start, uint8_t channel, uint32_t aa, uint32_t crc_init,
                         uint8_t phdr_type, const std::vector<uint8_t> &raw, uint8_t aux_type)
{
    if (capture_ == nullptr)
        return;
    CapturedPdu c;
    c.time_ns = start;
    c.channel = channel;
    c.raw = raw;
    c.access_address = aa;
    c.crc_init = crc_init;
    c.phdr_pdu_type = phdr_type;
    c.aux_type = aux_type;
    capture_->write(c);
}

/* ---- extended advertising ---- */

void Medium::transmit_ext(uint32_t node, const sim_ext_adv_event_t &ev)
{
    if (node >= nodes() || ev.pdus == nullptr)
        return;
    stats_.events++;
    for (uint16_t i = 0; i < ev.pdu_count; ++i) {
        const sim_ext_pdu_t &in = ev.pdus[i];
        ExtPdu p;
        p.serial = next_serial_++;
        p.sender = node;
        p.event = ev.serial;
        p.index = i;
        p.last = i + 1 == ev.pdu_count;
        p.start = in.start_ns;
        p.end = in.end_ns;
        p.channel = in.channel;
        p.phy = in.phy;
        p.aux = in.aux;
        p.header0 = in.header0;
        p.payload.assign(in.payload, in.payload + std::min<uint16_t>(in.len, SIM_EXT_PDU_MAX));
        ext_[{p.end, p.serial}] = std::move(p);
    }
}

void Medium::finish_ext(const ExtPdu &p)
{
    stats_.pdus++;
    std::vector<uint8_t> raw = {p.header0, static_cast<uint8_t>(p.payload.size())};
    raw.insert(raw.end(), p.payload.begin(), p.payload.end());
    /* AUX_ADV_IND is auxiliary type 0, AUX_CHAIN_IND type 1. */
    capture_raw(p.start, p.channel, ADV_ACCESS_ADDRESS, ADV_CRC_INIT,
                p.aux != 0 ? PHDR_PDU_AUX_ADV : PHDR_PDU_ADV, raw, p.aux == 2 ? 1 : 0);
    if (record_air_)
        air_.push_back(AirRecord{p.start, p.end, p.sender, p.event, p.channel,
                                 static_cast<uint8_t>(p.header0 & 0x0F), p.payload});

    const auto key = std::make_pair(p.sender, p.event);
    if (p.aux == 0) {
        if (p.index != 0)
            return;
        std::set<uint32_t> &followers = followers_[key];
        for (uint32_t r = 0; r < nodes(); ++r) {
            if (r == p.sender || !link(p.sender, r).connected)
                continue;
            if (!listening(r, p.start, p.end)) {
                stats_.not_listening++;
                continue;
            }
            if (link(p.sender, r).loss > 0.0 && draw(p.serial, r) < link(p.sender, r).loss) {
                stats_.lost++;
                continue;
            }
            followers.insert(r);
        }
    }
    auto it = followers_.find(key);
    if (it == followers_.end())
        return;
    for (uint32_t r : it->second) {
        stats_.deliveries++;
        if (!ext_receiver_)
            continue;
        sim_ext_rx_t rx;
        std::memset(&rx, 0, sizeof(rx));
        rx.chain = (static_cast<uint64_t>(p.sender) << 32) | p.event;
        rx.rssi = link(p.sender, r).rssi;
        rx.channel = p.channel;
        rx.phy = p.phy;
        rx.header0 = p.header0;
        rx.len = static_cast<uint16_t>(p.payload.size());
        if (!p.payload.empty())
            std::memcpy(rx.payload, p.payload.data(), p.payload.size());
        ext_receiver_(r, p.end, rx);
    }
    if (p.last)
        followers_.erase(it);
}

/* ---- connections ---- */

bool Medium::connected(uint32_t a, uint32_t b) const
{
    for (const auto &c : conns_) {
        if (c.second.alive && ((c.second.node[0] == a && c.second.node[1] == b) ||
                               (c.second.node[0] == b && c.second.node[1] == a)))
            return true;
    }
    return false;
}

void Medium::ll_notify(uint32_t node, Time at, const sim_ll_msg_t &msg)
{
    if (ll_receiver_)
        ll_receiver_(node, at, msg);
}

std::optional<Time> Medium::next_conn_event() const
{
    std::optional<Time> due;
    for (const auto &c : conns_) {
        const Conn &k = c.second;
        if (k.alive && k.silent) {
            if (!due || k.deadline < *due)
                due = k.deadline;
            continue;
        }
        if (!k.alive || (k.queue[0].empty() && k.queue[1].empty() && !k.terminate[0] && !k.terminate[1]))
            continue;
        if (!due || k.anchor < *due)
            due = k.anchor;
    }
    return due;
}

void Medium::ll(uint32_t node, Time at, const sim_ll_msg_t &msg)
{
    if (node >= nodes())
        return;
    if (msg.kind == SIM_LL_CONNECT) {
        uint32_t peer = nodes();
        for (uint32_t r = 0; r < nodes() && r < addresses_.size(); ++r) {
            if (r != node && std::memcmp(addresses_[r].data(), msg.peer_addr, SIM_ADV_ADDR_LEN) == 0)
                peer = r;
        }
        const std::pair<uint32_t, uint32_t> pair(std::min(node, peer), std::max(node, peer));
        if (peer == nodes() || off_.count(peer) != 0 || out_of_range_.count(pair) != 0) {
            sim_ll_msg_t fail;
            std::memset(&fail, 0, sizeof(fail));
            fail.kind = SIM_LL_DISCONNECTED;
            fail.reason = HCI_CONNECTION_FAILED;
            ll_notify(node, at, fail);
            return;
        }
        Conn c;
        c.id = next_conn_++;
        c.node[0] = node;
        c.node[1] = peer;
        const uint64_t r = splitmix64(seed_ ^ (0xC0FFEEull << 20) ^ c.id);
        c.access_address = static_cast<uint32_t>(r) | 0x01000000u; /* not the advertising one */
        c.crc_init = static_cast<uint32_t>(r >> 32) & 0xFFFFFFu;
        c.hop = static_cast<uint8_t>(5 + (r >> 56) % 12);
        c.interval = std::max<uint16_t>(6, msg.interval);
        c.timeout = SUPERVISION_TIMEOUT;
        /* CONNECT_IND: InitA, AdvA, then the link-layer data. */
        std::vector<uint8_t> raw = {PDU_CONNECT_IND, 34};
        raw.insert(raw.end(), addresses_[node].begin(), addresses_[node].end());
        raw.insert(raw.end(), addresses_[peer].begin(), addresses_[peer].end());
        for (int i = 0; i < 4; ++i)
            raw.push_back(static_cast<uint8_t>(c.access_address >> (8 * i)));
        for (int i = 0; i < 3; ++i)
            raw.push_back(static_cast<uint8_t>(c.crc_init >> (8 * i)));
        raw.push_back(1);                   /* WinSize */
        raw.push_back(0);                   /* WinOffset */
        raw.push_back(0);
        raw.push_back(static_cast<uint8_t>(c.interval));
        raw.push_back(static_cast<uint8_t>(c.interval >> 8));
        raw.push_back(0);                   /* latency */
        raw.push_back(0);
        raw.push_back(static_cast<uint8_t>(SUPERVISION_TIMEOUT));
        raw.push_back(static_cast<uint8_t>(SUPERVISION_TIMEOUT >> 8));
        raw.insert(raw.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}); /* all 37 data channels */
        raw.push_back(c.hop);               /* hop, SCA 0 */
        capture_raw(at, 37, ADV_ACCESS_ADDRESS, ADV_CRC_INIT, PHDR_PDU_ADV, raw);
        stats_.pdus++;
        c.anchor = at + air_1m(34) + TRANSMIT_WINDOW_DELAY_NS;
        for (int side = 0; side < 2; ++side) {
            sim_ll_msg_t up;
            std::memset(&up, 0, sizeof(up));
            up.kind = SIM_LL_CONNECTED;
            up.role = side == 0 ? ROLE_MASTER : ROLE_SLAVE;
            up.conn = c.id;
            std::memcpy(up.peer_addr, addresses_[c.node[1 - side]].data(), SIM_ADV_ADDR_LEN);
            up.interval = c.interval;
            up.timeout = SUPERVISION_TIMEOUT;
            ll_notify(c.node[side], c.anchor, up);
        }
        const uint16_t id = c.id;
        conns_[id] = std::move(c);
        update_reach(at);
        return;
    }
    auto it = conns_.find(msg.conn);
    if (it == conns_.end() || !it->second.alive)
        return;
    Conn &c = it->second;
    const int side = c.node[0] == node ? 0 : c.node[1] == node ? 1 : -1;
    if (side < 0)
        return;
    const bool idle = c.queue[0].empty() && c.queue[1].empty() && !c.terminate[0] && !c.terminate[1];
    if (msg.kind == SIM_LL_DATA) {
        c.queue[side].push_back(LlPdu{msg.llid, std::vector<uint8_t>(msg.payload, msg.payload + msg.len)});
    } else if (msg.kind == SIM_LL_DISCONNECT) {
        c.terminate[side] = true;
        c.reason[side] = msg.reason;
    } else {
        return;
    }
    if (idle) {
        /* The first anchor at or after now: the events in between went by empty. */
        const Time interval = c.interval * CONN_UNIT_NS;
        const Time from = std::max(at, now_);
        if (c.anchor < from) {
            const uint64_t k = (from - c.anchor + interval - 1) / interval;
            c.anchor += k * interval;
            c.counter += static_cast<uint32_t>(k);
        }
    }
}

bool Medium::conn_reaches(const Conn &c) const
{
    if (c.down[0] || c.down[1])
        return false;
    const std::pair<uint32_t, uint32_t> pair(std::min(c.node[0], c.node[1]),
                                             std::max(c.node[0], c.node[1]));
    return out_of_range_.count(pair) == 0;
}

void Medium::update_reach(Time at)
{
    for (auto &e : conns_) {
        Conn &c = e.second;
        if (!c.alive)
            continue;
        const bool reaches = conn_reaches(c);
        const Time interval = c.interval * CONN_UNIT_NS;
        if (!reaches && !c.silent) {
            /* The last event that got through: the last anchor up to now (the events
             * of an idle connection went by empty but answered). */
            Time last = c.anchor;
            if (c.anchor <= at)
                last = c.anchor + (at - c.anchor) / interval * interval;
            else if (c.anchor >= interval && c.counter > 0)
                last = c.anchor - interval;
            c.silent = true;
            c.deadline = std::max(at, last + static_cast<Time>(c.timeout) * 10 * 1000 * US);
        } else if (reaches && c.silent) {
            /* Back in range before the timeout: the next anchor from now on. */
            c.silent = false;
            const Time from = std::max(at, now_);
            if (c.anchor < from) {
                const uint64_t k = (from - c.anchor + interval - 1) / interval;
                c.anchor += k * interval;
                c.counter += static_cast<uint32_t>(k);
            }
        }
    }
}

void Medium::node_down(uint32_t node, Time at)
{
    for (auto &e : conns_) {
        Conn &c = e.second;
        for (int side = 0; side < 2; ++side)
            if (c.alive && c.node[side] == node)
                c.down[side] = true;
    }
    update_reach(at);
}

void Medium::set_powered(uint32_t node, bool on, Time at)
{
    if (on) {
        off_.erase(node);
        return;
    }
    off_.insert(node);
    node_down(node, at);
}

void Medium::set_conn_range(uint32_t a, uint32_t b, bool in_range, Time at)
{
    if (a >= nodes() || b >= nodes() || a == b)
        return;
    const std::pair<uint32_t, uint32_t> pair(std::min(a, b), std::max(a, b));
    if (in_range)
        out_of_range_.erase(pair);
    else
        out_of_range_.insert(pair);
    update_reach(at);
}

void Medium::conn_timeout(Conn &c)
{
    c.alive = false;
    sim_ll_msg_t up;
    std::memset(&up, 0, sizeof(up));
    up.kind = SIM_LL_DISCONNECTED;
    up.conn = c.id;
    up.reason = HCI_CONNECTION_TIMEOUT;
    /* An end that went down or asked to terminate itself has nothing to be told. */
    for (int side = 0; side < 2; ++side)
        if (!c.down[side] && !c.terminate[side])
            ll_notify(c.node[side], c.deadline, up);
}

void Medium::run_conn_event(Conn &c)
{
    const Time t0 = c.anchor;
    const Time limit = t0 + c.interval * CONN_UNIT_NS - T_IFS_NS;
    const uint8_t channel = static_cast<uint8_t>(((c.counter + 1) * static_cast<uint32_t>(c.hop)) % DATA_CHANNELS);
    Time t = t0;
    bool first = true;
    auto next_len = [&c](int side) -> size_t {
        if (c.terminate[side])
            return 2;
        return c.queue[side].empty() ? 0 : c.queue[side].front().payload.size();
    };
    /* One PDU of a side: returns whether it carried data, and its end. */
    auto send = [&](int side, Time start, bool &data) -> Time {
        const int other = 1 - side;
        if (side == 0 && c.slave_unacked) {
            c.sn[1] ^= 1;
            c.slave_unacked = false;
        }
        uint8_t llid = LLID_CONTINUATION;
        std::vector<uint8_t> payload;
        bool terminate = false;
        data = false;
        if (c.terminate[side]) {
            llid = LLID_CONTROL;
            payload = {LL_TERMINATE_IND, c.reason[side]};
            terminate = true;
        } else if (!c.queue[side].empty()) {
            llid = c.queue[side].front().llid;
            payload = std::move(c.queue[side].front().payload);
            c.queue[side].pop_front();
            data = true;
        }
        const bool more = !c.queue[side].empty();
        std::vector<uint8_t> raw = {static_cast<uint8_t>((llid & 3) | c.nesn[side] << 2 | c.sn[side] << 3 |
                                                         (more ? 0x10 : 0)),
                                    static_cast<uint8_t>(payload.size())};
        raw.insert(raw.end(), payload.begin(), payload.end());
        const Time end = start + air_1m(payload.size());
        capture_raw(start, channel, c.access_address, c.crc_init,
                    side == 0 ? PHDR_PDU_DATA_M_TO_S : PHDR_PDU_DATA_S_TO_M, raw);
        stats_.pdus++;
        ll_pdus_++;
        c.nesn[other] ^= 1;
        sim_ll_msg_t up;
        std::memset(&up, 0, sizeof(up));
        up.conn = c.id;
        if (terminate) {
            up.kind = SIM_LL_DISCONNECTED;
            up.reason = c.reason[side];
            ll_notify(c.node[other], end, up);
            c.alive = false;
        } else if (data) {
            up.kind = SIM_LL_DATA;
            up.llid = llid;
            up.len = static_cast<uint8_t>(payload.size());
            if (!payload.empty())
                std::memcpy(up.payload, payload.data(), payload.size());
            ll_notify(c.node[other], end, up);
        }
        return end;
    };
    while (c.alive) {
        const bool work = next_len(0) > 0 || next_len(1) > 0 || c.terminate[0] || c.terminate[1];
        if (!first && (!work || t + air_1m(next_len(0)) + T_IFS_NS + air_1m(next_len(1)) > limit))
            break;
        bool master_data = false;
        bool slave_data = false;
        const Time m_end = send(0, t, master_data);
        if (!c.alive)
            break;
        const Time s_start = m_end + T_IFS_NS;
        const Time s_end = send(1, s_start, slave_data);
        /* The slave's reply acknowledges the master's PDU; the slave's own is
         * acknowledged by the master's next one. */
        c.sn[0] ^= 1;
        c.slave_unacked = true;
        sim_ll_msg_t ack;
        std::memset(&ack, 0, sizeof(ack));
        ack.kind = SIM_LL_ACKED;
        ack.conn = c.id;
        ack.count = 1;
        if (master_data)
            ll_notify(c.node[0], s_end, ack);
        if (slave_data && c.alive)
            ll_notify(c.node[1], s_end, ack);
        t = s_end + T_IFS_NS;
        first = false;
    }
    c.anchor = t0 + c.interval * CONN_UNIT_NS;
    c.counter++;
}

}  // namespace sim
