/*
 * Provisioning, provisioner role: drives the provisioning protocol of the Bluetooth
 * Mesh Profile 1.0 (chapter 5.4) from the provisioner's side over PB-ADV or PB-GATT.
 *
 * The application opens the link itself (pb_adv_link_open, or a GATT connection to the
 * device's provisioning service) and calls prov_invite when the link-opened event
 * arrives. The device's capabilities come back as PROV_CB_TYPE_PATH_CHOOSE; the
 * application answers with prov_path_choose (or prov_reject). Public keys are exchanged
 * in band, or the application supplies the device's key read out of band
 * (PROV_CB_TYPE_PUBLIC_KEY, prov_device_public_key_set). For static, output and input
 * OOB the application gives the AuthValue (PROV_CB_TYPE_AUTH_DATA, prov_auth_value_set).
 * After the confirmation exchange the device key slot and unicast address are taken
 * (prov_assign, by the application beforehand or automatically) and the encrypted
 * Provisioning Data is sent with the node's network key at assign_net_key_index, its IV
 * index and flags. PROV_CB_TYPE_COMPLETE reports the address; the application closes
 * the link.
 *
 * A firmware links this role or the device role (provision_device.h), never both.
 */
#ifndef PROVISION_PROVISIONER_H
#define PROVISION_PROVISIONER_H

#include <stdbool.h>
#include <stdint.h>

#include "mesh_provision.h"

#ifdef __cplusplus
extern "C"
{
#endif

/* Local index of the network key handed to new devices (0; this role never changes it). */
extern uint16_t assign_net_key_index;
/* Device key slot of the device being provisioned; -1 while not chosen. */
extern int16_t assign_idx;
/* Unicast address of the device being provisioned (0x0001 at start). */
extern uint16_t assign_addr;

/* Sends Invite with the Attention Duration (seconds) on the open link; false while a
 * procedure runs or when no bearer is open. */
bool prov_invite(uint8_t attn_dur);
/* The application's choice of method for the device's capabilities (Start). */
bool prov_path_choose(prov_start_t *pprov_start);
/* The device's public key read out of band (64 octets, X then Y, big-endian). */
bool prov_device_public_key_set(uint8_t *public_key);
/* Chooses the device key slot (idx within the list, else the first free) and the
 * unicast address (addr, or with 0 the first address after every known device); returns
 * the slot, PROV_ASSIGN_IDX_NONE when the node has no device key list. */
uint16_t prov_assign(int16_t idx, uint16_t addr);
#define PROV_ASSIGN_IDX_NONE 0xFFFF
/* Aborts the running procedure and closes the link; no failure callback follows. */
bool prov_reject(void);
/* Not supported: always false. */
bool prov_unprovisioning(void);

/* Bearer callback of the provisioner role, for PB-ADV and PB-GATT. */
void provisioner_prov_cb(prov_generic_cb_type_t type, uint8_t *pbuffer, uint16_t len);
/* Handles one complete Provisioning PDU from the device. */
void provisioner_receive(uint8_t *pdata, uint16_t len);

#ifdef __cplusplus
}
#endif

#endif /* PROVISION_PROVISIONER_H */
