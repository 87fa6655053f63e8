/*
 * PB-GATT of a simulated node: the provisioning bearer over a GATT connection, carried
 * by the Mesh Provisioning Service's proxy context (prov_proxy_ctx_id).
 *
 * Device: an unprovisioned device that serves PB-GATT exposes only the Mesh Provisioning
 * Service and takes the first central that connects: the provisioning context is
 * attached to that link (its ATT_MTU follows the exchange), Data In writes go through
 * the context's reassembly to the provisioning role, and the role's PDUs leave as Data
 * Out notifications once the client turned them on (that is the link-opened event of the
 * role). Another central connecting while the link is up is disconnected. Once
 * provisioned the device exposes only the Mesh Proxy Service.
 *
 * Provisioner: a client that looks for the Mesh Provisioning Service advertising of a
 * device UUID (or connects at once to the address it last saw advertising it), connects,
 * exchanges the ATT MTU, discovers the service and its characteristics and turns on Data
 * Out notifications; then the role gets the link-opened event and the procedure runs.
 * A connection that cannot be set up (no advertising within the search time, refused,
 * service missing) is the role's link-open-failed event.
 *
 * A connection that goes down is the role's link-closed event; the provisioning service
 * reports a procedure it cut short (prov_service_handle_disc).
 */
#ifndef SIM_NODE_PBGATT_H
#define SIM_NODE_PBGATT_H

#include <cstdint>
#include <vector>

#include "host_bt_gatt.h"
#include "mesh_inner_msg.h"

namespace sim_app {
namespace pbgatt {

/* How long a provisioner looks for the device's advertising or waits for the connection
 * to be set up, ms. */
constexpr uint32_t OPEN_TIMEOUT_MS = 10000;
/* The ATT_MTU a provisioner offers when the procedure names none: the host stack's own
 * default local MTU. */
constexpr uint16_t DEFAULT_MTU = 69;

struct State {
    bool link = false;          /* a connection is being set up or open */
    bool open = false;          /* the role had its link-opened event */
    uint16_t mtu = 23;
    uint32_t connections = 0;   /* connections taken (device) / opened (provisioner) */
    uint32_t refused = 0;       /* device: centrals refused while a link was up */
};

/* At every boot, before the role starts. */
void reset();
/* Device: serves PB-GATT (exposed services follow the node state). */
void device_enable();
/* Device: the node state changed (provisioned): the exposed services follow it. */
void device_update();
/* Provisioner: remembers the devices it hears advertising the provisioning service. */
void client_enable();
/* Provisioner: opens a PB-GATT link to the device with this UUID, offering ATT_MTU mtu
 * (0: the stack's default). False while a link exists. */
bool client_open(const uint8_t uuid[16], uint16_t mtu);
State state();

/* ---- the node's GATT handling hands these over ---- */

/* A link came up; true when it belongs to PB-GATT (taken or refused here). */
bool on_connected(uint8_t conn_id);
/* A link went down (after the provisioning service let it go). */
void on_disconnected(uint8_t conn_id);
/* The link carries PB-GATT as client. */
bool client_link(uint16_t link_id);
/* The link carries PB-GATT (either side). */
bool owns(uint16_t link_id);
void services_found(uint16_t link_id, const std::vector<host_bt::gatt::ServiceRange> &found,
                    uint8_t err);
void characteristics_found(uint16_t link_id,
                           const std::vector<host_bt::gatt::Characteristic> &found, uint8_t err);
void cccd_written(uint16_t link_id, uint8_t err);
void notify_state(uint16_t link_id, bool enabled);
/* An application message of this module; false when it is not one. */
bool handle_app_msg(const mesh_inner_msg_t &msg);

} // namespace pbgatt
} // namespace sim_app

#endif /* SIM_NODE_PBGATT_H */
