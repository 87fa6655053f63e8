/* The provisioner image's application: a provisioned node with its own network that
 * invites once the link is open, chooses the method it was told, supplies the device's
 * out-of-band key and its value when asked, and closes the link after completion. */
#include <cstring>
#include <vector>

#include "host_rtos.h"
#include "mesh_node.h"
#include "pair_role.h"
#include "provision_adv.h"
#include "provision_provisioner.h"

uint8_t pair_role()
{
    return PAIR_ROLE_PROVISIONER;
}

int pair_role_configure(const pair_setup_t *setup)
{
    if (mesh_node.node_state == PROV_NODE)
        return 0;
    if (net_key_add(setup->key_index, setup->net_key) != 0)
        return -1;
    mesh_node.iv_index = setup->iv_index;
    uint8_t own[16];
    std::memset(own, 0x0d, sizeof(own));
    dev_key_set(0, setup->own_addr, setup->elements, own);
    mesh_node.unicast_addr = setup->own_addr;
    mesh_node.node_state = PROV_NODE;
    return 0;
}

bool pair_role_app(prov_cb_type_t type, prov_cb_data_t data)
{
    switch (type) {
    case PROV_CB_TYPE_PB_ADV_LINK_STATE:
        if (data.pb_generic_cb_type == PB_GENERIC_CB_LINK_OPENED)
            host_rtos::schedule_after(0, [] { prov_invite(0); });
        break;
    case PROV_CB_TYPE_PATH_CHOOSE:
        host_rtos::schedule_after(host_rtos::ms(5), [] {
            prov_start_t start;
            std::memcpy(&start, pair_app.start, sizeof(start));
            prov_path_choose(&start);
        });
        break;
    case PROV_CB_TYPE_PUBLIC_KEY:
        if (pair_app.oob)
            host_rtos::schedule_after(0, [] { prov_device_public_key_set(pair_app.oob_pub); });
        break;
    case PROV_CB_TYPE_AUTH_DATA:
        if (pair_app.answer)
            host_rtos::schedule_after(host_rtos::ms(5), [] {
                std::vector<uint8_t> v = pair_app.auth;
                prov_auth_value_set(v.data(), static_cast<uint8_t>(v.size()));
            });
        break;
    case PROV_CB_TYPE_COMPLETE:
        host_rtos::schedule_after(host_rtos::ms(100), [] { prov_disconnect(PB_ADV_LINK_CLOSE_SUCCESS); });
        break;
    default:
        break;
    }
    return true;
}

extern "C" int pair_role_open_link(const uint8_t uuid[16])
{
    uint8_t u[16];
    std::memcpy(u, uuid, sizeof(u));
    return pb_adv_link_open(0, u) ? 0 : -1;
}

extern "C" int pair_role_dev_key_of(uint16_t addr, uint8_t out[16])
{
    int idx = dev_key_find(addr);
    if (idx < 0)
        return -1;
    std::memcpy(out, mesh_node.dev_key_list[idx].dev_key, 16);
    return 0;
}
