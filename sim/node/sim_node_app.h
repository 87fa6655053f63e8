/*
 * The application side of one simulated mesh node: what a firmware's main and GAP
 * callbacks do around lattice, written once for the host.
 *
 * boot() brings the node up on the host platform of the current process (or of the
 * current loaded copy, when every node is its own copy of the node module): fresh
 * virtual clock, register space, host stack with lekit, mesh task, the mesh node
 * configured (one element with the configuration server and a vendor model), the GAP
 * scheduler started, and the stack started. From then on:
 *  - the host stack's application messages (device and connection state) are posted to
 *    the mesh task as MESH_BT_STATUS_UPDATE and handed to gap_sched_handle_bt_status_msg;
 *  - MESH_GAP_SCHEDULER_TIMEOUT goes to gap_sched_timer_timeout;
 *  - the stack's callbacks go to the scheduler: advertising parameters confirmed
 *    (gap_sched_adv_params_set_done), one-shot event ended (gap_sched_adv_done),
 *    advertising report (gap_sched_handle_adv_report);
 *  - send requests (MESH_APP_MSG) take a scheduler task, fill it and submit it.
 *
 * The mesh stack (mesh/stack) is the node's real one: advertising reports are observed
 * on their way to the scheduler, which hands them to the stack's bearer.
 */
#ifndef SIM_NODE_APP_H
#define SIM_NODE_APP_H

#include <cstdint>
#include <functional>
#include <cstdio>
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
    FILE *log_out = nullptr;     /* its log lines go here (printed even without print_log) */
    /* Both friendship roles supported (off until started), with key-table room for the
     * credentials of three friendships; false: neither role, one subnet key beside the
     * primary one. */
    bool friendship = true;
    /* Device key slots: its own and those of the nodes it configures (or provisions). */
    uint16_t dev_key_num = 16; /* its own and those of up to 15 nodes it configures */
    /* An unprovisioned device's firmware: the provisioning feature on, unprovisioned
     * device beacons, its relay on and what it is given kept in its flash. */
    bool prov_device = false;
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

/* Keys, addresses and bindings given to a node directly (what provisioning and
 * configuration would give it). */
struct MeshSetup {
    uint16_t unicast_addr = 0x0001;
    uint32_t iv_index = 0;
    bool iv_update = false;
    uint8_t ttl = 7;
    bool relay = false;
    uint16_t net_key_index = 0;     /* global NetKey Index */
    uint8_t net_key[16] = {};
    bool has_app_key = true;
    uint16_t app_key_index = 0;     /* global AppKey Index, bound to the node's model */
    uint8_t app_key[16] = {};
    uint8_t dev_key[16] = {};
    std::vector<uint16_t> subscriptions;  /* group addresses of the node's model */
    uint8_t net_trans_count = 0;    /* repetitions after the first transmission */
    uint8_t net_trans_steps = 0;    /* (steps + 1) x 10 ms between them */
    uint8_t relay_retrans_count = 0;
    uint8_t relay_retrans_steps = 0;
    uint32_t seq = 0;
    bool snb = false;               /* send secure network beacons */
    uint16_t snb_interval = 0;      /* units of 100 ms, 0: the default 10 s */
    bool store = false;             /* keep accepted configuration in the node's flash */
    bool store_setup = false;       /* with store: also store what this setup gives */
};

/* The node's IV index, sequence number and subnet key state. */
struct MeshState {
    bool provisioned = false;
    uint32_t iv_index = 0;
    bool iv_update = false;
    bool iv_pend = false;
    uint32_t iv_tx = 0;             /* IV index of the PDUs it sends */
    uint32_t seq = 0;
    uint8_t key_state = 0;          /* of network key entry 0 */
    uint8_t key_refresh_phase = 0;
    uint8_t tx_nid = 0xFF;          /* NID of the key it transmits with; 0xFF: none */
    uint8_t tx_net_id[8] = {};
};

/* An access message the node's model received. */
struct AccessRx {
    uint16_t src;
    uint16_t dst;
    uint8_t ttl;
    uint32_t opcode;
    std::vector<uint8_t> payload;
};

