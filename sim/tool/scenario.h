/*
 * A meshsim scenario: the nodes and where they stand, the radio, the keys and addresses
 * given to the nodes directly, the traffic, the duration and the seed. Read from a JSON
 * file or built in; every error names the file, the member and the reason.
 */
#ifndef SIM_SCENARIO_H
#define SIM_SCENARIO_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

/* What a node does beside sending and receiving: relay, nothing more, serve low power
 * nodes as a friend (and relay), sleep as a low power node that polls a friend, or
 * provision devices (and relay). */
enum class Role { relay, node, friend_node, lpn, provisioner };

struct ScenarioNode {
    double x = 0.0; /* metres */
    double y = 0.0;
    bool relay = true;
    Role role = Role::relay;
    uint16_t address = 0; /* unicast address */
};

/* One flow of access messages from one node. */
struct Flow {
    uint32_t from = 0;
    uint16_t to = 0;            /* unicast address of a node, or 0xFFFF for all nodes */
    uint16_t size = 8;          /* access payload octets (opcode included), 7 to 380 */
    uint32_t period_ms = 1000;  /* 0: only at the times below */
    uint32_t start_ms = 1000;
    uint32_t count = 0;         /* sends at the period; 0: until the end */
    std::vector<uint32_t> times_ms;
    bool publish = false;       /* sent with the node's publication (to unused) */
};

/* Something that happens to the network at a set time. */
struct Event {
    enum Type { iv_update, key_refresh, power_cycle, down, up };
    uint32_t at_ms = 0;
    Type type = iv_update;
    uint32_t node = 0;
    uint8_t phase = 0;          /* key_refresh: 1 to 3 that step alone; 0 the whole procedure */
    uint32_t step_ms = 3000;    /* key_refresh: between its phases */
    uint32_t off_ms = 0;        /* power_cycle: time switched off */
    bool has_key = false;       /* key_refresh: the new network key given */
    uint8_t net_key[16] = {};
};

struct Subscription {
    uint32_t node = 0;
    uint16_t group = 0;
};

struct Publication {
    uint32_t node = 0;
    uint16_t address = 0;
    uint8_t ttl = 0;            /* 0: the scenario's TTL */
};

/* Application key, bindings, subscriptions and publications. With a configuring node
 * (over_air), the nodes listed are given only the network key and their device key, and
 * the configuring node sends them the rest over the air with its Configuration Client;
 * every other node is given everything directly. */
struct Configuration {
    bool over_air = false;
    uint32_t by = 0;
    uint32_t start_ms = 0;
    std::vector<uint32_t> nodes;
    std::vector<Subscription> subscriptions;
    std::vector<Publication> publications;
};

/* One device the provisioner provisions: the bearer and the authentication method
 * (Bluetooth Mesh Profile values: method 0 no OOB, 1 static, 2 output, 3 input; the
 * action and size of output and input OOB). */
struct ProvDevice {
    enum Bearer { pb_adv, pb_gatt };
    uint32_t node = 0;
    Bearer bearer = pb_adv;
    uint16_t mtu = 0;             /* PB-GATT: the ATT_MTU the provisioner offers (0: its
                                     stack's default) */
    uint8_t method = 0;
    uint8_t action = 0;
    uint8_t size = 0;             /* output / input OOB: 1 to 8 digits or characters */
    bool has_static = false;      /* static OOB: the value given; else drawn from the seed */
    uint8_t static_oob[16] = {};
};

/* Devices that start unprovisioned: the provisioner node provisions them one at a time
 * from start_ms, gives them their addresses, keeps their device keys, and configures
 * them over the air afterwards. With walk, the provisioner is carried to each device in
 * turn (linked to it alone while provisioning it) and back to its place. Over PB-GATT
 * the provisioner connects to the device, so it must be in the device's range (by its
 * position or by walk): PB-GATT is not relayed. */
struct Provisioning {
    bool on = false;
    uint32_t by = 0;              /* the node with the role "provisioner" */
    uint32_t start_ms = 1000;
    bool walk = false;
    std::vector<ProvDevice> devices;
};

/* The method's name ("no OOB", "static OOB", "output OOB (numeric, 6)"...). */
std::string method_text(const ProvDevice &d);

struct Scenario {
    std::string name = "built-in";
    uint64_t seed = 1;
    double duration_s = 10.0;
    std::vector<ScenarioNode> nodes;

    /* Radio: a link exists when the receiver is within range (range model) or the
     * received power reaches the sensitivity (path-loss model); RSSI follows the
     * log-distance path loss either way. */
    bool path_loss_model = true;
    double range_m = 25.0;
    double tx_power_dbm = 0.0;
    double loss_at_1m_db = 40.0;
    double exponent = 3.5;
    double sensitivity_dbm = -90.0;
    double loss = 0.0;            /* probability a PDU is lost on a link */
    int capture_db = 10;          /* 0: no capture */
    uint32_t adv_delay_ms = 10;   /* advDelay: 0 to this per event */
    bool channel_rotation = true;
    bool random_addresses = true;
    bool bg_scan = true;

    uint8_t net_key[16] = {};
    uint8_t app_key[16] = {};
    uint32_t iv_index = 0x12345678;
    uint8_t ttl = 5;
    uint8_t retrans = 2;          /* network transmit count, sent and relayed */
    uint16_t retrans_interval_ms = 20;
    /* Secure network beacons of every node; 0: off, or every 2 s when an event needs
     * them (IV Update, Key Refresh). */
    uint32_t beacon_interval_ms = 0;

    std::vector<Flow> traffic;
    std::vector<Event> events;
    Configuration configuration;
    Provisioning provisioning;
};

/* The devices of the scenario's provisioning (nullptr when the node is none). */
const ProvDevice *prov_device_of(const Scenario &s, uint32_t node);

/* The node that publishes with a flow's publish, and the address it publishes to (0:
 * none). */
uint16_t publication_of(const Scenario &s, uint32_t node);
/* The groups the node subscribes to. */
std::vector<uint16_t> subscriptions_of(const Scenario &s, uint32_t node);

/* The built-in scenario: eight nodes in a line, ten metres apart, each hearing its
 * neighbours up to two places away; messages cross the relays end to end unsegmented
 * and segmented, and one goes to all nodes. */
Scenario default_scenario();

/* The built-in flows over s's nodes: first to last unsegmented, last to first
 * segmented, middle to all nodes. */
void default_traffic(Scenario &s);

/* A line or grid layout of n nodes `spacing` metres apart (grid as square as n allows). */
void lay_out(Scenario &s, uint32_t n, const std::string &layout, double spacing);

/* Reads a scenario file over the built-in defaults; false with a message
 * "FILE: MEMBER: REASON" in error. */
bool load_scenario(const std::string &path, Scenario &out, std::string &error);
/* The same from text (file names the source in messages). */
bool parse_scenario(const std::string &text, const std::string &file, Scenario &out,
                    std::string &error);

/* Received signal strength over d metres, and whether it makes a link. */
double rssi_at(const Scenario &s, double d);
bool linked(const Scenario &s, double d);

}  // namespace sim

#endif
