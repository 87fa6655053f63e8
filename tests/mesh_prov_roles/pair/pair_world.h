// Node images loaded side by side, each a private copy of its module file (so every node
// keeps its own lattice, role, host stack and virtual clock), on a direct radio: every
// advertising event a node's controller starts reaches every other powered, reachable
// node when its first PDU ends, and is heard there if that node's receiver is on. The
// world owns the overall clock and advances all nodes in lockstep, as the simulator's
// runner does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pair_api.h"
#include "sim_node_api.h"

namespace pair_test {

using Bytes = std::vector<uint8_t>;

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

private:
    struct Delivery {
        uint64_t at;
        uint64_t serial;
        int to;
        sim_rx_t rx;
        bool operator<(const Delivery &o) const { return at != o.at ? at < o.at : serial < o.serial; }
    };
    static void on_transmit(void *ctx, uint32_t node, const sim_adv_event_t *ev);

    std::vector<Node> nodes_;
    std::set<Delivery> pending_;
    uint64_t serial_ = 0;
    uint64_t now_ = 0;
    uint64_t transmissions_ = 0;
    sim_host_api_t host_{};
    std::string folder_;
    std::vector<std::string> files_;
    std::vector<std::string> names_;
    std::string error_;
};

}  // namespace pair_test