/* The vendor model every simulated node has on its primary element (company 0x005D). */
constexpr uint32_t SIM_MODEL_ID = 0x0001005Du;

struct Stats {
    uint64_t submitted = 0;          /* tasks handed to gap_sched_try */
    uint64_t completed = 0;          /* completion callbacks */
    uint64_t no_task = 0;            /* requests dropped: the pool was empty */
    uint64_t bearer_rx = 0;          /* bearer_adv_receive calls */
    uint64_t mesh_run = 0;           /* mesh_run calls */
    uint64_t refused_msgs = 0;       /* messages the mesh task's queue refused */
    uint64_t access_rx = 0;          /* access messages the node's model received */
    /* The lower transport, counted from its log records: segments put on air (first
     * transmissions and retransmissions), Segment Acknowledgments sent, and
     * acknowledgments taken for the node's own segmented transmission. */
    uint64_t seg_sent = 0;
    uint64_t seg_acks_sent = 0;
    uint64_t seg_acks_taken = 0;
    /* Outcomes of the model's sends reported to it, by mesh_msg_send_stat_t. */
    uint64_t send_stat[8] = {};
};

/* Observation hooks (all optional). */
struct Hooks {
    std::function<void(uint8_t adv_type, const uint8_t *addr, bool random, int8_t rssi,
                       const uint8_t *data, uint8_t len)> bearer_rx;
    std::function<void(uint32_t cb_data, mesh_msg_send_stat_t stat)> sent;
    std::function<void(const AccessRx &rx)> access_rx;
};

/* The connection index (gap_link_table) of a host-stack link, MESH_PROXY_LINK_INVALID
 * when no connection has it. */
uint8_t conn_id_of(uint16_t link_id);

void boot(const Config &cfg);
/* Stops the scheduler and the mesh task; returns the heap leak report (empty when
 * every block was returned). */
std::string shutdown();

void set_hooks(Hooks hooks);

/* Gives the node keys, addresses, IV index, relay state and subscriptions and makes it
 * a provisioned node as a restart from stored state would: the IV index timer runs
 * (with the long tick count of a restart, so a first IV index seen may be recovered at
 * once) and, with snb, the secure network beacons start. */
void mesh_setup(const MeshSetup &setup);
/* The vendor model every node has (its information record). */
struct _mesh_model_info_t *model_info();
MeshState mesh_state();
/* Sends a lower-transport PDU through the network layer (net_send) from the node's
 * primary address with its next sequence number; the result is net_send's cause. */
int net_send_pdu(uint16_t dst, uint8_t ttl, bool ctl, const std::vector<uint8_t> &trans_pdu);
/* Sends an access payload (opcode first) from the node's model with its application
 * key through the access layer; the result is the send cause. */
int access_send_msg(uint16_t dst, uint8_t ttl, const std::vector<uint8_t> &payload);

/* ---- friendship ---- */

/* A low power node's friend search. */
struct LpnParams {
    uint32_t poll_interval = 100;   /* units of 100 ms */
    uint32_t poll_timeout = 300;    /* units of 100 ms, above the interval */
    uint8_t min_queue_size_log = 2;
    uint8_t rx_window_factor = 0;   /* 0..3: 1, 1.5, 2, 2.5 */
    uint8_t rssi_factor = 0;
    uint8_t rx_delay = 10;          /* ms */
};

/* The friendship state of the node: its low power role's slot 0 and its friend role's
 * slots, with the notifications each has had. */
struct Friendship {
    int lpn_state = 0;              /* lpn_fsm_t; 0 when the role is not started */
    uint16_t lpn_friend = 0;        /* the friend, or the last one */
    uint16_t lpn_frnd_key = 0;      /* network key entry of the credentials */
    uint8_t lpn_tran_num = 0;
    uint32_t lpn_events[4] = {};    /* by lpn_cb_type_t */
    struct Slot {
        int state;                  /* fn_fsm_t */
        uint16_t lpn_addr;
        uint8_t queued;             /* entries in its friend queue */
        uint8_t sub_count;
        bool clearing;              /* Friend Clear to the previous friend repeating */
    };
    std::vector<Slot> fn_slots;     /* empty when the friend role is not started */
    uint32_t fn_events[4] = {};     /* by fn_cb_type_t */
    uint32_t iv_index = 0;
    bool iv_update = false;
    uint8_t key_refresh_phase = 0;  /* of the subnet (network key entry 0) */
};

