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

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "due_queue.h"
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
    /* Each node's device log into its own file in this folder, named after the node
     * ("node3.log"); empty: none. The folder must exist. */
    std::string log_dir;
    std::string module;         /* node module; empty: NodeLoader's default */
    /* Per node, another module than `module` (an empty entry, or a node past the end,
     * takes `module`): e.g. the device and provisioner images side by side. */
    std::vector<std::string> node_modules;
    uint32_t adv_delay_max_us = 0; /* advDelay of every advertising event: 0 to this */
    bool random_addr = false;   /* random static device addresses drawn from the seed */
    /* One loaded copy of the module for every node, its data swapped per node (see
     * NodeLoader); nodes reached through node_symbol then need private copies. */
    bool share_code = false;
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

/* An access message a node's model received. */
struct AccessRx {
    Time at;
    uint32_t node;
    uint16_t src;
    uint16_t dst;
    uint8_t ttl;
    std::vector<uint8_t> payload;
};

/* A completed task of a node's application. */
/* A status message a node's Configuration Client parsed. */
struct CfgStatus {
    Time at;
    uint32_t node;
    sim_cfg_status_t st;
};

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
    /* The device address node i was given (public, or random static). */
    const uint8_t *address(uint32_t node) const { return addrs_[node].data(); }
    bool random_addresses() const { return random_addr_; }

    /* Writes every PDU to a pcap capture from now on; false when it cannot be opened. */
    bool open_capture(const std::string &path);
    /* False when any PDU or the end of the file could not be written. */
    bool close_capture();
    /* Closes the device log files (see RunnerOptions::log_dir); false when any line
     * could not be written. */
    bool close_logs();

    /* ---- the nodes' applications ---- */
    void send(uint32_t node, const sim_send_t &req);
    void traffic(uint32_t node, uint32_t period_ms, uint32_t first_ms, const sim_send_t &tmpl);
    void scan(uint32_t node, bool on);
    sim_node_stats_t stats(uint32_t node);

    /* ---- the nodes' mesh stacks ---- */
    /* Gives a node keys, addresses and bindings directly; the keys are remembered for
     * the capture's keys file. */
    void mesh_setup(uint32_t node, const sim_mesh_setup_t &setup);
    /* Remembers the setup's keys for the keys file without giving them to a node (a new
     * network key of a Key Refresh, a new IV index). */
    void add_key_rows(const sim_mesh_setup_t &setup, uint32_t iv_index);
    void add_key_rows(const sim_mesh_setup_t &setup) { add_key_rows(setup, setup.iv_index); }
    /* A lower-transport PDU through the node's network layer; net_send's cause, -1 for
     * a node that is not running. */
    int net_send(uint32_t node, uint16_t dst, uint8_t ttl, bool ctl,
                 const std::vector<uint8_t> &pdu);
    /* An access payload through the node's access layer; the send cause, -1 for a node
     * that is not running. */
    int access_send(uint32_t node, uint16_t dst, uint8_t ttl, const std::vector<uint8_t> &payload);
    sim_mesh_stats_t mesh_stats(uint32_t node);

    /* ---- the nodes' friendship roles (see sim_node_api_t); -1 for a node that is not
     * running ---- */
    int friend_start(uint32_t node, uint8_t lpn_num, uint8_t queue_size);
    int lpn_start(uint32_t node, const sim_lpn_params_t &params);
    int lpn_clear(uint32_t node);
    int lpn_sub_list(uint32_t node, const std::vector<uint16_t> &addrs, bool add);
    sim_friendship_t friendship(uint32_t node);
    void iv_update(uint32_t node, int op);
    int key_refresh(uint32_t node, uint8_t phase, const uint8_t new_key[16]);
    /* The node's IV index, sequence number and key state (zeros for a node that is not
     * running). */
    sim_mesh_state_t mesh_state(uint32_t node);
    /* A Configuration request from the node's Configuration Client (see
     * sim_node_api_t); the send cause, -1 for a node that is not running or has none. */
    int cfg_request(uint32_t node, const sim_cfg_req_t &req);
    /* Publishes an access payload with the node model's publication state; the send
     * cause, -1 for a node that is not running or cannot publish. */
    int publish(uint32_t node, const std::vector<uint8_t> &payload);

    /* ---- power ---- */
    /* Switches a node off: it stops (its heap blocks given back; the count it failed to
     * give back is returned), hears and sends nothing, and its clock stands. With
     * keep_flash its flash survives (for a node image that can keep it) and the next
     * power_on restores what it stored. */
    size_t power_off(uint32_t node, bool keep_flash = false);
    /* Switches it on again at the runner's time: a fresh boot with nothing configured
     * but what a power_off with keep_flash left in its flash; false when it was running
     * or did not start. */
    bool power_on(uint32_t node);
    bool running(uint32_t node) const { return node < nodes() && nodes_[node].started; }
    /* Power cycle at the runner's time: the node keeps only its flash, boots again and
     * restores what it stored. The heap blocks the old run failed to give back; -1 for a
     * node that is not running or did not start again (then it is off). */
    int power_cycle(uint32_t node);

    /* ---- provisioning (node images with a role; see sim_node_api_t) ---- */
    /* The device image's settings; 0 when taken, -1 otherwise. */
    int prov_device(uint32_t node, const sim_prov_device_t &dev);
    /* The provisioner image starts a procedure; 0 when its link opening started. */
    int prov_start(uint32_t node, const sim_prov_req_t &req);
    /* How provisioning went on the node (zeros for a node without a role). */
    sim_prov_status_t prov_status(uint32_t node);
    /* The node's application closes its provisioning bearer; 0 when one was closed. */
    int prov_disconnect(uint32_t node);

    /* ---- proxy over GATT (see sim_node_api_t); -1 or zeros for a node without ---- */
    int proxy_start(uint32_t node);
    /* Node `node` connects as proxy client to node `proxy` (offering ATT MTU mtu, 0: the
     * stack's default). */
    int proxy_connect(uint32_t node, uint32_t proxy, uint16_t mtu = 0);
    int proxy_filter(uint32_t node, uint8_t opcode, const std::vector<uint16_t> &addrs);
    sim_proxy_state_t proxy_state(uint32_t node);
    int proxy_write_raw(uint32_t node, const std::vector<uint8_t> &seg);
    int proxy_disconnect(uint32_t node);
    /* Node Identity advertising of a proxy node; a client looking for a node by it. */
    int proxy_identity(uint32_t node, bool on);
    int proxy_find(uint32_t node, uint16_t addr, uint16_t mtu = 0);

    /* Rows of Wireshark's Bluetooth Mesh network key table for every NetKey, AppKey and
     * IV index given to the nodes, as "btmesh_nw_keys:" followed by the quoted row. */
    /* Device keys given to the nodes become rows of the device key table
     * ("btmesh_dev_keys:", key and unicast address); Label UUIDs added here rows of the
     * label table ("btmesh_label_uuids:"), for messages to virtual addresses. */
    void add_label_uuid(const uint8_t label[16]);
    std::vector<std::string> key_rows() const;
    /* Writes the rows, one a line, to capture_path + ".keys"; false on failure. */
    bool write_keys_file(const std::string &capture_path) const;
    /* The tshark command line that decodes the capture with those keys. */
    std::string tshark_command(const std::string &capture_path) const;

    /* ---- the clock ---- */
    void run_until(Time t);
    void run_for(Time d) { run_until(now_ + d); }
    /* Node runs done so far. */
    uint64_t node_steps() const { return steps_; }

    /* ---- observations ---- */
    void record(bool on) { record_ = on; }
    /* Called for every access message a node's model receives, recorded or not. */
    void on_access(std::function<void(const AccessRx &)> fn) { access_fn_ = std::move(fn); }
    const std::vector<BearerRx> &bearer_rx() const { return bearer_; }
    const std::vector<SentTask> &sent() const { return sent_; }
    const std::vector<AccessRx> &access_rx() const { return access_; }
    /* Every status the nodes' Configuration Clients parsed, recorded or not. */
    const std::vector<CfgStatus> &cfg_status() const { return cfg_status_; }

    /* Stops every node; returns the heap blocks they failed to give back. */
    size_t stop();

    /* ---- radios that are no loaded node ---- */
    /* One more radio on the medium (after the nodes): it hears under the medium's rules
     * (fn gets each report) and sends through medium().transmit with its index, which
     * is returned. Links and its receiver are the caller's to set. */
    uint32_t add_station(std::function<void(Time, const sim_rx_t &)> fn);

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
        uint32_t boots = 0;
        NodeLoader *loader = nullptr; /* the loader of its module, and its copy there */
        size_t copy = 0;
        /* Shared code: reports heard but not yet handed to the node. Handing one over
         * only queues it in the node's event loop, so it can wait until the node's data
         * is swapped in anyway (to run, or for any other call), in the same order. */
        std::vector<std::pair<Time, sim_rx_t>> rx_pending;
        /* Nothing has called into the node since due and clock were read from it. */
        bool settled = false;
        Time clock = 0; /* the node's own clock then */
    };

    bool start_node(uint32_t i);

    static void on_transmit(void *ctx, uint32_t node, const sim_adv_event_t *ev);
    static void on_scan(void *ctx, uint32_t node, uint64_t at, int on, uint16_t interval,
                        uint16_t window);
    static void on_bearer_rx(void *ctx, uint32_t node, uint64_t at, uint8_t adv_type,
                             const uint8_t *addr, int8_t rssi, const uint8_t *data, uint8_t len);
    static void on_sent(void *ctx, uint32_t node, uint64_t at, uint32_t cb_data, int stat);
    static void on_cfg_status(void *ctx, uint32_t node, uint64_t at, const sim_cfg_status_t *st);
    static void on_access_rx(void *ctx, uint32_t node, uint64_t at, uint16_t src, uint16_t dst,
                             uint8_t ttl, const uint8_t *payload, uint16_t len);
    /* Brings a node's clock to the runner's before the runner calls into it. */
    bool sync(uint32_t node);
    static void on_transmit_ext(void *ctx, uint32_t node, const sim_ext_adv_event_t *ev);
    static void on_ll(void *ctx, uint32_t node, uint64_t at, const sim_ll_msg_t *msg);
    static void on_log(void *ctx, uint32_t node, const char *text, size_t len);
    void write_log(uint32_t node, const char *text, size_t len);

    void update_due(uint32_t i);
    /* An optional entry of a running node's table: its clock brought to the runner's,
     * the call, then what it scheduled taken note of; -1 for a node that is not running
     * or has no such entry. */
    template <typename... Params, typename... Args>
    int call(uint32_t node, int (*sim_node_api_t::*entry)(Params...), Args... args)
    {
        if (!sync(node) || nodes_[node].api.*entry == nullptr)
            return -1;
        const int rc = (node_api(node).*entry)(args...);
        update_due(node);
        return rc;
    }
    /* The state an optional entry reports (zeros for a node that is not running or has
     * no such entry). */
    template <typename T>
    T read_state(uint32_t node, void (*sim_node_api_t::*entry)(T *))
    {
        T out;
        std::memset(&out, 0, sizeof(out));
        if (sync(node) && nodes_[node].api.*entry != nullptr)
            (node_api(node).*entry)(&out);
        return out;
    }
    /* The node's table, its data made the module's first (shared code) and the reports
     * still waiting for it handed over. */
    sim_node_api_t &node_api(uint32_t i)
    {
        Node &n = nodes_[i];
        n.loader->activate(n.copy);
        n.settled = false;
        if (!n.rx_pending.empty())
            hand_over_rx(n);
        return n.api;
    }
    void hand_over_rx(Node &n);
    /* A report for node i at time at (see Node::rx_pending). */
    void deliver_rx(uint32_t i, Time at, const sim_rx_t &rx);
    void sync_all();

    NodeLoader loader_;
    std::map<std::string, std::unique_ptr<NodeLoader>> node_loaders_; /* other modules */
    Medium medium_;
    PcapWriter capture_;
    sim_host_api_t host_{};
    /* Device log files, opened on a node's first line; only a bounded number stay open
     * at once (thousands of nodes), the others are opened again to append. */
    std::vector<FILE *> log_files_;
    std::vector<uint8_t> log_started_;
    size_t logs_open_ = 0;
    bool log_failed_ = false;
    std::vector<Node> nodes_;
    std::vector<std::string> names_;
    std::vector<std::array<uint8_t, SIM_ADV_ADDR_LEN>> addrs_;
    bool random_addr_ = false;
    RunnerOptions opts_;
    DueQueue queue_; /* the nodes with something due, by time then index */
    Time now_ = 0;
    uint64_t steps_ = 0;
    bool record_ = true;
    bool stopped_ = false;
    std::vector<BearerRx> bearer_;
    std::vector<SentTask> sent_;
    std::vector<AccessRx> access_;
    std::vector<CfgStatus> cfg_status_;
    std::function<void(const AccessRx &)> access_fn_;
    std::vector<std::function<void(Time, const sim_rx_t &)>> stations_;
    std::set<std::string> key_rows_;
    std::string error_;
};

}  // namespace sim

#endif
