#include "pair_world.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace pair_test {

World::World()
{
    host_.ctx = this;
    host_.transmit = on_transmit;
    host_.bearer_rx = on_bearer_rx;
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/provpair-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
        folder_ = buf.data();
    else
        error_ = std::string("no temporary folder: ") + std::strerror(errno);
}

World::~World()
{
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].on)
            halt(static_cast<int>(i));
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it)
        if (it->handle != nullptr)
            dlclose(it->handle);
    for (const std::string &f : files_)
        unlink(f.c_str());
    if (!folder_.empty())
        rmdir(folder_.c_str());
}

int World::add(const std::string &module)
{
    if (folder_.empty())
        return -1;
    const std::string copy = folder_ + "/node-" + std::to_string(nodes_.size()) + ".so";
    {
        std::ifstream in(module, std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!in || !out) {
            error_ = "cannot copy " + module;
            return -1;
        }
    }
    files_.push_back(copy);
    Node n;
    n.module = module;
    n.handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (n.handle == nullptr) {
        const char *e = dlerror();
        error_ = std::string("cannot load ") + copy + ": " + (e != nullptr ? e : "?");
        return -1;
    }
    auto sim_bind = reinterpret_cast<sim_node_bind_fn>(dlsym(n.handle, "sim_node_bind"));
    auto pair_bind = reinterpret_cast<prov_pair_bind_fn>(dlsym(n.handle, "prov_pair_bind"));
    if (sim_bind == nullptr || pair_bind == nullptr || sim_bind(SIM_NODE_ABI_VERSION, &n.sim) != 0 ||
        pair_bind(PAIR_API_VERSION, &n.pair) != 0) {
        error_ = "the module " + module + " is not a node image of this test";
        dlclose(n.handle);
        return -1;
    }
    n.index = static_cast<uint32_t>(nodes_.size());
    n.seed = 1000 + nodes_.size();
    nodes_.push_back(n);
    return static_cast<int>(n.index);
}

bool World::boot(int i)
{
    Node &n = node(i);
    sim_node_config_t cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.index = n.index;
    cfg.bd_addr[0] = static_cast<uint8_t>(n.index + 1);
    cfg.bd_addr[5] = 0xC0;
    cfg.bg_scan = 1;
    cfg.print_log = std::getenv("PROV_PAIR_LOG") != nullptr ? 1 : 0;
    cfg.start_ns = now_;
    cfg.seed = n.seed++;
    names_.push_back((n.pair.role == PAIR_ROLE_DEVICE ? "dev" : "prov") + std::to_string(n.index));
    cfg.name = names_.back().c_str();
    if (n.pair.boot(&host_, &cfg) != 0)
        return false;
    n.on = true;
    return true;
}

size_t World::halt(int i)
{
    Node &n = node(i);
    if (!n.on)
        return 0;
    n.on = false;
    return n.pair.halt();
}

void World::set_loss(uint64_t seed, double rate)
{
    loss_state_ = seed;
    loss_rate_ = rate;
}

// splitmix64: a small generator whose whole state is the seed, the same on every host.
bool World::lose()
{
    uint64_t z = (loss_state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0) < loss_rate_;
}

void World::on_transmit(void *ctx, uint32_t from, const sim_adv_event_t *ev)
{
    World *w = static_cast<World *>(ctx);
    w->transmissions_++;
    if (ev->pdu_count == 0)
        return;
    sim_rx_t rx;
    std::memset(&rx, 0, sizeof(rx));
    rx.pdu_type = ev->pdu_type;
    rx.tx_random = ev->tx_random;
    std::memcpy(rx.adv_addr, ev->adv_addr, SIM_ADV_ADDR_LEN);
    rx.rssi = -50;
    rx.payload_len = ev->payload_len;
    std::memcpy(rx.payload, ev->payload, ev->payload_len);
    for (size_t j = 0; j < w->nodes_.size(); ++j) {
        if (j == from)
            continue;
        Packet p;
        p.at = ev->pdus[0].end_ns;
        p.from = static_cast<int>(from);
        p.to = static_cast<int>(j);
        p.data.assign(ev->payload, ev->payload + ev->payload_len);
        // One draw per packet whatever decides its fate, so that a pattern leaves the
        // seeded sequence of every other packet as it is.
        const bool lost = w->loss_rate_ > 0.0 && w->lose();
        Verdict v;
        if (w->nodes_.at(from).away)
            p.fate = Packet::kAway;
        else if (w->pattern_ && (v = w->pattern_(p)).kind != Verdict::kRandom)
            p.fate = v.kind == Verdict::kDrop    ? Packet::kDropped
                     : v.kind == Verdict::kDelay ? Packet::kDelayed
                                                 : Packet::kDelivered;
        else
            p.fate = lost ? Packet::kLost : Packet::kDelivered;
        if (p.fate == Packet::kDelayed)
            p.delay_ns = v.delay_ns;
        // The pattern may have sent the sender away: what it sends from now on is lost.
        if (p.fate == Packet::kDelivered || p.fate == Packet::kDelayed)
            w->pending_.insert(Delivery{p.at + p.delay_ns, w->serial_++, p.to, rx});
        w->radio_.push_back(std::move(p));
    }
}

void World::on_bearer_rx(void *ctx, uint32_t node, uint64_t at_ns, uint8_t adv_type,
                         const uint8_t *addr, int8_t rssi, const uint8_t *data, uint8_t len)
{
    (void)adv_type;
    (void)addr;
    (void)rssi;
    World *w = static_cast<World *>(ctx);
    Heard h;
    h.at = at_ns;
    h.node = static_cast<int>(node);
    h.data.assign(data, data + len);
    w->heard_.push_back(std::move(h));
}

void World::run_until(uint64_t t_end)
{
    for (;;) {
        uint64_t t = t_end;
        for (Node &n : nodes_) {
            uint64_t due = 0;
            if (n.on && n.sim.next_due(&due) && due < t)
                t = due;
        }
        if (!pending_.empty() && pending_.begin()->at < t)
            t = pending_.begin()->at;
        if (t < now_)
            t = now_;
        while (!pending_.empty() && pending_.begin()->at <= t) {
            const Delivery d = *pending_.begin();
            pending_.erase(pending_.begin());
            Node &n = node(d.to);
            if (n.on && !n.away) {
                n.heard++;
                n.sim.receive(d.at, &d.rx);
            }
        }
        for (Node &n : nodes_)
            if (n.on)
                n.sim.run_until(t);
        now_ = t;
        if (t >= t_end)
            break;
    }
}

bool World::run_until(const std::function<bool()> &cond, uint64_t limit_ms)
{
    for (uint64_t waited = 0; waited < limit_ms; waited += 10) {
        if (cond())
            return true;
        run_ms(10);
    }
    return cond();
}

std::vector<pair_event_t> World::events(int i)
{
    Node &n = node(i);
    std::vector<pair_event_t> out(n.pair.events(nullptr, 0));
    if (!out.empty())
        n.pair.events(out.data(), out.size());
    return out;
}

pair_state_t World::state(int i)
{
    pair_state_t s;
    node(i).pair.state(&s);
    return s;
}

}  // namespace pair_test
