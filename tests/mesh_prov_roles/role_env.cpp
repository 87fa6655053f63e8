#include "role_env.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "bluetooth/gap/gap_le.h"
#include "doubles.h"
#include "host_mesh.h"
#include "host_rtos.h"
#include "mesh_beacon.h"
#include "mesh_inner_msg.h"
#include "mesh_proxy_ctx.h"
#include "provision_adv.h"
#include "provision_role_links.h"

namespace role_env {

std::vector<std::string> journal;
std::vector<Bytes> gatt_sent;
std::function<void(const Bytes &)> on_gatt_pdu;
std::function<void()> on_gatt_disconnect;

void gatt_connect()
{
    doubles::gatt_link = kGattLink;
}

void gatt_lost()
{
    if (doubles::gatt_link == MESH_PROXY_LINK_INVALID)
        return;
    doubles::gatt_link = MESH_PROXY_LINK_INVALID;
    prov_handle_disconnect();
}

bool gatt_connected()
{
    return doubles::gatt_link != MESH_PROXY_LINK_INVALID;
}

void gatt_deliver(const Bytes &pdu)
{
    if (!gatt_connected() || pf_pb_gatt_cb == nullptr)
        return;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[pdu.empty() ? 1 : pdu.size()]);
    if (!pdu.empty())
        std::memcpy(copy.get(), pdu.data(), pdu.size());
    pf_pb_gatt_cb(PB_GENERIC_CB_MSG, copy.get(), static_cast<uint16_t>(pdu.size()));
}

void reset()
{
    journal.clear();
    gatt_sent.clear();
    on_gatt_pdu = nullptr;
    on_gatt_disconnect = nullptr;
    host_mesh::set_handler(MESH_PB_ADV_TIMEOUT,
                           [](const mesh_inner_msg_t &msg) { pb_adv_handle_timeout(msg.parm); });
    host_mesh::set_handler(MESH_PROVISIONING_TIMEOUT,
                           [](const mesh_inner_msg_t &) { prov_handle_timeout(); });
    host_mesh::set_handler(MESH_PROV_SRV_PDU_TX_DONE, [](const mesh_inner_msg_t &) {
        if (pf_pb_gatt_cb != nullptr)
            pf_pb_gatt_cb(PB_GENERIC_CB_MSG_ACKED, nullptr, 0);
    });
    host_mesh::set_handler(MESH_BEACON_TIMEOUT, [](const mesh_inner_msg_t &) { beacon_send(); });
}

size_t count(const std::string &entry)
{
    return static_cast<size_t>(std::count(journal.begin(), journal.end(), entry));
}

}  // namespace role_env

extern "C" {

/* pf_pb_gatt_cb is the provisioning service's own (a global is never defined twice). */

bool prov_service_send(uint8_t *pvalue, uint16_t len)
{
    role_env::gatt_sent.emplace_back(pvalue, pvalue + len);
    const role_env::Bytes pdu = role_env::gatt_sent.back();
    mesh_inner_msg_t msg;
    std::memset(&msg, 0, sizeof(msg));
    msg.type = MESH_PROV_SRV_PDU_TX_DONE;
    const bool queued = mesh_inner_msg_send(&msg);
    if (role_env::on_gatt_pdu)
        role_env::on_gatt_pdu(pdu);
    return queued;
}

void mesh_service_adv_start(void)
{
    role_env::journal.push_back("service_start");
}

void mesh_service_adv_stop(void)
{
    role_env::journal.push_back("service_stop");
}

void mesh_service_identity_adv_start(void)
{
    role_env::journal.push_back("identity_start");
}

T_GAP_CAUSE __wrap_le_disconnect(uint8_t conn_id)
{
    role_env::journal.push_back("le_disconnect:" + std::to_string(conn_id));
    if (conn_id != doubles::gatt_link)
        return GAP_CAUSE_NON_CONN;
    /* The stack reports the disconnection a little later; the service then detaches
     * its context and tells provisioning. */
    host_rtos::schedule_after(host_rtos::ms(5), [] {
        role_env::gatt_lost();
        if (role_env::on_gatt_disconnect)
            role_env::on_gatt_disconnect();
    });
    return GAP_CAUSE_SUCCESS;
}

}  // extern "C"
