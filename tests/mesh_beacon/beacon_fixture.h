/*
 * Fixture of the beacon tests: one node brought up the way the simulator brings up each
 * of its nodes (virtual clock, host stack and controller, mesh task, GAP scheduler
 * started), the mesh task dispatching MESH_BEACON_TIMEOUT to beacon_send, and a node
 * record configured with small key tables.
 *
 * The objects outside the library that the beacons call are test doubles defined here:
 * the advertising bearer (bearer_send records every PDU with the task's settings, then
 * drops the task or, in on-air mode, fills the AD header and submits the task to the
 * scheduler), the proxy service's send, the PB-ADV link check, the application's device
 * information callback, the transport's busy check and the friendship roles' key
 * refresh. TearDown turns beacons off, releases the node and requires every heap block
 * and timer back.
 */
#ifndef MESH_BEACON_FIXTURE_H
#define MESH_BEACON_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_log.h"
#include "host_rtos.h"
#include "mesh_beacon.h"
#include "mesh_device_info.h"
#include "mesh_node.h"

namespace beacon_test {

using Bytes = std::vector<uint8_t>;
using host_rtos::hours;
using host_rtos::ms;
using host_rtos::sec;
using host_rtos::Time;

Bytes hex(const std::string &text);
std::string to_hex(const Bytes &b);
std::string to_hex(const uint8_t *p, size_t n);

/* One call of bearer_send. */
struct SentPdu {
    Time at;
    uint8_t type;               /* bearer_pkt_type_t */
    Bytes pdu;                  /* len octets from the buffer's third octet */
    bool header_free;           /* the two octets in front of the PDU were left alone */
    uint8_t retrans_count;      /* of the scheduler task */
    uint16_t retrans_interval;
};

/* One call of proxy_service_send. */
struct ProxySend {
    uint8_t ctx_id;
    uint8_t type;
    uint16_t dst;
    Bytes data;
};

/* One call of the device information callback. */
struct DeviceInfo {
    Bytes addr;                 /* empty for a NULL address */
    uint8_t addr_type;
    int8_t rssi;
    uint8_t type;
    Bytes data;                 /* the len octets at pdata */
    const uint8_t *pdata;
};

/* State of the doubles, reset by the fixture. */
namespace doubles {
extern std::vector<SentPdu> sent;
extern std::vector<ProxySend> proxy;
extern std::vector<DeviceInfo> device_info;
/* "fn_iv", "fn_kr:<entry>", "lpn_kr:<entry>", "trans_check" in call order. */
extern std::vector<std::string> journal;
extern bool on_air;             /* bearer_send submits the task to the scheduler */
extern bool pb_adv_link_open;
extern bool proxy_accepts;
extern bool trans_busy;
}  // namespace doubles

/* An independent builder of secure network beacons: Network ID and beacon key from the
 * toolbox's k3 and beacon key derivation (checked against the published samples by the
 * security tests), the authentication value from Mbed TLS's CMAC. */
Bytes make_snb(const Bytes &net_key, bool key_refresh, bool iv_update, uint32_t iv_index);

class BeaconTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* The end of provisioning: provisioned at iv_index (tick count 0), sequence cleared. */
    void provision(uint32_t iv_index);
    /* A network key added to the first free entry; its local index. */
    uint16_t add_net_key(uint16_t global_index, const Bytes &key);
    /* A friendship-key entry derived from a master entry; its local index. */
    uint16_t add_frnd_key(uint16_t master_index);

    void run_for(Time t) { host_rtos::run_for(t); }
    size_t log_count(const std::string &text) { return host_log::count(text); }
    /* The dump record that directly follows the last record containing text. */
    Bytes dump_after(const std::string &text);

    /* Receives a beacon in a heap block of exactly its length (AddressSanitizer then sees
     * any read beyond it), from the advertising bearer. */
    void receive(const Bytes &beacon);
    /* Where the last received block lay (it is freed when receive returns). */
    const uint8_t *last_block = nullptr;
    size_t last_block_size = 0;

    uint16_t net_key_num = 4;
    uint16_t app_key_num = 3;
};

}  // namespace beacon_test

#endif
