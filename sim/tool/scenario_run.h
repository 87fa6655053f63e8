/*
 * What a scenario does to the nodes beside its traffic: gives them their keys and roles,
 * configures them over the air, runs its events (IV Update, Key Refresh, power cycles,
 * nodes taken down and brought up) and watches every node's IV Update and Key Refresh
 * state, friendships and configuration, reporting each change as a timeline line.
 */
#ifndef SIM_SCENARIO_RUN_H
#define SIM_SCENARIO_RUN_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runner.h"
#include "scenario.h"

namespace sim {

class ScenarioRun {
public:
    /* A timeline line: the time, a word ("configured", "iv update"...) and the rest. */
    using Line = std::function<void(Time at, const char *word, const std::string &text)>;

    ScenarioRun(Runner &runner, const Scenario &s, Line line);

    /* Gives every node what it starts with and starts the roles; at the runner's time. */
    void start();
    /* The next time something is due (UINT64_MAX: nothing). */
    Time next_due() const;
    /* Does what is due at the runner's time and reports what changed since the last call. */
    void step();

    /* The nodes a message from `from` to dst is expected to reach. */
    uint32_t receivers(uint32_t from, uint16_t dst) const;
    /* Sends a flow's message: to its destination, or with the node's publication (dst
     * set to the publication's address); the send cause, -1 for a node that is down. */
    int send(const Flow &f, const std::vector<uint8_t> &payload, uint16_t &dst);
    bool is_lpn(uint32_t node) const;

    /* Counts for the summary. */
    struct Counts {
        uint32_t configured = 0;       /* nodes configured over the air */
        uint32_t not_configured = 0;
        uint32_t cfg_requests = 0;     /* requests sent, repetitions included */
        uint32_t friendships = 0;      /* established */
        uint32_t power_cycles = 0;
        uint32_t provisioned = 0;      /* devices provisioned */
        uint32_t prov_failed = 0;      /* devices whose provisioning failed */
        double prov_ms_total = 0;      /* time taken by the devices provisioned */
        double prov_ms_max = 0;
        double prov_ms_mean() const { return provisioned ? prov_ms_total / provisioned : 0.0; }
    };
    const Counts &counts() const { return counts_; }

private:
    struct Action {
        enum Kind {
            setup,
            restore,
            scheduled_event,
            kr_phase,
            power_on,
            lpn_search,
            cfg_next,
            prov_next,
            prov_check
        };
        Kind kind;
        uint32_t node;
        uint8_t phase;
        size_t event_index;
    };
    struct Request {
        uint32_t node;
        sim_cfg_req_t req;
        uint32_t status_opcode;
        std::string what;
    };
    /* What the runner remembers of a node: what it was given, what it accepted over the
     * air, and the state it stored, to bring it back after a power cycle. */
    struct NodeState {
        sim_mesh_setup_t setup;
        uint8_t new_key[16];
        bool has_new_key = false;
        bool configured = false;
        bool unprovisioned = false;  /* a device the provisioner has not provisioned */
        sim_prov_device_t device;    /* its settings */
        std::vector<std::string> accepted;
        /* Watched: */
        bool running = false;
        uint32_t iv_index = 0;
        uint8_t iv_update = 0;
        uint8_t kr_phase = 0;
        uint8_t lpn_state = 0;
        uint16_t lpn_friend = 0;
        uint32_t lpn_lost = 0;
        uint32_t lpn_no_offer = 0;
        bool lpn_searching = false;
        bool subs_sent = false;      /* its friend confirmed its subscription list */
        Time subs_sent_at = 0;
        uint8_t subs_tran = 0;
        bool subs_waiting = false;
        uint32_t boots = 0;
    };

    void boot(uint32_t node, bool restore);
    void run_event(const Event &ev, size_t index);
    void key_refresh_step(uint32_t node, uint8_t phase, const uint8_t key[16], bool everyone);
    void power_off(uint32_t node, const char *word);
    void power_on(uint32_t node);
    void restored(uint32_t node);
    Time boot_delay(uint32_t node, uint32_t boot) const;
    void lpn_search(uint32_t node);
    void prov_settings(uint32_t node, const ProvDevice &d);
    void prov_next();
    void prov_check();
    void prov_done(bool ok, const std::string &why);
    void walk(bool there);
    void build_requests();
    void cfg_send();
    void cfg_check();
    void watch();
    void at(Time t, const Action &a) { actions_.emplace(t, a); }
    std::string name(uint32_t node) const;

    Runner &r_;
    const Scenario &s_;
    Line line_;
    std::vector<NodeState> nodes_;
    std::multimap<Time, Action> actions_;
    std::vector<Request> requests_;
    size_t cfg_next_ = 0;       /* the request on its way */
    bool cfg_waiting_ = false;
    Time cfg_sent_at_ = 0;
    uint32_t cfg_attempts_ = 0;
    uint32_t cfg_refused_ = 0;  /* sends refused in a row */
    size_t cfg_seen_ = 0;       /* statuses looked at */
    /* Provisioning: the device on its way, when it started, what both sides had counted
     * before it, and the provisioner's links while it is carried to the device. */
    size_t prov_next_ = 0;
    Time prov_started_ = 0;
    Time prov_completed_ = 0;     /* both sides completed; the link still closing */
    uint32_t prov_attempts_ = 0;  /* link openings refused in a row */
    sim_prov_status_t prov_base_p_{};
    sim_prov_status_t prov_base_d_{};
    std::vector<std::pair<uint32_t, Link>> walk_links_;
    bool walked_ = false;         /* the provisioner stands at the device */
    bool beacons_ = false;
    bool iv_test_mode_ = false;
    bool watch_ = false;
    Counts counts_;
};

}  // namespace sim

#endif
