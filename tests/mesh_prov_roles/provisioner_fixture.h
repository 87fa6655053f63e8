// The provisioner role under test with a small application: a provisioned node (own
// address 0x0001, own device key in slot 0, the network key at local index 0) that
// invites as soon as the link is open, chooses the method it is told for the device's
// capabilities, supplies the device's out-of-band key and the AuthValue when asked, and
// closes the link after completion. Every answer can be held back for the test.
#pragma once

#include <cstring>

#include "provision_provisioner.h"
#include "role_fixture.h"

namespace role_test {

inline uint16_t be16p(const Bytes &b)
{
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

inline uint32_t be32p(const Bytes &b)
{
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

class ProvisionerTest : public RoleTest {
protected:
    void SetUp() override
    {
        RoleTest::SetUp();
        assign_net_key_index = 0;
        assign_idx = 0;
        assign_addr = 0x0001;
        setup.features.role = MESH_ROLE_PROVISIONER;
        setup.features.udb = 0;
        setup.features.prov = MESH_FEATURE_UNSUPPORTED;
        setup.cfg.dev_key_num = 4;
        app = [this](prov_cb_type_t type, prov_cb_data_t data) { return provisioner_app(type, data); };
    }

    // The node and its network: key, index, IV index and flags of the provisioner.
    void start_provisioner(const Bytes &net_key = Bytes(16, 0x3c), uint16_t key_index = 0x0001,
                           uint32_t iv_index = 0x00000010, bool provisioned = true)
    {
        configure(setup);
        ASSERT_EQ(net_key_add(key_index, net_key.data()), 0);
        mesh_node.iv_index = iv_index;
        if (provisioned) {
            const Bytes own(16, 0x0d);
            dev_key_set(0, 0x0001, 1, own.data());
            mesh_node.unicast_addr = 0x0001;
            mesh_node.node_state = PROV_NODE;
        }
    }

    void later(const std::function<void()> &fn)
    {
        host_rtos::schedule_after(host_rtos::ms(app_delay_ms), fn);
    }

    bool provisioner_app(prov_cb_type_t type, prov_cb_data_t data)
    {
        switch (type) {
        case PROV_CB_TYPE_PB_ADV_LINK_STATE:
            if (data.pb_generic_cb_type == PB_GENERIC_CB_LINK_OPENED && auto_invite)
                later([this] { invite_results.push_back(prov_invite(attention)); });
            break;
        case PROV_CB_TYPE_PATH_CHOOSE:
            if (auto_path)
                later([this] {
                    if (assign_address != 0)
                        prov_assign(-1, assign_address);
                    prov_start_t st = start;
                    path_results.push_back(prov_path_choose(&st));
                });
            break;
        case PROV_CB_TYPE_PUBLIC_KEY:
            if (!device_key.empty())
                later([this] {
                    Bytes k = device_key;
                    key_results.push_back(prov_device_public_key_set(k.data()));
                });
            break;
        case PROV_CB_TYPE_AUTH_DATA:
            if (!auth_manual)
                later([this] {
                    Bytes v = auth_value;
                    auth_results.push_back(prov_auth_value_set(v.data(), static_cast<uint8_t>(v.size())));
                });
            break;
        case PROV_CB_TYPE_COMPLETE:
            if (close_on_complete)
                later([] { prov_disconnect(PB_ADV_LINK_CLOSE_SUCCESS); });
            break;
        default:
            break;
        }
        return true;
    }

    // Opens the bearer to the device: a PB-ADV link (the invite follows the link-opened
    // event), or a GATT connection followed by the invite.
    void open(bool gatt, scripted::Link &link)
    {
        link.start();
        if (gatt) {
            run_ms(10);
            invite_results.push_back(prov_invite(attention));
        } else {
            Bytes uuid = setup.uuid;
            ASSERT_TRUE(pb_adv_link_open(0, uuid.data()));
        }
    }

    // The device's decrypted data matches the node's network and the assigned address.
    void expect_device_got_network(const scripted::Device &dev, uint16_t address)
    {
        ASSERT_TRUE(dev.data.has_value());
        const prov_data_t &d = *dev.data;
        const net_key_list_t &nk = mesh_node.net_key_list[0];
        const uint8_t loop = key_state_to_tx_loop(nk.key_state);
        ASSERT_LT(loop, 2);
        EXPECT_EQ(hex(d.net_key, 16), hex(nk.pnet_key[loop]->net_key, 16));
        EXPECT_EQ(d.net_key_index, nk.net_key_index_g);
        EXPECT_EQ(d.iv_index, mesh_node.iv_index);
        EXPECT_EQ(d.unicast_address, address);
        EXPECT_EQ(d.flags, (key_state_to_key_refresh_flag(nk.key_state) ? 1 : 0) |
                               (mesh_node.iv_update_flag ? 2 : 0));
    }

    NodeSetup setup;
    uint8_t attention = 0;
    prov_start_t start{};
    uint16_t assign_address = 0;
    Bytes device_key;
    Bytes auth_value;
    bool auto_invite = true;
    bool auto_path = true;
    bool auth_manual = false;
    bool close_on_complete = true;
    uint64_t app_delay_ms = 0;
    std::vector<bool> invite_results, path_results, key_results, auth_results;
};

}  // namespace role_test
