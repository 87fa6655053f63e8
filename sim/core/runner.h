/*
 * Multi-node runner: loads one private copy of the node module per node, owns the
 * overall virtual clock and the radio medium, and advances everything in lockstep.
 *
 * The clock moves to the earliest of: the end of the next PDU on the medium and the
 * next due entry of any node. At that time the medium first finishes its PDUs (which
 * hands reports to receiving nodes), then every node with something due runs, in node
 * order. Nothing depends on real time or on anything but the seed, so a run is
 * reproducible byte for byte.
 */
#ifndef SIM_RUNNER_H
#define SIM_RUNNER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "medium.h"
#include "node_loader.h"
#include "pcap_writer.h"
#include "sim_node_api.h"

namespace sim {

struct RunnerOptions {
    uint32_t nodes = 10;
    uint64_t seed = 1;
    bool bg_scan = true;        /* every node scans in the background */
    bool print_log = false;     /* print the nodes' device logs */
    std::string module;         /* node module; empty: NodeLoader's default */
};

/* What a node's bearer received. */
struct BearerRx {
    Time at;
    uint32_t node;
    uint8_t adv_type;
    uint8_t addr[SIM_ADV_ADDR_LEN];
    int8_t rssi;
    std::vector<uint8_t> data;
};

/* A completed task of a node's application. */
struct SentTask {
    Time at;
    uint32_t node;
    uint32_t cb_data;
    int stat;
};

class Runner {
public:
    explicit Runner(const RunnerOptions &opts);
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    /* False (with error()) when the nodes could not be loaded or started. */
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }

    uint32_t nodes() const { return static_cast<uint32_t>(nodes_.size()); }
    Medium &medium() { return medium_; }
    Time now() const { return now_; }

    /* The public device address of node i, least significant octet first. */
    static void address_of(uint32_t index, uint8_t out[SIM_ADV_ADDR_LEN]);

    /* Writes every PDU to a pcap capture from now on; false when it cannot be opened. */
    bool open_capture(const std::string &path);
    void close_capture();

    /* ---- the nodes' applications ---- */
    void send(uint32_t node, const sim_send_t &req);
    void traffic(uint32_t node, uint32_t period_ms, uint32_t first_ms, const sim_send_t &tmpl);
    void scan(uint32_t node, bool on);
    sim_node_stats_t stats(uint32_t node);

    /* ---- the clock ---- */
    void run_until(Time t);
    void run_for(Time d) { run_until(now_ + d); }
    /* Node runs done so far. */
    uint64_t node_steps() const { return steps_; }

    /* ---- observations ---- */
    void record(bool on) { record_ = on; }
    const std::vector<BearerRx> &bearer_rx() const { return bearer_; }
    const std::vector<SentTask> &sent() const { return sent_; }

    /* Stops every node; returns the heap blocks they failed to give back. */
    size_t stop();

    /* ---- nodes driven from outside ---- */
    /* A symbol the node's module exports beside its entry (NULL when none). */
    void *node_symbol(uint32_t node, const char *name);
    /* After a call into a node from outside the clock: takes note of what it scheduled. */
    void refresh(uint32_t node);

private:
    struct Node {
        sim_node_api_t api{};
        std::optional<Time> due;
        bool started = false;
    };

    static void on_transmit(void *ctx, uint32_t node, const sim_adv_event_t *ev);
    static void on_scan(void *ctx, uint32_t node, uint64_t at, int on, uint16_t interval,
                        uint16_t window);
    static void on_bearer_rx(void *ctx, uint32_t node, uint64_t at, uint8_t adv_type,
                             const uint8_t *addr, int8_t rssi, const uint8_t *data, uint8_t len);
    static void on_sent(void *ctx, uint32_t node, uint64_t at, uint32_t cb_data, int stat);
    static void on_transmit_ext(void *ctx, uint32_t node, const sim_ext_adv_event_t *ev);
    static void on_ll(void *ctx, uint32_t node, uint64_t at, const sim_ll_msg_t *msg);

    void update_due(uint32_t i);
    void sync_all();

    NodeLoader loader_;
    Medium medium_;
    PcapWriter capture_;
    sim_host_api_t host_{};
    std::vector<Node> nodes_;
    std::vector<std::string> names_;
    std::set<std::pair<Time, uint32_t>> queue_;
    Time now_ = 0;
    uint64_t steps_ = 0;
    bool record_ = true;
    bool stopped_ = false;
    std::vector<BearerRx> bearer_;
    std::vector<SentTask> sent_;
    std::string error_;
};

}  // namespace sim

#endif
