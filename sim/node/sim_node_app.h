/*
 * The application side of one simulated mesh node: what a firmware's main and GAP
 * callbacks do around lattice, written once for the host.
 *
 * boot() brings the node up on the host platform of the current process (or of the
 * current loaded copy, when every node is its own copy of the node module): fresh
 * virtual clock, register space, host stack with lekit, mesh task, the GAP scheduler
 * configured and started, and the stack started. From then on:
 *  - the host stack's application messages (device and connection state) are posted to
 *    the mesh task as MESH_BT_STATUS_UPDATE and handed to gap_sched_handle_bt_status_msg;
 *  - MESH_GAP_SCHEDULER_TIMEOUT goes to gap_sched_timer_timeout;
 *  - the stack's callbacks go to the scheduler: advertising parameters confirmed
 *    (gap_sched_adv_params_set_done), one-shot event ended (gap_sched_adv_done),
 *    advertising report (gap_sched_handle_adv_report);
 *  - send requests (MESH_APP_MSG) take a scheduler task, fill it and submit it.
 *
 * The library's two calls into the mesh stack outside it that nothing else provides
 * yet, mesh_run and bearer_adv_receive, are defined here weakly: they count and report
 * to the hooks below, and give way to a real mesh stack linked beside.
 */
#ifndef SIM_NODE_APP_H
#define SIM_NODE_APP_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gap_scheduler.h"
#include "host_rtos.h"

namespace sim_app {

struct Config {
    uint8_t bd_addr[6] = {0x01, 0x00, 0x00, 0x00, 0x00, 0xC0}; /* least significant first */
    bool bg_scan = true;
    host_rtos::Time start = 0;   /* virtual time the node's clock starts at */
    uint64_t seed = 1;           /* the node's random source (plt_rand) */
    bool print_log = false;
    std::string name;            /* printed in front of the node's log lines */
};

/* One advertising task to send. */
struct SendRequest {
    std::vector<uint8_t> adv_data;   /* complete advertising data, at most 31 octets */
    gap_sched_type_t type = GAP_SCHED_TYPE_ADV;
    uint8_t retrans_count = 0;
    uint16_t retrans_interval = 0;
    uint32_t idle_time = 0;
    uint32_t scan_time = 0;
    uint32_t cb_data = 0;            /* handed back with the completion */
};

struct Stats {
    uint64_t submitted = 0;          /* tasks handed to gap_sched_try */
    uint64_t completed = 0;          /* completion callbacks */
    uint64_t no_task = 0;            /* requests dropped: the pool was empty */
    uint64_t bearer_rx = 0;          /* bearer_adv_receive calls */
    uint64_t mesh_run = 0;           /* mesh_run calls */
    uint64_t refused_msgs = 0;       /* messages the mesh task's queue refused */
};

/* Observation hooks (all optional). */
struct Hooks {
    std::function<void(uint8_t adv_type, const uint8_t *addr, bool random, int8_t rssi,
                       const uint8_t *data, uint8_t len)> bearer_rx;
    std::function<void(uint32_t cb_data, mesh_msg_send_stat_t stat)> sent;
};

void boot(const Config &cfg);
/* Stops the scheduler and the mesh task; returns the heap leak report (empty when
 * every block was returned). */
std::string shutdown();

void set_hooks(Hooks hooks);

/* Queues a send request for the mesh task (callable from outside the event loop). */
void send(const SendRequest &req);
/* Sends `tmpl` every period_ms, the first time first_ms from now; period 0 stops. */
void set_traffic(uint32_t period_ms, uint32_t first_ms, const SendRequest &tmpl);
/* Switches background scanning from the mesh task. */
void scan(bool on);

const Stats &stats();

}  // namespace sim_app

#endif /* SIM_NODE_APP_H */
