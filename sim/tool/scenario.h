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

struct ScenarioNode {
    double x = 0.0; /* metres */
    double y = 0.0;
    bool relay = true;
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
};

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

    std::vector<Flow> traffic;
};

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
