// Test doubles of what the provisioning roles call outside lattice and the PB-ADV
// bearer (the PB-ADV packets themselves go through tests/mesh_provision's doubles):
//  - the provisioning GATT service: pf_pb_gatt_cb, prov_service_send (records the PDU,
//    hands it to a listener and reports it sent through the mesh task, as the service
//    does), the GATT link of its proxy context (doubles::gatt_link);
//  - le_disconnect (wrapped at link time): recorded, then the connection is dropped the
//    way the host stack and the service do (context detached, prov_handle_disconnect);
//  - service advertising: calls recorded in a journal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mesh_provision.h"

namespace role_env {

using Bytes = std::vector<uint8_t>;

// GATT link id used for PB-GATT connections in the tests.
constexpr uint8_t kGattLink = 3;

// "service_start", "service_stop", "identity_start", "le_disconnect:<link>".
extern std::vector<std::string> journal;
// Provisioning PDUs given to prov_service_send, in order.
extern std::vector<Bytes> gatt_sent;
// Called for every PDU given to prov_service_send (after it is recorded).
extern std::function<void(const Bytes &)> on_gatt_pdu;
// Called when the role closes the GATT connection (after the context is detached).
extern std::function<void()> on_gatt_disconnect;

// Connects a PB-GATT client: the provisioning context gets a link.
void gatt_connect();
// The connection is lost (the peer went away): context detached, provisioning told.
void gatt_lost();
bool gatt_connected();
// Hands one Provisioning PDU to the role as the service does (from a copy of exactly its
// size).
void gatt_deliver(const Bytes &pdu);

// Installs the mesh task's handlers for the provisioning messages (PB-ADV timer,
// procedure timer, GATT PDU sent, beacon timer) and clears the records above.
void reset();
size_t count(const std::string &entry);

}  // namespace role_env