/* Starts the friend role with lpn_num LPN slots of queue_size entries. */
bool friend_start(uint8_t lpn_num, uint8_t queue_size);
/* Starts the low power role (one friendship) if needed and looks for a friend on the
 * subnet; the result is the lpn_req_reason_t. */
int lpn_start(const LpnParams &params);
/* Ends the friendship with Friend Clear; false when there is none. */
bool lpn_clear();
/* Adds (add) or removes addresses of the subscription list at the friend. */
bool lpn_sub_list(const std::vector<uint16_t> &addrs, bool add);
Friendship friendship();
/* IV Update of the node: 1 enters the in-progress state at IV index + 1, 0 returns to
 * normal, 2 switches the duration rules off (test mode). */
void iv_update(int op);
/* Key Refresh of the subnet on this node: phase 1 with the new key (friendship
 * credentials from it too), 2 and 3 the next steps. False when refused. */
bool key_refresh(uint8_t phase, const uint8_t new_key[16]);

/* ---- proxy over GATT ---- */

/* The node's Mesh Proxy Service context and its link. */
struct ProxyState {
    bool attached = false;
    bool client = false;            /* the link is the node's own connection as central */
    bool ready = false;             /* client: the proxy's Data Out notifications are on */
    uint16_t mtu = 23;
    uint8_t filter_type = 0;
    std::vector<uint16_t> filter;
    bool status_received = false;   /* client: the last Filter Status */
    uint8_t status_filter_type = 0;
    uint16_t status_list_size = 0;
    uint32_t disconnections = 0;    /* proxy links that went down since boot */
    uint16_t disc_cause = 0;        /* the host's cause of the last one */
    uint32_t identity_checked = 0;  /* client: Node Identity advertisements checked */
    uint32_t identity_matched = 0;  /* of them, the ones of the node looked for */
};

/* Proxy server: the proxy feature on and proxy service advertising. A client that
 * connects gets the service's context with an empty accept list. */
bool proxy_start();
/* Proxy client: connects to the node with this address; once connected the ATT MTU is
 * exchanged (the node offering mtu, 0: the stack's default), the Mesh Proxy Service and
 * its characteristics are discovered and the proxy's Data Out notifications turned on. The node's own network
 * PDUs then go over the link (its context lets every destination through) and what the
 * proxy sends reaches its network layer. */
bool proxy_connect(const uint8_t peer_addr[6], uint16_t mtu);
/* Proxy client: a proxy configuration message (opcode and parameters) to the proxy. */
bool proxy_cfg_send(const std::vector<uint8_t> &msg);
ProxyState proxy_state();
/* Proxy client: one raw segment to the proxy's Data In; ending the connection. */
bool proxy_write_raw(const std::vector<uint8_t> &seg);
bool proxy_disconnect();
/* Proxy node: Node Identity advertising for every subnet, for its limited time (on), or
 * off from the next tick. */
bool proxy_identity(bool on);
/* Proxy client: connects (as proxy_connect) to the first node heard advertising the
 * Node Identity of unicast address addr on one of this node's subnets. */
bool proxy_find(uint16_t addr, uint16_t mtu);

/* Queues a send request for the mesh task (callable from outside the event loop). */
void send(const SendRequest &req);
/* Sends `tmpl` every period_ms, the first time first_ms from now; period 0 stops. */
void set_traffic(uint32_t period_ms, uint32_t first_ms, const SendRequest &tmpl);
/* Switches background scanning from the mesh task. */
void scan(bool on);

const Stats &stats();

}  // namespace sim_app

#endif /* SIM_NODE_APP_H */
