/*
 * Fixture of the foundation model tests: one node brought up the way the simulator
 * brings up each node, provisioned directly (primary address 0x0100, NetKey and AppKey
 * index 0 from the Mesh Profile samples), with a Health Server on the primary element,
 * a second element (0x0101) holding a SIG model 0x1000 that can publish and a vendor
 * model 0x005D:0x0002, storage switched on, and the Configuration Server installed.
 * What the stack hands to the lower transport is recorded by a test-local stand-in of
 * trans_send.
 */
#ifndef FOUNDATION_FIXTURE_H
#define FOUNDATION_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cfg_client.h"
#include "cfg_server.h"
#include "health_client.h"
#include "health_server.h"
#include "host_mesh.h"
#include "host_rtos.h"
#include "mesh_stack.h"

namespace fnd {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string &text); /* spaces ignored */
std::string to_hex(const Bytes &b);

extern const uint8_t kNetKey[16];
extern const uint8_t kAppKey[16];
extern const uint8_t kKey1[16];
extern const uint8_t kKey2[16];
/* Mesh Profile sample label: its virtual address is 0xB529. */
extern const uint8_t kLabel[16];

constexpr uint16_t kPrimary = 0x0100;
constexpr uint16_t kElement1 = 0x0101;
constexpr uint16_t kClient = 0x0001;
constexpr uint32_t kModelA = MESH_MODEL_TRANSFORM(0x1000);
constexpr uint32_t kModelV = (0x0002u << 16) | 0x005Du;

struct Tx {
    mesh_msg_t msg;
    Bytes payload;
};
/* Everything trans_send was given since the last clear. */
extern std::vector<Tx> sent;

class FoundationTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    /* A Configuration request from kClient to the primary element with the device key,
     * through the access layer; returns what the node sent back (empty: nothing). */
    Bytes request(const Bytes &payload, uint8_t ttl = 5, uint16_t net_key_index = 0);
    /* An access message as the transport hands it over. */
    void deliver(const Bytes &payload, uint16_t src, uint16_t dst, bool akf, uint8_t ttl = 5,
                 uint16_t net_key_index = 0, uint16_t app_key_index = 0);
    /* Every state the Configuration Server can change, as text (for "nothing
     * changed"). */
    std::string fingerprint();
    /* Types of the mesh_flash_store calls since the last clear. */
    std::vector<flash_params_type_t> stores();
    void clear_stores() { host_mesh::flash_events_clear(); }

    mesh_model_t *model_a() { return a_.pmodel; }
    mesh_model_t *model_v() { return v_.pmodel; }
    mesh_model_info_t a_{}, v_{};
    health_server_t health_{};
    int a_publications = 0;
};

}  // namespace fnd

#endif
