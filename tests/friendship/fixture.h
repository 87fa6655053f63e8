/*
 * Environment of the friendship tests: a fresh host RTOS (virtual clock, heaps with leak
 * report), log capture, the fakes of fakes.h and one provisioned node with the keys of
 * the Mesh Profile's message samples (network key entry 0, application key entry 0
 * bound to it and to a test model), running the real lower transport. The peers of the
 * node (the LPN of a friend, the friends of an LPN) are scripted by the tests: their
 * PDUs are handed to trans_receive as the network layer would, with the network key
 * entry they were decrypted with.
 *
 * TearDown ends both roles, the transport and the node and requires the heaps to be
 * empty, no timer left, every scheduler task back and no misuse of a fake.
 */
#ifndef FRIENDSHIP_FIXTURE_H
#define FRIENDSHIP_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes.h"
#include "friendship_fn.h"
#include "friendship_lpn.h"
#include "host_log.h"
#include "host_rtos.h"
#include "mesh_node.h"

/* The published samples the tests use (tests/data). */
namespace samples {

struct Pdu {
    uint32_t seq = 0;
    fakes::Bytes pdu;
};

struct Message {
    std::string name;
    uint32_t iv_index = 0;
    bool friendship = false;
    bool ctl = false;
    uint16_t src = 0;
    uint16_t dst = 0;
    uint8_t ttl = 0;
    fakes::Bytes parameters; /* control messages */
    std::vector<Pdu> pdus;
};

/* A message of mesh-transport-samples.json by name ("Message #1"). */
const Message &get(const std::string &name);

struct Credentials {
    uint8_t nid = 0;
    fakes::Bytes encryption_key;
    fakes::Bytes privacy_key;
};
/* The friendship credentials of LPN 1201 and friend 2345 (mesh-security-samples.json). */
const Credentials &friendship_credentials();

extern const fakes::Bytes net_key;
extern const fakes::Bytes app_key;
extern const fakes::Bytes dev_key_1201;
constexpr uint16_t net_key_index_g = 0x456;
constexpr uint16_t app_key_index_g = 0x123;
constexpr uint32_t iv_index = 0x12345678;

}  // namespace samples

/* A notification of either role: (slot, type, address). */
struct Notice {
    uint8_t index;
    int type;
    uint16_t addr;
    bool operator==(const Notice &o) const
    {
        return index == o.index && type == o.type && addr == o.addr;
    }
};

class FriendshipTest : public ::testing::Test {
public:
    /* The roles' notification callbacks: into the running test's lists. */
    static void fn_cb(uint8_t lpn_index, fn_cb_type_t type, uint16_t lpn_addr);
    static void lpn_cb(uint8_t fn_index, lpn_cb_type_t type, uint16_t fn_addr);

protected:
    void SetUp() override;
    void TearDown() override;

    /* Provisions the node at addr (one element with a test model subscribed to nothing),
     * with the samples' keys, IV index and the sequence number seq; trans_init follows. */
    void make_node(uint16_t addr, uint32_t seq = 0x000001);
    /* Friend role with lpn_num slots and queue_size entries per LPN. */
    void make_friend(uint16_t addr, uint8_t lpn_num = 2, uint8_t queue_size = 8);
    /* Low power role with fn_num slots. */
    void make_lpn(uint16_t addr, uint8_t fn_num = 1);

    /* One lower-transport PDU to trans_receive, as the network layer hands it over. */
    void receive(const fakes::Bytes &pdu, uint16_t src, uint16_t dst, uint32_t seq, bool ctl,
                 uint8_t ttl, uint16_t net_key_index = 0, int8_t rssi = -40,
                 uint8_t net_key_loop = 0);
    /* A friendship control message (opcode and parameters). */
    void receive_ctl(uint8_t opcode, const fakes::Bytes &params, uint16_t src, uint16_t dst,
                     uint32_t seq, uint8_t ttl = 0, uint16_t net_key_index = 0, int8_t rssi = -40,
                     uint8_t net_key_loop = 0);
    /* A control message handed straight to the role's handler (any length). */
    bool handle_ctl(bool fn, uint8_t opcode, const fakes::Bytes &params, uint16_t src,
                    uint16_t dst, uint8_t ttl, uint16_t net_key_index, int8_t rssi = -40);

    void advance_ms(uint64_t t) { host_rtos::run_for(host_rtos::ms(t)); }
    uint64_t now_ms() const { return host_rtos::now() / host_rtos::ms(1); }
    size_t log_count(const std::string &text) { return host_log::count(text); }

    /* Network key entry state and the keys of the slot in use for transmission. */
    mesh_key_state_t key_state(uint16_t index) const;
    const net_key_t *tx_key(uint16_t index) const;

    mesh_model_info_t model_info{};
    mesh_node_features_t features{};
    mesh_node_cfg_t cfg{};
    size_t task_num = 10;
    std::vector<fakes::Bytes> pdus;
    std::vector<Notice> fn_notices;
    std::vector<Notice> lpn_notices;
};

/* The test's notification sinks (one test runs at a time). */
extern FriendshipTest *current_test;

#endif
