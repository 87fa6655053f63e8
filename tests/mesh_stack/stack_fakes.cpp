/*
 * Test-local stand-ins of the objects the mesh stack calls that are not under test
 * here: the lower transport (its receive records what the network layer delivers; its
 * send records what the access layer and heartbeat submit), beacons and PB-ADV.
 */
#include <cstring>

#include "mesh_stack_links.h"
#include "stack_fixture.h"

namespace stack_test {
Fakes fakes;
}

using stack_test::fakes;

extern "C" {

void trans_init(void) {}

void trans_deinit(void) {}

void trans_receive(mesh_msg_p pmesh_msg)
{
    const uint8_t *p = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    fakes.trans_rx.push_back({*pmesh_msg, stack_test::Bytes(p, p + pmesh_msg->msg_len)});
}

mesh_msg_send_cause_t trans_send(mesh_msg_p pmesh_msg)
{
    const uint8_t *p = pmesh_msg->pbuffer + pmesh_msg->msg_offset;
    fakes.trans_tx.push_back({*pmesh_msg, stack_test::Bytes(p, p + pmesh_msg->msg_len)});
    return fakes.trans_send_cause;
}

void beacon_receive(uint8_t *bt_addr, uint8_t bt_addr_type, int8_t rssi, uint8_t *pbuffer,
                    uint8_t len)
{
    (void)bt_addr;
    (void)bt_addr_type;
    (void)rssi;
    fakes.beacons.emplace_back(pbuffer, pbuffer + len);
}

void pb_adv_receive(uint8_t *pdata, uint8_t len)
{
    fakes.pb_adv.emplace_back(pdata, pdata + len);
}

}  // extern "C"
