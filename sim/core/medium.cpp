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
    if (ends_.empty())
        return std::nullopt;
    return ends_.top().end;
}

void Medium::run_until(Time t)
{
    while (!ends_.empty() && ends_.top().end <= t) {
        const EndKey key = ends_.top();
        ends_.pop();
        now_ = std::max(now_, key.end);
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
