/*
 * Provisioning, device role: the unprovisioned device's side of the provisioning
 * protocol of the Bluetooth Mesh Profile 1.0 (chapter 5.4) over PB-ADV or PB-GATT.
 *
 * The device answers Invite with its capabilities (prov_ctx.prov_cap, set by the
 * application with prov_params_set), accepts the provisioner's Start, exchanges public
 * keys (its own in band, or the one the application placed with prov_params_set when
 * the provisioner reads it out of band), makes and checks the confirmations with the
 * AuthValue of the chosen method (none, static, output or input OOB, given by the
 * application with prov_auth_value_set), decrypts the Provisioning Data and becomes a
 * provisioned node: device key, network key, IV index and unicast address are set and
 * stored, beacons and service advertising switch to those of a provisioned node.
 *
 * Every protocol error is answered with a Failed PDU; failures, the procedure timeout
 * and link loss reach the application callback as PROV_CB_TYPE_FAIL, and a new key pair
 * is ready for the next attempt.
 *
 * A firmware links this role or the provisioner role (provision_provisioner.h), never
 * both: each is its own library beside lattice (lattice_prov_device,
 * lattice_prov_provisioner). The role entry points prov_init, prov_auth_value_set and
 * prov_disconnect are declared in mesh_provision.h.
 */
#ifndef PROVISION_DEVICE_H
#define PROVISION_DEVICE_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_provision.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Bearer callback of the device role, for PB-ADV and PB-GATT. */
void device_prov_cb(prov_generic_cb_type_t type, uint8_t *pbuffer, uint16_t len);

/* Handles one complete Provisioning PDU from the provisioner. */
void device_receive(uint8_t *pdata, uint16_t len);

#ifdef __cplusplus
}
#endif

#endif /* PROVISION_DEVICE_H */
