/*
 * Fixture of the mesh stack tests: one node brought up the way the simulator brings up
 * each node (virtual clock, host stack and controller, mesh task, node configuration,
 * scheduler), given keys and an address directly, with log capture. What the stack
 * hands to the objects it calls (lower transport, beacons, PB-ADV) is recorded by the
 * test-local stand-ins of those objects (stack_fakes.cpp); what goes on air is read
 * from the simulated controller. A small reference of the network PDU format, written
 * here over the security toolbox's primitives, builds and opens PDUs for the tests.
 */
#ifndef MESH_STACK_FIXTURE_H
#define MESH_STACK_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_bt_radio.h"
#include "host_log.h"
#include "host_rtos.h"
#include "mesh_stack.h"
#include "sim_node_app.h"

namespace stack_test {

using Bytes = std::vector<uint8_t>;
using host_rtos::ms;

/* The Mesh Profile sample keys (chapter 8.3). */
extern const uint8_t kNetKey[16];
extern const uint8_t kAppKey[16];
extern const uint8_t kFrndP[9];
extern const uint8_t kMasterP[1]; /* k2 P of the master credentials */

/* What the stand-ins recorded. */
struct TransRx {
    mesh_msg_t msg;
    Bytes pdu;
};
struct TransTx {
    mesh_msg_t msg;
    Bytes payload;
};
struct Fakes {
    std::vector<TransRx> trans_rx;
    std::vector<TransTx> trans_tx;
    std::vector<Bytes> beacons;
    std::vector<Bytes> pb_adv;
    mesh_msg_send_cause_t trans_send_cause = MESH_MSG_SEND_CAUSE_SUCCESS;
    /* Control messages trans_send gets are offered to heartbeat and ping here, the
     * way the transport's receive side would (false: only recorded). */
    void clear() { *this = Fakes(); }
};
extern Fakes fakes;

/* Header fields of one network PDU. */
struct NetHeader {
    uint32_t iv_index = 0x12345678;
    bool ctl = false;
    uint8_t ttl = 3;
    uint32_t seq = 1;
    uint16_t src = 0x1201;
    uint16_t dst = 0xFFFF;
};

/* Reference network layer over the toolbox: secure, and open with one key. */
Bytes ref_secure(const uint8_t net_key[16], const uint8_t *p, uint8_t p_len, const NetHeader &h,
                 const Bytes &transport);
bool ref_open(const uint8_t net_key[16], const uint8_t *p, uint8_t p_len, uint32_t iv_index,
              const Bytes &pdu, NetHeader *h, Bytes *transport);

class StackTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    /* Gives the node the sample NetKey (local entry 0) and AppKey, an address and an
     * IV index. */
    void provision(uint16_t unicast = 0x0100, uint32_t iv_index = 0x12345678, bool relay = false);
    /* Adds friendship credentials (the samples' P) on entry 1 from entry 0. */
    uint16_t add_frnd_key();

    /* A network PDU as the advertising bearer hears it. */
    void hear(const Bytes &net_pdu, uint8_t adv_type = 3);
    /* net_send of a lower-transport PDU with the given header, from a fresh scheduler
     * task; returns the cause. */
    mesh_msg_send_cause_t send(const NetHeader &h, const Bytes &transport,
                               uint16_t net_key_index = 0, uint32_t delay = MESH_MSG_RESERVED_DELAY_TIME);

    void run_ms(uint64_t n) { host_rtos::run_for(ms(n)); }
    /* Mesh network PDUs put on air since the last clear (AD type 0x2A), in order. */
    std::vector<Bytes> air_pdus();
    std::vector<host_rtos::Time> air_times();
    void clear_air() { air_seen = host_bt::radio::events().size(); }
    size_t log_count(const std::string &text) { return host_log::count(text); }
    net_stats_t net() const
    {
        net_stats_t st;
        net_stats_get(&st);
        return st;
    }
    static size_t free_tasks() { return gap_scheduler.task_queue_free.count; }

    size_t air_seen = 0;
};

Bytes from_hex(const std::string &hex);
std::string to_hex(const Bytes &b);

}  // namespace stack_test

#endif
