// A device role for the tests, built on the provisioning core and the PB-ADV bearer the
// way a device's provisioning role uses them: it answers Invite with the capabilities in
// prov_ctx, takes Start, exchanges public keys in band, makes and checks confirmations
// (No OOB: AuthValue all zero), decrypts the Provisioning Data and answers Complete.
// Every protocol error is answered with a Failed PDU; link loss, the procedure timeout
// and failures reach the application callback. It defines the role entry points
// (prov_init, prov_disconnect, prov_auth_value_set) and records what it saw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mesh_provision.h"

namespace device_role {

using Bytes = std::vector<uint8_t>;

struct Callback {
    prov_cb_type_t type;
    prov_cb_data_t data;
};

// Application callback calls, in order (pointers inside the data are not kept).
extern std::vector<Callback> callbacks;
// prov_disconnect calls (their reasons).
extern std::vector<uint8_t> disconnects;
// The device key and the Provisioning Data (host order) of the last success.
extern Bytes dev_key;
extern prov_data_t data;
extern bool provisioned;

// Registers the application callback below with prov_params_set and forgets the record.
void reset();
// Callbacks of one type.
std::vector<Callback> of(prov_cb_type_t type);

}  // namespace device_role
