/*
 * Environment of the lower-transport tests: a fresh host RTOS (virtual clock, heaps with
 * leak report), log capture, the fakes of fakes.h, and a node configured with the keys
 * of the Mesh Profile's message samples (network key entry 0, application key entry 0
 * bound to it and to the test model, the device key of node 1201).
 *
 * TearDown ends the transport and the node and requires the heaps to be empty, no timer
 * to be left, every scheduler task back in the pool and no misuse of a fake.
 */
#ifndef MESH_TRANSPORT_FIXTURE_H
#define MESH_TRANSPORT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes.h"
#include "host_log.h"
#include "host_rtos.h"
#include "mesh_node.h"
#include "mesh_transport.h"

/* The keys of the message samples (Mesh Profile 8.3). */
namespace sample_keys {
extern const fakes::Bytes app_key;
extern const fakes::Bytes net_key;
extern const fakes::Bytes dev_key_1201;
constexpr uint16_t net_key_index_g = 0x456;
constexpr uint16_t app_key_index_g = 0x123;
}  // namespace sample_keys

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Provisions the node at addr with element_num elements (one test model on element
     * 0), IV index iv_index and sequence number seq; trans_init follows. */
    void make_node(uint16_t addr, uint32_t iv_index, uint32_t seq, uint8_t element_num = 1);

    /* Friendship credentials of LPN 1201 and friend 2345 (the samples' counters) in
     * network key entry 1; returns its index. */
    uint16_t add_friendship_key();

    /* A virtual address entry for the label; returns its index. */
    uint16_t add_label(const fakes::Bytes &label);
    /* The test model subscribes to addr (a group address, or 0x8000 | a label's entry). */
    void subscribe(uint16_t addr);

    /* An access message from the node's primary element, with application key entry 0
     * (akf true) or the device key (akf false). The payload lives in the fixture. */
    mesh_msg_t access_msg(const fakes::Bytes &payload, uint16_t dst, bool akf = true,
                          uint8_t ttl = 7, bool szmic = false);
    /* A control message from the node's primary element. */
    mesh_msg_t control_msg(uint8_t opcode, const fakes::Bytes &params, uint16_t dst,
                           uint8_t ttl = 7);

    /* Hands one lower-transport PDU to trans_receive as the network layer would. */
    void receive(const fakes::Bytes &pdu, uint16_t src, uint16_t dst, uint32_t seq, bool ctl,
                 uint8_t ttl = 5, uint16_t net_key_index = 0, int64_t iv_index = -1);

    /* Virtual time runs for t milliseconds (timers fire, the mesh task handles them). */
    void advance_ms(uint64_t t);

    size_t log_count(const std::string &text) { return host_log::count(text); }
    size_t heap_blocks() const { return host_rtos::heap_live_count(); }

    mesh_model_info_t model_info{};
    std::vector<fakes::Bytes> payloads; /* buffers of submitted messages */
    std::vector<fakes::Bytes> pdus;     /* buffers of received PDUs */
    mesh_node_features_t features{};
    mesh_node_cfg_t cfg{};
    size_t task_num = 10;
};

/* The lower-transport PDU octets of a sent record, as hex. */
std::vector<std::string> sent_pdus();

#endif
