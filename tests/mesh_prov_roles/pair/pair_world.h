// Node images loaded side by side, each a private copy of its module file (so every node
// keeps its own lattice, role, host stack and virtual clock), on a direct radio: every
// advertising event a node's controller starts reaches every other powered, reachable
// node when its first PDU ends, and is heard there if that node's receiver is on. The
// world owns the overall clock and advances all nodes in lockstep, as the simulator's
// runner does.
//
// The radio can lose packets: each advertising event on its way to each receiver is
// dropped with a given probability, drawn from a seeded source, so a run is the same
// every time for the same seed. A pattern the test gives can decide a packet's fate
// itself (deliver it, drop it or hold it back for a while). The world keeps what went on
// air with each packet's fate, and what every node's receiver handed to its host.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pair_api.h"
#include "sim_node_api.h"

namespace pair_test {

using Bytes = std::vector<uint8_t>;

// One advertising event on its way from one node to another.
struct Packet {
    enum Fate : uint8_t { kDelivered, kLost, kDropped, kDelayed, kAway };
    uint64_t at = 0; // end of the event's first PDU: when the receiver would hear it
    int from = -1;
    int to = -1;
    Bytes data; // the advertising data (AD structures after AdvA)
    Fate fate = kDelivered;
    uint64_t delay_ns = 0; // kDelayed: how much later it arrives
};

// What a test's pattern decides for one packet: kRandom leaves it to the seeded loss.
struct Verdict {
    enum Kind : uint8_t { kRandom, kDeliver, kDrop, kDelay };
    Kind kind = kRandom;
    uint64_t delay_ns = 0;
};
using Pattern = std::function<Verdict(const Packet &)>;

// An advertising report a node's host received (its receiver was on).
struct Heard {
    uint64_t at = 0;
    int node = -1;
    Bytes data;
};

struct Node {
    std::string module;
    void *handle = nullptr;
    sim_node_api_t sim{};
    pair_api_t pair{};
    bool on = false;
    // Out of range: it hears nothing and nobody hears it.
    bool away = false;
    uint32_t index = 0;
    uint64_t seed = 1;
    uint64_t heard = 0;
};

class World {
public:
    World();
    ~World();
    World(const World &) = delete;
    World &operator=(const World &) = delete;

    // Loads one more node from a module file; its index, or -1 with error().
    int add(const std::string &module);
    // Powers a node on (at the world's time); false on failure.
    bool boot(int i);
    // Powers it off; the heap blocks it left behind.
    size_t halt(int i);
    Node &node(int i) { return nodes_.at(static_cast<size_t>(i)); }
    pair_api_t &api(int i) { return nodes_.at(static_cast<size_t>(i)).pair; }

    uint64_t now() const { return now_; }
    void run_until(uint64_t t);
    void run_ms(uint64_t ms) { run_until(now_ + ms * 1000000ull); }
    // Runs until cond holds (checked every 10 ms) or limit_ms pass.
    bool run_until(const std::function<bool()> &cond, uint64_t limit_ms);

    std::vector<pair_event_t> events(int i);
    pair_state_t state(int i);
    const std::string &error() const { return error_; }
    uint64_t transmissions() const { return transmissions_; }

    // Every packet from now on is lost with probability rate (0..1), drawn from seed.
    void set_loss(uint64_t seed, double rate);
    // Decides the fate of every packet before the seeded loss does; empty: none.
    void set_pattern(Pattern p) { pattern_ = std::move(p); }
    // Every packet so far with its fate, in the order the events went on air.
    const std::vector<Packet> &radio() const { return radio_; }
    // Every advertising report the nodes' hosts received, in order.
    const std::vector<Heard> &heard() const { return heard_; }

private:
    struct Delivery {
        uint64_t at;
        uint64_t serial;
        int to;
        sim_rx_t rx;
        bool operator<(const Delivery &o) const { return at != o.at ? at < o.at : serial < o.serial; }
    };
    static void on_transmit(void *ctx, uint32_t node, const sim_adv_event_t *ev);
    static void on_bearer_rx(void *ctx, uint32_t node, uint64_t at_ns, uint8_t adv_type,
                             const uint8_t *addr, int8_t rssi, const uint8_t *data, uint8_t len);
    bool lose();

    std::vector<Node> nodes_;
    std::set<Delivery> pending_;
    uint64_t serial_ = 0;
    uint64_t now_ = 0;
    uint64_t transmissions_ = 0;
    uint64_t loss_state_ = 0;
    double loss_rate_ = 0.0;
    Pattern pattern_;
    std::vector<Packet> radio_;
    std::vector<Heard> heard_;
    sim_host_api_t host_{};
    std::string folder_;
    std::vector<std::string> files_;
    std::vector<std::string> names_;
    std::string error_;
};

}  // namespace pair_test
